// File data: growing and shrinking a node; see udf_file_write.h.
#include "udf/file/udf_file_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "udf/cache/udf_bufcache.h"
#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_file_write_internal.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_time.h"
#include "udf/volume/udf_integrity.h"

// Works in two phases: the old tail is brought into a buffer and the longer extent list is built
// first, as both can fail, and only then are size, layout and buffer changed. The caller holds
// bufcache_lock but no node lock, as udf_read_file_block requires.
int udf_file_grow_locked(udf_node* node, uint64_t n, int data_class) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  const uint64_t S = node->attr.size;
  bool embedded;
  {
    udf_node_alloc_guard alloc(node);
    embedded = node->alloc_type == UDF_ICB_INTERN_ALLOC;
  }
  // With 2048-byte blocks, a size of 5000 gives tail block 2 holding 904 bytes. A size of 4096 has
  // no partial tail, so the new extents alone supply the zeros.
  const uint32_t tail_block = static_cast<uint32_t>(embedded ? 0 : S / B);
  const bool has_tail = embedded ? S > 0 : (S % B) != 0;

  udf_buf* tail = nullptr;
  udf_buf* spare = nullptr;  // block 0 of an embedded node, to be filled
  if (has_tail) {
    udf_bufcache_lookup_buf(node, tail_block, &tail);
    if (!tail && embedded) {
      int error = udf_bufcache_get_buf(node, &spare);
      if (error) return error;
      // Looked up again because getting a buffer may wait with bufcache_lock released, and block 0
      // may have gained a buffer meanwhile.
      udf_bufcache_lookup_buf(node, tail_block, &tail);
      if (tail) {
        udf_bufcache_free_buf(spare);
        spare = nullptr;
      }
    } else if (!tail) {
      int error = udf_read_file_block(node, "file tail", tail_block,
                                      data_class, &tail);
      if (error) return error;
    }
  }

  // Held to the end: marking the tail dirty asks whether the node is
  // embedded.
  udf_node_alloc_guard alloc(node);
  udf_merge_extents(&node->extents, B);
  udf_alloc_list grown;
  // The list is extended outside the node, so a failed split can swap it back; an embedded node
  // starts from an empty list.
  if (!embedded) grown.swap(node->extents);
  int error = udf_split_extent_list(&grown, B, n);
  if (error) {
    if (!embedded) grown.swap(node->extents);
    alloc.unlock();
    if (spare) udf_bufcache_free_buf(spare);
    return error;
  }
  if (embedded) {
    if (spare) {
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(
          {S, B, node->embedded_data.size()}));
      // Must come before embedded_data is cleared below, since the buffer then holds the only
      // copy.
      std::copy_n(node->embedded_data.begin(), len, spare->data.begin());
      spare->file_block = 0;
      spare->valid = len;
    }
    node->embedded_data.clear();
    node->embedded_data.shrink_to_fit();
    node->embedded_length = 0;
    node->alloc_type = UDF_ICB_LONG_ALLOC;
    node->ad_size = UDF_LONG_AD_SIZE;
  }
  node->extents.swap(grown);
  node->attr.size = n;
  node->attr.blocks = n / 512 + (n % 512 ? 1 : 0);

  int allocated = 0;
  udf_buf* t = spare ? spare : tail;
  if (t) {
    uint64_t start = uint64_t{tail_block} * B;
    uint32_t old_valid = static_cast<uint32_t>(std::min<uint64_t>(B, S - start));
    // Growing from 5000 to 10000 clears bytes 904 to 2047 of block 2 and raises valid to 2048;
    // stale bytes there would otherwise become file data.
    std::fill(t->data.begin() + old_valid, t->data.end(), 0);
    t->valid = udf_file_block_bytes(n, tail_block, B);
    udf_extent_range_allocated(&node->extents, B, start, start + t->valid,
                               &allocated);
  }

  if (t) {
    udf_node_buf_guard buf_lock(node);
    // Attached only now, when its contents and valid count are complete.
    if (spare) udf_bufcache_attach_buf(node, spare);
    if (!allocated) udf_bufcache_mark_awaiting_allocation(node, t);
    udf_bufcache_mark_dirty(node, t);
  }
  return 0;
}

void udf_file_shrink_locked(udf_node* node, uint64_t n) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  const uint64_t S = node->attr.size;
  const uint64_t last = n / B;
  const uint32_t rem = static_cast<uint32_t>(n % B);

  udf_node_alloc_guard alloc(node);
  {
    udf_node_buf_guard buf_lock(node);
    for (udf_buf* b = node->bufs; b;) {
      // Taken before the buffer may be freed.
      udf_buf* next = b->node_link.next;
      // When the new end is on a block boundary, block `last` starts at that end and holds no file
      // data, so it goes too.
      if (b->file_block > last || (b->file_block == last && rem == 0)) {
        udf_bufcache_mark_clean(node, b);
        udf_bufcache_mark_allocated(node, b);
        udf_bufcache_detach_buf(node, b);
        udf_bufcache_free_buf(b);
      } else if (b->file_block == last) {
        b->valid = std::min(b->valid, rem);
        std::fill(b->data.begin() + rem, b->data.end(), 0);
      }
      b = next;
    }
  }

  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    uint64_t keep = std::min<uint64_t>(n, node->embedded_data.size());
    // The array is zeroed rather than resized, which keeps its capacity.
    std::fill(node->embedded_data.begin() + keep, node->embedded_data.end(),
              0);
    node->embedded_length =
        static_cast<uint32_t>(std::min<uint64_t>(node->embedded_length, n));
  } else {
    // Shrinking to 5000 with 2048-byte blocks gives R = 6144, so the block holding the new end
    // keeps its place. If the old size was no larger than R, there is no whole block to give back.
    uint64_t R = (n + B - 1) / B * B;
    // Done while the extents past the new end are still listed, as they tell which blocks to free.
    if (R < S) udf_filepart_free_extent(node, R, S);
    udf_merge_extents(&node->extents, B);
    // Keep exactly [0, n): shorten the extent holding the end, drop the
    // rest.
    uint64_t pos = 0;
    auto it = node->extents.begin();
    // With extents of 4096 and 8192 bytes and n = 5000, the walk stops at the second with pos =
    // 4096 and cuts it to 904 bytes. When n falls on an extent boundary, nothing is shortened and
    // the rest is erased.
    while (it != node->extents.end() && pos + it->len <= n) {
      pos += it->len;
      ++it;
    }
    if (it != node->extents.end() && pos < n) {
      it->len = static_cast<uint32_t>(n - pos);
      ++it;
    }
    node->extents.erase(it, node->extents.end());
  }
  node->attr.size = n;
  node->attr.blocks = n / 512 + (n % 512 ? 1 : 0);
}

int udf_truncate_node(udf_node* node, uint64_t length) {
  if (!node || !node->log_vol || !node->buf_cache()) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  if (B == 0 || !udf_file_size_addressable(length, B)) return EINVAL;
  int error = udf_open_logvol(lv);  // before anything changes
  if (error) return error;
  udf_node_mark_dirty(node);
  if (length == node->attr.size) return 0;
  udf_clock_now(&node->attr.mtime);
  node->attr.ctime = node->attr.mtime;

  const int data_class = udf_file_type_is_dir(node->file_type)
                             ? UDF_C_FIDS
                             : UDF_C_USERDATA;
  // Both helpers expect this lock and take the node's locks themselves, so none of those may be
  // held here.
  udf_bufcache_guard lock(node);
  if (length > node->attr.size)
    error = udf_file_grow_locked(node, length, data_class);
  else
    udf_file_shrink_locked(node, length);
  return error;
}
