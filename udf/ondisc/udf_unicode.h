// OSTA compressed Unicode (CS0), host names in UTF-8, and the OSTA
// file-name translation (UDF 2.01 2.1.1 and 6.7.1).
//
// A compressed string is a compression identifier byte, 8 or 16, followed
// by characters: one byte each with 8 (U+0000 to U+00FF), two bytes each
// (most significant first) with 16, where a character beyond the Basic
// Multilingual Plane is a pair of UTF-16 surrogates.  Host names are
// UTF-8.  A name read from the medium becomes its UTF-8 form when a host
// name can hold it; the OSTA translation, which makes a name of 1 to 255
// characters from 32 to 126 with a CRC suffix, is kept for the names a
// host name cannot hold: one holding '/' (or NUL), "." and "..", one
// holding an unpaired surrogate, and one whose UTF-8 form is longer than
// UDF_NAME_MAX bytes.  A decoded name is therefore valid UTF-8 of at most
// UDF_NAME_MAX bytes, never holds '/' and is never "." or "..": it can be
// used as a host file name as it stands (an empty identifier gives the
// empty name).  Control characters are characters like any other: a host
// name holds them.
//
// Encoding is the way back: a UTF-8 host name becomes the 8-bit form when
// every character fits in 8 bits and the 16-bit form otherwise, so that
// every name udf_encode_name accepts decodes to itself, and a name typed
// in UTF-8 compares equal, byte for byte, to the decoded name of the
// entry other systems show under it.
//
// Every function takes the bytes actually present as a span and reads
// nothing outside it; lengths and compression identifiers from the medium
// are never trusted.  Nothing here prints or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum : size_t {
  // Characters of the decoding buffer; far more than any name the
  // system handles (a FID identifier is at most 255 bytes).
  UDF_UNICODE_MAX_CHARS = 1024,
  // Longest decoded host name in bytes (a host's NAME_MAX), and longest
  // translated name in characters.
  UDF_NAME_MAX = 255,
  // Longest host name udf_encode_name takes, in bytes.  Its encoded form
  // must also fit: the FID's L_FI is one byte and counts the compression
  // identifier, which leaves 254 characters of the 8-bit form or 127
  // UTF-16 units of the 16-bit form.
  UDF_ENCODE_NAME_MAX = 255,
  // Longest FID file identifier udf_encode_name writes (L_FI).
  UDF_ENCODED_NAME_MAX = 255,
};

// Compression identifiers (UDF 2.01 2.1.1).
enum : uint8_t {
  UDF_CS0_COMP_8 = 8,
  UDF_CS0_COMP_16 = 16,
};

// True when the 64-byte charspec is type 0 with the information
// "OSTA Compressed Unicode" and its terminating zero (24 bytes compared).
// A span shorter than a charspec is not one.
bool udf_charspec_is_osta(std::span<const uint8_t> charspec);

// The characters that may not appear in a host name (NUL and '/'), and
// those that are printable (32 to 126).
bool udf_char_illegal(uint16_t ch);
bool udf_char_printable(uint16_t ch);

// Uncompresses the compressed string `bytes` (compression identifier
// included) into `out`.  Returns the number of characters stored, or -1
// when byte 0 is neither 8 nor 16 (also for an empty span).  With 16 and
// an odd number of bytes after the identifier the last character is the
// last byte in the high half.  Characters beyond out.size() are dropped.
int udf_uncompress_unicode(std::span<const uint8_t> bytes,
                           std::span<uint16_t> out);

// Compresses `chars` with compression identifier `id` into `out`.
// Returns the bytes written including the identifier, or -1 when `id` is
// neither 8 nor 16 or when the result does not fit in out.size() bytes
// (nothing is written then).  With 8 only the low byte of each character
// is kept.
int udf_compress_unicode(std::span<const uint16_t> chars, uint8_t id,
                         std::span<uint8_t> out);

// Characters before the first zero character (all of them if none).
size_t udf_unicode_strlen(std::span<const uint16_t> chars);

// The CRC of udf_crc16 over the characters taken as a big-endian byte
// stream (high byte first).
uint16_t udf_unicode_crc(std::span<const uint16_t> chars);

// The OSTA file-name translation of `in` for a host whose illegal
// characters are NUL and '/': runs of illegal or unprintable characters
// become one '_', the name is cut to fit, and a changed name gets '#' and
// the four hexadecimal digits of udf_unicode_crc over all of `in`, placed
// before an extension of at most five characters.  Stores at most
// min(out.size(), UDF_NAME_MAX) characters and returns how many.
size_t udf_translate_name(std::span<uint16_t> out,
                          std::span<const uint16_t> in);

// The UTF-8 form of the UTF-16 units `chars` in *out (a surrogate pair
// is the one character it stands for; a zero unit is a character like
// any other).  Returns false, with *out unspecified, when `chars` holds an
// unpaired surrogate.
bool udf_utf16_to_utf8(std::span<const uint16_t> chars, std::string* out);

// The UTF-16 units of the UTF-8 text `text` in *out (characters beyond
// U+FFFF as surrogate pairs).  Returns 0, or EILSEQ, with *out
// unspecified, when `text` is not valid UTF-8: a stray or missing
// continuation byte, an overlong form, an encoded surrogate, or a value
// beyond U+10FFFF.
int udf_utf8_to_utf16(std::string_view text, std::vector<uint16_t>* out);

// The characters before the first zero one as UTF-8 text for printing: a
// character from 32 up as itself (a surrogate pair as the character it
// stands for), a character below 32 and an unpaired surrogate as "[%d]"
// with its value.
std::string udf_unicode_print_text(std::span<const uint16_t> chars);

// Decodes a FID file identifier (`field` holds its L_FI bytes) into a
// host name (see the unit comment).  With an OSTA charspec the bytes are
// CS0 and a zero character ends the name; with any other charspec the
// bytes after the first, up to the first zero byte, are the name as they
// stand when they are a host name in UTF-8, and else are translated with
// each byte one character.  An undecodable string gives the empty name.
std::string udf_decode_name(std::span<const uint8_t> field,
                            std::span<const uint8_t> charspec);

// Decodes a dstring field (ECMA-167 1/7.2.12) of field.size() bytes: the
// string lies in all bytes but the last, which holds its used length and
// is never taken as a character; zero padding ends the name.
std::string udf_decode_dstring(std::span<const uint8_t> field,
                               std::span<const uint8_t> charspec);

// Encodes the UTF-8 host name `name` as a FID file identifier into `out`:
// compression identifier 8 and one byte per character when every
// character is at most U+00FF, else compression identifier 16 and its
// UTF-16 units; *length receives L_FI (the bytes written, identifier
// included).  The identifier decodes to `name` again.  Returns 0;
// ENAMETOOLONG for a name longer than UDF_ENCODE_NAME_MAX bytes or one
// whose encoded form is longer than UDF_ENCODED_NAME_MAX bytes; EINVAL
// for an empty name, "." and "..", a name holding NUL or '/', or an `out`
// shorter than L_FI; EILSEQ for a name that is not valid UTF-8.  Nothing
// is written on error.
int udf_encode_name(std::span<uint8_t> out, std::string_view name,
                    uint8_t* length);

// Fills the dstring field (ECMA-167 1/7.2.12) of field.size() bytes from
// the UTF-8 text `text` (none: all zeros), in the form udf_encode_name
// chooses, cut at a character's end to what the field holds:
// field.size() - 2 bytes of characters, 254 at most, so that the last
// byte, the bytes in use with the identifier, fits its byte.  Text that
// is not valid UTF-8 is stored one byte a character in the 8-bit form.  A
// field shorter than 2 bytes is only cleared.
void udf_encode_dstring(std::span<uint8_t> field, const char* text);

// The name under which a mounted file set is shown: the volume set
// identifier and volume identifier of the PVD, the logical volume
// identifier of the LVD and the file set identifier of the FSD, each
// decoded with the PVD's descriptor character set (as udf_decode_name
// decodes: UTF-8, translated where a host name cannot hold it), joined by
// ":".
// A descriptor shorter than its field gives what lies inside it.
std::string udf_volume_name(std::span<const uint8_t> pvd,
                            std::span<const uint8_t> lvd,
                            std::span<const uint8_t> fsd);
