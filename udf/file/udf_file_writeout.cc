// File data: the writeback of one buffer, which places its block on the
// medium; see udf_file_write.h.
#include "udf/file/udf_file_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include "udf/cache/udf_bufcache.h"
#include "udf/file/udf_file_write_internal.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"

namespace {

// The writeout of this unit as the writeback thread calls it: every owner
// of a buffer is a node.
int writeout_owner_buffer(udf_buf_owner* owner, const char* what,
                          int data_class, udf_buf* buf) {
  return udf_writeout_file_buffer(static_cast<udf_node*>(owner), what,
                                  data_class, buf);
}

}  // namespace

void udf_file_install_writeout() {
  if (udf_writeout_hook != writeout_owner_buffer)
    udf_writeout_hook = writeout_owner_buffer;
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
  if (size <= udf_file_embed_room(node) && buf->file_block == 0) {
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
  const uint32_t len = udf_file_block_bytes(size, buf->file_block, B);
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
