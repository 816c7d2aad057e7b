// OSTA compressed Unicode codec, UTF-8 and UTF-16, the OSTA name
// translation with its CRC suffix, and the decoding and encoding of names
// and volume names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"

namespace {

// Callers get a whole field with the OSTA character set in it. The decoding tests pass it to
// select the OSTA path, and CharspecTest damages copies of it.
std::vector<uint8_t> osta_charspec() {
  std::vector<uint8_t> cs(UDF_CHARSPEC_SIZE);
  udf_set_osta_charspec(cs);
  return cs;
}

// A FID identifier with compression identifier 16 for the characters.
std::vector<uint8_t> cs0_16(const std::u16string& s) {
  // The high byte of each unit goes first, so u"a/b" becomes 16, 0, 'a', 0, '/', 0, 'b'. The loop
  // runs over UTF-16 units, not characters: U+1F600 is two units and takes four bytes, and an
  // unpaired surrogate passes through unchanged, which the decoding tables rely on.
  std::vector<uint8_t> b{16};
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  return b;
}

// The codec works on uint16_t while u"" literals hold char16_t, a distinct type, so the units are
// copied one for one. Surrogates stay separate units.
std::vector<uint16_t> chars_of(const std::u16string& s) {
  return std::vector<uint16_t>(s.begin(), s.end());
}

// Runs the translation on its own, without the UTF-8 step that udf_decode_name tries first under
// the OSTA character set. So "café.txt" gives "caf_#7BB7.txt" here, though decoding keeps such a
// name.
std::string translate(const std::u16string& s) {
  // Exactly sized, so that AddressSanitizer sees any read past the end.
  std::vector<uint16_t> in = chars_of(s);
  std::vector<uint16_t> out(UDF_NAME_MAX);
  size_t n = udf_translate_name(out, in);
  std::string r;
  for (size_t i = 0; i < n; i++) {
    // Printable ASCII is the promise of the translation, and it makes the narrowing to char below
    // lossless. EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(out[i] >= 32 && out[i] <= 126) << "char " << out[i];
    r.push_back(static_cast<char>(out[i]));
  }
  return r;
}

std::u16string rep(char16_t c, size_t n) { return std::u16string(n, c); }

// `s` repeated n times.
std::string rep8(const std::string& s, size_t n) {
  // The count is of copies, not bytes: rep8("日", 85) is 255 bytes long, as the character takes
  // three bytes in UTF-8.
  std::string r;
  for (size_t i = 0; i < n; i++) r += s;
  return r;
}

// A FID identifier with compression identifier 8 for the bytes.
std::vector<uint8_t> cs0_8(const std::string& s) {
  // The vector is filled with 8 and then overwritten from index 1, so the leading 8 that remains
  // is the compression identifier. Each byte of the string becomes one character: passing the
  // UTF-8 text "é" stores the two characters 0xC3 and 0xA9, not U+00E9.
  std::vector<uint8_t> b(s.size() + 1, 8);
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// `what` is printed when a row fails; `in` is given as UTF-16 units and `out` is the exact ASCII
// result.
struct TranslateCase {
  const char* what;
  std::u16string in;
  std::string out;
};

// CRC values: CRC-16/XMODEM over the characters as big-endian pairs,
// computed independently (Python binascii.crc_hqx).
TEST(UnicodeTranslate, NameTable) {
  // The suffix is '#' and four hex digits, placed before an extension of one to five characters.
  // Cut names fill 255: 250 + 5 without an extension, 246 + 5 + 4 with ".tar". The CRC covers the
  // name as it came in, so "a/b" and "a//b" both reduce to "a_b" but end in 559E and 8025. One
  // literal is split before "cd" because a hex escape would otherwise swallow those letters as
  // digits.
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
    // The length is checked apart from the text, so a wrong expectation in the table cannot hide a
    // result that is too long for a name.
    EXPECT_LE(got.size(), UDF_NAME_MAX) << c.what;
  }
}

TEST(UnicodeTranslate, LongNamesFillExactly255) {
  EXPECT_EQ(translate(rep(u'x', 300)).size(), 255u);
  EXPECT_EQ(translate(rep(u'x', 296) + u".tar").size(), 255u);
  // Here the extension is five characters with one bad one in it, "a_bcd" after translation. The
  // stem is cut to 244, and 244 + 5 for the suffix + 6 for the period and extension gives 255.
  EXPECT_EQ(translate(rep(u'x', 290) + u".a\x01" u"bcd").size(), 255u);
  // Exactly 255 clean characters need no suffix.
  EXPECT_EQ(translate(rep(u'y', 255)), std::string(255, 'y'));
}

TEST(UnicodeTranslate, SmallOutputIsNotOverrun) {
  std::vector<uint16_t> in = chars_of(u"a/b");
  // Only the first three units are offered and the fourth is a guard. The full result "a_b#559E"
  // needs eight, so the function has to stop at the span's size and return 3, leaving 0xFFFF in
  // place.
  std::vector<uint16_t> out(4, 0xFFFF);
  EXPECT_EQ(udf_translate_name(std::span<uint16_t>(out).first(3), in), 3u);
  EXPECT_EQ(out[3], 0xFFFF);
}

TEST(UnicodeCrc, BigEndianCharacterStream) {
  // "123456789" as 8-bit bytes has the published check value 0x31C3;
  // as characters each is preceded by a zero byte.
  std::vector<uint16_t> digits = chars_of(u"123456789");
  // The CRC runs over 18 bytes, 00 31 00 32 up to 00 39. The zero high bytes count too, which is
  // why the result differs from the check value for plain bytes.
  EXPECT_EQ(udf_unicode_crc(digits), 0x2DFD);
  std::vector<uint16_t> wide{0x4E2D, 0x6587};
  // With both bytes of a unit in use, this row fixes the order: the stream is 4E 2D 65 87, and
  // swapping the bytes would change the CRC.
  EXPECT_EQ(udf_unicode_crc(wide), 0x1DE1);
  // The CRC starts from zero, so no characters leave it at zero.
  EXPECT_EQ(udf_unicode_crc({}), 0);
}

TEST(UnicodeCodec, UncompressForms) {
  std::vector<uint16_t> out(8);
  // Three payload bytes make one and a half characters. The odd last byte counts as a high byte
  // with a zero low byte, so 0x01 becomes 0x0100 and the result is 2, with no read past the end.
  const std::vector<uint8_t> sixteen{16, 0x00, 0x41, 0x01};
  ASSERT_EQ(udf_uncompress_unicode(sixteen, out), 2);
  EXPECT_EQ(out[0], 0x0041);
  EXPECT_EQ(out[1], 0x0100);

  // Each byte widens to one unit without sign extension: 0xE9 has to come out as 0x00E9, not
  // 0xFFE9.
  const std::vector<uint8_t> eight{8, 'A', 0xE9};
  ASSERT_EQ(udf_uncompress_unicode(eight, out), 2);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(out[1], 0xE9);

  // Identifiers other than 8 and 16 give -1, and 254 and 255 get no special treatment.
  // udf_decode_name turns such a field into an empty name, as the rows in the Names test show.
  for (uint8_t id : {0, 1, 7, 254, 255}) {
    const std::vector<uint8_t> bad{id, 'A', 'B'};
    EXPECT_EQ(udf_uncompress_unicode(bad, out), -1) << int(id);
  }
  // No bytes at all means no identifier, which is an error; an identifier with nothing after it is
  // a valid empty string. Callers can tell -1 from 0.
  EXPECT_EQ(udf_uncompress_unicode({}, out), -1);
  const std::vector<uint8_t> only_id{16};
  EXPECT_EQ(udf_uncompress_unicode(only_id, out), 0);
}

TEST(UnicodeCodec, UncompressStopsAtOutputSize) {
  // After the identifier there are 299 characters for ten places. The surplus is dropped and the
  // count stored is returned, not -1, and the eleventh unit stays 0 instead of 'z'.
  std::vector<uint8_t> in(300, 'z');
  in[0] = 8;
  std::vector<uint16_t> out(11, 0);
  EXPECT_EQ(udf_uncompress_unicode(in, std::span<uint16_t>(out).first(10)),
            10);
  EXPECT_EQ(out[10], 0);
}

// `bytes` is the exact encoded size, 1 + n with identifier 8 and 1 + 2n with 16: six characters
// with two wide ones among them take 13. The buffer gets just that size, so the capacity check is
// met at its limit. The rows include 0xFFFF and the empty string, which still takes its identifier
// byte.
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
    // The buffer was made for the longest name, so its unused tail has to go before the vectors
    // can compare equal.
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
  // Compression with 8 does not refuse 0x1234; it returns success and loses the high byte.
  // Choosing a form that holds the name is therefore up to the caller, as the Forms test checks
  // for udf_encode_name.
  EXPECT_EQ(b[1], 0x34);
}

TEST(UnicodeCodec, CompressRefusals) {
  std::vector<uint16_t> chars = chars_of(u"abc");
  // The buffers offered are one byte short: "abc" needs 7 bytes with 16 and gets 6, needs 4 with 8
  // and gets 3. Even the empty string needs one byte for its identifier.
  std::vector<uint8_t> out(8, 0xAA);
  EXPECT_EQ(udf_compress_unicode(chars, 9, out), -1);
  EXPECT_EQ(udf_compress_unicode(chars, 16, std::span<uint8_t>(out).first(6)),
            -1);
  EXPECT_EQ(udf_compress_unicode(chars, 8, std::span<uint8_t>(out).first(3)),
            -1);
  EXPECT_EQ(udf_compress_unicode({}, 8, std::span<uint8_t>()), -1);
  // Refusals have to come before the first write; the 0xAA fill would show a partly written
  // result.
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
  // Under the OSTA character set the first byte selects the compression, and an unknown one gives
  // an empty name. Under another character set the first byte is skipped whatever it holds, and
  // the rest is taken as bytes up to a zero: {'?', "plain", 0, 'x'} gives "plain". Valid UTF-8
  // passes, while bytes that are no UTF-8 or form no host name are translated.
  const std::vector<Case> cases = {
      {"8-bit", {8, 'r', 'e', 'a', 'd', 'm', 'e'}, true, "readme"},
      {"16-bit", cs0_16(u"a/b"), true, "a_b#559E"},
      {"16-bit wide", cs0_16(u"\u4e2d\u6587.txt"), true, "中文.txt"},
      {"zero character ends it", {8, 'A', 'B', 0, 'C'}, true, "AB"},
      {"identifier 0", {0, 'A', 'B'}, true, ""},
      {"identifier 254", {254, 'A', 'B'}, true, ""},
      {"only the identifier", {8}, true, ""},
      {"empty field", {}, true, ""},
      {"other charset, raw", {'?', 'p', 'l', 'a', 'i', 'n', 0, 'x'}, false,
       "plain"},
      {"other charset, translated", {0, '.', '.'}, false, "..#586B"},
      {"other charset, slash", {8, 'a', '/', 'b'}, false, "a_b#559E"},
      {"other charset, empty field", {}, false, ""},
      {"other charset, UTF-8 as it stands", cs0_8("café"), false, "café"},
      {"other charset, no UTF-8", {8, 'c', 'a', 'f', 0xE9}, false,
       "caf_#9DD9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(udf_decode_name(c.field, c.osta ? cs0 : other), c.out)
        << c.what;
}

// Names a host name can hold come out as their UTF-8 form, whichever
// compression holds them; the rest take the OSTA translation.
TEST(UnicodeDecode, HostNamesInUtf8) {
  const auto cs0 = osta_charspec();
  struct Case {
    const char* what;
    std::vector<uint8_t> field;
    std::string out;
  };
  // A name is kept if it converts to UTF-8 and is neither "." nor ".." nor holds a slash.
  // Otherwise the whole name is translated, including the characters that would have been fine: in
  // "café/日本.txt" the é, the slash and the two wide characters are one run and become a single
  // mark. Control characters are legal in a host name and stay.
  const std::vector<Case> cases = {
      {"Latin-1 in 8 bits", {8, 'c', 'a', 'f', 0xE9}, "café"},
      {"the same name in 16 bits", cs0_16(u"caf\u00e9"), "café"},
      {"y with diaeresis", {8, 0xFF}, "ÿ"},
      {"CJK", cs0_16(u"caf\u00e9-\u65e5\u672c.txt"), "café-日本.txt"},
      {"a surrogate pair is one character", cs0_16(u"smile\U0001F600.txt"),
       "smile😀.txt"},
      {"the last character of the planes", cs0_16(u"\U0010FFFF"),
       "\xF4\x8F\xBF\xBF"},
      // UTF-8 bytes stored one a character (as the old `put` did) are
      // Latin-1 characters: what 7-Zip shows, distinct from "café".
      {"UTF-8 bytes as characters", cs0_8("caf\xC3\xA9"), "cafÃ©"},
      {"control characters", {8, 'a', 0x01, 'b', 0x7F}, "a\x01" "b\x7F"},
      {"dots are a name", cs0_16(u"..."), "..."},
      // What a host name cannot hold.
      {"slash and a wide character", cs0_16(u"a/\u00e9"), "a_#757D"},
      {"slash among wide characters",
       cs0_16(u"caf\u00e9/\u65e5\u672c.txt"), "caf_#36EE.txt"},
      {"dot", cs0_16(u"."), ".#C5AC"},
      {"dot dot in 8 bits", {8, '.', '.'}, "..#586B"},
      {"unpaired high surrogate at the end", cs0_16(u"hi\xD800"),
       "hi_#8285"},
      {"unpaired low surrogate", cs0_16(u"\xDC00x"), "_x#18AE"},
      {"pair, then a high surrogate alone", cs0_16(u"a\U0001F600\xD83D"),
       "a_#FE30"},
      {"pair reversed", cs0_16(u"\xDE00\xD83D.txt"), "_#35A1.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(udf_decode_name(c.field, cs0), c.out) << c.what;
}

// A host name holds 255 bytes; an identifier can hold more once decoded
// (127 UTF-16 units can take 381 bytes, 254 8-bit characters 508).  The
// translation shortens a longer name and its CRC keeps it apart.
TEST(UnicodeDecode, NamesLongerThanAHostTakesAreTranslated) {
  const auto cs0 = osta_charspec();
  struct Case {
    const char* what;
    std::vector<uint8_t> field;
    std::string out;
  };
  // The limit is on UTF-8 bytes, so characters of different widths meet it at different counts: 85
  // x 3 = 255 fits and 86 x 3 = 258 does not, 127 x 2 = 254 fits and 128 x 2 = 256 does not. A
  // translated run of wide characters shrinks to one mark, so the CRC alone tells 86 of them from
  // 127.
  const std::vector<Case> cases = {
      {"85 CJK characters, 255 bytes", cs0_16(rep(u'\u65e5', 85)),
       rep8("日", 85)},
      {"86 CJK characters, 258 bytes", cs0_16(rep(u'\u65e5', 86)),
       "_#A4CD"},
      {"127 CJK characters, 381 bytes", cs0_16(rep(u'\u65e5', 127)),
       "_#0332"},
      {"the extension stays", cs0_16(rep(u'\u65e5', 100) + u".txt"),
       "_#CABE.txt"},
      {"127 8-bit e-acute, 254 bytes",
       cs0_8(std::string(127, static_cast<char>(0xE9))), rep8("é", 127)},
      {"128 8-bit e-acute, 256 bytes",
       cs0_8(std::string(128, static_cast<char>(0xE9))), "_#7CCB"},
      {"254 8-bit e-acute, 508 bytes",
       cs0_8(std::string(254, static_cast<char>(0xE9))), "_#522C"},
      {"254 8-bit characters", cs0_8(std::string(254, 'q')),
       std::string(254, 'q')},
  };
  for (const auto& c : cases) {
    std::string got = udf_decode_name(c.field, cs0);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_LE(got.size(), UDF_NAME_MAX) << c.what;
  }
}

TEST(UnicodeUtf8, ConversionsBothWays) {
  struct Case {
    const char* what;
    std::string utf8;
    std::u16string utf16;
  };
  // U+1F600 shows the pair arithmetic: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
  // 0xD83D and lower ten bits 0x200 give 0xDE00. The NUL row passes lengths to both constructors,
  // as they would otherwise stop at the zero.
  const std::vector<Case> cases = {
      {"empty", "", u""},
      {"ASCII", "readme.txt", u"readme.txt"},
      {"two bytes", "\xC3\xA9\xC3\xBF", u"\u00e9\u00ff"},
      {"three bytes", "\xE6\x97\xA5\xEF\xBF\xBF", u"\u65e5\uFFFF"},
      {"four bytes, a pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"the last one", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"NUL is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    // Fresh output objects for each row mean that a result cannot be left over from the row
    // before.
    std::vector<uint16_t> units;
    ASSERT_EQ(udf_utf8_to_utf16(c.utf8, &units), 0) << c.what;
    EXPECT_EQ(units, chars_of(c.utf16)) << c.what;
    std::string back;
    ASSERT_TRUE(udf_utf16_to_utf8(chars_of(c.utf16), &back)) << c.what;
    EXPECT_EQ(back, c.utf8) << c.what;
  }

  // Overlong forms are refused because they give one character a second spelling: E0 80 AF would
  // decode to 0x2F, a slash that a byte-wise search does not find. F4 90 80 80 would be 0x110000,
  // one past the last code point, and ED A0 80 would be the surrogate 0xD800.
  const std::vector<std::pair<const char*, std::string>> bad_utf8 = {
      {"stray continuation byte", "a\x80"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong two bytes", "\xC1\xBF"},
      {"overlong three bytes", "\xE0\x80\xAF"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF"},
      {"encoded high surrogate", "\xED\xA0\x80"},
      {"encoded low surrogate", "\xED\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead byte", "\xF5\x80\x80\x80"},
      {"FF byte", "\xFF"},
      {"cut short at the end", "ok\xE6\x97"},
      {"continuation missing", "\xE6\x97x"},
      {"Latin-1 byte", "caf\xE9"},
  };
  for (const auto& [what, text] : bad_utf8) {
    std::vector<uint16_t> units;
    EXPECT_EQ(udf_utf8_to_utf16(text, &units), EILSEQ) << what;
  }

  // A high surrogate has to be followed directly by a low one. The literal with the letter is in
  // two parts because 'a' is a hex digit and would join the escape.
  const std::vector<std::pair<const char*, std::u16string>> bad_utf16 = {
      {"high alone", u"\xD800"},
      {"low alone", u"a\xDC00"},
      {"high before a letter", u"\xD800" u"a"},
      {"pair reversed", u"\xDC00\xD800"},
  };
  for (const auto& [what, units] : bad_utf16) {
    std::string out;
    EXPECT_FALSE(udf_utf16_to_utf8(chars_of(units), &out)) << what;
  }
}

TEST(UnicodeUtf8, PrintText) {
  struct Case {
    std::u16string chars;
    std::string text;
  };
  // What cannot be shown is printed as its decimal value in brackets, one unit at a time: 0xD83D
  // is 55357 and 0xDE00 is 56832. An 'x' between the two halves keeps them from pairing. A zero
  // character ends the text, so "no" is not printed.
  const std::vector<Case> cases = {
      {u"AB", "AB"},
      {u"\u00ff\U0001F600", "ÿ😀"},
      {u"a\x07z", "a[7]z"},
      {u"\xD83Dx\xDE00", "[55357]x[56832]"},
      {u"\xD83D", "[55357]"},
      {std::u16string(u"ok\0no", 5), "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(udf_unicode_print_text(chars_of(c.chars)), c.text);
}

TEST(UnicodeDecode, CharspecTest) {
  auto cs = osta_charspec();
  EXPECT_TRUE(udf_charspec_is_osta(cs));
  // The type byte and the 23 characters of the name fill bytes 0 to 23, so 24 bytes lack the
  // terminating zero at offset 24. A field cut there does not match, although the text is
  // complete.
  EXPECT_FALSE(udf_charspec_is_osta(std::span<const uint8_t>(cs).first(24)));
  auto typed = cs;
  // The type byte has to be 0 as well; the right text under another type is a different character
  // set.
  typed[0] = 1;
  EXPECT_FALSE(udf_charspec_is_osta(typed));
  auto longer = cs;
  longer[24] = 'X';  // the terminating zero is part of the test
  EXPECT_FALSE(udf_charspec_is_osta(longer));
}

TEST(UnicodeDecode, Dstrings) {
  const auto cs0 = osta_charspec();
  // The last byte of a dstring field holds the number of bytes in use, identifier included: "AB"
  // is 8, 'A', 'B', zeros and then 3. Decoding the whole field as a name works too, because the
  // zero padding ends it.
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
  // In 16 bits the largest odd fit is 15 characters, 1 + 30 = 31 bytes, so the length byte again
  // follows the text directly.
  std::vector<uint8_t> w = cs0_16(rep(u'W', 15));
  std::copy(w.begin(), w.end(), wide.begin());
  wide[31] = 31;
  EXPECT_EQ(udf_decode_dstring(wide, cs0), std::string(15, 'W'));

  // A length of zero and a field with no length byte at all both decode to an empty string.
  EXPECT_EQ(udf_decode_dstring(std::vector<uint8_t>(32), cs0), "");
  EXPECT_EQ(udf_decode_dstring({}, cs0), "");
}

TEST(UnicodeEncode, RoundTripsAndRefusals) {
  const auto cs0 = osta_charspec();
  // 254 is the longest 8-bit name, as the length with the identifier, 255, is the most that the
  // uint8_t `lfi` can hold. The buffer of 256 leaves out[255] as a guard even then.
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
  // Content faults and small buffers give EINVAL, bad UTF-8 gives EILSEQ and excess length gives
  // ENAMETOOLONG. Length is limited twice. The UTF-8 form may take 255 bytes, and the encoded form
  // 255 as well: 127 letters and "Ā" are only 129 bytes of UTF-8, but the one wide character
  // forces 16 bits, and 1 + 2 x 128 = 257.
  const std::vector<Refusal> refusals = {
      {"255 bytes", std::string(255, 'n'), 512, ENAMETOOLONG},
      {"300 bytes", std::string(300, 'n'), 512, ENAMETOOLONG},
      {"empty", "", 512, EINVAL},
      {"slash", "a/b", 512, EINVAL},
      {"NUL", std::string("a\0b", 3), 512, EINVAL},
      {"buffer too small", "abcd", 4, EINVAL},
      {"dot", ".", 512, EINVAL},
      {"dot dot", "..", 512, EINVAL},
      {"Latin-1 byte, no UTF-8", "caf\xE9", 512, EILSEQ},
      {"encoded surrogate", "a\xED\xA0\x80", 512, EILSEQ},
      {"cut-off character", "\xE6\x97", 512, EILSEQ},
      // 256 bytes of UTF-8 would fit 129 bytes of 8-bit form, but would
      // not come back: no host name is that long.
      {"256 bytes in 128 characters", rep8("é", 128), 512, ENAMETOOLONG},
      {"128 UTF-16 units", std::string(127, 'a') + "Ā", 512, ENAMETOOLONG},
      {"16-bit form too big for the buffer", "日", 2, EINVAL},
  };
  for (const auto& r : refusals) {
    std::vector<uint8_t> out(r.out_size, 0xAA);
    // A refusal leaves both outputs as they were; the odd starting values 0x55 and 0xAA make any
    // write visible.
    uint8_t lfi = 0x55;
    EXPECT_EQ(udf_encode_name(out, r.name, &lfi), r.err) << r.what;
    EXPECT_EQ(lfi, 0x55) << r.what;
    EXPECT_EQ(out, std::vector<uint8_t>(r.out_size, 0xAA)) << r.what;
  }
}

// The 8-bit form when every character fits, else the 16-bit form with
// surrogate pairs; each comes back as it went.
TEST(UnicodeEncode, Forms) {
  const auto cs0 = osta_charspec();
  struct Case {
    const char* what;
    std::string name;
    std::vector<uint8_t> field;
  };
  // One character above 0xFF puts the whole name in 16 bits, so in "é日" the é is stored as 00 E9.
  // The limits appear from both sides: 126 letters and "Ā" fill 1 + 2 x 127 = 255 encoded bytes,
  // while 85 CJK characters reach 255 bytes of UTF-8 with 171 encoded.
  const std::vector<Case> cases = {
      {"ASCII", "readme", cs0_8("readme")},
      {"Latin-1 fits 8 bits", "café", {8, 'c', 'a', 'f', 0xE9}},
      {"y with diaeresis", "ÿ", {8, 0xFF}},
      {"CJK", "日本", {16, 0x65, 0xE5, 0x67, 0x2C}},
      {"one wide character makes all wide", "é日", cs0_16(u"\u00e9\u65e5")},
      {"emoji as a surrogate pair", "a😀", {16, 0, 'a', 0xD8, 0x3D, 0xDE, 0}},
      {"control characters", "a\x01", {8, 'a', 1}},
      {"254 8-bit characters", std::string(254, 'n'),
       cs0_8(std::string(254, 'n'))},
      {"127 8-bit characters, 254 bytes", rep8("é", 127),
       cs0_8(std::string(127, static_cast<char>(0xE9)))},
      {"127 UTF-16 units", std::string(126, 'a') + "Ā",
       cs0_16(rep(u'a', 126) + u"\u0100")},
      {"85 CJK characters, 255 bytes", rep8("日", 85),
       cs0_16(rep(u'\u65e5', 85))},
  };
  for (const auto& c : cases) {
    // One byte more than the longest encoded name leaves a guard at out[lfi] even for the rows
    // that fill 255 bytes.
    std::vector<uint8_t> out(UDF_ENCODED_NAME_MAX + 1, 0xAA);
    uint8_t lfi = 0;
    ASSERT_EQ(udf_encode_name(out, c.name, &lfi), 0) << c.what;
    ASSERT_EQ(lfi, c.field.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + lfi), c.field)
        << c.what;
    EXPECT_EQ(out[lfi], 0xAA) << c.what;
    EXPECT_EQ(udf_decode_name(std::span<const uint8_t>(out).first(lfi), cs0),
              c.name)
        << c.what;
  }
}

// Labels in the form names take, cut at a character's end to the field;
// bytes that are no UTF-8 are stored as they stand.
TEST(UnicodeEncode, Dstrings) {
  struct Case {
    const char* what;
    size_t width;
    const char* text;
    std::vector<uint8_t> used;  // the bytes in use, identifier included
  };
  // A width of 8 leaves 6 bytes for characters, after the identifier and the length byte: three
  // wide characters. In "ab😀" two bytes remain after "ab", too few for the pair, so both halves
  // are dropped and 5 bytes are in use. Width 7 takes the pair and has one byte over, which cannot
  // hold the 'x'.
  const std::vector<Case> cases = {
      {"ASCII", 32, "AB", {8, 'A', 'B'}},
      {"Latin-1", 32, "ÿ", {8, 0xFF}},
      {"emoji", 32, "😀", {16, 0xD8, 0x3D, 0xDE, 0x00}},
      {"wide, cut to the field", 8, "日本語日本", {16, 0x65, 0xE5, 0x67, 0x2C,
                                                 0x8A, 0x9E}},
      {"a pair is not split", 8, "ab😀", {16, 0, 'a', 0, 'b'}},
      {"a pair that fits stays", 7, "😀x", {16, 0xD8, 0x3D, 0xDE, 0x00}},
      {"no UTF-8", 32, "caf\xE9", {8, 'c', 'a', 'f', 0xE9}},
  };
  const auto cs0 = osta_charspec();
  for (const auto& c : cases) {
    // The field starts as 0xEE, so the comparison with `want` also proves that the padding between
    // the text and the length byte is written as zeros.
    std::vector<uint8_t> field(c.width, 0xEE);
    udf_encode_dstring(field, c.text);
    std::vector<uint8_t> want(c.width, 0);
    std::copy(c.used.begin(), c.used.end(), want.begin());
    want.back() = static_cast<uint8_t>(c.used.size());
    EXPECT_EQ(field, want) << c.what;
  }
  std::vector<uint8_t> field(128);
  udf_encode_dstring(field, "ÿ😀 café-日本");
  EXPECT_EQ(udf_decode_dstring(field, cs0), "ÿ😀 café-日本");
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

  // Empty identifiers keep their place, so the name has three colons whatever is missing.
  VolumeDescs empty(nullptr, "Vol", nullptr, nullptr);
  EXPECT_EQ(udf_volume_name(empty.pvd, empty.lvd, empty.fsd), ":Vol::");

  // Each identifier is translated by itself before joining, so the CRC suffix stands behind the
  // part that needed it and covers only "a/b".
  VolumeDescs bad("a/b", "V", "L", "F");
  EXPECT_EQ(udf_volume_name(bad.pvd, bad.lvd, bad.fsd), "a_b#559E:V:L:F");

  // A full 32-byte volume identifier keeps all 30 characters.
  std::string v30(30, 'v');
  VolumeDescs full("S", v30.c_str(), "L", "F");
  EXPECT_EQ(udf_volume_name(full.pvd, full.lvd, full.fsd),
            "S:" + v30 + ":L:F");
}

// The labels other systems write (mkudffs --vid and --lvid take UTF-8)
// come out as themselves, in either compression.
TEST(UnicodeVolumeName, LabelsInUtf8) {
  VolumeDescs d(nullptr, nullptr, nullptr, nullptr);
  // Stores encoded bytes directly, without the library's encoder, and sets the length byte at the
  // end of the field. It does not clear old contents, so it relies on the identifiers being empty
  // at the start.
  auto put = [](std::span<uint8_t> field, const std::vector<uint8_t>& s) {
    std::copy(s.begin(), s.end(), field.begin());
    field.back() = static_cast<uint8_t>(s.size());
  };
  put(std::span<uint8_t>(d.pvd).subspan(72, 128),
      cs0_16(u"0b2ed364b3c07a18\u65e5\u672c"));
  put(std::span<uint8_t>(d.pvd).subspan(24, 32), cs0_16(u"\U0001F600"));
  put(std::span<uint8_t>(d.lvd).subspan(84, 128), {8, 0xFF});
  put(std::span<uint8_t>(d.fsd).subspan(304, 32), {8, 'c', 'a', 'f', 0xE9});
  EXPECT_EQ(udf_volume_name(d.pvd, d.lvd, d.fsd),
            "0b2ed364b3c07a18日本:😀:ÿ:café");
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
