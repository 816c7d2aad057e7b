// Running programs for tests; see program_run.h.
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

// environment_with reads this to build the child's environment; the merged copy goes to execve, so
// this process's own settings stay as they are.
extern char** environ;

namespace {

// A new memory file, closed on exec (the child duplicates it onto its
// standard descriptors, which are not); -1 with errno on failure.
int memory_file(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

// All of file descriptor `fd` from its start.
std::string contents(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buf[65536];
  // The child writes through duplicates of this descriptor, which share its file offset, so a
  // plain read would start at the end and find nothing. pread with its own position `at` does not
  // depend on that offset.
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Returns 0, or the errno of the write that failed. A write may take only part of the text, so the
// loop goes on from `done`.
int write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// This process's environment with `added` ("NAME=value") put in, each
// replacing a setting of the same name.
std::vector<std::string> environment_with(
    const std::vector<std::string>& added) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) {
    std::string setting = *e;
    std::string name = setting.substr(0, setting.find('='));
    // Names are compared up to the first '=': with "A=1" in `added`, an inherited "A=0" is dropped
    // and "AB=0" stays.
    bool replaced = false;
    for (const std::string& a : added)
      replaced = replaced || a.substr(0, a.find('=')) == name;
    if (!replaced) env.push_back(setting);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

}  // namespace

program_process::~program_process() { stop(); }

void program_process::stop() {
  // The test matters: kill with -1 would signal every process this one may signal. The waitpid
  // after it reaps the child, so no zombie is left.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  release();
}

program_process::program_process(program_process&& other) noexcept {
  *this = std::move(other);
}

program_process& program_process::operator=(program_process&& other) noexcept {
  if (this != &other) {
    // The program this object held is killed and its files are closed before the other's are taken
    // over, or they would leak.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    merged_ = other.merged_;
  }
  return *this;
}

void program_process::release() {
  if (out_fd_ >= 0) close(out_fd_);
  // With merge_err both members hold one descriptor; closing it twice could close an unrelated
  // file that got the number in between.
  if (err_fd_ >= 0 && err_fd_ != out_fd_) close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

int program_process::start(const std::vector<std::string>& argv,
                           const program_run_options& options) {
  // Everything the child uses is made here: after a fork in a process
  // with threads the child must not allocate.
  int in_fd = -1;
  if (!options.input_file.empty()) {
    in_fd = open(options.input_file.c_str(), O_RDONLY | O_CLOEXEC);
  } else if (!options.input.empty()) {
    in_fd = memory_file("input");
    if (in_fd >= 0) {
      int e = write_all(in_fd, options.input);
      // Writing left the offset at the end and the child shares it; without the rewind its
      // standard input would look empty.
      if (!e && lseek(in_fd, 0, SEEK_SET) != 0) e = errno;
      if (e) {
        close(in_fd);
        return e;
      }
    }
  } else {
    in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (in_fd < 0) return errno;
  out_fd_ = memory_file("out");
  err_fd_ = options.merge_err ? out_fd_ : memory_file("err");
  merged_ = options.merge_err;
  if (out_fd_ < 0 || err_fd_ < 0) {
    // errno is saved first, since the close calls may change it.
    int e = errno;
    close(in_fd);
    release();
    return e;
  }

  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  // These pointers lead into the strings of `args`, and env_ptrs into `env`, so neither vector may
  // change before the exec.
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> env_ptrs;
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  // The reason an exec failed, written by the child.
  std::string failed = "cannot run " + argv[0] + ": ";

  fflush(stdout);
  fflush(stderr);
  pid_ = fork();
  if (pid_ < 0) {
    int e = errno;
    close(in_fd);
    release();
    return e;
  }
  if (pid_ == 0) {
    // dup2 gives descriptors without close-on-exec, so they outlive execve. When out_fd_ and
    // err_fd_ are the same, 1 and 2 share one offset and neither overwrites the other.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd_, 1) < 0 || dup2(err_fd_, 2) < 0)
      _exit(127);
    if (dir && chdir(dir) != 0) _exit(126);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    const char* why = strerror(errno);
    ssize_t ignored = write(2, failed.data(), failed.size());
    ignored = write(2, why, strlen(why));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which are the
    // parent's to run and flush.
    _exit(127);
  }
  close(in_fd);
  return 0;
}

program_run_result program_process::wait() {
  program_run_result r;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    // A failed wait is marked by -1, which leaves r.status at -1 and r.signal at 0.
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  // The process is reaped and its id may be used again, so stop() must not signal it later.
  pid_ = -1;
  if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = contents(out_fd_);
  if (!merged_) r.err = contents(err_fd_);
  release();
  return r;
}

program_run_result program_run(const std::vector<std::string>& argv,
                               const program_run_options& options) {
  program_process p;
  if (int e = p.start(argv, options)) {
    program_run_result r;
    r.err = "cannot run " + argv[0] + ": " + strerror(e) + "\n";
    return r;
  }
  return p.wait();
}

program_run_result program_run_shell(const std::string& command,
                                     const program_run_options& options) {
  return program_run({"/bin/sh", "-c", command}, options);
}

program_run_result program_run_args(const std::string& program,
                                    const std::string& args,
                                    const std::string& input,
                                    const std::string& dir) {
  program_run_options options;
  options.input = input;
  options.dir = dir;
  return program_run_shell(image_shell_quote(program) + " " + args, options);
}

int image_run_command(const std::string& command, std::string* output) {
  program_run_options options;
  options.merge_err = true;
  program_run_result r = program_run_shell(command, options);
  if (output) *output = r.out;
  return r.status;
}

// Inside single quotes the shell takes all but the quote itself literally; that one closes the
// text, adds an escaped quote and opens it again. it's becomes 'it'\''s', and an empty string
// becomes ''.
std::string image_shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

std::string program_preload(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path of a mapping starts at the first slash of its line; anonymous mappings have none.
    // The file name after the last slash tells whether it is the sanitizer runtime.
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    size_t base = path.rfind('/');
    if (path.compare(base + 1, 7, "libasan") == 0 ||
        path.find("libclang_rt.asan", base) != std::string::npos)
      return path + ":" + library;
  }
  return library;
}
