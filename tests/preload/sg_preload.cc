// An LD_PRELOAD library that puts the emulated drive model behind one
// device path of a real program, for tests of the programs as built.
//
// Environment:
//   UDF_EMUL_DEVICE  the device path to emulate (for example /dev/sr-emul);
//                    without it every call passes straight through
//   UDF_EMUL_CONFIG  the drive configuration file (format: see
//                    tests/support/drive_run.h)
//   UDF_EMUL_LOG     optional: a file to which every command block and
//                    every block of data sent to the drive is appended
//
// open/open64/openat of the device path hand out a real descriptor (of
// /dev/null) that this library remembers; calls on it are answered by the
// model and everything else is passed to the C library.  On such a
// descriptor:
//   - ioctl SG_GET_VERSION_NUM and SG_IO behave as the sg driver's do:
//     SG_IO runs the command block through the model and fills status,
//     sense data (at most mx_sb_len bytes), resid and the driver status;
//     a drive configured with "scsi no" refuses both with ENOTTY, as a
//     block device without SCSI pass-through does;
//   - read, pread, write, pwrite and lseek move bytes of the medium, as
//     the block device of a drive does;
//   - fstat (and stat of the path) report a block device, never a regular
//     file, so that the program classifies it as a drive;
//   - dup, dup2, dup3 and fcntl F_DUPFD give duplicates that stand for the
//     device too and share its file offset.
// The model is created at the first open and lives until the process
// ends, so the medium keeps its state across open and close.  A
// configuration that cannot be read makes the open fail with ENXIO after
// a message on stderr.
//
// Built with AddressSanitizer, an SG_IO request whose data, sense or
// command buffer is not addressable over the length it claims is reported
// by the sanitizer before anything is copied: a program that hands the
// drive a smaller buffer than it announces is caught even when the drive
// replies with fewer bytes.
#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "support/emulated_drive_model.h"

#if defined(__SANITIZE_ADDRESS__)
#define SG_PRELOAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SG_PRELOAD_ASAN 1
#endif
#endif
#ifdef SG_PRELOAD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The version the sg driver of current kernels reports (3.5.36).
constexpr int kSgVersion = 30536;
constexpr int kMaxFds = 4096;

// Descriptors handed out for the device; set and cleared under no lock so
// that the check on every passed-through call stays cheap.
std::atomic<bool> emulated_fd[kMaxFds];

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
  fprintf(stderr, "sg_preload: no %s in the C library\n", name);
  abort();
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using close_fn = int (*)(int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using fcntl_fn = int (*)(int, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using lseek_fn = off_t (*)(int, off_t, int);
using fstat_fn = int (*)(int, struct stat*);
using stat_fn = int (*)(const char*, struct stat*);
using fstatat_fn = int (*)(int, const char*, struct stat*, int);
using fstat64_fn = int (*)(int, struct stat64*);
using stat64_fn = int (*)(const char*, struct stat64*);
using fstatat64_fn = int (*)(int, const char*, struct stat64*, int);

// State of the one emulated drive.  The lock is recursive because the
// model's own file I/O on its backing image comes back through the
// interposed functions (which pass it through).
struct emulator {
  std::recursive_mutex lock;
  emulated_drive_model* model = nullptr;  // GUARDED_BY(lock)
  // File offset of each descriptor, shared by its duplicates as that of
  // one open file description is.
  std::shared_ptr<uint64_t> position[kMaxFds];  // GUARDED_BY(lock)
  int log_fd = -1;                        // GUARDED_BY(lock)
};

emulator& state() {
  static emulator* e = new emulator;  // lives until the process ends
  return *e;
}

const char* device_path() {
  static const char* path = getenv("UDF_EMUL_DEVICE");
  return path && *path ? path : nullptr;
}

bool is_device(const char* path) {
  const char* dev = device_path();
  return dev && path && strcmp(path, dev) == 0;
}

bool is_emulated(int fd) {
  return fd >= 0 && fd < kMaxFds && emulated_fd[fd].load();
}

// Appends one line to the log.
// REQUIRES: state().lock held.
void log_line(const std::string& line) {
  emulator& e = state();
  if (e.log_fd < 0) return;
  std::string l = line + "\n";
  REAL(write, write_fn);
  if (real_write(e.log_fd, l.data(), l.size()) < 0) return;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// The model, created from the configuration at the first call; null (with
// a message on stderr) when the configuration is unusable.
// REQUIRES: state().lock held.
emulated_drive_model* model() {
  emulator& e = state();
  if (e.model) return e.model;
  const char* config_path = getenv("UDF_EMUL_CONFIG");
  if (!config_path) {
    fprintf(stderr, "sg_preload: UDF_EMUL_CONFIG is not set\n");
    return nullptr;
  }
  std::ifstream in(config_path);
  if (!in) {
    fprintf(stderr, "sg_preload: %s: cannot read the configuration\n",
            config_path);
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  emulated_drive_config config;
  std::string error;
  if (!emulated_drive_parse_config(text.str(), &config, &error)) {
    fprintf(stderr, "sg_preload: %s: %s\n", config_path, error.c_str());
    return nullptr;
  }
  auto* m = new emulated_drive_model(std::move(config));
  if (m->medium_error()) {
    fprintf(stderr, "sg_preload: %s: image %s: %s\n", config_path,
            m->config().image.c_str(), strerror(m->medium_error()));
    delete m;
    return nullptr;
  }
  if (const char* log = getenv("UDF_EMUL_LOG")) {
    REAL(open, open_fn);
    e.log_fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  e.model = m;
  return m;
}

// Opens the device: a real descriptor of /dev/null stands for it.
int open_device(int flags) {
  emulator& e = state();
  std::lock_guard<std::recursive_mutex> g(e.lock);
  if (!model()) {
    errno = ENXIO;
    return -1;
  }
  REAL(open, open_fn);
  int fd = real_open("/dev/null", flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) return -1;
  if (fd >= kMaxFds) {
    REAL(close, close_fn);
    real_close(fd);
    errno = EMFILE;
    return -1;
  }
  e.position[fd] = std::make_shared<uint64_t>(0);
  emulated_fd[fd].store(true);
  log_line("open");
  return fd;
}

// A block device of the drive: what stat says about /dev/sr0, with the
// medium's sector size as the preferred I/O size.
template <typename Stat>
void fake_block_device(Stat* st) {
  st->st_mode = S_IFBLK | 0660;
  st->st_rdev = makedev(11, 0);
  st->st_size = 0;
  st->st_blocks = 0;
  emulator& e = state();
  std::lock_guard<std::recursive_mutex> g(e.lock);
  st->st_blksize = e.model ? e.model->config().sector_size : 2048;
}

template <typename Stat>
int stat_device(Stat* st) {
  {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    if (!model()) {
      errno = ENXIO;
      return -1;
    }
  }
  struct stat null_st;
  REAL(stat, stat_fn);
  if (real_stat("/dev/null", &null_st) < 0) return -1;
  memset(st, 0, sizeof(*st));
  st->st_dev = null_st.st_dev;
  st->st_ino = null_st.st_ino;
  st->st_nlink = null_st.st_nlink;
  st->st_uid = null_st.st_uid;
  st->st_gid = null_st.st_gid;
  st->st_atim = null_st.st_atim;
  st->st_mtim = null_st.st_mtim;
  st->st_ctim = null_st.st_ctim;
  fake_block_device(st);
  return 0;
}

#ifdef SG_PRELOAD_ASAN
// Lets the sanitizer report a buffer of the request that is shorter than
// the length the program gave for it.
void check_addressable(const void* p, size_t n) {
  if (!p || !n) return;
  if (const void* bad = __asan_region_is_poisoned(const_cast<void*>(p), n)) {
    fprintf(stderr,
            "sg_preload: SG_IO buffer %p of %zu bytes is not addressable "
            "from byte %zu\n",
            p, n,
            static_cast<size_t>(static_cast<const char*>(bad) -
                                static_cast<const char*>(p)));
    volatile uint8_t touch = *static_cast<const volatile uint8_t*>(bad);
    (void)touch;
  }
}
#else
void check_addressable(const void*, size_t) {}
#endif

int sg_io(sg_io_hdr_t* io) {
  if (!io) {
    errno = EFAULT;
    return -1;
  }
  if (io->interface_id != 'S') {
    errno = ENOSYS;
    return -1;
  }
  if (!io->cmdp || io->cmd_len < 6 || io->cmd_len > 16 ||
      io->iovec_count != 0 || (io->dxfer_len && !io->dxferp)) {
    errno = EINVAL;
    return -1;
  }
  uscsi_direction direction;
  switch (io->dxfer_direction) {
    case SG_DXFER_NONE: direction = USCSI_DIR_NONE; break;
    case SG_DXFER_TO_DEV: direction = USCSI_DIR_OUT; break;
    case SG_DXFER_FROM_DEV:
    case SG_DXFER_TO_FROM_DEV: direction = USCSI_DIR_IN; break;
    default: errno = EINVAL; return -1;
  }
  size_t length = direction == USCSI_DIR_NONE ? 0 : io->dxfer_len;
  check_addressable(io->cmdp, io->cmd_len);
  check_addressable(io->dxferp, length);
  check_addressable(io->sbp, io->mx_sb_len);

  emulator& e = state();
  std::lock_guard<std::recursive_mutex> g(e.lock);
  emulated_drive_model* m = model();
  if (!m) {
    errno = ENXIO;
    return -1;
  }
  std::span<const uint8_t> cdb(io->cmdp, io->cmd_len);
  std::span<uint8_t> data(static_cast<uint8_t*>(io->dxferp), length);
  log_line("cdb " + hex(cdb.data(), cdb.size()));
  static const char* const kDirections[] = {"none", "in", "out"};
  log_line(std::string("io ") +
           (io->dxfer_direction == SG_DXFER_TO_FROM_DEV
                ? "inout"
                : kDirections[direction]) +
           " " + std::to_string(io->dxfer_len) + " " +
           std::to_string(io->timeout));
  if (direction == USCSI_DIR_OUT && cdb[0] != 0xAA)
    log_line("data " + hex(data.data(), data.size()));

  uscsi_reply reply;
  m->execute(cdb, data, direction, &reply);
  if (reply.transport_error) {
    // A block device whose driver takes no SCSI commands.
    errno = ENOTTY;
    return -1;
  }
  size_t sense = std::min<size_t>(reply.sense_length, sizeof(reply.sense));
  if (sense > io->mx_sb_len) sense = io->mx_sb_len;
  if (sense) memcpy(io->sbp, reply.sense, sense);
  io->sb_len_wr = static_cast<unsigned char>(sense);
  io->status = reply.scsi_status;
  io->masked_status = (reply.scsi_status >> 1) & 0x7F;
  io->msg_status = 0;
  io->host_status = 0;
  io->driver_status = sense ? 0x08 : 0;  // DRIVER_SENSE
  io->resid = static_cast<int>(length - std::min(length, m->last_transfer()));
  io->duration = 1;
  io->info = reply.scsi_status == 0 ? SG_INFO_OK : SG_INFO_CHECK;
  return 0;
}

int device_ioctl(unsigned long request, void* arg) {
  {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    emulated_drive_model* m = model();
    if (!m || !m->config().answers_scsi) {
      errno = ENOTTY;
      return -1;
    }
  }
  if (request == SG_GET_VERSION_NUM) {
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    // The caller's int need not be aligned (the kernel does not ask).
    memcpy(arg, &kSgVersion, sizeof(kSgVersion));
    return 0;
  }
  if (request == SG_IO) return sg_io(static_cast<sg_io_hdr_t*>(arg));
  errno = ENOTTY;
  return -1;
}

// Transfers through the descriptor `fd` at `*offset`, or at its file
// offset (which then advances) when `offset` is null.
ssize_t device_pread(int fd, void* buf, size_t n, const uint64_t* offset) {
  emulator& e = state();
  std::lock_guard<std::recursive_mutex> g(e.lock);
  emulated_drive_model* m = model();
  std::shared_ptr<uint64_t> position = e.position[fd];
  if (!position) {  // closed by another thread meanwhile
    errno = EBADF;
    return -1;
  }
  if (!m) {
    errno = EIO;
    return -1;
  }
  uint64_t at = offset ? *offset : *position;
  size_t got = m->medium_read(at, {static_cast<uint8_t*>(buf), n});
  log_line("read " + std::to_string(at) + " " + std::to_string(n));
  if (!offset) *position = at + got;
  return static_cast<ssize_t>(got);
}

ssize_t device_pwrite(int fd, const void* buf, size_t n,
                      const uint64_t* offset) {
  emulator& e = state();
  std::lock_guard<std::recursive_mutex> g(e.lock);
  emulated_drive_model* m = model();
  std::shared_ptr<uint64_t> position = e.position[fd];
  if (!position) {
    errno = EBADF;
    return -1;
  }
  if (!m) {
    errno = EIO;
    return -1;
  }
  uint64_t at = offset ? *offset : *position;
  log_line("write " + std::to_string(at) + " " + std::to_string(n));
  if (n && at >= m->medium_size()) {
    errno = ENOSPC;
    return -1;
  }
  size_t put = m->medium_write(at, {static_cast<const uint8_t*>(buf), n});
  if (n && !put) {
    errno = EROFS;
    return -1;
  }
  if (!offset) *position = at + put;
  return static_cast<ssize_t>(put);
}

// After `newfd` became a duplicate of `oldfd` (or failed to): it stands
// for the device when `oldfd` does, and no longer when it did before.
int adopt(int newfd, int oldfd) {
  if (newfd < 0 || newfd == oldfd) return newfd;
  emulator& e = state();
  std::lock_guard<std::recursive_mutex> g(e.lock);
  if (newfd >= kMaxFds) {
    if (is_emulated(oldfd)) {
      REAL(close, close_fn);
      real_close(newfd);
      errno = EMFILE;
      return -1;
    }
    return newfd;
  }
  if (is_emulated(oldfd)) {
    e.position[newfd] = e.position[oldfd];
    emulated_fd[newfd].store(true);
  } else if (is_emulated(newfd)) {
    emulated_fd[newfd].store(false);
    e.position[newfd].reset();
  }
  return newfd;
}

int open_common(const char* path, int flags, mode_t mode, int dirfd,
                bool at) {
  if (is_device(path)) return open_device(flags);
  if (at) {
    REAL(openat, openat_fn);
    return real_openat(dirfd, path, flags, mode);
  }
  REAL(open, open_fn);
  return real_open(path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(ap, int))
             : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, AT_FDCWD, false);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  REAL(open64, open_fn);
  return real_open64(path, flags, mode);
}

int __open_2(const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  REAL(__open_2, open2_fn);
  return real___open_2(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  REAL(__open64_2, open2_fn);
  return real___open64_2(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, mode, dirfd, true);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (is_device(path)) return open_device(flags);
  REAL(openat64, openat_fn);
  return real_openat64(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  REAL(__openat_2, openat2_fn);
  return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags) {
  if (is_device(path)) return open_device(flags);
  REAL(__openat64_2, openat2_fn);
  return real___openat64_2(dirfd, path, flags);
}

int close(int fd) {
  if (is_emulated(fd)) {
    std::lock_guard<std::recursive_mutex> g(state().lock);
    emulated_fd[fd].store(false);
    state().position[fd].reset();
    log_line("close");
  }
  REAL(close, close_fn);
  return real_close(fd);
}

int dup(int fd) {
  REAL(dup, dup_fn);
  return adopt(real_dup(fd), fd);
}

int dup2(int oldfd, int newfd) {
  REAL(dup2, dup2_fn);
  int r = real_dup2(oldfd, newfd);
  return r < 0 ? r : adopt(r, oldfd);
}

int dup3(int oldfd, int newfd, int flags) {
  REAL(dup3, dup3_fn);
  int r = real_dup3(oldfd, newfd, flags);
  return r < 0 ? r : adopt(r, oldfd);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);  // passed on as the word it came in
  va_end(ap);
  REAL(fcntl, fcntl_fn);
  int r = real_fcntl(fd, cmd, arg);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return adopt(r, fd);
  return r;
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  REAL(fcntl64, fcntl_fn);
  int r = real_fcntl64(fd, cmd, arg);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return adopt(r, fd);
  return r;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (is_emulated(fd)) return device_ioctl(request, arg);
  REAL(ioctl, ioctl_fn);
  return real_ioctl(fd, request, arg);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (is_emulated(fd)) return device_pread(fd, buf, n, nullptr);
  REAL(read, read_fn);
  return real_read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (is_emulated(fd)) return device_pwrite(fd, buf, n, nullptr);
  REAL(write, write_fn);
  return real_write(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  if (is_emulated(fd)) {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    uint64_t at = static_cast<uint64_t>(offset);
    return device_pread(fd, buf, n, &at);
  }
  REAL(pread, pread_fn);
  return real_pread(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  if (is_emulated(fd)) return pread(fd, buf, n, offset);
  REAL(pread64, pread_fn);
  return real_pread64(fd, buf, n, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  if (is_emulated(fd)) {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    uint64_t at = static_cast<uint64_t>(offset);
    return device_pwrite(fd, buf, n, &at);
  }
  REAL(pwrite, pwrite_fn);
  return real_pwrite(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  if (is_emulated(fd)) return pwrite(fd, buf, n, offset);
  REAL(pwrite64, pwrite_fn);
  return real_pwrite64(fd, buf, n, offset);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (is_emulated(fd)) {
    emulator& e = state();
    std::lock_guard<std::recursive_mutex> g(e.lock);
    emulated_drive_model* m = model();
    std::shared_ptr<uint64_t> position = e.position[fd];
    if (!position) {
      errno = EBADF;
      return -1;
    }
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(*position)
                   : whence == SEEK_END && m
                       ? static_cast<int64_t>(m->medium_size())
                       : -1;
    if (base < 0 || (offset < 0 && -offset > base)) {
      errno = EINVAL;
      return -1;
    }
    *position = static_cast<uint64_t>(base + offset);
    return static_cast<off_t>(*position);
  }
  REAL(lseek, lseek_fn);
  return real_lseek(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) {
  if (is_emulated(fd)) return lseek(fd, offset, whence);
  REAL(lseek64, lseek_fn);
  return real_lseek64(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
  REAL(fstat, fstat_fn);
  int r = real_fstat(fd, st);
  if (r == 0 && is_emulated(fd)) fake_block_device(st);
  return r;
}

int fstat64(int fd, struct stat64* st) {
  REAL(fstat64, fstat64_fn);
  int r = real_fstat64(fd, st);
  if (r == 0 && is_emulated(fd)) fake_block_device(st);
  return r;
}

int stat(const char* path, struct stat* st) {
  if (is_device(path)) return stat_device(st);
  REAL(stat, stat_fn);
  return real_stat(path, st);
}

int stat64(const char* path, struct stat64* st) {
  if (is_device(path)) return stat_device(st);
  REAL(stat64, stat64_fn);
  return real_stat64(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (is_device(path)) return stat_device(st);
  REAL(lstat, stat_fn);
  return real_lstat(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  if (is_device(path)) return stat_device(st);
  REAL(lstat64, stat64_fn);
  return real_lstat64(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  if (is_device(path)) return stat_device(st);
  REAL(fstatat, fstatat_fn);
  int r = real_fstatat(dirfd, path, st, flags);
  if (r == 0 && (flags & AT_EMPTY_PATH) && !*path &&
      is_emulated(dirfd))
    fake_block_device(st);
  return r;
}

int fstatat64(int dirfd, const char* path, struct stat64* st,
              int flags) {
  if (is_device(path)) return stat_device(st);
  REAL(fstatat64, fstatat64_fn);
  int r = real_fstatat64(dirfd, path, st, flags);
  if (r == 0 && (flags & AT_EMPTY_PATH) && !*path &&
      is_emulated(dirfd))
    fake_block_device(st);
  return r;
}

}  // extern "C"
