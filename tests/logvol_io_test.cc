// Logical-volume block and descriptor I/O on images made by mkudffs:
// blocks land on the partition's sectors, descriptors are read and
// written by logical block, FIDs of written directory data are re-stamped
// with their block, and addresses that cannot be translated are refused.
#include "udf/volume/udf_logvol_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_vds.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

constexpr uint32_t kBlock = 2048;

// An hd image made by mkudffs, opened, with its volume tree read.
class LogvolIoTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    path_ = dir_.path() + "/hd.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path_, "--media-type=hd --blocksize=2048",
                                 4096, &log),
              0)
        << log;
    ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
    ASSERT_EQ(udf_read_anchors(disc_), 0);
    ASSERT_EQ(udf_retrieve_volume_space(disc_), 0);
    volume_of_disc(disc_, &lv_, &part_);
    ASSERT_NE(lv_, nullptr);
    ASSERT_NE(part_, nullptr);
    part_start_ = get_le32(part_->pd, PD_OFF_START);
    part_blocks_ = get_le32(part_->pd, PD_OFF_LENGTH);
  }
  void TearDown() override {
    CaptureStdout();  // the access statistics
    udf_close_disc(disc_);
    GetCapturedStdout();
    udf_verbose = saved_verbose_;
  }

  // The image's sector `sector` as it is in the file now.
  std::vector<uint8_t> file_sector(uint64_t sector) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(image_read_file(path_, &bytes), 0);
    if (bytes.size() < (sector + 1) * kBlock) return {};
    return std::vector<uint8_t>(bytes.begin() + sector * kBlock,
                                bytes.begin() + (sector + 1) * kBlock);
  }

  // A FID named `name` at `off` of `buf`, with tag_loc 0 and a valid CRC
  // and checksum; returns its length.
  uint32_t put_fid(std::vector<uint8_t>& buf, size_t off, const char* name) {
    std::vector<uint8_t> encoded{8};
    for (const char* c = name; *c; c++) encoded.push_back(static_cast<uint8_t>(*c));
    udf_ad icb;
    icb.len = kBlock;
    icb.lb_num = 77;
    uint32_t len = 0;
    EXPECT_EQ(udf_put_fid(std::span<uint8_t>(buf).subspan(off), 3, 0, icb,
                          encoded, 0, &len),
              0);
    EXPECT_EQ(udf_set_tag_crc(std::span<uint8_t>(buf).subspan(off, len)), 0);
    return len;
  }

  image_temp_dir dir_;
  std::string path_;
  udf_discinfo* disc_ = nullptr;
  udf_log_vol* lv_ = nullptr;
  udf_partition* part_ = nullptr;
  uint32_t part_start_ = 0;
  uint32_t part_blocks_ = 0;
  int saved_verbose_ = 1;
};

TEST_F(LogvolIoTest, BlocksAndDescriptorsAreReadFromThePartitionsSectors) {
  // The file set descriptor where the LVD says it is.
  udf_ad fsd_loc = udf_lvd_fsd_loc(lv_->lvd);
  std::vector<uint8_t> fsd;
  ASSERT_EQ(udf_read_logvol_descriptor(lv_, fsd_loc.part, fsd_loc.lb_num,
                                       "Fileset descriptor", &fsd),
            0);
  EXPECT_EQ(fsd.size(), kBlock);
  EXPECT_EQ(udf_tag_id(fsd), TAGID_FSD);
  EXPECT_EQ(udf_tag_loc(fsd), fsd_loc.lb_num);

  // Block b of the partition is sector start + b of the image.
  std::vector<uint8_t> block(kBlock);
  ASSERT_EQ(read_logvol_sector(lv_, 0, fsd_loc.lb_num, "test", block, 4, 0), 0);
  EXPECT_EQ(block, file_sector(part_start_ + fsd_loc.lb_num));

  // Outside the partition, and with a partition reference that has no
  // map, nothing is read.
  CaptureStdout();
  EXPECT_EQ(read_logvol_sector(lv_, 0, part_blocks_, "test", block, 1, 0),
            EFAULT);
  EXPECT_EQ(read_logvol_sector(lv_, 1, 0, "test", block, 1, 0), EINVAL);
  EXPECT_EQ(udf_read_logvol_descriptor(lv_, 0, part_blocks_, "test", &fsd),
            EFAULT);
  EXPECT_TRUE(fsd.empty());
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Partition number 1 outside bounds!"), std::string::npos)
      << out;
}

TEST_F(LogvolIoTest, WrittenDirectoryBlocksHaveTheirFidsRestamped) {
  const uint32_t lb = part_blocks_ - 10;  // unused space near the end
  std::vector<uint8_t> dir(kBlock);
  // The block starts with the tail of a FID from the block before it; the
  // scan finds the first whole FID after it.
  std::fill(dir.begin(), dir.begin() + 40, 0xEE);
  std::vector<size_t> fids;
  size_t pos = 40;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    fids.push_back(pos);
    pos += put_fid(dir, pos, name);
  }
  const std::vector<uint8_t> before = dir;

  ASSERT_EQ(write_logvol_sector(lv_, 0, lb, "Directory data", dir, UDF_C_FIDS,
                                nullptr),
            0);
  ASSERT_EQ(udf_sync_logvol_caches(lv_), 0);
  std::vector<uint8_t> on_disc = file_sector(part_start_ + lb);
  ASSERT_EQ(on_disc, dir);  // the caller's buffer was re-stamped in place

  for (size_t off : fids) {
    auto fid = std::span<const uint8_t>(on_disc).subspan(off);
    EXPECT_EQ(udf_tag_loc(fid), lb) << "FID at " << off;
    EXPECT_EQ(udf_check_tag_checksum(fid), 0);
    // The CRC does not cover the tag: only the tag changed.
    EXPECT_EQ(udf_check_tag_crc(fid.first(UDF_TAG_SIZE + udf_tag_crc_len(fid))), 0);
    EXPECT_TRUE(std::equal(fid.begin() + UDF_TAG_SIZE, fid.begin() + 40,
                           before.begin() + off + UDF_TAG_SIZE));
  }
  // The bytes before the first FID and after the last stay as they were.
  EXPECT_TRUE(std::equal(on_disc.begin(), on_disc.begin() + 40, before.begin()));
  EXPECT_TRUE(std::equal(on_disc.begin() + pos, on_disc.end(),
                         before.begin() + pos));

  // File contents are written as they are, FID-like bytes or not.
  std::vector<uint8_t> data = before;
  ASSERT_EQ(write_logvol_sector(lv_, 0, lb + 1, "File contents", data,
                                UDF_C_USERDATA, nullptr),
            0);
  ASSERT_EQ(udf_sync_logvol_caches(lv_), 0);
  EXPECT_EQ(file_sector(part_start_ + lb + 1), before);
}

TEST_F(LogvolIoTest, DirectoryNodeWithEmbeddedFidsIsRestampedAndResealed) {
  const uint32_t lb = part_blocks_ - 20;
  std::vector<uint8_t> fe(kBlock);
  udf_icb_tag icb;
  icb.strategy_type = 4;
  icb.max_entries = 1;
  icb.file_type = UDF_ICB_FILETYPE_DIRECTORY;
  icb.flags = UDF_ICB_INTERN_ALLOC;
  udf_put_icb_tag(fe, icb);
  uint32_t len = put_fid(fe, FE_FIXED_SIZE, "one");
  len += put_fid(fe, FE_FIXED_SIZE + len, "two");
  put_le64(fe, FE_OFF_INFO_LEN, len);
  put_le32(fe, FE_OFF_L_EA, 0);
  put_le32(fe, FE_OFF_L_AD, len);
  udf_init_tag(std::span<uint8_t>(fe).first(UDF_TAG_SIZE), TAGID_FE, 3, 1);
  udf_set_tag_crc_len(fe, static_cast<uint16_t>(FE_FIXED_SIZE + len - UDF_TAG_SIZE));

  ASSERT_EQ(udf_write_logvol_descriptor(lv_, 0, lb, "File entry", fe, nullptr),
            0);
  ASSERT_EQ(udf_sync_logvol_caches(lv_), 0);
  std::vector<uint8_t> node;
  ASSERT_EQ(udf_read_logvol_descriptor(lv_, 0, lb, "File entry", &node), 0);
  EXPECT_EQ(udf_tag_loc(node), lb);
  auto first = std::span<const uint8_t>(node).subspan(FE_FIXED_SIZE);
  auto second = first.subspan(udf_descriptor_size(first, kBlock));
  for (auto fid : {first, second}) {
    EXPECT_EQ(udf_tag_id(fid), TAGID_FID);
    EXPECT_EQ(udf_tag_loc(fid), lb);
    EXPECT_EQ(udf_check_tag_checksum(fid), 0);
  }
}

TEST_F(LogvolIoTest, PartitionDescriptorsAreWrittenWithoutTranslation) {
  std::vector<uint8_t> td(kBlock);
  udf_init_tag(std::span<uint8_t>(td).first(UDF_TAG_SIZE), TAGID_TD, 3, 1);
  udf_set_tag_crc_len(td, 512 - UDF_TAG_SIZE);
  const uint32_t lb = part_blocks_ - 30;
  ASSERT_EQ(udf_write_partition_descriptor(part_, lb, "Terminator", td, nullptr),
            0);
  EXPECT_EQ(udf_write_partition_descriptor(part_, part_blocks_, "Terminator",
                                           td, nullptr),
            EFAULT);
  ASSERT_EQ(udf_sync_logvol_caches(lv_), 0);
  std::vector<uint8_t> sector = file_sector(part_start_ + lb);
  EXPECT_EQ(udf_tag_id(sector), TAGID_TD);
  EXPECT_EQ(udf_tag_loc(sector), lb);
  EXPECT_EQ(udf_check_tag_crc(sector), 0);
}

}  // namespace

namespace {

// A logical volume of 4096-byte blocks on a disc of 2048-byte sectors,
// built from hand-made descriptors: PD from sector 100 for 800 sectors.
class LogvolIoTwoSectorBlocks : public testing::Test {
 protected:
  static constexpr uint32_t kSector = 2048;
  static constexpr uint32_t kLb = 4096;
  static constexpr uint32_t kPartStart = 100;

  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    path_ = dir_.path() + "/blank.img";
    ASSERT_EQ(image_write_file(path_, std::vector<uint8_t>(1024 * kSector)), 0);
    ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
    // One session record, as the anchor search would make it; the tree
    // built below refers to it for good.
    udf_session* session = new udf_session();
    session->disc = disc_;
    ASSERT_EQ(udf_init_session_cache(session), 0);
    disc_->sessions = disc_->sessions_tail = session;
    disc_->num_udf_sessions = 1;

    std::vector<uint8_t> pvd(kSector);
    udf_set_dstring(std::span<uint8_t>(pvd).subspan(PVD_OFF_VOLSET_ID, 128),
                    ("LogvolIoTwoSectorBlocks." + std::to_string(++run_)).c_str());
    udf_pri_vol* primary = nullptr;
    ASSERT_EQ(udf_add_primary_vol(session, &primary, std::move(pvd)), 0);

    std::vector<uint8_t> pd(kSector);
    udf_set_plain_regid(std::span<uint8_t>(pd).subspan(PD_OFF_CONTENTS, 32),
                        "+NSR03");
    put_le32(pd, PD_OFF_START, kPartStart);
    put_le32(pd, PD_OFF_LENGTH, 800);
    ASSERT_EQ(udf_add_partition(primary, std::move(pd)), 0);

    std::vector<uint8_t> lvd(kSector);
    put_le32(lvd, LVD_OFF_LB_SIZE, kLb);
    std::vector<uint8_t> map(6);
    ASSERT_EQ(udf_put_pmap_type1(map, 1, 0), 0);
    ASSERT_EQ(udf_lvd_append_pmap(lvd, map), 0);
    ASSERT_EQ(udf_add_logvol(primary, &lv_, std::move(lvd)), 0);
    ASSERT_NE(lv_, nullptr);
    ASSERT_FALSE(lv_->broken);
  }
  void TearDown() override {
    CaptureStdout();
    udf_close_disc(disc_);
    GetCapturedStdout();
    udf_verbose = saved_verbose_;
  }

  // A FID whose name has `chars` characters at `off`; returns its length.
  static uint32_t put_fid(std::vector<uint8_t>& buf, size_t off, size_t chars) {
    std::vector<uint8_t> name(1 + chars, 'n');
    name[0] = 8;
    udf_ad icb;
    icb.len = kLb;
    icb.lb_num = 3;
    uint32_t len = 0;
    EXPECT_EQ(udf_put_fid(std::span<uint8_t>(buf).subspan(off), 3, 0, icb, name,
                          0, &len),
              0);
    EXPECT_EQ(udf_set_tag_crc(std::span<uint8_t>(buf).subspan(off, len)), 0);
    return len;
  }

  // Runs so far: each gets a volume set identifier of its own, since the
  // library's volume sets outlive the test.
  static inline int run_ = 0;
  image_temp_dir dir_;
  std::string path_;
  udf_discinfo* disc_ = nullptr;
  udf_log_vol* lv_ = nullptr;
  int saved_verbose_ = 1;
};

TEST_F(LogvolIoTwoSectorBlocks, FidsAcrossTheSectorBoundaryAreRestampedToo) {
  // FIDs from the start of the block, one of them with its tag on both
  // sides of the sector boundary (at 2040), and more after it.
  std::vector<uint8_t> dir(kLb);
  std::vector<size_t> fids;
  size_t pos = 0;
  while (2040 - pos > 200) {
    fids.push_back(pos);
    pos += put_fid(dir, pos, 9);
  }
  fids.push_back(pos);
  pos += put_fid(dir, pos, 2040 - pos - 39);  // ends where the next begins
  ASSERT_EQ(pos, 2040u);
  for (int i = 0; i < 4; i++) {
    fids.push_back(pos);
    pos += put_fid(dir, pos, 20);
  }

  const uint32_t lb = 5;
  ASSERT_EQ(write_logvol_sector(lv_, 0, lb, "Directory data", dir, UDF_C_FIDS,
                                nullptr),
            0);
  ASSERT_EQ(udf_sync_logvol_caches(lv_), 0);

  // Block 5 is sectors 110 and 111 of the disc.
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(path_, &bytes), 0);
  std::vector<uint8_t> on_disc(bytes.begin() + (kPartStart + 2 * lb) * kSector,
                               bytes.begin() + (kPartStart + 2 * lb + 2) * kSector);
  EXPECT_EQ(on_disc, dir);
  for (size_t off : fids) {
    auto fid = std::span<const uint8_t>(on_disc).subspan(off);
    EXPECT_EQ(udf_tag_loc(fid), lb) << "FID at " << off;
    EXPECT_EQ(udf_check_tag_checksum(fid), 0) << "FID at " << off;
  }

  // Read back by block, after the cache has been emptied.
  std::vector<uint8_t> block(kLb);
  ASSERT_EQ(read_logvol_sector(lv_, 0, lb, "Directory data", block, 1, 0), 0);
  EXPECT_EQ(block, dir);
  // The last block of the partition is readable, the one after it is not.
  EXPECT_EQ(read_logvol_sector(lv_, 0, 399, "test", block, 1, 0), 0);
  CaptureStdout();
  EXPECT_EQ(read_logvol_sector(lv_, 0, 400, "test", block, 1, 0), EFAULT);
  GetCapturedStdout();
}

}  // namespace
