// Block devices that take no MMC commands, on real loop devices: one
// session over the whole device in the sector size of its anchor,
// writable like an image unless the system holds it read-only, and the
// shell and the dumper using them as they use image files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/loop_device.h"
#include "support/program_run.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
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

// The names mkudffs gives with these options: the top-level name in the
// shell is "<uuid><vsid>:<vid>:<lvid>:<fsid>".
const std::string kNames =
    "--uuid=0123456789abcdef --vsid=VS --vid=VOL --lvid=LV --fsid=FS";
const std::string kMountName = "0123456789abcdefVS:VOL:LV:FS";

testing::AssertionResult has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "`" << part << "' not in:\n" << text;
}

// The logical volumes of `disc` and whether each is writable.
std::vector<bool> logvols_writable(const udf_discinfo* disc) {
  std::vector<bool> writable;
  for (udf_volumeset* s = udf_default_lists()->volumesets; s; s = s->next)
    for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get()) {
      if (!p->session || p->session->disc != disc) continue;
      for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get())
        writable.push_back(lv->writable);
    }
  return writable;
}

TEST(BlockDevice, IsOneSessionOverTheDeviceInTheSizeOfItsAnchor) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  const struct {
    const char* blocksize;
    bool read_only;       // attached read-only
    int device_sector;    // the loop device's own sector size; 0: 512
    int sector_size;      // what the anchor is found in
  } cases[] = {
      {"2048", false, 0, 2048},
      {"2048", true, 0, 2048},
      {"512", false, 0, 512},
      {"4096", false, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.blocksize) + (c.read_only ? " read-only" : ""));
    image_temp_dir dir;
    std::string image = dir.path() + "/disc.img", log;
    ASSERT_EQ(image_make_mkudffs(image,
                                 std::string("--media-type=hd --blocksize=") +
                                     c.blocksize,
                                 3000, &log),
              0)
        << log;
    loop_device loop(image, c.read_only, c.device_sector);
    LOOP_DEVICE_OR_SKIP(loop);
    const int writable = c.read_only ? 0 : 1;

    udf_verbose = 0;
    udf_discinfo* disc = nullptr;
    CaptureStderr();
    ASSERT_EQ(udf_open_disc(loop.path().c_str(), &disc), 0);
    EXPECT_EQ(GetCapturedStderr(), "");  // no read-only fallback
    EXPECT_EQ(disc->disc_class, DISC_CLASS_DISC);
    EXPECT_EQ(disc->recordable, writable);
    EXPECT_EQ(disc->rewritable, writable);
    EXPECT_EQ(disc->num_sessions, 1);
    // Opened in 2048-byte sectors; then in the anchor's.
    EXPECT_EQ(disc->session_end[0], 3000 * c.sector_size / 2048);
    EXPECT_EQ(udf_find_sector_size(disc), 0);
    EXPECT_EQ(disc->sector_size, c.sector_size);
    EXPECT_EQ(disc->session_start[0], 0);
    EXPECT_EQ(disc->session_end[0], 3000);
    // A size given keeps what the device allows.
    ASSERT_EQ(udf_set_image_geometry(disc, c.sector_size, 0), 0);
    EXPECT_EQ(disc->session_end[0], 3000);
    EXPECT_EQ(disc->recordable, writable);
    CaptureStdout();
    udf_close_disc(disc);
    GetCapturedStdout();

    // Mounted for writing, its volume is writable exactly when the device
    // is.
    disc = nullptr;
    CaptureStdout();
    CaptureStderr();
    int error = udf_mount_disc(loop.path().c_str(), nullptr, 0, 0, &disc);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    ASSERT_EQ(error, 0) << err;
    EXPECT_EQ(disc->num_udf_sessions, 1);
    EXPECT_EQ(logvols_writable(disc), std::vector<bool>{writable != 0}) << err;
    CaptureStdout();
    udf_close_disc(disc);
    GetCapturedStdout();
  }
}

// The shell lists, stores and reads back on a loop device; the dumper
// and udfinfo then find what it stored, and the volume closed.
TEST(BlockDevice, ShellStoresOnALoopDeviceWhatOtherToolsRead) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir dir;
  std::string image = dir.path() + "/disc.img", log;
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd --blocksize=512 " + kNames,
                               12000, &log),
            0)
      << log;
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  ASSERT_EQ(image_write_file(dir.path() + "/data.bin", data), 0);
  {
    loop_device loop(image);
    LOOP_DEVICE_OR_SKIP(loop);
    std::string dev = image_shell_quote(loop.path());

    program_run_result r =
        program_run_args(kOrbel, "-u 0 " + dev, "ls\n", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "  " + kMountName + "\n"));

    r = program_run_args(
        kOrbel, "-W -u 0 " + dev,
        "cd " + kMountName + "\nput data.bin\nmkdir sub\nquit\n", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    ASSERT_EQ(mkdir((dir.path() + "/got").c_str(), 0755), 0);
    r = program_run_args(kOrbel, "-u 0 " + dev,
                         "cd " + kMountName + "\nlcd got\nget data.bin\nquit\n",
                         dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> back;
    EXPECT_EQ(image_read_file(dir.path() + "/got/data.bin", &back), 0);
    EXPECT_TRUE(back == data) << back.size() << " bytes read back";

    r = program_run_args(kTollary, "-t " + dev, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, ":Rootdir/data.bin\n"));
    EXPECT_TRUE(has(r.out, ":Rootdir/sub/.\n"));
  }
  if (image_find_tool("udfinfo").empty()) return;
  image_udfinfo_report info = image_udfinfo(image);
  ASSERT_EQ(info.status, 0) << info.text;
  EXPECT_EQ(info["numfiles"], "1") << info.text;
  EXPECT_EQ(info["numdirs"], "2") << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;
}

}  // namespace
