// The write side of file data, shared by its units: udf_file_write.cc
// (the write path), udf_file_truncate.cc (growing and shrinking a node),
// udf_file_direct.cc (runs of whole blocks written straight to the
// medium) and udf_file_writeout.cc (the writeback of one buffer).  Not
// for other code: the interface is udf_file_write.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"

// Bytes of the file in block `block`: min(B, size - block start), or 0
// beyond the end.
inline uint32_t udf_file_block_bytes(uint64_t size, uint64_t block,
                                     uint32_t B) {
  uint64_t start = block * B;
  if (start >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(B, size - start));
}

// True when a file of `size` bytes has no block beyond 2^32 (lb_num and
// file block numbers are 32-bit).
inline bool udf_file_size_addressable(uint64_t size, uint32_t B) {
  return size == 0 || (size - 1) / B <= UINT32_MAX;
}

// The room data embedded in the node's entry may take when the entry is
// written: its capacity, but never more than the entry the volume writes
// (an FE read on a volume that writes EFEs has 40 bytes more room).
inline uint32_t udf_file_embed_room(const udf_node* node) {
  const udf_log_vol* lv = node->log_vol;
  uint16_t kind = udf_tag_version(lv->lvd) == 2 ? TAGID_FE : TAGID_EFE;
  return std::min(node->embedded_capacity,
                  udf_fentry_embedded_room(kind, lv->lb_size, 0));
}

// Grows node from its size S to n > S.  An embedded node becomes an
// extent node whose data is in the buffer of block 0; the extents are
// extended with unallocated ones up to n; the buffer of the block holding
// the old end (when that lies inside a block) gets zeros after it, its
// valid count for the new size, and is marked dirty, so that nothing
// stale from the medium shows after the old end.
// REQUIRES: bufcache_lock held; no node lock held.
int udf_file_grow_locked(udf_node* node, uint64_t n, int data_class)
    REQUIRES(udf_bufcache_mutex());

// Shrinks node from its size S to n < S: drops the buffers past the new
// end, cuts the last one to it (zeros after it), gives back the recorded
// blocks from n rounded up to a block on, and keeps the extents covering
// exactly [0, n).
// REQUIRES: bufcache_lock held; no node lock held.
void udf_file_shrink_locked(udf_node* node, uint64_t n)
    REQUIRES(udf_bufcache_mutex());

// Whole blocks of file contents written straight from the writer's
// memory to the medium, without buffers: runs of at least
// DIRECT_RUN_MIN_BYTES (smaller writes gather in buffers, which the
// writeback places together), at most DIRECT_RUN_MAX_BYTES per medium
// write.
enum : uint32_t {
  DIRECT_RUN_MIN_BYTES = 64 * 1024,
  DIRECT_RUN_MAX_BYTES = 1024 * 1024,
};

// The number of whole blocks from file block `block` (where the uio
// stands, at a block boundary) that can go straight to the medium: held
// whole by the uio's current segment (4-byte aligned, as the physical
// writer wants it), without a buffer, and without a place on the medium
// yet (only free extents: blocks that have one are rewritten through
// their buffers).  0 when that is less than DIRECT_RUN_MIN_BYTES, when
// the node is not a regular file with extents, or on strict-overwrite
// and sequential media.  When the run takes every whole block the write
// has left and the write ends the file inside the next block, that block
// joins the run (so that the file's end lies with the rest of its data,
// not wherever its buffer would be placed later): *tail is then the
// file's bytes in it, counted in the blocks returned; else *tail is 0.
// REQUIRES: bufcache_lock held; no node lock held.
uint32_t udf_file_direct_run_blocks(udf_node* node, udf_uio* uio,
                                    uint32_t block, uint32_t B,
                                    uint32_t* tail)
    REQUIRES(udf_bufcache_mutex());

// Writes up to `run` blocks from file block `block` (as
// udf_file_direct_run_blocks found them, the last holding only `tail` bytes
// of the file when tail is not 0) straight from the uio's current segment:
// one allocation of contiguous blocks (which may give fewer: the file's end
// then waits for a later run), one medium write with bufcache_lock released
// (and one of the end's block, padded with zeros), then the blocks' extent
// marked recorded and the uio advanced past them.  When the volume has no
// room for the run or the allocation fails, nothing changes and *direct_ok
// is cleared: the blocks go through buffers instead, which report what is
// refused.  Returns 0 or the error of the write (reported to the volume's
// write-callback record, so the volume is not recorded closed; the blocks
// are given back and the extents left as they were) or ENOMEM.
// REQUIRES: bufcache_lock held (held again on return); no node lock held.
int udf_file_write_direct_run(udf_node* node, udf_uio* uio, uint32_t block,
                              uint32_t run, uint32_t tail, bool* direct_ok)
    REQUIRES(udf_bufcache_mutex());
