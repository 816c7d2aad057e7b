// How orbelfs starts and ends: every way of ending (fusermount3 -u,
// SIGTERM, SIGINT, SIGHUP) syncs and records the volume closed with exit
// status 0; without -f the command returns 0 once the mount stands and
// the daemon goes on in the background; a start that cannot mount ends
// with status 1 and the reason; several file sets show as directories of
// the root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/image_tools.h"
#include "support/program_run.h"
#include "support/volume_fixture.h"

namespace {

const std::string kOrbelfs = PROGRAMS_BINARY_DIR "/orbelfs/orbelfs";

class OrbelfsSession : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
    if (image_find_tool("mkudffs").empty() ||
        image_find_tool("udfinfo").empty())
      GTEST_SKIP() << "no mkudffs or udfinfo";
  }
  std::string make() {
    std::string image =
        dir_.path() + "/vol" + std::to_string(count_++) + ".img";
    std::string log;
    EXPECT_EQ(image_make_mkudffs(image, "--media-type=hd --blocksize=2048",
                                 8000, &log),
              0)
        << log;
    return image;
  }
  image_temp_dir dir_;
  int count_ = 0;
};

TEST_F(OrbelfsSession, EveryEndSyncsAndRecordsTheVolumeClosed) {
  const struct {
    const char* how;
    int signal;  // 0: fusermount3 -u
  } ends[] = {{"fusermount3 -u", 0},
              {"SIGTERM", SIGTERM},
              {"SIGINT", SIGINT},
              {"SIGHUP", SIGHUP}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.how);
    const std::string image = make();
    fuse_mount m;
    std::string why;
    ASSERT_TRUE(m.start(image, "-W", &why)) << why;
    std::vector<uint8_t> data = volume_pattern(300000, 7);
    ASSERT_EQ(image_write_file(m.dir() + "/f", data), 0);
    ASSERT_EQ(mkdir((m.dir() + "/d").c_str(), 0755), 0);
    int status;
    if (end.signal) {
      ASSERT_EQ(kill(m.pid(), end.signal), 0);
      status = m.wait();
    } else {
      status = m.stop();
    }
    EXPECT_EQ(status, 0) << m.err();
    EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");
    EXPECT_EQ(image_udfinfo(image)["numfiles"], "1");
    EXPECT_EQ(image_udfinfo(image)["numdirs"], "2");
    ASSERT_TRUE(m.start(image, "", &why)) << why;
    std::vector<uint8_t> back;
    EXPECT_EQ(image_read_file(m.dir() + "/f", &back), 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

TEST_F(OrbelfsSession, InTheBackgroundOnceMounted) {
  const std::string image = make();
  const std::string mnt = dir_.path() + "/bg";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  program_run_result r = program_run_args(
      kOrbelfs, "-W " + image_shell_quote(image) + " " + image_shell_quote(mnt),
      "", dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Mounted when the command has returned.
  struct statfs st;
  ASSERT_EQ(statfs(mnt.c_str(), &st), 0);
  EXPECT_EQ(st.f_type, 0x65735546);
  ASSERT_EQ(image_write_file(mnt + "/f", {'x'}), 0);
  std::string out;
  EXPECT_EQ(image_run_command("fusermount3 -u " + image_shell_quote(mnt), &out),
            0)
      << out;
  // The daemon syncs after the unmount; the image is closed soon.
  std::string integrity;
  for (int i = 0; i < 200; i++) {
    integrity = image_udfinfo(image)["integrity"];
    if (integrity == "closed") break;
    usleep(50000);
  }
  EXPECT_EQ(integrity, "closed");
}

TEST_F(OrbelfsSession, AStartThatCannotMountEndsWithStatusOne) {
  const std::string image = make();
  const std::string mnt = dir_.path() + "/m";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  const std::string zeros = dir_.path() + "/zeros.img";
  ASSERT_EQ(image_write_file(zeros, std::vector<uint8_t>(1 << 20, 0)), 0);
  const struct {
    std::string args;
    const char* message;
  } cases[] = {
      {"-W /no/such.img " + image_shell_quote(mnt), "No such file or directory"},
      {"-W " + image_shell_quote(zeros) + " " + image_shell_quote(mnt),
       "no UDF file system found"},
      {"-W " + image_shell_quote(image) + " /no/such/dir",
       "No such file or directory"},
      {"-W " + image_shell_quote(image), "Usage"},
      {"-x " + image_shell_quote(image) + " " + image_shell_quote(mnt),
       "Usage"},
  };
  for (const auto& c : cases) {
    for (const char* fg : {"-f ", ""}) {
      SCOPED_TRACE(fg + c.args);
      program_run_result r =
          program_run_args(kOrbelfs, fg + c.args, "", dir_.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      struct statfs st;
      ASSERT_EQ(statfs(mnt.c_str(), &st), 0);
      EXPECT_NE(st.f_type, 0x65735546);
    }
  }
  // Nothing was written to the image.
  EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");
}

// -o ro keeps the volume read-only whatever -W says.
TEST_F(OrbelfsSession, MountOptionRoWinsOverW) {
  const std::string image = make();
  fuse_mount m;
  std::string why;
  ASSERT_TRUE(m.start(image, "-W -o ro", &why)) << why;
  EXPECT_EQ(mkdir((m.dir() + "/d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");
}

}  // namespace
