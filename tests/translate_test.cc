// Address translation through physical, virtual, sparable and metadata
// mappings, and the lookup of a partition reference.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "udf/ondisc/udf_endian.h"
#include "udf/volume/udf_translate.h"
#include "udf/volume/udf_volume.h"

namespace {

constexpr uint64_t B = 2048;         // block and sector size
constexpr uint64_t P = 257 * B;      // partition start
constexpr uint64_t L = 1000 * B;     // partition length
constexpr uint64_t BAD = 0xFFFFFFFF; // address stored on failure

// A volume set with partition 0 (sectors 257..1256) and a logical volume
// whose maps are, by partition reference:
//   0 physical, 1 virtual (VAT of 10 entries, 8 counted), 2 sparable
//   (packet 32, packet 64 relocated to sector 100000), 3 metadata,
//   4 physical on partition 7 of volume 2 (not known), 5 broken,
//   6 sparable with packet length 0.
class TranslateTest : public testing::Test {
 protected:
  void SetUp() override {
    auto part = std::make_unique<udf_partition>();
    part->pd.assign(512, 0);
    put_le16(std::span<uint8_t>(part->pd), 22, 0);
    put_le32(std::span<uint8_t>(part->pd), 188, 257);
    put_le32(std::span<uint8_t>(part->pd), 192, 1000);
    udf_push_partition(&set, std::move(part));
    udf_pri_vol* pri =
        udf_append_primary(&set, std::make_unique<udf_pri_vol>());
    lv = udf_push_logvol(pri, std::make_unique<udf_log_vol>());
    lv->lb_size = B;
    lv->sector_size = B;

    maps.assign(7, std::vector<uint8_t>(64, 0));
    put_le16(std::span<uint8_t>(maps[2]), 40, 32);

    vat_file.assign(10 * 4, 0);
    std::span<uint8_t> vf(vat_file);
    put_le32(vf, 5 * 4, 300);
    put_le32(vf, 6 * 4, 0xFFFFFFFF);  // unused block
    put_le32(vf, 7 * 4, 1000);        // one past the partition
    put_le32(vf, 8 * 4, 1);           // recorded, but not counted

    // A sparing table that claims 100 entries but holds one.
    sparing.assign(56 + 8, 0);
    std::span<uint8_t> st(sparing);
    put_le16(st, 48, 100);
    put_le32(st, 56, 64);
    put_le32(st, 60, 100000);

    const int types[] = {UDF_PART_MAP_PHYS,     UDF_PART_MAP_VIRTUAL,
                         UDF_PART_MAP_SPARABLE, UDF_PART_MAP_META,
                         UDF_PART_MAP_PHYS,     UDF_PART_MAP_BROKEN,
                         UDF_PART_MAP_SPARABLE};
    for (int i = 0; i < 7; i++) {
      auto m = std::make_unique<udf_part_mapping>();
      m->type = types[i];
      m->vpart_num = i;
      m->part_num = i == 4 ? 7 : 0;
      m->vol_seq_num = i == 4 ? 2 : 1;
      m->map = maps[i];
      if (i == 1) {
        m->vat_buf = vat_file;
        m->vat = m->vat_buf;
        m->vat_entries = 8;
        m->vat_length = vat_file.size();
      }
      if (i == 2) m->sparing_table = sparing;
      udf_push_part_mapping(lv, std::move(m));
    }
    lv->num_part_mappings = 7;
  }

  udf_part_mapping* mapping(int vpart) {
    udf_part_mapping* m = nullptr;
    udf_partition* p = nullptr;
    EXPECT_EQ(udf_logvol_vpart_to_partition(lv, vpart, &m, &p), 0);
    return m;
  }
  udf_partition* partition() { return set.partitions.get(); }

  udf_volumeset set;
  udf_log_vol* lv = nullptr;
  std::vector<std::vector<uint8_t>> maps;
  std::vector<uint8_t> vat_file, sparing;
};

TEST_F(TranslateTest, PartitionReferences) {
  struct {
    int vpart;
    int rc;
    const char* out;
  } cases[] = {
      {0, 0, ""},
      {6, 0, ""},
      {7, EINVAL, "\t\t\tPartition number 7 outside bounds!\n"},
      {-1, EINVAL, "\t\t\tPartition number -1 outside bounds!\n"},
      {65535, EINVAL, "\t\t\tPartition number 65535 outside bounds!\n"},
      {4, ENOENT,
       "\t\t\tNo information known about partition 7 yet!\n"
       "\t\t\t\tPlease insert volume 2 of this volumeset and try again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vpart);
    udf_part_mapping* m = reinterpret_cast<udf_part_mapping*>(1);
    udf_partition* p = reinterpret_cast<udf_partition*>(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(udf_logvol_vpart_to_partition(lv, c.vpart, &m, &p), c.rc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    if (c.rc == 0) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->vpart_num, c.vpart);
      EXPECT_EQ(p, partition());
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(p, nullptr);
    }
  }
  // Either output may be left out.
  EXPECT_EQ(udf_logvol_vpart_to_partition(lv, 2, nullptr, nullptr), 0);
}

TEST_F(TranslateTest, MapCountBeyondTheMapsParsed) {
  // The count comes from the LVD; a reference below it whose map was
  // never parsed is out of bounds, not a null mapping.
  lv->num_part_mappings = 9;
  udf_part_mapping* m;
  testing::internal::CaptureStdout();
  EXPECT_EQ(udf_logvol_vpart_to_partition(lv, 8, &m, nullptr), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t\t\tPartition number 8 outside bounds!\n");
  EXPECT_EQ(m, nullptr);
}

struct XlateCase {
  int vpart;
  uint64_t offset;
  int rc;
  uint64_t address, contiguous;
  const char* out;
};

TEST_F(TranslateTest, OffsetTable) {
  const char* outside = "\t\toffset %llu is outside partition 0!\n";
  auto outside_msg = [&](uint64_t off) {
    char buf[80];
    snprintf(buf, sizeof buf, outside, static_cast<unsigned long long>(off));
    return std::string(buf);
  };
  const XlateCase cases[] = {
      // physical
      {0, 10 * B, 0, 267 * B, 990 * B, ""},
      {0, L - 1, 0, P + L - 1, 1, ""},
      {0, L, EFAULT, BAD, 0, nullptr},
      // virtual: entry 5 is 300
      {1, 5 * B, 0, P + 300 * B, B, ""},
      {1, 5 * B + 100, 0, P + 300 * B + 100, B - 100, ""},
      {1, 6 * B, EFAULT, BAD, 0, nullptr},  // unused entry
      {1, 7 * B, EFAULT, BAD, 0, nullptr},  // entry past the partition
      {1, 8 * B, EFAULT, BAD, 0, nullptr},  // beyond vat_entries
      {1, 999 * B, EFAULT, BAD, 0, nullptr},
      {1, L, EFAULT, BAD, 0, nullptr},  // bounds test comes first
      // sparable: packet 64..95 relocated to sector 100000
      {2, 70 * B, 0, (100000 + 6) * B, 26 * B, ""},
      {2, 70 * B + 10, 0, (100000 + 6) * B + 10, 26 * B - 10, ""},
      {2, 64 * B, 0, 100000 * B, 32 * B, ""},
      {2, 96 * B, 0, P + 96 * B, 32 * B, ""},
      {2, 500 * B, 0, P + 500 * B, 12 * B, ""},
      // the last packet (992..1023) runs past the partition's end
      {2, 995 * B, 0, P + 995 * B, 5 * B, ""},
      // metadata: refused after the bounds test
      {3, 0, EFAULT, BAD, 0,
       "\t\toffset 0 is outside the metadata partition!\n"},
      {3, L, EFAULT, BAD, 0, nullptr},
      // broken, and sparable without a packet length
      {5, 0, EFAULT, BAD, 0, "Unsupported or bad mapping 0; can't translate\n"},
      {6, 0, EFAULT, BAD, 0, "Unsupported or bad mapping 3; can't translate\n"},
  };
  for (const XlateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "vpart " << c.vpart << " offset "
                                    << c.offset);
    uint64_t address = 12345, contiguous = 12345;
    testing::internal::CaptureStdout();
    int rc = udf_translate_vpart_offset(lv, mapping(c.vpart), partition(),
                                        c.offset, &address, &contiguous);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(contiguous, c.contiguous);
    EXPECT_EQ(out, c.out ? std::string(c.out) : outside_msg(c.offset));
  }
}

TEST_F(TranslateTest, VatCountBeyondTheTableIsNotRead) {
  // vat_entries larger than the table that was read: blocks past the
  // table are refused instead of reading past the VAT buffer.
  udf_part_mapping* m = mapping(1);
  m->vat_entries = 500;
  uint64_t address, contiguous;
  testing::internal::CaptureStdout();
  EXPECT_EQ(udf_translate_vpart_offset(lv, m, partition(), 10 * B, &address,
                                       &contiguous),
            EFAULT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t\toffset 20480 is outside partition 0!\n");
  EXPECT_EQ(udf_translate_vpart_offset(lv, m, partition(), 8 * B, &address,
                                       &contiguous),
            0);
  EXPECT_EQ(address, P + 1 * B);
}

}  // namespace

// A relocated packet is found at a disc sector: with logical blocks of
// four sectors its blocks follow that sector four sectors apart.
TEST_F(TranslateTest, SparedPacketOfBlocksLargerThanSectors) {
  lv->lb_size = 4 * B;
  uint64_t address = 0, contiguous = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(udf_translate_vpart_offset(lv, mapping(2), partition(),
                                       70 * (4 * B) + 10, &address,
                                       &contiguous),
            0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(address, 100000 * B + 6 * (4 * B) + 10);
  EXPECT_EQ(contiguous, 26 * (4 * B) - 10);
}
