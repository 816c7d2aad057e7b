// Descriptor dumps: golden texts of the small printers and of a few
// descriptors, and damaged descriptors dumped without reading outside
// their buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/output_capture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_dump_volume.h"

namespace {

using Buf = std::vector<uint8_t>;

// Collects what a printer writes to its output and error streams.
class Capture : public OutputCapture {
 public:
  // Passes the base class's sink on as a pointer to const, the form the printers take as their
  // last argument.
  const udf_output_sink* out() const { return sink(); }
};

// Each call prints into a fresh Capture, so the texts of two dumps are not mixed. The error text
// is copied only when `err` is given; a caller that passes none makes no check of that stream.
std::string dump(std::span<const uint8_t> d, std::string* err = nullptr) {
  Capture c;
  udf_dump_descriptor(d, c.out());
  if (err) *err = c.err_text();
  return c.out_text();
}

// A descriptor of `size` bytes with a tag that passes the checksum.
Buf tagged(uint16_t id, size_t size, uint32_t loc = 0) {
  // The zero fill matters: a field that a test does not set prints as 0, and the CRC length stays
  // 0, which the expected tag lines rely on. `size` has to cover at least the 16-byte tag.
  Buf d(size, 0);
  udf_init_tag(d, id, 3, 1);
  // The location lies within the bytes that the checksum sums up, so it has to be stored first. In
  // the other order, a `loc` other than 0 would make the tag fail.
  udf_set_tag_loc(d, loc);
  udf_set_tag_checksum(d);
  return d;
}
// Stores the checksum again after the fields were changed.
void seal(Buf& d) { udf_set_tag_checksum(d); }

// The search goes on one character after each hit, so overlapping matches are counted separately:
// "aa" is found twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
    n++;
  return n;
}

TEST(DumpTest, AllZeroSectorPrintsNothing) {
  // The tag checksum of sixteen zero bytes is 0 and equals the stored 0, so the checksum alone
  // cannot tell a blank sector from a descriptor. The test pins that such a sector gives no tag
  // line and no error text.
  Buf zero(2048, 0);
  std::string err;
  EXPECT_EQ(dump(zero, &err), "");
  EXPECT_EQ(err, "");
  // A span without bytes has no room for a tag and must also print nothing.
  EXPECT_EQ(dump(std::span<const uint8_t>()), "");
}

TEST(DumpTest, BadTagChecksumPrintsTagLineOnly) {
  Buf d;
  ASSERT_EQ(udf_create_empty_terminator(2048, 3, &d), 0);
  // The tag is completed after the location is set, because the checksum covers the location too.
  // The second dump below shows that the tag is valid after these two calls.
  udf_set_tag_loc(d, 300);
  udf_set_tag_crc(d);
  // Byte 4 of a tag holds the checksum itself. Flipping one of its bits leaves the printed tag
  // fields unchanged, so both dumps start with the same line and differ only in what follows it.
  d[4] ^= 0x01;
  EXPECT_EQ(dump(d),
            "\tTAG: descriptor 8, serial_num 1 at sector 300, crc length 496 "
            "bytes\n"
            "\tBAD TAG\n");
  // The same XOR a second time restores the byte, so the body is printed now.
  d[4] ^= 0x01;
  EXPECT_EQ(dump(d),
            "\tTAG: descriptor 8, serial_num 1 at sector 300, crc length 496 "
            "bytes\n"
            "\t\tTerminating descriptor\n\n");
}

TEST(DumpTest, AnchorAndPartitionGolden) {
  Buf a;
  // The two set locations are 32 and 48, and 16 is their length in sectors: 16 * 2048 gives the
  // 32768 bytes in the text.
  ASSERT_EQ(udf_create_empty_anchor(2048, 3, 32, 48, 16, &a), 0);
  udf_set_tag_loc(a, 256);
  udf_set_tag_crc(a);
  EXPECT_EQ(dump(a),
            "\tTAG: descriptor 2, serial_num 1 at sector 256, crc length 496 "
            "bytes\n"
            "\t\tAnchor\n"
            "\t\t\tMain    volume descriptor set at 32 for 32768 bytes\n"
            "\t\t\tReserve volume descriptor set at 48 for 32768 bytes\n"
            "\n");

  Buf pd;
  // The trailing arguments show up in the dump: partition 0, access type 4 (Overwritable), start
  // 272, 1000 sectors, and a bitmap of 152 bytes at block 7. The other four space tables are left
  // unset and print as block 0 with 0 bytes.
  ASSERT_EQ(udf_create_empty_pd(2048, 2, 3, 0, 4, 272, 1000, 152, 7, &pd), 0);
  udf_set_tag_loc(pd, 34);
  udf_set_tag_crc(pd);
  EXPECT_EQ(dump(pd),
            "\tTAG: descriptor 5, serial_num 1 at sector 34, crc length 496 "
            "bytes\n"
            "\t\tPartition descriptor\n"
            "\t\t\tVolume descriptor sequence number 3\n"
            "\t\t\tFlags                             1\n"
            "\t\t\tPartition number                  0\n"
            "\t\t\tContents `+NSR02` ([00 00 00 00 00 00 00 00 ]) (flags=0)\n"
            "\t\t\tAccessType                        Overwritable\n"
            "\t\t\tPartition starts at sector 272 for 1000 sectors\n"
            "\t\t\tImplementator id `*Tarnwicket Lanterform` (UNIX [04 00 00 "
            "00 00 00 ]) (flags=0)\n"
            "\t\t\tPartition contents use (file) descriptors:\n"
            "\t\t\t\tUnallocated space table       at logic block 0 for 0 "
            "bytes\n"
            "\t\t\t\tUnallocated space bitmap      at logic block 7 for 152 "
            "bytes\n"
            "\t\t\t\tPartition integrety table     at logic block 0 for 0 "
            "bytes\n"
            "\t\t\t\tReusable (freed) space table  at logic block 0 for 0 "
            "bytes\n"
            "\t\t\t\tReusable (freed) space bitmap at logic block 0 for 0 "
            "bytes\n"
            "\n");
}

TEST(DumpTest, UnimplementedKindsReportOnTheErrorStream) {
  // For these kinds the tag line and the closing empty line go to the output stream, while the
  // message goes to the error stream. Both streams are compared whole, so text that moves from one
  // to the other fails the test.
  for (uint16_t id : {TAGID_VDP, TAGID_AED, TAGID_PIE}) {
    Buf d = tagged(id, 512, 9);
    std::string err;
    char tag_line[96];
    std::snprintf(tag_line, sizeof tag_line,
                  "\tTAG: descriptor %d, serial_num 1 at sector 9, crc length "
                  "0 bytes\n",
                  id);
    EXPECT_EQ(dump(d, &err), std::string(tag_line) + "\n");
    EXPECT_EQ(err, "\t\t(unimplemented dump)\n");
  }
  // Known to the standard but not handled, and unknown: only a line end.
  for (uint16_t id : {uint16_t{TAGID_TE}, uint16_t{77}}) {
    std::string err;
    std::string text = dump(tagged(id, 512), &err);
    // "bytes\n\n" is seven characters long: the end of the tag line and one more line end. With
    // fewer than seven characters of output the subtraction would wrap and substr would throw,
    // which fails the test as well.
    EXPECT_EQ(text.substr(text.size() - 7), "bytes\n\n");
    EXPECT_EQ(err, "");
  }
}

TEST(DumpTest, SpaceBitmapPrintsRunsOfSetBits) {
  const std::string head =
      "\tTAG: descriptor 264, serial_num 1 at sector 0, crc length 0 bytes\n"
      "\t\tSpace bitmap\n";
  // Bits 2-4 and 10-15 of 16: the last run reaches the last bit.
  Buf d = tagged(TAGID_SBD, 2048);
  // Bits are counted from the lowest bit of each byte. 0x1C has bits 2, 3 and 4 set; 0xFC in the
  // second byte has its bits 2 to 7 set, which are bits 10 to 15 of the map.
  put_le32(std::span<uint8_t>(d), SBD_OFF_NUM_BITS, 16);
  put_le32(std::span<uint8_t>(d), SBD_OFF_NUM_BYTES, 2);
  d[SBD_OFF_BITMAP] = 0x1C;
  d[SBD_OFF_BITMAP + 1] = 0xFC;
  seal(d);
  EXPECT_EQ(dump(d), head +
                         "\t\t\tNumber of bits                      16\n"
                         "\t\t\tNumber of bytes                     2\n"
                         "\t\t\tMarked parts at :\n"
                         "\t\t\t\t[00000002 - 00000004]    [00000010 - "
                         "00000015]\n");

  // Five single-bit runs of ten bits, none at the last bit: every fourth
  // separator is a new line.
  put_le32(std::span<uint8_t>(d), SBD_OFF_NUM_BITS, 10);
  d[SBD_OFF_BITMAP] = 0x55;
  d[SBD_OFF_BITMAP + 1] = 0x01;
  seal(d);
  std::string text = dump(d);
  EXPECT_NE(text.find("\t\t\tMarked parts at :\n"
                      "\t\t\t\t[00000000 - 00000000]    [00000002 - 00000002]"
                      "    [00000004 - 00000004]    [00000006 - 00000006]\n"
                      "\t\t\t\t[00000008 - 00000008]    \n"),
            std::string::npos)
      << text;
}

TEST(DumpTest, RegidSuffixByKind) {
  struct Row {
    const char* id;  // up to 23 characters
    uint8_t flags;
    // At most eight bytes; bytes not given stay 0. Versions are stored low byte first, so {0x50,
    // 0x01} reads as 0x0150 and prints as "UDFv 150". In the domain row the third byte 0x07 splits
    // into HARD (1), SOFT (2) and the undefined rest 0x4.
    std::vector<uint8_t> suffix;
    // Decides how the suffix is read. An implementation suffix prints an operating system and the
    // first six bytes, a domain suffix a version and write protection, a UDF suffix a version and
    // an operating system, an application suffix all eight bytes in hex. The name-only kind prints
    // neither suffix nor flags.
    int kind;
    const char* text;
  } rows[] = {
      // All 23 identifier bytes in use: nothing of the suffix leaks in.
      {"ABCDEFGHIJKLMNOPQRSTUVW",
       0,
       {4, 9},
       UDF_REGID_IMPLEMENTATION,
       "L `ABCDEFGHIJKLMNOPQRSTUVW` (unknown UNIX (9) [04 09 00 00 00 00 ]) "
       "(flags=0)\n"},
      {"*Tarnwicket Lanterform",
       0,
       {4, 0},
       UDF_REGID_IMPLEMENTATION,
       "L `*Tarnwicket Lanterform` (UNIX [04 00 00 00 00 00 ]) (flags=0)\n"},
      {"*Other",
       2,
       {12, 1, 2, 3, 4, 5, 6, 7},
       UDF_REGID_IMPLEMENTATION,
       "L `*Other` (unknown OS (12, 1) [0c 01 02 03 04 05 ]) (flags=2)\n"},
      {"*OSTA UDF Compliant",
       0,
       {0x01, 0x02, 0x00},
       UDF_REGID_DOMAIN,
       "L `*OSTA UDF Compliant` (UDFv 201; no write protect ) (flags=0)\n"},
      {"*OSTA UDF Compliant",
       0,
       {0x50, 0x01, 0x07},
       UDF_REGID_DOMAIN,
       "L `*OSTA UDF Compliant` (UDFv 150; HARD SOFT write protect ; also "
       "undefined flags 0x4) (flags=0)\n"},
      {"*UDF LV Info",
       0,
       {0x02, 0x01, 4, 5},
       UDF_REGID_UDF,
       "L `*UDF LV Info` (UDFv 102; Linux ) (flags=0)\n"},
      {"*Lanterform",
       0,
       {0, 5},
       UDF_REGID_APPLICATION,
       "L `*Lanterform` ([00 05 00 00 00 00 00 00 ]) (flags=0)\n"},
      {"*UDF Virtual Alloc Tbl",
       0,
       {1, 2},
       UDF_REGID_NAME_ONLY,
       "L `*UDF Virtual Alloc Tbl`\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Cleared for each row, so an identifier shorter than 23 characters is followed by zero bytes
    // and nothing is left over from the row before.
    uint8_t regid[UDF_REGID_SIZE] = {};
    regid[0] = r.flags;
    // Copied without the terminating zero. A 23-character identifier fills bytes 1 to 23, and the
    // suffix follows directly at byte 24, so the printer has to stop by length and not only at a
    // zero byte.
    std::memcpy(regid + 1, r.id, std::strlen(r.id));
    std::memcpy(regid + 24, r.suffix.data(), r.suffix.size());
    Capture c;
    udf_dump_regid("L", regid, r.kind, c.out());
    EXPECT_EQ(c.out_text(), r.text);
  }
}

TEST(DumpTest, OsNames) {
  // The first number is the class and the second the system within it. Class 0 is undefined
  // whatever the second number is; an unknown system in the UNIX class reports just its own
  // number, and an unknown class reports both.
  EXPECT_STREQ(udf_os_name(0, 7), "undefined OS");
  EXPECT_STREQ(udf_os_name(4, 8), "NetBSD");
  EXPECT_STREQ(udf_os_name(6, 0), "MS Windows NT");
  EXPECT_STREQ(udf_os_name(4, 200), "unknown UNIX (200)");
  EXPECT_STREQ(udf_os_name(10, 3), "unknown OS (10, 3)");
}

TEST(DumpTest, DstringForms) {
  // Only a field with the OSTA charspec is decoded. The other one, which differs in its first
  // byte, makes the printer fall back to the raw bytes, marked "(roughly)".
  uint8_t cs0[UDF_CHARSPEC_SIZE];
  udf_set_osta_charspec(cs0);
  uint8_t other[UDF_CHARSPEC_SIZE] = {1};
  struct Row {
    // The first byte gives the bits per character, 8 or 16, and the last byte the used length
    // including that first byte. {8, 'A', 'B', ..., 3} therefore holds two characters, and the
    // surrogate row has 1 + 4 * 2 = 9. A first byte of 5 is neither width and gives an empty text.
    std::vector<uint8_t> field;
    const uint8_t* charspec;
    const char* text;
  } rows[] = {
      {{8, 'A', 'B', 0, 0, 0, 0, 3}, cs0, "L `AB`\n"},
      // Printed in UTF-8: a character above 255, a Latin-1 one, a pair
      // of surrogates as the one character, and an unpaired surrogate.
      {{16, 0x00, 0x41, 0x01, 0x00, 0, 0, 5}, cs0, "L `A\xC4\x80`\n"},
      {{8, 'a', 0x07, 0xE9, 'z', 0, 0, 5}, cs0, "L `a[7]\xC3\xA9z`\n"},
      {{16, 0xD8, 0x3D, 0xDE, 0x00, 0xD8, 0x3D, 0, 'x', 0, 0, 9}, cs0,
       "L `\xF0\x9F\x98\x80[55357]x`\n"},
      {{5, 'A', 'B', 0, 0, 0, 0, 3}, cs0, "L ``\n"},
      {{0, 0, 0, 0}, cs0, "L ``\n"},
      {{8, 'r', 'a', 'w', 0, 'x', 0, 4}, other, "L (roughly) `raw`\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Capture c;
    udf_dump_dstring("L", r.field, std::span<const uint8_t>(r.charspec, 64),
                     c.out());
    EXPECT_EQ(c.out_text(), r.text);
  }
  // A raw field without a zero byte stops at its own end, not at the next
  // zero byte behind it; without a label nothing surrounds the text.
  const uint8_t bytes[] = {8, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'Z', 'Z', 0};
  Capture c;
  udf_dump_dstring(nullptr, std::span<const uint8_t>(bytes, 8),
                   std::span<const uint8_t>(other), c.out());
  EXPECT_EQ(c.out_text(), "(roughly) `ABCDEFG`");
}

TEST(DumpTest, IcbTagAndAllocationDescriptors) {
  uint8_t icb[UDF_ICB_TAG_SIZE] = {};
  put_le16(std::span<uint8_t>(icb), ICB_OFF_STRATEGY_TYPE, 4);
  put_le16(std::span<uint8_t>(icb), ICB_OFF_MAX_ENTRIES, 1);
  icb[ICB_OFF_FILE_TYPE] = 4;
  // 0x0219 is 537. Its low three bits are 1, long allocation descriptors; 0x008 is the ordered
  // directory, 0x010 not relocatable and 0x200 the contiguous file. Each of them gives one line of
  // the text below.
  put_le16(std::span<uint8_t>(icb), ICB_OFF_FLAGS, 0x0219);
  Capture c;
  udf_dump_icb_tag(icb, c.out());
  EXPECT_EQ(c.out_text(),
            "\t\tICB Prior direct entries recorded (excl.)   0\n"
            "\t\tICB Strategy type                           4\n"
            "\t\tICB Strategy type flags                     0 0\n"
            "\t\tICB Maximum number of entries (non strat 4) 1\n"
            "\t\tICB     indirect entries/depth              0\n"
            "\t\tICB File type                               4\n"
            "\t\tICB Parent ICB in logical block 0 of mapped partition 0\n"
            "\t\tICB Flags                                   537\n"
            "\t\t\tFile/directory information using : long allocation "
            "descriptor\n"
            "\t\t\tOrdered directory\n"
            "\t\t\tNot relocatable\n"
            "\t\t\tFile flags :\n"
            "\t\t\tFile is contigues i.e. in one piece effectively \n");

  // Two short_ads, the second allocated only, then a zero-length one that
  // ends the run before the trailing bytes.
  uint8_t ads[28] = {};
  std::span<uint8_t> a(ads);
  // A short_ad takes eight bytes, the length first and then the block. The top two bits of the
  // length are the extent type, so (1 << 30) | 2048 prints as 2048 bytes with flags 1.
  put_le32(a, 0, 4096);
  put_le32(a, 4, 17);
  put_le32(a, 8, (1u << 30) | 2048);
  put_le32(a, 12, 99);
  // Gives the zero-length entry a block of 1234. If the walk did not stop at the zero length, this
  // number would show up in the output.
  put_le32(a, 20, 1234);
  Capture s;
  udf_dump_alloc_descs(UDF_ICB_SHORT_ALLOC, ads, sizeof ads, s.out());
  EXPECT_EQ(s.out_text(),
            "\n\t [ blob at sector       17 for     4096 bytes ] "
            "\n\t [ blob at sector       99 for     2048 bytes flags 1 ] \n");

  Capture e;
  // With embedded data the length counts data bytes and there are no descriptors to walk, so the
  // result is a single line for all 5 bytes.
  udf_dump_alloc_descs(UDF_ICB_INTERN_ALLOC, ads, 5, e.out());
  EXPECT_EQ(e.out_text(), "\n\t [ blob at internal blob here for 5 bytes ] \n");
  Capture z;
  udf_dump_alloc_descs(UDF_ICB_LONG_ALLOC, ads, 0, z.out());
  // An empty area still gets its line end, whatever the allocation type would have printed.
  EXPECT_EQ(z.out_text(), "\n");
}

// ---------------------------------------------------------------------------
// Absurd counts: each descriptor claims far more than its buffer holds.
// The buffers are exactly as long as the bytes "read", so a dump that
// read past them fails under AddressSanitizer; the visible output shows
// the walk stopped at the end of the buffer.
// ---------------------------------------------------------------------------

TEST(DumpTest, AbsurdLvdMapTableStaysInsideTheBuffer) {
  // The maps start at byte 440, which leaves 12 bytes for them: six for the complete type 1 map
  // and six for the start of the next one.
  Buf d = tagged(TAGID_LVD, 452);
  std::span<uint8_t> w(d);
  put_le32(w, LVD_OFF_MAP_TABLE_LEN, 0xFFFFFFFF);
  put_le32(w, LVD_OFF_NUM_PART_MAPS, 0xFFFFFFFF);
  // Type 1, length 6, volume sequence number 1 and partition number 2, the last two stored low
  // byte first.
  const uint8_t map[6] = {1, 6, 1, 0, 2, 0};
  std::memcpy(d.data() + LVD_OFF_PART_MAPS, map, 6);
  d[LVD_OFF_PART_MAPS + 6] = 2;  // a type 2 map of 64 bytes, cut short
  d[LVD_OFF_PART_MAPS + 7] = 64;
  seal(d);
  std::string text = dump(d);
  // The field prints as a signed number, so 0xFFFFFFFF appears as -1. The claimed value is shown
  // as stored; it is only the walk that the buffer limits.
  EXPECT_NE(text.find("\t\t\tMap table length                  -1\n"),
            std::string::npos);
  EXPECT_EQ(count(text, "Partion map type"), 1u) << text;
  EXPECT_NE(text.find("maps to partition 2 on volume seq. number 1 directly"),
            std::string::npos);

  // A map whose length byte is 0 cannot advance the walk.
  d[LVD_OFF_PART_MAPS + 1] = 0;
  seal(d);
  EXPECT_EQ(count(dump(d), "Partion map type"), 0u);
}

TEST(DumpTest, AbsurdCountsInVolumeDescriptorsStayInsideTheBuffer) {
  // USD: 2^32 - 1 extents claimed, three present.
  Buf usd = tagged(TAGID_USD, 24 + 3 * 8 + 4);
  put_le32(std::span<uint8_t>(usd), USD_OFF_NUM_ADS, 0xFFFFFFFF);
  // Sets the location of the second extent and leaves its length at 0, so start and end are the
  // same and it prints as [100 100].
  put_le32(std::span<uint8_t>(usd), USD_OFF_ADS + 8 + 4, 100);
  seal(usd);
  std::string text = dump(usd);
  EXPECT_NE(text.find("\t\t\tFree space at : [0 0] [100 100] [0 0] \n"),
            std::string::npos)
      << text;

  // LVID: 2^32 - 1 partitions and L_IU claimed in 96 bytes.
  Buf lvid = tagged(TAGID_LVID, 96);
  // The table of sizes follows the table of free blocks, so its place depends on the partition
  // count. With this count it lies far past the 96 bytes and not one pair can be printed. Computed
  // in 32 bits, 4 * (2^32 - 1) would wrap to -4 and point back into the buffer.
  put_le32(std::span<uint8_t>(lvid), LVID_OFF_NUM_PARTS, 0xFFFFFFFF);
  put_le32(std::span<uint8_t>(lvid), LVID_OFF_L_IU, 0xFFFFFFF0);
  seal(lvid);
  text = dump(lvid);
  EXPECT_EQ(count(text, " blocks free space out of "), 0u) << text;
  EXPECT_NE(text.find("\t\t\tNumber of partitions                 -1\n"),
            std::string::npos);

  // Sparing table: 65535 entries claimed, five present.
  Buf spt = tagged(TAGID_SPARING_TABLE, 56 + 5 * 8 + 3);
  put_le16(std::span<uint8_t>(spt), SPT_OFF_RT_LEN, 0xFFFF);
  put_le32(std::span<uint8_t>(spt), SPT_OFF_ENTRIES, 0x20);
  put_le32(std::span<uint8_t>(spt), SPT_OFF_ENTRIES + 4, 0x1000);
  seal(spt);
  text = dump(spt);
  EXPECT_EQ(count(text, " -> "), 5u) << text;
  EXPECT_NE(text.find("\t\t\tMappings :\n\t\t\t\t[00000020 -> 00001000]   "),
            std::string::npos);

  // SBD: 2^32 - 1 bits in 2^32 - 1 bytes claimed, 2 bytes present.
  Buf sbd = tagged(TAGID_SBD, 26);
  put_le32(std::span<uint8_t>(sbd), SBD_OFF_NUM_BITS, 0xFFFFFFFF);
  put_le32(std::span<uint8_t>(sbd), SBD_OFF_NUM_BYTES, 0xFFFFFFFF);
  sbd[24] = 0xFF;
  sbd[25] = 0xFF;
  seal(sbd);
  text = dump(sbd);
  EXPECT_NE(text.find("\t\t\t\t[00000000 - 00000015]\n"), std::string::npos)
      << text;
}

TEST(DumpTest, AbsurdLengthsInFileDescriptorsStayInsideTheBuffer) {
  // FID: L_IU 65535 and a 255-byte name claimed in 48 bytes.
  Buf fid = tagged(TAGID_FID, 48);
  std::span<uint8_t> f(fid);
  fid[FID_OFF_L_FI] = 255;
  // The name follows the implementation use area, so this length puts its start beyond the buffer.
  // The name is then empty, while the length of 255 is still printed as stored.
  put_le16(f, FID_OFF_L_IU, 0xFFFF);
  seal(fid);
  std::string text = dump(fid);
  EXPECT_NE(text.find("\t\tLength of file identifier area       255\n"),
            std::string::npos);
  EXPECT_NE(text.find("\t\tFilename ``\n"), std::string::npos) << text;

  // The same FID with a real name whose L_FI reaches past the buffer.
  put_le16(f, FID_OFF_L_IU, 0);
  const char name[] = "\x08name";
  // Five bytes: the 8 for 8-bit characters and the four letters. The rest of the buffer is zero
  // and must not appear in the name, although the claimed 255 bytes include it.
  std::memcpy(fid.data() + FID_OFF_IMPL_USE, name, 5);
  seal(fid);
  text = dump(fid);
  EXPECT_NE(text.find("\t\tFilename `name`\n"), std::string::npos) << text;

  // FE and EFE: L_EA and L_AD near 2^32 in one 512-byte block, with the
  // allocation type embedded so the dump would print "all" the data.
  for (uint16_t id : {TAGID_FE, TAGID_EFE}) {
    Buf fe = tagged(id, 512);
    // The two kinds of file entry keep their length fields at different offsets and have fixed
    // parts of different sizes. The layout supplies both, so one loop body serves for the two.
    const udf_fentry_layout* l = udf_fentry_layout_of(id);
    std::span<uint8_t> e(fe);
    put_le16(e, ICB_TAG_OFF + ICB_OFF_FLAGS, UDF_ICB_INTERN_ALLOC);
    // The allocation area starts after the fixed part and the extended attributes. In 32 bits
    // 0xFFFFFFF0 plus the 176 fixed bytes of a file entry would wrap to 160, inside the buffer;
    // the dump must treat the area as empty instead.
    put_le32(e, l->l_ea, 0xFFFFFFF0);
    put_le32(e, l->l_ad, 0xFFFFFFF0);
    seal(fe);
    text = dump(fe);
    EXPECT_NE(text.find("\t\tAllocation descriptors : \n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("internal blob"), std::string::npos) << text;

    // L_EA inside, L_AD past the end: the embedded data is what is left.
    put_le32(e, l->l_ea, 0);
    seal(fe);
    text = dump(fe);
    char blob[64];
    std::snprintf(blob, sizeof blob, "internal blob here for %d bytes",
                  static_cast<int>(512 - l->fixed_size));
    EXPECT_NE(text.find(blob), std::string::npos) << text;
  }

  // USE with an L_AD of 2^32 - 1 and two short_ads present.
  Buf use = tagged(TAGID_USE, 40 + 16 + 4);
  put_le32(std::span<uint8_t>(use), USE_OFF_L_AD, 0xFFFFFFFF);
  // The top two bits are the extent type 2 and the rest is the length 0x800, so the text shows
  // 2048 bytes. Unlike in a file entry's list, the zero-length descriptor after it does not end
  // the walk and is printed too; the last 4 bytes are too few for another.
  put_le32(std::span<uint8_t>(use), USE_OFF_ADS, 0x80000800);
  put_le32(std::span<uint8_t>(use), USE_OFF_ADS + 4, 12);
  seal(use);
  text = dump(use);
  EXPECT_NE(text.find("\t\tSize in bytes                               -1\n"
                      "[at sec 12 for 2048 bytes] [at sec 0 for 0 bytes] \n"),
            std::string::npos)
      << text;
}

TEST(DumpTest, ExtendedAttributesStayInsideTheirArea) {
  // Header, a file times attribute claiming eight stamps while holding
  // one, then an attribute longer than what is left.
  Buf area(24 + 32 + 12, 0);
  std::span<uint8_t> a(area);
  udf_init_tag(a, TAGID_EAHD, 3, 1);
  // All bits set means that no such area is recorded. The dump has to print the note instead of
  // using the value as an offset.
  put_le32(a, EAHD_OFF_IMPL_ATTR_LOC, 0xFFFFFFFF);
  put_le32(a, EAHD_OFF_APP_ATTR_LOC, 0xFFFFFFFF);
  put_le32(a, 24 + EA_OFF_TYPE, UDF_EA_FILE_TIMES);
  area[24 + EA_OFF_SUBTYPE] = 1;
  put_le32(a, 24 + EA_OFF_LEN, 32);
  // 96 bytes are eight stamps of 12 bytes, and 0xFF marks all eight as present. The attribute's
  // own length of 32 has room for just one after its 20 bytes of fixed fields, so only the
  // creation time may be printed.
  put_le32(a, 24 + EA_TIMES_OFF_DATA_LEN, 96);
  put_le32(a, 24 + EA_TIMES_OFF_EXISTENCE, 0xFF);
  // Only the year is set; the other parts of the stamp stay 0 and print as zeros.
  put_le16(a, 24 + EA_TIMES_OFF_STAMPS + TIMESTAMP_OFF_YEAR, 2001);
  put_le32(a, 56 + EA_OFF_TYPE, 4242);
  area[56 + EA_OFF_SUBTYPE] = 1;
  // The type of this attribute is reported once, and then the walk must end, since the next
  // position would be far outside the area.
  put_le32(a, 56 + EA_OFF_LEN, 0x7FFFFFFF);
  Capture c;
  // The claimed length of the area is also far above the 68 bytes of the span, so the span has to
  // be the limit.
  udf_dump_ea_header(area, 0xFFFFFFFF, c.out());
  std::string text = c.out_text();
  EXPECT_NE(text.find("\t\tNOTE: indicated no implementation related "
                      "attributes are recorded in this extent\n"),
            std::string::npos);
  EXPECT_NE(text.find("\t\tStart of extended file related attributes area\n"
                      "\t\t\tFile times extended attribute\n"
                      "\t\t\t\tFile created at             (2001 00 00 at "
                      "00:00:00.00.00.00)\n"
                      "\t\t\tUndumped extended attribute type       4242\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(count(text, "Undumped extended attribute type"), 1u);
}

TEST(DumpTest, OldAndNewVatForms) {
  // Old form: two entries, then the trailer with no previous VAT.
  Buf old(44, 0);
  std::span<uint8_t> o(old);
  put_le32(o, 0, 5);
  put_le32(o, 4, 0xFFFFFFFF);
  // The trailer identifier is 22 characters long. It is copied without a terminator, and the zero
  // bytes behind it end it.
  std::memcpy(old.data() + 8 + REGID_OFF_ID, UDF_ID_VAT_TRAILER, 22);
  put_le32(o, 8 + VAT_TRAILER_OFF_PREV_VAT, 0xFFFFFFFF);
  udf_vat vat;
  ASSERT_EQ(udf_parse_vat(old, 5, &vat), 0);
  Capture c;
  udf_dump_vat(vat, c.out());
  EXPECT_EQ(c.out_text(),
            "\tVAT table: pre UDF 2.00 format\n"
            "\t\tIdentifier id (can be wrong)         `*UDF Virtual Alloc "
            "Tbl`\n"
            "\t\tNo previous VAT recorded\n"
            "\t\tNumber of VAT entries                2\n"
            "\t\tVAT dump :\n"
            "\t[0x00000000 -> 0x00000005] [0x00000001 -> 0xffffffff] \n");

  // UDF 2.00 form: header of 152 bytes, five entries.
  Buf hdr(152 + 5 * 4, 0);
  std::span<uint8_t> h(hdr);
  put_le16(h, VAT_OFF_L_HD, 152);
  udf_set_dstring(h.subspan(VAT_OFF_LV_ID, VAT_LV_ID_SIZE), "vol");
  put_le32(h, VAT_OFF_PREV_VAT, 33);
  put_le32(h, VAT_OFF_NUM_FILES, 2);
  put_le16(h, VAT_OFF_MIN_UDF_READ, 0x0201);
  // The entries are 100 to 104, in hex 0x64 to 0x68. A row of the dump holds four, so the fifth
  // shows the start of a second row.
  for (int i = 0; i < 5; i++) put_le32(h, 152 + 4 * i, 100 + i);
  // Parses into the same object as before; the expected text holds only if nothing of the old form
  // is left in it.
  ASSERT_EQ(udf_parse_vat(hdr, UDF_ICB_FILETYPE_VAT, &vat), 0);
  Capture n;
  udf_dump_vat(vat, n.out());
  EXPECT_EQ(n.out_text(),
            "\tVAT table: post UDF 2.00 format\n"
            "\t\tHeader length                        152\n"
            "\t\tImplementation use length            0\n"
            "\t\tLogical volume id                    `vol`\n"
            "\t\tNumber of files                      2\n"
            "\t\tNumber of directories                0\n"
            "\t\tMinimum readversion                  UDFv 201\n"
            "\t\tMinimum writeversion                 UDFv 0\n"
            "\t\tMaximum writeversion                 UDFv 0\n"
            "\t\tPrevious VAT recorded at offset      33\n"
            "\t\tNumber of VAT entries                5\n"
            "\t\tVAT dump :\n"
            "\t[0x00000000 -> 0x00000064] [0x00000001 -> 0x00000065] "
            "[0x00000002 -> 0x00000066] [0x00000003 -> 0x00000067] \n"
            "\t[0x00000004 -> 0x00000068] \n");
}

TEST(DumpTest, VatOfAVirtualMapping) {
  udf_part_mapping m;
  // The mapping is put together by hand without the parser: `vat_buf` holds header and entries,
  // and `vat` only the entries. The dump has to find the header fields in `vat_buf`.
  m.type = UDF_PART_MAP_VIRTUAL;
  m.vat_buf.assign(152 + 8, 0);
  put_le16(std::span<uint8_t>(m.vat_buf), VAT_OFF_L_HD, 152);
  put_le32(std::span<uint8_t>(m.vat_buf), VAT_OFF_PREV_VAT, 0xFFFFFFFF);
  // This span points into `vat_buf`, which must not be resized from here on.
  m.vat = std::span<const uint8_t>(m.vat_buf).subspan(152);
  m.vat_entries = 2;
  Capture c;
  udf_dump_vat(&m, c.out());
  std::string text = c.out_text();
  // rfind with position 0 can match only at the very start, so this checks that the text begins
  // with the line.
  EXPECT_EQ(text.rfind("\tVAT table: post UDF 2.00 format\n", 0), 0u);
  EXPECT_NE(text.find("\t\tNo previous VAT recorded\n"
                      "\t\tNumber of VAT entries                2\n"),
            std::string::npos)
      << text;
}

TEST(DumpTest, LogicalVolumeNameJoinsTheThreeIdentifiers) {
  Buf pvd, lvd;
  ASSERT_EQ(udf_create_empty_pvd(2048, 3, 0, "set", "vol", 1, 1, &pvd), 0);
  ASSERT_EQ(udf_create_empty_lvd(2048, 3, 0, "lv", 2048, 0, 0, &lvd), 0);
  Capture c;
  // Both calls write to one capture. The first ends its line because it has a label; the second
  // has none and adds neither a label nor a line end.
  udf_dump_logvol_name("Name ", pvd, lvd, c.out());
  udf_dump_logvol_name(nullptr, pvd, lvd, c.out());
  EXPECT_EQ(c.out_text(), "Name `set`:`vol`:`lv`\n`set`:`vol`:`lv`");

  udf_pri_vol primary;
  primary.pvd = pvd;
  udf_log_vol log_vol;
  // Only the address is stored, so `primary` has to outlive the dump below. This overload takes
  // the volume set and volume names from there and the logical volume name from `lvd`.
  log_vol.primary = &primary;
  log_vol.lvd = lvd;
  Capture t;
  udf_dump_logvol_name("\t", &log_vol, t.out());
  EXPECT_EQ(t.out_text(), "\t`set`:`vol`:`lv`\n");
}

// ---------------------------------------------------------------------------
// Images made by independent tools: every descriptor at the start of a
// sector, every FID of every directory sector and every embedded VAT is
// dumped; the dumps must hold the lines of the structures each tool makes.
// ---------------------------------------------------------------------------

class ForeignImageDump : public testing::Test {
 protected:
  // An empty path means that there is no temporary directory. The assertion then ends the test
  // before an image is made.
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
  }
  // Loads the image made at image_path(); false when there is none.
  bool load_image() {
    std::vector<uint8_t> bytes;
    // A file that cannot be read and an empty file both count as no image, so a tool that wrote
    // nothing does not lead to an empty dump.
    if (image_read_file(image_path(), &bytes) != 0) return false;
    image_.assign(bytes.begin(), bytes.end());
    return !image_.empty();
  }
  std::string image_path() const { return dir_ + "/image"; }
  // The dump of every descriptor found, as described above.
  std::string dump_all(size_t sector_size) {
    Capture c;
    std::span<const uint8_t> img(image_);
    // Walks whole sectors only; a shorter rest at the end of the image is left out. `sector_size`
    // must match the image, as descriptors are looked for at sector starts alone.
    for (size_t off = 0; off + sector_size <= img.size(); off += sector_size) {
      std::span<const uint8_t> rest = img.subspan(off);
      // Skips sectors that do not start with a tag, such as file data. A blank sector has a
      // matching sum of 0, but the dump prints nothing for it.
      if (udf_check_tag_checksum(rest) != 0) continue;
      uint16_t id = udf_tag_id(rest);
      if (id == TAGID_FID) {
        // The FIDs of a directory sector follow one another.
        std::span<const uint8_t> sec = rest.subspan(0, sector_size);
        uint32_t pos = 0;
        bool found = true;
        while (found) {
          // Moves `pos` to the next FID tag. The limit is the last offset at which a complete tag
          // still fits into the sector.
          udf_find_fid_tag(sec, &pos, sector_size - UDF_TAG_SIZE, &found);
          if (!found) break;
          std::span<const uint8_t> fid = sec.subspan(pos);
          udf_dump_descriptor(fid, c.out());
          // Steps over the FID just dumped. The minimum of 4 keeps the loop moving even for a size
          // of 0.
          pos += std::max<uint32_t>(4, udf_descriptor_size(fid, sector_size));
        }
        continue;
      }
      // A descriptor such as a space bitmap can be longer than a sector, so up to 64 KiB are
      // handed over, less near the end of the image. The loop still goes on with the very next
      // sector.
      udf_dump_descriptor(rest.subspan(0, std::min<size_t>(rest.size(), 65536)),
                          c.out());
      udf_vat vat;
      // The order of the tests matters: the ICB tag is read only once the sector is known to be a
      // file entry, and the parser runs only for the VAT file type. A VAT that does not parse from
      // the embedded data is passed over without a message.
      if ((id == TAGID_FE || id == TAGID_EFE) &&
          udf_get_icb_tag(rest).file_type == UDF_ICB_FILETYPE_VAT &&
          udf_parse_vat(udf_fentry_ads(rest.subspan(0, sector_size)),
                        UDF_ICB_FILETYPE_VAT, &vat) == 0)
        udf_dump_vat(vat, c.out());
    }
    // Kept for the test to check, since only the output text is returned.
    err_ = c.err_text();
    return c.out_text();
  }

  image_temp_dir temp_;
  std::string dir_;
  Buf image_;
  std::string err_;
};

TEST_F(ForeignImageDump, MkudffsMediaTypes) {
  struct Row {
    const char* options;
    // Has to be the block size the image is made with. Stepping by 2048 through an image of
    // 512-byte sectors would look at one sector in four and miss descriptors.
    size_t sector_size;
    std::vector<std::string> lines;
  } rows[] = {
      {"--media-type=hd",
       512,
       {"\t\tSpace bitmap\n", "\t\tLogical block size                512\n",
        "\t\t\tAccessType                        Overwritable\n"}},
      {"--media-type=dvdram --udfrev=1.50 --ad=short",
       2048,
       {"\tFile entry\n", "\tFile id entry\n", "\t\tParent directory ..\n",
        "(UDFv 150; no write protect )"}},
      {"--media-type=cdrw",
       2048,
       {"`*UDF Sparable Partition`",
        "\t\t\t\t\t\tPacket length                32 sectors (65536 "
        "bytes)\n",
        "\t\tSparing table descriptor\n"}},
      {"--media-type=cdr",
       2048,
       {"`*UDF Virtual Partition`", "\tVAT table: post UDF 2.00 format\n",
        "\t\tLogical volume id                    `Dumped`\n"}},
      {"--media-type=bdr --udfrev=2.50",
       2048,
       {"`*UDF Virtual Partition` (UDFv 250; Linux )",
        "\tExtended file entry\n"}},
  };
  // Without the tool there is nothing to compare, so the test is skipped and does not fail.
  if (image_find_tool("mkudffs").empty())
    GTEST_SKIP() << "mkudffs is not installed";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.options);
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_path(),
                                 std::string(r.options) + " --label=Dumped",
                                 3000, &log),
              0)
        << log;
    ASSERT_TRUE(load_image());
    std::string text = dump_all(r.sector_size);
    // These lines are expected for all media types; those in `lines` depend on the options of the
    // row.
    for (const char* common :
         {"\t\tAnchor\n", "\t\tPrimary volume descriptor\n",
          "\t\t\tVolume Id      `Dumped`\n",
          "\t\tLogical volume integrity descriptor\n",
          "\t\tFileset descriptor\n", "\t\tTerminating descriptor\n",
          "\t\tImplementation use volume descriptor\n"})
      EXPECT_NE(text.find(common), std::string::npos) << common;
    for (const std::string& line : r.lines)
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // The tags were checked before the dump, so this text would mean that the printer judges a tag
    // differently from the check.
    EXPECT_EQ(text.find("BAD TAG"), std::string::npos);
    EXPECT_EQ(err_, "");
    // The rows share one path. Removing the image keeps a later row from loading this one if its
    // own was not written.
    std::remove((dir_ + "/image").c_str());
  }
}

TEST_F(ForeignImageDump, GenisoimageUdf) {
  if (image_find_tool("genisoimage").empty())
    GTEST_SKIP() << "genisoimage is not installed";
  std::string tree = dir_ + "/tree", log;
  ASSERT_EQ(image_run_command("mkdir -p " + image_shell_quote(tree + "/sub"),
                              nullptr),
            0);
  // The six bytes of this file are the information length of 6 expected below; the names `sub` and
  // `file.txt` have to come back from the FIDs.
  ASSERT_EQ(image_write_file(tree + "/sub/file.txt",
                             {'h', 'e', 'l', 'l', 'o', '\n'}),
            0);
  ASSERT_EQ(image_make_genisoimage(image_path(), "", tree, &log), 0) << log;
  ASSERT_TRUE(load_image());
  std::string text = dump_all(2048);
  for (const char* line :
       {"\t\tAnchor\n", "\t\tLogical volume descriptor\n", "\tFile entry\n",
        "\t\tFilename `sub`\n", "\t\tFilename `file.txt`\n",
        "\t\tParent directory ..\n",
        "\t\tInformation length                          6\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("BAD TAG"), std::string::npos);
}

}  // namespace
