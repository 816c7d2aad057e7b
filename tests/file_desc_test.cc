// File-structure descriptors: ICB tag, file entries and their areas,
// allocation descriptors, FIDs and the FID tag scan, space bitmaps and
// extended attributes, on synthetic descriptors (with absurd lengths) and
// on an image made by genisoimage.
#include "udf/ondisc/udf_file_desc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/image_udf.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

// The terminating NUL is left out because the length comes from strlen, and the span only refers
// to the caller's string, so that string must outlive it.
std::span<const uint8_t> bytes_of(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), strlen(s)};
}

// Each field gets a distinct value, so a swapped offset or byte order shows up when the tag is
// read back. The ICB tag follows the 16-byte descriptor tag, hence the 16 + n offsets in the raw
// checks.
TEST(IcbTagTest, RoundTripAndFileTypes) {
  std::vector<uint8_t> fe = zeros(512);
  udf_icb_tag t;
  t.prior_entries = 0x01020304;
  t.strategy_type = 4;
  t.strategy_param = 0x0506;
  t.max_entries = 1;
  t.file_type = UDF_ICB_FILETYPE_SYMLINK;
  t.parent_lb_num = 0x0A0B0C0D;
  t.parent_part = 3;
  // Two things share this word: the allocation type in the low bits (1 for long_ads) and the
  // single-bit flags above it. Together they give the 0x0101 expected in the raw bytes, and
  // udf_icb_alloc_type must ignore the sticky bit.
  t.flags = static_cast<uint16_t>(UDF_ICB_FLAG_STICKY | 1);  // long_ads
  udf_put_icb_tag(fe, t);
  EXPECT_EQ(fe[16 + 11], UDF_ICB_FILETYPE_SYMLINK);
  EXPECT_EQ(get_le16(std::span<const uint8_t>(fe), 16 + 18), 0x0101);
  udf_icb_tag r = udf_get_icb_tag(fe);
  EXPECT_EQ(r.prior_entries, t.prior_entries);
  EXPECT_EQ(r.strategy_param, t.strategy_param);
  EXPECT_EQ(r.parent_lb_num, t.parent_lb_num);
  EXPECT_EQ(r.parent_part, 3);
  EXPECT_EQ(udf_icb_alloc_type(r.flags), UDF_ICB_LONG_ALLOC);
  // A descriptor cut inside the ICB tag reads the missing fields as 0.
  r = udf_get_icb_tag(std::span<const uint8_t>(fe).first(30));
  // With 30 bytes left, max_entries at 24 and the file type at 27 are still whole, while the flags
  // at 34 lie outside. A short descriptor therefore keeps what it has and is not refused as a
  // whole.
  EXPECT_EQ(r.max_entries, 1);
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.file_type, UDF_ICB_FILETYPE_SYMLINK);

  // Types 4 and 13 are the only rows that count as directories, and both map to dirent type 4.
  // Values without a counterpart, such as 0 and 248, give 0 and are not directories.
  struct Row {
    uint8_t file_type, dirent;
    bool dir;
  } rows[] = {{4, 4, true},  {5, 8, false},  {6, 6, false}, {7, 2, false},
              {9, 1, false}, {10, 12, false}, {12, 10, false},
              {13, 4, true}, {0, 0, false},  {248, 0, false}};
  for (const Row& row : rows) {
    EXPECT_EQ(udf_file_type_to_dirent_type(row.file_type), row.dirent)
        << int(row.file_type);
    EXPECT_EQ(udf_file_type_is_dir(row.file_type), row.dir);
  }
}

// An FE or EFE of `size` bytes with the given L_EA and L_AD.
std::vector<uint8_t> fentry(uint16_t id, size_t size, uint32_t l_ea,
                            uint32_t l_ad) {
  // The lengths are stored as given, with no check against `size`, which is what lets callers
  // build absurd entries. The layout pointer is used without a null test, so `id` must be TAGID_FE
  // or TAGID_EFE.
  std::vector<uint8_t> d = zeros(size);
  udf_init_tag(d, id, id == TAGID_FE ? 2 : 3, 1);
  const udf_fentry_layout* l = udf_fentry_layout_of(id);
  put_le32(std::span<uint8_t>(d), l->l_ea, l_ea);
  put_le32(std::span<uint8_t>(d), l->l_ad, l_ad);
  return d;
}

// Offsets count from the start of the descriptor. In both kinds the two 4-byte lengths are the
// last fixed fields: 168 + 4 + 4 = 176 for an FE, and L_AD at 212 ends at 216 for an EFE.
TEST(FileEntryTest, LayoutsOfBothKinds) {
  const udf_fentry_layout* fe = udf_fentry_layout_of(TAGID_FE);
  const udf_fentry_layout* efe = udf_fentry_layout_of(TAGID_EFE);
  ASSERT_TRUE(fe && efe);
  // A null layout is the answer for a tag that is no file entry, so callers have to test it before
  // use.
  EXPECT_EQ(udf_fentry_layout_of(TAGID_FID), nullptr);
  EXPECT_EQ(fe->fixed_size, 176u);
  EXPECT_EQ(fe->l_ea, 168u);
  EXPECT_EQ(fe->mtime, 84u);
  // An FE has no creation time. Offset 0 falls inside the descriptor tag, so it can stand for an
  // absent field.
  EXPECT_EQ(fe->ctime, 0u);
  EXPECT_EQ(efe->fixed_size, 216u);
  EXPECT_EQ(efe->l_ad, 212u);
  EXPECT_EQ(efe->ctime, 104u);
  EXPECT_EQ(efe->unique_id, 200u);
  EXPECT_EQ(efe->streamdir_icb, 152u);
}

TEST(FileEntryTest, AreasAreClippedToLengthsAndBuffer) {
  // The EA area starts at fixed_size and the descriptors follow at fixed_size + L_EA. "FE whole"
  // gives 176 + 24 = 200. A huge L_EA is cut to 2048 - 176 = 1872 and leaves nothing for the
  // descriptors. In the wrapping row 0x80000000 twice sums to 0 in 32 bits, which would seem to
  // fit if the sum were not made wider. The 220-byte EFE has 4 bytes after its fixed part, so its
  // descriptors would start past the end.
  struct Case {
    const char* what;
    uint16_t id;
    size_t buffer;
    uint32_t l_ea, l_ad;
    size_t ea_size, ad_off, ad_size;
    bool fits;
  } cases[] = {
      {"FE whole", TAGID_FE, 2048, 24, 16, 24, 200, 16, true},
      {"EFE whole", TAGID_EFE, 2048, 0, 8, 0, 216, 8, true},
      {"FE exactly full", TAGID_FE, 2048, 0, 2048 - 176, 0, 176, 1872, true},
      {"L_AD past the buffer", TAGID_FE, 2048, 0, 0xFFFFFFFF, 0, 176, 1872,
       false},
      {"L_EA past the buffer", TAGID_FE, 2048, 0xFFFFFFFF, 16, 1872, 0, 0,
       false},
      {"L_EA and L_AD wrapping 32 bits", TAGID_EFE, 2048, 0x80000000,
       0x80000000, 1832, 0, 0, false},
      {"areas past a short read", TAGID_EFE, 220, 8, 8, 4, 0, 0, false},
      {"not a file entry", TAGID_AED, 2048, 8, 8, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    // fentry needs a layout for its id, so the AED is built as an FE and retagged. Its lengths of
    // 8 stay at the FE offsets, and the tag id alone must make the accessors return nothing.
    std::vector<uint8_t> d = fentry(c.id == TAGID_AED ? uint16_t{TAGID_FE} : c.id,
                                    c.buffer, c.l_ea, c.l_ad);
    if (c.id == TAGID_AED) udf_init_tag(d, TAGID_AED, 2, 1);
    std::span<const uint8_t> ea = udf_fentry_ea(d);
    std::span<const uint8_t> ads = udf_fentry_ads(d);
    EXPECT_EQ(ea.size(), c.ea_size) << c.what;
    EXPECT_EQ(ads.size(), c.ad_size) << c.what;
    // An empty span need not point into the buffer, so its offset is not compared and the table
    // just holds 0 there.
    if (!ads.empty()) {
      EXPECT_EQ(ads.data() - d.data(), static_cast<ptrdiff_t>(c.ad_off))
          << c.what;
    }
    // Clipping hides a bad length from the two spans; this call is how a caller learns that the
    // stored lengths did not really fit.
    EXPECT_EQ(udf_fentry_fits(d), c.fits) << c.what;
  }
}

TEST(FileEntryTest, EmbeddedRoom) {
  // Room is block - fixed_size - L_EA - 1, never below 0. For an FE with 100 bytes of attributes
  // that is 2048 - 176 - 100 - 1 = 1771. One byte always stays free, so L_EA 1871 gives 0 although
  // a byte is left. An oversized L_EA, a block smaller than the fixed part and a foreign tag must
  // give 0 too, not a wrapped huge number.
  struct Row {
    uint16_t id;
    uint32_t block, l_ea, room;
  } rows[] = {
      {TAGID_FE, 2048, 100, 1771},  {TAGID_FE, 2048, 0, 1871},
      {TAGID_EFE, 2048, 0, 1831},   {TAGID_EFE, 512, 0, 295},
      {TAGID_FE, 2048, 1871, 0},    {TAGID_FE, 2048, 1870, 1},
      {TAGID_FE, 2048, 0xFFFFFFFF, 0}, {TAGID_EFE, 100, 0, 0},
      {TAGID_AED, 2048, 0, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(udf_fentry_embedded_room(r.id, r.block, r.l_ea), r.room)
        << r.id << " " << r.block << " " << r.l_ea;
  // The same rule with the 24-byte AED header: 2048 - 24 - 1 = 2023. A block shorter than the
  // header gives 0.
  EXPECT_EQ(udf_aed_room(2048), 2023u);
  EXPECT_EQ(udf_aed_room(20), 0u);
}

TEST(AllocDescTest, CursorReadsShortAndLongDescriptors) {
  std::vector<uint8_t> area = zeros(40);
  std::span<uint8_t> w(area);
  // The top two bits of the length word hold the extent type and the low 30 bits the length, so
  // the reader has to split them: this word must come back as 4096, not 0x40001000.
  put_le32(w, 0, (1u << 30) | 4096);  // allocated, not recorded
  put_le32(w, 4, 77);
  put_le32(w, 8, 0);                  // length 0: handed back as it is
  put_le32(w, 12, 5);
  put_le32(w, 16, (3u << 30) | 2048); // next extent of descriptors
  put_le32(w, 20, 99);
  udf_ad_cursor cur;
  // A short_ad names no partition, so the cursor is told which one to report; the 4 passed here is
  // what ad.part shows below.
  udf_ad_cursor_init(&cur, area, UDF_ICB_SHORT_ALLOC, 4);
  udf_ad ad;
  ASSERT_EQ(udf_ad_next(&cur, &ad), 0);
  EXPECT_EQ(ad.len, 4096u);
  EXPECT_EQ(ad.type, UDF_EXT_ALLOCATED);
  EXPECT_EQ(ad.lb_num, 77u);
  EXPECT_EQ(ad.part, 4);
  // Success with a length of 0 means the cursor does not treat it as the end of the list. A caller
  // that wants to stop there must test ad.len itself.
  ASSERT_EQ(udf_ad_next(&cur, &ad), 0);
  EXPECT_EQ(ad.len, 0u);
  ASSERT_EQ(udf_ad_next(&cur, &ad), 0);
  // The cursor only reports a redirect and then goes on in the same area; following it to the next
  // extent is left to the caller.
  EXPECT_EQ(ad.type, UDF_EXT_REDIRECT);
  EXPECT_EQ(ad.lb_num, 99u);
  // 40 bytes hold five short_ads; the remaining ones are zero.
  EXPECT_EQ(udf_ad_next(&cur, &ad), 0);
  EXPECT_EQ(udf_ad_next(&cur, &ad), 0);
  EXPECT_EQ(udf_ad_next(&cur, &ad), ENOENT);

  // Long: 40 bytes hold two, the 8 left over are no descriptor.
  udf_ad l{1000, UDF_EXT_RECORDED, 12, 2, 1, 0xDEADBEEF};
  // Only the second 16-byte slot is rewritten. The first long_ad is made of the old short_ad
  // bytes, so it is read just to step past it.
  udf_put_long_ad(w, 16, l);
  udf_ad_cursor_init(&cur, area, UDF_ICB_LONG_ALLOC, 4);
  ASSERT_EQ(udf_ad_next(&cur, &ad), 0);
  ASSERT_EQ(udf_ad_next(&cur, &ad), 0);
  EXPECT_EQ(ad.len, 1000u);
  EXPECT_EQ(ad.lb_num, 12u);
  // A long_ad carries its own partition, so 2 wins over the 4 given to the cursor.
  EXPECT_EQ(ad.part, 2);
  EXPECT_EQ(ad.imp_flags, UDF_ADIMP_FLAGS_EXTENT_ERASED);
  EXPECT_EQ(ad.imp_unique, 0xDEADBEEFu);
  EXPECT_EQ(udf_ad_next(&cur, &ad), ENOENT);

  for (int t : {UDF_ICB_EXT_ALLOC, UDF_ICB_INTERN_ALLOC}) {
    // Initialising with a type that has no readable descriptors reports nothing; the refusal comes
    // from the first udf_ad_next. EINVAL keeps it apart from ENOENT, the normal end.
    udf_ad_cursor_init(&cur, area, t, 0);
    EXPECT_EQ(udf_ad_next(&cur, &ad), EINVAL);
  }
}

// An absurd L_AD gives a cursor over the bytes read, no more.
TEST(AllocDescTest, AbsurdLengthWalksOnlyTheBuffer) {
  std::vector<uint8_t> fe = fentry(TAGID_FE, 512, 0, 0x7FFFFFFF);
  for (size_t off = 176; off + 8 <= 512; off += 8)
    put_le32(std::span<uint8_t>(fe), off, 2048);
  udf_ad_cursor cur;
  udf_ad_cursor_init(&cur, udf_fentry_ads(fe), UDF_ICB_SHORT_ALLOC, 0);
  udf_ad ad;
  size_t n = 0;
  while (udf_ad_next(&cur, &ad) == 0) n++;
  // The 512-byte buffer leaves 336 bytes after the fixed part, which is 42 short_ads, whatever
  // L_AD claims.
  EXPECT_EQ(n, (512u - 176) / 8);

  std::vector<uint8_t> aed = zeros(64);
  put_le32(std::span<uint8_t>(aed), AED_OFF_L_AD, 0xFFFFFFFF);
  // The AED header takes 24 of the 64 bytes, so 40 remain. The smaller L_AD of 16 below is
  // honoured as it stands: the result is the lesser of the two.
  EXPECT_EQ(udf_aed_ads(aed).size(), 40u);
  put_le32(std::span<uint8_t>(aed), AED_OFF_L_AD, 16);
  EXPECT_EQ(udf_aed_ads(aed).size(), 16u);
  std::vector<uint8_t> use = zeros(64);
  put_le32(std::span<uint8_t>(use), USE_OFF_L_AD, 0xFFFFFFFF);
  // Here the header is 40 bytes, leaving 24. With only 30 bytes the header itself is cut, and the
  // area must be empty, not negative.
  EXPECT_EQ(udf_use_ads(use).size(), 24u);
  EXPECT_TRUE(udf_use_ads(std::span<const uint8_t>(use).first(30)).empty());
}

TEST(AllocDescTest, WriterRules) {
  // Expected bytes are little-endian with the extent type in the top two bits of the length: 4096
  // is 00 10 00 00, and not allocated turns the last byte into 0x80. The first row sets partition,
  // flags and unique id to show that a short_ad drops them. Length 0 and not allocated both force
  // the block number to 0.
  struct Case {
    const char* what;
    int alloc;
    udf_ad ad;
    std::vector<uint8_t> expect;
  } cases[] = {
      {"short recorded", UDF_ICB_SHORT_ALLOC, {2048, 0, 7, 1, 5, 6},
       {0x00, 0x08, 0, 0, 7, 0, 0, 0}},
      {"short of length 0 keeps no block", UDF_ICB_SHORT_ALLOC,
       {0, 0, 7, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"short not allocated keeps no block", UDF_ICB_SHORT_ALLOC,
       {4096, UDF_EXT_FREE, 9, 0, 0, 0}, {0x00, 0x10, 0, 0x80, 0, 0, 0, 0}},
      {"short allocated keeps its block", UDF_ICB_SHORT_ALLOC,
       {4096, UDF_EXT_ALLOCATED, 9, 0, 0, 0},
       {0x00, 0x10, 0, 0x40, 9, 0, 0, 0}},
      {"long with unique id, flags cleared", UDF_ICB_LONG_ALLOC,
       {2048, 0, 0x0102, 3, 1, 0x11223344},
       {0x00, 0x08, 0, 0, 2, 1, 0, 0, 3, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
      {"long next extent", UDF_ICB_LONG_ALLOC,
       {2048, UDF_EXT_REDIRECT, 40, 1, 0, 0},
       {0x00, 0x08, 0, 0xC0, 40, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The 0xEE fill exposes any byte the writer leaves untouched, such as the cleared flags of a
    // long_ad.
    std::vector<uint8_t> area(c.expect.size(), 0xEE);
    EXPECT_EQ(udf_put_alloc_desc(area, 0, c.alloc, c.ad), c.expect.size())
        << c.what;
    EXPECT_EQ(area, c.expect) << c.what;
  }
  std::vector<uint8_t> small(12, 0);
  // A return of 0 means nothing was written. A long_ad needs 16 bytes and there are 12, a short_ad
  // at 8 would end at 16, and embedded data has no descriptor form at all.
  EXPECT_EQ(udf_put_alloc_desc(small, 0, UDF_ICB_LONG_ALLOC, {}), 0u);
  EXPECT_EQ(udf_put_alloc_desc(small, 8, UDF_ICB_SHORT_ALLOC, {}), 0u);
  EXPECT_EQ(udf_put_alloc_desc(small, 0, UDF_ICB_INTERN_ALLOC, {}), 0u);
  EXPECT_EQ(small, zeros(12));
}

TEST(FidTest, BuildAndReadBack) {
  // The length is 38 + L_IU + L_FI rounded up to a multiple of 4: 38 + 32 + 9 = 79 becomes 80.
  EXPECT_EQ(udf_fid_length(0, 1), 40u);
  EXPECT_EQ(udf_fid_length(0, 0), 40u);
  EXPECT_EQ(udf_fid_length(32, 9), 80u);
  // The largest FID is 65828 bytes, which no longer fits in 16 bits, so the sum has to be made in
  // a wider type.
  EXPECT_EQ(udf_fid_length(0xFFFF, 0xFF), (38u + 0xFFFF + 0xFF + 3) & ~3u);

  std::vector<uint8_t> buf(200, 0xEE);
  udf_ad icb{2048, 0, 33, 1, 0, 0x55};
  // The leading 8 is the compression id of the encoded name. It counts towards L_FI, so five
  // letters make a 6-byte name.
  uint8_t name[] = {8, 'h', 'e', 'l', 'l', 'o'};
  uint32_t len = 0;
  ASSERT_EQ(udf_put_fid(buf, 3, UDF_FID_DIRECTORY, icb, name, 32, &len), 0);
  ASSERT_EQ(len, 76u);  // 38 + 32 + 6 = 76
  std::span<const uint8_t> fid(buf.data(), len);
  EXPECT_EQ(udf_tag_id(fid), TAGID_FID);
  EXPECT_EQ(udf_tag_version(fid), 3);
  EXPECT_EQ(udf_tag_serial(fid), 1);
  // The CRC covers everything after the 16-byte tag, padding included.
  EXPECT_EQ(udf_tag_crc_len(fid), len - 16);
  EXPECT_EQ(get_le16(fid, FID_OFF_FILE_VERSION), 1);
  EXPECT_EQ(udf_fid_characteristics(fid), UDF_FID_DIRECTORY);
  EXPECT_EQ(udf_fid_icb(fid).lb_num, 33u);
  EXPECT_EQ(udf_fid_icb(fid).imp_unique, 0x55u);
  // The 32 bytes of implementation use asked for above are filled with an identifier, not left
  // blank.
  EXPECT_TRUE(udf_regid_is(udf_fid_impl_use(fid), 0, UDF_IMPL_ID));
  std::span<const uint8_t> n = udf_fid_name(fid);
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(memcmp(n.data(), name, 6), 0);
  EXPECT_TRUE(udf_fid_fits(fid));
  EXPECT_EQ(buf[76], 0xEE);  // nothing past the FID
  EXPECT_EQ(udf_descriptor_size(fid, 2048), 76u);

  // A parent entry: no name, no implementation use, padded to 40.
  ASSERT_EQ(udf_put_fid(buf, 2, UDF_FID_PARENT | UDF_FID_DIRECTORY, icb, {},
                        0, &len),
            0);
  EXPECT_EQ(len, 40u);
  EXPECT_TRUE(udf_fid_name(std::span<const uint8_t>(buf).first(len)).empty());
  // The buffer still holds the longer FID written before, so the two padding bytes after the
  // 38-byte fixed part must be written as 0, not just skipped.
  EXPECT_EQ(buf[38], 0);
  EXPECT_EQ(buf[39], 0);

  // Deleting adds a bit and keeps the others, and it also clears the ICB so that the entry no
  // longer refers to a file.
  udf_fid_mark_deleted(buf);
  EXPECT_EQ(udf_fid_characteristics(buf),
            UDF_FID_PARENT | UDF_FID_DIRECTORY | UDF_FID_DELETED);
  EXPECT_EQ(udf_fid_icb(buf).lb_num, 0u);
  EXPECT_EQ(udf_fid_icb(buf).len, 0u);

  std::vector<uint8_t> small(60, 0xEE);
  std::vector<uint8_t> before = small;
  // The FID needs 76 bytes and has 60. The comparison with `before` further down shows that the
  // size is checked before the first write.
  EXPECT_EQ(udf_put_fid(small, 3, 0, icb, name, 32, &len), EINVAL);
  // L_FI is a single byte, so 255 is the longest name that can be recorded.
  std::vector<uint8_t> long_name(256, 'x');
  EXPECT_EQ(udf_put_fid(buf, 3, 0, icb, long_name, 0, &len), EINVAL);
  EXPECT_EQ(small, before);
}

TEST(FidTest, AbsurdLengthsStayInsideTheBuffer) {
  // The name follows the implementation use, so both lengths matter. An 80-byte buffer has 42
  // bytes after the fixed 38: an oversized L_IU takes them all and leaves no name, while L_IU 32
  // leaves 42 - 32 = 10 of the 20 name bytes asked for.
  struct Case {
    const char* what;
    uint16_t l_iu;
    uint8_t l_fi;
    size_t buffer;
    size_t iu_size, name_size;
    bool fits;
  } cases[] = {
      {"whole", 32, 4, 80, 32, 4, true},
      {"L_IU past the buffer", 0xFFFF, 4, 80, 42, 0, false},
      {"L_FI past the buffer", 0, 255, 80, 0, 42, false},
      {"name cut by the buffer", 32, 20, 80, 32, 10, false},
      {"shorter than the fixed part", 0, 1, 30, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> fid = zeros(c.buffer);
    put_u8(std::span<uint8_t>(fid), FID_OFF_L_FI, c.l_fi);
    put_le16(std::span<uint8_t>(fid), FID_OFF_L_IU, c.l_iu);
    EXPECT_EQ(udf_fid_impl_use(fid).size(), c.iu_size) << c.what;
    EXPECT_EQ(udf_fid_name(fid).size(), c.name_size) << c.what;
    EXPECT_EQ(udf_fid_fits(fid), c.fits) << c.what;
  }
}

// A block of directory data: a stray 257 with a bad checksum, then FIDs.
TEST(FidScanTest, StepsOverBadTagsAndStopsAtTheLimit) {
  std::vector<uint8_t> block = zeros(128);
  udf_ad icb{2048, 0, 5, 0, 0, 0};
  uint8_t name[] = {8, 'a'};
  uint32_t len;
  // With no implementation use and a 2-byte name each FID is 40 bytes long, so this one fills 8 to
  // 47 and the next starts right behind it at 48.
  ASSERT_EQ(udf_put_fid(std::span<uint8_t>(block).subspan(8), 3, 0, icb, name,
                        0, &len),
            0);
  ASSERT_EQ(udf_set_tag_crc(std::span<uint8_t>(block).subspan(8, len)), 0);
  ASSERT_EQ(udf_put_fid(std::span<uint8_t>(block).subspan(48), 3, 0, icb,
                        name, 0, &len),
            0);
  ASSERT_EQ(udf_set_tag_crc(std::span<uint8_t>(block).subspan(48, len)), 0);
  put_le16(std::span<uint8_t>(block), 0, TAGID_FID);  // bad checksum at 0

  // The scan moves in steps of 4 from `start`. From 12 with limit 44 it stops at 48, the first
  // offset past the limit. A 16-byte tag fits no later than 112 in 128 bytes, so a scan that finds
  // nothing ends at 116, or at 114 when it started at 2. A start beyond the block comes back
  // unchanged.
  struct Case {
    uint32_t start, limit;
    bool found;
    uint32_t offset;
  } cases[] = {
      {0, 127, true, 8},    // steps over the bad one at 0
      {8, 127, true, 8},
      {12, 127, true, 48},
      {12, 44, false, 48},  // limit passed: offset reached
      {12, 48, true, 48},   // the limit itself is still looked at
      {52, 127, false, 116},  // no whole tag left after 112
      {52, 0xFFFFFFFF, false, 116},
      {2, 127, false, 114},  // misaligned start never meets a tag
      {200, 300, false, 200},
  };
  for (const Case& c : cases) {
    uint32_t off = c.start;
    // Starting from the opposite of the expected answer proves that the scan sets `found` in both
    // outcomes.
    bool found = !c.found;
    udf_find_fid_tag(block, &off, c.limit, &found);
    EXPECT_EQ(found, c.found) << c.start << ".." << c.limit;
    EXPECT_EQ(off, c.offset) << c.start << ".." << c.limit;
  }
  // A damaged checksum at 8 makes the scan go on to the next FID.
  block[8 + 4] ^= 1;
  uint32_t off = 0;
  bool found = false;
  udf_find_fid_tag(block, &off, 127, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(off, 48u);
}

TEST(SpaceBitmapTest, BitsAndBounds) {
  std::vector<uint8_t> sbd = zeros(64);
  std::span<uint8_t> w(sbd);
  put_le32(w, SBD_OFF_NUM_BITS, 10);
  put_le32(w, SBD_OFF_NUM_BYTES, 2);
  // Bits count from the lowest one in each byte: 0x05 is bits 0 and 2, and 0x02 in the second byte
  // is bit 8 + 1 = 9.
  sbd[24] = 0x05;
  sbd[25] = 0x02;
  std::span<const uint8_t> bm = udf_sbd_bitmap(std::span<const uint8_t>(sbd));
  ASSERT_EQ(bm.size(), 2u);
  std::vector<uint32_t> set;
  // The bitmap span is sized in bytes, so bits 10 to 15 lie inside it without belonging to the
  // volume; staying below NUM_BITS is up to the caller.
  for (uint32_t b = 0; b < 10; b++)
    if (udf_bitmap_is_set(bm, b)) set.push_back(b);
  EXPECT_EQ(set, (std::vector<uint32_t>{0, 2, 9}));
  EXPECT_FALSE(udf_bitmap_is_set(bm, 16));
  // The largest index must be refused by a check that does not wrap, not turned into a small byte
  // offset.
  EXPECT_FALSE(udf_bitmap_is_set(bm, UINT64_MAX));

  // This overload gives a writable view of the same bytes, so the changes are visible in sbd: 0x05
  // with bit 3 added is 0x0D.
  std::span<uint8_t> wbm = udf_sbd_bitmap(w);
  udf_bitmap_set(wbm, 9, false);
  udf_bitmap_set(wbm, 3, true);
  udf_bitmap_set(wbm, 16, true);  // outside: dropped
  EXPECT_EQ(sbd[24], 0x0D);
  EXPECT_EQ(sbd[25], 0x00);
  EXPECT_EQ(sbd[26], 0x00);

  put_le32(w, SBD_OFF_NUM_BYTES, 0xFFFFFFFF);
  // NUM_BYTES is cut to the 64 - 24 = 40 bytes behind the header; a buffer shorter than that
  // header has no bitmap.
  EXPECT_EQ(udf_sbd_bitmap(std::span<const uint8_t>(sbd)).size(), 40u);
  EXPECT_TRUE(udf_sbd_bitmap(std::span<const uint8_t>(sbd).first(20)).empty());
}

TEST(ExtendedAttrTest, CursorEndsAtBadLengths) {
  // A 24-byte header, then attributes of 20, 52 and 16 bytes, which puts the third at 96. Only its
  // length changes between the cases.
  std::vector<uint8_t> area = zeros(24 + 20 + 52 + 16);
  std::span<uint8_t> w(area);
  put_le32(w, EAHD_OFF_IMPL_ATTR_LOC, 44);
  put_le32(w, EAHD_OFF_APP_ATTR_LOC, UDF_EA_LOC_NONE);
  put_le32(w, 24 + EA_OFF_TYPE, UDF_EA_DEVICE_SPEC);
  put_u8(w, 24 + EA_OFF_SUBTYPE, 1);
  put_le32(w, 24 + EA_OFF_LEN, 20);
  put_le32(w, 44 + EA_OFF_TYPE, UDF_EA_IMPL_USE);
  put_le32(w, 44 + EA_OFF_LEN, 52);
  // A length of 0 would keep the cursor on the same spot for ever, so it has to end the walk. 17
  // is one more than the 16 bytes left, and 16 is still accepted. The two good attributes before
  // it are returned in every case.
  struct Case {
    const char* what;
    uint32_t third_len;
    size_t count;
  } cases[] = {
      {"length 0", 0, 2},
      {"length past the area", 17, 2},
      {"length shorter than a header", 4, 2},
      {"length exactly the rest", 16, 3},
  };
  for (const Case& c : cases) {
    put_le32(w, 96 + EA_OFF_TYPE, 1);
    put_le32(w, 96 + EA_OFF_LEN, c.third_len);
    udf_ea_cursor cur;
    udf_ea_cursor_init(&cur, area);
    std::vector<udf_ea> eas;
    udf_ea ea;
    while (udf_ea_next(&cur, &ea) == 0) eas.push_back(ea);
    ASSERT_EQ(eas.size(), c.count) << c.what;
    EXPECT_EQ(eas[0].type, UDF_EA_DEVICE_SPEC);
    EXPECT_EQ(eas[0].subtype, 1);
    EXPECT_EQ(eas[0].off, 24u);
    EXPECT_EQ(eas[1].type, UDF_EA_IMPL_USE);
    EXPECT_EQ(eas[1].off, 44u);
    EXPECT_EQ(eas[1].bytes.size(), 52u);
  }
  udf_ea_cursor cur;
  udf_ea ea;
  udf_ea_cursor_init(&cur, std::span<const uint8_t>(area).first(30));
  // Six bytes remain after the area's header, too few for an attribute's type and length, so the
  // walk ends at once although the header points to 44.
  EXPECT_EQ(udf_ea_next(&cur, &ea), ENOENT);
}

// genisoimage's UDF bridge: the tree it was given comes back through the
// FE, allocation descriptor and FID accessors.
TEST(GenisoimageTest, TreeReadsBackThroughTheAccessors) {
  if (image_find_tool("genisoimage").empty())
    GTEST_SKIP() << "genisoimage is not installed";
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string src = dir.path() + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
  // 5000 bytes are two full 2048-byte blocks and 904 bytes of a third, so the final comparison
  // holds only if the reader cuts the last block to the file's length.
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(image_write_file(src + "/big.bin", big), 0);
  std::vector<uint8_t> hello(bytes_of("hello, world\n").begin(),
                             bytes_of("hello, world\n").end());
  ASSERT_EQ(image_write_file(src + "/sub/hello.txt", hello), 0);
  std::string path = dir.path() + "/iso.img", log;
  ASSERT_EQ(image_make_genisoimage(path, "-V GENVOL", src, &log), 0) << log;

  image_udf img;
  ASSERT_EQ(image_read_file(path, &img.bytes), 0);
  // Block numbers mean nothing without the block size, so it is set before the first helper looks
  // at the image.
  img.block_size = 2048;
  image_udf_stats stats;
  image_udf_check_all_descriptors(img, &stats);
  EXPECT_GE(stats.count[TAGID_FE], 4u);  // root, sub, two files
  std::string err;
  ASSERT_TRUE(image_udf_open(&img, &err)) << err;
  ASSERT_EQ(img.maps.size(), 1u);
  EXPECT_EQ(img.maps[0].kind, UDF_PART_MAP_PHYS);

  // The way to the tree is a chain: the logical volume descriptor locates the file set descriptor,
  // and that holds the root directory's ICB. Its tag is checked before the root is taken from it.
  udf_ad fsd_loc = udf_lvd_fsd_loc(img.lvd);
  std::span<const uint8_t> fsd =
      image_udf_block(img, fsd_loc.part, fsd_loc.lb_num);
  ASSERT_EQ(udf_check_tag_id(fsd, TAGID_FSD), 0);

  // Looks `name` up in the directory whose entry is at `icb`.
  auto lookup = [&](const udf_ad& icb, const std::string& name,
                    image_udf_fid* out) {
    std::span<const uint8_t> fe = image_udf_block(img, icb.part, icb.lb_num);
    std::vector<uint8_t> data;
    std::vector<image_udf_fid> fids;
    // The partition of the ICB goes along with the entry because short_ads do not name one.
    if (!image_udf_file_data(img, fe, icb.part, &data, &err)) return false;
    if (!image_udf_fids(data, &fids, &err)) return false;
    for (const image_udf_fid& f : fids)
      if (f.name == name) {
        *out = f;
        return true;
      }
    // The message lets the ASSERT at the call site print which name was missing; the other
    // failures leave the helper's own text in `err`.
    err = name + " not found";
    return false;
  };
  udf_ad root = udf_fsd_root_icb(fsd);
  image_udf_fid sub, hello_fid, big_fid;
  ASSERT_TRUE(lookup(root, "sub", &sub)) << err;
  EXPECT_TRUE(sub.characteristics & UDF_FID_DIRECTORY);
  ASSERT_TRUE(lookup(root, "big.bin", &big_fid)) << err;
  // This search starts from the ICB found for "sub", so it can only run after that lookup has
  // succeeded.
  ASSERT_TRUE(lookup(sub.icb, "hello.txt", &hello_fid)) << err;

  struct Row {
    const image_udf_fid* fid;
    const std::vector<uint8_t>* contents;
  } rows[] = {{&big_fid, &big}, {&hello_fid, &hello}};
  for (const Row& r : rows) {
    std::span<const uint8_t> fe =
        image_udf_block(img, r.fid->icb.part, r.fid->icb.lb_num);
    // The tag is asserted first, since the ICB and data accessors that follow take the block to be
    // a file entry.
    ASSERT_EQ(udf_tag_id(fe), TAGID_FE) << r.fid->name;
    EXPECT_EQ(udf_get_icb_tag(fe).file_type, UDF_ICB_FILETYPE_RANDOMACCESS);
    EXPECT_EQ(udf_file_type_to_dirent_type(udf_get_icb_tag(fe).file_type), 8);
    std::vector<uint8_t> data;
    ASSERT_TRUE(image_udf_file_data(img, fe, r.fid->icb.part, &data, &err))
        << err;
    // Comparing whole vectors checks the length as well as the contents.
    EXPECT_EQ(data, *r.contents) << r.fid->name;
  }
}

}  // namespace
