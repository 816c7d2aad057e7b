// Durability of a change on an image file: what reaches the medium before
// each flush.  The open LVID is on the medium before the first change,
// every change (data, entries, directories, bitmaps) before the closed
// LVID, and the closed LVID before the sync returns; a terminator written
// ahead of an LVID is flushed before the LVID lands on the old one.  A
// flush that fails is a failed write: the caller hears of it, and the
// volume is not taken for closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/drive_run.h"
#include "support/emulated_drive.h"
#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/mount/udf_sync.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class DurabilityTest : public testing::Test {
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

  // A new mkudffs image, mounted writable.
  std::string mount_new() {
    std::string path = dir_.path() + "/img" + std::to_string(count_++);
    std::string log;
    EXPECT_EQ(image_make_mkudffs(path, "--media-type=hd --blocksize=2048",
                                 3000, &log),
              0)
        << log;
    EXPECT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
    return path;
  }
  // Creates `name` in `dir` holding `data`; the first error on the way.
  int put(udf_node* dir, const std::string& name,
          const std::vector<uint8_t>& data) {
    udf_node* f = nullptr;
    CaptureStdout();
    CaptureStderr();
    int error = udf_create_file(dir, name.c_str(), nullptr, &f);
    if (!error) error = volume_write(f, 0, data);
    GetCapturedStdout();
    err_ += GetCapturedStderr();
    return error;
  }
  int mkdir(const std::string& name, udf_node** dir) {
    CaptureStdout();
    CaptureStderr();
    int error = udf_create_directory(v_.root, name.c_str(), nullptr, dir);
    GetCapturedStdout();
    err_ += GetCapturedStderr();
    return error;
  }
  int sync() {
    CaptureStdout();
    CaptureStderr();
    int error = udf_sync_logvol(v_.lv);
    GetCapturedStdout();
    err_ += GetCapturedStderr();
    return error;
  }
  std::vector<uint8_t> get(const std::string& path) {
    udf_node* f = nullptr;
    std::vector<uint8_t> data;
    if (volume_lookup(v_.root, path, &f) || volume_read(f, &data))
      data.clear();
    return data;
  }
  // True when sector s lies in the volume's integrity sequence extent.
  bool in_integrity(uint64_t s) const {
    udf_extent_ad ext = udf_lvd_integrity_seq(v_.lv->lvd);
    return s >= ext.loc && s < ext.loc + ext.len / 2048;
  }

  image_temp_dir dir_;
  int count_ = 0;
  test_volume v_;
  std::string err_;
  int saved_verbose_ = 1;
};

// The order of writes and flushes of one run, as "I" (a run written in
// the integrity sequence), "C" (a change: any other run written) and "F"
// (a flush), with repeats of one letter folded.
std::string shape(const std::vector<udf_fault_event>& events,
                  const std::function<bool(uint64_t)>& in_integrity) {
  std::string s;
  for (const udf_fault_event& e : events) {
    char c;
    if (e.kind == UDF_FAULT_EVENT_FLUSH) {
      c = 'F';
    } else if (e.kind == UDF_FAULT_EVENT_WRITE) {
      bool first = in_integrity(e.start);
      bool last = in_integrity(e.start + e.count - 1);
      // A run across the edge of the sequence would be both at once.
      c = first && last ? 'I' : (!first && !last ? 'C' : '?');
    } else {
      continue;
    }
    if (s.empty() || s.back() != c) s += c;
  }
  return s;
}

TEST_F(DurabilityTest, EachStepReachesTheMediumBeforeTheNext) {
  struct step_case {
    const char* name;
    std::function<void()> change;
    // Terminator, flush, open LVID, flush; the changes, flush; terminator,
    // flush, closed LVID, flush.  Each sync after the first finds the
    // sequence one block further on.
    const char* expected;
  } cases[] = {
      {"one file",
       [this] {
         ASSERT_EQ(put(v_.root, "a", volume_pattern(50000, 1)), 0);
       },
       "IFIFCFIFIF"},
      {"a directory with a file, and a file beside it",
       [this] {
         udf_node* d = nullptr;
         ASSERT_EQ(mkdir("d", &d), 0);
         ASSERT_EQ(put(d, "inner", volume_pattern(9000, 2)), 0);
         ASSERT_EQ(put(v_.root, "b", volume_pattern(300, 3)), 0);
       },
       "IFIFCFIFIF"},
      {"two syncs",
       [this] {
         ASSERT_EQ(put(v_.root, "a", volume_pattern(5000, 1)), 0);
         ASSERT_EQ(sync(), 0);
         ASSERT_EQ(put(v_.root, "b", volume_pattern(5000, 2)), 0);
       },
       // The second open takes the last block of the sequence (no room for
       // a terminator); the second close starts it again at its first
       // block, the LVID there before the terminator after it.
       "IFIFCFIFIFIFCFIFIF"},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = mount_new();
    udf_fault_injector faults;
    faults.record_events(true);
    c.change();
    ASSERT_EQ(sync(), 0) << err_;
    std::vector<udf_fault_event> events = faults.events();
    EXPECT_EQ(shape(events, [&](uint64_t s) { return in_integrity(s); }),
              c.expected);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, UDF_FAULT_EVENT_FLUSH);
    v_.dismount();
    EXPECT_EQ(image_udfinfo(path)["integrity"], "closed");
  }
}

// Each flush of a change and its sync fails once, in turn.  The failure
// always reaches the caller, and a volume the medium says closed holds
// every file whose storing was reported done.
TEST_F(DurabilityTest, AFailedFlushIsAFailedWrite) {
  auto run = [&](uint64_t fail_nth, int* first_error, bool* put_done) {
    udf_fault_injector faults;
    if (fail_nth) faults.fail_flush(fail_nth, UDF_FAULT_ONCE);
    int error = put(v_.root, "a", volume_pattern(40000, 1));
    *put_done = error == 0;
    int synced = sync();
    *first_error = error ? error : synced;
    return faults.flushes();
  };
  std::string path = mount_new();
  int error = 0;
  bool done = false;
  uint64_t flushes = run(0, &error, &done);
  ASSERT_EQ(error, 0) << err_;
  ASSERT_GE(flushes, 3u);
  v_.dismount();

  for (uint64_t n = 1; n <= flushes; n++) {
    SCOPED_TRACE("failing flush " + std::to_string(n));
    err_.clear();
    path = mount_new();
    run(n, &error, &done);
    EXPECT_EQ(error, EIO);
    EXPECT_NE(err_.find("UDF: flushing "), std::string::npos) << err_;
    // The volume is not taken for closed after a failed sync.
    if (done) {
      EXPECT_EQ(v_.lv->integrity, UDF_INTEGRITY_OPEN);
    }
    v_.dismount();
    if (image_udfinfo(path)["integrity"] == "closed" && done) {
      ASSERT_EQ(v_.mount(path, UDF_MNT_RDONLY, 2048), 0) << v_.log;
      EXPECT_TRUE(get("a") == volume_pattern(40000, 1));
      v_.dismount();
    }
  }
}

// Where each flush of a sync sits, and what a failure there leaves: the
// changes not yet vouched for (the medium still says open), or the closed
// LVID written but not known to be on the medium.  Either way the volume
// stays open in memory, and, as after a failed write, no later sync
// records it closed: what the failed flush should have kept may be gone.
TEST_F(DurabilityTest, AFailedFlushOfASyncLeavesTheVolumeOpen) {
  struct flush_case {
    const char* name;
    uint64_t nth;  // counted from the start of the sync
    const char* on_medium;
  } cases[] = {
      {"after the changes, before the closed LVID", 1, "opened"},
      {"after the terminator, before the closed LVID", 2, "opened"},
      {"after the closed LVID", 3, "closed"},
  };
  for (const flush_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = mount_new();
    ASSERT_EQ(put(v_.root, "a", volume_pattern(20000, 1)), 0);
    {
      udf_fault_injector faults;
      faults.fail_flush(c.nth, UDF_FAULT_ONCE);
      err_.clear();
      EXPECT_EQ(sync(), EIO);
      EXPECT_EQ(faults.flushes(), c.nth);
      EXPECT_NE(err_.find("UDF: flushing "), std::string::npos) << err_;
    }
    EXPECT_EQ(v_.lv->integrity, UDF_INTEGRITY_OPEN);
    EXPECT_EQ(image_udfinfo(path)["integrity"], c.on_medium);
    std::vector<uint8_t> before;
    ASSERT_EQ(image_read_file(path, &before), 0);
    err_.clear();
    EXPECT_EQ(sync(), EIO);
    EXPECT_NE(err_.find("left open"), std::string::npos) << err_;
    EXPECT_EQ(v_.lv->integrity, UDF_INTEGRITY_OPEN);
    std::vector<uint8_t> after;
    ASSERT_EQ(image_read_file(path, &after), 0);
    EXPECT_TRUE(before == after);
    v_.dismount();
  }
}

// A failed flush of the open LVID refuses the change: nothing is written
// after it, and the volume stays closed in memory.
TEST_F(DurabilityTest, AFailedFlushOfTheOpenLvidRefusesTheChange) {
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE("flush " + std::to_string(nth));
    mount_new();
    udf_fault_injector faults;
    faults.record_events(true);
    faults.fail_flush(nth, UDF_FAULT_ONCE);
    udf_node* f = nullptr;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(udf_create_file(v_.root, "a", nullptr, &f), EIO);
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(v_.lv->integrity, UDF_INTEGRITY_CLOSED);
    std::string s = shape(faults.events(),
                          [&](uint64_t sec) { return in_integrity(sec); });
    EXPECT_EQ(s.find('C'), std::string::npos) << s;
    v_.dismount();
  }
}

// What a flush does on each kind of disc: an image file and a block
// device (a loop device over an image) are flushed through their
// descriptor, a drive driven by MMC commands is left to its SYNCHRONIZE
// CACHE, and a disc without a descriptor is refused.
TEST(FlushDisc, EachKindOfDisc) {
  image_temp_dir dir;
  std::string image = dir.path() + "/flat.img";
  ASSERT_EQ(image_write_file(image, std::vector<uint8_t>(600 * 2048)), 0);
  std::string loop;
  if (geteuid() == 0 &&
      image_run_command("losetup -f --show " + image_shell_quote(image),
                        &loop) == 0) {
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
      loop.pop_back();
  } else {
    loop.clear();
  }
  std::string fifo = dir.path() + "/drive";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  emulated_drive_config cdr;
  ASSERT_TRUE(drive_run_cdr_config(image, 600, &cdr));
  emulated_drive drive(fifo, cdr);

  struct flush_case {
    std::string name;
    int disc_class;
    bool flushed;  // the flush reaches the descriptor
  } cases[] = {
      {image, DISC_CLASS_FILE, true},
      {loop, DISC_CLASS_DISC, true},
      {fifo, DISC_CLASS_CD, false},
  };
  for (const flush_case& c : cases) {
    if (c.name.empty()) continue;  // no loop device to be had
    SCOPED_TRACE(c.name);
    udf_discinfo* disc = nullptr;
    CaptureStdout();
    CaptureStderr();
    ASSERT_EQ(udf_open_disc(c.name.c_str(), &disc), 0);
    GetCapturedStdout();
    GetCapturedStderr();
    EXPECT_EQ(disc->disc_class, c.disc_class);
    udf_fault_injector faults;
    EXPECT_EQ(udf_flush_disc(disc), 0);
    EXPECT_EQ(faults.flushes(), c.flushed ? 1u : 0u);
    CaptureStdout();
    udf_close_disc(disc);
    GetCapturedStdout();
  }
  if (!loop.empty()) image_run_command("losetup -d " + loop, nullptr);

  udf_discinfo closed;
  EXPECT_EQ(udf_flush_disc(&closed), EBADF);
}

}  // namespace
