// Space tables: the free space of a partition recorded as a list of
// extents in an unallocated space entry (ECMA-167 4/14.11), rather than
// as a bitmap.  The entry is one block at the place the partition header
// names; when its allocation descriptors do not fit, the last one goes on
// in an allocation extent descriptor, and so on.  Every extent listed is
// free (writers record them as allocated but not recorded, as mkudffs
// does; any type is read as free).
//
// At mount a table becomes the partition's free-extent list, the same list a
// bitmap gives (udf_space_bitmap.h), so allocation and release need no case
// of their own; at sync the list goes back into the table.  The AEDs the
// table needs are blocks of the partition too: those it had are kept, and
// more are taken from the free list when it has grown more fragmented (they
// are then in use, and counted so).
//
// A partition that records its free space only as freed space (a freed
// space table or bitmap and no unallocated one, as mkudffs
// --space=freedtable makes on rewritable media) is allocated from that
// space: the mount moves it into the unallocated list and marks the
// partition free_space_is_freed, and the sync writes the list back into
// the freed table or bitmap.
//
// Nothing read is trusted: the AED chain is bounded (UDF_NODE_MAX_
// DESCRIPTORS, no block twice), extents are clipped to the partition,
// overlaps counted once, and a long list is built in one sorted pass.
//
// Concurrency: loading runs at mount, before any file operation; writing
// runs in the sync, under the partition's partition_space_mutex while the
// list is read and AED blocks are taken.  REQUIRES for both: no lock
// held.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/volume/udf_volume.h"

// Builds a free-extent list over blocks [0, part_blocks) in use but for
// the `free_extents` (each lb_num with a length in bytes, in any order,
// overlapping or not; what lies outside the partition is dropped).
// *free_bytes gets the free bytes.  Returns 0, EINVAL for a bad block
// size, or ENOMEM (the list is then empty).
int udf_extents_to_freelist(udf_alloc_list* list,
                            std::vector<udf_ad> free_extents,
                            uint32_t lb_size, uint64_t part_blocks,
                            uint64_t* free_bytes);

// Reads the space table at block ad.lb_num of mapping `vpart_num` (the
// unallocated one, or with `freed` the freed one) into the partition's
// unallocated (freed) list and space count, and keeps the entry and its
// AED blocks for the sync.  At udf_verbose above 2 it is dumped ("\tUnal
// loced space table" / "\tFreed space table").  A table that cannot be
// read is reported ("While reading in unallocated space table : %s" or
// "... freed space table ...") and the logical volume and its mountpoints
// are made read-only ("\t\t\t*** marked read-only due to unreadable space
// table ***" when it was writable): a sync would record its free space
// lost.  Returns 0 or the error.
int udf_load_space_table(udf_log_vol* log_vol, int vpart_num,
                         udf_partition* partition, const udf_ad& ad,
                         bool freed);

// After a partition's space tables and bitmaps are loaded: when its
// header names freed space only, that space becomes the one allocated
// from (see the unit comment).
void udf_adopt_freed_space(udf_partition* partition);

// Writes the partition's free list into its space table at ad.lb_num of
// mapping `vpart_num`: the AEDs first, then the entry, each with the
// record of udf_space_table_written (udf_free_space.h).  With `freed` it
// is the freed table, written only when the partition's free space is
// kept there (free_space_is_freed): this system never changes freed space
// otherwise.
// Returns 0, ENOSPC when the table needs an AED and no block is free (the
// table is not written then), ENOMEM, or the first write's error.
int udf_write_space_table(udf_log_vol* log_vol, int vpart_num,
                          udf_partition* partition, const udf_ad& ad,
                          bool freed);
