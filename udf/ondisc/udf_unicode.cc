// OSTA compressed Unicode, UTF-8 host names and the OSTA file-name
// translation.
#include "udf/ondisc/udf_unicode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"

namespace {

// charspec (ECMA-167 1/7.2.1): type byte, then 63 information bytes.
constexpr size_t CHARSPEC_OFF_TYPE = 0;
constexpr size_t CHARSPEC_OFF_INFO = 1;
constexpr char OSTA_CS0_INFO[] = "OSTA Compressed Unicode";  // with its NUL

// Translation constants (UDF 2.01 6.7.1).
constexpr size_t EXT_SIZE = 5;
constexpr uint16_t ILLEGAL_CHAR_MARK = '_';
constexpr uint16_t CRC_MARK = '#';
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// PVD, LVD and FSD fields joined by udf_volume_name (ECMA-167 3/10.1,
// 3/10.6, 4/14.1).
constexpr size_t PVD_OFF_VOL_ID = 24, PVD_VOL_ID_LEN = 32;
constexpr size_t PVD_OFF_VOLSET_ID = 72, PVD_VOLSET_ID_LEN = 128;
constexpr size_t PVD_OFF_DESC_CHARSET = 200;
constexpr size_t LVD_OFF_LOGVOL_ID = 84, LVD_LOGVOL_ID_LEN = 128;
constexpr size_t FSD_OFF_FILESET_ID = 304, FSD_FILESET_ID_LEN = 32;

bool bad_char(uint16_t ch) {
  return udf_char_illegal(ch) || !udf_char_printable(ch);
}

bool is_high_surrogate(uint32_t ch) { return ch >= 0xD800 && ch <= 0xDBFF; }
bool is_low_surrogate(uint32_t ch) { return ch >= 0xDC00 && ch <= 0xDFFF; }

void put_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character that starts at chars[*i], a surrogate pair taken whole;
// *i moves past it.  -1 for an unpaired surrogate (*i past that unit).
int32_t next_char(std::span<const uint16_t> chars, size_t* i) {
  uint32_t ch = chars[(*i)++];
  if (is_low_surrogate(ch)) return -1;
  if (!is_high_surrogate(ch)) return static_cast<int32_t>(ch);
  if (*i == chars.size() || !is_low_surrogate(chars[*i])) return -1;
  uint32_t low = chars[(*i)++];
  return static_cast<int32_t>(0x10000 + ((ch - 0xD800) << 10) +
                              (low - 0xDC00));
}

// True when the name `utf8` can stand as a host file name: it is no
// longer than a host allows, holds no '/' or NUL and is not "." or "..".
// REQUIRES: utf8 is valid UTF-8.
bool host_can_hold(std::string_view utf8) {
  return !utf8.empty() && utf8.size() <= UDF_NAME_MAX &&
         utf8.find_first_of(std::string_view("/\0", 2)) ==
             std::string_view::npos &&
         utf8 != "." && utf8 != "..";
}

// The OSTA translation of `in` as a host name (all in 32..126).
std::string translated_name(std::span<const uint16_t> in) {
  std::array<uint16_t, UDF_NAME_MAX> out;
  size_t n = udf_translate_name(out, in);
  std::string name;
  for (size_t i = 0; i < n && out[i] != 0; i++)
    name.push_back(static_cast<char>(out[i]));
  return name;
}

// The host name for the characters of a name read from the medium: their
// UTF-8 form when a host name can hold it, else their translation.
std::string host_name(std::span<const uint16_t> in) {
  std::string utf8;
  if (udf_utf16_to_utf8(in, &utf8) && host_can_hold(utf8)) return utf8;
  return translated_name(in);
}

}  // namespace

bool udf_charspec_is_osta(std::span<const uint8_t> charspec) {
  if (charspec.size() < UDF_CHARSPEC_SIZE) return false;
  return charspec[CHARSPEC_OFF_TYPE] == 0 &&
         std::memcmp(charspec.data() + CHARSPEC_OFF_INFO, OSTA_CS0_INFO,
                     sizeof(OSTA_CS0_INFO)) == 0;
}

bool udf_char_illegal(uint16_t ch) { return ch == 0 || ch == '/'; }

bool udf_char_printable(uint16_t ch) { return ch >= 32 && ch <= 126; }

int udf_uncompress_unicode(std::span<const uint8_t> bytes,
                           std::span<uint16_t> out) {
  if (bytes.empty()) return -1;
  uint8_t id = bytes[0];
  if (id != UDF_CS0_COMP_8 && id != UDF_CS0_COMP_16) return -1;
  size_t n = 0;
  size_t pos = 1;
  while (pos < bytes.size() && n < out.size()) {
    if (id == UDF_CS0_COMP_8) {
      out[n++] = bytes[pos++];
    } else {
      uint16_t ch = static_cast<uint16_t>(bytes[pos++] << 8);
      if (pos < bytes.size()) ch |= bytes[pos++];
      out[n++] = ch;
    }
  }
  return static_cast<int>(n);
}

int udf_compress_unicode(std::span<const uint16_t> chars, uint8_t id,
                         std::span<uint8_t> out) {
  size_t width;
  if (id == UDF_CS0_COMP_8)
    width = 1;
  else if (id == UDF_CS0_COMP_16)
    width = 2;
  else
    return -1;
  if (out.empty() || chars.size() > (out.size() - 1) / width) return -1;
  size_t pos = 0;
  out[pos++] = id;
  for (uint16_t ch : chars) {
    if (width == 2) out[pos++] = static_cast<uint8_t>(ch >> 8);
    out[pos++] = static_cast<uint8_t>(ch);
  }
  return static_cast<int>(pos);
}

size_t udf_unicode_strlen(std::span<const uint16_t> chars) {
  size_t n = 0;
  while (n < chars.size() && chars[n] != 0) n++;
  return n;
}

uint16_t udf_unicode_crc(std::span<const uint16_t> chars) {
  std::vector<uint8_t> stream;
  stream.reserve(2 * chars.size());
  for (uint16_t ch : chars) {
    stream.push_back(static_cast<uint8_t>(ch >> 8));
    stream.push_back(static_cast<uint8_t>(ch));
  }
  return udf_crc16(stream);
}

// The OSTA translation (UDF 2.01 6.7.1).  Unlike the sample code there,
// the skip over a run of bad characters in the extension stops at the end
// of the input, and "." and ".." get the CRC suffix, since neither can
// name a file on the host.
size_t udf_translate_name(std::span<uint16_t> out_chars,
                          std::span<const uint16_t> in) {
  const size_t len = in.size();
  std::array<uint16_t, UDF_NAME_MAX> out;
  size_t k = 0;
  bool needs_crc = false;
  bool has_ext = false;
  size_t ext_index = 0;      // the period's position in the input
  size_t new_ext_index = 0;  // and in the output

  for (size_t i = 0; i < len; i++) {
    uint16_t ch = in[i];
    if (bad_char(ch)) {
      needs_crc = true;
      ch = ILLEGAL_CHAR_MARK;
      while (i + 1 < len && bad_char(in[i + 1])) i++;
    } else if (ch == '.' && len - i - 1 <= EXT_SIZE) {
      if (i == len - 1) {
        has_ext = false;  // a trailing period is no extension
      } else {
        has_ext = true;
        ext_index = i;
        new_ext_index = k;
      }
    }
    if (k < UDF_NAME_MAX)
      out[k++] = ch;
    else
      needs_crc = true;  // cut at UDF_NAME_MAX characters
  }

  if (!needs_crc && k > 0 && k <= 2 && out[0] == '.' &&
      (k == 1 || out[1] == '.'))
    needs_crc = true;

  if (needs_crc) {
    std::array<uint16_t, EXT_SIZE> ext;
    size_t e = 0;
    if (has_ext) {
      for (size_t j = 0; j < EXT_SIZE && ext_index + j + 1 < len; j++) {
        uint16_t ch = in[ext_index + j + 1];
        if (bad_char(ch)) {
          ch = ILLEGAL_CHAR_MARK;
          while (j + 1 < EXT_SIZE && ext_index + j + 2 < len &&
                 bad_char(in[ext_index + j + 2]))
            j++;
        }
        ext[e++] = ch;
      }
      size_t max_main = UDF_NAME_MAX - 6 - e;
      k = k > max_main ? max_main : new_ext_index;
    } else if (k > UDF_NAME_MAX - 5) {
      k = UDF_NAME_MAX - 5;
    }
    uint16_t crc = udf_unicode_crc(in);
    out[k++] = CRC_MARK;
    for (int shift = 12; shift >= 0; shift -= 4)
      out[k++] = static_cast<uint8_t>(HEX_DIGITS[(crc >> shift) & 0xF]);
    if (has_ext) {
      out[k++] = '.';
      for (size_t j = 0; j < e; j++) out[k++] = ext[j];
    }
  }

  size_t n = k < out_chars.size() ? k : out_chars.size();
  for (size_t i = 0; i < n; i++) out_chars[i] = out[i];
  return n;
}

bool udf_utf16_to_utf8(std::span<const uint16_t> chars, std::string* out) {
  out->clear();
  out->reserve(3 * chars.size());
  for (size_t i = 0; i < chars.size();) {
    int32_t cp = next_char(chars, &i);
    if (cp < 0) return false;
    put_utf8(static_cast<uint32_t>(cp), out);
  }
  return true;
}

int udf_utf8_to_utf16(std::string_view text, std::vector<uint16_t>* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i++]);
    uint32_t cp;
    size_t more;
    if (b < 0x80) {
      cp = b, more = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, more = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, more = 3;
    } else {
      return EILSEQ;  // a continuation byte, C0/C1 (overlong) or F5..FF
    }
    if (text.size() - i < more) return EILSEQ;
    for (size_t j = 0; j < more; j++) {
      uint8_t c = static_cast<uint8_t>(text[i++]);
      if ((c & 0xC0) != 0x80) return EILSEQ;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong three- and four-byte forms, encoded surrogates, and values
    // beyond U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return EILSEQ;
    if (cp < 0x10000) {
      out->push_back(static_cast<uint16_t>(cp));
    } else {
      cp -= 0x10000;
      out->push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return 0;
}

std::string udf_unicode_print_text(std::span<const uint16_t> chars) {
  std::string text;
  for (size_t i = 0; i < chars.size() && chars[i] != 0;) {
    size_t at = i;
    int32_t cp = next_char(chars, &i);
    if (cp >= 32)
      put_utf8(static_cast<uint32_t>(cp), &text);
    else
      text += "[" + std::to_string(chars[at]) + "]";
  }
  return text;
}

std::string udf_decode_name(std::span<const uint8_t> field,
                            std::span<const uint8_t> charspec) {
  std::array<uint16_t, UDF_UNICODE_MAX_CHARS> chars;
  size_t n = 0;
  if (udf_charspec_is_osta(charspec)) {
    int got = udf_uncompress_unicode(field, chars);
    if (got < 0) return {};
    n = udf_unicode_strlen(std::span<const uint16_t>(chars).first(got));
    return host_name(std::span<const uint16_t>(chars).first(n));
  }
  // Not CS0: the bytes after the first, up to a zero byte, as they stand
  // when they are a host name; else translated, each byte a character
  // (a raw name could hold '/', or bytes that are no UTF-8).
  std::span<const uint8_t> raw = udf_subspan(field, 1, field.size());
  raw = raw.first(static_cast<size_t>(std::find(raw.begin(), raw.end(), 0) -
                                      raw.begin()));
  std::string_view text(reinterpret_cast<const char*>(raw.data()),
                        raw.size());
  std::vector<uint16_t> ignored;
  if (udf_utf8_to_utf16(text, &ignored) == 0 && host_can_hold(text))
    return std::string(text);
  for (size_t i = 0; i < raw.size() && n < chars.size(); i++)
    chars[n++] = raw[i];
  return translated_name(std::span<const uint16_t>(chars).first(n));
}

std::string udf_decode_dstring(std::span<const uint8_t> field,
                               std::span<const uint8_t> charspec) {
  if (field.empty()) return {};
  return udf_decode_name(field.first(field.size() - 1), charspec);
}

int udf_encode_name(std::span<uint8_t> out, std::string_view name,
                    uint8_t* length) {
  if (name.size() > UDF_ENCODE_NAME_MAX) return ENAMETOOLONG;
  if (name.empty() || name == "." || name == ".." ||
      name.find('\0') != std::string_view::npos ||
      name.find('/') != std::string_view::npos)
    return EINVAL;
  std::vector<uint16_t> chars;
  int error = udf_utf8_to_utf16(name, &chars);
  if (error) return error;
  bool narrow = true;
  for (uint16_t ch : chars)
    if (ch > 0xFF) narrow = false;
  const size_t width = narrow ? 1 : 2;
  if (1 + width * chars.size() > UDF_ENCODED_NAME_MAX) return ENAMETOOLONG;
  if (out.size() < 1 + width * chars.size()) return EINVAL;
  // Room and identifier were checked: the compression cannot fail.
  *length = static_cast<uint8_t>(udf_compress_unicode(
      chars, narrow ? UDF_CS0_COMP_8 : UDF_CS0_COMP_16, out));
  return 0;
}

void udf_encode_dstring(std::span<uint8_t> field, const char* text) {
  std::fill(field.begin(), field.end(), 0);
  const size_t n = field.size();
  if (text == nullptr || n < 2) return;
  const size_t room = std::min<size_t>(n - 2, UDF_ENCODED_NAME_MAX - 1);
  std::string_view bytes(text);
  std::vector<uint16_t> chars;
  bool narrow = true;
  if (udf_utf8_to_utf16(bytes, &chars) == 0) {
    for (uint16_t ch : chars)
      if (ch > 0xFF) narrow = false;
  } else {
    chars.assign(bytes.begin(), bytes.end());
    for (uint16_t& ch : chars) ch &= 0xFF;  // the bytes, not signed chars
  }
  size_t count = std::min(chars.size(), narrow ? room : room / 2);
  if (!narrow && count > 0 && count < chars.size() &&
      is_high_surrogate(chars[count - 1]))
    count--;  // a pair stays whole
  int used = udf_compress_unicode(
      std::span<const uint16_t>(chars).first(count),
      narrow ? UDF_CS0_COMP_8 : UDF_CS0_COMP_16, field.first(n - 1));
  field[n - 1] = static_cast<uint8_t>(used);
}

namespace {

// One identifier of udf_volume_name.  A field cut short by the end of its
// descriptor has lost its length byte, so what is left is all string.
std::string volume_name_part(std::span<const uint8_t> desc, size_t off,
                             size_t len, std::span<const uint8_t> charset) {
  std::span<const uint8_t> field = udf_subspan(desc, off, len);
  return field.size() == len ? udf_decode_dstring(field, charset)
                             : udf_decode_name(field, charset);
}

}  // namespace

std::string udf_volume_name(std::span<const uint8_t> pvd,
                            std::span<const uint8_t> lvd,
                            std::span<const uint8_t> fsd) {
  auto charset = udf_subspan(pvd, PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE);
  return volume_name_part(pvd, PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_LEN,
                          charset) +
         ":" + volume_name_part(pvd, PVD_OFF_VOL_ID, PVD_VOL_ID_LEN, charset) +
         ":" +
         volume_name_part(lvd, LVD_OFF_LOGVOL_ID, LVD_LOGVOL_ID_LEN, charset) +
         ":" +
         volume_name_part(fsd, FSD_OFF_FILESET_ID, FSD_FILESET_ID_LEN,
                          charset);
}
