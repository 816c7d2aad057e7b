// Address translation: from a partition reference and a byte offset inside
// it to a byte address on the disc, for physical, virtual (VAT) and
// sparable partition mappings, and for metadata mappings through the
// extents of the metadata file (udf_part_mapping::meta_extents) onto the
// mapping the file is recorded in.
//
// Byte addresses count from the start of the disc (sector 0), so that
// address / sector size is the physical sector to read or write.  Both
// functions only read the volume tree (udf_volume.h) and print their
// failures on stdout.  The caller keeps the logical volume, its mappings
// and partitions alive; nothing is locked (the tree does not change once
// mounted).
#pragma once

#include <cstdint>
#include <span>

#include "udf/volume/udf_volume.h"

// Finds the mapping with partition reference `vpart_num` of log_vol and
// the partition of its volume set that the mapping refers to (by
// partition number).  Either output may be nullptr; both are cleared
// first.  Returns 0 with both set; EINVAL when vpart_num lies outside the
// logical volume's partition maps ("Partition number %d outside
// bounds!"); ENOENT when no partition with that number is known yet (its
// volume of the set is not mounted).  The outputs point into the tree.
int udf_logvol_vpart_to_partition(udf_log_vol* log_vol, int vpart_num,
                                  udf_part_mapping** mapping,
                                  udf_partition** partition);

// Translates `offset`, a byte offset inside the partition reference of
// `mapping` (block number x lb_size plus a byte within the block), into
// *address, a byte address on the partition's session, and *contiguous,
// the number of bytes from there known to follow on the medium without a
// jump.  *address is 0xFFFFFFFF and *contiguous 0 unless it succeeds.
// Returns 0 or EFAULT: an offset at or beyond the partition's length, a
// virtual block without a VAT entry or whose entry points outside the
// partition, a block of a metadata partition beyond its size or in no
// extent of its metadata file, an unknown mapping, or a mapping that
// cannot be translated (block size or packet length 0).  For a metadata
// mapping *contiguous ends with the metadata file's extent.
// REQUIRES: mapping and partition come from udf_logvol_vpart_to_partition
// on log_vol.
int udf_translate_vpart_offset(const udf_log_vol* log_vol,
                               const udf_part_mapping* mapping,
                               const udf_partition* partition,
                               uint64_t offset, uint64_t* address,
                               uint64_t* contiguous);

// As udf_translate_vpart_offset for a metadata mapping, but through the
// extents of the copy of the metadata file that writes also go to
// (meta_mirror_extents).  EFAULT for any other mapping or when there is no
// such copy.
int udf_translate_meta_mirror_offset(const udf_log_vol* log_vol,
                                     const udf_part_mapping* mapping,
                                     const udf_partition* partition,
                                     uint64_t offset, uint64_t* address,
                                     uint64_t* contiguous);

// The extent of `extents` (sorted by start, not overlapping) that holds
// metadata partition block `block`, or null.
const udf_meta_extent* udf_meta_extent_of(
    std::span<const udf_meta_extent> extents, uint64_t block);
