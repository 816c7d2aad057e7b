// Accessors of the volume-structure descriptors (ECMA-167 part 3) and of
// the UDF tables read while mounting: anchor, volume descriptor pointer,
// primary, implementation-use, partition, logical volume (with its
// partition maps), unallocated space and terminating descriptors, the
// logical volume integrity descriptor, the file set descriptor, the
// sparing table and both forms of the virtual allocation table.
//
// Contract of the unit:
//   - Every reader takes the bytes actually read, as a span, and never
//     looks outside it.  Fixed fields are read with get_le*(desc, X_OFF_*)
//     of udf_endian.h and the offsets of ecma167.h; this unit adds what
//     needs more than one field: views of the variable parts, clipped both
//     to the lengths and counts recorded in the descriptor and to the
//     bytes at hand.  A count read from the medium is never trusted to
//     size a walk: the walk stops at whichever ends first.
//   - Views (spans) point into the caller's buffer, which must stay alive
//     while they are used.
//   - Writers take a writable span and drop a store that does not fit
//     (udf_endian.h), or report EINVAL/ENOSPC where a whole part cannot be
//     added.  Nothing here sets tag_loc, the CRC or the checksum: that is
//     the descriptor writer's job when the descriptor goes to the medium.
//   - Nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "udf/ondisc/ecma167.h"

// A fixed-width field of a descriptor: the `len` bytes at `off`, or an
// empty span when they do not lie wholly inside `desc` (a dstring or
// regid is only meaningful whole).
std::span<const uint8_t> udf_desc_field(std::span<const uint8_t> desc,
                                        size_t off, size_t len);
std::span<uint8_t> udf_desc_field(std::span<uint8_t> desc, size_t off,
                                  size_t len);

// True when the 23 identifier bytes of the regid at `off` of `desc` hold
// `id` NUL-padded to the end (the whole identifier is compared).  False
// when the regid does not lie inside `desc`.
bool udf_regid_is(std::span<const uint8_t> desc, size_t off, const char* id);
// True when the identifier of the regid at `off` begins with `prefix`
// (for example "+NSR0" for partition contents).
bool udf_regid_has_prefix(std::span<const uint8_t> desc, size_t off,
                          const char* prefix);

// ---------------------------------------------------------------------------
// Volume recognition sequence
// ---------------------------------------------------------------------------

// Fills one 2048-byte structure descriptor: type 0, the five characters
// of `id` (VRS_ID_*), version 1, zeros after.  EINVAL when `sector` is
// shorter than 2048 bytes or `id` is not five characters.
int udf_put_vrs_descriptor(std::span<uint8_t> sector, const char* id);

// ---------------------------------------------------------------------------
// Anchor and volume descriptor pointer
// ---------------------------------------------------------------------------

inline udf_extent_ad udf_avdp_main_vds(std::span<const uint8_t> avdp) {
  return udf_get_extent_ad(avdp, AVDP_OFF_MAIN_VDS);
}
inline udf_extent_ad udf_avdp_reserve_vds(std::span<const uint8_t> avdp) {
  return udf_get_extent_ad(avdp, AVDP_OFF_RESERVE_VDS);
}
inline udf_extent_ad udf_vdp_next_vds(std::span<const uint8_t> vdp) {
  return udf_get_extent_ad(vdp, VDP_OFF_NEXT_VDS);
}
// The volume descriptor sequence number of a PVD, VDP, IUVD, PD, LVD or
// USD (all keep it at offset 16).
inline uint32_t udf_vds_num(std::span<const uint8_t> desc) {
  return get_le32(desc, VDS_OFF_VDS_NUM);
}

// ---------------------------------------------------------------------------
// Partition descriptor
// ---------------------------------------------------------------------------

// True when the partition contents identifier begins with "+NSR0": the
// partition holds an ECMA-167 file structure (NSR02 or NSR03).
bool udf_pd_contents_is_nsr(std::span<const uint8_t> pd);
// The five tables of the partition header; short_ads whose positions are
// blocks within the partition.  `which` is one of PD_OFF_UNALLOC_TABLE,
// PD_OFF_UNALLOC_BITMAP, PD_OFF_INTEGRITY_TABLE, PD_OFF_FREED_TABLE,
// PD_OFF_FREED_BITMAP.
inline udf_ad udf_pd_space(std::span<const uint8_t> pd, size_t which) {
  return udf_get_short_ad(pd, which, 0);
}

// ---------------------------------------------------------------------------
// Logical volume descriptor and its partition maps
// ---------------------------------------------------------------------------

// The location of the file set descriptor sequence.
inline udf_ad udf_lvd_fsd_loc(std::span<const uint8_t> lvd) {
  return udf_get_long_ad(lvd, LVD_OFF_FSD_LOC);
}
inline udf_extent_ad udf_lvd_integrity_seq(std::span<const uint8_t> lvd) {
  return udf_get_extent_ad(lvd, LVD_OFF_INTEGRITY_SEQ);
}

// One partition map as found in the LVD's map table.
struct udf_pmap {
  uint32_t index = 0;       // position in the table: the partition reference
  uint8_t type = 0;         // on-disc type byte (UDF_PMAP_TYPE1/2 or other)
  uint8_t length = 0;       // its length byte
  int kind = UDF_PART_MAP_BROKEN;  // UDF_PART_MAP_*
  uint16_t vol_seq_num = 0;
  uint16_t part_num = 0;
  std::span<const uint8_t> bytes;  // the whole map (`length` bytes)
};

// The partition maps of an LVD, in table order.  The walk stops at the
// recorded number of maps, at the end of the recorded map table, at the
// end of `lvd`, or at a map whose length byte is 0 or that reaches past
// the table or the buffer, whichever comes first; so the result may hold
// fewer maps than the LVD claims (compare with LVD_OFF_NUM_PART_MAPS).
// A map's kind follows its type: type 1 of at least 6 bytes is physical;
// type 2 of at least 64 bytes is virtual, sparable or metadata by its
// identifier; anything else is broken.  The maps' spans point into `lvd`.
std::vector<udf_pmap> udf_lvd_partition_maps(std::span<const uint8_t> lvd);

// Sparable maps: the sparing table locations recorded in the map (its
// count at SPMAP_OFF_NUM_TABLES, clipped to the locations that lie inside
// the map).  Empty for a map that is not sparable.
std::vector<uint32_t> udf_spmap_table_locs(const udf_pmap& map);
inline uint16_t udf_spmap_packet_len(const udf_pmap& map) {
  return get_le16(map.bytes, SPMAP_OFF_PACKET_LEN);
}
inline uint32_t udf_spmap_table_size(const udf_pmap& map) {
  return get_le32(map.bytes, SPMAP_OFF_TABLE_SIZE);
}

// Fills a 6-byte type 1 map.  EINVAL when `map` is shorter.
int udf_put_pmap_type1(std::span<uint8_t> map, uint16_t vol_seq_num,
                       uint16_t part_num);
// Appends `map` (its length byte must equal its size, 1..255) to the LVD's
// table: copies it to 440 + map table length, adds 1 to the number of maps
// and the map's length to the map table length and to desc_crc_len.
// ENOSPC when it does not fit in `lvd`, EINVAL for a bad map; nothing is
// changed then.
int udf_lvd_append_pmap(std::span<uint8_t> lvd, std::span<const uint8_t> map);

// ---------------------------------------------------------------------------
// Unallocated space descriptor
// ---------------------------------------------------------------------------

// Its extents: the recorded number of allocation descriptors, clipped to
// those inside `usd`.
std::vector<udf_extent_ad> udf_usd_extents(std::span<const uint8_t> usd);

// ---------------------------------------------------------------------------
// Logical volume integrity descriptor
// ---------------------------------------------------------------------------

inline uint32_t udf_lvid_num_parts(std::span<const uint8_t> lvid) {
  return get_le32(lvid, LVID_OFF_NUM_PARTS);
}
inline uint32_t udf_lvid_l_iu(std::span<const uint8_t> lvid) {
  return get_le32(lvid, LVID_OFF_L_IU);
}
inline udf_extent_ad udf_lvid_next_extent(std::span<const uint8_t> lvid) {
  return udf_get_extent_ad(lvid, LVID_OFF_NEXT_EXTENT);
}
// Length in bytes of an LVID with `num_parts` partitions and `l_iu` bytes
// of implementation use: 80 + 8 * N + L_IU (64-bit, so absurd counts do
// not wrap).
uint64_t udf_lvid_length(uint32_t num_parts, uint32_t l_iu);
// Offsets of partition i's free-space and size entries, and of the
// implementation-use area, for an LVID with `num_parts` partitions.
uint64_t udf_lvid_free_off(uint32_t num_parts, uint32_t i);
uint64_t udf_lvid_size_off(uint32_t num_parts, uint32_t i);
uint64_t udf_lvid_iu_off(uint32_t num_parts);
// Number of partitions whose free-space and size entries both lie inside
// `lvid`: at most the recorded N.
uint32_t udf_lvid_parts_present(std::span<const uint8_t> lvid);
// Partition i's entries; 0 when i is not below udf_lvid_parts_present.
// A free-space entry of UDF_LVID_FREE_UNKNOWN means "not given".
uint32_t udf_lvid_free_space(std::span<const uint8_t> lvid, uint32_t i);
uint32_t udf_lvid_size(std::span<const uint8_t> lvid, uint32_t i);
// The implementation-use area: L_IU bytes after the two tables, clipped
// to `lvid` (empty when it starts outside).  Read its fields with the
// LVIU_OFF_* offsets; those that lie outside the view read as 0.
std::span<const uint8_t> udf_lvid_impl_use(std::span<const uint8_t> lvid);
std::span<uint8_t> udf_lvid_impl_use(std::span<uint8_t> lvid);
// Store partition i's entries, N taken from the descriptor; dropped when
// i is not below N or the entry lies outside `lvid`.
void udf_lvid_set_free_space(std::span<uint8_t> lvid, uint32_t i,
                             uint32_t blocks);
void udf_lvid_set_size(std::span<uint8_t> lvid, uint32_t i, uint32_t blocks);

// The UDF implementation-use area as this library keeps it.
struct udf_lvid_iu {
  uint32_t num_files = 0;
  uint32_t num_dirs = 0;
  uint16_t min_udf_read = 0;
  uint16_t min_udf_write = 0;
  uint16_t max_udf_write = 0;
};
// Decodes the LVID's implementation-use area.  EINVAL (and *out zeroed)
// when the area is shorter than the 46 bytes of UDF.
int udf_lvid_get_iu(std::span<const uint8_t> lvid, udf_lvid_iu* out);
// Writes the 46-byte area: implementation regid, counts and revisions.
// EINVAL when the LVID records an L_IU below 46 or the area does not lie
// inside `lvid`; nothing is written then.
int udf_lvid_put_iu(std::span<uint8_t> lvid, const udf_lvid_iu& iu);

// ---------------------------------------------------------------------------
// File set descriptor
// ---------------------------------------------------------------------------

inline udf_ad udf_fsd_root_icb(std::span<const uint8_t> fsd) {
  return udf_get_long_ad(fsd, FSD_OFF_ROOT_ICB);
}
inline udf_ad udf_fsd_next_extent(std::span<const uint8_t> fsd) {
  return udf_get_long_ad(fsd, FSD_OFF_NEXT_EXTENT);
}
inline udf_ad udf_fsd_streamdir_icb(std::span<const uint8_t> fsd) {
  return udf_get_long_ad(fsd, FSD_OFF_STREAMDIR_ICB);
}

// ---------------------------------------------------------------------------
// Sparing table
// ---------------------------------------------------------------------------

struct udf_sparing_entry {
  uint32_t orig = 0;    // location of the defective packet
  uint32_t mapped = 0;  // location of its replacement
};
// Number of entries that lie inside `spt`: the recorded reallocation
// table length, clipped to the buffer.
uint32_t udf_spt_num_entries(std::span<const uint8_t> spt);
// Entry i; zeros when i is not below udf_spt_num_entries.
udf_sparing_entry udf_spt_entry(std::span<const uint8_t> spt, uint32_t i);

// ---------------------------------------------------------------------------
// Virtual allocation table
// ---------------------------------------------------------------------------

// A VAT file parsed in place.
struct udf_vat {
  bool has_header = false;   // UDF 2.00 form
  uint16_t l_hd = 0;         // 2.00: header length
  uint16_t l_iu = 0;         // 2.00: implementation use length
  std::span<const uint8_t> lv_id;     // 2.00: dstring 128
  std::span<const uint8_t> impl_use;  // 2.00: the implementation use area
  std::span<const uint8_t> trailer_id;  // old form: the trailer's regid
  uint32_t prev_vat = UDF_VAT_NO_PREVIOUS;
  uint32_t num_files = 0;    // 2.00 only
  uint32_t num_dirs = 0;
  uint16_t min_udf_read = 0;
  uint16_t min_udf_write = 0;
  uint16_t max_udf_write = 0;
  std::span<const uint8_t> entries;  // the table, 4 bytes per entry
  uint32_t num_entries = 0;
};

// Parses the contents of a VAT file whose file entry has ICB file type
// `file_type`: type 248 is the UDF 2.00 form (header, then entries from
// L_HD), any other the old form (entries, then the 36-byte trailer at
// ((length - 36) / 4) * 4).  EINVAL when the contents cannot hold what
// they claim: a 2.00 header shorter than 152 bytes, longer than the file
// or with 152 + L_IU above L_HD; an old-form file shorter than its
// trailer.  ENOENT when an old-form trailer is not "*UDF Virtual Alloc
// Tbl" (compared on 22 characters): the file is no VAT.  The views point
// into `contents`.
int udf_parse_vat(std::span<const uint8_t> contents, uint8_t file_type,
                  udf_vat* out);
// Entry i of a parsed VAT; UDF_VAT_ENTRY_UNUSED when i is not below
// num_entries.
uint32_t udf_vat_entry(const udf_vat& vat, uint32_t i);
