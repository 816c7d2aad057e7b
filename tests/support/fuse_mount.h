// Mounts an image through orbelfs for tests of the daemon as built: the
// daemon runs in the foreground as a child of the test, its output kept
// in files; the mount is taken down in every case, also after a failed
// assertion.
//
//   fuse_mount m;
//   if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
//   ASSERT_TRUE(m.start(image, "-W", &why)) << why;
//   ... use m.dir() ...
//   EXPECT_EQ(m.stop(), 0) << m.err();   // unmount; the daemon's status
//
// The destructor unmounts what is still mounted (fusermount3 -u, then a
// lazy unmount) and waits for the daemon, killing it when it does not
// end.  Not thread-safe; call from the test's thread.
#pragma once

#include <sys/types.h>

#include <string>

class fuse_mount {
 public:
  fuse_mount();
  ~fuse_mount();
  fuse_mount(const fuse_mount&) = delete;
  fuse_mount& operator=(const fuse_mount&) = delete;

  // True when mounts can be made here: /dev/fuse exists and fusermount3
  // is installed; else false with the reason in *why.
  static bool available(std::string* why);

  // Runs orbelfs -f `args` `image` on the object's directory (the same one
  // again after stop() or wait()) and waits until
  // the FUSE file system stands there.  `env` (may be empty) holds
  // NAME=value words for the daemon's environment (LD_PRELOAD=...).  False, with the reason
  // and the daemon's error output in *why, when the daemon ended first or
  // nothing was mounted within 20 seconds.
  bool start(const std::string& image, const std::string& args,
             std::string* why, const std::string& env = "");

  // Unmounts (fusermount3 -u, retried while the mount is busy) and waits
  // for the daemon.  Returns its exit status, 128 + the signal that
  // ended it, or -1 when it could not be waited for.
  int stop();

  // Waits for the daemon to end by itself (it was killed, or its mount
  // taken down from outside), then clears what is left of the mount.
  // Returns as stop().
  int wait();

  // The mount point, and the daemon's standard output and error so far.
  const std::string& dir() const { return mnt_; }
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }
  bool mounted() const;

 private:
  int reap(bool block);
  void clear_mount();

  std::string base_;  // a directory of its own: mnt/, out, err
  std::string mnt_;
  pid_t pid_ = -1;
  int status_ = -1;
};
