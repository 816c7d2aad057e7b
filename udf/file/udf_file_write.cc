// File data: writing, truncation and the writeback of one buffer.
#include "udf/file/udf_file_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "udf/cache/udf_bufcache.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"

namespace {

// Bytes of the file in block `block`: min(B, size - block start), or 0
// beyond the end.
uint32_t block_bytes(uint64_t size, uint64_t block, uint32_t B) {
  uint64_t start = block * B;
  if (start >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(B, size - start));
}

// True when a file of `size` bytes has no block beyond 2^32 (lb_num and
// file block numbers are 32-bit).
bool size_addressable(uint64_t size, uint32_t B) {
  return size == 0 || (size - 1) / B <= UINT32_MAX;
}

// The room data embedded in the node's entry may take when the entry is
// written: its capacity, but never more than the entry the volume writes
// (an FE read on a volume that writes EFEs has 40 bytes more room).
uint32_t embed_room(const udf_node* node) {
  const udf_log_vol* lv = node->log_vol;
  uint16_t kind = udf_tag_version(lv->lvd) == 2 ? TAGID_FE : TAGID_EFE;
  return std::min(node->embedded_capacity,
                  udf_fentry_embedded_room(kind, lv->lb_size, 0));
}

// The writeout of this unit as the writeback thread calls it: every owner
// of a buffer is a node.
int writeout_owner_buffer(udf_buf_owner* owner, const char* what,
                          int data_class, udf_buf* buf) {
  return udf_writeout_file_buffer(static_cast<udf_node*>(owner), what,
                                  data_class, buf);
}

// Installs the writeout of this unit for the writeback thread.
// REQUIRES: bufcache_lock held (the thread reads the hook under it).
void install_writeout() {
  if (udf_writeout_hook != writeout_owner_buffer)
    udf_writeout_hook = writeout_owner_buffer;
}

// A new buffer for block `block` of node, attached, in *out; a buffer of
// that block that appeared while the cache was waited for is used instead
// (a node never holds two buffers of one block).
// REQUIRES: bufcache_lock held; no node lock held.
int new_block_buf(udf_node* node, uint32_t block, udf_buf** out) {
  udf_buf* buf = nullptr;
  int error = udf_bufcache_get_buf(node, &buf);
  if (error) return error;
  udf_buf* there = nullptr;
  udf_bufcache_lookup_buf(node, block, &there);
  if (there) {
    udf_bufcache_free_buf(buf);
    *out = there;
    return 0;
  }
  buf->file_block = block;
  UDF_NODE_BUF_LOCK(node);
  udf_bufcache_attach_buf(node, buf);
  UDF_NODE_BUF_UNLOCK(node);
  *out = buf;
  return 0;
}

// Grows node from its size S to n > S.  An embedded node becomes an
// extent node whose data is in the buffer of block 0; the extents are
// extended with unallocated ones up to n; the buffer of the block holding
// the old end (when that lies inside a block) gets zeros after it, its
// valid count for the new size, and is marked dirty, so that nothing
// stale from the medium shows after the old end.
// REQUIRES: bufcache_lock held; no node lock held.
int grow_locked(udf_node* node, uint64_t n, int data_class) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  const uint64_t S = node->attr.size;
  // alloc_type changes only with bufcache_lock held, so it can be read
  // here without alloc_mutex.
  const bool embedded = node->alloc_type == UDF_ICB_INTERN_ALLOC;
  const uint32_t tail_block = static_cast<uint32_t>(embedded ? 0 : S / B);
  const bool has_tail = embedded ? S > 0 : (S % B) != 0;

  udf_buf* tail = nullptr;
  udf_buf* spare = nullptr;  // block 0 of an embedded node, to be filled
  if (has_tail) {
    udf_bufcache_lookup_buf(node, tail_block, &tail);
    if (!tail && embedded) {
      int error = udf_bufcache_get_buf(node, &spare);
      if (error) return error;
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

  UDF_NODE_ALLOC_LOCK(node);
  udf_merge_extents(&node->extents, B);
  udf_alloc_list grown;
  if (!embedded) grown.swap(node->extents);
  int error = udf_split_extent_list(&grown, B, n);
  if (error) {
    if (!embedded) grown.swap(node->extents);
    UDF_NODE_ALLOC_UNLOCK(node);
    if (spare) udf_bufcache_free_buf(spare);
    return error;
  }
  if (embedded) {
    if (spare) {
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(
          {S, B, node->embedded_data.size()}));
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
    std::fill(t->data.begin() + old_valid, t->data.end(), 0);
    t->valid = block_bytes(n, tail_block, B);
    udf_extent_range_allocated(&node->extents, B, start, start + t->valid,
                               &allocated);
  }
  UDF_NODE_ALLOC_UNLOCK(node);

  if (t) {
    UDF_NODE_BUF_LOCK(node);
    if (spare) udf_bufcache_attach_buf(node, spare);
    if (!allocated) udf_bufcache_mark_awaiting_allocation(node, t);
    udf_bufcache_mark_dirty(node, t);
    UDF_NODE_BUF_UNLOCK(node);
  }
  return 0;
}

// Shrinks node from its size S to n < S: drops the buffers past the new
// end, cuts the last one to it (zeros after it), gives back the recorded
// blocks from n rounded up to a block on, and keeps the extents covering
// exactly [0, n).
// REQUIRES: bufcache_lock held; no node lock held.
void shrink_locked(udf_node* node, uint64_t n) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  const uint64_t S = node->attr.size;
  const uint64_t last = n / B;
  const uint32_t rem = static_cast<uint32_t>(n % B);

  UDF_NODE_ALLOC_LOCK(node);
  UDF_NODE_BUF_LOCK(node);
  for (udf_buf* b = node->bufs; b;) {
    udf_buf* next = b->node_link.next;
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
  UDF_NODE_BUF_UNLOCK(node);

  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    uint64_t keep = std::min<uint64_t>(n, node->embedded_data.size());
    std::fill(node->embedded_data.begin() + keep, node->embedded_data.end(),
              0);
    node->embedded_length =
        static_cast<uint32_t>(std::min<uint64_t>(node->embedded_length, n));
  } else {
    uint64_t R = (n + B - 1) / B * B;
    if (R < S) udf_filepart_free_extent(node, R, S);
    udf_merge_extents(&node->extents, B);
    // Keep exactly [0, n): shorten the extent holding the end, drop the
    // rest.
    uint64_t pos = 0;
    auto it = node->extents.begin();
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
  UDF_NODE_ALLOC_UNLOCK(node);
}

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
uint32_t direct_run_blocks(udf_node* node, udf_uio* uio, uint32_t block,
                           uint32_t B, uint32_t* tail) {
  *tail = 0;
  if (udf_bufcache_kind(node) != UDF_BUF_DATA ||
      node->alloc_type == UDF_ICB_INTERN_ALLOC)
    return 0;
  // A drive that takes only whole packets gets them from the session's
  // write line, which the writeback fills in order: writing around it
  // would only turn every run into packets read and written again.  A
  // sequential disc places blocks through its VAT, which the writeback
  // answers for.
  const udf_log_vol* lv = node->log_vol;
  const udf_session* session = lv->primary ? lv->primary->session : nullptr;
  if (!session || !session->disc || session->disc->strict_overwrite ||
      session->disc->sequential)
    return 0;
  while (uio->uio_iovcnt > 0 && uio->uio_iov->iov_len == 0) {
    uio->uio_iov++;
    uio->uio_iovcnt--;
  }
  if (uio->uio_iovcnt <= 0 ||
      reinterpret_cast<uintptr_t>(uio->uio_iov->iov_base) % 4 != 0)
    return 0;
  uint64_t bytes = std::min<uint64_t>(
      {uio->uio_iov->iov_len, uio->uio_resid, DIRECT_RUN_MAX_BYTES});
  uint64_t n = std::min<uint64_t>(bytes / B, uint64_t{UINT32_MAX} - block + 1);
  if (n * B < DIRECT_RUN_MIN_BYTES) return 0;
  // The end of the file in the block after the whole ones, held by the
  // same segment: the bytes after it in that block are zeros.
  const uint64_t rest = uio->uio_resid - n * B;
  uint32_t end_bytes = 0;
  if (rest > 0 && rest < B && uio->uio_iov->iov_len >= uio->uio_resid &&
      uio->uio_offset + uio->uio_resid == node->attr.size &&
      n < uint64_t{UINT32_MAX} - block + 1)
    end_bytes = static_cast<uint32_t>(rest);
  const uint64_t whole = n;
  if (end_bytes) n++;
  if (node->bufs) {
    for (uint64_t i = 0; i < n; i++) {
      udf_buf* there = nullptr;
      udf_bufcache_lookup_buf(node, static_cast<uint32_t>(block + i), &there);
      if (there) {
        n = i;
        break;
      }
    }
    if (n * B < DIRECT_RUN_MIN_BYTES) return 0;
  }
  // The file's bytes in those blocks: the range never reaches past the
  // file's end, which the extents end at.
  const bool with_end = n > whole;
  const uint64_t range = std::min(n, whole) * B + (with_end ? end_bytes : 0);
  UDF_NODE_ALLOC_LOCK(node);
  udf_alloc_list::iterator first, last;
  uint64_t free_bytes = 0;
  if (udf_split_extent_range(&node->extents, B, uint64_t{block} * B, range,
                             &first, &last) == 0) {
    for (auto it = first; it != last && it->type == UDF_EXT_FREE; ++it)
      free_bytes += it->len;
  }
  UDF_NODE_ALLOC_UNLOCK(node);
  if (with_end && free_bytes == range)
    *tail = end_bytes;
  else
    n = std::min({n, whole, free_bytes / B});
  return n * B < DIRECT_RUN_MIN_BYTES ? 0 : static_cast<uint32_t>(n);
}

// Moves the start of the recorded extent `run` into the extent before it
// while that one is recorded, ends where `run` begins on the medium and
// is shorter than the longest extent: a stream written run by run then
// fills every extent to the limit, as one written block by block does
// (udf_merge_extents joins two extents only when their sum fits).
// REQUIRES: the node's alloc_mutex held; `run` is in `list`.
void fill_previous_extent(udf_alloc_list* list, udf_alloc_list::iterator run,
                          uint32_t B) {
  if (run == list->begin()) return;
  udf_allocentry& prev = *std::prev(run);
  const uint32_t longest = UDF_EXT_LEN_MASK / B * B;
  if (prev.type != UDF_EXT_RECORDED || prev.vpart_num != run->vpart_num ||
      prev.len % B != 0 || prev.len >= longest ||
      uint64_t{prev.lb_num} * B + prev.len != uint64_t{run->lb_num} * B)
    return;
  uint32_t take = std::min(longest - prev.len, run->len / B * B);
  prev.len += take;
  run->len -= take;
  run->lb_num += take / B;
}

// Writes up to `run` blocks from file block `block` (as direct_run_blocks
// found them, the last holding only `tail` bytes of the file when tail is
// not 0) straight from the uio's current segment: one allocation of
// contiguous blocks (which may give fewer: the file's end then waits for
// a later run), one medium write with bufcache_lock released (and one of
// the end's block, padded with zeros), then the blocks' extent marked
// recorded and the uio advanced past them.  When the volume has no room for the run or
// the allocation fails, nothing changes and *direct_ok is cleared: the
// blocks go through buffers instead, which report what is refused.
// Returns 0 or the error of the write (reported to the volume's
// write-callback record, so the volume is not recorded closed; the
// blocks are given back and the extents left as they were) or ENOMEM.
// REQUIRES: bufcache_lock held (held again on return); no node lock held.
int write_direct_run(udf_node* node, udf_uio* uio, uint32_t block,
                     uint32_t run, uint32_t tail, bool* direct_ok) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  // The run is placed at once, so the descriptors it may need are asked
  // for with it (buffered blocks have theirs kept while they wait).
  if (!udf_space_available(
          lv, UDF_ALLOC_KIND_DATA,
          (uint64_t{run} + udf_aed_reserve_blocks(B, run)) * B)) {
    *direct_ok = false;
    return 0;
  }
  // Allocated under bufcache_lock, as the writeback allocates: the
  // volume's allocation cursors are not locked otherwise.
  uint16_t vpart = 0;
  uint32_t lb = 0, got = 0;
  if (udf_allocate_buf_lbs(node, run, &vpart, &lb, &got) != 0 || got == 0) {
    *direct_ok = false;
    return 0;
  }
  const uint64_t start = uint64_t{block} * B;
  const bool with_end = tail != 0 && got == run;
  const uint32_t whole = with_end ? got - 1 : got;
  // The file's bytes in the blocks taken.
  const uint64_t len = uint64_t{whole} * B + (with_end ? tail : 0);
  const uint8_t* from = static_cast<const uint8_t*>(uio->uio_iov->iov_base);
  std::vector<uint8_t> end_block;
  if (with_end) {
    try {
      end_block.assign(B, 0);
    } catch (const std::bad_alloc&) {
      udf_release_lbs(lv, vpart, lb, uint64_t{got} * B);
      return ENOMEM;
    }
    std::copy_n(from + uint64_t{whole} * B, tail, end_block.begin());
  }

  const udf_wrcallback cb = udf_logvol_wrcallback(lv);
  UDF_BUFCACHE_UNLOCK();
  int error = 0;
  if (whole > 0)
    error = write_logvol_sectors(
        lv, vpart, lb, whole, "File contents",
        std::span<const uint8_t>(from, static_cast<size_t>(uint64_t{whole} * B)),
        UDF_C_USERDATA, &cb);
  if (!error && with_end)
    error = write_logvol_sectors(lv, vpart, lb + whole, 1, "File contents",
                                 end_block, UDF_C_USERDATA, &cb);
  UDF_BUFCACHE_LOCK();

  if (!error) {
    // Only this thread makes buffers or places blocks of these file
    // blocks, so the range is still free; the writeback may have split or
    // merged the list meanwhile, so it is looked up afresh.
    UDF_NODE_ALLOC_LOCK(node);
    udf_alloc_list::iterator first, last;
    error = udf_split_extent_range(&node->extents, B, start, len, &first,
                                   &last);
    if (!error && first == last) error = EIO;
    if (!error) {
      first->len = static_cast<uint32_t>(len);
      node->extents.erase(std::next(first), last);
      first->lb_num = lb;
      first->vpart_num = vpart;
      first->type = UDF_EXT_RECORDED;
      fill_previous_extent(&node->extents, first, B);
      udf_merge_extents(&node->extents, B);
      // As at writeback: the descriptors that record the run take their
      // room now; a failure is the node writeout's to report.
      (void)udf_node_claim_aed_locations(node);
    }
    UDF_NODE_ALLOC_UNLOCK(node);
  }
  if (error) {
    udf_release_lbs(lv, vpart, lb, uint64_t{got} * B);
    return error;
  }
  udf_uio_skip(uio, len);
  return 0;
}

// The first check of every change: the integrity is opened (an open LVID
// recorded) before anything is written; EROFS on a read-only volume.
int open_for_change(udf_log_vol* lv) { return udf_open_logvol(lv); }

}  // namespace

int udf_write_file_part(udf_node* node, const char* what, int data_class,
                        udf_uio* uio) {
  (void)what;
  if (!node || !node->log_vol || !uio || !udf_bufcache) return EINVAL;
  if (uio->uio_rw != UDF_UIO_WRITE) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  if (B == 0) return EINVAL;
  int error = open_for_change(lv);
  if (error) return error;
  udf_clock_now(&node->attr.mtime);
  node->attr.ctime = node->attr.mtime;
  if (uio->uio_resid == 0) return 0;
  const uint64_t end = uio->uio_offset + uio->uio_resid;
  if (end < uio->uio_offset || !size_addressable(end, B)) return EINVAL;
  udf_node_mark_dirty(node);

  const uint64_t old_size = node->attr.size;
  UDF_BUFCACHE_LOCK();
  install_writeout();
  if (end > old_size) error = grow_locked(node, end, data_class);

  bool direct_ok = data_class == UDF_C_USERDATA;
  while (!error && uio->uio_resid > 0) {
    const uint32_t block = static_cast<uint32_t>(uio->uio_offset / B);
    const uint32_t in = static_cast<uint32_t>(uio->uio_offset % B);
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(uio->uio_resid, B - in));
    const uint64_t start = uint64_t{block} * B;

    if (direct_ok && in == 0) {
      uint32_t tail = 0;
      uint32_t run = direct_run_blocks(node, uio, block, B, &tail);
      if (run) {
        error = write_direct_run(node, uio, block, run, tail, &direct_ok);
        continue;
      }
    }

    udf_buf* buf = nullptr;
    udf_bufcache_lookup_buf(node, block, &buf);
    if (!buf && (in > 0 || in + n < B) && start < old_size) {
      // Part of the block keeps its old contents: read them first.
      error = udf_read_file_block(node, what, block, data_class, &buf);
      if (error) break;
    }

    int allocated = 0;
    if (node->alloc_type != UDF_ICB_INTERN_ALLOC) {
      UDF_NODE_ALLOC_LOCK(node);
      error = udf_extent_range_allocated(
          &node->extents, B, start, start + block_bytes(node->attr.size, block, B),
          &allocated);
      UDF_NODE_ALLOC_UNLOCK(node);
      if (error) break;
    }
    // Only a block that will need a new place asks for room: one that is
    // recorded is rewritten in place, a file small enough to be embedded
    // in its entry takes none, and a block counted as awaiting allocation
    // has been asked for already -- unless it is the block 0 of a file
    // that was small enough for its entry until this write.
    const uint32_t room = embed_room(node);
    bool asked = buf && buf->awaiting_alloc && !(block == 0 && old_size <= room);
    bool needs_place = !allocated && node->attr.size > room && !asked;
    if (needs_place && data_class == UDF_C_USERDATA &&
        !udf_space_available(lv, UDF_ALLOC_KIND_DATA, B)) {
      error = ENOSPC;
      break;
    }
    if (!buf) {
      error = new_block_buf(node, block, &buf);
      if (error) break;
    }

    UDF_NODE_BUF_LOCK(node);
    if (!allocated) udf_bufcache_mark_awaiting_allocation(node, buf);
    udf_bufcache_mark_dirty(node, buf);
    uint64_t before = uio->uio_resid;
    udf_uiomove(buf->data.data() + in, n, uio);
    uint32_t moved = static_cast<uint32_t>(before - uio->uio_resid);
    buf->valid = std::max(buf->valid, in + moved);
    UDF_NODE_BUF_UNLOCK(node);
    if (moved < n && uio->uio_resid > 0) error = EINVAL;  // segments ran out
  }
  UDF_BUFCACHE_UNLOCK();

  if (error && node->attr.size > old_size) {
    // The file holds what was written, not a tail of zeros it never got.
    uint64_t keep = std::max(old_size, uio->uio_offset);
    if (keep < node->attr.size) {
      UDF_BUFCACHE_LOCK();
      shrink_locked(node, keep);
      UDF_BUFCACHE_UNLOCK();
    }
  }
  return error;
}

int udf_truncate_node(udf_node* node, uint64_t length) {
  if (!node || !node->log_vol || !udf_bufcache) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  if (B == 0 || !size_addressable(length, B)) return EINVAL;
  int error = open_for_change(lv);
  if (error) return error;
  udf_node_mark_dirty(node);
  if (length == node->attr.size) return 0;
  udf_clock_now(&node->attr.mtime);
  node->attr.ctime = node->attr.mtime;

  const int data_class = udf_file_type_is_dir(node->file_type)
                             ? UDF_C_FIDS
                             : UDF_C_USERDATA;
  UDF_BUFCACHE_LOCK();
  install_writeout();
  if (length > node->attr.size)
    error = grow_locked(node, length, data_class);
  else
    shrink_locked(node, length);
  UDF_BUFCACHE_UNLOCK();
  return error;
}

int udf_writeout_file_buffer(udf_node* node, const char* what, int data_class,
                             udf_buf* buf) {
  (void)what;
  if (!node || !buf || !udf_bufcache) return EINVAL;
  // The writeback thread calls this with no lock held: until the buffer
  // is seen still owned under bufcache_lock, its node may have been
  // disposed of, so nothing of the node is read before.
  UDF_BUFCACHE_LOCK();
  if (buf->free_deferred || buf->owner != node || !buf->dirty) {
    UDF_BUFCACHE_UNLOCK();
    return 0;
  }
  udf_log_vol* lv = node->log_vol;
  if (!lv) {
    UDF_BUFCACHE_UNLOCK();
    return EINVAL;
  }
  const uint32_t B = lv->lb_size;
  if (!lv->writable) {
    UDF_BUFCACHE_UNLOCK();
    // Nothing dirties a buffer of such a volume; writing it anyway would
    // change a volume that must stay as it is.
    fprintf(stderr, "write request from non writable file buffer?\n");
    return EROFS;
  }
  UDF_NODE_ALLOC_LOCK(node);
  UDF_NODE_BUF_LOCK(node);
  auto unlock_all = [&] {
    UDF_NODE_BUF_UNLOCK(node);
    UDF_NODE_ALLOC_UNLOCK(node);
    UDF_BUFCACHE_UNLOCK();
  };

  const uint64_t size = node->attr.size;
  if (size <= embed_room(node) && buf->file_block == 0) {
    // The data fits the entry: it goes there, and the blocks it had are
    // given back.
    if (node->alloc_type != UDF_ICB_INTERN_ALLOC) {
      udf_filepart_free_extent(node, 0, udf_extent_list_length(node->extents));
      node->extents.clear();
    }
    uint32_t len = static_cast<uint32_t>(size);
    node->embedded_data.assign(std::max(node->embedded_capacity, len), 0);
    std::copy_n(buf->data.begin(), std::min(len, buf->valid),
                node->embedded_data.begin());
    node->embedded_length = len;
    node->alloc_type = UDF_ICB_INTERN_ALLOC;
    node->ad_size = 0;
    udf_bufcache_mark_clean(node, buf);
    udf_bufcache_mark_allocated(node, buf);
    buf->write_error = false;
    udf_node_mark_dirty(node);  // its entry carries the data now
    unlock_all();
    return 0;
  }

  bool node_changed = false;
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    // Grown past its entry's room: the data moves to blocks.
    udf_alloc_list ext;
    int error = udf_split_extent_list(&ext, B, size);
    if (error) {
      unlock_all();
      return error;
    }
    node->extents.swap(ext);
    node->embedded_data.clear();
    node->embedded_data.shrink_to_fit();
    node->embedded_length = 0;
    node->alloc_type = UDF_ICB_LONG_ALLOC;
    node->ad_size = UDF_LONG_AD_SIZE;
    udf_bufcache_mark_awaiting_allocation(node, buf);
    node_changed = true;
  }

  udf_merge_extents(&node->extents, B);
  const uint64_t start = uint64_t{buf->file_block} * B;
  const uint32_t len = block_bytes(size, buf->file_block, B);
  if (len == 0) {
    // A buffer past the end holds no file data.
    udf_bufcache_mark_clean(node, buf);
    udf_bufcache_mark_allocated(node, buf);
    unlock_all();
    return 0;
  }
  udf_alloc_list::iterator first, last;
  int error =
      udf_split_extent_range(&node->extents, B, start, len, &first, &last);
  if (error || first == last) {
    unlock_all();
    return error ? error : EIO;
  }
  bool need_alloc = buf->awaiting_alloc;
  for (auto it = first; it != last; ++it)
    if (it->type == UDF_EXT_FREE) need_alloc = true;
  uint16_t vpart = first->vpart_num;
  uint32_t lb = first->lb_num;
  if (need_alloc) {
    error = udf_allocate_buf_lbs(node, 1, &vpart, &lb, nullptr);
    if (error) {
      if (node_changed) udf_node_mark_dirty(node);
      unlock_all();
      return error;
    }
    // The block is one extent from here on, whatever pieces it was in.
    first->len = len;
    node->extents.erase(std::next(first), last);
    first->lb_num = lb;
    first->vpart_num = vpart;
    udf_bufcache_mark_allocated(node, buf);
    node_changed = true;
  }
  for (auto it = first; it != last; ++it) {
    if (it->type != UDF_EXT_RECORDED) node_changed = true;
    it->type = UDF_EXT_RECORDED;
  }
  if (need_alloc) {
    // The descriptors that record the new block take their room now,
    // while the room udf_space_available kept for them is still free.  A
    // failure is not this block's: the node writeout tries again and
    // reports it.
    udf_merge_extents(&node->extents, B);
    (void)udf_node_claim_aed_locations(node);
  }

  // The write goes out from a copy, so that the cache can be used (and
  // this buffer written to) meanwhile; the buffer is clean afterwards only
  // when nothing changed it.
  std::vector<uint8_t> out = buf->data;
  std::vector<uint8_t> snapshot = buf->data;
  const uint32_t valid = buf->valid;
  // The entry must record the block's new place.  Marked while the locks
  // are held: once they are released the node may go away.
  if (node_changed) udf_node_mark_dirty(node);
  unlock_all();

  const udf_wrcallback cb = udf_logvol_wrcallback(lv);
  error = write_logvol_sector(lv, vpart, lb, "File contents", out, data_class,
                              &cb);

  UDF_BUFCACHE_LOCK();
  if (buf->free_deferred) {
    // Freed while it was written (truncated away): nothing left to mark.
    UDF_BUFCACHE_UNLOCK();
    return error;
  }
  if (error) {
    fprintf(stderr, "YIKES error during writing of logvol_sector\n");
    // The block does not hold the data: its extent must not say so.  The
    // block itself is kept out of use; the next writeback places the
    // buffer afresh.
    UDF_NODE_ALLOC_LOCK(node);
    UDF_NODE_BUF_LOCK(node);
    if (start + len <= node->attr.size &&
        udf_split_extent_range(&node->extents, B, start, len, &first, &last) ==
            0 &&
        first != last && first->type == UDF_EXT_RECORDED &&
        first->lb_num == lb && first->vpart_num == vpart) {
      for (auto it = first; it != last; ++it) {
        it->type = UDF_EXT_FREE;
        it->lb_num = 0;
      }
    }
    udf_bufcache_mark_awaiting_allocation(node, buf);
    buf->write_error = true;
    UDF_NODE_BUF_UNLOCK(node);
    UDF_NODE_ALLOC_UNLOCK(node);
    UDF_BUFCACHE_UNLOCK();
    return error;
  }
  UDF_NODE_BUF_LOCK(node);
  if (buf->valid == valid && buf->data == snapshot) {
    // Directory blocks come back with their FIDs re-stamped.
    buf->data = out;
    udf_bufcache_mark_clean(node, buf);
    buf->write_error = false;
  }
  UDF_NODE_BUF_UNLOCK(node);
  UDF_BUFCACHE_UNLOCK();
  return 0;
}
