// Creators of empty descriptors: sizes, CRC lengths, levels and flags,
// and the round trip through the tag writer, the tag checks and the dump.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/output_capture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

using Buf = std::vector<uint8_t>;

// The dump of `d` on the standard output stream, as a string.
std::string dump_of(const Buf& d) {
  OutputCapture c;
  udf_dump_descriptor(d, c.sink());
  return c.out_text();
}

// The offset names the start of a regid, whose first byte holds flags, so the text begins one byte
// later. An identifier that fills its field has no closing NUL, hence the bounded length. The
// whole field must lie inside the buffer, which is not checked here.
std::string regid_text(const Buf& d, size_t off) {
  const char* p = reinterpret_cast<const char*>(d.data() + off + 1);
  return std::string(p, strnlen(p, UDF_REGID_ID_SIZE));
}

// One creator call with fixed arguments and what it must yield; the function returns 0 or an errno
// value.
struct CreatorCase {
  const char* name;
  std::function<int(Buf*)> create;
  uint16_t tag_id;
  size_t size;
  uint16_t crc_len;
  const char* heading;  // first body line of the dump
};

TEST(CreateTest, EveryCreatorMakesACheckableDumpableDescriptor) {
  // Expected CRC lengths leave out the 16-byte tag: 512 - 16 = 496 for the full-sized descriptors,
  // 24 - 16 = 8 for the USD and bitmap headers, and 440 - 16 = 424 for an LVD that has no
  // partition maps yet.
  const CreatorCase cases[] = {
      {"anchor",
       [](Buf* b) { return udf_create_empty_anchor(2048, 3, 32, 48, 16, b); },
       TAGID_AVDP, 2048, 496, "\t\tAnchor\n"},
      {"pvd",
       [](Buf* b) {
         return udf_create_empty_pvd(2048, 3, 0, "set", "vol", 1, 1, b);
       },
       TAGID_PVD, 2048, 496, "\t\tPrimary volume descriptor\n"},
      {"pd",
       [](Buf* b) {
         return udf_create_empty_pd(2048, 3, 2, 0, 4, 272, 1000, 152, 0, b);
       },
       TAGID_PD, 2048, 496, "\t\tPartition descriptor\n"},
      {"usd", [](Buf* b) { return udf_create_empty_usd(512, 2, 5, b); },
       TAGID_USD, 512, 8, "\t\tUnallocated space descriptor\n"},
      {"iuvd",
       [](Buf* b) { return udf_create_empty_iuvd(2048, 3, 3, "lv", b); },
       TAGID_IUVD, 2048, 496, "\t\tImplementation use volume descriptor\n"},
      {"lvd",
       [](Buf* b) {
         return udf_create_empty_lvd(2048, 3, 4, "lv", 2048, 64, 2, b);
       },
       TAGID_LVD, 2048, 424, "\t\tLogical volume descriptor\n"},
      {"sbd",
       [](Buf* b) { return udf_create_empty_space_bitmap(2048, 3, 1000, b); },
       TAGID_SBD, 2048, 8, "\t\tSpace bitmap\n"},
      {"fsd",
       [](Buf* b) { return udf_create_empty_fsd(2048, 3, 0, "lv", "fs", b); },
       TAGID_FSD, 2048, 496, "\t\tFileset descriptor\n"},
      {"td", [](Buf* b) { return udf_create_empty_terminator(2048, 2, b); },
       TAGID_TD, 2048, 496, "\t\tTerminating descriptor\n"},
  };
  for (const CreatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buf d;
    ASSERT_EQ(c.create(&d), 0);
    EXPECT_EQ(d.size(), c.size);
    EXPECT_EQ(udf_tag_id(d), c.tag_id);
    EXPECT_EQ(udf_tag_serial(d), 1);
    EXPECT_EQ(udf_tag_crc_len(d), c.crc_len);

    // The tag checksum covers the location too, so the location goes in before the tag is
    // completed and checked. Sector 77 must come back in the dump's tag line.
    udf_set_tag_loc(d, 77);
    ASSERT_EQ(udf_set_tag_crc(d), 0);
    EXPECT_EQ(udf_check_tag_id(d, c.tag_id), 0);
    EXPECT_EQ(udf_check_tag_crc(d), 0);

    std::string text = dump_of(d);
    char tag_line[128];
    std::snprintf(tag_line, sizeof tag_line,
                  "\tTAG: descriptor %d, serial_num 1 at sector 77, crc "
                  "length %d bytes\n",
                  c.tag_id, c.crc_len);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the tag line must be the first output and the heading must follow it directly.
    EXPECT_EQ(text.rfind(std::string(tag_line) + c.heading, 0), 0u) << text;
  }
}

TEST(CreateTest, VersionGoesIntoTheTagAndPdContents) {
  // Version 4 has no NSR identifier of its own here: the call still succeeds and the contents
  // field stays empty.
  for (uint16_t version : {2, 3, 4}) {
    Buf d;
    ASSERT_EQ(udf_create_empty_pd(2048, version, 1, 7, 1, 10, 20, 0, 0, &d), 0);
    EXPECT_EQ(udf_tag_version(d), version);
    EXPECT_EQ(get_le16(std::span<const uint8_t>(d), PD_OFF_PART_NUM), 7);
    EXPECT_EQ(regid_text(d, PD_OFF_CONTENTS), version == 2   ? "+NSR02"
                                              : version == 3 ? "+NSR03"
                                                             : "");
  }
}

TEST(CreateTest, PvdLevelsAndFlagsFollowTheVolumeCount) {
  // A maximum of 0 counts as a single volume, so 0 and 1 both give level 2 without the flag, while
  // 2 and up give level 3 with it.
  struct {
    uint16_t max_vol_seq;
    uint16_t level;
    uint16_t flags;
  } rows[] = {{1, 2, 0}, {0, 2, 0}, {2, 3, 1}, {3, 3, 1}};
  for (const auto& r : rows) {
    Buf d;
    ASSERT_EQ(udf_create_empty_pvd(2048, 3, 9, "vs", "v", 1, r.max_vol_seq, &d),
              0);
    std::span<const uint8_t> s(d);
    EXPECT_EQ(get_le16(s, PVD_OFF_ICHG_LEVEL), r.level);
    EXPECT_EQ(get_le16(s, PVD_OFF_MAX_ICHG_LEVEL), r.level);
    EXPECT_EQ(get_le16(s, PVD_OFF_FLAGS), r.flags);
    EXPECT_EQ(get_le32(s, PVD_OFF_PVD_NUM), 9u);
    EXPECT_EQ(get_le32(s, PVD_OFF_VDS_NUM), 0u);
    EXPECT_EQ(regid_text(d, PVD_OFF_APP_ID), "*Lanterform");
    EXPECT_EQ(regid_text(d, PVD_OFF_IMPL_ID), "*Tarnwicket Lanterform");
    // The top four bits are the time type, 1 for local time, and the low twelve the offset from
    // UTC in minutes, here 0.
    EXPECT_EQ(get_le16(s, size_t{PVD_OFF_REC_TIME} + TIMESTAMP_OFF_TYPE_TZ),
              0x1000);
    // The volume identifier: compression 8, "v", used length 2.
    EXPECT_EQ(d[PVD_OFF_VOL_ID], 8);
    EXPECT_EQ(d[PVD_OFF_VOL_ID + 1], 'v');
    EXPECT_EQ(d[size_t{PVD_OFF_VOL_ID} + PVD_VOL_ID_SIZE - 1], 2);
  }
}

TEST(CreateTest, LvdGrowsByEachPhysicalMapUntilTheSectorIsFull) {
  Buf d;
  ASSERT_EQ(udf_create_empty_lvd(512, 2, 1, nullptr, 2048, 64, 3, &d), 0);
  // This view is read again after a map is added, so it relies on the map being written inside the
  // sector without the buffer being reallocated.
  std::span<const uint8_t> s(d);
  // The length is recorded in bytes and counts logical blocks of 2048, not sectors of 512: three
  // blocks give 6144.
  EXPECT_EQ(get_le32(s, LVD_OFF_INTEGRITY_LEN), 3u * 2048);
  EXPECT_EQ(get_le32(s, LVD_OFF_INTEGRITY_LOC), 64u);
  EXPECT_EQ(d[LVD_OFF_LV_ID], 0) << "no name gives an empty dstring";
  EXPECT_EQ(regid_text(d, LVD_OFF_DOMAIN_ID), "*OSTA UDF Compliant");

  ASSERT_EQ(udf_add_physical_partition_map(&d, 1, 5), 0);
  EXPECT_EQ(get_le32(s, LVD_OFF_MAP_TABLE_LEN), 6u);
  EXPECT_EQ(get_le32(s, LVD_OFF_NUM_PART_MAPS), 1u);
  // The CRC range grows with the table: 424 + 6 = 430.
  EXPECT_EQ(udf_tag_crc_len(d), 430);
  // Type 1, length 6, then volume sequence number 1 and partition 5 as little-endian 16-bit
  // values.
  const uint8_t map[6] = {1, 6, 1, 0, 5, 0};
  EXPECT_EQ(std::memcmp(d.data() + LVD_OFF_PART_MAPS, map, 6), 0);
  // The new map lies within the CRC's range, so the CRC is made again before dumping.
  udf_set_tag_crc(d);
  EXPECT_NE(dump_of(d).find("\t\t\t\tPartion map type 1 length 6 \n"
                            "\t\t\t\t\tLogical 0 maps to partition 5 on "
                            "volume seq. number 1 directly\n"),
            std::string::npos);

  // 440 + 12 * 6 = 512: eleven more fit, the thirteenth does not.
  for (int i = 1; i < 12; i++)
    ASSERT_EQ(udf_add_physical_partition_map(&d, 1, i), 0) << i;
  // A refused map must change nothing, neither the map count nor the table and CRC lengths, so the
  // whole sector is compared.
  Buf before = d;
  EXPECT_EQ(udf_add_physical_partition_map(&d, 1, 12), ENOSPC);
  EXPECT_EQ(d, before);

  // Only a logical volume descriptor has a map table; any room left in another descriptor does not
  // make the call valid.
  Buf pd;
  ASSERT_EQ(udf_create_empty_pd(2048, 3, 1, 0, 1, 0, 0, 0, 0, &pd), 0);
  EXPECT_EQ(udf_add_physical_partition_map(&pd, 1, 0), EINVAL);
}

TEST(CreateTest, SpaceBitmapSizesItselfInWholeBlocksAllUsed) {
  // Bytes are the bits rounded up to eighths, and the size is the 24-byte header plus those bytes
  // in whole blocks. With 512-byte blocks, 3904 bits take 488 + 24 = 512 and fit exactly; one bit
  // more needs 513 and so a second block. Zero bits still take one block for the header.
  struct {
    uint32_t block_size, blocks, bytes;
    size_t size;
  } rows[] = {
      {2048, 1000, 125, 2048}, {2048, 20000, 2500, 4096}, {2048, 100, 13, 2048},
      {512, 3904, 488, 512},   {512, 3905, 489, 1024},    {2048, 0, 0, 2048},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.blocks);
    Buf d;
    ASSERT_EQ(udf_create_empty_space_bitmap(r.block_size, 3, r.blocks, &d), 0);
    std::span<const uint8_t> s(d);
    EXPECT_EQ(d.size(), r.size);
    EXPECT_EQ(get_le32(s, SBD_OFF_NUM_BITS), r.blocks);
    EXPECT_EQ(get_le32(s, SBD_OFF_NUM_BYTES), r.bytes);
    // The CRC covers the header fields only, however long the bitmap is, so changing bits later
    // does not make it stale.
    EXPECT_EQ(udf_tag_crc_len(d), 8);
    // A set bit marks a free block. The loop runs to the end of the buffer, so the padding after
    // the last valid bit must be zero as well.
    for (size_t i = SBD_OFF_BITMAP; i < d.size(); i++)
      ASSERT_EQ(d[i], 0) << "every block starts as used";
  }
}

TEST(CreateTest, FsdAndIuvdCarryTheirNamesAndIdentifiers) {
  Buf fsd;
  ASSERT_EQ(udf_create_empty_fsd(2048, 3, 4, "lvname", "fsname", &fsd), 0);
  std::span<const uint8_t> f(fsd);
  EXPECT_EQ(get_le16(f, FSD_OFF_ICHG_LEVEL), 3);
  EXPECT_EQ(get_le32(f, FSD_OFF_FILESET_NUM), 4u);
  EXPECT_EQ(regid_text(fsd, FSD_OFF_DOMAIN_ID), "*OSTA UDF Compliant");
  // The last byte of a dstring field is its used length: one compression byte plus the six
  // characters of the name.
  EXPECT_EQ(fsd[size_t{FSD_OFF_FILESET_ID} + FSD_FILESET_ID_SIZE - 1], 7);
  // The ICB starts with its extent length, and 0 means no root directory is recorded yet.
  EXPECT_EQ(get_le32(f, FSD_OFF_ROOT_ICB), 0u);
  udf_set_tag_crc(fsd);
  std::string text = dump_of(fsd);
  EXPECT_NE(text.find("\t\t\tLogical volume id                  `lvname`\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\t\t\tFileset id                         `fsname`\n"),
            std::string::npos);

  Buf iuvd;
  ASSERT_EQ(udf_create_empty_iuvd(2048, 2, 6, "lvname", &iuvd), 0);
  EXPECT_EQ(regid_text(iuvd, IUVD_OFF_IMPL_ID), "*UDF LV Info");
  // The revision is written as hexadecimal digits, so version 2 becomes 0x0102 and the dump shows
  // 102.
  EXPECT_EQ(get_le16(std::span<const uint8_t>(iuvd), IUVD_OFF_UDF_REVISION),
            0x0102);
  udf_set_tag_crc(iuvd);
  text = dump_of(iuvd);
  EXPECT_NE(text.find("\t\t\tImplementator identifier `*UDF LV Info` (UDFv "
                      "102; UNIX ) (flags=0)\n"
                      "\t\t\tLogical volume identifier          `lvname`\n"),
            std::string::npos)
      << text;
}

TEST(CreateTest, SectorTooSmallForTheDescriptorIsRefused) {
  // The buffer starts with stale bytes, and is refilled before each refused call, to show that a
  // failure empties it.
  Buf d = {1, 2, 3};
  EXPECT_EQ(udf_create_empty_terminator(256, 3, &d), EINVAL);
  EXPECT_TRUE(d.empty());
  d = {1};
  EXPECT_EQ(udf_create_empty_lvd(0, 3, 0, "x", 2048, 0, 0, &d), EINVAL);
  EXPECT_TRUE(d.empty());
  d = {1};
  EXPECT_EQ(udf_create_empty_space_bitmap(0, 3, 10, &d), EINVAL);
  EXPECT_TRUE(d.empty());
  // A USD needs only its 24-byte header.
  EXPECT_EQ(udf_create_empty_usd(64, 3, 0, &d), 0);
  // The buffer takes the full sector size asked for, not just the header's 24 bytes.
  EXPECT_EQ(d.size(), 64u);
}

}  // namespace
