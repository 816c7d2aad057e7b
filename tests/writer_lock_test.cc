// One writer at a time: a writable mount locks its image or device, a
// second writer is refused with a message naming it, and a reader while
// a writer is at work is warned.  On image files and on loop devices,
// through the library and through the programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/image_tools.h"
#include "support/loop_device.h"
#include "support/program_run.h"
#include "udf/disc/udf_disc.h"
#include "udf/mount/udf_mountdisc.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
const std::string kTollary = PROGRAMS_BINARY_DIR "/tollary/tollary";

const std::string kNames =
    "--uuid=0123456789abcdef --vsid=VS --vid=VOL --lvid=LV --fsid=FS";
const std::string kMountName = "0123456789abcdefVS:VOL:LV:FS";

std::string refusal(const std::string& name) {
  return "UDF: " + name + " is in use by another writer; not opened for "
         "writing\n";
}
std::string warning(const std::string& name) {
  return "UDF: warning: " + name + " is being written by another program; "
         "what is read may change\n";
}

testing::AssertionResult has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "`" << part << "' not in:\n" << text;
}

udf_discinfo* open_quiet(const std::string& name) {
  udf_verbose = 0;
  udf_discinfo* disc = nullptr;
  EXPECT_EQ(udf_open_disc(name.c_str(), &disc), 0) << name;
  return disc;
}

void close_quiet(udf_discinfo* disc) {
  CaptureStdout();
  udf_close_disc(disc);
  GetCapturedStdout();
}

// udf_lock_disc of a new record of `name`; its message in *err.  The
// record in *out (to be closed by the caller).
int lock(const std::string& name, bool writer, std::string* err,
         udf_discinfo** out) {
  *out = open_quiet(name);
  if (!*out) return -1;
  CaptureStderr();
  int error = udf_lock_disc(*out, writer);
  *err = GetCapturedStderr();
  return error;
}

// The library's rules on an image file and on a loop device: a second
// writer gets EBUSY with the refusal, a reader the warning; once the
// first writer closes, both go through without a word.  Two records of
// one process exclude each other as two programs do.
TEST(WriterLock, SecondWriterIsRefusedAndReaderWarned) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "loop device" : "image file");
    image_temp_dir dir;
    std::string image = dir.path() + "/disc.img", log;
    ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd", 3000, &log), 0)
        << log;
    std::unique_ptr<loop_device> loop;
    std::string name = image;
    if (on_loop) {
      loop = std::make_unique<loop_device>(image);
      LOOP_DEVICE_OR_SKIP(*loop);
      name = loop->path();
    }
    std::string err;
    udf_discinfo *first, *second, *reader;
    ASSERT_EQ(lock(name, true, &err, &first), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lock(name, true, &err, &second), EBUSY);
    EXPECT_EQ(err, refusal(name));
    close_quiet(second);
    EXPECT_EQ(lock(name, false, &err, &reader), 0);
    EXPECT_EQ(err, warning(name));
    close_quiet(reader);

    // The mount takes the same decisions: a writable mount is refused
    // (the disc opened is handed back), a read-only one warned.
    udf_discinfo* disc = nullptr;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(udf_mount_disc(name.c_str(), nullptr, 0, 0, &disc), EBUSY);
    GetCapturedStdout();
    // (A second mount of the process finds the writeback thread running.)
    EXPECT_TRUE(has(GetCapturedStderr(), refusal(name)));
    ASSERT_NE(disc, nullptr);
    close_quiet(disc);
    disc = nullptr;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(udf_mount_disc(name.c_str(), nullptr, 0, UDF_MNT_RDONLY, &disc),
              0);
    GetCapturedStdout();
    EXPECT_TRUE(has(GetCapturedStderr(), warning(name)));
    close_quiet(disc);

    close_quiet(first);
    EXPECT_EQ(lock(name, true, &err, &second), 0);
    EXPECT_EQ(err, "");
    close_quiet(second);
    EXPECT_EQ(lock(name, false, &err, &reader), 0);
    EXPECT_EQ(err, "");
    close_quiet(reader);
  }
}

// A block device another program has claimed (as the system does when it
// mounts it) is not written.
TEST(WriterLock, ClaimedBlockDeviceIsNotWritten) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir dir;
  std::string image = dir.path() + "/disc.img", log;
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd", 3000, &log), 0) << log;
  loop_device loop(image);
  LOOP_DEVICE_OR_SKIP(loop);
  int claim = open(loop.path().c_str(), O_RDONLY | O_EXCL);
  ASSERT_GE(claim, 0) << strerror(errno);
  std::string err;
  udf_discinfo* disc;
  EXPECT_EQ(lock(loop.path(), true, &err, &disc), EBUSY);
  EXPECT_EQ(err, refusal(loop.path()));
  close_quiet(disc);
  close(claim);
  EXPECT_EQ(lock(loop.path(), true, &err, &disc), 0);
  close_quiet(disc);
}

// True once some program holds a writer's lock on `path` (polled for at
// most ten seconds).
bool writer_appears(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool held = false;
  for (int i = 0; i < 1000 && !held; i++) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  return held;
}

// Two shells writing one image: while shell A has it open with -W, shell
// B's -W is refused (before it changes anything) and ends with status 1;
// a reading shell and the dumper are warned.  A's work then reaches the
// image whole.
TEST(WriterLock, SecondShellCannotWriteWhileTheFirstDoes) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir dir;
  std::string image = dir.path() + "/disc.img", log;
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd " + kNames, 3000, &log),
            0)
      << log;
  ASSERT_EQ(image_write_file(dir.path() + "/a.txt", {'A', '\n'}), 0);
  ASSERT_EQ(image_write_file(dir.path() + "/b.txt", {'B', '\n'}), 0);

  std::string a_out = dir.path() + "/a.out";
  FILE* shell_a = popen(("cd " + image_shell_quote(dir.path()) + " && exec " +
                         image_shell_quote(kOrbel) + " -u 0 -W disc.img >" +
                         image_shell_quote(a_out) + " 2>&1")
                            .c_str(),
                        "w");
  ASSERT_NE(shell_a, nullptr);
  ASSERT_TRUE(writer_appears(image));

  program_run_result b = program_run_args(
      kOrbel, "-u 0 -W disc.img",
      "cd " + kMountName + "\nput b.txt\nmkdir fromb\nquit\n", dir.path());
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err, refusal("disc.img") +
                       "Can't open my device; bailing out : Device or "
                       "resource busy\n");
  EXPECT_FALSE(has(b.out, "UDF>"));

  program_run_result reader =
      program_run_args(kOrbel, "-u 0 disc.img", "ls\n", dir.path());
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.err, warning("disc.img"));
  EXPECT_TRUE(has(reader.out, kMountName));
  program_run_result dump =
      program_run_args(kTollary, "-u 0 disc.img", "", dir.path());
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, warning("disc.img"));

  std::string script = "cd " + kMountName + "\nput a.txt\nmkdir froma\nquit\n";
  ASSERT_EQ(fwrite(script.data(), 1, script.size(), shell_a), script.size());
  EXPECT_EQ(pclose(shell_a), 0);

  program_run_result after = program_run_args(kTollary, "-t -u 0 disc.img", "",
                                         dir.path());
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err, "");
  EXPECT_TRUE(has(after.out, ":Rootdir/a.txt\n"));
  EXPECT_TRUE(has(after.out, ":Rootdir/froma/.\n"));
  EXPECT_FALSE(has(after.out, "b.txt"));
  EXPECT_FALSE(has(after.out, "fromb"));
}

}  // namespace
