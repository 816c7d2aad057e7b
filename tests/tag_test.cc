// Descriptor tags, CRC, descriptor sizes and the small field writers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"

namespace {

std::span<const uint8_t> bytes_of(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

TEST(TagCrcTest, KnownAnswers) {
  struct Case {
    const char* input;
    uint16_t crc;
  } cases[] = {
      {"", 0x0000},
      {"A", 0x58E5},
      {"abc", 0x9DD6},
      {"123456789", 0x31C3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(udf_crc16(bytes_of(c.input)), c.crc) << c.input;
}

// A 64-byte descriptor with a CRC over its 48 bytes after the tag,
// stamped as a writer would.
class TagCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desc.assign(64, 0);
    udf_init_tag(desc, TAGID_PVD, 3, 1);
    for (size_t i = UDF_TAG_SIZE; i < desc.size(); i++)
      desc[i] = static_cast<uint8_t>(i * 7);
    udf_set_tag_crc_len(desc, 48);
    udf_set_tag_loc(desc, 257);
    ASSERT_EQ(udf_set_tag_crc(desc), 0);
  }
  std::vector<uint8_t> desc;
};

TEST_F(TagCheckTest, StampedDescriptorPassesEveryCheck) {
  EXPECT_EQ(udf_check_tag_checksum(desc), 0);
  EXPECT_EQ(udf_check_tag_crc(desc), 0);
  EXPECT_EQ(udf_check_tag_id(desc, TAGID_PVD), 0);
  EXPECT_EQ(udf_tag_id(desc), TAGID_PVD);
  EXPECT_EQ(udf_tag_version(desc), 3);
  EXPECT_EQ(udf_tag_serial(desc), 1);
  EXPECT_EQ(udf_tag_crc_len(desc), 48);
  EXPECT_EQ(udf_tag_loc(desc), 257u);
  EXPECT_EQ(get_le16(std::span<const uint8_t>(desc), TAG_OFF_CRC),
            udf_crc16(std::span<const uint8_t>(desc).subspan(16, 48)));
}

TEST_F(TagCheckTest, ChecksumAndIdentifierErrors) {
  // Wrong identifier after a good checksum: ENOENT, not EINVAL.
  EXPECT_EQ(udf_check_tag_id(desc, TAGID_AVDP), ENOENT);
  // A damaged tag byte is a checksum failure, whatever the identifier.
  desc[TAG_OFF_SERIAL] ^= 1;
  EXPECT_EQ(udf_check_tag_checksum(desc), EINVAL);
  EXPECT_EQ(udf_check_tag_id(desc, TAGID_PVD), EINVAL);
  EXPECT_EQ(udf_check_tag_id(desc, TAGID_AVDP), EINVAL);
  // The reserved byte is covered by the checksum too.
  SetUp();
  desc[5] = 1;
  EXPECT_EQ(udf_check_tag_checksum(desc), EINVAL);
  // Too short to hold a tag.
  std::span<const uint8_t> cut(desc.data(), UDF_TAG_SIZE - 1);
  EXPECT_EQ(udf_check_tag_checksum(cut), EINVAL);
  EXPECT_EQ(udf_check_tag_id(cut, TAGID_PVD), EINVAL);
  EXPECT_EQ(udf_check_tag_crc(cut), EINVAL);
  EXPECT_EQ(udf_tag_id(cut), 0);
}

TEST_F(TagCheckTest, RecordedLocationIsNotChecked) {
  // Rewritten at another place: only tag_loc and the checksum change.
  udf_set_tag_loc(desc, 9000);
  EXPECT_EQ(udf_check_tag_checksum(desc), EINVAL);
  udf_set_tag_checksum(desc);
  EXPECT_EQ(udf_check_tag_id(desc, TAGID_PVD), 0);
  EXPECT_EQ(udf_check_tag_crc(desc), 0);
}

TEST_F(TagCheckTest, CrcErrors) {
  desc[40] ^= 0x80;
  EXPECT_EQ(udf_check_tag_crc(desc), EINVAL);
  EXPECT_EQ(udf_check_tag_checksum(desc), 0);  // the tag itself is fine
  SetUp();
  desc[TAG_OFF_CRC] ^= 1;
  udf_set_tag_checksum(desc);
  EXPECT_EQ(udf_check_tag_crc(desc), EINVAL);
}

TEST_F(TagCheckTest, CrcLengthZeroMeansNoCrc) {
  put_le16(std::span<uint8_t>(desc), TAG_OFF_CRC, 0xBEEF);
  udf_set_tag_crc_len(desc, 0);
  udf_set_tag_checksum(desc);
  EXPECT_EQ(udf_check_tag_crc(desc), 0);
  desc[TAG_OFF_CRC] = 0x12;  // writing leaves the CRC field alone
  ASSERT_EQ(udf_set_tag_crc(desc), 0);
  EXPECT_EQ(desc[TAG_OFF_CRC], 0x12);
  EXPECT_EQ(udf_check_tag_checksum(desc), 0);
}

TEST_F(TagCheckTest, CrcLengthPastTheBytesRead) {
  // The CRC covers 48 bytes; with only 63 bytes read the last one is
  // missing, and the check must fail rather than read past the buffer.
  std::vector<uint8_t> cut(desc.begin(), desc.end() - 1);
  EXPECT_EQ(udf_check_tag_crc(cut), EINVAL);
  std::span<const uint8_t> exact(desc.data(), 64);
  EXPECT_EQ(udf_check_tag_crc(exact), 0);

  // The writer refuses it too and changes nothing.
  udf_set_tag_crc_len(cut, 0xFFFF);
  std::vector<uint8_t> before = cut;
  EXPECT_EQ(udf_set_tag_crc(cut), EINVAL);
  EXPECT_EQ(cut, before);
  std::vector<uint8_t> tiny(8, 0);
  EXPECT_EQ(udf_set_tag_crc(tiny), EINVAL);
}

TEST(TagInitTest, ClearsTheTagOnly) {
  std::vector<uint8_t> d(20, 0xAA);
  udf_init_tag(d, TAGID_LVID, 2, 7);
  std::vector<uint8_t> want = {9, 0, 2, 0, 0, 0, 7,    0,    0,    0,
                               0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(d, want);
}

struct SizeCase {
  const char* what;
  uint16_t id;
  size_t buffer;                                   // bytes read
  std::vector<std::pair<size_t, uint32_t>> le32s;  // count fields
  std::vector<std::pair<size_t, uint16_t>> le16s;
  std::vector<std::pair<size_t, uint8_t>> u8s;
  uint32_t sector_size;
  uint64_t size;
};

TEST(DescriptorSizeTest, ByTagAndCounts) {
  const SizeCase cases[] = {
      {"LVD, no maps, 512", TAGID_LVD, 512, {{264, 0}}, {}, {}, 512, 512},
      {"LVD, no maps, 2048", TAGID_LVD, 2048, {{264, 0}}, {}, {}, 2048, 2048},
      {"LVD, 73 map bytes", TAGID_LVD, 2048, {{264, 73}}, {}, {}, 512, 1024},
      {"LVID 2 parts 46 IU",
       TAGID_LVID,
       2048,
       {{72, 2}, {76, 46}},
       {},
       {},
       2048,
       2048},
      {"LVID 2 parts 46 IU, 64",
       TAGID_LVID,
       2048,
       {{72, 2}, {76, 46}},
       {},
       {},
       64,
       192},
      {"FID 1-char name", TAGID_FID, 40, {}, {{36, 0}}, {{19, 1}}, 2048, 40},
      {"FID, same at 512", TAGID_FID, 40, {}, {{36, 0}}, {{19, 1}}, 512, 40},
      {"FID 32 IU, 5 chars",
       TAGID_FID,
       80,
       {},
       {{36, 32}},
       {{19, 5}},
       2048,
       76},
      {"FID, sector size 0", TAGID_FID, 40, {}, {}, {{19, 1}}, 0, 40},
      {"sparing 4 entries",
       TAGID_SPARING_TABLE,
       2048,
       {},
       {{48, 4}},
       {},
       64,
       128},
      {"USD 3 extents", TAGID_USD, 512, {{20, 3}}, {}, {}, 16, 48},
      {"FE 100+20",
       TAGID_FE,
       2048,
       {{168, 100}, {172, 20}},
       {},
       {},
       2048,
       2048},
      {"FE 2000+100",
       TAGID_FE,
       2048,
       {{168, 2000}, {172, 100}},
       {},
       {},
       2048,
       4096},
      {"SBD 4000 bytes", TAGID_SBD, 2048, {{20, 4000}}, {}, {}, 2048, 4096},
      {"EFE 0+16", TAGID_EFE, 2048, {{208, 0}, {212, 16}}, {}, {}, 128, 256},
      {"FSD", TAGID_FSD, 512, {}, {}, {}, 2048, 2048},
      {"unknown id", 999, 512, {}, {}, {}, 512, 512},
      {"sector size 0", TAGID_LVD, 512, {}, {}, {}, 0, 0},
      // Count fields not read: zero.  The LVID's counts lie at 72-79.
      {"LVID cut at 72", TAGID_LVID, 72, {}, {}, {}, 64, 128},
      {"FE cut at 170", TAGID_FE, 170, {}, {}, {}, 512, 512},
      {"FID cut at 19", TAGID_FID, 19, {}, {}, {}, 2048, 40},
      // Counts from the medium at their limits do not wrap.
      {"LVID huge counts",
       TAGID_LVID,
       80,
       {{72, 0xFFFFFFFF}, {76, 0xFFFFFFFF}},
       {},
       {},
       2048,
       (80 + 8 * 0xFFFFFFFFull + 0xFFFFFFFFull + 2047) / 2048 * 2048},
      {"FID huge IU",
       TAGID_FID,
       40,
       {},
       {{36, 0xFFFF}},
       {{19, 0xFF}},
       2048,
       (38 + 0xFFFFull + 0xFF + 3) & ~3ull},
  };
  for (const SizeCase& c : cases) {
    std::vector<uint8_t> full(2048, 0);
    udf_init_tag(full, c.id, 3, 1);
    for (auto [off, v] : c.le32s) put_le32(std::span<uint8_t>(full), off, v);
    for (auto [off, v] : c.le16s) put_le16(std::span<uint8_t>(full), off, v);
    for (auto [off, v] : c.u8s) full[off] = v;
    // Bytes beyond the buffer get junk that must not be looked at.
    for (size_t i = c.buffer; i < full.size(); i++) full[i] = 0xFF;
    std::span<const uint8_t> read(full.data(), c.buffer);
    EXPECT_EQ(udf_descriptor_size(read, c.sector_size), c.size) << c.what;
  }
}

TEST(RegidTest, TheFourKinds) {
  auto regid = [](auto fill) {
    std::vector<uint8_t> r(UDF_REGID_SIZE, 0xEE);
    fill(std::span<uint8_t>(r));
    return r;
  };
  auto expect = [](const char* id, std::vector<uint8_t> suffix) {
    std::vector<uint8_t> r(UDF_REGID_SIZE, 0);
    std::memcpy(r.data() + 1, id, std::strlen(id));
    std::copy(suffix.begin(), suffix.end(), r.begin() + 24);
    return r;
  };
  EXPECT_EQ(regid([](auto r) { udf_set_impl_regid(r); }),
            expect("*Tarnwicket Lanterform", {4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(regid([](auto r) { udf_set_app_regid(r); }),
            expect("*Lanterform", {0, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(regid([](auto r) { udf_set_udf_regid(r, "*UDF LV Info", 0x0102); }),
            expect("*UDF LV Info", {0x02, 0x01, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(regid([](auto r) { udf_set_plain_regid(r, "+NSR03"); }),
            expect("+NSR03", {0, 0, 0, 0, 0, 0, 0, 0}));
  // An identifier longer than 23 bytes stays inside its field.
  EXPECT_EQ(regid([](auto r) {
              udf_set_plain_regid(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
            }),
            expect("ABCDEFGHIJKLMNOPQRSTUVW", {0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CharspecTest, OstaCompressedUnicode) {
  std::vector<uint8_t> c(UDF_CHARSPEC_SIZE + 1, 0xEE);
  udf_set_osta_charspec(std::span<uint8_t>(c).first(UDF_CHARSPEC_SIZE));
  std::vector<uint8_t> want(UDF_CHARSPEC_SIZE + 1, 0);
  std::memcpy(want.data() + 1, "OSTA Compressed Unicode", 23);
  want[UDF_CHARSPEC_SIZE] = 0xEE;
  EXPECT_EQ(c, want);
}

TEST(DstringTest, Examples) {
  struct Case {
    size_t width;
    const char* string;
    std::string chars;  // characters expected after the identifier 8
  } cases[] = {
      {32, "AB", "AB"},
      {32, "", ""},
      {8, "ABCDEF", "ABCDEF"},      // exactly n-2
      {8, "ABCDEFGHIJ", "ABCDEF"},  // cut to n-2
      {2, "XYZ", ""},
      {300, nullptr, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> field(c.width, 0xEE);
    udf_set_dstring(field, c.string);
    std::vector<uint8_t> want(c.width, 0);
    if (c.string != nullptr) {
      want[0] = 8;
      std::copy(c.chars.begin(), c.chars.end(), want.begin() + 1);
      want[c.width - 1] = static_cast<uint8_t>(c.chars.size() + 1);
    }
    EXPECT_EQ(field, want) << c.width << " " << (c.string ? c.string : "-");
  }
}

TEST(DstringTest, LengthByteNeverWraps) {
  // A field wider than 256 bytes: the count byte still tells the truth.
  std::string long_name(400, 'x');
  std::vector<uint8_t> field(300, 0xEE);
  udf_set_dstring(field, long_name.c_str());
  EXPECT_EQ(field[0], 8);
  EXPECT_EQ(field[299], 255);
  EXPECT_EQ(field[254], 'x');
  EXPECT_EQ(field[255], 0);
  // Too narrow for anything: cleared only.
  std::vector<uint8_t> one(1, 0xEE);
  udf_set_dstring(one, "A");
  EXPECT_EQ(one[0], 0);
}

}  // namespace
