// Extent lists: the in-memory form of a node's data extents and of a
// partition's free space, and the operations that split, mark and merge
// them.
//
// An extent list is an ordered list of extents; the byte position of an
// extent is the sum of the lengths before it.  The same lists hold a
// node's data extents (in file order) and each partition's free space
// (covering the partition from block 0, free blocks of type UDF_EXT_FREE,
// blocks in use of type UDF_EXT_RECORDED, and blocks released since the
// last sync, held back, of type UDF_EXT_ALLOCATED).  None of the
// operations trusts the lengths it meets: zero-length extents are stepped
// over, sums are taken in 64 bits, and every walk ends with the list.
// They lock nothing: the owner of a list guards it.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "udf/ondisc/udf_tag.h"

// One extent of a node's data or of a partition's free space.  `type` is
// the extent type of ECMA-167 4/14.14.1.1 (UDF_EXT_* of udf_tag.h):
// recorded and allocated (in free-space lists: in use), allocated but not
// recorded, or neither (in free-space lists: free); UDF_EXT_REDIRECT is
// never stored.  `len` is at most UDF_EXT_LEN_MASK (0x3FFFFFFF) bytes.
struct udf_allocentry {
  uint32_t len = 0;        // bytes
  uint32_t lb_num = 0;     // first logical block within the partition
  uint16_t vpart_num = 0;  // partition reference
  uint8_t type = 0;        // UDF_EXT_RECORDED, _ALLOCATED or _FREE
};

// An extent list, in order: the byte position of an extent is the sum of
// the lengths before it.  Owns its entries.
using udf_alloc_list = std::list<udf_allocentry>;

// Whether extents of blocks of `lb_size` bytes can be made: a block size
// of 0 or above UDF_EXT_LEN_MASK leaves no whole block that fits an
// extent.
inline bool udf_extent_block_size_ok(uint32_t lb_size) {
  return lb_size != 0 && lb_size <= UDF_EXT_LEN_MASK;
}

// The longest extent of whole blocks of `lb_size` bytes.
// REQUIRES: udf_extent_block_size_ok(lb_size).
inline uint32_t udf_extent_max_len(uint32_t lb_size) {
  return UDF_EXT_LEN_MASK / lb_size * lb_size;
}

// The functions taking a block size `lb_size` return EINVAL for a block
// size of 0 or above UDF_EXT_LEN_MASK (no whole block would fit in an
// extent).  Positions and lengths are bytes.  Iterators handed out point
// into `list` and stay valid until their extents are erased (merging
// erases).

// Merges each extent with its successor while both are of the same type,
// the first is not UDF_EXT_ALLOCATED, recorded extents (UDF_EXT_RECORDED)
// also share the partition reference and follow each other on the medium
// (lb_num * lb_size + len is the successor's lb_num * lb_size), and the sum
// stays at most UDF_EXT_LEN_MASK.  Free extents (UDF_EXT_FREE) merge
// whatever their lb_num.  Zero-length extents cover nothing and are
// dropped.  Returns 0 or EINVAL.
int udf_merge_extents(udf_alloc_list* list, uint32_t lb_size);

// Makes a boundary at byte `offset`.  Inside the list, the extent holding
// offset is split at the block boundary of that extent at or below offset
// (nothing changes when that is its start); the new second part follows
// the first on the medium (lb_num advanced) with the same type and
// partition.  At the end nothing changes.  Past the end the last extent is
// first lengthened up to its next block boundary (not past offset), then
// free extents (lb_num 0, partition 0) of at most the largest whole number
// of blocks that fits UDF_EXT_LEN_MASK are appended up to offset.
// Returns 0, ENOMEM (the list is unchanged), or EINVAL also for an offset
// beyond 2^32 blocks, which no partition or lb_num can address.
int udf_split_extent_list(udf_alloc_list* list, uint32_t lb_size,
                          uint64_t offset);

// Splits the list at `start` and at start + len (as udf_split_extent_list,
// so the list grows to start + len) and returns the extents of the range
// as [*first, *end): *first is the first extent that ends after start,
// *end follows the last one from there that ends at or before start + len
// (or follows *first itself when *first reaches past start + len).  A
// zero-length range is empty: *end == *first.  Returns 0 or the error of a
// split (the outputs are then list->end()).
int udf_split_extent_range(udf_alloc_list* list, uint32_t lb_size,
                           uint64_t start, uint64_t len,
                           udf_alloc_list::iterator* first,
                           udf_alloc_list::iterator* end);

// Marks the blocks of `used` (first block -> one past the last, in block
// order) in use in `list`, as far as the list covers them (none beyond it
// are added), merges the list and returns how many of them were free.  A
// failed split stops the marking: *error gets its error (the blocks
// before it stay marked), and is left alone otherwise.
uint64_t udf_extent_list_take_used(udf_alloc_list* list, uint32_t lb_size,
                                   const std::map<uint32_t, uint64_t>& used,
                                   int* error);

// Splits out the range as udf_split_extent_range and sets the type of
// every extent in it to `type`.  The range is returned through `first`
// and `end` when they are not nullptr.  Returns 0 or the split's error.
int udf_mark_extent_range(udf_alloc_list* list, uint32_t lb_size,
                          uint64_t start, uint64_t len, uint8_t type,
                          udf_alloc_list::iterator* first,
                          udf_alloc_list::iterator* end);

// Splits out [start, end) and sets *allocated to 1 when every extent in it
// is of type UDF_EXT_RECORDED or UDF_EXT_ALLOCATED (an empty range counts
// as allocated), else 0.  The splitting stays.  Returns 0 or the split's
// error.
int udf_extent_range_allocated(udf_alloc_list* list, uint32_t lb_size,
                               uint64_t start, uint64_t end, int* allocated);

// Sum of the extents' lengths.
uint64_t udf_extent_list_length(const udf_alloc_list& list);

// The bytes of the free extents (UDF_EXT_FREE) of `list`.
uint64_t udf_extent_list_free_bytes(const udf_alloc_list& list);
