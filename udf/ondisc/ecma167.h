// On-disc layouts of the ECMA-167 (3rd edition) volume and file
// structures and of the OSTA UDF tables, as this library reads and
// writes them.
//
// Only layouts live here: field offsets (counted from the start of the
// descriptor, tag included), fixed sizes and field values, in the order
// of the standard, each group naming its section.  The small field types
// (extent_ad, short_ad, long_ad) also get value readers and writers here,
// since both the volume and the file structures are made of them.  The
// descriptor accessors are in udf_vol_desc.h and udf_file_desc.h; the tag
// itself, the tag identifiers and the regid/charspec/dstring writers are
// in udf_tag.h.
//
// Nothing is ever cast onto a buffer: every field is read and written
// through the bounds-checked helpers of udf_endian.h, so a field that
// lies outside the bytes at hand reads as 0 and is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"

// ---------------------------------------------------------------------------
// Field types (ECMA-167 1/7.3 timestamp, 3/7.1 extent_ad, 4/14.14 short_ad
// and long_ad, 4/7.1 lb_addr; UDF 2.01 2.3.10 long_ad implementation use)
// ---------------------------------------------------------------------------

// extent_ad (8 bytes): byte length, then sector number.
enum : size_t {
  EXTENT_AD_OFF_LEN = 0,
  EXTENT_AD_OFF_LOC = 4,
};

// short_ad (8 bytes): length word (type in the top two bits), then the
// logical block within the partition.
enum : size_t {
  SHORT_AD_OFF_LEN = 0,
  SHORT_AD_OFF_POS = 4,
};

// long_ad (16 bytes): length word, lb_addr (block, partition reference),
// 6 bytes of implementation use read by UDF as a flags word and a 32-bit
// unique id.
enum : size_t {
  LONG_AD_OFF_LEN = 0,
  LONG_AD_OFF_LB_NUM = 4,
  LONG_AD_OFF_PART = 8,
  LONG_AD_OFF_IMP_USE = 10,
  LONG_AD_OFF_IMP_FLAGS = 10,
  LONG_AD_OFF_IMP_UNIQUE = 12,
};

// Where the type bits sit in a short_ad or long_ad length word.
enum : uint32_t { UDF_EXT_TYPE_SHIFT = 30 };

// regid (32 bytes, ECMA-167 1/7.4, UDF 2.1.5).
enum : size_t {
  REGID_OFF_FLAGS = 0,
  REGID_OFF_ID = 1,
  REGID_OFF_SUFFIX = 24,
  UDF_REGID_SUFFIX_SIZE = 8,
};
// UDF revision in the suffix of a domain or UDF identifier (UDF 2.1.5.3).
enum : size_t { REGID_OFF_UDF_REVISION = 24 };

// timestamp (12 bytes, ECMA-167 1/7.3).
enum : size_t {
  TIMESTAMP_OFF_TYPE_TZ = 0,
  TIMESTAMP_OFF_YEAR = 2,
  TIMESTAMP_OFF_MONTH = 4,
  TIMESTAMP_OFF_DAY = 5,
  TIMESTAMP_OFF_HOUR = 6,
  TIMESTAMP_OFF_MINUTE = 7,
  TIMESTAMP_OFF_SECOND = 8,
  TIMESTAMP_OFF_CENTISEC = 9,
  TIMESTAMP_OFF_HUNDREDS_USEC = 10,
  TIMESTAMP_OFF_USEC = 11,
};

// charspec (64 bytes, ECMA-167 1/7.2.1): type, then 63 bytes of
// information.
enum : size_t {
  CHARSPEC_OFF_TYPE = 0,
  CHARSPEC_OFF_INFO = 1,
};

// A decoded extent_ad.
struct udf_extent_ad {
  uint32_t len = 0;
  uint32_t loc = 0;
};

// A decoded short_ad or long_ad.  `len` is the byte length without the
// type bits, `type` the extent type (UDF_EXT_* of udf_tag.h).  For a
// short_ad `part` is whatever the reader was told the holder's partition
// is, and the implementation-use fields are 0.
struct udf_ad {
  uint32_t len = 0;
  uint8_t type = 0;
  uint32_t lb_num = 0;
  uint16_t part = 0;
  uint16_t imp_flags = 0;
  uint32_t imp_unique = 0;
};

// Readers of the field types at `off` of `b`; a field that does not lie
// wholly inside `b` reads as zeros (like every get_le* of udf_endian.h).
inline udf_extent_ad udf_get_extent_ad(std::span<const uint8_t> b,
                                       size_t off) {
  udf_extent_ad e;
  if (!udf_fits(b.size(), off, UDF_EXTENT_AD_SIZE)) return e;
  e.len = get_le32(b, off + EXTENT_AD_OFF_LEN);
  e.loc = get_le32(b, off + EXTENT_AD_OFF_LOC);
  return e;
}
inline udf_ad udf_get_short_ad(std::span<const uint8_t> b, size_t off,
                               uint16_t part) {
  udf_ad a;
  if (!udf_fits(b.size(), off, UDF_SHORT_AD_SIZE)) return a;
  uint32_t w = get_le32(b, off + SHORT_AD_OFF_LEN);
  a.len = w & UDF_EXT_LEN_MASK;
  a.type = static_cast<uint8_t>(w >> UDF_EXT_TYPE_SHIFT);
  a.lb_num = get_le32(b, off + SHORT_AD_OFF_POS);
  a.part = part;
  return a;
}
inline udf_ad udf_get_long_ad(std::span<const uint8_t> b, size_t off) {
  udf_ad a;
  if (!udf_fits(b.size(), off, UDF_LONG_AD_SIZE)) return a;
  uint32_t w = get_le32(b, off + LONG_AD_OFF_LEN);
  a.len = w & UDF_EXT_LEN_MASK;
  a.type = static_cast<uint8_t>(w >> UDF_EXT_TYPE_SHIFT);
  a.lb_num = get_le32(b, off + LONG_AD_OFF_LB_NUM);
  a.part = get_le16(b, off + LONG_AD_OFF_PART);
  a.imp_flags = get_le16(b, off + LONG_AD_OFF_IMP_FLAGS);
  a.imp_unique = get_le32(b, off + LONG_AD_OFF_IMP_UNIQUE);
  return a;
}
// The whole length word of a short_ad or long_ad, type bits included.
inline uint32_t udf_ad_length_word(const udf_ad& a) {
  return (a.len & UDF_EXT_LEN_MASK) |
         (static_cast<uint32_t>(a.type & 3) << UDF_EXT_TYPE_SHIFT);
}

// Writers of the field types; a field that does not fit is not written.
// These store the values as given: the rules for what an allocation
// descriptor of a file carries are udf_put_alloc_desc's (udf_file_desc.h).
inline void udf_put_extent_ad(std::span<uint8_t> b, size_t off,
                              const udf_extent_ad& e) {
  if (!udf_fits(b.size(), off, UDF_EXTENT_AD_SIZE)) return;
  put_le32(b, off + EXTENT_AD_OFF_LEN, e.len);
  put_le32(b, off + EXTENT_AD_OFF_LOC, e.loc);
}
inline void udf_put_short_ad(std::span<uint8_t> b, size_t off,
                             const udf_ad& a) {
  if (!udf_fits(b.size(), off, UDF_SHORT_AD_SIZE)) return;
  put_le32(b, off + SHORT_AD_OFF_LEN, udf_ad_length_word(a));
  put_le32(b, off + SHORT_AD_OFF_POS, a.lb_num);
}
inline void udf_put_long_ad(std::span<uint8_t> b, size_t off,
                            const udf_ad& a) {
  if (!udf_fits(b.size(), off, UDF_LONG_AD_SIZE)) return;
  put_le32(b, off + LONG_AD_OFF_LEN, udf_ad_length_word(a));
  put_le32(b, off + LONG_AD_OFF_LB_NUM, a.lb_num);
  put_le16(b, off + LONG_AD_OFF_PART, a.part);
  put_le16(b, off + LONG_AD_OFF_IMP_FLAGS, a.imp_flags);
  put_le32(b, off + LONG_AD_OFF_IMP_UNIQUE, a.imp_unique);
}

// ---------------------------------------------------------------------------
// Volume recognition sequence (ECMA-167 2/9.1, 3/9.1)
// ---------------------------------------------------------------------------

enum : size_t {
  VRS_OFF_TYPE = 0,
  VRS_OFF_ID = 1,
  VRS_OFF_VERSION = 6,
  VRS_ID_SIZE = 5,
  VRS_DESCRIPTOR_SIZE = 2048,
  VRS_FIRST_SECTOR_BYTE = 32768,  // the sequence starts 32 KiB in
};
inline constexpr const char VRS_ID_BEA01[] = "BEA01";
inline constexpr const char VRS_ID_NSR02[] = "NSR02";
inline constexpr const char VRS_ID_NSR03[] = "NSR03";
inline constexpr const char VRS_ID_TEA01[] = "TEA01";

// ---------------------------------------------------------------------------
// Anchor volume descriptor pointer (ECMA-167 3/10.2)
// ---------------------------------------------------------------------------

enum : size_t {
  AVDP_OFF_MAIN_VDS = 16,
  AVDP_OFF_RESERVE_VDS = 24,
  AVDP_SIZE = 512,
};
// The anchor's usual sector (UDF 2.01 2.2.3).
enum : uint32_t { UDF_ANCHOR_SECTOR = 256 };

// ---------------------------------------------------------------------------
// Volume descriptor pointer (ECMA-167 3/10.3)
// ---------------------------------------------------------------------------

enum : size_t {
  VDP_OFF_VDS_NUM = 16,
  VDP_OFF_NEXT_VDS = 20,
  VDP_SIZE = 512,
};

// Every descriptor of a volume descriptor sequence but the anchor and the
// terminator carries its volume descriptor sequence number here.
enum : size_t { VDS_OFF_VDS_NUM = 16 };

// ---------------------------------------------------------------------------
// Primary volume descriptor (ECMA-167 3/10.1, UDF 2.01 2.2.2)
// ---------------------------------------------------------------------------

enum : size_t {
  PVD_OFF_VDS_NUM = 16,
  PVD_OFF_PVD_NUM = 20,
  PVD_OFF_VOL_ID = 24,            // dstring 32
  PVD_OFF_VOL_SEQ_NUM = 56,
  PVD_OFF_MAX_VOL_SEQ_NUM = 58,
  PVD_OFF_ICHG_LEVEL = 60,
  PVD_OFF_MAX_ICHG_LEVEL = 62,
  PVD_OFF_CHARSET_LIST = 64,
  PVD_OFF_MAX_CHARSET_LIST = 68,
  PVD_OFF_VOLSET_ID = 72,         // dstring 128
  PVD_OFF_DESC_CHARSET = 200,     // charspec
  PVD_OFF_EXPL_CHARSET = 264,     // charspec
  PVD_OFF_VOL_ABSTRACT = 328,     // extent_ad
  PVD_OFF_VOL_COPYRIGHT = 336,    // extent_ad
  PVD_OFF_APP_ID = 344,           // regid
  PVD_OFF_REC_TIME = 376,         // timestamp
  PVD_OFF_IMPL_ID = 388,          // regid
  PVD_OFF_IMPL_USE = 420,         // 64 bytes
  PVD_OFF_PREDECESSOR_VDS = 484,  // uint32
  PVD_OFF_FLAGS = 488,
  PVD_SIZE = 512,
  PVD_VOL_ID_SIZE = 32,
  PVD_VOLSET_ID_SIZE = 128,
};
enum : uint16_t { UDF_PVD_FLAG_VOLSET_ID_COMMON = 1 };

// ---------------------------------------------------------------------------
// Implementation use volume descriptor (ECMA-167 3/10.4) with the UDF
// "LV Info" area (UDF 2.01 2.2.7)
// ---------------------------------------------------------------------------

enum : size_t {
  IUVD_OFF_VDS_NUM = 16,
  IUVD_OFF_IMPL_ID = 20,          // regid "*UDF LV Info"
  IUVD_OFF_UDF_REVISION = 44,     // suffix of that regid
  IUVD_OFF_IMPL_USE = 52,         // the LV Info area, 460 bytes
  IUVD_OFF_LVI_CHARSET = 52,      // charspec
  IUVD_OFF_LV_ID = 116,           // dstring 128
  IUVD_OFF_LV_INFO1 = 244,        // dstring 36
  IUVD_OFF_LV_INFO2 = 280,        // dstring 36
  IUVD_OFF_LV_INFO3 = 316,        // dstring 36
  IUVD_OFF_LVI_IMPL_ID = 352,     // regid
  IUVD_OFF_LVI_IMPL_USE = 384,    // 128 bytes
  IUVD_SIZE = 512,
  IUVD_LV_ID_SIZE = 128,
  IUVD_LV_INFO_SIZE = 36,
};
inline constexpr const char UDF_ID_LV_INFO[] = "*UDF LV Info";

// ---------------------------------------------------------------------------
// Partition descriptor (ECMA-167 3/10.5) with the partition header
// descriptor of its contents use (ECMA-167 4/14.3, UDF 2.01 2.2.14)
// ---------------------------------------------------------------------------

enum : size_t {
  PD_OFF_VDS_NUM = 16,
  PD_OFF_FLAGS = 20,
  PD_OFF_PART_NUM = 22,
  PD_OFF_CONTENTS = 24,             // regid "+NSR02" / "+NSR03"
  PD_OFF_CONTENTS_USE = 56,         // 128 bytes: partition header
  PD_OFF_UNALLOC_TABLE = 56,        // short_ad
  PD_OFF_UNALLOC_BITMAP = 64,       // short_ad
  PD_OFF_INTEGRITY_TABLE = 72,      // short_ad
  PD_OFF_FREED_TABLE = 80,          // short_ad
  PD_OFF_FREED_BITMAP = 88,         // short_ad
  PD_OFF_ACCESS_TYPE = 184,
  PD_OFF_START = 188,
  PD_OFF_LENGTH = 192,
  PD_OFF_IMPL_ID = 196,             // regid
  PD_OFF_IMPL_USE = 228,            // 128 bytes
  PD_SIZE = 512,
};
enum : uint16_t { UDF_PD_FLAG_ALLOCATED = 1 };
// Partition access types (ECMA-167 3/10.5.7, UDF 2.01 2.2.14.2).
enum : uint32_t {
  UDF_ACCESS_PSEUDO_OVERWRITABLE = 0,
  UDF_ACCESS_READ_ONLY = 1,
  UDF_ACCESS_WRITE_ONCE = 2,
  UDF_ACCESS_REWRITABLE = 3,
  UDF_ACCESS_OVERWRITABLE = 4,
};
inline constexpr const char UDF_ID_NSR02[] = "+NSR02";
inline constexpr const char UDF_ID_NSR03[] = "+NSR03";
// Partition contents are accepted on their leading five characters.
inline constexpr const char UDF_ID_NSR_PREFIX[] = "+NSR0";

// ---------------------------------------------------------------------------
// Logical volume descriptor (ECMA-167 3/10.6, UDF 2.01 2.2.4)
// ---------------------------------------------------------------------------

enum : size_t {
  LVD_OFF_VDS_NUM = 16,
  LVD_OFF_DESC_CHARSET = 20,    // charspec
  LVD_OFF_LV_ID = 84,           // dstring 128
  LVD_OFF_LB_SIZE = 212,
  LVD_OFF_DOMAIN_ID = 216,      // regid "*OSTA UDF Compliant"
  LVD_OFF_UDF_REVISION = 240,   // suffix of the domain identifier
  LVD_OFF_CONTENTS_USE = 248,   // 16 bytes: long_ad of the FSD sequence
  LVD_OFF_FSD_LOC = 248,
  LVD_OFF_MAP_TABLE_LEN = 264,
  LVD_OFF_NUM_PART_MAPS = 268,
  LVD_OFF_IMPL_ID = 272,        // regid
  LVD_OFF_IMPL_USE = 304,       // 128 bytes
  LVD_OFF_INTEGRITY_SEQ = 432,  // extent_ad
  LVD_OFF_INTEGRITY_LEN = 432,
  LVD_OFF_INTEGRITY_LOC = 436,
  LVD_OFF_PART_MAPS = 440,
  LVD_FIXED_SIZE = 440,
  LVD_LV_ID_SIZE = 128,
  LVD_BASE_CRC_LEN = 424,       // desc_crc_len without partition maps
};
inline constexpr const char UDF_ID_DOMAIN[] = "*OSTA UDF Compliant";

// ---------------------------------------------------------------------------
// Partition maps (ECMA-167 3/10.7, UDF 2.01 2.2.8, 2.2.9, 2.2.11;
// UDF 2.50 2.2.10)
// ---------------------------------------------------------------------------

// Header common to every map.
enum : size_t {
  PMAP_OFF_TYPE = 0,
  PMAP_OFF_LEN = 1,
};
// On-disc map types.
enum : uint8_t {
  UDF_PMAP_TYPE1 = 1,
  UDF_PMAP_TYPE2 = 2,
};
// Type 1: the partition itself.
enum : size_t {
  PMAP1_OFF_VOL_SEQ_NUM = 2,
  PMAP1_OFF_PART_NUM = 4,
  PMAP1_SIZE = 6,
};
// Type 2: a partition named by an entity identifier.
enum : size_t {
  PMAP2_OFF_TYPE_ID = 4,      // regid
  PMAP2_OFF_TYPE_ID_NAME = 5, // its 23 identifier bytes
  PMAP2_OFF_VOL_SEQ_NUM = 36,
  PMAP2_OFF_PART_NUM = 38,
  PMAP2_SIZE = 64,
};
// Sparable partition (type 2, "*UDF Sparable Partition").
enum : size_t {
  SPMAP_OFF_PACKET_LEN = 40,
  SPMAP_OFF_NUM_TABLES = 42,
  SPMAP_OFF_TABLE_SIZE = 44,
  SPMAP_OFF_TABLE_LOCS = 48,
  SPMAP_MAX_TABLES = 4,       // room in a 64-byte map
};
// Metadata partition (type 2, "*UDF Metadata Partition").
enum : size_t {
  MPMAP_OFF_META_FILE_LOC = 40,
  MPMAP_OFF_META_MIRROR_LOC = 44,
  MPMAP_OFF_META_BITMAP_LOC = 48,
  MPMAP_OFF_ALLOC_UNIT = 52,
  MPMAP_OFF_ALIGN_UNIT = 56,
  MPMAP_OFF_FLAGS = 58,
};
inline constexpr const char UDF_ID_VIRTUAL_PART[] = "*UDF Virtual Partition";
inline constexpr const char UDF_ID_SPARABLE_PART[] = "*UDF Sparable Partition";
inline constexpr const char UDF_ID_METADATA_PART[] = "*UDF Metadata Partition";

// What a map makes of its partition: the kind of mapping the logical
// volume keeps for it.  A map this library cannot use is broken.
enum : int {
  UDF_PART_MAP_BROKEN = 0,
  UDF_PART_MAP_PHYS = 1,
  UDF_PART_MAP_VIRTUAL = 2,
  UDF_PART_MAP_SPARABLE = 3,
  UDF_PART_MAP_META = 4,
};

// ---------------------------------------------------------------------------
// Unallocated space descriptor (ECMA-167 3/10.8)
// ---------------------------------------------------------------------------

enum : size_t {
  USD_OFF_VDS_NUM = 16,
  USD_OFF_NUM_ADS = 20,
  USD_OFF_ADS = 24,       // extent_ad each
  USD_FIXED_SIZE = 24,
  USD_BASE_CRC_LEN = 8,
};

// ---------------------------------------------------------------------------
// Terminating descriptor (ECMA-167 3/10.9, 4/14.2)
// ---------------------------------------------------------------------------

enum : size_t { TD_SIZE = 512 };

// Most fixed-size descriptors are 512 bytes, CRC over all after the tag.
enum : size_t { UDF_FIXED_DESC_CRC_LEN = 496 };

// ---------------------------------------------------------------------------
// Logical volume integrity descriptor (ECMA-167 3/10.10, UDF 2.01 2.2.6)
// with the UDF implementation-use area (UDF 2.01 2.2.6.4)
// ---------------------------------------------------------------------------

enum : size_t {
  LVID_OFF_REC_TIME = 16,       // timestamp
  LVID_OFF_INTEGRITY_TYPE = 28,
  LVID_OFF_NEXT_EXTENT = 32,    // extent_ad
  LVID_OFF_CONTENTS_USE = 40,   // 32 bytes
  LVID_OFF_NEXT_UNIQUE_ID = 40, // uint64
  LVID_OFF_NUM_PARTS = 72,
  LVID_OFF_L_IU = 76,
  LVID_OFF_FREE_TABLE = 80,     // uint32 x N, then the size table, then IU
  LVID_FIXED_SIZE = 80,
};
enum : uint32_t {
  UDF_INTEGRITY_OPEN = 0,
  UDF_INTEGRITY_CLOSED = 1,
  UDF_LVID_FREE_UNKNOWN = 0xFFFFFFFF,  // free-space entry not given
};
// The implementation-use area, offsets from its start.
enum : size_t {
  LVIU_OFF_IMPL_ID = 0,         // regid
  LVIU_OFF_NUM_FILES = 32,
  LVIU_OFF_NUM_DIRS = 36,
  LVIU_OFF_MIN_UDF_READ = 40,
  LVIU_OFF_MIN_UDF_WRITE = 42,
  LVIU_OFF_MAX_UDF_WRITE = 44,
  LVIU_SIZE = 46,               // what this library writes
};

// UDF revisions as recorded (BCD-like pairs).
enum : uint16_t {
  UDF_REV_102 = 0x0102,
  UDF_REV_150 = 0x0150,
  UDF_REV_200 = 0x0200,
  UDF_REV_201 = 0x0201,
  UDF_REV_250 = 0x0250,
  UDF_REV_260 = 0x0260,
};

// ---------------------------------------------------------------------------
// File set descriptor (ECMA-167 4/14.1, UDF 2.01 2.3.2)
// ---------------------------------------------------------------------------

enum : size_t {
  FSD_OFF_REC_TIME = 16,          // timestamp
  FSD_OFF_ICHG_LEVEL = 28,
  FSD_OFF_MAX_ICHG_LEVEL = 30,
  FSD_OFF_CHARSET_LIST = 32,
  FSD_OFF_MAX_CHARSET_LIST = 36,
  FSD_OFF_FILESET_NUM = 40,
  FSD_OFF_FILESET_DESC_NUM = 44,
  FSD_OFF_LVID_CHARSET = 48,      // charspec
  FSD_OFF_LV_ID = 112,            // dstring 128
  FSD_OFF_FILESET_CHARSET = 240,  // charspec
  FSD_OFF_FILESET_ID = 304,       // dstring 32
  FSD_OFF_COPYRIGHT_ID = 336,     // dstring 32
  FSD_OFF_ABSTRACT_ID = 368,      // dstring 32
  FSD_OFF_ROOT_ICB = 400,         // long_ad
  FSD_OFF_DOMAIN_ID = 416,        // regid
  FSD_OFF_UDF_REVISION = 440,     // suffix of the domain identifier
  FSD_OFF_NEXT_EXTENT = 448,      // long_ad
  FSD_OFF_STREAMDIR_ICB = 464,    // long_ad
  FSD_SIZE = 512,
  FSD_LV_ID_SIZE = 128,
  FSD_FILESET_ID_SIZE = 32,
};

// ---------------------------------------------------------------------------
// Sparing table (UDF 2.01 2.2.12)
// ---------------------------------------------------------------------------

enum : size_t {
  SPT_OFF_SPARING_ID = 16,      // regid "*UDF Sparing Table"
  SPT_OFF_RT_LEN = 48,          // uint16: number of entries
  SPT_OFF_SEQ_NUM = 52,
  SPT_OFF_ENTRIES = 56,
  SPT_FIXED_SIZE = 56,
  SPT_ENTRY_SIZE = 8,
  SPT_ENTRY_OFF_ORIG = 0,
  SPT_ENTRY_OFF_MAPPED = 4,
};
inline constexpr const char UDF_ID_SPARING_TABLE[] = "*UDF Sparing Table";
// Original location of an unused entry (UDF 2.01 2.2.12).
enum : uint32_t { UDF_SPT_ENTRY_FREE = 0xFFFFFFFF };

// ---------------------------------------------------------------------------
// Virtual allocation table (UDF 2.01 2.2.10; UDF 1.50 2.2.10 old form)
// ---------------------------------------------------------------------------

// UDF 2.00 header, offsets from the start of the VAT file.
enum : size_t {
  VAT_OFF_L_HD = 0,
  VAT_OFF_L_IU = 2,
  VAT_OFF_LV_ID = 4,            // dstring 128
  VAT_OFF_PREV_VAT = 132,
  VAT_OFF_NUM_FILES = 136,
  VAT_OFF_NUM_DIRS = 140,
  VAT_OFF_MIN_UDF_READ = 144,
  VAT_OFF_MIN_UDF_WRITE = 146,
  VAT_OFF_MAX_UDF_WRITE = 148,
  VAT_OFF_IMPL_USE = 152,
  VAT_HEADER_SIZE = 152,
  VAT_LV_ID_SIZE = 128,
  VAT_ENTRY_SIZE = 4,
};
// Old form: the trailer after the entries.
enum : size_t {
  VAT_TRAILER_OFF_ID = 0,       // regid "*UDF Virtual Alloc Tbl"
  VAT_TRAILER_OFF_PREV_VAT = 32,
  VAT_TRAILER_SIZE = 36,
  VAT_TRAILER_ID_CMP_LEN = 22,
};
inline constexpr const char UDF_ID_VAT_TRAILER[] = "*UDF Virtual Alloc Tbl";
enum : uint32_t {
  UDF_VAT_NO_PREVIOUS = 0xFFFFFFFF,  // previous VAT ICB location: none
  UDF_VAT_ENTRY_UNUSED = 0xFFFFFFFF, // a virtual block not in use
};

// ---------------------------------------------------------------------------
// ICB tag (ECMA-167 4/14.6, UDF 2.01 2.3.5), 20 bytes at offset 16 of an
// FE, EFE, IE, TE or USE
// ---------------------------------------------------------------------------

enum : size_t {
  ICB_TAG_OFF = 16,               // where it sits in the descriptor
  ICB_OFF_PRIOR_ENTRIES = 0,
  ICB_OFF_STRATEGY_TYPE = 4,
  ICB_OFF_STRATEGY_PARAM = 6,
  ICB_OFF_MAX_ENTRIES = 8,
  ICB_OFF_FILE_TYPE = 11,
  ICB_OFF_PARENT_LB_NUM = 12,
  ICB_OFF_PARENT_PART = 16,
  ICB_OFF_FLAGS = 18,
  UDF_ICB_TAG_SIZE = 20,
};
enum : uint16_t { UDF_ICB_STRATEGY_4 = 4 };

// File types (ECMA-167 4/14.6.6, UDF 2.01 2.3.5.2).
enum : uint8_t {
  UDF_ICB_FILETYPE_UNKNOWN = 0,
  UDF_ICB_FILETYPE_UNALLOC_SPACE = 1,
  UDF_ICB_FILETYPE_PART_INTEGRITY = 2,
  UDF_ICB_FILETYPE_INDIRECT = 3,
  UDF_ICB_FILETYPE_DIRECTORY = 4,
  UDF_ICB_FILETYPE_RANDOMACCESS = 5,
  UDF_ICB_FILETYPE_BLOCKDEVICE = 6,
  UDF_ICB_FILETYPE_CHARDEVICE = 7,
  UDF_ICB_FILETYPE_EXTATTR = 8,
  UDF_ICB_FILETYPE_FIFO = 9,
  UDF_ICB_FILETYPE_SOCKET = 10,
  UDF_ICB_FILETYPE_TERM = 11,
  UDF_ICB_FILETYPE_SYMLINK = 12,
  UDF_ICB_FILETYPE_STREAMDIR = 13,
  UDF_ICB_FILETYPE_VAT = 248,
  UDF_ICB_FILETYPE_REALTIME = 249,
  UDF_ICB_FILETYPE_META_MAIN = 250,
  UDF_ICB_FILETYPE_META_MIRROR = 251,
  UDF_ICB_FILETYPE_META_BITMAP = 252,
};

// ICB flags (ECMA-167 4/14.6.8).  Bits 0-1: allocation descriptor type.
enum : uint16_t {
  UDF_ICB_FLAG_AD_MASK = 0x0003,
  UDF_ICB_FLAG_ORDERED_DIR = 0x0008,
  UDF_ICB_FLAG_NOT_RELOCATABLE = 0x0010,
  UDF_ICB_FLAG_ARCHIVE = 0x0020,
  UDF_ICB_FLAG_SETUID = 0x0040,
  UDF_ICB_FLAG_SETGID = 0x0080,
  UDF_ICB_FLAG_STICKY = 0x0100,
  UDF_ICB_FLAG_CONTIGUOUS = 0x0200,
  UDF_ICB_FLAG_SYSTEM = 0x0400,
  UDF_ICB_FLAG_TRANSFORMED = 0x0800,
  UDF_ICB_FLAG_MULTIVERSIONS = 0x1000,
  UDF_ICB_FLAG_STREAM = 0x2000,
};
// Allocation descriptor types (the ICB flags & UDF_ICB_FLAG_AD_MASK).
enum : int {
  UDF_ICB_SHORT_ALLOC = 0,
  UDF_ICB_LONG_ALLOC = 1,
  UDF_ICB_EXT_ALLOC = 2,
  UDF_ICB_INTERN_ALLOC = 3,
};

// ---------------------------------------------------------------------------
// File entry (ECMA-167 4/14.9, UDF 2.01 2.3.6)
// ---------------------------------------------------------------------------

enum : size_t {
  FE_OFF_ICB_TAG = 16,
  FE_OFF_UID = 36,
  FE_OFF_GID = 40,
  FE_OFF_PERM = 44,
  FE_OFF_LINK_COUNT = 48,
  FE_OFF_REC_FORMAT = 50,
  FE_OFF_REC_DISPLAY_ATTR = 51,
  FE_OFF_REC_LEN = 52,
  FE_OFF_INFO_LEN = 56,         // uint64
  FE_OFF_LBS_RECORDED = 64,     // uint64
  FE_OFF_ATIME = 72,            // timestamp
  FE_OFF_MTIME = 84,            // timestamp
  FE_OFF_ATTRTIME = 96,         // timestamp
  FE_OFF_CHECKPOINT = 108,
  FE_OFF_EA_ICB = 112,          // long_ad
  FE_OFF_IMPL_ID = 128,         // regid
  FE_OFF_UNIQUE_ID = 160,       // uint64
  FE_OFF_L_EA = 168,
  FE_OFF_L_AD = 172,
  FE_OFF_EA = 176,
  FE_FIXED_SIZE = 176,
};

// ---------------------------------------------------------------------------
// Extended file entry (ECMA-167 4/14.17, UDF 2.01 2.3.6)
// ---------------------------------------------------------------------------

enum : size_t {
  EFE_OFF_ICB_TAG = 16,
  EFE_OFF_UID = 36,
  EFE_OFF_GID = 40,
  EFE_OFF_PERM = 44,
  EFE_OFF_LINK_COUNT = 48,
  EFE_OFF_REC_FORMAT = 50,
  EFE_OFF_REC_DISPLAY_ATTR = 51,
  EFE_OFF_REC_LEN = 52,
  EFE_OFF_INFO_LEN = 56,        // uint64
  EFE_OFF_OBJECT_SIZE = 64,     // uint64
  EFE_OFF_LBS_RECORDED = 72,    // uint64
  EFE_OFF_ATIME = 80,           // timestamp
  EFE_OFF_MTIME = 92,           // timestamp
  EFE_OFF_CTIME = 104,          // timestamp (creation)
  EFE_OFF_ATTRTIME = 116,       // timestamp
  EFE_OFF_CHECKPOINT = 128,
  EFE_OFF_EA_ICB = 136,         // long_ad
  EFE_OFF_STREAMDIR_ICB = 152,  // long_ad
  EFE_OFF_IMPL_ID = 168,        // regid
  EFE_OFF_UNIQUE_ID = 200,      // uint64
  EFE_OFF_L_EA = 208,
  EFE_OFF_L_AD = 212,
  EFE_OFF_EA = 216,
  EFE_FIXED_SIZE = 216,
};

// ---------------------------------------------------------------------------
// Allocation extent descriptor (ECMA-167 4/14.5)
// ---------------------------------------------------------------------------

enum : size_t {
  AED_OFF_PREV_AED = 16,
  AED_OFF_L_AD = 20,
  AED_OFF_ADS = 24,
  AED_FIXED_SIZE = 24,
};

// ---------------------------------------------------------------------------
// Indirect entry (ECMA-167 4/14.7)
// ---------------------------------------------------------------------------

enum : size_t {
  IE_OFF_ICB_TAG = 16,
  IE_OFF_INDIRECT_ICB = 36,     // long_ad
  IE_SIZE = 52,
};

// ---------------------------------------------------------------------------
// File identifier descriptor (ECMA-167 4/14.4, UDF 2.01 2.3.4)
// ---------------------------------------------------------------------------

enum : size_t {
  FID_OFF_FILE_VERSION = 16,
  FID_OFF_CHARACTERISTICS = 18,
  FID_OFF_L_FI = 19,
  FID_OFF_ICB = 20,             // long_ad
  FID_OFF_ICB_IMP_FLAGS = 30,   // its implementation use: flags
  FID_OFF_ICB_IMP_UNIQUE = 32,  // its implementation use: unique id
  FID_OFF_L_IU = 36,
  FID_OFF_IMPL_USE = 38,
  FID_FIXED_SIZE = 38,
  FID_MIN_IMPL_USE = 32,        // an IU area holds at least a regid
};
// File characteristics (ECMA-167 4/14.4.3).
enum : uint8_t {
  UDF_FID_HIDDEN = 0x01,
  UDF_FID_DIRECTORY = 0x02,
  UDF_FID_DELETED = 0x04,
  UDF_FID_PARENT = 0x08,
  UDF_FID_METADATA = 0x10,
};

// ---------------------------------------------------------------------------
// Unallocated space entry (ECMA-167 4/14.11)
// ---------------------------------------------------------------------------

enum : size_t {
  USE_OFF_ICB_TAG = 16,
  USE_OFF_L_AD = 36,
  USE_OFF_ADS = 40,
  USE_FIXED_SIZE = 40,
};

// ---------------------------------------------------------------------------
// Space bitmap descriptor (ECMA-167 4/14.12)
// ---------------------------------------------------------------------------

enum : size_t {
  SBD_OFF_NUM_BITS = 16,
  SBD_OFF_NUM_BYTES = 20,
  SBD_OFF_BITMAP = 24,
  SBD_FIXED_SIZE = 24,
  SBD_BASE_CRC_LEN = 8,
};

// ---------------------------------------------------------------------------
// Extended attributes (ECMA-167 4/14.10, UDF 2.01 3.3.4)
// ---------------------------------------------------------------------------

// Extended attribute header descriptor.
enum : size_t {
  EAHD_OFF_IMPL_ATTR_LOC = 16,
  EAHD_OFF_APP_ATTR_LOC = 20,
  EAHD_SIZE = 24,
};
enum : uint32_t { UDF_EA_LOC_NONE = 0xFFFFFFFF };  // no such attributes

// Generic attribute header, offsets from the attribute's start.
enum : size_t {
  EA_OFF_TYPE = 0,
  EA_OFF_SUBTYPE = 4,
  EA_OFF_LEN = 8,
  EA_OFF_DATA = 12,
  EA_HEADER_SIZE = 12,
};
// Attribute types.
enum : uint32_t {
  UDF_EA_CHARSET_INFO = 1,
  UDF_EA_ALT_PERMISSIONS = 3,
  UDF_EA_FILE_TIMES = 5,
  UDF_EA_INFO_TIMES = 6,
  UDF_EA_DEVICE_SPEC = 12,
  UDF_EA_IMPL_USE = 2048,
  UDF_EA_APP_USE = 65536,
};
// File times and information times attributes.
enum : size_t {
  EA_TIMES_OFF_DATA_LEN = 12,
  EA_TIMES_OFF_EXISTENCE = 16,
  EA_TIMES_OFF_STAMPS = 20,
};
// Device attribute: major and minor device numbers (ECMA-167 4/14.10.7).
enum : size_t {
  EA_DEV_OFF_L_IU = 12,
  EA_DEV_OFF_MAJOR = 16,
  EA_DEV_OFF_MINOR = 20,
  EA_DEV_OFF_IMPL_USE = 24,
};
// Implementation use and application use attributes.  In a UDF
// implementation-use attribute the use area starts with a 16-bit header
// checksum: the sum of the attribute's first 48 bytes (UDF 2.01 3.3.4.5).
enum : size_t {
  EA_IU_OFF_L_IU = 12,
  EA_IU_OFF_ID = 16,            // regid
  EA_IU_OFF_USE = 48,
  EA_IU_OFF_HEADER_CHECKSUM = 48,
};
inline constexpr const char UDF_ID_FREE_EA_SPACE[] = "*UDF FreeEASpace";
inline constexpr const char UDF_ID_FREE_APP_EA_SPACE[] = "*UDF FreeAppEASpace";
inline constexpr const char UDF_ID_VAT_LV_EXTENSION[] = "*UDF VAT LVExtension";
