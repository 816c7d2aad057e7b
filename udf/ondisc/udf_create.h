// Creation of empty volume-structure and file-set descriptors, as the
// formatter, the integrity writer and the bitmap rebuilder need them.
//
// Each creator allocates a zero-filled buffer of whole sectors (or whole
// logical blocks), fills the tag (udf_init_tag with the caller's
// descriptor version and serial number 1) and the fields a new descriptor
// needs, sets the tag's CRC length, and hands the buffer to the caller,
// who owns it.  Nothing is written to a medium; tag location, CRC and
// checksum are set by the descriptor writer (udf_set_tag_crc).  Names are
// 8-bit strings stored as dstrings with compression identifier 8 (a null
// name gives an empty dstring); character sets are CS0.
//
// Every creator returns 0 and the buffer in *out, or an errno value with
// *out cleared: ENOMEM when the buffer cannot be allocated, EINVAL when
// the sector or block size is too small to hold the descriptor's fixed
// part.
#pragma once

#include <cstdint>
#include <vector>

// Anchor volume descriptor pointer: main and reserve volume descriptor
// sequence extents of sector_size * sectors_per_seq bytes each.
int udf_create_empty_anchor(uint32_t sector_size, uint16_t version,
                            uint32_t main_loc, uint32_t reserve_loc,
                            uint32_t sectors_per_seq,
                            std::vector<uint8_t>* out);

// Primary volume descriptor recorded now.  A maximum volume sequence
// number below 2 gives interchange levels 2/2 and flags 0, otherwise 3/3
// and flags 1 (the volume set identifier is common).
int udf_create_empty_pvd(uint32_t sector_size, uint16_t version,
                         uint32_t pvd_num, const char* volset_name,
                         const char* vol_name, uint16_t vol_seq_num,
                         uint16_t max_vol_seq_num, std::vector<uint8_t>* out);

// Partition descriptor: flags 1, contents "+NSR02" for version 2 and
// "+NSR03" for version 3 (left empty for any other version), the
// unallocated space bitmap extent (bitmap_len bytes at block bitmap_pos),
// access type, starting sector and length in sectors.
int udf_create_empty_pd(uint32_t sector_size, uint16_t version,
                        uint32_t seq_num, uint16_t part_num,
                        uint32_t access_type, uint32_t start, uint32_t length,
                        uint32_t bitmap_len, uint32_t bitmap_pos,
                        std::vector<uint8_t>* out);

// Unallocated space descriptor without allocation descriptors.
int udf_create_empty_usd(uint32_t sector_size, uint16_t version,
                         uint32_t seq_num, std::vector<uint8_t>* out);

// Implementation use volume descriptor with the "*UDF LV Info" entity
// (UDF revision 0x0102) and the logical volume name.
int udf_create_empty_iuvd(uint32_t sector_size, uint16_t version,
                          uint32_t seq_num, const char* lv_name,
                          std::vector<uint8_t>* out);

// Logical volume descriptor without partition maps; the integrity
// sequence extent is lb_size * integrity_blocks bytes at integrity_loc.
// The buffer is one sector: maps added later must fit in it.
int udf_create_empty_lvd(uint32_t sector_size, uint16_t version,
                         uint32_t seq_num, const char* lv_name,
                         uint32_t lb_size, uint32_t integrity_loc,
                         uint32_t integrity_blocks, std::vector<uint8_t>* out);

// Appends a type 1 partition map to `lvd` (made by udf_create_empty_lvd)
// and grows the map count, the map table length and the CRC length.
// Returns 0, EINVAL when `lvd` is not an LVD, or ENOSPC when the map does
// not fit in the buffer (`lvd` is then unchanged).
int udf_add_physical_partition_map(std::vector<uint8_t>* lvd,
                                   uint16_t vol_seq_num, uint16_t part_num);

// Space bitmap descriptor for `blocks` blocks, every one marked used; the
// buffer is the 24-byte header and ceil(blocks / 8) bitmap bytes rounded
// up to whole blocks of block_size bytes.
int udf_create_empty_space_bitmap(uint32_t block_size, uint16_t version,
                                  uint32_t blocks, std::vector<uint8_t>* out);

// File set descriptor recorded now; root directory ICB, next extent and
// stream directory ICB are left zero for the caller.
int udf_create_empty_fsd(uint32_t block_size, uint16_t version,
                         uint32_t fileset_num, const char* lv_name,
                         const char* fileset_name, std::vector<uint8_t>* out);

// Terminating descriptor.
int udf_create_empty_terminator(uint32_t sector_size, uint16_t version,
                                std::vector<uint8_t>* out);
