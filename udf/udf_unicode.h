// OSTA compressed Unicode (CS0) and the translation of names read from
// the medium into host names (UDF 2.01 2.1.1 and 6.7.1).
//
// A compressed string is a compression identifier byte, 8 or 16, followed
// by characters: one byte each with 8, two bytes each (most significant
// first) with 16.  Host names are 8-bit strings.  Every name decoded here
// went through the OSTA file-name translation, so it is 1 to 255
// characters from 32 to 126, never holds '/' and is never "." or "..":
// it can be used as a host file name as it stands (an empty identifier
// gives the empty name).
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

enum : size_t {
  // Characters of the decoding buffer; far more than any name the
  // system handles (a FID identifier is at most 255 bytes).
  UDF_UNICODE_MAX_CHARS = 1024,
  // Longest translated name.
  UDF_NAME_MAX = 255,
  // Longest host name udf_encode_name takes: the FID's L_FI is one byte
  // and counts the compression identifier.
  UDF_ENCODE_NAME_MAX = 254,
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

// Decodes a FID file identifier (`field` holds its L_FI bytes) into a
// translated host name.  With an OSTA charspec the bytes are CS0 and a
// zero character ends the name; with any other charspec each byte after
// the first is one character, up to the first zero byte.  An undecodable
// string gives the empty name.
std::string udf_decode_name(std::span<const uint8_t> field,
                            std::span<const uint8_t> charspec);

// Decodes a dstring field (ECMA-167 1/7.2.12) of field.size() bytes: the
// string lies in all bytes but the last, which holds its used length and
// is never taken as a character; zero padding ends the name.
std::string udf_decode_dstring(std::span<const uint8_t> field,
                               std::span<const uint8_t> charspec);

// Encodes a host name as a FID file identifier: compression identifier 8
// and one byte per character, into `out`; *length receives L_FI (the
// name's length plus 1).  Returns 0; ENAMETOOLONG for a name longer than
// UDF_ENCODE_NAME_MAX bytes; EINVAL for an empty name, a name holding NUL
// or '/', or an `out` shorter than L_FI.  Nothing is written on error.
int udf_encode_name(std::span<uint8_t> out, std::string_view name,
                    uint8_t* length);

// The name under which a mounted file set is shown: the volume set
// identifier and volume identifier of the PVD, the logical volume
// identifier of the LVD and the file set identifier of the FSD, each
// decoded with the PVD's descriptor character set, joined by ":".
// A descriptor shorter than its field gives what lies inside it.
std::string udf_volume_name(std::span<const uint8_t> pvd,
                            std::span<const uint8_t> lvd,
                            std::span<const uint8_t> fsd);
