// OSTA compressed Unicode codec, the OSTA name translation with its CRC
// suffix, and the decoding and encoding of names and volume names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "udf/udf_tag.h"
#include "udf/udf_unicode.h"

namespace {

std::vector<uint8_t> osta_charspec() {
  std::vector<uint8_t> cs(UDF_CHARSPEC_SIZE);
  udf_set_osta_charspec(cs);
  return cs;
}

// A FID identifier with compression identifier 16 for the characters.
std::vector<uint8_t> cs0_16(const std::u16string& s) {
  std::vector<uint8_t> b{16};
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  return b;
}

std::vector<uint16_t> chars_of(const std::u16string& s) {
  return std::vector<uint16_t>(s.begin(), s.end());
}

std::string translate(const std::u16string& s) {
  // Exactly sized, so that AddressSanitizer sees any read past the end.
  std::vector<uint16_t> in = chars_of(s);
  std::vector<uint16_t> out(UDF_NAME_MAX);
  size_t n = udf_translate_name(out, in);
  std::string r;
  for (size_t i = 0; i < n; i++) {
    EXPECT_TRUE(out[i] >= 32 && out[i] <= 126) << "char " << out[i];
    r.push_back(static_cast<char>(out[i]));
  }
  return r;
}

std::u16string rep(char16_t c, size_t n) { return std::u16string(n, c); }

struct TranslateCase {
  const char* what;
  std::u16string in;
  std::string out;
};

// CRC values: CRC-16/XMODEM over the characters as big-endian pairs,
// computed independently (Python binascii.crc_hqx).
TEST(UnicodeTranslate, NameTable) {
  const std::vector<TranslateCase> cases = {
      {"plain name", u"readme.txt", "readme.txt"},
      {"slash", u"a/b", "a_b#559E"},
      {"run of slashes is one mark", u"a//b", "a_b#8025"},
      {"run of control characters", u"ab\x01\x02\x03" u"cd", "ab_cd#F7CC"},
      {"300 characters, no extension", rep(u'x', 300),
       std::string(250, 'x') + "#FB46"},
      {"300 characters with .tar", rep(u'x', 296) + u".tar",
       std::string(246, 'x') + "#4767.tar"},
      {"300 characters, six-character extension",
       rep(u'x', 293) + u".abcdef",
       std::string(250, 'x') + "#AA3D"},
      {"U+00E9 is not printable", u"caf\u00e9.txt", "caf_#7BB7.txt"},
      {"wide characters", u"\u4e2d\u6587.txt", "_#4C16.txt"},
      {"trailing period, clean", u"name.", "name."},
      {"trailing period is no extension", u"a/b.", "a_b.#5691"},
      {"six-character extension, clean", u"name.abcdef", "name.abcdef"},
      {"six-character extension is none", u"a/b.abcdef", "a_b.abcdef#6AED"},
      {"five-character extension", u"a/b.abcde", "a_b#DE05.abcde"},
      {"last period counts", u"a/b.c.d", "a_b.c#3745.d"},
      {"bad characters in the extension", u"a/b.t\x01\x02x", "a_b#1145.t_x"},
      {"bad run at the end of the extension", u"a.b\x01", "a#294D.b_"},
      {"dot", u".", ".#C5AC"},
      {"dot dot", u"..", "..#586B"},
      {"dot dot dot is a name", u"...", "..."},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    std::string got = translate(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_LE(got.size(), UDF_NAME_MAX) << c.what;
  }
}

TEST(UnicodeTranslate, LongNamesFillExactly255) {
  EXPECT_EQ(translate(rep(u'x', 300)).size(), 255u);
  EXPECT_EQ(translate(rep(u'x', 296) + u".tar").size(), 255u);
  EXPECT_EQ(translate(rep(u'x', 290) + u".a\x01" u"bcd").size(), 255u);
  // Exactly 255 clean characters need no suffix.
  EXPECT_EQ(translate(rep(u'y', 255)), std::string(255, 'y'));
}

TEST(UnicodeTranslate, SmallOutputIsNotOverrun) {
  std::vector<uint16_t> in = chars_of(u"a/b");
  std::vector<uint16_t> out(4, 0xFFFF);
  EXPECT_EQ(udf_translate_name(std::span<uint16_t>(out).first(3), in), 3u);
  EXPECT_EQ(out[3], 0xFFFF);
}

TEST(UnicodeCrc, BigEndianCharacterStream) {
  // "123456789" as 8-bit bytes has the published check value 0x31C3;
  // as characters each is preceded by a zero byte.
  std::vector<uint16_t> digits = chars_of(u"123456789");
  EXPECT_EQ(udf_unicode_crc(digits), 0x2DFD);
  std::vector<uint16_t> wide{0x4E2D, 0x6587};
  EXPECT_EQ(udf_unicode_crc(wide), 0x1DE1);
  EXPECT_EQ(udf_unicode_crc({}), 0);
}

TEST(UnicodeCodec, UncompressForms) {
  std::vector<uint16_t> out(8);
  const std::vector<uint8_t> sixteen{16, 0x00, 0x41, 0x01};
  ASSERT_EQ(udf_uncompress_unicode(sixteen, out), 2);
  EXPECT_EQ(out[0], 0x0041);
  EXPECT_EQ(out[1], 0x0100);

  const std::vector<uint8_t> eight{8, 'A', 0xE9};
  ASSERT_EQ(udf_uncompress_unicode(eight, out), 2);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[1], 0xE9);

  for (uint8_t id : {0, 1, 7, 254, 255}) {
    const std::vector<uint8_t> bad{id, 'A', 'B'};
    EXPECT_EQ(udf_uncompress_unicode(bad, out), -1) << int(id);
  }
  EXPECT_EQ(udf_uncompress_unicode({}, out), -1);
  const std::vector<uint8_t> only_id{16};
  EXPECT_EQ(udf_uncompress_unicode(only_id, out), 0);
}

TEST(UnicodeCodec, UncompressStopsAtOutputSize) {
  std::vector<uint8_t> in(300, 'z');
  in[0] = 8;
  std::vector<uint16_t> out(11, 0);
  EXPECT_EQ(udf_uncompress_unicode(in, std::span<uint16_t>(out).first(10)),
            10);
  EXPECT_EQ(out[10], 0);
}

TEST(UnicodeCodec, RoundTrips) {
  struct Case {
    uint8_t id;
    std::u16string s;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {8, u"readme.txt", 11},
      {8, u"\x01\xff", 3},
      {16, u"\u4e2d\u6587.txt", 13},
      {16, std::u16string{0xFFFF, 0x0001, u'A'}, 7},
      {16, u"", 1},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> chars = chars_of(c.s);
    std::vector<uint8_t> bytes(c.bytes);
    ASSERT_EQ(udf_compress_unicode(chars, c.id, bytes), int(c.bytes));
    EXPECT_EQ(bytes[0], c.id);
    std::vector<uint16_t> back(UDF_UNICODE_MAX_CHARS);
    ASSERT_EQ(udf_uncompress_unicode(bytes, back), int(chars.size()));
    back.resize(chars.size());
    EXPECT_EQ(back, chars);
  }
  // High byte first with 16.
  std::vector<uint16_t> one{0x1234};
  std::vector<uint8_t> b(3);
  ASSERT_EQ(udf_compress_unicode(one, 16, b), 3);
  EXPECT_EQ(b, (std::vector<uint8_t>{16, 0x12, 0x34}));
  // 8 keeps the low byte only.
  ASSERT_EQ(udf_compress_unicode(one, 8, b), 2);
  EXPECT_EQ(b[1], 0x34);
}

TEST(UnicodeCodec, CompressRefusals) {
  std::vector<uint16_t> chars = chars_of(u"abc");
  std::vector<uint8_t> out(8, 0xAA);
  EXPECT_EQ(udf_compress_unicode(chars, 9, out), -1);
  EXPECT_EQ(udf_compress_unicode(chars, 16, std::span<uint8_t>(out).first(6)),
            -1);
  EXPECT_EQ(udf_compress_unicode(chars, 8, std::span<uint8_t>(out).first(3)),
            -1);
  EXPECT_EQ(udf_compress_unicode({}, 8, std::span<uint8_t>()), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0xAA));
}

TEST(UnicodeDecode, Names) {
  const auto cs0 = osta_charspec();
  std::vector<uint8_t> other(UDF_CHARSPEC_SIZE);  // type 0, no information
  struct Case {
    const char* what;
    std::vector<uint8_t> field;
    bool osta;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"8-bit", {8, 'r', 'e', 'a', 'd', 'm', 'e'}, true, "readme"},
      {"16-bit", cs0_16(u"a/b"), true, "a_b#559E"},
      {"16-bit wide", cs0_16(u"\u4e2d\u6587.txt"), true, "_#4C16.txt"},
      {"zero character ends it", {8, 'A', 'B', 0, 'C'}, true, "AB"},
      {"identifier 0", {0, 'A', 'B'}, true, ""},
      {"identifier 254", {254, 'A', 'B'}, true, ""},
      {"only the identifier", {8}, true, ""},
      {"empty field", {}, true, ""},
      {"other charset, raw", {'?', 'p', 'l', 'a', 'i', 'n', 0, 'x'}, false,
       "plain"},
      {"other charset, translated", {0, '.', '.'}, false, "..#586B"},
      {"other charset, slash", {8, 'a', '/', 'b'}, false, "a_b#559E"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(udf_decode_name(c.field, c.osta ? cs0 : other), c.out)
        << c.what;
}

TEST(UnicodeDecode, CharspecTest) {
  auto cs = osta_charspec();
  EXPECT_TRUE(udf_charspec_is_osta(cs));
  EXPECT_FALSE(udf_charspec_is_osta(std::span<const uint8_t>(cs).first(24)));
  auto typed = cs;
  typed[0] = 1;
  EXPECT_FALSE(udf_charspec_is_osta(typed));
  auto longer = cs;
  longer[24] = 'X';  // the terminating zero is part of the test
  EXPECT_FALSE(udf_charspec_is_osta(longer));
}

TEST(UnicodeDecode, Dstrings) {
  const auto cs0 = osta_charspec();
  std::vector<uint8_t> field(32);
  udf_set_dstring(field, "AB");
  EXPECT_EQ(udf_decode_dstring(field, cs0), "AB");
  EXPECT_EQ(udf_decode_name(field, cs0), "AB");

  // A full field: its length byte must not be taken as a character.
  std::string full(30, 'F');
  udf_set_dstring(field, full.c_str());
  ASSERT_EQ(field[31], 31);
  EXPECT_EQ(udf_decode_dstring(field, cs0), full);

  std::vector<uint8_t> wide(32);
  std::vector<uint8_t> w = cs0_16(rep(u'W', 15));
  std::copy(w.begin(), w.end(), wide.begin());
  wide[31] = 31;
  EXPECT_EQ(udf_decode_dstring(wide, cs0), std::string(15, 'W'));

  EXPECT_EQ(udf_decode_dstring(std::vector<uint8_t>(32), cs0), "");
  EXPECT_EQ(udf_decode_dstring({}, cs0), "");
}

TEST(UnicodeEncode, RoundTripsAndRefusals) {
  const auto cs0 = osta_charspec();
  for (size_t len : {1, 10, 253, 254}) {
    std::string name(len, 'n');
    name[0] = 'Q';
    std::vector<uint8_t> out(256, 0xAA);
    uint8_t lfi = 0;
    ASSERT_EQ(udf_encode_name(out, name, &lfi), 0) << len;
    EXPECT_EQ(lfi, len + 1);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[lfi], 0xAA);
    EXPECT_EQ(udf_decode_name(std::span<const uint8_t>(out).first(lfi), cs0),
              name);
  }

  struct Refusal {
    const char* what;
    std::string name;
    size_t out_size;
    int err;
  };
  const std::vector<Refusal> refusals = {
      {"255 bytes", std::string(255, 'n'), 512, ENAMETOOLONG},
      {"300 bytes", std::string(300, 'n'), 512, ENAMETOOLONG},
      {"empty", "", 512, EINVAL},
      {"slash", "a/b", 512, EINVAL},
      {"NUL", std::string("a\0b", 3), 512, EINVAL},
      {"buffer too small", "abcd", 4, EINVAL},
  };
  for (const auto& r : refusals) {
    std::vector<uint8_t> out(r.out_size, 0xAA);
    uint8_t lfi = 0x55;
    EXPECT_EQ(udf_encode_name(out, r.name, &lfi), r.err) << r.what;
    EXPECT_EQ(lfi, 0x55) << r.what;
    EXPECT_EQ(out, std::vector<uint8_t>(r.out_size, 0xAA)) << r.what;
  }
}

// Descriptors holding the four identifiers at their ECMA-167 offsets.
struct VolumeDescs {
  std::vector<uint8_t> pvd = std::vector<uint8_t>(512);
  std::vector<uint8_t> lvd = std::vector<uint8_t>(440);
  std::vector<uint8_t> fsd = std::vector<uint8_t>(512);
  VolumeDescs(const char* volset, const char* vol, const char* logvol,
              const char* fileset) {
    udf_set_dstring(std::span<uint8_t>(pvd).subspan(72, 128), volset);
    udf_set_dstring(std::span<uint8_t>(pvd).subspan(24, 32), vol);
    udf_set_osta_charspec(std::span<uint8_t>(pvd).subspan(200, 64));
    udf_set_dstring(std::span<uint8_t>(lvd).subspan(84, 128), logvol);
    udf_set_dstring(std::span<uint8_t>(fsd).subspan(304, 32), fileset);
  }
};

TEST(UnicodeVolumeName, JoinsTheFourIdentifiers) {
  VolumeDescs d("0123456789ABCDEFVset", "Vol", "LogVol", "FileSet");
  EXPECT_EQ(udf_volume_name(d.pvd, d.lvd, d.fsd),
            "0123456789ABCDEFVset:Vol:LogVol:FileSet");

  VolumeDescs empty(nullptr, "Vol", nullptr, nullptr);
  EXPECT_EQ(udf_volume_name(empty.pvd, empty.lvd, empty.fsd), ":Vol::");

  VolumeDescs bad("a/b", "V", "L", "F");
  EXPECT_EQ(udf_volume_name(bad.pvd, bad.lvd, bad.fsd), "a_b#559E:V:L:F");

  // A full 32-byte volume identifier keeps all 30 characters.
  std::string v30(30, 'v');
  VolumeDescs full("S", v30.c_str(), "L", "F");
  EXPECT_EQ(udf_volume_name(full.pvd, full.lvd, full.fsd),
            "S:" + v30 + ":L:F");
}

TEST(UnicodeVolumeName, ShortDescriptorsAndOtherCharsets) {
  VolumeDescs d("S", "V", "L", "F");
  // Cut inside the file set identifier, and an empty LVD.
  EXPECT_EQ(udf_volume_name(d.pvd, {}, std::span<const uint8_t>(d.fsd).first(306)),
            "S:V::F");
  // Without the charset field the bytes are taken as they stand.
  EXPECT_EQ(udf_volume_name(std::span<const uint8_t>(d.pvd).first(200), d.lvd,
                            d.fsd),
            "S:V:L:F");
  EXPECT_EQ(udf_volume_name({}, {}, {}), ":::");
}

}  // namespace
