// Space bitmaps (ECMA-167 4/14.12) and the free-extent lists of
// partitions (udf_extent_list.h): a bitmap read at mount becomes the list
// allocation works on (udf_space_alloc.h), and the list goes back into
// the bitmap at sync (udf_free_space.h reads and writes the descriptors).
// Nothing of the descriptor is trusted: only bits that are really there,
// and only blocks of the partition, are looked at.  Not locked: the
// callers hold the partition's partition_space_mutex where the list is
// shared.
#pragma once

#include <cstdint>
#include <span>

#include "udf/volume/udf_extent_list.h"

// Replaces `list` by the free space that the space bitmap descriptor `sbd`
// records: one extent per run of blocks in use or free (set bits are free),
// each with lb_num its first block, covering blocks 0 to N - 1, where N is
// the smallest of the descriptor's number of bits, the bits its bitmap
// really holds inside `sbd`, and `part_blocks` (the partition's length in
// blocks): blocks outside the bitmap are not handed out.  *free_bytes is
// the number of free bytes found.  At udf_verbose above 1 the free extents
// are listed on stdout.  Returns 0, EINVAL or ENOMEM (the list is then
// empty and *free_bytes 0).
int udf_bitmap_to_freelist(udf_alloc_list* list, std::span<const uint8_t> sbd,
                           uint32_t lb_size, uint64_t part_blocks,
                           uint64_t* free_bytes);

// Merges `list` and writes it into the bitmap of `sbd`: from the first
// extent's lb_num on, the bits of free extents are set and those of all
// others cleared.  Nothing else of the descriptor changes.  When the list
// reaches past the bitmap's bits (the descriptor's number of bits, clipped
// to the bitmap bytes inside `sbd`) it prints "UDF: not enough space
// writing back space bitmap! HELP!" on stderr and returns EBADF with the
// bitmap untouched.  Returns 0, EINVAL or EBADF.
int udf_freelist_to_bitmap(udf_alloc_list* list, std::span<uint8_t> sbd,
                           uint32_t lb_size);
