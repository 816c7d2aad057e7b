// Mounting images through orbelfs for tests; see fuse_mount.h.
#include "support/fuse_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "support/image_tools.h"

namespace {

// The type statfs reports for a FUSE file system.
constexpr long kFuseMagic = 0x65735546;

// Reads to the end of the file instead of trusting its size, which suits files under /proc. A file
// that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::vector<uint8_t> bytes;
  image_read_file(path, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Whether `path` is a mount point in the mount table: also a dead FUSE
// mount, whose daemon was killed, which statfs and mountpoint(1) cannot
// look at (ENOTCONN).  The table escapes blanks and backslashes in octal.
bool in_mount_table(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      // Room for the backslash, three digits and the final null: a blank becomes \040.
      char oct[5];
      snprintf(oct, sizeof oct, "\\%03o", static_cast<unsigned char>(c));
      escaped += oct;
    } else {
      escaped += c;
    }
  }
  std::istringstream table(slurp("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field. Splitting at blanks works because blanks inside a path
    // are escaped.
    if (fields >> id >> parent >> dev >> root >> point && point == escaped)
      return true;
  }
  return false;
}

}  // namespace

// If no directory can be made, base_ and mnt_ stay empty, which start() and clear_mount() check
// for.
fuse_mount::fuse_mount() {
  char templ[] = "/tmp/orbelfs_test.XXXXXX";
  if (mkdtemp(templ)) {
    base_ = templ;
    mnt_ = base_ + "/mnt";
    mkdir(mnt_.c_str(), 0755);
  }
}

fuse_mount::~fuse_mount() {
  if (pid_ > 0 && status_ < 0) {
    // The unmount comes first, since it is what lets the daemon end by itself; it then has about
    // 10 seconds.
    clear_mount();
    // A daemon that does not end after its unmount is stopped.
    for (int i = 0; i < 200 && reap(false) < 0; i++) usleep(50000);
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      reap(true);
    }
  }
  // Needed also when the daemon was reaped earlier, as a killed one can leave its mount behind. It
  // must come before the rm -rf, which would otherwise descend into a live mount and delete files
  // in the image.
  clear_mount();
  if (!base_.empty())
    image_run_command("rm -rf " + image_shell_quote(base_), nullptr);
}

bool fuse_mount::available(std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "no /dev/fuse here: mounts through FUSE cannot be tested";
    return false;
  }
  if (image_find_tool("fusermount3").empty()) {
    *why = "no fusermount3 (package fuse3)";
    return false;
  }
  return true;
}

// Before the daemon has mounted, statfs succeeds on the plain directory, so the type has to be
// checked as well.
bool fuse_mount::mounted() const {
  struct statfs st;
  return !mnt_.empty() && statfs(mnt_.c_str(), &st) == 0 &&
         st.f_type == kFuseMagic;
}

bool fuse_mount::start(const std::string& image, const std::string& args,
                       std::string* why, const std::string& env) {
  if (base_.empty()) {
    *why = "no temporary directory";
    return false;
  }
  if (pid_ > 0 && status_ < 0) {
    *why = "still mounted";
    return false;
  }
  // Forgets the previous daemon's status, which reap() would otherwise return for the new one.
  pid_ = -1;
  status_ = -1;
  // With exec the shell and then env are replaced by the daemon, so pid_ is the daemon's own and
  // signals and wait status concern it directly. The args and env are left unquoted so that the
  // shell splits them into words. The redirections truncate the output of an earlier run.
  std::string command = "exec env " + env + " " +
                        image_shell_quote(PROGRAMS_BINARY_DIR
                                          "/orbelfs/orbelfs") +
                        " -f " + args + " " + image_shell_quote(image) + " " +
                        image_shell_quote(mnt_) + " </dev/null >" +
                        image_shell_quote(base_ + "/out") + " 2>" +
                        image_shell_quote(base_ + "/err");
  pid_ = fork();
  if (pid_ < 0) {
    *why = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached when the shell cannot be run. _exit skips the exit handlers and stdio buffers copied
    // from the test process.
    _exit(127);
  }
  for (int i = 0; i < 400; i++) {
    if (mounted()) return true;
    if (reap(false) >= 0) {
      *why = "orbelfs ended with status " + std::to_string(status_) +
             " before mounting: " + err();
      return false;
    }
    usleep(50000);
  }
  *why = "nothing mounted within 20 seconds: " + err();
  // The daemon may still be running here; stop() or the destructor ends it.
  return false;
}

// Collects the child's status once and keeps it in status_, because a child can be waited for
// successfully just once. Returns -1 while it is still running, so callers can poll with block
// false.
int fuse_mount::reap(bool block) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return -1;
  // Death by signal is reported as a shell does: SIGKILL, 9, gives 137.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus)
            : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                   : 255;
  return status_;
}

void fuse_mount::clear_mount() {
  if (mnt_.empty()) return;
  const std::string q = image_shell_quote(mnt_);
  // A mount that is still busy (a program of the test still in it) is
  // detached lazily: it goes once nothing uses it.
  if (mounted() || in_mount_table(mnt_)) {
    if (image_run_command("fusermount3 -u -q " + q + " 2>/dev/null", nullptr) !=
        0)
      image_run_command("fusermount3 -u -z -q " + q + " 2>/dev/null || umount -l " +
                            q + " 2>/dev/null",
                        nullptr);
  }
}

int fuse_mount::stop() {
  if (pid_ <= 0) return -1;
  // A daemon already reaped gives its saved status again, without another unmount.
  if (status_ >= 0) return status_;
  // The kernel refuses an unmount while a file is busy; programs of the
  // test may still be closing theirs.
  for (int i = 0; i < 100 && mounted(); i++) {
    if (image_run_command("fusermount3 -u " + image_shell_quote(mnt_) +
                              " 2>/dev/null",
                          nullptr) == 0)
      break;
    usleep(100000);
  }
  clear_mount();
  // Up to about 60 seconds for the daemon to write back and end, before it is killed.
  for (int i = 0; i < 1200 && reap(false) < 0; i++) usleep(50000);
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  return status_;
}

// Unlike stop(), this waits before it touches the mount, so that the daemon ends for its own
// reason. A daemon still there after about 60 seconds is sent SIGKILL.
int fuse_mount::wait() {
  if (pid_ <= 0) return -1;
  for (int i = 0; i < 1200 && reap(false) < 0; i++) usleep(50000);
  clear_mount();
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  return status_;
}

// Both files are read afresh at each call, so the text can grow while the daemon runs.
std::string fuse_mount::out() const { return slurp(base_ + "/out"); }
std::string fuse_mount::err() const { return slurp(base_ + "/err"); }
