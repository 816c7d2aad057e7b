// A write-once disc of three sessions in an emulated CD-R drive, each
// session a volume of its own (mkudffs --startblock): the drive's session
// table is what tells them apart here, and the mount uses the last one
// whole, or the one a range names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/drive_run.h"
#include "support/emulated_drive.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/volume/udf_translate.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

TEST(MultiSessionDrive, TheLastSessionIsMountedWhole) {
  int saved_verbose = udf_verbose;
  udf_verbose = 0;
  std::string mkudffs = image_find_tool("mkudffs");
  if (mkudffs.empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string image = dir.path() + "/cdr.img", log;
  const char* labels[] = {"First", "Second", "Third"};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(image_run_command(
                  image_shell_quote(mkudffs) + (i ? "" : " --new-file") +
                      " --media-type=cdr --uuid=3e551013e5510130 --label=" +
                      labels[i] + " --startblock=" + std::to_string(300 * i) +
                      " " + image_shell_quote(image) + " 3000",
                  &log),
              0)
        << log;
  }
  // Three sessions of one track each; the last open, written to 900.
  emulated_drive_config config;
  ASSERT_TRUE(drive_run_cdr_config(image, 3000, &config));
  config.num_sessions = 3;
  config.last_track = 3;
  config.tracks = {
      {1, 1, 0, 300, 0, 0, 0, false},
      {2, 2, 300, 300, 0, 0, 0, false},
      {3, 3, 600, 2400, 2100, 0, 900, true},
  };
  std::string device = dir.path() + "/drive";
  ASSERT_EQ(mkfifo(device.c_str(), 0600), 0);
  emulated_drive drive(device, config);
  ASSERT_EQ(drive.medium_error(), 0);

  struct range_case {
    const char* range;
    int session;
  } cases[] = {{nullptr, 2}, {"0", 0}, {"1", 1}};
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    udf_discinfo* disc = nullptr;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(udf_mount_disc(device.c_str(), c.range, 0, UDF_MNT_RDONLY,
                             &disc),
              0);
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    ASSERT_NE(disc, nullptr);
    ASSERT_EQ(disc->num_sessions, 3);
    // Every live volume of the disc is the chosen session's, whole: its
    // own partition, and a VAT that reads its root.
    int volumes = 0;
    for (udf_volumeset* set = udf_default_lists()->volumesets; set;
         set = set->next) {
      if (set->obsolete) continue;
      for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
        if (!pv->session || pv->session->disc != disc) continue;
        for (udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get()) {
          volumes++;
          EXPECT_EQ(pv->session->session_num, c.session);
          EXPECT_FALSE(lv->broken) << err;
          udf_partition* part = nullptr;
          ASSERT_EQ(udf_logvol_vpart_to_partition(lv, 0, nullptr, &part), 0);
          EXPECT_EQ(part->part_offset / 2048, 300u * c.session + 257);
          ASSERT_NE(lv->mountpoints, nullptr);
          EXPECT_NE(lv->mountpoints->mount_name.find(
                        std::string(":") + labels[c.session] + ":"),
                    std::string::npos)
              << lv->mountpoints->mount_name;
          EXPECT_NE(lv->mountpoints->rootdir_node, nullptr);
        }
      }
    }
    EXPECT_EQ(volumes, 1);
    // Dismounted, and its sets forgotten, as test_volume does.
    test_volume v;
    v.disc = disc;
    v.dismount();
  }
  udf_verbose = saved_verbose;
}

}  // namespace
