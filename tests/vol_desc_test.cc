// Volume-structure descriptors: partition maps, integrity descriptor,
// sparing table, VAT and the other accessors of udf_vol_desc.h, on
// synthetic descriptors (with absurd counts) and on images made by
// mkudffs and genisoimage.
#include "udf/ondisc/udf_vol_desc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/image_udf.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"

namespace {

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// A type 2 map with identifier `id` (NUL-padded), volume sequence number
// 1 and partition number `part`.
std::vector<uint8_t> type2_map(const char* id, uint16_t part) {
  // The zero fill supplies the NUL padding, since memcpy takes the identifier without its
  // terminator. The identifier field is 23 bytes, so `id` may be no longer; "*UDF Virtual
  // PartitionX" fills it exactly.
  std::vector<uint8_t> m = zeros(PMAP2_SIZE);
  m[PMAP_OFF_TYPE] = UDF_PMAP_TYPE2;
  m[PMAP_OFF_LEN] = PMAP2_SIZE;
  memcpy(m.data() + PMAP2_OFF_TYPE_ID_NAME, id, strlen(id));
  put_le16(std::span<uint8_t>(m), PMAP2_OFF_VOL_SEQ_NUM, 1);
  put_le16(std::span<uint8_t>(m), PMAP2_OFF_PART_NUM, part);
  return m;
}

// An LVD sector with no maps, as the creator leaves it.
std::vector<uint8_t> empty_lvd(size_t size = 2048) {
  // The map count and the table length are zero from the fill, which is the state
  // udf_lvd_append_pmap needs to start from. A smaller `size` lets a test run out of room.
  std::vector<uint8_t> lvd = zeros(size);
  udf_init_tag(lvd, TAGID_LVD, 3, 1);
  udf_set_tag_crc_len(lvd, LVD_BASE_CRC_LEN);
  return lvd;
}

TEST(PartitionMapTest, AppendedMapsParseWithTheirKinds) {
  std::vector<uint8_t> lvd = empty_lvd();
  uint8_t phys[PMAP1_SIZE];
  ASSERT_EQ(udf_put_pmap_type1(phys, 1, 7), 0);
  ASSERT_EQ(udf_lvd_append_pmap(lvd, phys), 0);
  // One type 1 map: table 6 bytes, desc_crc_len 430, 446 bytes in all.
  EXPECT_EQ(get_le32(std::span<const uint8_t>(lvd), LVD_OFF_MAP_TABLE_LEN), 6u);
  EXPECT_EQ(udf_tag_crc_len(lvd), 430);

  std::vector<uint8_t> spar = type2_map(UDF_ID_SPARABLE_PART, 7);
  put_le16(std::span<uint8_t>(spar), SPMAP_OFF_PACKET_LEN, 32);
  spar[SPMAP_OFF_NUM_TABLES] = 2;
  put_le32(std::span<uint8_t>(spar), SPMAP_OFF_TABLE_SIZE, 8248);
  put_le32(std::span<uint8_t>(spar), SPMAP_OFF_TABLE_LOCS, 160);
  put_le32(std::span<uint8_t>(spar), SPMAP_OFF_TABLE_LOCS + 4, 2976);
  // The rows go into the descriptor behind the type 1 map already there, so row i is parsed as map
  // i + 1.
  struct Row {
    std::vector<uint8_t> map;
    int kind;
  } rows[] = {
      {spar, UDF_PART_MAP_SPARABLE},
      {type2_map(UDF_ID_VIRTUAL_PART, 7), UDF_PART_MAP_VIRTUAL},
      {type2_map(UDF_ID_METADATA_PART, 7), UDF_PART_MAP_META},
      // The identifier is compared whole: a longer one is not the same.
      {type2_map("*UDF Virtual PartitionX", 7), UDF_PART_MAP_BROKEN},
      {type2_map("*UDF Virtual", 7), UDF_PART_MAP_BROKEN},
  };
  for (const Row& r : rows) ASSERT_EQ(udf_lvd_append_pmap(lvd, r.map), 0);
  // A map of unknown type with its own length still lets the next parse.
  uint8_t odd[10] = {9, 10};
  ASSERT_EQ(udf_lvd_append_pmap(lvd, odd), 0);
  ASSERT_EQ(udf_lvd_append_pmap(lvd, phys), 0);

  EXPECT_EQ(get_le32(std::span<const uint8_t>(lvd), LVD_OFF_NUM_PART_MAPS), 8u);
  // 424 + 6 + 320 + 10 + 6 = 766. The CRC length has to grow with each map, or the checksum would
  // not cover the end of the table.
  EXPECT_EQ(udf_tag_crc_len(lvd), LVD_BASE_CRC_LEN + 6 + 5 * 64 + 10 + 6);
  std::vector<udf_pmap> maps = udf_lvd_partition_maps(lvd);
  // The checks below index up to maps[7], so a short result has to stop the test here.
  ASSERT_EQ(maps.size(), 8u);
  EXPECT_EQ(maps[0].kind, UDF_PART_MAP_PHYS);
  EXPECT_EQ(maps[0].vol_seq_num, 1);
  EXPECT_EQ(maps[0].part_num, 7);
  for (size_t i = 0; i < std::size(rows); i++) {
    EXPECT_EQ(maps[i + 1].kind, rows[i].kind) << "row " << i;
    EXPECT_EQ(maps[i + 1].part_num, 7) << "row " << i;
    EXPECT_EQ(maps[i + 1].index, i + 1);
  }
  // A broken map is kept in the list with its type and bytes. Partition references are indexes
  // into this list, so dropping the entry would shift the maps behind it.
  EXPECT_EQ(maps[6].kind, UDF_PART_MAP_BROKEN);
  EXPECT_EQ(maps[6].type, 9);
  EXPECT_EQ(maps[6].bytes.size(), 10u);
  EXPECT_EQ(maps[7].kind, UDF_PART_MAP_PHYS);

  EXPECT_EQ(udf_spmap_packet_len(maps[1]), 32);
  EXPECT_EQ(udf_spmap_table_size(maps[1]), 8248u);
  EXPECT_EQ(udf_spmap_table_locs(maps[1]), (std::vector<uint32_t>{160, 2976}));
  // Asking a map that is not sparable for its table locations gives an empty list, not bytes read
  // from past its six.
  EXPECT_TRUE(udf_spmap_table_locs(maps[0]).empty());
}

TEST(PartitionMapTest, AppendRefusesWhatDoesNotFit) {
  std::vector<uint8_t> lvd = empty_lvd(512);
  std::vector<uint8_t> m = type2_map(UDF_ID_VIRTUAL_PART, 0);
  ASSERT_EQ(udf_lvd_append_pmap(lvd, m), 0);  // 440 + 64 = 504
  // The copy is taken after the append that succeeded, so the comparison below covers the map
  // count, table length and CRC length as well as the table.
  std::vector<uint8_t> before = lvd;
  EXPECT_EQ(udf_lvd_append_pmap(lvd, m), ENOSPC);
  // Six bytes would still fit, 504 + 6 = 510, so the EINVAL comes from the length byte disagreeing
  // with the size of the map and not from lack of space.
  uint8_t bad_len[6] = {1, 8, 0, 0, 0, 0};  // length byte says 8
  EXPECT_EQ(udf_lvd_append_pmap(lvd, bad_len), EINVAL);
  EXPECT_EQ(lvd, before);
  uint8_t small[4];
  EXPECT_EQ(udf_put_pmap_type1(small, 1, 1), EINVAL);
}

// Damaged tables: the walk ends at the count, the recorded table, the
// buffer or a map it cannot step over, whichever comes first.
TEST(PartitionMapTest, AbsurdCountsAndLengthsStayInsideTheDescriptor) {
  // In `kinds`, 1 is a physical map and 0 a broken one. Two outcomes differ: a map that is too
  // short for its type but can be stepped over is listed as broken, while a length of 0 or 1, or
  // one that leaves the table, ends the walk without an entry. So {1, 4, 1, 0} yields one map and
  // {1, 1, 1, 0} none.
  struct Case {
    const char* what;
    uint32_t count;
    uint32_t table_len;
    std::vector<uint8_t> table;  // bytes from offset 440
    size_t buffer;               // bytes read
    size_t maps;
    std::vector<int> kinds;
  } cases[] = {
      {"count far above the table", 0xFFFFFFFF, 12,
       {1, 6, 1, 0, 0, 0, 1, 6, 1, 0, 1, 0}, 2048, 2, {1, 1}},
      {"count below the table", 1, 12,
       {1, 6, 1, 0, 0, 0, 1, 6, 1, 0, 1, 0}, 2048, 1, {1}},
      {"table length far past the buffer", 0xFFFFFFFF, 0xFFFFFFFF,
       {1, 6, 1, 0, 0, 0, 5, 6, 0, 0, 0, 0}, 452, 2, {1, 0}},
      {"map of length 0", 5, 18, {1, 6, 1, 0, 0, 0, 1, 0}, 2048, 1, {1}},
      {"map of length 1", 5, 18, {1, 1, 1, 0, 0, 0}, 2048, 0, {}},
      {"map reaching past the table", 5, 8, {1, 6, 1, 0, 0, 0, 2, 64}, 2048,
       1, {1}},
      {"type 1 shorter than 6 bytes", 1, 4, {1, 4, 1, 0}, 2048, 1, {0}},
      {"type 2 shorter than 64 bytes", 1, 40, {2, 40}, 2048, 1, {0}},
      {"buffer shorter than the fixed part", 1, 6, {}, 300, 0, {}},
  };
  for (const Case& c : cases) {
    // The vector has exactly the size the case asks for. In the 452-byte case there is room for
    // just the 12 table bytes behind offset 440, whatever the two 32-bit fields claim.
    std::vector<uint8_t> lvd = zeros(c.buffer);
    std::span<uint8_t> w(lvd);
    put_le32(w, LVD_OFF_NUM_PART_MAPS, c.count);
    put_le32(w, LVD_OFF_MAP_TABLE_LEN, c.table_len);
    for (size_t i = 0; i < c.table.size() && 440 + i < lvd.size(); i++)
      lvd[440 + i] = c.table[i];
    std::vector<udf_pmap> maps = udf_lvd_partition_maps(lvd);
    ASSERT_EQ(maps.size(), c.maps) << c.what;
    for (size_t i = 0; i < maps.size(); i++) {
      EXPECT_EQ(maps[i].kind, c.kinds[i]) << c.what << " map " << i;
      // Each map's bytes are a view into the descriptor, not a copy, so they have to lie within
      // it, and the descriptor must outlive the maps.
      EXPECT_GE(maps[i].bytes.data(), lvd.data() + 440) << c.what;
      EXPECT_LE(maps[i].bytes.data() + maps[i].bytes.size(),
                lvd.data() + lvd.size())
          << c.what;
    }
  }
}

TEST(PartitionMapTest, SparingTableLocationsStayInsideTheMap) {
  std::vector<uint8_t> lvd = empty_lvd();
  std::vector<uint8_t> m = type2_map(UDF_ID_SPARABLE_PART, 0);
  // The count byte can claim 255 tables, but the 64-byte map ends after the fourth location.
  // Trusting the count would read into whatever follows the map.
  m[SPMAP_OFF_NUM_TABLES] = 255;
  for (int i = 0; i < 4; i++)
    put_le32(std::span<uint8_t>(m), SPMAP_OFF_TABLE_LOCS + 4 * i, 100 + i);
  ASSERT_EQ(udf_lvd_append_pmap(lvd, m), 0);
  std::vector<udf_pmap> maps = udf_lvd_partition_maps(lvd);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(udf_spmap_table_locs(maps[0]),
            (std::vector<uint32_t>{100, 101, 102, 103}));
}

TEST(RegidCompareTest, WholeIdentifierOrPrefix) {
  std::vector<uint8_t> pd = zeros(512);
  struct Row {
    // Two ways of comparing are set side by side. The partition contents match on the prefix
    // "+NSR0", so "+NSR0" itself passes and "+NSR" does not, while udf_regid_is compares the whole
    // identifier and tells "+NSR0" from "+NSR03".
    const char* contents;
    bool nsr;
  } rows[] = {{"+NSR02", true}, {"+NSR03", true}, {"+NSR0", true},
              {"+CD001", false}, {"+NSR", false}, {"", false}};
  for (const Row& r : rows) {
    udf_set_plain_regid(std::span<uint8_t>(pd).subspan(PD_OFF_CONTENTS, 32),
                        r.contents);
    EXPECT_EQ(udf_pd_contents_is_nsr(pd), r.nsr) << r.contents;
  }
  udf_set_plain_regid(std::span<uint8_t>(pd).subspan(PD_OFF_CONTENTS, 32),
                      "+NSR03");
  EXPECT_TRUE(udf_regid_is(pd, PD_OFF_CONTENTS, "+NSR03"));
  EXPECT_FALSE(udf_regid_is(pd, PD_OFF_CONTENTS, "+NSR0"));
  // A regid that was not read whole matches nothing.
  EXPECT_FALSE(udf_regid_is(std::span<const uint8_t>(pd).first(40),
                            PD_OFF_CONTENTS, "+NSR03"));
  EXPECT_FALSE(udf_pd_contents_is_nsr(std::span<const uint8_t>(pd).first(30)));
  // A field is returned whole or not at all: 500 + 32 = 532 passes the end of 512, while 480 + 32
  // = 512 just fits.
  EXPECT_TRUE(udf_desc_field(std::span<const uint8_t>(pd), 500, 32).empty());
  EXPECT_EQ(udf_desc_field(std::span<const uint8_t>(pd), 480, 32).size(), 32u);
}

TEST(LvidTest, TablesAndImplementationUseRoundTrip) {
  // The length is 80 fixed bytes, two 4-byte values per partition and the implementation use: 80 +
  // 8 + 46 = 134. The largest inputs give a sum beyond 32 bits, so the calculation has to be done
  // in 64.
  EXPECT_EQ(udf_lvid_length(1, LVIU_SIZE), 134u);
  EXPECT_EQ(udf_lvid_length(2, LVIU_SIZE), 142u);
  EXPECT_EQ(udf_lvid_length(0xFFFFFFFF, 0xFFFFFFFF),
            80 + 8 * 0xFFFFFFFFull + 0xFFFFFFFFull);

  std::vector<uint8_t> lvid = zeros(2048);
  std::span<uint8_t> w(lvid);
  // Both counts have to be stored before the setters are used, because positions are computed from
  // them. With two partitions the free space table is at 80, the size table at 88 and the
  // implementation use at 96.
  put_le32(w, LVID_OFF_NUM_PARTS, 2);
  put_le32(w, LVID_OFF_L_IU, LVIU_SIZE);
  udf_lvid_set_free_space(w, 0, 1000);
  udf_lvid_set_free_space(w, 1, UDF_LVID_FREE_UNKNOWN);
  udf_lvid_set_size(w, 0, 2000);
  udf_lvid_set_size(w, 1, 3000);
  udf_lvid_iu iu{7, 3, 0x0102, 0x0150, 0x0201};
  ASSERT_EQ(udf_lvid_put_iu(w, iu), 0);
  // No third partition: these would land on the implementation use.
  udf_lvid_set_size(w, 2, 99);
  udf_lvid_set_free_space(w, 2, 99);

  // These two reads use plain offsets and skip the accessors; a getter and a setter that agreed on
  // a wrong position would otherwise pass.
  EXPECT_EQ(get_le32(std::span<const uint8_t>(lvid), 80), 1000u);
  EXPECT_EQ(get_le32(std::span<const uint8_t>(lvid), 88), 2000u);
  EXPECT_EQ(udf_lvid_parts_present(lvid), 2u);
  EXPECT_EQ(udf_lvid_free_space(lvid, 0), 1000u);
  EXPECT_EQ(udf_lvid_free_space(lvid, 1), UDF_LVID_FREE_UNKNOWN);
  EXPECT_EQ(udf_lvid_size(lvid, 1), 3000u);
  EXPECT_EQ(udf_lvid_size(lvid, 2), 0u);
  std::span<const uint8_t> area = udf_lvid_impl_use(std::span<const uint8_t>(lvid));
  ASSERT_EQ(area.size(), 46u);
  EXPECT_EQ(area.data(), lvid.data() + 96);
  // udf_lvid_put_iu writes the implementation identifier along with the five values it is given.
  EXPECT_TRUE(udf_regid_is(area, LVIU_OFF_IMPL_ID, UDF_IMPL_ID));
  udf_lvid_iu back;
  ASSERT_EQ(udf_lvid_get_iu(lvid, &back), 0);
  EXPECT_EQ(back.num_files, 7u);
  EXPECT_EQ(back.num_dirs, 3u);
  EXPECT_EQ(back.min_udf_read, 0x0102);
  EXPECT_EQ(back.min_udf_write, 0x0150);
  EXPECT_EQ(back.max_udf_write, 0x0201);

  // An area too short for UDF's fields is neither read nor written.
  put_le32(w, LVID_OFF_L_IU, 40);
  EXPECT_EQ(udf_lvid_get_iu(lvid, &back), EINVAL);
  EXPECT_EQ(back.num_files, 0u);
  std::vector<uint8_t> before = lvid;
  EXPECT_EQ(udf_lvid_put_iu(w, iu), EINVAL);
  EXPECT_EQ(lvid, before);
}

TEST(LvidTest, AbsurdCountsStayInsideTheDescriptor) {
  // A partition counts as present only if its entries in both tables are inside the buffer. With
  // 300 partitions the size table starts at 80 + 1200 = 1280, and (2048 - 1280) / 4 = 192 are
  // left. With 0x40000000 the table offset passes 32 bits: 4 x 0x40000000 would wrap to 0 and put
  // the size table back at 80.
  struct Case {
    const char* what;
    uint32_t num_parts;
    uint32_t l_iu;
    size_t buffer;
    uint32_t present;
    size_t iu_size;
  } cases[] = {
      {"partitions past the buffer", 0x40000000, 46, 2048, 0, 0},
      {"partitions at the 32-bit limit", 0xFFFFFFFF, 46, 2048, 0, 0},
      {"size table cut by the buffer", 300, 46, 2048, 192, 0},
      {"implementation use past the buffer", 1, 0xFFFFFFFF, 2048, 1,
       2048 - 88},
      {"buffer shorter than the fixed part", 1, 46, 60, 0, 0},
  };
  for (const Case& c : cases) {
    // With 0xAB in each byte, a value read from the tables is 0xABABABAB, so the 0 returned for an
    // absent partition cannot come from the buffer.
    std::vector<uint8_t> lvid(c.buffer, 0xAB);
    std::span<uint8_t> w(lvid);
    put_le32(w, LVID_OFF_NUM_PARTS, c.num_parts);
    put_le32(w, LVID_OFF_L_IU, c.l_iu);
    EXPECT_EQ(udf_lvid_parts_present(lvid), c.present) << c.what;
    if (c.present) {
      EXPECT_EQ(udf_lvid_size(lvid, c.present - 1), 0xABABABABu) << c.what;
    }
    EXPECT_EQ(udf_lvid_size(lvid, c.present), 0u) << c.what;
    EXPECT_EQ(udf_lvid_free_space(lvid, c.present), 0u) << c.what;
    std::span<const uint8_t> area = udf_lvid_impl_use(std::span<const uint8_t>(lvid));
    EXPECT_EQ(area.size(), c.iu_size) << c.what;
    // Writers drop what lies outside.
    udf_lvid_set_size(w, c.num_parts - 1, 5);
    udf_lvid_set_free_space(w, c.num_parts - 1, 5);
  }
}

TEST(SparingTableTest, EntriesAreClippedToTheBuffer) {
  std::vector<uint8_t> spt = zeros(2048);
  std::span<uint8_t> w(spt);
  put_le16(w, SPT_OFF_RT_LEN, 3);
  // An entry is eight bytes, the original location and then the mapped one. The two ranges differ
  // so that swapped halves would show.
  for (int i = 0; i < 3; i++) {
    put_le32(w, SPT_OFF_ENTRIES + 8 * i, 0x100 + i);
    put_le32(w, SPT_OFF_ENTRIES + 8 * i + 4, 0x200 + i);
  }
  ASSERT_EQ(udf_spt_num_entries(spt), 3u);
  EXPECT_EQ(udf_spt_entry(spt, 2).orig, 0x102u);
  EXPECT_EQ(udf_spt_entry(spt, 2).mapped, 0x202u);
  // An index past the table gives a zero entry and is not an error, so callers have to bound their
  // loops by udf_spt_num_entries.
  EXPECT_EQ(udf_spt_entry(spt, 3).orig, 0u);

  put_le16(w, SPT_OFF_RT_LEN, 0xFFFF);
  // The recorded count is cut to the whole entries that fit: (2048 - 56) / 8 = 249. With 60 bytes
  // only half an entry follows the header and the result is 0; 64 bytes hold one. A buffer of 40,
  // shorter than the header, must give 0 as well and not let the subtraction wrap.
  EXPECT_EQ(udf_spt_num_entries(spt), (2048u - 56) / 8);
  EXPECT_EQ(udf_spt_num_entries(std::span<const uint8_t>(spt).first(60)), 0u);
  EXPECT_EQ(udf_spt_num_entries(std::span<const uint8_t>(spt).first(64)), 1u);
  EXPECT_EQ(udf_spt_num_entries(std::span<const uint8_t>(spt).first(40)), 0u);
}

TEST(UsdTest, ExtentsAreClippedToTheBuffer) {
  std::vector<uint8_t> usd = zeros(512);
  std::span<uint8_t> w(usd);
  // The descriptor takes 24 bytes before its extents, so 512 bytes have room for 61. A count of
  // 0xFFFFFFFF is reduced to that, while the count of 2 is used as recorded.
  put_le32(w, USD_OFF_NUM_ADS, 2);
  udf_put_extent_ad(w, USD_OFF_ADS, {4096, 300});
  udf_put_extent_ad(w, USD_OFF_ADS + 8, {2048, 900});
  std::vector<udf_extent_ad> e = udf_usd_extents(usd);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].len, 2048u);
  EXPECT_EQ(e[1].loc, 900u);
  put_le32(w, USD_OFF_NUM_ADS, 0xFFFFFFFF);
  EXPECT_EQ(udf_usd_extents(usd).size(), (512u - 24) / 8);
}

// A VAT file of the UDF 2.00 form with `n` entries (entry i = 1000 + i).
std::vector<uint8_t> vat200(uint32_t n, uint16_t l_iu = 0) {
  // The header length includes the implementation use, and the entries start right behind it: 152
  // + 8 = 160 for the eight bytes that Udf200Form asks for.
  uint16_t l_hd = static_cast<uint16_t>(VAT_HEADER_SIZE + l_iu);
  std::vector<uint8_t> f = zeros(l_hd + 4 * n);
  std::span<uint8_t> w(f);
  put_le16(w, VAT_OFF_L_HD, l_hd);
  put_le16(w, VAT_OFF_L_IU, l_iu);
  udf_set_dstring(w.subspan(VAT_OFF_LV_ID, 128), "vatvol");
  put_le32(w, VAT_OFF_PREV_VAT, UDF_VAT_NO_PREVIOUS);
  put_le32(w, VAT_OFF_NUM_FILES, 5);
  put_le32(w, VAT_OFF_NUM_DIRS, 2);
  put_le16(w, VAT_OFF_MIN_UDF_READ, 0x0150);
  put_le16(w, VAT_OFF_MIN_UDF_WRITE, 0x0201);
  put_le16(w, VAT_OFF_MAX_UDF_WRITE, 0x0201);
  for (uint32_t i = 0; i < n; i++) put_le32(w, l_hd + 4 * i, 1000 + i);
  return f;
}

// A VAT file of the old form with `n` entries and `extra` bytes of slack.
std::vector<uint8_t> vat150(uint32_t n, uint32_t prev, size_t extra = 0) {
  // Here the entries come first and a 36-byte trailer follows: a flag byte, the identifier from
  // offset 1, and the location of the previous table at offset 32. There is no entry count, so the
  // parser has to derive it from the position of the trailer.
  std::vector<uint8_t> f = zeros(4 * n + 36 + extra);
  std::span<uint8_t> w(f);
  for (uint32_t i = 0; i < n; i++) put_le32(w, 4 * i, 2000 + i);
  memcpy(f.data() + 4 * n + 1, UDF_ID_VAT_TRAILER, 22);
  put_le32(w, 4 * n + 32, prev);
  return f;
}

TEST(VatTest, Udf200Form) {
  std::vector<uint8_t> f = vat200(3, 8);
  udf_vat v;
  // The file type selects the form: UDF_ICB_FILETYPE_VAT means the header is expected, and the
  // tests of the old form pass 0.
  ASSERT_EQ(udf_parse_vat(f, UDF_ICB_FILETYPE_VAT, &v), 0);
  EXPECT_TRUE(v.has_header);
  EXPECT_EQ(v.l_hd, 160);
  EXPECT_EQ(v.impl_use.size(), 8u);
  EXPECT_EQ(v.lv_id.size(), 128u);
  // The identifier is the raw 128-byte dstring, so its first character stands behind the
  // compression identifier.
  EXPECT_EQ(v.lv_id[1], 'v');
  EXPECT_EQ(v.num_files, 5u);
  EXPECT_EQ(v.num_dirs, 2u);
  EXPECT_EQ(v.min_udf_read, 0x0150);
  EXPECT_EQ(v.max_udf_write, 0x0201);
  EXPECT_EQ(v.prev_vat, UDF_VAT_NO_PREVIOUS);
  ASSERT_EQ(v.num_entries, 3u);
  EXPECT_EQ(udf_vat_entry(v, 0), 1000u);
  EXPECT_EQ(udf_vat_entry(v, 2), 1002u);
  // An index beyond the table reads as an unused entry, so a block address that is too large has
  // no mapping.
  EXPECT_EQ(udf_vat_entry(v, 3), UDF_VAT_ENTRY_UNUSED);
  // Bytes that do not make a whole entry are not one.
  f.push_back(0x11);
  ASSERT_EQ(udf_parse_vat(f, UDF_ICB_FILETYPE_VAT, &v), 0);
  EXPECT_EQ(v.num_entries, 3u);
}

TEST(VatTest, OldForm) {
  // 44 bytes: two entries, trailer at offset 8.
  std::vector<uint8_t> f = vat150(2, 77);
  ASSERT_EQ(f.size(), 44u);
  udf_vat v;
  ASSERT_EQ(udf_parse_vat(f, 0, &v), 0);
  EXPECT_FALSE(v.has_header);
  ASSERT_EQ(v.num_entries, 2u);
  // The trailer is a view into the file, at 4 x 2 = 8. Its address shows where the parser found
  // it.
  EXPECT_EQ(v.trailer_id.data(), f.data() + 8);
  EXPECT_EQ(v.prev_vat, 77u);
  EXPECT_EQ(udf_vat_entry(v, 1), 2001u);
  // The trailer sits at a multiple of 4 even when slack follows it.
  f = vat150(2, 78, 3);
  ASSERT_EQ(udf_parse_vat(f, 0, &v), 0);
  EXPECT_EQ(v.num_entries, 2u);
  EXPECT_EQ(v.prev_vat, 78u);
  // Only the trailer: an empty table.
  f = vat150(0, 1);
  ASSERT_EQ(udf_parse_vat(f, 0, &v), 0);
  EXPECT_EQ(v.num_entries, 0u);
}

TEST(VatTest, MalformedOrForeignFilesAreRefused) {
  // EINVAL is for a file too short or with lengths that contradict each other, ENOENT for one of
  // sufficient size without the trailer identifier, so a caller can tell a damaged table from a
  // file that is none.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint8_t type;
    int err;
  } cases[] = {
      {"header length past the file", vat200(0), UDF_ICB_FILETYPE_VAT, EINVAL},
      {"header length below the fields", vat200(4), UDF_ICB_FILETYPE_VAT,
       EINVAL},
      {"implementation use past the header", vat200(4), UDF_ICB_FILETYPE_VAT,
       EINVAL},
      {"shorter than a header", zeros(100), UDF_ICB_FILETYPE_VAT, EINVAL},
      {"shorter than a trailer", zeros(35), 0, EINVAL},
      {"empty", {}, 0, EINVAL},
      {"no trailer identifier", zeros(44), 0, ENOENT},
      {"trailer identifier one off", vat150(2, 0, 0), 0, ENOENT},
  };
  cases[7].file[8 + 1 + 21] ^= 1;  // last compared character
  // These lines address rows by number, so the order of the table above matters. An empty table is
  // 152 bytes long, which makes 153 the smallest header length past its end. In row 2 one byte of
  // implementation use does not fit a header of 152.
  put_le16(std::span<uint8_t>(cases[0].file), VAT_OFF_L_HD, 153);
  put_le16(std::span<uint8_t>(cases[1].file), VAT_OFF_L_HD, 100);
  put_le16(std::span<uint8_t>(cases[2].file), VAT_OFF_L_IU, 1);
  for (const Case& c : cases) {
    udf_vat v;
    // The 99 stands for the result of an earlier parse; after a refusal no entries may be left to
    // look up.
    v.num_entries = 99;
    EXPECT_EQ(udf_parse_vat(c.file, c.type, &v), c.err) << c.what;
    EXPECT_EQ(v.num_entries, 0u) << c.what;
  }
}

TEST(VrsTest, StructureDescriptors) {
  // Filling with 0xFF shows that the zeros checked at the type byte, after the version and at the
  // very end were written by the function.
  std::vector<uint8_t> s(2048, 0xFF);
  ASSERT_EQ(udf_put_vrs_descriptor(s, VRS_ID_NSR03), 0);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(std::string(s.begin() + 1, s.begin() + 6), "NSR03");
  EXPECT_EQ(s[6], 1);
  EXPECT_EQ(s[7], 0);
  EXPECT_EQ(s[2047], 0);
  // A descriptor takes 2048 bytes and its identifier exactly five characters, so 512 bytes and the
  // four of "NSR0" are both refused.
  std::vector<uint8_t> small(512);
  EXPECT_EQ(udf_put_vrs_descriptor(small, VRS_ID_BEA01), EINVAL);
  EXPECT_EQ(udf_put_vrs_descriptor(s, "NSR0"), EINVAL);
}

// --- Images made by independent tools -------------------------------------

struct MkudffsCase {
  const char* media;
  uint16_t udfrev;
  uint32_t blocksize;
  const char* extra = "";  // further mkudffs options
  const char* tag = "";    // names the extra options in the test name
};

// mkudffs wants the revision in dotted form. The hex digits are read as decimal ones: 0x0150
// becomes "1.50" and 0x0201 becomes "2.01".
std::string rev_arg(uint16_t rev) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x.%02x", rev >> 8, rev & 0xFF);
  return buf;
}

class MkudffsImageTest : public testing::TestWithParam<MkudffsCase> {};

// Every descriptor of the image parses consistently, and the volume the
// anchor leads to holds what mkudffs was asked to make.
TEST_P(MkudffsImageTest, DescriptorsParseConsistently) {
  const MkudffsCase& c = GetParam();
  if (image_find_tool("mkudffs").empty())
    GTEST_SKIP() << "mkudffs (udftools) is not installed";
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir.path() + "/udf.img", log;
  std::string args = std::string("--media-type=") + c.media +
                     " --udfrev=" + rev_arg(c.udfrev) +
                     " --blocksize=" + std::to_string(c.blocksize) +
                     " --vid=VolName --lvid=LogVolName --fsid=FileSetName " +
                     c.extra;
  ASSERT_EQ(image_make_mkudffs(path, args, 3000, &log), 0) << log;
  image_udf img;
  ASSERT_EQ(image_read_file(path, &img.bytes), 0);
  // The block size is not taken from the image; it has to be set before the walk and before
  // opening, as block addresses mean nothing without it.
  img.block_size = c.blocksize;

  image_udf_stats stats;
  // This pass counts descriptors by tag over the image, while image_udf_open follows the volume
  // from its anchor. The lower bounds are all that is fixed here, since structures can be recorded
  // more than once.
  image_udf_check_all_descriptors(img, &stats);
  EXPECT_GE(stats.count[TAGID_AVDP], 1u);
  EXPECT_GE(stats.count[TAGID_PVD], 1u);
  EXPECT_GE(stats.count[TAGID_LVD], 1u);
  EXPECT_GE(stats.count[TAGID_PD], 1u);
  EXPECT_GE(stats.count[TAGID_TD], 1u);
  EXPECT_GE(stats.count[TAGID_LVID], 1u);
  EXPECT_GE(stats.count[TAGID_FSD], 1u);
  EXPECT_GE(stats.count[TAGID_FE] + stats.count[TAGID_EFE], 1u);

  std::string err;
  ASSERT_TRUE(image_udf_open(&img, &err)) << err;
  EXPECT_EQ(image_udf_dstring(udf_desc_field(img.pvd, PVD_OFF_VOL_ID, 32)),
            "VolName");
  EXPECT_EQ(image_udf_dstring(udf_desc_field(img.lvd, LVD_OFF_LV_ID, 128)),
            "LogVolName");
  EXPECT_EQ(get_le32(img.lvd, LVD_OFF_LB_SIZE), c.blocksize);
  EXPECT_EQ(get_le16(img.lvd, LVD_OFF_UDF_REVISION), c.udfrev);
  EXPECT_TRUE(udf_regid_is(img.lvd, LVD_OFF_DOMAIN_ID, UDF_ID_DOMAIN));
  EXPECT_TRUE(udf_pd_contents_is_nsr(img.pd));
  // The sum is made in 64 bits, so a start and length that wrap in 32 bits cannot pass as lying
  // inside the 3000 blocks.
  EXPECT_LE(uint64_t{get_le32(img.pd, PD_OFF_START)} +
                get_le32(img.pd, PD_OFF_LENGTH),
            3000u);

  // The maps this media type gets.
  std::vector<int> kinds;
  // A cdr image has a virtual map on top of the physical one, and cdrw a sparable map in its
  // place. Each map names the same partition number, because the volume has one partition and the
  // maps are different views of it.
  for (const udf_pmap& m : img.maps) kinds.push_back(m.kind);
  ASSERT_EQ(img.maps.size(), get_le32(img.lvd, LVD_OFF_NUM_PART_MAPS));
  if (std::string(c.media) == "cdr")
    EXPECT_EQ(kinds, (std::vector<int>{UDF_PART_MAP_PHYS, UDF_PART_MAP_VIRTUAL}));
  else if (std::string(c.media) == "cdrw")
    EXPECT_EQ(kinds, (std::vector<int>{UDF_PART_MAP_SPARABLE}));
  else
    EXPECT_EQ(kinds, (std::vector<int>{UDF_PART_MAP_PHYS}));
  for (const udf_pmap& m : img.maps)
    EXPECT_EQ(m.part_num, get_le16(img.pd, PD_OFF_PART_NUM));

  // The partition's space: bitmaps of one bit per block, tables of
  // extents inside the partition.
  unsigned spaces = 0;
  for (size_t which : {PD_OFF_UNALLOC_TABLE, PD_OFF_UNALLOC_BITMAP,
                       PD_OFF_FREED_TABLE, PD_OFF_FREED_BITMAP}) {
    // A length of 0 means that the structure is not recorded. Its location is relative to the
    // partition, so the partition start is added to get a block of the image.
    udf_ad space = udf_pd_space(img.pd, which);
    if (space.len == 0) continue;
    spaces++;
    std::span<const uint8_t> d =
        image_udf_descriptor(img, uint64_t{img.part_start} + space.lb_num);
    if (which == PD_OFF_UNALLOC_BITMAP || which == PD_OFF_FREED_BITMAP) {
      ASSERT_EQ(udf_check_tag_id(d, TAGID_SBD), 0) << which;
      EXPECT_EQ(udf_sbd_num_bits(d), img.part_length);
      // One bit per block, rounded up to whole bytes: 3 blocks need 1 byte and 9 need 2. The
      // bitmap and its fixed header also have to fit the extent the partition descriptor gives.
      EXPECT_EQ(udf_sbd_bitmap(d).size(), (img.part_length + 7) / 8);
      EXPECT_LE(udf_sbd_num_bytes(d) + SBD_FIXED_SIZE, space.len);
    } else {
      ASSERT_EQ(udf_check_tag_id(d, TAGID_USE), 0) << which;
      int type = udf_icb_alloc_type(udf_get_icb_tag(d).flags);
      udf_ad_cursor cur;
      udf_ad_cursor_init(&cur, udf_use_ads(d), type, 0);
      udf_ad ad;
      unsigned n = 0;
      while (udf_ad_next(&cur, &ad) == 0) {
        n++;
        EXPECT_LE(uint64_t{ad.lb_num} + ad.len / c.blocksize,
                  img.part_length);
      }
      EXPECT_GE(n, 1u);
      // The cursor stops on its first nonzero return. If the entries it gave fill the recorded
      // length, it ended with the area and not at an entry it could not read.
      EXPECT_EQ(n * udf_ad_size(type), udf_use_l_ad(d));
    }
  }
  // The cdr images record no space structure, and the others exactly one, in the kind the --space
  // option selects.
  EXPECT_EQ(spaces, std::string(c.media) == "cdr" ? 0u : 1u);

  // Sparing tables: every location holds a table whose entries all lie
  // inside it.
  for (const udf_pmap& m : img.maps) {
    if (m.kind != UDF_PART_MAP_SPARABLE) continue;
    std::vector<uint32_t> locs = udf_spmap_table_locs(m);
    ASSERT_FALSE(locs.empty());
    for (uint32_t loc : locs) {
      std::span<const uint8_t> spt = image_udf_descriptor(img, loc);
      ASSERT_EQ(udf_check_tag_id(spt, TAGID_SPARING_TABLE), 0) << loc;
      EXPECT_EQ(udf_check_tag_crc(spt), 0) << loc;
      EXPECT_TRUE(udf_regid_is(spt, SPT_OFF_SPARING_ID, UDF_ID_SPARING_TABLE));
      // The reader clips the count to the buffer, so equality with the recorded count shows that
      // the whole table was read.
      EXPECT_EQ(udf_spt_num_entries(spt), get_le16(spt, SPT_OFF_RT_LEN));
      EXPECT_LE(56 + 8 * udf_spt_num_entries(spt), udf_spmap_table_size(m));
    }
  }

  // Integrity: one entry per map, UDF's implementation use, closed.
  std::span<const uint8_t> lvid =
      image_udf_descriptor(img, udf_lvd_integrity_seq(img.lvd).loc);
  ASSERT_EQ(udf_check_tag_id(lvid, TAGID_LVID), 0);
  EXPECT_EQ(udf_check_tag_crc(lvid), 0);
  EXPECT_EQ(udf_lvid_num_parts(lvid), img.maps.size());
  EXPECT_EQ(udf_lvid_parts_present(lvid), img.maps.size());
  udf_lvid_iu iu;
  ASSERT_EQ(udf_lvid_get_iu(lvid, &iu), 0);
  // The root is the one directory of a fresh volume, and mkudffs counts it.
  EXPECT_EQ(iu.num_dirs, 1u);
  EXPECT_LE(iu.min_udf_read, iu.min_udf_write);
  EXPECT_EQ(iu.min_udf_write, c.udfrev);
  EXPECT_GE(iu.max_udf_write, iu.min_udf_write);

  // The VAT of a CD-R, found at the end of the recorded area.
  if (img.vat_found) {
    EXPECT_GT(img.vat.num_entries, 0u);
    // The form of the table depends on the revision: the header came with 2.00, and the 1.50 image
    // has the trailer instead. That covers both branches of udf_parse_vat on real images.
    EXPECT_EQ(img.vat.has_header, c.udfrev >= 0x0200);
    if (img.vat.has_header) {
      EXPECT_EQ(image_udf_dstring(img.vat.lv_id), "LogVolName");
      EXPECT_EQ(img.vat.num_dirs, 1u);
    }
  }
  EXPECT_EQ(img.vat_found, std::string(c.media) == "cdr");

  // The file set, through whatever mapping its partition reference names.
  udf_ad fsd_loc = udf_lvd_fsd_loc(img.lvd);
  std::span<const uint8_t> fsd =
      image_udf_block(img, fsd_loc.part, fsd_loc.lb_num);
  ASSERT_EQ(udf_check_tag_id(fsd, TAGID_FSD), 0);
  EXPECT_EQ(udf_check_tag_crc(fsd), 0);
  EXPECT_EQ(image_udf_dstring(udf_desc_field(fsd, FSD_OFF_FILESET_ID, 32)),
            "FileSetName");
  EXPECT_EQ(image_udf_dstring(udf_desc_field(fsd, FSD_OFF_LV_ID, 128)),
            "LogVolName");

  // The root directory: an entry of file type 4 whose data begins with
  // the parent FID.
  udf_ad root = udf_fsd_root_icb(fsd);
  std::span<const uint8_t> fe = image_udf_block(img, root.part, root.lb_num);
  uint16_t id = udf_tag_id(fe);
  ASSERT_TRUE(id == TAGID_FE || id == TAGID_EFE) << id;
  // Revision 2.00 and later use extended file entries unless --noefe is given; the last case of
  // the list exists for that exception.
  EXPECT_EQ(id == TAGID_EFE,
            c.udfrev >= 0x0200 && !strstr(c.extra, "--noefe"));
  EXPECT_EQ(udf_check_tag_crc(fe), 0);
  EXPECT_TRUE(udf_fentry_fits(fe));
  EXPECT_EQ(udf_get_icb_tag(fe).file_type, UDF_ICB_FILETYPE_DIRECTORY);
  std::vector<uint8_t> data;
  // The partition reference of the root is passed on because short allocation descriptors carry a
  // block number but no partition.
  ASSERT_TRUE(image_udf_file_data(img, fe, root.part, &data, &err)) << err;
  std::vector<image_udf_fid> fids;
  ASSERT_TRUE(image_udf_fids(data, &fids, &err)) << err;
  // The list is indexed right after this, so an empty directory has to end the test. The parent
  // entry is flagged as a directory too, and it is expected first.
  ASSERT_GE(fids.size(), 1u);
  EXPECT_TRUE(fids[0].characteristics & UDF_FID_PARENT);
  EXPECT_TRUE(fids[0].characteristics & UDF_FID_DIRECTORY);
}

// gtest requires unique names made of letters, digits and underscores, so the options cannot be
// used as they are. The long_ad row becomes "hd_0201_2048_long_ad"; without the tag it would
// collide with the two freed-space rows of the same revision and block size.
std::string mkudffs_case_name(const testing::TestParamInfo<MkudffsCase>& p) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s_%04x_%u%s", p.param.media, p.param.udfrev,
           p.param.blocksize, p.param.tag);
  return buf;
}

// The first rows vary medium, revision and block size; the last five keep to "hd" and vary how
// space and file data are described. A new row with options of its own needs a `tag`, or its name
// may repeat an existing one.
INSTANTIATE_TEST_SUITE_P(
    Mkudffs, MkudffsImageTest,
    testing::Values(MkudffsCase{"hd", 0x0102, 512},
                    MkudffsCase{"hd", 0x0150, 2048},
                    MkudffsCase{"hd", 0x0201, 4096},
                    MkudffsCase{"hd", 0x0201, 512},
                    MkudffsCase{"dvdram", 0x0102, 2048},
                    MkudffsCase{"dvdram", 0x0201, 2048},
                    MkudffsCase{"cdrw", 0x0150, 2048},
                    MkudffsCase{"cdrw", 0x0201, 512},
                    MkudffsCase{"cdrw", 0x0201, 4096},
                    MkudffsCase{"cdr", 0x0150, 2048},
                    MkudffsCase{"cdr", 0x0201, 2048},
                    MkudffsCase{"cdr", 0x0201, 4096},
                    MkudffsCase{"hd", 0x0201, 2048, "--ad=long", "_long_ad"},
                    MkudffsCase{"hd", 0x0150, 2048,
                                "--ad=short --space=unalloctable",
                                "_short_ad_unalloc_table"},
                    MkudffsCase{"hd", 0x0201, 2048, "--space=freedbitmap",
                                "_freed_bitmap"},
                    MkudffsCase{"hd", 0x0201, 2048,
                                "--space=freedtable --ad=long",
                                "_freed_table_long_ad"},
                    MkudffsCase{"hd", 0x0201, 512, "--noefe", "_noefe"}),
    mkudffs_case_name);

}  // namespace
