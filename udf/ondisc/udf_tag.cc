// Descriptor tags, CRCs, descriptor sizes and the small field writers:
// see udf_tag.h.
#include "udf/ondisc/udf_tag.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_unicode.h"

uint16_t udf_tag_id(std::span<const uint8_t> desc) {
  return desc.size() < UDF_TAG_SIZE ? 0 : get_le16(desc, TAG_OFF_ID);
}
uint16_t udf_tag_version(std::span<const uint8_t> desc) {
  return desc.size() < UDF_TAG_SIZE ? 0 : get_le16(desc, TAG_OFF_VERSION);
}
uint16_t udf_tag_serial(std::span<const uint8_t> desc) {
  return desc.size() < UDF_TAG_SIZE ? 0 : get_le16(desc, TAG_OFF_SERIAL);
}
uint16_t udf_tag_crc_len(std::span<const uint8_t> desc) {
  return desc.size() < UDF_TAG_SIZE ? 0 : get_le16(desc, TAG_OFF_CRC_LEN);
}
uint32_t udf_tag_loc(std::span<const uint8_t> desc) {
  return desc.size() < UDF_TAG_SIZE ? 0 : get_le32(desc, TAG_OFF_LOC);
}
void udf_set_tag_loc(std::span<uint8_t> desc, uint32_t loc) {
  put_le32(desc, TAG_OFF_LOC, loc);
}
void udf_set_tag_crc_len(std::span<uint8_t> desc, uint16_t len) {
  put_le16(desc, TAG_OFF_CRC_LEN, len);
}

// Entry i is the CRC register after shifting i << 8 through the eight
// steps of the generator 0x1021 (ECMA-167 1/7.2.6).
static constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; i++) {
    unsigned reg = i << 8;
    for (int step = 0; step < 8; step++)
      reg = (reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1;
    table[i] = static_cast<uint16_t>(reg);
  }
  return table;
}
static constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

uint16_t udf_crc16(std::span<const uint8_t> bytes) {
  unsigned crc = 0;
  for (uint8_t b : bytes)
    crc = ((crc << 8) ^ crc_table[((crc >> 8) ^ b) & 0xFF]) & 0xFFFF;
  return static_cast<uint16_t>(crc);
}

// Sum of the tag bytes but the checksum itself, modulo 256.
// REQUIRES: desc.size() >= UDF_TAG_SIZE.
static uint8_t tag_checksum(std::span<const uint8_t> desc) {
  uint8_t sum = 0;
  for (size_t i = 0; i < UDF_TAG_SIZE; i++)
    if (i != TAG_OFF_CHECKSUM) sum = static_cast<uint8_t>(sum + desc[i]);
  return sum;
}

int udf_check_tag_checksum(std::span<const uint8_t> desc) {
  if (desc.size() < UDF_TAG_SIZE) return EINVAL;
  return desc[TAG_OFF_CHECKSUM] == tag_checksum(desc) ? 0 : EINVAL;
}

// The CRC covers desc_crc_len bytes after the tag; a length that reaches
// past the buffer cannot be checked against bytes that were never read,
// so it counts as a failure rather than being clipped.
int udf_check_tag_crc(std::span<const uint8_t> desc) {
  if (desc.size() < UDF_TAG_SIZE) return EINVAL;
  size_t len = udf_tag_crc_len(desc);
  if (len == 0) return 0;
  if (!udf_fits(desc.size(), UDF_TAG_SIZE, len)) return EINVAL;
  uint16_t crc = udf_crc16(desc.subspan(UDF_TAG_SIZE, len));
  return crc == get_le16(desc, TAG_OFF_CRC) ? 0 : EINVAL;
}

int udf_set_tag_checksum(std::span<uint8_t> desc) {
  if (desc.size() >= UDF_TAG_SIZE) desc[TAG_OFF_CHECKSUM] = tag_checksum(desc);
  return 0;
}

int udf_set_tag_crc(std::span<uint8_t> desc) {
  if (desc.size() < UDF_TAG_SIZE) return EINVAL;
  size_t len = udf_tag_crc_len(desc);
  if (!udf_fits(desc.size(), UDF_TAG_SIZE, len)) return EINVAL;
  if (len != 0)
    put_le16(desc, TAG_OFF_CRC, udf_crc16(desc.subspan(UDF_TAG_SIZE, len)));
  // Last: the CRC field lies inside the tag the checksum covers.
  return udf_set_tag_checksum(desc);
}

int udf_check_tag_id(std::span<const uint8_t> desc, uint16_t expected) {
  int error = udf_check_tag_checksum(desc);
  if (error) return error;
  return udf_tag_id(desc) == expected ? 0 : ENOENT;
}

// Field offsets of the count fields that size each descriptor kind.
enum : size_t {
  SPARING_OFF_RT_LEN = 48,      // UDF 2.2.12: reallocation table length
  LVD_OFF_MAP_TABLE_LEN = 264,  // ECMA-167 3/10.6.9
  USD_OFF_NUM_ALLOC = 20,       // ECMA-167 3/10.8.4
  LVID_OFF_NUM_PART = 72,       // ECMA-167 3/10.10.6
  LVID_OFF_IMPL_LEN = 76,       // ECMA-167 3/10.10.7
  FID_OFF_ID_LEN = 19,          // ECMA-167 4/14.4.4
  FID_OFF_IMPL_LEN = 36,        // ECMA-167 4/14.4.6
  FE_OFF_EA_LEN = 168,          // ECMA-167 4/14.9.20
  FE_OFF_AD_LEN = 172,          // ECMA-167 4/14.9.21
  SBD_OFF_NUM_BYTES = 20,       // ECMA-167 4/14.12.3
  EFE_OFF_EA_LEN = 208,         // ECMA-167 4/14.17.22
  EFE_OFF_AD_LEN = 212,         // ECMA-167 4/14.17.23
};

uint64_t udf_descriptor_size(std::span<const uint8_t> desc,
                             uint32_t sector_size) {
  // 64-bit arithmetic: the count fields come from the medium and their
  // sums must not wrap.
  uint64_t len;
  switch (udf_tag_id(desc)) {
    case TAGID_SPARING_TABLE:
      len = 56 + 8 * uint64_t{get_le16(desc, SPARING_OFF_RT_LEN)};
      break;
    case TAGID_LVD:
      len = 440 + uint64_t{get_le32(desc, LVD_OFF_MAP_TABLE_LEN)};
      break;
    case TAGID_USD:
      len = 24 + 8 * uint64_t{get_le32(desc, USD_OFF_NUM_ALLOC)};
      break;
    case TAGID_LVID:
      len = 80 + 8 * uint64_t{get_le32(desc, LVID_OFF_NUM_PART)} +
            get_le32(desc, LVID_OFF_IMPL_LEN);
      break;
    case TAGID_FID:
      // FIDs are packed inside directory data: 4-aligned, not rounded
      // to sectors.
      len = 38 + uint64_t{get_le16(desc, FID_OFF_IMPL_LEN)} +
            get_u8(desc, FID_OFF_ID_LEN) + 3;
      return len & ~uint64_t{3};
    case TAGID_FE:
      len = 176 + uint64_t{get_le32(desc, FE_OFF_EA_LEN)} +
            get_le32(desc, FE_OFF_AD_LEN);
      break;
    case TAGID_SBD:
      len = 24 + uint64_t{get_le32(desc, SBD_OFF_NUM_BYTES)};
      break;
    case TAGID_EFE:
      len = 216 + uint64_t{get_le32(desc, EFE_OFF_EA_LEN)} +
            get_le32(desc, EFE_OFF_AD_LEN);
      break;
    default:
      len = 512;
      break;
  }
  if (sector_size == 0) return 0;
  return (len + sector_size - 1) / sector_size * sector_size;
}

void udf_init_tag(std::span<uint8_t> tag, uint16_t id, uint16_t version,
                  uint16_t serial) {
  std::span<uint8_t> t = udf_subspan(tag, 0, UDF_TAG_SIZE);
  std::fill(t.begin(), t.end(), 0);
  put_le16(t, TAG_OFF_ID, id);
  put_le16(t, TAG_OFF_VERSION, version);
  put_le16(t, TAG_OFF_SERIAL, serial);
}

// regid layout (ECMA-167 1/7.4, UDF 2.1.5).
enum : size_t {
  REGID_OFF_FLAGS = 0,
  REGID_OFF_ID = 1,
  REGID_OFF_SUFFIX = 24,
};
// Identifier suffix values (UDF 2.1.5.3 and 6.3): OS class UNIX.
enum : uint8_t { UDF_OS_CLASS_UNIX = 4, UDF_OS_ID_GENERIC = 0 };

// Clears the regid and copies at most 23 identifier characters.
static std::span<uint8_t> start_regid(std::span<uint8_t> regid,
                                      const char* identifier) {
  std::span<uint8_t> r = udf_subspan(regid, 0, UDF_REGID_SIZE);
  std::fill(r.begin(), r.end(), 0);
  if (identifier != nullptr) {
    std::span<uint8_t> id = udf_subspan(r, REGID_OFF_ID, UDF_REGID_ID_SIZE);
    size_t n = strnlen(identifier, id.size());
    std::memcpy(id.data(), identifier, n);
  }
  return r;
}

void udf_set_impl_regid(std::span<uint8_t> regid) {
  std::span<uint8_t> r = start_regid(regid, UDF_IMPL_ID);
  put_u8(r, REGID_OFF_SUFFIX, UDF_OS_CLASS_UNIX);
  put_u8(r, REGID_OFF_SUFFIX + 1, UDF_OS_ID_GENERIC);
}

void udf_set_app_regid(std::span<uint8_t> regid) {
  std::span<uint8_t> r = start_regid(regid, UDF_APP_ID);
  put_u8(r, REGID_OFF_SUFFIX, 0);
  put_u8(r, REGID_OFF_SUFFIX + 1, 5);
}

void udf_set_udf_regid(std::span<uint8_t> regid, const char* identifier,
                       uint16_t udf_revision) {
  std::span<uint8_t> r = start_regid(regid, identifier);
  put_le16(r, REGID_OFF_SUFFIX, udf_revision);
  put_u8(r, REGID_OFF_SUFFIX + 2, UDF_OS_CLASS_UNIX);
  put_u8(r, REGID_OFF_SUFFIX + 3, UDF_OS_ID_GENERIC);
}

void udf_set_plain_regid(std::span<uint8_t> regid, const char* identifier) {
  start_regid(regid, identifier);
}

void udf_set_osta_charspec(std::span<uint8_t> charspec) {
  static constexpr char kOsta[] = "OSTA Compressed Unicode";
  std::span<uint8_t> c = udf_subspan(charspec, 0, UDF_CHARSPEC_SIZE);
  std::fill(c.begin(), c.end(), 0);
  // Type 0 (CS0) in byte 0 stays from the clearing.
  std::span<uint8_t> info = udf_subspan(c, 1, sizeof kOsta);
  std::memcpy(info.data(), kOsta, info.size());
}

void udf_set_dstring(std::span<uint8_t> field, const char* string) {
  udf_encode_dstring(field, string);
}
