// Descriptor tags and the common field types of ECMA-167 (3rd edition)
// under the OSTA UDF profile.
//
// Every descriptor starts with a 16-byte tag (ECMA-167 3/7.2):
//   0 uint16 tag identifier      6 uint16 tag serial number
//   2 uint16 descriptor version  8 uint16 descriptor CRC
//   4 uint8  tag checksum       10 uint16 CRC length (bytes after the tag)
//   5 uint8  reserved           12 uint32 tag location
//
// Descriptors are byte buffers: readers take std::span<const uint8_t>
// holding the bytes actually read, writers std::span<uint8_t>.  Nothing
// here reads outside the span it is given.  All functions return 0 or an
// errno value and print nothing; callers decide what to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1, UDF 2.2.12).
enum : uint16_t {
  TAGID_SPARING_TABLE = 0,
  TAGID_PVD = 1,
  TAGID_AVDP = 2,
  TAGID_VDP = 3,
  TAGID_IUVD = 4,
  TAGID_PD = 5,
  TAGID_LVD = 6,
  TAGID_USD = 7,
  TAGID_TD = 8,
  TAGID_LVID = 9,
  TAGID_FSD = 256,
  TAGID_FID = 257,
  TAGID_AED = 258,
  TAGID_IE = 259,
  TAGID_TE = 260,
  TAGID_FE = 261,
  TAGID_EAHD = 262,
  TAGID_USE = 263,
  TAGID_SBD = 264,
  TAGID_PIE = 265,
  TAGID_EFE = 266,
};

// Sizes of the small field types.
enum : size_t {
  UDF_TAG_SIZE = 16,
  UDF_EXTENT_AD_SIZE = 8,
  UDF_SHORT_AD_SIZE = 8,
  UDF_LONG_AD_SIZE = 16,
  UDF_LB_ADDR_SIZE = 6,
  UDF_REGID_SIZE = 32,
  UDF_REGID_ID_SIZE = 23,
  UDF_TIMESTAMP_SIZE = 12,
  UDF_CHARSPEC_SIZE = 64,
};

// Tag field offsets.
enum : size_t {
  TAG_OFF_ID = 0,
  TAG_OFF_VERSION = 2,
  TAG_OFF_CHECKSUM = 4,
  TAG_OFF_SERIAL = 6,
  TAG_OFF_CRC = 8,
  TAG_OFF_CRC_LEN = 10,
  TAG_OFF_LOC = 12,
};

// Extent types: the top two bits of a short_ad or long_ad length word.
enum : uint32_t {
  UDF_EXT_RECORDED = 0,       // recorded and allocated
  UDF_EXT_ALLOCATED = 1,      // allocated, not recorded
  UDF_EXT_FREE = 2,           // neither recorded nor allocated
  UDF_EXT_REDIRECT = 3,       // next extent of allocation descriptors
  UDF_EXT_LEN_MASK = 0x3FFFFFFF,
};
// long_ad implementation-use flag: the extent was erased.
enum : uint16_t { UDF_ADIMP_FLAGS_EXTENT_ERASED = 1 };

// Tag accessors; a tag shorter than 16 bytes reads as zeros.
uint16_t udf_tag_id(std::span<const uint8_t> desc);
uint16_t udf_tag_version(std::span<const uint8_t> desc);
uint16_t udf_tag_serial(std::span<const uint8_t> desc);
uint16_t udf_tag_crc_len(std::span<const uint8_t> desc);
uint32_t udf_tag_loc(std::span<const uint8_t> desc);
void udf_set_tag_loc(std::span<uint8_t> desc, uint32_t loc);
void udf_set_tag_crc_len(std::span<uint8_t> desc, uint16_t len);

// The CRC of ECMA-167 7.2.6 (CRC-ITU-T / XMODEM: polynomial 0x1021,
// initial 0, no reflection).  udf_crc16("123456789") == 0x31C3.
uint16_t udf_crc16(std::span<const uint8_t> bytes);

// 0 if byte 4 holds the checksum of the tag, else EINVAL (also for a
// descriptor shorter than a tag).
int udf_check_tag_checksum(std::span<const uint8_t> desc);
// 0 if the CRC length is 0 or the CRC of that many bytes after the tag
// matches; else EINVAL.  A CRC length reaching past the buffer fails (the
// CRC is never computed over bytes that were not read), and so does a
// descriptor shorter than a tag.
int udf_check_tag_crc(std::span<const uint8_t> desc);
// Stores the tag checksum (nothing when desc is shorter than a tag).
// Always 0.
int udf_set_tag_checksum(std::span<uint8_t> desc);
// Stores the CRC over the CRC-length bytes after the tag (when nonzero),
// then the checksum.  EINVAL when the CRC length reaches past the buffer
// or desc is shorter than a tag (nothing is changed then).
int udf_set_tag_crc(std::span<uint8_t> desc);
// udf_check_tag_checksum's error, else 0 when the identifier matches and
// ENOENT when it does not.
int udf_check_tag_id(std::span<const uint8_t> desc, uint16_t expected);

// Bytes the descriptor occupies: its length from its tag identifier and
// count fields, rounded up to whole sectors (FIDs: unrounded, 4-aligned).
// A sector size of 0 gives 0.  Count fields beyond the buffer read as 0.
uint64_t udf_descriptor_size(std::span<const uint8_t> desc,
                             uint32_t sector_size);

// Clears the 16 tag bytes and sets identifier, version and serial number.
void udf_init_tag(std::span<uint8_t> tag, uint16_t id, uint16_t version,
                  uint16_t serial);

// regid writers (each clears the 32 bytes first).  Identifiers longer
// than the 23-byte field are cut; a null identifier leaves it zero.
void udf_set_impl_regid(std::span<uint8_t> regid);
void udf_set_app_regid(std::span<uint8_t> regid);
void udf_set_udf_regid(std::span<uint8_t> regid, const char* identifier,
                       uint16_t udf_revision);
void udf_set_plain_regid(std::span<uint8_t> regid, const char* identifier);
// The implementation identifier the system writes.
inline constexpr const char UDF_IMPL_ID[] = "*Tarnwicket Lanterform";
inline constexpr const char UDF_APP_ID[] = "*Lanterform";

// charspec: type 0 with "OSTA Compressed Unicode".
void udf_set_osta_charspec(std::span<uint8_t> charspec);

// Fills a dstring field of field.size() bytes from a UTF-8 string (none:
// all zeros), as udf_encode_dstring (udf_unicode.h) does: compression
// identifier 8 and one byte a character when every character fits, else
// 16 and two bytes a UTF-16 unit, and in the last byte the bytes used
// plus 1.  A longer string than the field holds is cut at a character's
// end to field.size() - 2 bytes (254 at most, so that the count fits its
// byte); a field shorter than 2 bytes is only cleared.
void udf_set_dstring(std::span<uint8_t> field, const char* string);
