// Logical volume sync on mkudffs images: what a sync writes and in which
// order, the space bitmaps it rebuilds, write failures during a sync that
// must keep the volume recorded open, and a process killed in the middle
// of writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "udf/volume/udf_translate.h"
#include "platform/output.h"
#include "udf/cache/udf_writeback.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class SyncTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  }
  void TearDown() override {
    v_.dismount();
    udf_verbose = saved_verbose_;
  }

  std::string make(uint64_t blocks = 3000) {
    std::string path = dir_.path() + "/img" + std::to_string(count_++);
    std::string log;
    EXPECT_EQ(image_make_mkudffs(path, "--media-type=hd --blocksize=2048",
                                 blocks, &log),
              0)
        << log;
    return path;
  }
  void mount(const std::string& path, int flags = 0) {
    ASSERT_EQ(v_.mount(path, flags, 2048), 0) << v_.log;
  }
  // Creates `name` in the root holding `data`.
  void put(const std::string& name, const std::vector<uint8_t>& data) {
    udf_node* f = nullptr;
    CaptureStdout();
    int error = udf_create_file(v_.root, name.c_str(), nullptr, &f);
    GetCapturedStdout();
    ASSERT_EQ(error, 0) << name;
    ASSERT_EQ(volume_write(f, 0, data), 0) << name;
  }
  // Reads `name` of the root back; empty when it cannot be read.
  std::vector<uint8_t> get(const std::string& name) {
    udf_node* f = nullptr;
    std::vector<uint8_t> data;
    if (volume_lookup(v_.root, name, &f) || volume_read(f, &data))
      data.clear();
    return data;
  }

  image_temp_dir dir_;
  int count_ = 0;
  test_volume v_;
  int saved_verbose_ = 1;
};

TEST_F(SyncTest, AnUnchangedVolumeIsNotWritten) {
  std::string path = make();
  std::vector<uint8_t> before, after;
  ASSERT_EQ(image_read_file(path, &before), 0);
  mount(path);
  ASSERT_TRUE(v_.lv->writable);
  EXPECT_EQ(udf_sync_logvol(v_.lv), 0);
  v_.dismount();
  EXPECT_EQ(v_.log.find("Closing logical volume"), std::string::npos);
  ASSERT_EQ(image_read_file(path, &after), 0);
  EXPECT_TRUE(before == after);
}

TEST_F(SyncTest, ASyncWritesDataNodesBitmapsThenClosesWithProgress) {
  std::string path = make();
  mount(path);
  put("a", volume_pattern(50000, 1));
  put("b", volume_pattern(100, 2));
  udf_verbose = 1;
  CaptureStdout();
  CaptureStderr();
  int error = udf_sync_logvol(v_.lv);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  udf_verbose = 0;
  EXPECT_EQ(error, 0) << err;
  EXPECT_EQ(err, "");
  const char* steps[] = {"\tsyncing ", "\t\tsyncing data\n",
                         "\t\tsyncing nodes\n", "\t\tused/freed space tables\n",
                         "Closing logical volume"};
  size_t at = 0;
  for (const char* step : steps) {
    size_t found = out.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " in\n" << out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(v_.lv->integrity, 1);
  EXPECT_EQ(image_udfinfo(path)["integrity"], "closed");
  // Synced once, a second sync has nothing to do.
  CaptureStdout();
  EXPECT_EQ(udf_sync_logvol(v_.lv), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(SyncTest, DismountingARecordableDiscSyncsItFirst) {
  std::string path = make();
  mount(path);
  put("a", volume_pattern(3000, 1));
  udf_verbose = 2;
  v_.dismount();
  udf_verbose = 0;
  const char* steps[] = {"Dismounting disc\n", "\tsyncing disc\n",
                         "\t\tsyncing data\n", "Closing logical volume",
                         "\twait for syncing disc to idle\n",
                         "\tstopping bufcache thread\n", "\tclose device\n"};
  size_t at = 0;
  for (const char* step : steps) {
    size_t found = v_.log.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " in\n" << v_.log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(image_udfinfo(path)["integrity"], "closed");
  mount(path);
  EXPECT_TRUE(get("a") == volume_pattern(3000, 1));
}

TEST_F(SyncTest, TheSpaceBitmapOnTheMediumMatchesTheFreeSpace) {
  std::string path = make();
  mount(path);
  for (int i = 0; i < 6; i++)
    put("f" + std::to_string(i), volume_pattern(40000, i));
  udf_node* f = nullptr;
  ASSERT_EQ(volume_lookup(v_.root, "f2", &f), 0);
  ASSERT_EQ(udf_remove_file(v_.root, f, "f2"), 0);
  ASSERT_EQ(udf_sync_logvol(v_.lv), 0);
  uint64_t free_blocks = v_.lv->free_space / 2048;
  EXPECT_EQ(image_udfinfo(path)["freeblocks"], std::to_string(free_blocks));
  v_.dismount();
  mount(path);
  EXPECT_EQ(v_.lv->free_space / 2048, free_blocks);

  // A bitmap the PD names but that is not in memory is made anew, and
  // filled from the free list all the same.
  put("g", volume_pattern(30000, 9));
  udf_partition* partition = nullptr;
  ASSERT_EQ(udf_logvol_vpart_to_partition(v_.lv, 0, nullptr, &partition), 0);
  partition->unalloc_space_bitmap.clear();
  free_blocks = v_.lv->free_space / 2048;
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(udf_sync_logvol(v_.lv), 0);
  std::string out = GetCapturedStdout();
  GetCapturedStderr();
  EXPECT_NE(out.find("Warning: creating empty unallocated space bitmap for "
                     "partition's is gone\n"),
            std::string::npos)
      << out;
  free_blocks = v_.lv->free_space / 2048;
  v_.dismount();
  mount(path);
  EXPECT_EQ(v_.lv->free_space / 2048, free_blocks);
  EXPECT_TRUE(get("g") == volume_pattern(30000, 9));
}

// A free list that reaches past its bitmap cannot be recorded: the stale
// bitmap is not written, and the volume, whose free space the medium
// would then misstate, is not recorded closed.
TEST_F(SyncTest, AFreeListLargerThanItsBitmapKeepsTheVolumeOpen) {
  std::string path = make();
  mount(path);
  put("a", volume_pattern(30000, 1));
  udf_partition* partition = nullptr;
  ASSERT_EQ(udf_logvol_vpart_to_partition(v_.lv, 0, nullptr, &partition), 0);
  std::vector<uint8_t>& sbd = partition->unalloc_space_bitmap;
  ASSERT_FALSE(sbd.empty());
  put_le32(sbd, SBD_OFF_NUM_BITS, 8);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(udf_sync_logvol(v_.lv), EBADF);
  GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("UDF: not enough space writing back space bitmap! HELP!"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("not all changes reached the medium"), std::string::npos)
      << err;
  EXPECT_EQ(v_.lv->integrity, 0);
  EXPECT_EQ(image_udfinfo(path)["integrity"], "opened");
}

// SQLite's way: the nth sector written by the sync fails once, for every
// n up to the number a clean sync writes.  Whatever fails, the volume is
// never recorded closed over data that is not on the medium: either the
// medium says open, or every file reads back intact (the failure hit a
// sector that was written again, or none that a closed LVID vouches for).
// A fault that fired is always reported on stderr.
TEST_F(SyncTest, AWriteFailureDuringTheSyncKeepsTheVolumeOpen) {
  auto changes = [&](const std::string& path) {
    mount(path);
    put("big", volume_pattern(60000, 1));
    put("small", volume_pattern(200, 2));
    udf_node* d = nullptr;
    CaptureStdout();
    ASSERT_EQ(udf_create_directory(v_.root, "dir", nullptr, &d), 0);
    GetCapturedStdout();
    udf_node* f = nullptr;
    CaptureStdout();
    ASSERT_EQ(udf_create_file(d, "inner", nullptr, &f), 0);
    GetCapturedStdout();
    ASSERT_EQ(volume_write(f, 0, volume_pattern(5000, 3)), 0);
  };
  // A clean run counts the sectors the sync writes.
  uint64_t written = 0;
  {
    std::string path = make();
    changes(path);
    udf_fault_injector faults;
    v_.dismount();
    written = faults.sectors_passed(UDF_FAULT_WRITE);
    ASSERT_EQ(image_udfinfo(path)["integrity"], "closed") << v_.log;
  }
  ASSERT_GT(written, 10u);
  int kept_open = 0;
  for (uint64_t n = 1; n <= written; n++) {
    SCOPED_TRACE("failing write " + std::to_string(n));
    std::string path = make();
    changes(path);
    bool fired = false;
    {
      udf_fault_injector faults;
      faults.fail_nth(UDF_FAULT_WRITE, n, UDF_FAULT_ONCE);
      v_.dismount();
      fired = faults.faults_fired(UDF_FAULT_WRITE) > 0;
    }
    if (fired) {
      EXPECT_NE(v_.log.find("rror"), std::string::npos) << v_.log;
    }
    std::string integrity = image_udfinfo(path)["integrity"];
    if (integrity == "closed") {
      mount(path, UDF_MNT_RDONLY);
      EXPECT_TRUE(get("big") == volume_pattern(60000, 1));
      EXPECT_TRUE(get("small") == volume_pattern(200, 2));
      EXPECT_TRUE(get("dir/inner") == volume_pattern(5000, 3));
      v_.dismount();
    } else {
      kept_open++;
      // Still mountable; read-only, as its integrity is open.
      mount(path);
      EXPECT_FALSE(v_.lv->writable);
      EXPECT_EQ(v_.lv->integrity, 0);
      v_.dismount();
    }
  }
  EXPECT_GT(kept_open, 0);
}

// A child process writes and is killed in the middle of it.  What it
// synced before stays readable, and the volume, left open, mounts
// read-only with its open integrity reported.
TEST_F(SyncTest, AProcessKilledWhileWritingLeavesAnOpenReadableVolume) {
  std::string path = make(6000);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    udf_verbose = 0;
    test_volume v;
    bool ok = v.mount(path, 0, 2048) == 0;
    udf_node* f = nullptr;
    ok = ok && udf_create_file(v.root, "synced", nullptr, &f) == 0;
    ok = ok && volume_write(f, 0, volume_pattern(70000, 1)) == 0;
    ok = ok && udf_sync_logvol(v.lv) == 0;
    // Writes that are never synced: the first change opens the integrity
    // again, then data keeps coming until the process is killed.
    ok = ok && udf_create_file(v.root, "torn", nullptr, &f) == 0;
    char c = ok ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (uint64_t off = 0;; off += 4096) {
      volume_write(f, off % (4 << 20), volume_pattern(4096, 7));
      if (off % (256 << 10) == 0) udf_bufcache_sync_request(udf_bufcache_of(v.lv), "test");
    }
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  usleep(200 * 1000);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(c, 'y');
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_NE(image_udfinfo(path)["integrity"], "closed");
  mount(path);
  EXPECT_NE(v_.log.find("marked read-only due to open logical volume"),
            std::string::npos)
      << v_.log;
  EXPECT_FALSE(v_.lv->writable);
  EXPECT_EQ(v_.lv->integrity, 0);
  EXPECT_TRUE(get("synced") == volume_pattern(70000, 1));
}

}  // namespace
