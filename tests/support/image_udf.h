// A small, independent walk over a UDF image held in memory, for tests
// that check the descriptor accessors against images made by other tools.
// It follows the anchor at sector 256 to the main volume descriptor
// sequence, keeps the first PVD, LVD and partition descriptor, parses the
// partition maps, loads the VAT of a virtual partition, and reads blocks
// and file data through the maps.  It assumes one partition and an image
// whose sectors are logical blocks (as mkudffs and genisoimage make
// them).  Everything is bounded by the image: nothing reads outside
// `bytes`.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_vol_desc.h"

struct image_udf {
  std::vector<uint8_t> bytes;  // the whole image
  uint32_t block_size = 2048;

  // Filled by image_udf_open; the spans point into `bytes` (the LVD and
  // its maps into `lvd_copy`).
  std::span<const uint8_t> pvd, pd, lvd;
  std::vector<uint8_t> lvd_copy;
  std::vector<udf_pmap> maps;
  uint32_t part_start = 0;
  uint32_t part_length = 0;
  bool vat_found = false;
  uint64_t vat_sector = 0;
  std::vector<uint8_t> vat_data;
  udf_vat vat;  // views into vat_data
};

// Number of whole blocks in the image.
uint64_t image_udf_num_blocks(const image_udf& img);
// Block `sector` of the image; empty when outside.
std::span<const uint8_t> image_udf_sector(const image_udf& img,
                                          uint64_t sector);
// The descriptor starting at `sector`: as many bytes as its tag says it
// occupies (udf_descriptor_size), clipped to the image.
std::span<const uint8_t> image_udf_descriptor(const image_udf& img,
                                              uint64_t sector);
// Follows the anchor to the volume descriptors and the maps and, for a
// virtual partition, finds and parses the VAT.  False with *err set when
// something is missing or damaged.
bool image_udf_open(image_udf* img, std::string* err);
// Logical block `lb` of the partition that map `part_ref` names, through
// the VAT for a virtual map; empty when it does not translate.
std::span<const uint8_t> image_udf_block(const image_udf& img,
                                         uint16_t part_ref, uint32_t lb);
// The data of the file whose FE or EFE is `fe` (embedded, or short or
// long allocation descriptors; short ones in partition `part_ref`).
bool image_udf_file_data(const image_udf& img, std::span<const uint8_t> fe,
                         uint16_t part_ref, std::vector<uint8_t>* data,
                         std::string* err);

struct image_udf_fid {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint8_t characteristics = 0;
  udf_ad icb;
  std::string name;  // decoded (8-bit and 16-bit forms, Latin-1 only)
};
// Walks the FIDs of directory data one after another; each must carry a
// good tag and CRC and fit in the data.  The FID tag scan must find each
// one where the walk expects it.
bool image_udf_fids(std::span<const uint8_t> data,
                    std::vector<image_udf_fid>* fids, std::string* err);

// Decodes a dstring (or, with `length_byte` false, an identifier of the
// given bytes) holding compression 8 or 16 Latin-1 characters.
std::string image_udf_dstring(std::span<const uint8_t> field,
                              bool length_byte = true);

// Counts of the descriptors found by image_udf_check_all_descriptors, by
// tag identifier.
struct image_udf_stats {
  std::map<uint16_t, unsigned> count;
};
// Walks every block of the image; for each that starts with a tag of a
// known identifier and a good checksum, checks with gtest expectations
// that its CRC is good and that the accessors agree with its own counts
// and lengths (maps against the map count and table length, LVID tables
// and implementation use, USD extents, bitmap bytes, FE and EFE areas and
// allocation descriptors, AED and USE areas, FIDs).
void image_udf_check_all_descriptors(const image_udf& img,
                                     image_udf_stats* stats);
