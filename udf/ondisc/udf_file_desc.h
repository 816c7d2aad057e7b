// Accessors of the file-structure descriptors (ECMA-167 part 4): the ICB
// tag, file entry and extended file entry, allocation descriptors and
// allocation extent descriptor, indirect entry, file identifier
// descriptor, unallocated space entry, space bitmap descriptor and the
// extended attributes; and the FID tag scan used on directory blocks.
//
// Contract of the unit (as udf_vol_desc.h):
//   - Readers take the bytes actually read and never look outside them.
//     Fixed fields are read with get_le*(desc, X_OFF_*) of udf_endian.h
//     and the offsets of ecma167.h; this unit gives bounded views of the
//     variable parts.  Each view is clipped both to the lengths recorded
//     in the descriptor (L_EA, L_AD, L_IU, L_FI, number of bytes) and to
//     the buffer, so a length from the medium never widens a walk.
//   - Views point into the caller's buffer, which must stay alive while
//     they are used.
//   - Writers drop what does not fit or report EINVAL; none sets tag_loc,
//     the CRC or the checksum.
//   - Nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "udf/ondisc/ecma167.h"

// ---------------------------------------------------------------------------
// ICB tag
// ---------------------------------------------------------------------------

struct udf_icb_tag {
  uint32_t prior_entries = 0;
  uint16_t strategy_type = 0;
  uint16_t strategy_param = 0;
  uint16_t max_entries = 0;
  uint8_t file_type = 0;
  uint32_t parent_lb_num = 0;
  uint16_t parent_part = 0;
  uint16_t flags = 0;
};
// The ICB tag at offset 16 of an FE, EFE, IE, TE or USE; zeros for the
// fields outside `desc`.
udf_icb_tag udf_get_icb_tag(std::span<const uint8_t> desc);
// Stores it at offset 16 (dropped when it does not fit).
void udf_put_icb_tag(std::span<uint8_t> desc, const udf_icb_tag& icb);
// The allocation descriptor type (UDF_ICB_*_ALLOC) of the ICB flags.
inline int udf_icb_alloc_type(uint16_t flags) {
  return flags & UDF_ICB_FLAG_AD_MASK;
}
// The directory-entry type (the dirent DT_* codes) of an ICB file type:
// 4 and 13 are directories (4), 5 regular (8), 6 block device (6), 7
// character device (2), 9 FIFO (1), 10 socket (12), 12 symlink (10); any
// other is unknown (0).
uint8_t udf_file_type_to_dirent_type(uint8_t file_type);
// True for the file types that are directories (4 and 13).
bool udf_file_type_is_dir(uint8_t file_type);

// ---------------------------------------------------------------------------
// File entry and extended file entry
// ---------------------------------------------------------------------------

// Where the fields of a file entry sit: the FE and EFE layouts differ
// from offset 64 on.  Fields the FE lacks (object size, creation time,
// stream directory ICB) have offset 0 there.
struct udf_fentry_layout {
  uint16_t tag_id;
  size_t info_len, object_size, lbs_recorded;
  size_t atime, mtime, ctime, attrtime;
  size_t checkpoint, ea_icb, streamdir_icb, impl_id, unique_id;
  size_t l_ea, l_ad, fixed_size;
};
// The layout for tag identifier TAGID_FE or TAGID_EFE; nullptr for any
// other identifier.
const udf_fentry_layout* udf_fentry_layout_of(uint16_t tag_id);
// The same for the tag identifier of `desc`.
const udf_fentry_layout* udf_fentry_layout_of(std::span<const uint8_t> desc);

// L_EA and L_AD as recorded; 0 when `desc` is neither an FE nor an EFE.
uint32_t udf_fentry_l_ea(std::span<const uint8_t> desc);
uint32_t udf_fentry_l_ad(std::span<const uint8_t> desc);
// The extended attribute area and the allocation descriptor area (or the
// embedded data), clipped to L_EA / L_AD and to `desc`; empty when the
// area starts outside `desc` or `desc` is neither an FE nor an EFE.
std::span<const uint8_t> udf_fentry_ea(std::span<const uint8_t> desc);
std::span<const uint8_t> udf_fentry_ads(std::span<const uint8_t> desc);
// True when the fixed part, L_EA and L_AD bytes all lie inside `desc`.
bool udf_fentry_fits(std::span<const uint8_t> desc);
// Room for data embedded in an entry of kind `tag_id` (FE or EFE) with
// `l_ea` bytes of extended attributes in a block of `block_size` bytes:
// block size - fixed size - 1 - L_EA, and 0 when that would be negative
// or the kind is neither.
uint32_t udf_fentry_embedded_room(uint16_t tag_id, uint32_t block_size,
                                  uint32_t l_ea);

// ---------------------------------------------------------------------------
// Allocation descriptors
// ---------------------------------------------------------------------------

// Size of one descriptor of the given UDF_ICB_*_ALLOC type: 8 for short,
// 16 for long, 0 for the extended and embedded types (not walked).
size_t udf_ad_size(int alloc_type);

// A reader over a run of short_ads or long_ads.  It never reads past the
// area it was given (already clipped to L_AD and the buffer by the
// accessors above).
struct udf_ad_cursor {
  std::span<const uint8_t> area;
  size_t off = 0;
  int alloc_type = UDF_ICB_SHORT_ALLOC;
  uint16_t part = 0;  // partition reference given to short_ads
};
// Starts a cursor over `area`.  `part` is the partition reference of the
// entry that holds short_ads.
void udf_ad_cursor_init(udf_ad_cursor* cur, std::span<const uint8_t> area,
                        int alloc_type, uint16_t part);
// Reads the next descriptor into *ad and steps over it.  0 when one was
// read; ENOENT at the end (fewer bytes left than one descriptor); EINVAL
// for an allocation type that has no descriptors to walk (extended,
// embedded).  Descriptors of length 0 and of type 3 are returned as they
// are: what they mean is the caller's decision.
int udf_ad_next(udf_ad_cursor* cur, udf_ad* ad);

// Writes one allocation descriptor of a file at `off` of `area` as the
// file layer records it: the length word with the type bits; lb_num 0
// when the length is 0 or the extent is not allocated (type 2); for a
// long_ad also the partition reference, a flags word of 0 and
// `ad.imp_unique` in bytes 12-15.  Returns the descriptor size, or 0
// (nothing written) when it does not fit or the type has no descriptors.
size_t udf_put_alloc_desc(std::span<uint8_t> area, size_t off,
                          int alloc_type, const udf_ad& ad);

// ---------------------------------------------------------------------------
// Allocation extent descriptor
// ---------------------------------------------------------------------------

inline uint32_t udf_aed_l_ad(std::span<const uint8_t> aed) {
  return get_le32(aed, AED_OFF_L_AD);
}
// Its descriptors: L_AD bytes from offset 24, clipped to `aed`.
std::span<const uint8_t> udf_aed_ads(std::span<const uint8_t> aed);
// Room for descriptors in an AED of one block: block size - 25 (0 for a
// block too small).
uint32_t udf_aed_room(uint32_t block_size);

// ---------------------------------------------------------------------------
// Indirect entry
// ---------------------------------------------------------------------------

inline udf_ad udf_ie_indirect_icb(std::span<const uint8_t> ie) {
  return udf_get_long_ad(ie, IE_OFF_INDIRECT_ICB);
}

// ---------------------------------------------------------------------------
// File identifier descriptor
// ---------------------------------------------------------------------------

// Padded length of a FID with `l_iu` bytes of implementation use and an
// `l_fi`-byte name: (38 + L_IU + L_FI + 3) rounded down to 4.
uint32_t udf_fid_length(uint16_t l_iu, uint8_t l_fi);
inline uint8_t udf_fid_characteristics(std::span<const uint8_t> fid) {
  return get_u8(fid, FID_OFF_CHARACTERISTICS);
}
inline uint8_t udf_fid_l_fi(std::span<const uint8_t> fid) {
  return get_u8(fid, FID_OFF_L_FI);
}
inline uint16_t udf_fid_l_iu(std::span<const uint8_t> fid) {
  return get_le16(fid, FID_OFF_L_IU);
}
// The ICB of the entry's node (long_ad at 20; its imp_flags and
// imp_unique are the UDF flags and unique id).
inline udf_ad udf_fid_icb(std::span<const uint8_t> fid) {
  return udf_get_long_ad(fid, FID_OFF_ICB);
}
// The implementation-use area and the file identifier, clipped to the
// FID's own lengths and to `fid`.
std::span<const uint8_t> udf_fid_impl_use(std::span<const uint8_t> fid);
std::span<const uint8_t> udf_fid_name(std::span<const uint8_t> fid);
// True when the whole padded FID lies inside `fid`.
bool udf_fid_fits(std::span<const uint8_t> fid);

// Builds a FID at the start of `out`: tag (identifier 257, `tag_version`,
// serial 1), file version 1, `characteristics`, the ICB long_ad, `l_iu`
// bytes of implementation use (the implementation regid first when there
// is room for it, zeros otherwise), the encoded `name` (at most 255
// bytes), zero padding, and desc_crc_len = length - 16.  *length gets the
// padded length.  EINVAL when the name is too long or the FID does not
// fit in `out`; nothing is written then.
int udf_put_fid(std::span<uint8_t> out, uint16_t tag_version,
                uint8_t characteristics, const udf_ad& icb,
                std::span<const uint8_t> name, uint16_t l_iu,
                uint32_t* length);
// Marks a FID deleted in place: sets UDF_FID_DELETED and clears its ICB
// long_ad; the length and the name stay.  Dropped when `fid` is too short.
void udf_fid_mark_deleted(std::span<uint8_t> fid);

// Finds the next FID in a block of directory data whose start is not
// known: from *offset, in steps of 4 bytes while *offset is at most
// `limit`, looks for a tag identifier 257 whose tag checksum is good
// (a 257 with a bad checksum is stepped over).  On success *found is true
// and *offset the tag's offset.  Otherwise *found is false and *offset
// where the scan stopped: past `limit`, or where no whole tag is left in
// `buf` (the scan never reads past `buf`, whatever `limit` says).
void udf_find_fid_tag(std::span<const uint8_t> buf, uint32_t* offset,
                      uint32_t limit, bool* found);

// ---------------------------------------------------------------------------
// Unallocated space entry
// ---------------------------------------------------------------------------

inline uint32_t udf_use_l_ad(std::span<const uint8_t> use) {
  return get_le32(use, USE_OFF_L_AD);
}
// Its descriptors: L_AD bytes from offset 40, clipped to `use`.
std::span<const uint8_t> udf_use_ads(std::span<const uint8_t> use);

// ---------------------------------------------------------------------------
// Space bitmap descriptor
// ---------------------------------------------------------------------------

inline uint32_t udf_sbd_num_bits(std::span<const uint8_t> sbd) {
  return get_le32(sbd, SBD_OFF_NUM_BITS);
}
inline uint32_t udf_sbd_num_bytes(std::span<const uint8_t> sbd) {
  return get_le32(sbd, SBD_OFF_NUM_BYTES);
}
// The bitmap: the recorded number of bytes from offset 24, clipped to
// `sbd`.
std::span<const uint8_t> udf_sbd_bitmap(std::span<const uint8_t> sbd);
std::span<uint8_t> udf_sbd_bitmap(std::span<uint8_t> sbd);
// Bit b of a bitmap (bit b % 8 of byte b / 8, least significant first);
// set means free.  False for a bit outside `bitmap`.
inline bool udf_bitmap_is_set(std::span<const uint8_t> bitmap, uint64_t b) {
  return b / 8 < bitmap.size() && ((bitmap[b / 8] >> (b % 8)) & 1);
}
// Sets or clears bit b; dropped for a bit outside `bitmap`.
inline void udf_bitmap_set(std::span<uint8_t> bitmap, uint64_t b, bool on) {
  if (b / 8 >= bitmap.size()) return;
  uint8_t m = static_cast<uint8_t>(1u << (b % 8));
  bitmap[b / 8] = on ? (bitmap[b / 8] | m) : (bitmap[b / 8] & ~m);
}

// ---------------------------------------------------------------------------
// Extended attributes
// ---------------------------------------------------------------------------

// One extended attribute as found in an attribute area.
struct udf_ea {
  size_t off = 0;         // offset in the area
  uint32_t type = 0;
  uint8_t subtype = 0;
  uint32_t length = 0;    // attribute length as recorded
  std::span<const uint8_t> bytes;  // the whole attribute (`length` bytes)
};
// A reader over the attributes that follow the header in an extended
// attribute area.
struct udf_ea_cursor {
  std::span<const uint8_t> area;
  size_t off = EAHD_SIZE;
};
// Starts at the first attribute, just after the 24-byte header.
void udf_ea_cursor_init(udf_ea_cursor* cur, std::span<const uint8_t> area);
// Reads the next attribute and steps over it.  0 when one was read;
// ENOENT at the end: fewer bytes left than an attribute header, or an
// attribute length shorter than its header or longer than the bytes left
// (the list ends there, as nothing after it can be located).
int udf_ea_next(udf_ea_cursor* cur, udf_ea* ea);
