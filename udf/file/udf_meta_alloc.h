// Space allocation in a metadata partition: entries, allocation extent
// descriptors and directory blocks of a volume with a metadata partition
// are placed in the metadata partition's free space (its bitmap file,
// loaded at mount into udf_part_mapping::meta_space_list), first fit from
// block 0.  When nothing there fits, the metadata file grows by whole
// allocation units, at least an eighth of its size, taken from the
// partition beneath (right after its last extent when those blocks are
// free; its mirror by as many, with the file data, when the metadata is
// duplicated): the new blocks become new
// extents of the metadata file's node (written at the next sync with its
// entry), new blocks of the metadata partition and free space in it.
//
// The space units of udf_space_alloc.h call these for metadata mappings;
// nothing else needs to.  Locks: the partition's partition_space_mutex
// guards meta_space_list and meta_unalloc_space (taken here); a growing
// file takes its node's alloc_mutex.
// REQUIRES for all: no partition_space_mutex held by the caller.
#pragma once

#include <cstdint>

#include "udf/volume/udf_volume.h"

// Takes up to num_lb blocks (at least one, fewer only when a free run is
// shorter) from the free space of metadata `mapping` of log_vol, growing
// the metadata file when none is free.  Returns 0 with the first block in
// *lb_num and the count in *num_lb_out; EROFS for a metadata partition
// that cannot be written; ENOSPC when the file cannot grow (no room
// beneath, no bit left in the bitmap file, or UDF_META_MAX_EXTENTS
// extents); ENOMEM.
int udf_meta_allocate(udf_log_vol* log_vol, udf_part_mapping* mapping,
                      udf_partition* partition, uint32_t num_lb,
                      uint32_t* lb_num, uint32_t* num_lb_out);

// Grows the metadata file of metadata `mapping` until its partition has
// at least `bytes` free (counting blocks held since the last sync), each
// growth leaving `keep` bytes of log_vol's free space beneath: the room
// checks before a change call it, so that the blocks the change will
// need at the sync are there.  Returns 0 when the room is there; EROFS
// as udf_meta_allocate; ENOSPC when the file cannot grow that far (what
// it grew by stays: it is free room of the metadata partition); ENOMEM.
int udf_meta_make_room(udf_log_vol* log_vol, udf_part_mapping* mapping,
                       udf_partition* partition, uint64_t bytes,
                       uint64_t keep);

// Gives back `len` bytes (whole blocks) from lb_num on of metadata
// `mapping`: blocks in use are held back (not handed out) until
// udf_meta_release_held.  EINVAL for blocks outside the metadata
// partition (nothing is freed).
int udf_meta_release(udf_log_vol* log_vol, udf_part_mapping* mapping,
                     udf_partition* partition, uint32_t lb_num, uint64_t len);

// Makes the held-back blocks of metadata `mapping` free; returns their
// bytes.
uint64_t udf_meta_release_held(udf_part_mapping* mapping,
                               udf_partition* partition);
