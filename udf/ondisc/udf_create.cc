// Creation of empty descriptors; see udf_create.h.
#include "udf/ondisc/udf_create.h"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

// Every creator's serial number (ECMA-167 3/7.2.5).
constexpr uint16_t NEW_TAG_SERIAL = 1;

// Gives *out a zero-filled buffer of `size` bytes holding a tag with `id`
// and `version`.  EINVAL when `size` cannot hold the `fixed` bytes of the
// descriptor, ENOMEM when it cannot be allocated; *out is cleared then.
int new_descriptor(uint64_t size, size_t fixed, uint16_t id, uint16_t version,
                   std::vector<uint8_t>* out) {
  // The old contents go first, so *out is empty on the EINVAL path below and an old buffer need
  // not be held while the new one is allocated.
  out->clear();
  out->shrink_to_fit();
  // This test is what lets the creators write at their fixed offsets without checking again; a
  // size of 0 is turned down here too.
  if (size < fixed) return EINVAL;
  try {
    out->assign(size, 0);
  } catch (const std::bad_alloc&) {
    out->clear();
    return ENOMEM;
  } catch (const std::length_error&) {
    out->clear();
    return ENOMEM;
  }
  udf_init_tag(*out, id, version, NEW_TAG_SERIAL);
  return 0;
}

// View of one field for the setters that take a span. off + len must lie within d, since subspan
// does not check it; new_descriptor's size test covers the fixed offsets used here. The view is
// invalid once d is resized.
std::span<uint8_t> at(std::vector<uint8_t>& d, size_t off, size_t len) {
  return std::span<uint8_t>(d).subspan(off, len);
}

}  // namespace

int udf_create_empty_anchor(uint32_t sector_size, uint16_t version,
                            uint32_t main_loc, uint32_t reserve_loc,
                            uint32_t sectors_per_seq,
                            std::vector<uint8_t>* out) {
  int error = new_descriptor(sector_size, AVDP_SIZE, TAGID_AVDP, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  // Both sequences get the same length in bytes: 2048-byte sectors and 16 sectors per sequence
  // give 32768.
  uint32_t len = sector_size * sectors_per_seq;
  udf_put_extent_ad(d, AVDP_OFF_MAIN_VDS, {len, main_loc});
  udf_put_extent_ad(d, AVDP_OFF_RESERVE_VDS, {len, reserve_loc});
  udf_set_tag_crc_len(d, UDF_FIXED_DESC_CRC_LEN);
  return 0;
}

int udf_create_empty_pvd(uint32_t sector_size, uint16_t version,
                         uint32_t pvd_num, const char* volset_name,
                         const char* vol_name, uint16_t vol_seq_num,
                         uint16_t max_vol_seq_num, std::vector<uint8_t>* out) {
  int error = new_descriptor(sector_size, PVD_SIZE, TAGID_PVD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  // A single volume is interchange level 2; a set of several is level 3
  // with the volume set identifier marked common (ECMA-167 3/11).
  bool multi = max_vol_seq_num >= 2;
  uint16_t level = multi ? 3 : 2;
  put_le32(d, PVD_OFF_PVD_NUM, pvd_num);
  // The setter gets the whole field, not just the room for the name, because a dstring keeps its
  // length in the last byte of the field.
  udf_set_dstring(at(d, PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE), vol_name);
  put_le16(d, PVD_OFF_VOL_SEQ_NUM, vol_seq_num);
  put_le16(d, PVD_OFF_MAX_VOL_SEQ_NUM, max_vol_seq_num);
  put_le16(d, PVD_OFF_ICHG_LEVEL, level);
  put_le16(d, PVD_OFF_MAX_ICHG_LEVEL, level);
  // The lists are bit masks with one bit per character set, so 1 names CS0 alone, in line with the
  // two charspecs written below.
  put_le32(d, PVD_OFF_CHARSET_LIST, 1);
  put_le32(d, PVD_OFF_MAX_CHARSET_LIST, 1);
  udf_set_dstring(at(d, PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_SIZE), volset_name);
  udf_set_osta_charspec(at(d, PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_osta_charspec(at(d, PVD_OFF_EXPL_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_app_regid(at(d, PVD_OFF_APP_ID, UDF_REGID_SIZE));
  udf_ts_now(at(d, PVD_OFF_REC_TIME, UDF_TIMESTAMP_SIZE));
  udf_set_impl_regid(at(d, PVD_OFF_IMPL_ID, UDF_REGID_SIZE));
  put_le16(d, PVD_OFF_FLAGS, multi ? UDF_PVD_FLAG_VOLSET_ID_COMMON : 0);
  udf_set_tag_crc_len(d, UDF_FIXED_DESC_CRC_LEN);
  return 0;
}

int udf_create_empty_pd(uint32_t sector_size, uint16_t version,
                        uint32_t seq_num, uint16_t part_num,
                        uint32_t access_type, uint32_t start, uint32_t length,
                        uint32_t bitmap_len, uint32_t bitmap_pos,
                        std::vector<uint8_t>* out) {
  int error = new_descriptor(sector_size, PD_SIZE, TAGID_PD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  put_le32(d, PD_OFF_VDS_NUM, seq_num);
  put_le16(d, PD_OFF_FLAGS, UDF_PD_FLAG_ALLOCATED);
  put_le16(d, PD_OFF_PART_NUM, part_num);
  // The contents name the file structure of the descriptor version; an
  // unknown version leaves them empty.
  if (version == 2)
    udf_set_plain_regid(at(d, PD_OFF_CONTENTS, UDF_REGID_SIZE), UDF_ID_NSR02);
  else if (version == 3)
    udf_set_plain_regid(at(d, PD_OFF_CONTENTS, UDF_REGID_SIZE), UDF_ID_NSR03);
  udf_ad bitmap;
  bitmap.len = bitmap_len & UDF_EXT_LEN_MASK;
  bitmap.lb_num = bitmap_pos;
  // Of the five space extents in the partition header that dump_pd lists, this is the one filled
  // in; the other four stay zero from the fill.
  udf_put_short_ad(d, PD_OFF_UNALLOC_BITMAP, bitmap);
  put_le32(d, PD_OFF_ACCESS_TYPE, access_type);
  put_le32(d, PD_OFF_START, start);
  put_le32(d, PD_OFF_LENGTH, length);
  udf_set_impl_regid(at(d, PD_OFF_IMPL_ID, UDF_REGID_SIZE));
  udf_set_tag_crc_len(d, UDF_FIXED_DESC_CRC_LEN);
  return 0;
}

int udf_create_empty_usd(uint32_t sector_size, uint16_t version,
                         uint32_t seq_num, std::vector<uint8_t>* out) {
  int error =
      new_descriptor(sector_size, USD_FIXED_SIZE, TAGID_USD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  put_le32(d, USD_OFF_VDS_NUM, seq_num);
  put_le32(d, USD_OFF_NUM_ADS, 0);
  // With no extents recorded, the CRC covers the fixed part alone; code that adds extents has to
  // raise this length along with the count.
  udf_set_tag_crc_len(d, USD_BASE_CRC_LEN);
  return 0;
}

int udf_create_empty_iuvd(uint32_t sector_size, uint16_t version,
                          uint32_t seq_num, const char* lv_name,
                          std::vector<uint8_t>* out) {
  int error = new_descriptor(sector_size, IUVD_SIZE, TAGID_IUVD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  put_le32(d, IUVD_OFF_VDS_NUM, seq_num);
  // The entity's revision is fixed at UDF_REV_102 whatever `version` is; `version` goes into the
  // tag. dump_iuvd decodes the fields below only when it finds this identifier.
  udf_set_udf_regid(at(d, IUVD_OFF_IMPL_ID, UDF_REGID_SIZE), UDF_ID_LV_INFO,
                    UDF_REV_102);
  udf_set_osta_charspec(at(d, IUVD_OFF_LVI_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_dstring(at(d, IUVD_OFF_LV_ID, IUVD_LV_ID_SIZE), lv_name);
  udf_set_dstring(at(d, IUVD_OFF_LV_INFO1, IUVD_LV_INFO_SIZE), nullptr);
  udf_set_dstring(at(d, IUVD_OFF_LV_INFO2, IUVD_LV_INFO_SIZE), nullptr);
  udf_set_dstring(at(d, IUVD_OFF_LV_INFO3, IUVD_LV_INFO_SIZE), nullptr);
  udf_set_impl_regid(at(d, IUVD_OFF_LVI_IMPL_ID, UDF_REGID_SIZE));
  udf_set_tag_crc_len(d, UDF_FIXED_DESC_CRC_LEN);
  return 0;
}

int udf_create_empty_lvd(uint32_t sector_size, uint16_t version,
                         uint32_t seq_num, const char* lv_name,
                         uint32_t lb_size, uint32_t integrity_loc,
                         uint32_t integrity_blocks, std::vector<uint8_t>* out) {
  int error =
      new_descriptor(sector_size, LVD_FIXED_SIZE, TAGID_LVD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  put_le32(d, LVD_OFF_VDS_NUM, seq_num);
  udf_set_osta_charspec(at(d, LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_dstring(at(d, LVD_OFF_LV_ID, LVD_LV_ID_SIZE), lv_name);
  put_le32(d, LVD_OFF_LB_SIZE, lb_size);
  udf_set_plain_regid(at(d, LVD_OFF_DOMAIN_ID, UDF_REGID_SIZE), UDF_ID_DOMAIN);
  udf_set_impl_regid(at(d, LVD_OFF_IMPL_ID, UDF_REGID_SIZE));
  udf_put_extent_ad(d, LVD_OFF_INTEGRITY_SEQ,
                    {lb_size * integrity_blocks, integrity_loc});
  // Map count, table length and CRC length start at their empty values, and
  // udf_add_physical_partition_map grows the three together. The file set location at
  // LVD_OFF_FSD_LOC is left zero.
  put_le32(d, LVD_OFF_MAP_TABLE_LEN, 0);
  put_le32(d, LVD_OFF_NUM_PART_MAPS, 0);
  udf_set_tag_crc_len(d, LVD_BASE_CRC_LEN);
  return 0;
}

int udf_add_physical_partition_map(std::vector<uint8_t>* lvd,
                                   uint16_t vol_seq_num, uint16_t part_num) {
  if (udf_tag_id(*lvd) != TAGID_LVD || lvd->size() < LVD_FIXED_SIZE)
    return EINVAL;
  // The map is built on the stack first, so a failure in building it returns before lvd is
  // touched; udf_lvd_append_pmap then finds the room and updates the lengths.
  uint8_t map[PMAP1_SIZE];
  int error = udf_put_pmap_type1(map, vol_seq_num, part_num);
  if (error) return error;
  return udf_lvd_append_pmap(*lvd, map);
}

int udf_create_empty_space_bitmap(uint32_t block_size, uint16_t version,
                                  uint32_t blocks, std::vector<uint8_t>* out) {
  // Has to come before the rounding, which divides by block_size. new_descriptor is not reached on
  // this path, so *out is cleared here.
  if (block_size == 0) {
    out->clear();
    return EINVAL;
  }
  // Rounds up without computing blocks + 7, which would wrap for counts near 2^32. 17 blocks give
  // 2 + 1 = 3 bytes, 16 give 2.
  uint32_t nbytes = blocks / 8 + (blocks % 8 != 0);
  uint64_t len = SBD_FIXED_SIZE + uint64_t{nbytes};
  // Worked in 64 bits. 100000 blocks with a block_size of 2048 need 12500 bitmap bytes, so len is
  // 12524; (12524 + 2047) / 2048 is 7, and the buffer gets 7 * 2048 = 14336 bytes.
  uint64_t size = (len + block_size - 1) / block_size * block_size;
  int error = new_descriptor(size, SBD_FIXED_SIZE, TAGID_SBD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  // The bitmap bytes after the header keep their zero fill; a clear bit stands for a used block,
  // so the caller frees blocks by setting bits.
  put_le32(d, SBD_OFF_NUM_BITS, blocks);
  put_le32(d, SBD_OFF_NUM_BYTES, nbytes);
  udf_set_tag_crc_len(d, SBD_BASE_CRC_LEN);
  return 0;
}

int udf_create_empty_fsd(uint32_t block_size, uint16_t version,
                         uint32_t fileset_num, const char* lv_name,
                         const char* fileset_name, std::vector<uint8_t>* out) {
  // Sized by logical block, not by sector, because a file set descriptor is recorded inside a
  // partition.
  int error = new_descriptor(block_size, FSD_SIZE, TAGID_FSD, version, out);
  if (error) return error;
  std::vector<uint8_t>& d = *out;
  udf_ts_now(at(d, FSD_OFF_REC_TIME, UDF_TIMESTAMP_SIZE));
  put_le16(d, FSD_OFF_ICHG_LEVEL, 3);
  put_le16(d, FSD_OFF_MAX_ICHG_LEVEL, 3);
  put_le32(d, FSD_OFF_CHARSET_LIST, 1);
  put_le32(d, FSD_OFF_MAX_CHARSET_LIST, 1);
  put_le32(d, FSD_OFF_FILESET_NUM, fileset_num);
  put_le32(d, FSD_OFF_FILESET_DESC_NUM, 0);
  udf_set_osta_charspec(at(d, FSD_OFF_LVID_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_dstring(at(d, FSD_OFF_LV_ID, FSD_LV_ID_SIZE), lv_name);
  udf_set_osta_charspec(at(d, FSD_OFF_FILESET_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_dstring(at(d, FSD_OFF_FILESET_ID, FSD_FILESET_ID_SIZE), fileset_name);
  udf_set_dstring(at(d, FSD_OFF_COPYRIGHT_ID, FSD_FILESET_ID_SIZE), nullptr);
  udf_set_dstring(at(d, FSD_OFF_ABSTRACT_ID, FSD_FILESET_ID_SIZE), nullptr);
  udf_set_plain_regid(at(d, FSD_OFF_DOMAIN_ID, UDF_REGID_SIZE), UDF_ID_DOMAIN);
  udf_set_tag_crc_len(d, UDF_FIXED_DESC_CRC_LEN);
  return 0;
}

int udf_create_empty_terminator(uint32_t sector_size, uint16_t version,
                                std::vector<uint8_t>* out) {
  int error = new_descriptor(sector_size, TD_SIZE, TAGID_TD, version, out);
  if (error) return error;
  // A terminator gets no fields beyond its tag; the rest of the sector stays zero.
  udf_set_tag_crc_len(*out, UDF_FIXED_DESC_CRC_LEN);
  return 0;
}
