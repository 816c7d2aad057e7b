// Extent lists, space bitmap conversions, block placement and release.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "udf/file/udf_space_bitmap.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

constexpr uint32_t B = 2048;
constexpr uint8_t REC = UDF_EXT_RECORDED;
constexpr uint8_t ALC = UDF_EXT_ALLOCATED;
constexpr uint8_t FRE = UDF_EXT_FREE;
constexpr uint32_t MAXB = UDF_EXT_LEN_MASK / B * B;  // longest extent

// An extent as compared in the tests.
struct ext {
  uint32_t len;
  uint32_t lb;
  uint16_t vpart;
  uint8_t type;
  bool operator==(const ext&) const = default;
};
void PrintTo(const ext& e, std::ostream* os) {
  *os << "{" << e.len << ", " << e.lb << ", " << e.vpart << ", "
      << int{e.type} << "}";
}

udf_alloc_list make_list(const std::vector<ext>& v) {
  udf_alloc_list l;
  for (const ext& e : v) l.push_back({e.len, e.lb, e.vpart, e.type});
  return l;
}
std::vector<ext> dump(const udf_alloc_list& l) {
  std::vector<ext> v;
  for (const udf_allocentry& e : l)
    v.push_back({e.len, e.lb_num, e.vpart_num, e.type});
  return v;
}

// A space bitmap descriptor of `bits` bits with the given bitmap bytes;
// num_bytes is recorded as given (it may lie).
std::vector<uint8_t> make_sbd(uint32_t bits, uint32_t num_bytes,
                              const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> d(SBD_FIXED_SIZE + bytes.size(), 0);
  put_le16(std::span<uint8_t>(d), 0, TAGID_SBD);
  put_le32(std::span<uint8_t>(d), SBD_OFF_NUM_BITS, bits);
  put_le32(std::span<uint8_t>(d), SBD_OFF_NUM_BYTES, num_bytes);
  std::copy(bytes.begin(), bytes.end(), d.begin() + SBD_FIXED_SIZE);
  return d;
}

// ---------------------------------------------------------------------------
// Extent lists
// ---------------------------------------------------------------------------

TEST(BmapExtentListTest, Merge) {
  struct {
    const char* what;
    std::vector<ext> in, out;
  } cases[] = {
      {"contiguous recorded", {{2 * B, 10, 0, REC}, {3 * B, 12, 0, REC}},
       {{5 * B, 10, 0, REC}}},
      {"recorded with a gap",
       {{2 * B, 10, 0, REC}, {3 * B, 13, 0, REC}},
       {{2 * B, 10, 0, REC}, {3 * B, 13, 0, REC}}},
      {"recorded on another partition",
       {{2 * B, 10, 0, REC}, {3 * B, 12, 1, REC}},
       {{2 * B, 10, 0, REC}, {3 * B, 12, 1, REC}}},
      {"free extents merge whatever their blocks",
       {{2 * B, 10, 0, FRE}, {3 * B, 99, 1, FRE}, {B, 0, 0, FRE}},
       {{6 * B, 10, 0, FRE}}},
      {"allocated extents never merge",
       {{2 * B, 10, 0, ALC}, {3 * B, 12, 0, ALC}},
       {{2 * B, 10, 0, ALC}, {3 * B, 12, 0, ALC}}},
      {"different types",
       {{2 * B, 10, 0, REC}, {3 * B, 12, 0, FRE}},
       {{2 * B, 10, 0, REC}, {3 * B, 12, 0, FRE}}},
      {"sum beyond the longest extent",
       {{MAXB, 0, 0, FRE}, {B, 0, 0, FRE}, {B, 0, 0, FRE}},
       {{MAXB, 0, 0, FRE}, {2 * B, 0, 0, FRE}}},
      {"zero-length extents are dropped and their neighbours meet",
       {{0, 5, 0, ALC}, {B, 1, 0, REC}, {0, 7, 0, FRE}, {B, 2, 0, REC},
        {0, 9, 0, ALC}},
       {{2 * B, 1, 0, REC}}},
      {"a short last block of a file is kept",
       {{B, 1, 0, REC}, {100, 2, 0, REC}}, {{B + 100, 1, 0, REC}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udf_alloc_list l = make_list(c.in);
    EXPECT_EQ(udf_merge_extents(&l, B), 0);
    EXPECT_EQ(dump(l), c.out);
  }
  udf_alloc_list l;
  EXPECT_EQ(udf_merge_extents(&l, 0), EINVAL);
}

TEST(BmapExtentListTest, Split) {
  struct {
    const char* what;
    std::vector<ext> in;
    uint64_t offset;
    std::vector<ext> out;
  } cases[] = {
      {"inside an extent, at a block boundary",
       {{4 * B, 10, 1, REC}}, 3 * B,
       {{3 * B, 10, 1, REC}, {B, 13, 1, REC}}},
      {"inside a block: the boundary goes to the block's start",
       {{B, 5, 0, FRE}, {4 * B, 10, 0, ALC}}, 3 * B + 7,
       {{B, 5, 0, FRE}, {2 * B, 10, 0, ALC}, {2 * B, 12, 0, ALC}}},
      {"inside the first block of an extent: no change",
       {{B, 5, 0, REC}, {4 * B, 10, 0, REC}}, B + 100,
       {{B, 5, 0, REC}, {4 * B, 10, 0, REC}}},
      {"at the end: no change", {{B, 5, 0, REC}}, B, {{B, 5, 0, REC}}},
      {"past the end: the short last block is filled, then free space",
       {{100, 5, 0, REC}}, 3 * B + 1,
       {{B, 5, 0, REC}, {2 * B + 1, 0, 0, FRE}}},
      {"past the end, inside the last block", {{100, 5, 0, REC}}, 300,
       {{300, 5, 0, REC}}},
      {"an empty list grows in extents of whole blocks", {},
       uint64_t{MAXB} * 2 + B,
       {{MAXB, 0, 0, FRE}, {MAXB, 0, 0, FRE}, {B, 0, 0, FRE}}},
      {"zero-length extents are stepped over",
       {{0, 1, 0, REC}, {2 * B, 8, 0, REC}, {0, 2, 0, REC}}, B,
       {{0, 1, 0, REC}, {B, 8, 0, REC}, {B, 9, 0, REC}, {0, 2, 0, REC}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udf_alloc_list l = make_list(c.in);
    EXPECT_EQ(udf_split_extent_list(&l, B, c.offset), 0);
    EXPECT_EQ(dump(l), c.out);
  }
  // An offset no partition can address (a damaged file length) is refused
  // before any extent is made for it.
  udf_alloc_list l;
  EXPECT_EQ(udf_split_extent_list(&l, B, (uint64_t{1} << 32) * B + B), EINVAL);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(udf_split_extent_list(&l, 0, B), EINVAL);
  EXPECT_EQ(udf_split_extent_list(&l, UDF_EXT_LEN_MASK + 1u, B), EINVAL);
}

TEST(BmapExtentListTest, MarkRangeAcrossExtents) {
  struct {
    const char* what;
    uint64_t start, len;
    std::vector<ext> out;
    size_t first, count;  // the range handed back, as list indices
  } cases[] = {
      {"overlapping three extents in part", 5 * B, 20 * B,
       {{5 * B, 100, 0, REC}, {5 * B, 105, 0, FRE}, {10 * B, 0, 0, FRE},
        {5 * B, 300, 0, FRE}, {5 * B, 305, 0, REC}},
       1, 3},
      {"exactly one extent", 10 * B, 10 * B,
       {{10 * B, 100, 0, REC}, {10 * B, 0, 0, FRE}, {10 * B, 300, 0, REC}},
       1, 1},
      {"inside one extent", 2 * B, 3 * B,
       {{2 * B, 100, 0, REC}, {3 * B, 102, 0, FRE}, {5 * B, 105, 0, REC},
        {10 * B, 0, 0, FRE}, {10 * B, 300, 0, REC}},
       1, 1},
      {"an empty range marks nothing", 5 * B, 0,
       {{5 * B, 100, 0, REC}, {5 * B, 105, 0, REC}, {10 * B, 0, 0, FRE},
        {10 * B, 300, 0, REC}},
       1, 0},
      {"past the end: the list grows to the range", 28 * B, 4 * B,
       {{10 * B, 100, 0, REC}, {10 * B, 0, 0, FRE}, {8 * B, 300, 0, REC},
        {2 * B, 308, 0, FRE}, {2 * B, 0, 0, FRE}},
       3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    udf_alloc_list l = make_list(
        {{10 * B, 100, 0, REC}, {10 * B, 0, 0, FRE}, {10 * B, 300, 0, REC}});
    udf_alloc_list::iterator first, end;
    ASSERT_EQ(udf_mark_extent_range(&l, B, c.start, c.len, FRE, &first, &end),
              0);
    EXPECT_EQ(dump(l), c.out);
    EXPECT_EQ(std::distance(l.begin(), first), static_cast<long>(c.first));
    EXPECT_EQ(std::distance(first, end), static_cast<long>(c.count));
  }
}

TEST(BmapExtentListTest, RangeAllocated) {
  struct {
    uint64_t start, end;
    int allocated;
  } cases[] = {
      {0, 20 * B, 1},          // recorded, then allocated
      {3 * B, 12 * B, 1},
      {15 * B, 25 * B, 0},     // reaches into the free extent
      {19 * B, 19 * B + 1, 1}, // the last allocated block
      {29 * B, 31 * B, 0},     // past the end: grown as free space
      {7 * B, 7 * B, 1},       // nothing to ask about
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    udf_alloc_list l = make_list(
        {{10 * B, 100, 0, REC}, {10 * B, 0, 0, ALC}, {10 * B, 0, 0, FRE}});
    int allocated = -1;
    ASSERT_EQ(udf_extent_range_allocated(&l, B, c.start, c.end, &allocated),
              0);
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_EQ(udf_extent_list_length(l), std::max<uint64_t>(30 * B, c.end));
  }
}

// ---------------------------------------------------------------------------
// Space bitmaps
// ---------------------------------------------------------------------------

TEST(BmapBitmapTest, ToFreeList) {
  struct {
    const char* what;
    uint32_t bits, num_bytes;
    std::vector<uint8_t> bytes;
    uint64_t part_blocks;
    std::vector<ext> out;
    uint64_t free_blocks;
  } cases[] = {
      {"nine bits, only the last free", 9, 2, {0x00, 0x01}, 100,
       {{8 * B, 0, 0, REC}, {B, 8, 0, FRE}}, 1},
      {"blocks 0, 2 and 9 free", 10, 2, {0x05, 0x02}, 100,
       {{B, 0, 0, FRE}, {B, 1, 0, REC}, {B, 2, 0, FRE}, {6 * B, 3, 0, REC},
        {B, 9, 0, FRE}},
       3},
      {"padding bits beyond the count are not blocks", 12, 2, {0xFF, 0xFF},
       100, {{12 * B, 0, 0, FRE}}, 12},
      {"first and last bit of a byte", 8, 1, {0x81}, 100,
       {{B, 0, 0, FRE}, {6 * B, 1, 0, REC}, {B, 7, 0, FRE}}, 2},
      {"bitmap shorter than its bit count: only the bits held", 64, 2,
       {0xF0, 0x0F}, 100, {{4 * B, 0, 0, REC}, {8 * B, 4, 0, FRE},
                           {4 * B, 12, 0, REC}},
       8},
      {"byte count beyond the descriptor", 64, 4000, {0xFF}, 100,
       {{8 * B, 0, 0, FRE}}, 8},
      {"bitmap longer than the partition", 16, 2, {0xFF, 0xFF}, 5,
       {{5 * B, 0, 0, FRE}}, 5},
      {"no bits", 0, 0, {}, 100, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> sbd = make_sbd(c.bits, c.num_bytes, c.bytes);
    udf_alloc_list l = make_list({{B, 77, 0, REC}});  // replaced
    uint64_t free_bytes = 1;
    ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, B, c.part_blocks, &free_bytes),
              0);
    EXPECT_EQ(dump(l), c.out);
    EXPECT_EQ(free_bytes, c.free_blocks * B);
  }
  // A descriptor cut before its header has no bits.
  std::vector<uint8_t> cut(10, 0xFF);
  udf_alloc_list l;
  uint64_t free_bytes = 1;
  EXPECT_EQ(udf_bitmap_to_freelist(&l, cut, B, 100, &free_bytes), 0);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(free_bytes, 0u);
}

TEST(BmapBitmapTest, LongRunsAreSplitIntoExtents) {
  // 2 * 524287 + 3 blocks free: longer than one extent can be.
  const uint32_t run = MAXB / B;
  const uint32_t bits = 2 * run + 3;
  const uint32_t bytes = (bits + 7) / 8;
  std::vector<uint8_t> sbd =
      make_sbd(bits, bytes, std::vector<uint8_t>(bytes, 0xFF));
  udf_alloc_list l;
  uint64_t free_bytes;
  ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, B, bits, &free_bytes), 0);
  EXPECT_EQ(dump(l), (std::vector<ext>{{MAXB, 0, 0, FRE},
                                       {MAXB, run, 0, FRE},
                                       {3 * B, 2 * run, 0, FRE}}));
  EXPECT_EQ(free_bytes, uint64_t{bits} * B);
}

// The free list a bitmap gives, found one bit at a time: the model the
// word-at-a-time scan is held to.
std::vector<ext> bitwise_free_list(const std::vector<uint8_t>& bytes,
                                   uint64_t nbits, uint32_t lb_size) {
  const uint64_t run_max = udf_extent_max_len(lb_size) / lb_size;
  auto bit = [&](uint64_t b) { return (bytes[b / 8] >> (b % 8)) & 1; };
  std::vector<ext> v;
  for (uint64_t b = 0; b < nbits;) {
    uint64_t e = b + 1;
    while (e < nbits && e - b < run_max && bit(e) == bit(b)) e++;
    v.push_back({static_cast<uint32_t>((e - b) * lb_size),
                 static_cast<uint32_t>(b), 0, bit(b) ? FRE : REC});
    b = e;
  }
  return v;
}

// Bitmaps of five words, all free, all used and mixed, with one bit of
// the other kind at every position, a run ending at every position, and
// every bit count from none to all (so that the last word is cut at
// every point, also inside a byte), each converted and compared with the
// bit-at-a-time model; and block sizes that make runs of at most 1, 3 and
// 64 blocks split where the model splits them.
TEST(BmapBitmapTest, WordScanMatchesABitAtATimeScan) {
  constexpr uint64_t kBits = 5 * 64;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> maps;
  maps.push_back({"all free", std::vector<uint8_t>(kBits / 8, 0xFF)});
  maps.push_back({"all used", std::vector<uint8_t>(kBits / 8, 0x00)});
  std::vector<uint8_t> mixed(kBits / 8);
  for (size_t i = 0; i < mixed.size(); i++)
    mixed[i] = static_cast<uint8_t>(i * 37 + (i >> 3) * 11);
  mixed[8] = mixed[9] = 0xFF;  // a whole free and a whole used word
  for (int i = 16; i < 24; i++) mixed[i] = 0;
  maps.push_back({"mixed", mixed});
  for (uint64_t at = 0; at < kBits; at++) {
    for (uint8_t fill : {0x00, 0xFF}) {
      std::vector<uint8_t> one(kBits / 8, fill);
      one[at / 8] ^= static_cast<uint8_t>(1u << (at % 8));
      maps.push_back({"one bit flipped at " + std::to_string(at), one});
      std::vector<uint8_t> run(kBits / 8, fill);
      for (uint64_t b = 0; b < at; b++)
        run[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
      maps.push_back({"a run ending at " + std::to_string(at), run});
    }
  }
  const uint32_t sizes[] = {B, UDF_EXT_LEN_MASK, UDF_EXT_LEN_MASK / 3,
                            UDF_EXT_LEN_MASK / 64};
  size_t wrong = 0;
  for (const auto& [what, bytes] : maps) {
    for (uint32_t lb_size : sizes) {
      for (uint64_t nbits = 0; nbits <= kBits; nbits++) {
        // Only the whole map is tried at every block size and with a
        // shorter descriptor; cut maps at the usual one.
        if (lb_size != B && nbits != kBits) continue;
        std::vector<uint8_t> sbd = make_sbd(static_cast<uint32_t>(nbits),
                                            kBits / 8, bytes);
        udf_alloc_list l;
        uint64_t free_bytes = 0;
        ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, lb_size, kBits, &free_bytes),
                  0);
        std::vector<ext> want = bitwise_free_list(bytes, nbits, lb_size);
        uint64_t want_free = 0;
        for (const ext& e : want)
          if (e.type == FRE) want_free += e.len;
        if (dump(l) != want || free_bytes != want_free) {
          if (wrong++ < 5)
            ADD_FAILURE() << what << ", " << nbits << " bits, block size "
                          << lb_size << ": " << testing::PrintToString(dump(l))
                          << " against " << testing::PrintToString(want);
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);

  // A descriptor that holds fewer bytes than a word: the last word is
  // read only as far as the bytes go.
  for (size_t held = 1; held < 8; held++) {
    SCOPED_TRACE(held);
    std::vector<uint8_t> bytes(held, 0xFF);
    std::vector<uint8_t> sbd = make_sbd(64, 8, bytes);
    udf_alloc_list l;
    uint64_t free_bytes = 0;
    ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, B, 64, &free_bytes), 0);
    EXPECT_EQ(dump(l), bitwise_free_list(bytes, held * 8, B));
  }
}

TEST(BmapBitmapTest, RoundTrip) {
  // Patterns with runs of every length, edge bits, and a last byte that
  // is only partly used.
  const std::vector<std::vector<uint8_t>> patterns = {
      {0x00, 0x00, 0x00},
      {0xFF, 0xFF, 0x0F},
      {0x01, 0x80, 0x08},
      {0x5A, 0xC3, 0x07},
      {0xFE, 0x7F, 0x0E},
  };
  for (const auto& bytes : patterns) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    std::vector<uint8_t> sbd = make_sbd(20, 3, bytes);
    udf_alloc_list l;
    uint64_t free_bytes;
    ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, B, 20, &free_bytes), 0);
    std::vector<uint8_t> back = make_sbd(20, 3, {0xAA, 0x55, 0x0A});
    ASSERT_EQ(udf_freelist_to_bitmap(&l, back, B), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + SBD_OFF_BITMAP, back.end()),
              bytes);
  }
}

TEST(BmapBitmapTest, ShortBitmapRoundTripKeepsTheBlocksBeyondInUse) {
  // The partition has 100 blocks, its bitmap only 12 bits: the list covers
  // the bitmap, and writing it back fits the same bitmap.
  std::vector<uint8_t> sbd = make_sbd(12, 2, {0xF0, 0x0F});
  udf_alloc_list l;
  uint64_t free_bytes;
  ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, B, 100, &free_bytes), 0);
  EXPECT_EQ(udf_extent_list_length(l), 12u * B);
  EXPECT_EQ(free_bytes, 8u * B);
  std::vector<uint8_t> back = make_sbd(12, 2, {0, 0});
  ASSERT_EQ(udf_freelist_to_bitmap(&l, back, B), 0);
  EXPECT_EQ(back[SBD_OFF_BITMAP], 0xF0);
  EXPECT_EQ(back[SBD_OFF_BITMAP + 1], 0x0F);
}

TEST(BmapBitmapTest, ListLongerThanTheBitmapIsRefused) {
  struct {
    const char* what;
    uint32_t bits, num_bytes;
    size_t held;  // bitmap bytes really in the descriptor
  } cases[] = {
      {"more blocks than bits", 9, 2, 2},
      {"bits recorded but bytes missing", 64, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> sbd =
        make_sbd(c.bits, c.num_bytes, std::vector<uint8_t>(c.held, 0x3C));
    std::vector<uint8_t> before = sbd;
    udf_alloc_list l = make_list({{4 * B, 0, 0, FRE}, {6 * B, 4, 0, REC}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(udf_freelist_to_bitmap(&l, sbd, B), EBADF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "UDF: not enough space writing back space bitmap! HELP!\n");
    EXPECT_EQ(sbd, before);
  }
}

TEST(BmapBitmapTest, FreeListStartsAtTheFirstExtentsBlock) {
  std::vector<uint8_t> sbd = make_sbd(16, 2, {0x00, 0x00});
  udf_alloc_list l = make_list({{2 * B, 4, 0, FRE}, {B, 6, 0, REC},
                                {B, 7, 0, FRE}});
  ASSERT_EQ(udf_freelist_to_bitmap(&l, sbd, B), 0);
  EXPECT_EQ(sbd[SBD_OFF_BITMAP], 0xB0);
  EXPECT_EQ(sbd[SBD_OFF_BITMAP + 1], 0x00);
}

TEST(BmapBitmapTest, VerboseListing) {
  // Six free runs: five on the first line, one on the second.
  std::vector<uint8_t> sbd = make_sbd(16, 2, {0x55, 0x31});
  udf_alloc_list l;
  uint64_t free_bytes;
  int saved = udf_verbose;
  udf_verbose = 2;
  testing::internal::CaptureStdout();
  ASSERT_EQ(udf_bitmap_to_freelist(&l, sbd, B, 16, &free_bytes), 0);
  udf_verbose = saved;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\t\tFree space found on this partition"
            "\n\t\t\t[00000000 - 00000000]   [00000002 - 00000002]   "
            "[00000004 - 00000004]   [00000006 - 00000006]   "
            "[00000008 - 00000008]   \n\t\t\t[00000012 - 00000013]   \n");
  EXPECT_EQ(free_bytes, 7u * B);
}

// ---------------------------------------------------------------------------
// Allocation and release
// ---------------------------------------------------------------------------

// A volume set with partitions 0 and 1 and a logical volume whose maps
// are, by partition reference: 0 physical on partition 0, 1 metadata on
// partition 0, 2 physical on partition 1, 3 virtual on partition 1.  All
// accept data and metadata.  Partitions start without free space.
class BmapAllocTest : public testing::Test {
 protected:
  void SetUp() override {
    for (uint16_t num : {1, 0}) {
      auto part = std::make_unique<udf_partition>();
      part->pd.assign(512, 0);
      put_le16(std::span<uint8_t>(part->pd), PD_OFF_PART_NUM, num);
      udf_push_partition(&set, std::move(part));
    }
    udf_pri_vol* pri =
        udf_append_primary(&set, std::make_unique<udf_pri_vol>());
    lv = udf_push_logvol(pri, std::make_unique<udf_log_vol>());
    lv->lb_size = B;
    const int types[] = {UDF_PART_MAP_PHYS, UDF_PART_MAP_META,
                         UDF_PART_MAP_PHYS, UDF_PART_MAP_VIRTUAL};
    for (int i = 3; i >= 0; i--) {
      auto m = std::make_unique<udf_part_mapping>();
      m->type = types[i];
      m->vpart_num = i;
      m->part_num = i < 2 ? 0 : 1;
      m->data_part = m->metadata_part = true;
      maps[i] = udf_push_part_mapping(lv, std::move(m));
    }
    lv->num_part_mappings = 4;
  }

  udf_partition* part(int num) {
    udf_partition* p = set.partitions.get();
    return num == 0 ? p : p->next.get();
  }
  // Gives partition `num` `blocks` free blocks.
  void make_free(int num, uint64_t blocks) {
    udf_partition* p = part(num);
    ASSERT_EQ(udf_mark_extent_range(&p->unalloc_space_list, B, 0, blocks * B,
                                    FRE, nullptr, nullptr),
              0);
    p->unalloc_space += blocks * B;
    lv->free_space += blocks * B;
  }
  // Marks blocks [start, end) of partition `num` in use.
  void make_used(int num, uint64_t start, uint64_t end) {
    udf_partition* p = part(num);
    ASSERT_EQ(udf_mark_extent_range(&p->unalloc_space_list, B, start * B,
                                    (end - start) * B, REC, nullptr, nullptr),
              0);
    p->unalloc_space -= (end - start) * B;
    lv->free_space -= (end - start) * B;
  }

  udf_volumeset set;
  udf_log_vol* lv = nullptr;
  udf_part_mapping* maps[4] = {};
};

TEST_F(BmapAllocTest, Placement) {
  struct used {
    uint64_t start, end;
  };
  struct {
    const char* what;
    uint64_t blocks;
    std::vector<used> in_use;
    int kind;
    uint32_t want;
    int rc;
    uint32_t lb, got;
  } cases[] = {
      {"data goes to the boundary", 100000, {}, UDF_ALLOC_KIND_DATA, 1, 0,
       32768, 1},
      {"nodes go low", 100000, {}, UDF_ALLOC_KIND_NODE, 1, 0, 0, 1},
      {"directory data goes low", 100000, {}, UDF_ALLOC_KIND_FIDS, 1, 0, 0,
       1},
      {"the file set descriptor goes low", 100000, {{0, 10}},
       UDF_ALLOC_KIND_FSD, 1, 0, 10, 1},
      {"data runs are contiguous", 100000, {}, UDF_ALLOC_KIND_DATA, 10, 0,
       32768, 10},
      {"data follows data", 100000, {{32768, 32770}}, UDF_ALLOC_KIND_DATA, 4,
       0, 32770, 4},
      {"small partition: data from the fifth attempt", 20000, {},
       UDF_ALLOC_KIND_DATA, 1, 0, 16384, 1},
      {"small partition, top full: lower", 20000, {{16384, 20000}},
       UDF_ALLOC_KIND_DATA, 1, 0, 12288, 1},
      {"data: what the first fitting run holds", 100000,
       {{0, 32768}, {32778, 100000}}, UDF_ALLOC_KIND_DATA, 20, 0, 32768, 10},
      {"metadata: what the first fitting run holds", 100000,
       {{0, 4}, {10, 100000}}, UDF_ALLOC_KIND_NODE, 10, 0, 4, 6},
      {"metadata ending at the boundary", 40000, {{0, 32760}},
       UDF_ALLOC_KIND_NODE, 8, 0, 32760, 8},
      {"metadata reaching past the boundary", 40000, {{0, 32760}},
       UDF_ALLOC_KIND_NODE, 9, ENOSPC, 0, 0},
      {"metadata with the low blocks full", 100000, {{0, 32768}},
       UDF_ALLOC_KIND_FIDS, 1, ENOSPC, 0, 0},
      {"full partition", 100000, {{0, 100000}}, UDF_ALLOC_KIND_DATA, 1,
       ENOSPC, 0, 0},
      {"no blocks asked", 100000, {}, UDF_ALLOC_KIND_DATA, 0, ENOSPC, 0, 0},
      {"unknown kind", 100000, {}, 4, 1, EINVAL, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    part(0)->unalloc_space_list.clear();
    part(0)->unalloc_space = 0;
    lv->free_space = 0;
    make_free(0, c.blocks);
    for (const used& u : c.in_use) make_used(0, u.start, u.end);
    const uint64_t before = part(0)->unalloc_space;
    uint32_t lb = 99, got = 99;
    EXPECT_EQ(udf_allocate_lbs_on_partition(lv, 0, c.want, c.kind, &lb, &got),
              c.rc);
    EXPECT_EQ(lb, c.lb);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(part(0)->unalloc_space, before - uint64_t{c.got} * B);
    EXPECT_EQ(lv->free_space, before - uint64_t{c.got} * B);
    if (c.got) {
      int allocated = 0;
      EXPECT_EQ(udf_extent_range_allocated(&part(0)->unalloc_space_list, B,
                                           uint64_t{c.lb} * B,
                                           uint64_t{c.lb + c.got} * B,
                                           &allocated),
                0);
      EXPECT_EQ(allocated, 1);
    }
    EXPECT_EQ(part(0)->partition_space_mutex.word.load(), UDF_MUTEX_FREE);
  }
}

TEST_F(BmapAllocTest, UnservedMappingsReportAnError) {
  make_free(0, 1000);
  make_free(1, 1000);
  struct {
    int vpart;
    int rc;
    const char* err;
  } cases[] = {
      {1, EROFS, ""},  // a metadata mapping not loaded from the medium
      {3, EBADF,
       "UDF: get lbs from virtual partition mapping not implemented yet\n"},
      {4, EINVAL, ""},  // no such map
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vpart);
    uint32_t lb = 99, got = 99;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(udf_allocate_lbs_on_partition(lv, c.vpart, 1,
                                            UDF_ALLOC_KIND_NODE, &lb, &got),
              c.rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(lb, 0u);
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(lv->free_space, 2000u * B);
  EXPECT_EQ(part(0)->unalloc_space_list.size(), 1u);
}

TEST_F(BmapAllocTest, CursorsMoveOnAndStartAgainWhenAllAreFull) {
  make_free(0, 40000);
  make_used(0, 0, 32768);  // no metadata room on partition 0
  make_free(1, 1000);

  // Metadata: partition 0 is full low down, the metadata mapping cannot
  // serve, partition 1 can.
  uint16_t vpart = 99;
  uint32_t lb = 99, got = 99;
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_NODE, 1, "New FID", &vpart,
                             &lb, &got),
            0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vpart, 2);
  EXPECT_EQ(lb, 0u);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(lv->metadata_vpart, 2);
  EXPECT_EQ(lv->data_vpart, 0);

  // Data still goes to partition 0, unless its mapping refuses data.
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_DATA, 1, "file content",
                             &vpart, &lb, nullptr),
            0);
  EXPECT_EQ(vpart, 0);
  EXPECT_EQ(lb, 32768u);
  maps[0]->data_part = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_DATA, 1, "file content",
                             &vpart, &lb, nullptr),
            0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vpart, 2);
  EXPECT_EQ(lv->data_vpart, 2);

  // Partition 1 full: no mapping has metadata room low down (the virtual
  // one does not take metadata), so metadata takes the first free block
  // of partition 0 above the boundary rather than fail with free space
  // left.
  make_used(1, 0, 1000);
  maps[3]->metadata_part = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_NODE, 1, "New FID", &vpart,
                             &lb, &got),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(vpart, 0);
  EXPECT_EQ(lb, 32769u);  // 32768 holds the data above
  EXPECT_EQ(lv->metadata_vpart, 0);

  // Everything full: the metadata cursor runs from mapping 0 past the
  // last one (the metadata mapping, not loaded from a medium, cannot
  // serve) and both cursors start again.
  make_used(0, 32768, 40000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_FIDS, 1, "FID stream",
                             &vpart, &lb, &got),
            ENOSPC);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "UDF: logvol discs full ?\n");
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(lv->metadata_vpart, 0);
  EXPECT_EQ(lv->data_vpart, 0);
}

TEST_F(BmapAllocTest, NodeBlocks) {
  make_free(0, 100000);
  udf_node created;
  created.log_vol = lv;
  ASSERT_EQ(allocate_udf_node_descriptor(&created), 0);
  ASSERT_EQ(allocate_udf_node_descriptor(&created), 0);
  EXPECT_EQ(dump(created.icb_locs),
            (std::vector<ext>{{B, 0, 0, REC}, {B, 1, 0, REC}}));
  udf_node orphan;  // no logical volume to allocate on
  EXPECT_EQ(allocate_udf_node_descriptor(&orphan), EINVAL);
  EXPECT_TRUE(orphan.icb_locs.empty());

  struct {
    uint8_t file_type;
    uint32_t lb;
  } cases[] = {
      {UDF_ICB_FILETYPE_DIRECTORY, 2},
      {UDF_ICB_FILETYPE_STREAMDIR, 3},
      {UDF_ICB_FILETYPE_RANDOMACCESS, 32768},
      {UDF_ICB_FILETYPE_SYMLINK, 32769},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.file_type});
    udf_node node;
    node.log_vol = lv;
    node.file_type = c.file_type;
    uint16_t vpart = 99;
    uint32_t lb = 99;
    EXPECT_EQ(udf_allocate_buf_lbs(&node, 1, &vpart, &lb, nullptr), 0);
    EXPECT_EQ(vpart, 0);
    EXPECT_EQ(lb, c.lb);
  }
}

TEST(BmapSpaceAvailableTest, CountsAwaitingBytesAndTheReserve) {
  struct {
    uint64_t free, await, bytes;
    int available;
    uint32_t lb_size;  // 0: no descriptors counted
  } cases[] = {
      {10000, 4096, 2048, 0, 0},
      {12288, 4096, 4096, 1, 0},
      {12287, 4096, 4096, 0, 0},
      {1 << 20, 0, UINT64_MAX, 0, 0},  // no wrap-around of the sum
      // Blocks awaiting a place may each become an extent: an EFE's room
      // of long_ads (113 in 2048 bytes, 17 in 512) per descriptor block.
      {113 * 2048 + 2048 + 4096 + 2048, 113 * 2048, 2048, 1, 2048},
      {113 * 2048 + 2048 + 4096 + 2047, 113 * 2048, 2048, 0, 2048},
      {114 * 2048 + 2048 + 4096 + 2 * 2048, 114 * 2048, 2048, 1, 2048},
      {114 * 2048 + 2048 + 4096 + 2 * 2048 - 1, 114 * 2048, 2048, 0, 2048},
      {17 * 512 + 512 + 4096 + 512, 17 * 512, 512, 1, 512},
      {17 * 512 + 512 + 4096 + 511, 17 * 512, 512, 0, 512},
      // The request itself is checked block by block as it is written.
      {(1 << 20) + 4096, 0, 1 << 20, 1, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    udf_log_vol lv;
    lv.lb_size = c.lb_size;
    lv.free_space = c.free;
    lv.await_alloc_space = c.await;
    EXPECT_EQ(udf_space_available(&lv, UDF_ALLOC_KIND_DATA, c.bytes),
              c.available);
  }
}

// With a metadata partition, what goes there (nodes, directory blocks,
// descriptors) is counted against its free blocks and file data against
// the partition beneath, each with the reserve.  The metadata file here
// cannot grow (its partition is not writable), so a short metadata
// partition refuses.
TEST_F(BmapAllocTest, SpaceAvailableCountsMetadataAgainstItsPartition) {
  struct {
    const char* what;
    int kind;
    uint64_t bytes, free, await, await_meta, meta_free;
    int available;
  } cases[] = {
      // 2048 + 10 blocks + one descriptor block + 4096 = 14 blocks.
      {"awaiting directory blocks need no room beneath", UDF_ALLOC_KIND_NODE,
       B, 4096, 10 * B, 10 * B, 14 * B, 1},
      {"nor may they take it from the metadata partition",
       UDF_ALLOC_KIND_NODE, B, 1 << 20, 10 * B, 10 * B, 14 * B - 1, 0},
      {"a new entry keeps the reserve beneath", UDF_ALLOC_KIND_NODE, B, 4095,
       0, 0, 1 << 20, 0},
      // Beneath: 2048 + 6 blocks + 4096; above: 4 blocks, a descriptor
      // block and 4096.
      {"file data counts beneath", UDF_ALLOC_KIND_DATA, B, 9 * B, 10 * B,
       4 * B, 7 * B, 1},
      {"file data short beneath", UDF_ALLOC_KIND_DATA, B, 9 * B - 1, 10 * B,
       4 * B, 7 * B, 0},
      {"descriptors of awaiting data go above", UDF_ALLOC_KIND_DATA, B,
       1 << 20, 10 * B, 4 * B, 7 * B - 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lv->free_space = c.free;
    lv->await_alloc_space = c.await;
    lv->await_meta_space = c.await_meta;
    maps[1]->meta_unalloc_space = c.meta_free;
    EXPECT_EQ(udf_space_available(lv, c.kind, c.bytes), c.available);
  }
}

TEST_F(BmapAllocTest, Release) {
  make_free(0, 100);
  make_used(0, 0, 100);
  struct {
    const char* what;
    int vpart;
    uint32_t lb;
    uint64_t bytes;
    int rc;
    uint64_t freed;  // bytes the counters grow by
    const char* err;
  } steps[] = {
      {"one byte frees its whole block", 0, 7, 1, 0, B, ""},
      {"a block given back twice counts once", 0, 7, B, 0, 0, ""},
      {"a range over a free block counts the rest", 0, 5, 5 * B, 0, 4 * B,
       ""},
      {"nothing", 0, 50, 0, 0, 0, ""},
      {"past the partition's end", 0, 98, 3 * B, EINVAL, 0,
       "UDF: blocks 98 to 100 to free lie outside their partition; not "
       "freed\n"},
      {"far past it", 0, 0xFFFFFFFF, B, EINVAL, 0,
       "UDF: blocks 4294967295 to 4294967295 to free lie outside their "
       "partition; not freed\n"},
      {"metadata mapping", 1, 20, B, EINVAL, 0,
       "UDF: blocks 20 and on to free lie outside the metadata partition; "
       "not freed\n"},
      {"virtual mapping", 3, 20, B, 0, 0, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const uint64_t part_before = part(0)->unalloc_space;
    const uint64_t lv_before = lv->free_space;
    testing::internal::CaptureStderr();
    EXPECT_EQ(udf_release_lbs(lv, s.vpart, s.lb, s.bytes), s.rc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.err);
    EXPECT_EQ(part(0)->unalloc_space, part_before + s.freed);
    EXPECT_EQ(lv->free_space, lv_before + s.freed);
  }
  // The blocks are held until a sync lets them go.
  EXPECT_EQ(udf_release_held_lbs(lv), 5 * B);
  udf_merge_extents(&part(0)->unalloc_space_list, B);
  EXPECT_EQ(dump(part(0)->unalloc_space_list),
            (std::vector<ext>{{5 * B, 0, 0, REC}, {5 * B, 5, 0, FRE},
                              {90 * B, 10, 0, REC}}));
  EXPECT_EQ(udf_release_lbs(nullptr, 0, 7, B), 0);
}

// A released block still belongs to its file on the medium until the next
// sync: it is counted free at once but handed out again only after the
// sync, or when nothing else is left.
TEST_F(BmapAllocTest, ReleasedBlocksAreHeldUntilTheSync) {
  make_free(0, 100);
  make_used(0, 0, 50);
  make_used(0, 51, 100);
  ASSERT_EQ(udf_release_lbs(lv, 0, 7, B), 0);
  EXPECT_EQ(lv->free_space, 2 * B);
  uint16_t vpart = 9;
  uint32_t lb = 0;
  // Block 7 comes first, but the free block 50 is what is handed out.
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_NODE, 1, "New FID", &vpart,
                             &lb, nullptr),
            0);
  EXPECT_EQ(lb, 50u);
  // Then the held block, rather than no room at all (the other mappings
  // tried on the way say they cannot serve).
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_NODE, 1, "New FID", &vpart,
                             &lb, nullptr),
            0);
  EXPECT_EQ(vpart, 0);
  EXPECT_EQ(lb, 7u);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("discs full"),
            std::string::npos);
  EXPECT_EQ(lv->free_space, 0u);

  // After the sync's release the block is free as any other.
  ASSERT_EQ(udf_release_lbs(lv, 0, 30, B), 0);
  EXPECT_EQ(udf_release_held_lbs(lv), B);
  EXPECT_EQ(udf_release_held_lbs(lv), 0u);
  EXPECT_EQ(udf_allocate_lbs(lv, UDF_ALLOC_KIND_NODE, 1, "New FID", &vpart,
                             &lb, nullptr),
            0);
  EXPECT_EQ(lb, 30u);
}

TEST_F(BmapAllocTest, FreeingAFilesExtents) {
  make_free(0, 1000);
  make_used(0, 500, 502);
  make_used(0, 600, 603);
  udf_node file;
  file.log_vol = lv;
  file.extents = make_list({{2 * B, 500, 0, REC},
                            {B, 0, 0, ALC},
                            {3 * B, 600, 0, REC},
                            {B, 0, 0, FRE}});
  udf_alloc_list& extents = file.extents;
  const uint64_t before = lv->free_space;
  // Beyond the list there is nothing to free, and the list does not grow.
  EXPECT_EQ(udf_filepart_free_extent(&file, B, 100 * B), 0);
  EXPECT_EQ(dump(extents), (std::vector<ext>{{B, 500, 0, REC},
                                             {B, 501, 0, FRE},
                                             {B, 0, 0, ALC},
                                             {3 * B, 600, 0, FRE},
                                             {B, 0, 0, FRE}}));
  EXPECT_EQ(lv->free_space, before + 4 * B);
  EXPECT_EQ(udf_release_held_lbs(lv), 4 * B);
  udf_merge_extents(&part(0)->unalloc_space_list, B);
  EXPECT_EQ(dump(part(0)->unalloc_space_list),
            (std::vector<ext>{{500 * B, 0, 0, FRE}, {B, 500, 0, REC},
                              {499 * B, 501, 0, FRE}}));
  // Freeing again finds nothing recorded.
  EXPECT_EQ(udf_filepart_free_extent(&file, 0, 7 * B), 0);
  EXPECT_EQ(lv->free_space, before + 5 * B);
  EXPECT_EQ(udf_filepart_free_extent(&file, 0, 7 * B), 0);
  EXPECT_EQ(lv->free_space, before + 5 * B);
}

}  // namespace
