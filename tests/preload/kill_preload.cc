// An LD_PRELOAD library that kills a program at a chosen write to one
// image file, for crash-consistency tests of the programs as built.
//
// Environment:
//   UDF_KILL_IMAGE  the image file whose writes are counted; without it
//                   every call passes straight through
//   UDF_KILL_AT     N: the process raises SIGKILL on itself just before
//                   the Nth write call to the image (counted from 1) is
//                   made; 0 or unset: never
//   UDF_KILL_LOG    optional: a file to which one line is appended, at
//                   once and unbuffered, for each event below
//   UDF_KILL_TORN   optional: U, a sector size in bytes: write N, when it
//                   is a write or pwrite of more than one sector, is torn
//                   instead of left out: its first half (in whole sectors
//                   of U bytes) reaches the image before the kill, as a
//                   power cut may leave a long write
//   UDF_KILL_SIGNAL optional: S, a signal number: the process sends
//                   itself signal S (SIGINT: 2, as Ctrl-C does) instead
//                   of SIGKILL before write N, and write N and the rest
//                   go on as the program's handler leaves them
//
// A write call is any of write, pwrite, pwrite64, writev, pwritev and
// pwritev64 on a descriptor that refers to the image file (same device
// and inode as the path had when the first write was looked at, so the
// program may open it as often and by whatever name it likes).  Calls of
// every thread count, under one atomic counter.
//
// Log lines:
//   "input K W"  the program asks for input line K (from 0) of its
//                standard input through fgets or getline, after W writes
//                to the image: every line before K has been run to its
//                end by then
//   "kill N"     the process is about to die before write N
//   "signal N S" the process sent itself signal S before write N
//   "torn N B"   ... after the first B bytes of write N (UDF_KILL_TORN)
//   "exit W"     the process ends normally (exit or a return from main)
//                after W writes to the image
//
// A kill before write N leaves on the medium exactly writes 1 .. N-1,
// each whole; a kill just after write N would leave the same bytes (the
// image is a regular file whose written pages survive the process), so
// one position covers both.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The C library's function `name`; a C library without it cannot run
// the program at all.
#define REAL(name, type)                       \
  static auto real_##name = real<type>(#name); \
  if (!real_##name) missing(#name)

[[noreturn]] void missing(const char* name) {
  fprintf(stderr, "kill_preload: no %s in the C library\n", name);
  abort();
}

using write_fn = ssize_t (*)(int, const void*, size_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using writev_fn = ssize_t (*)(int, const struct iovec*, int);
using pwritev_fn = ssize_t (*)(int, const struct iovec*, int, off_t);
using fgets_fn = char* (*)(char*, int, FILE*);
using fgets_chk_fn = char* (*)(char*, size_t, int, FILE*);
using getline_fn = ssize_t (*)(char**, size_t*, FILE*);

std::atomic<uint64_t> writes{0};
std::atomic<uint64_t> input_lines{0};

const char* image_path() {
  static const char* path = getenv("UDF_KILL_IMAGE");
  return path && *path ? path : nullptr;
}

uint64_t kill_at() {
  static const uint64_t at = [] {
    const char* v = getenv("UDF_KILL_AT");
    return v ? strtoull(v, nullptr, 10) : 0;
  }();
  return at;
}

// Appends `line` and a line end to the log, in one write.
void log_line(const std::string& line) {
  static const int fd = [] {
    const char* path = getenv("UDF_KILL_LOG");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }();
  if (fd < 0) return;
  std::string l = line + "\n";
  REAL(write, write_fn);
  ssize_t r = real_write(fd, l.data(), l.size());
  (void)r;
}

// True when `fd` refers to the image file.
bool is_image(int fd) {
  const char* path = image_path();
  if (!path || fd < 0) return false;
  static struct stat image;
  static std::once_flag once;
  static bool known = false;
  std::call_once(once, [&] { known = ::stat(path, &image) == 0; });
  struct stat st;
  return known && ::fstat(fd, &st) == 0 && st.st_dev == image.st_dev &&
         st.st_ino == image.st_ino;
}

int signal_instead() {
  static const int sig = [] {
    const char* v = getenv("UDF_KILL_SIGNAL");
    return v ? atoi(v) : 0;
  }();
  return sig;
}

uint64_t torn_unit() {
  static const uint64_t unit = [] {
    const char* v = getenv("UDF_KILL_TORN");
    return v ? strtoull(v, nullptr, 10) : 0;
  }();
  return unit;
}

[[noreturn]] void die() {
  kill(getpid(), SIGKILL);
  for (;;) pause();  // the signal cannot be caught; it is on its way
}

// Counts one write call on `fd` and dies before it when it is the one
// asked for.  For a write of `n` bytes at `offset` (-1: at the file
// offset) that may be torn, the first half goes out first.
void before_write(int fd, const void* buf = nullptr, size_t n = 0,
                  off_t offset = -1) {
  if (!is_image(fd)) return;
  uint64_t count = ++writes;
  if (count != kill_at()) return;
  if (int sig = signal_instead()) {
    log_line("signal " + std::to_string(count) + " " + std::to_string(sig));
    kill(getpid(), sig);
    return;
  }
  uint64_t unit = torn_unit();
  uint64_t half = unit && buf ? n / 2 / unit * unit : 0;
  if (half == 0) {
    log_line("kill " + std::to_string(count));
    die();
  }
  log_line("torn " + std::to_string(count) + " " + std::to_string(half));
  REAL(pwrite, pwrite_fn);
  REAL(write, write_fn);
  ssize_t r = offset < 0 ? real_write(fd, buf, half)
                         : real_pwrite(fd, buf, half, offset);
  (void)r;
  die();
}

// Logs the request for the next line of standard input.
void before_input(FILE* stream) {
  if (stream != stdin || !image_path()) return;
  log_line("input " + std::to_string(input_lines++) + " " +
           std::to_string(writes.load()));
}

// Runs when the program ends without being killed.
__attribute__((destructor)) void at_exit() {
  if (image_path()) log_line("exit " + std::to_string(writes.load()));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  before_write(fd, buf, n);
  REAL(write, write_fn);
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  before_write(fd, buf, n, offset);
  REAL(pwrite, pwrite_fn);
  return real_pwrite(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  before_write(fd, buf, n, offset);
  REAL(pwrite64, pwrite_fn);
  return real_pwrite64(fd, buf, n, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  before_write(fd);
  REAL(writev, writev_fn);
  return real_writev(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  before_write(fd);
  REAL(pwritev, pwritev_fn);
  return real_pwritev(fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  before_write(fd);
  REAL(pwritev64, pwritev_fn);
  return real_pwritev64(fd, iov, count, offset);
}

char* fgets(char* s, int n, FILE* stream) {
  before_input(stream);
  REAL(fgets, fgets_fn);
  return real_fgets(s, n, stream);
}

char* __fgets_chk(char* s, size_t size, int n, FILE* stream) {
  before_input(stream);
  REAL(__fgets_chk, fgets_chk_fn);
  return real___fgets_chk(s, size, n, stream);
}

ssize_t getline(char** line, size_t* n, FILE* stream) {
  before_input(stream);
  REAL(getline, getline_fn);
  return real_getline(line, n, stream);
}

}  // extern "C"
