// Logical volume integrity on images made by mkudffs: opening and closing
// append LVIDs and terminators to the integrity sequence, the sequence
// starts again at its first block when full, udfinfo reads the state we
// wrote, and write failures are returned and keep the volume open.
#include "udf/volume/udf_integrity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/mount/udf_mount.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_vds.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint32_t kBlock = 2048;
// mkudffs puts the integrity sequence of an hd image at sector 128, four
// blocks long, with its closed LVID there and a TD at 129.
constexpr uint32_t kSeq = 128;
constexpr uint32_t kSeqBlocks = 4;

// An hd image made by mkudffs whose volume tree is read as a mount reads
// it: volume descriptors, integrity sequence, space tables; the logical
// volume is then made writable.
class IntegrityTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    path_ = dir_.path() + "/hd.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path_,
                                 "--media-type=hd --blocksize=2048 "
                                 "--fullvsid=Tarn" + dir_.path().substr(15) +
                                     " --vid=Wicket --lvid=Lanterns",
                                 4096, &log),
              0)
        << log;
    ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
    ASSERT_EQ(udf_read_anchors(disc_), 0);
    ASSERT_EQ(udf_retrieve_volume_space(disc_), 0);
    volume_of_disc(disc_, &lv_, &part_);
    ASSERT_NE(lv_, nullptr);
    ASSERT_EQ(udf_lvd_integrity_seq(lv_->lvd).loc, kSeq);
    ASSERT_EQ(udf_lvd_integrity_seq(lv_->lvd).len, kSeqBlocks * kBlock);
    ASSERT_EQ(udf_retrieve_logvol_integrity(lv_), 0);
    ASSERT_EQ(udf_retrieve_space_tables(lv_), 0);
    ASSERT_EQ(lv_->integrity, UDF_INTEGRITY_CLOSED);
    lv_->writable = true;
    ASSERT_EQ(image_read_file(path_, &original_), 0);
  }
  void TearDown() override {
    if (disc_) {
      CaptureStdout();  // the access statistics
      udf_close_disc(disc_);
      GetCapturedStdout();
    }
    udf_verbose = saved_verbose_;
  }

  std::string name() {
    // As the dumps print identifiers.
    return "`Tarn" + dir_.path().substr(15) + "`:`Wicket`:`Lanterns`";
  }

  // Open or close with the output captured; returns the result.
  int run(int (*op)(udf_log_vol*), std::string* out = nullptr,
          std::string* err = nullptr) {
    CaptureStdout();
    CaptureStderr();
    int result = op(lv_);
    std::string o = GetCapturedStdout(), e = GetCapturedStderr();
    if (out) *out = o;
    if (err) *err = e;
    return result;
  }

  std::vector<uint8_t> image() {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(image_read_file(path_, &bytes), 0);
    return bytes;
  }
  static std::vector<uint8_t> sector_of(const std::vector<uint8_t>& img,
                                        uint32_t sector) {
    if (img.size() < (sector + 1ull) * kBlock) return {};
    return std::vector<uint8_t>(img.begin() + sector * kBlock,
                                img.begin() + (sector + 1) * kBlock);
  }
  std::vector<uint8_t> sector(uint32_t s) { return sector_of(image(), s); }

  // The integrity state a fresh reading of the sequence finds on the
  // medium (through a separate open of the image, so no cache helps).
  int integrity_on_medium() {
    udf_discinfo* disc = nullptr;
    EXPECT_EQ(udf_open_disc(path_.c_str(), &disc), 0);
    udf_session session;
    session.disc = disc;
    EXPECT_EQ(udf_init_session_cache(&session), 0);
    udf_pri_vol primary;
    primary.session = &session;
    udf_log_vol lv;
    lv.primary = &primary;
    lv.lvd = lv_->lvd;
    lv.lb_size = kBlock;
    lv.sector_size = kBlock;
    EXPECT_EQ(udf_retrieve_logvol_integrity(&lv), 0);
    CaptureStdout();
    udf_close_disc(disc);
    GetCapturedStdout();
    return lv.integrity;
  }

  // Everything of the image outside the integrity sequence as it was.
  void expect_only_sequence_changed() {
    std::vector<uint8_t> now = image();
    ASSERT_EQ(now.size(), original_.size());
    for (uint32_t s = 0; s < now.size() / kBlock; s++) {
      if (s >= kSeq && s < kSeq + kSeqBlocks) continue;
      ASSERT_EQ(sector_of(now, s), sector_of(original_, s)) << "sector " << s;
    }
  }

  image_temp_dir dir_;
  std::string path_;
  std::vector<uint8_t> original_;
  udf_discinfo* disc_ = nullptr;
  udf_log_vol* lv_ = nullptr;
  udf_partition* part_ = nullptr;
  int saved_verbose_ = 1;
};

TEST_F(IntegrityTest, OpenRecordsAnOpenLvidOverTheTerminatorAndATdAfterIt) {
  lv_->next_unique_id = 0x123456789AULL;
  lv_->num_files = 7;
  lv_->num_directories = 3;
  lv_->lvid_serial = 5;
  std::string out;
  ASSERT_EQ(run(udf_open_logvol, &out), 0);
  EXPECT_EQ(out, "Opening logical volume" + name() + "\n");
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_OPEN);

  std::vector<uint8_t> img = image();
  EXPECT_EQ(sector_of(img, kSeq), sector_of(original_, kSeq));
  std::vector<uint8_t> lvid = sector_of(img, kSeq + 1);
  ASSERT_EQ(udf_tag_id(lvid), TAGID_LVID);
  EXPECT_EQ(udf_check_tag_checksum(lvid), 0);
  EXPECT_EQ(udf_check_tag_crc(lvid), 0);
  EXPECT_EQ(udf_tag_loc(lvid), kSeq + 1);
  EXPECT_EQ(udf_tag_serial(lvid), 5);
  EXPECT_EQ(udf_tag_version(lvid), udf_tag_version(lv_->lvd));
  EXPECT_EQ(udf_tag_crc_len(lvid), 8 * 1 + 110);
  EXPECT_EQ(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE), UDF_INTEGRITY_OPEN);
  EXPECT_EQ(udf_lvid_next_extent(lvid).len, 0u);
  EXPECT_EQ(get_le64(lvid, LVID_OFF_NEXT_UNIQUE_ID), 0x123456789AULL);
  EXPECT_EQ(udf_lvid_num_parts(lvid), 1u);
  EXPECT_EQ(udf_lvid_l_iu(lvid), 46u);
  EXPECT_EQ(udf_lvid_free_space(lvid, 0), part_->unalloc_space / kBlock);
  EXPECT_EQ(udf_lvid_free_space(lvid, 0),
            udf_lvid_free_space(sector_of(original_, kSeq), 0));
  EXPECT_EQ(udf_lvid_size(lvid, 0), get_le32(part_->pd, PD_OFF_LENGTH));
  udf_lvid_iu iu;
  ASSERT_EQ(udf_lvid_get_iu(lvid, &iu), 0);
  EXPECT_EQ(iu.num_files, 7u);
  EXPECT_EQ(iu.num_dirs, 3u);
  EXPECT_EQ(iu.min_udf_read, lv_->min_udf_read);
  EXPECT_EQ(iu.min_udf_write, lv_->min_udf_write);
  EXPECT_EQ(iu.max_udf_write, lv_->max_udf_write);
  auto impl = udf_lvid_impl_use(std::span<const uint8_t>(lvid)).subspan(LVIU_OFF_IMPL_ID + 1, 22);
  EXPECT_EQ(std::string(impl.begin(), impl.end()), UDF_IMPL_ID);
  EXPECT_EQ(udf_tag_id(sector_of(img, kSeq + 2)), TAGID_TD);
  expect_only_sequence_changed();
  EXPECT_EQ(integrity_on_medium(), UDF_INTEGRITY_OPEN);

  // Opening an open volume writes nothing.
  int written = disc_->sectors_written;
  ASSERT_EQ(run(udf_open_logvol, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(disc_->sectors_written, written);
}

// Each step: the operation, then the sector the LVID must be at and
// whether a TD follows it.  The fourth write finds the sequence full and
// starts again at its first block.
TEST_F(IntegrityTest, OpenCloseCyclesAppendAndStartOverWhenTheExtentIsFull) {
  struct step {
    bool open;
    uint32_t slot;
    bool terminator;
  } steps[] = {
      {true, kSeq + 1, true},  {false, kSeq + 2, true},
      {true, kSeq + 3, false}, {false, kSeq, true},
      {true, kSeq + 1, true},  {false, kSeq + 2, true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(testing::Message() << (s.open ? "open" : "close") << " at "
                                    << s.slot);
    std::vector<uint8_t> before = image();
    std::string out;
    ASSERT_EQ(run(s.open ? udf_open_logvol : udf_close_logvol, &out), 0);
    EXPECT_EQ(out, std::string(s.open ? "Opening" : "Closing") +
                       " logical volume" + name() + "\n");
    uint32_t type = s.open ? UDF_INTEGRITY_OPEN : UDF_INTEGRITY_CLOSED;
    EXPECT_EQ(lv_->integrity, static_cast<int>(type));

    std::vector<uint8_t> now = image();
    std::vector<uint8_t> lvid = sector_of(now, s.slot);
    ASSERT_EQ(udf_tag_id(lvid), TAGID_LVID);
    EXPECT_EQ(udf_check_tag_crc(lvid), 0);
    EXPECT_EQ(udf_tag_loc(lvid), s.slot);
    EXPECT_EQ(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE), type);
    // Only the slot and its TD changed; the TD lies inside the extent.
    for (uint32_t b = kSeq; b < kSeq + kSeqBlocks; b++) {
      if (b == s.slot) continue;
      if (s.terminator && b == s.slot + 1) {
        EXPECT_EQ(udf_tag_id(sector_of(now, b)), TAGID_TD);
        EXPECT_EQ(udf_tag_loc(sector_of(now, b)), b);
        continue;
      }
      EXPECT_EQ(sector_of(now, b), sector_of(before, b)) << "block " << b;
    }
    expect_only_sequence_changed();
    EXPECT_EQ(integrity_on_medium(), static_cast<int>(type));
  }
}

TEST_F(IntegrityTest, AOneBlockExtentTakesEveryLvidAtItsStartWithoutTd) {
  put_le32(lv_->lvd, LVD_OFF_INTEGRITY_LEN, kBlock);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(run(udf_open_logvol), 0);
    EXPECT_EQ(get_le32(sector(kSeq), LVID_OFF_INTEGRITY_TYPE),
              UDF_INTEGRITY_OPEN);
    ASSERT_EQ(run(udf_close_logvol), 0);
    EXPECT_EQ(get_le32(sector(kSeq), LVID_OFF_INTEGRITY_TYPE),
              UDF_INTEGRITY_CLOSED);
  }
  EXPECT_EQ(udf_tag_loc(sector(kSeq)), kSeq);
  // Sector 129, outside the extent now, still holds mkudffs's TD.
  EXPECT_EQ(sector(kSeq + 1), sector_of(original_, kSeq + 1));
}

// A damaged sequence is bounded: an LVID whose next integrity extent
// points back at itself is a loop; the walk gives up and starts over at
// the first block instead of running on.
TEST_F(IntegrityTest, ALoopingSequenceStartsOverAtItsFirstBlock) {
  std::vector<uint8_t> first = sector(kSeq);
  udf_put_extent_ad(first, LVID_OFF_NEXT_EXTENT,
                    udf_extent_ad{kSeqBlocks * kBlock, kSeq});
  ASSERT_EQ(udf_set_tag_crc(first), 0);
  udf_session* session = lv_->primary->session;
  ASSERT_EQ(udf_write_session_sector(session, kSeq, "test", first, 0,
                                     nullptr),
            0);
  ASSERT_EQ(udf_sync_session_cache(session), 0);
  std::string err;
  ASSERT_EQ(run(udf_open_logvol, nullptr, &err), 0) << err;
  std::vector<uint8_t> lvid = sector(kSeq);
  EXPECT_EQ(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE), UDF_INTEGRITY_OPEN);
  EXPECT_EQ(udf_lvid_next_extent(lvid).len, 0u);
  EXPECT_EQ(udf_tag_id(sector(kSeq + 1)), TAGID_TD);
  EXPECT_EQ(integrity_on_medium(), UDF_INTEGRITY_OPEN);
}

// A reader ends the sequence at a descriptor that is not a good LVID, so
// the next LVID takes its place instead of going after it, where no
// reader would look.
TEST_F(IntegrityTest, ADamagedOrForeignDescriptorIsTheNextSlot) {
  struct row {
    const char* what;
    void (*damage)(std::vector<uint8_t>& lvid);
  } rows[] = {
      {"LVID with a bad CRC", [](std::vector<uint8_t>& d) { d[100] ^= 1; }},
      {"primary volume descriptor",
       [](std::vector<uint8_t>& d) {
         put_le16(d, 0, TAGID_PVD);
         ASSERT_EQ(udf_set_tag_crc(d), 0);
       }},
  };
  udf_session* session = lv_->primary->session;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The original closed LVID copied to 129, damaged; a TD after it.
    std::vector<uint8_t> desc = sector_of(original_, kSeq);
    udf_set_tag_loc(desc, kSeq + 1);
    ASSERT_EQ(udf_set_tag_crc(desc), 0);
    r.damage(desc);
    ASSERT_EQ(udf_write_session_sector(session, kSeq + 1, "test", desc, 0,
                                       nullptr),
              0);
    ASSERT_EQ(udf_write_session_sector(session, kSeq + 2, "test",
                                       sector_of(original_, kSeq + 1), 0,
                                       nullptr),
              0);
    ASSERT_EQ(udf_sync_session_cache(session), 0);
    lv_->integrity = UDF_INTEGRITY_CLOSED;
    ASSERT_EQ(run(udf_open_logvol), 0);
    std::vector<uint8_t> lvid = sector(kSeq + 1);
    EXPECT_EQ(udf_tag_id(lvid), TAGID_LVID);
    EXPECT_EQ(udf_check_tag_crc(lvid), 0);
    EXPECT_EQ(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE), UDF_INTEGRITY_OPEN);
    EXPECT_EQ(udf_tag_id(sector(kSeq + 2)), TAGID_TD);
    EXPECT_EQ(integrity_on_medium(), UDF_INTEGRITY_OPEN);
  }
}

TEST_F(IntegrityTest, UdfinfoReadsTheIntegrityWeWrote) {
  if (image_find_tool("udfinfo").empty()) GTEST_SKIP() << "no udfinfo";
  auto udfinfo = [&]() {
    image_udfinfo_report info = image_udfinfo(path_);
    EXPECT_EQ(info.status, 0) << info.text;
    return info;
  };
  // Through a full round, so the wrapped sequence is read too.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(run(udf_open_logvol), 0);
    image_udfinfo_report info = udfinfo();
    EXPECT_EQ(info["integrity"], "opened") << info.text;
    ASSERT_EQ(run(udf_close_logvol), 0);
    info = udfinfo();
    EXPECT_EQ(info["integrity"], "closed") << info.text;
    EXPECT_EQ(info["freeblocks"],
              std::to_string(part_->unalloc_space / kBlock))
        << info.text;
  }
}

TEST_F(IntegrityTest, TwoPartitionMapsGetTheirEntriesInMapOrder) {
  // A second partition (number 1) and a map 1 onto it, as if the LVD had
  // two physical maps.
  udf_volumeset* set = lv_->primary->volumeset;
  auto p = std::make_unique<udf_partition>();
  p->pd = part_->pd;
  put_le16(p->pd, PD_OFF_PART_NUM, 1);
  p->session = part_->session;
  p->part_length = 100 * kBlock;
  p->unalloc_space = 40 * kBlock;
  udf_push_partition(set, std::move(p));
  auto m = std::make_unique<udf_part_mapping>();
  m->type = UDF_PART_MAP_PHYS;
  m->vpart_num = 1;
  m->part_num = 1;
  udf_push_part_mapping(lv_, std::move(m));
  lv_->num_part_mappings = 2;

  ASSERT_EQ(run(udf_open_logvol), 0);
  std::vector<uint8_t> lvid = sector(kSeq + 1);
  ASSERT_EQ(udf_lvid_num_parts(lvid), 2u);
  EXPECT_EQ(udf_tag_crc_len(lvid), 8 * 2 + 110);
  EXPECT_EQ(udf_check_tag_crc(lvid), 0);
  EXPECT_EQ(udf_lvid_free_space(lvid, 0), part_->unalloc_space / kBlock);
  EXPECT_EQ(udf_lvid_size(lvid, 0), get_le32(part_->pd, PD_OFF_LENGTH));
  EXPECT_EQ(udf_lvid_free_space(lvid, 1), 40u);
  EXPECT_EQ(udf_lvid_size(lvid, 1), 100u);
}

// Volumes that cannot or must not record their integrity.
TEST_F(IntegrityTest, ReadOnlySequentialAndUndefinedSequences) {
  std::string out, err;
  lv_->writable = false;
  EXPECT_EQ(run(udf_open_logvol, &out), EROFS);
  EXPECT_EQ(out, "\nLogical volume marked read only: " + name() + "\n");
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_CLOSED);
  lv_->writable = true;

  // Sequential media: the state lives in memory only; closing needs a VAT
  // this system does not write.
  disc_->sequential = 1;
  EXPECT_EQ(run(udf_open_logvol), 0);
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_OPEN);
  EXPECT_EQ(run(udf_close_logvol, &out, &err), EIO);
  EXPECT_EQ(out, "Closing logical volume" + name() + "\n");
  EXPECT_EQ(err,
            "write out virtual sectors, compile VAT and write out VAT : not "
            "implemented\n");
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_OPEN);
  EXPECT_EQ(image(), original_);
  disc_->sequential = 0;
  lv_->integrity = UDF_INTEGRITY_CLOSED;

  // No integrity sequence: nowhere to record the open state, so the
  // change is refused.
  put_le32(lv_->lvd, LVD_OFF_INTEGRITY_LEN, 0);
  EXPECT_EQ(run(udf_open_logvol, nullptr, &err), ENOENT);
  EXPECT_NE(err.find("no logical volume integrity sequence"),
            std::string::npos);
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_CLOSED);

  // A sequence beyond the end of the image is never written.
  put_le32(lv_->lvd, LVD_OFF_INTEGRITY_LEN, kSeqBlocks * kBlock);
  put_le32(lv_->lvd, LVD_OFF_INTEGRITY_LOC, 4094);
  EXPECT_EQ(run(udf_open_logvol, nullptr, &err), EIO);
  EXPECT_NE(err.find("does not lie on the disc"), std::string::npos);
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_CLOSED);
  EXPECT_EQ(image(), original_);
}

TEST_F(IntegrityTest, AFailedOpenLvidIsReturnedAndTheVolumeStaysClosed) {
  udf_fault_injector faults;
  faults.fail_sector(UDF_FAULT_WRITE, kSeq + 1, UDF_FAULT_PERSISTENT);
  std::string err;
  EXPECT_EQ(run(udf_open_logvol, nullptr, &err), EIO);
  EXPECT_GT(faults.faults_fired(UDF_FAULT_WRITE), 0u);
  EXPECT_NE(err.find("UDF: write error on the logical volume"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error writing the logical volume integrity descriptor "
                     "at sector 129"),
            std::string::npos)
      << err;
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_CLOSED);

  // Once the medium takes it, the open goes through.
  faults.reset();
  EXPECT_EQ(run(udf_open_logvol), 0);
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_OPEN);
  EXPECT_EQ(integrity_on_medium(), UDF_INTEGRITY_OPEN);
}

TEST_F(IntegrityTest, AFailedCloseLvidLeavesTheVolumeOpen) {
  ASSERT_EQ(run(udf_open_logvol), 0);
  udf_fault_injector faults;
  faults.fail_sector(UDF_FAULT_WRITE, kSeq + 2, UDF_FAULT_PERSISTENT);
  std::string err;
  EXPECT_EQ(run(udf_close_logvol, nullptr, &err), EIO);
  EXPECT_NE(err.find("at sector 130"), std::string::npos) << err;
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_OPEN);
  EXPECT_EQ(integrity_on_medium(), UDF_INTEGRITY_OPEN);
}

// A data sector that never reached the medium, reported to the logical
// volume's write-callback record, keeps the volume from being recorded
// closed: close writes nothing and fails.
TEST_F(IntegrityTest, AFailedDataWriteKeepsTheVolumeFromBeingClosed) {
  ASSERT_EQ(run(udf_open_logvol), 0);
  std::vector<uint8_t> before = image();
  uint32_t part_start = get_le32(part_->pd, PD_OFF_START);
  const uint32_t lb = 1000;
  udf_fault_injector faults;
  faults.fail_sector(UDF_FAULT_WRITE, part_start + lb, UDF_FAULT_ONCE);
  std::vector<uint8_t> data(kBlock, 0x5A);
  udf_wrcallback record = udf_logvol_wrcallback(lv_);
  ASSERT_EQ(write_logvol_sector(lv_, 0, lb, "File contents", data,
                                UDF_C_USERDATA, &record),
            0);
  // The data goes out with the closing flush, which finds the failure.
  std::string err;
  EXPECT_EQ(run(udf_close_logvol, nullptr, &err), EIO);
  EXPECT_EQ(faults.faults_fired(UDF_FAULT_WRITE), 1u);
  EXPECT_EQ(lv_->write_failures.load(), 1u) << err;
  EXPECT_NE(err.find("UDF: write error on the logical volume"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("not marking it closed"), std::string::npos) << err;
  EXPECT_EQ(lv_->integrity, UDF_INTEGRITY_OPEN);
  EXPECT_EQ(image(), before);

  // The failure sticks: a later close, with the medium well again, still
  // does not record the volume closed.
  EXPECT_EQ(run(udf_close_logvol), EIO);
  EXPECT_EQ(image(), before);
  EXPECT_EQ(integrity_on_medium(), UDF_INTEGRITY_OPEN);
}

}  // namespace
