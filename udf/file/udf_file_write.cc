// File data: the write path; see udf_file_write.h.
#include "udf/file/udf_file_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "udf/cache/udf_bufcache.h"
#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_file_write_internal.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_time.h"
#include "udf/volume/udf_integrity.h"

namespace {

// A new buffer for block `block` of node, attached, in *out; a buffer of
// that block that appeared while the cache was waited for is used instead
// (a node never holds two buffers of one block).
// REQUIRES: bufcache_lock held; no node lock held.
int new_block_buf(udf_node* node, uint32_t block, udf_buf** out)
    REQUIRES(udf_bufcache_mutex()) {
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
  udf_node_buf_guard buf_lock(node);
  udf_bufcache_attach_buf(node, buf);
  *out = buf;
  return 0;
}

}  // namespace

int udf_write_file_part(udf_node* node, const char* what, int data_class,
                        udf_uio* uio) {
  (void)what;
  if (!node || !node->log_vol || !uio || !node->buf_cache()) return EINVAL;
  if (uio->uio_rw != UDF_UIO_WRITE) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  if (B == 0) return EINVAL;
  // The first check of every change: the integrity is opened (an open
  // LVID recorded) before anything is written; EROFS on a read-only
  // volume.
  int error = udf_open_logvol(lv);
  if (error) return error;
  udf_clock_now(&node->attr.mtime);
  node->attr.ctime = node->attr.mtime;
  if (uio->uio_resid == 0) return 0;
  const uint64_t end = uio->uio_offset + uio->uio_resid;
  if (end < uio->uio_offset || !udf_file_size_addressable(end, B)) return EINVAL;
  udf_node_mark_dirty(node);

  const uint64_t old_size = node->attr.size;
  {
    udf_bufcache_guard lock(node);
    if (end > old_size) error = udf_file_grow_locked(node, end, data_class);

    bool direct_ok = data_class == UDF_C_USERDATA;
    while (!error && uio->uio_resid > 0) {
      const uint32_t block = static_cast<uint32_t>(uio->uio_offset / B);
      const uint32_t in = static_cast<uint32_t>(uio->uio_offset % B);
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(uio->uio_resid, B - in));
      const uint64_t start = uint64_t{block} * B;

      if (direct_ok && in == 0) {
        uint32_t tail = 0;
        uint32_t run = udf_file_direct_run_blocks(node, uio, block, B, &tail);
        if (run) {
          error = udf_file_write_direct_run(node, uio, block, run, tail, &direct_ok);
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
      {
        udf_node_alloc_guard alloc(node);
        if (node->alloc_type != UDF_ICB_INTERN_ALLOC)
          error = udf_extent_range_allocated(
              &node->extents, B, start, start + udf_file_block_bytes(node->attr.size, block, B),
              &allocated);
      }
      if (error) break;
      // Only a block that will need a new place asks for room: one that is
      // recorded is rewritten in place, a file small enough to be embedded
      // in its entry takes none, and a block counted as awaiting allocation
      // has been asked for already -- unless it is the block 0 of a file
      // that was small enough for its entry until this write.
      const uint32_t room = udf_file_embed_room(node);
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

      uint32_t moved;
      {
        // Marking the buffer dirty asks whether the node is embedded.
        udf_node_alloc_guard alloc(node);
        udf_node_buf_guard buf_lock(node);
        if (!allocated) udf_bufcache_mark_awaiting_allocation(node, buf);
        udf_bufcache_mark_dirty(node, buf);
        uint64_t before = uio->uio_resid;
        udf_uiomove(buf->data.data() + in, n, uio);
        moved = static_cast<uint32_t>(before - uio->uio_resid);
        buf->valid = std::max(buf->valid, in + moved);
      }
      if (moved < n && uio->uio_resid > 0) error = EINVAL;  // segments ran out
    }
  }

  if (error && node->attr.size > old_size) {
    // The file holds what was written, not a tail of zeros it never got.
    uint64_t keep = std::max(old_size, uio->uio_offset);
    if (keep < node->attr.size) {
      udf_bufcache_guard lock(node);
      udf_file_shrink_locked(node, keep);
    }
  }
  return error;
}

int udf_write_file_bytes(udf_node* node, const char* what, int data_class,
                         uint64_t pos, std::span<const uint8_t> in,
                         uint64_t* moved) {
  // The segment is only read from in this direction.
  udf_iovec iov{const_cast<uint8_t*>(in.data()), in.size()};
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = pos;
  uio.uio_resid = in.size();
  uio.uio_rw = UDF_UIO_WRITE;
  int error = udf_write_file_part(node, what, data_class, &uio);
  if (moved) *moved = in.size() - uio.uio_resid;
  return error;
}
