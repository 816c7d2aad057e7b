// File data: the writeback of one buffer, which places its block on the
// medium; see udf_file_write.h.
#include "udf/file/udf_file_write.h"
#include "platform/output.h"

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

udf_writeout_fn udf_file_writeout() { return writeout_owner_buffer; }

namespace {

// Where the writeout puts a buffer's block: the block's bytes of the file
// and the block of the medium, and whether the node's entry must record
// something new.
struct block_place {
  uint64_t start = 0;  // byte position of the block in the file
  uint32_t len = 0;    // the file's bytes in it
  uint16_t vpart = 0;  // partition reference and block on the medium
  uint32_t lb = 0;
  bool node_changed = false;
};

// The data fits the node's entry: it goes there, and the blocks it had
// are given back.  The buffer is clean and placed afterwards.
// REQUIRES: bufcache_lock, the node's alloc_mutex and buf_mutex held.
void embed_buffer(udf_node* node, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex(), node->alloc_mutex, node->buf_mutex) {
  const uint64_t size = node->attr.size;
  if (node->alloc_type != UDF_ICB_INTERN_ALLOC) {
    udf_filepart_free_extent(node, 0, udf_extent_list_length(node->extents));
    node->extents.clear();
  }
  uint32_t len = static_cast<uint32_t>(size);
  // Only the data is held, not the entry's room: a tree of small files
  // would otherwise keep nearly a block per file until it is synced.
  node->embedded_data.assign(len, 0);
  node->embedded_data.shrink_to_fit();
  std::copy_n(buf->data.begin(), std::min(len, buf->valid),
              node->embedded_data.begin());
  node->embedded_length = len;
  node->alloc_type = UDF_ICB_INTERN_ALLOC;
  node->ad_size = 0;
  udf_bufcache_mark_clean(node, buf);
  udf_bufcache_mark_allocated(node, buf);
  buf->write_error = false;
  udf_node_mark_dirty(node);  // its entry carries the data now
}

// An embedded node that has grown past its entry's room: its data moves
// to blocks (extents without a place, up to its size), and the buffer
// awaits a place.  Returns 0 (with *changed set) or the split's error,
// with nothing changed.
// REQUIRES: as embed_buffer; the node is embedded.
int move_to_blocks(udf_node* node, udf_buf* buf, bool* changed)
    REQUIRES(udf_bufcache_mutex(), node->alloc_mutex, node->buf_mutex) {
  udf_alloc_list ext;
  int error = udf_split_extent_list(&ext, node->log_vol->lb_size,
                                    node->attr.size);
  if (error) return error;
  node->extents.swap(ext);
  node->embedded_data.clear();
  node->embedded_data.shrink_to_fit();
  node->embedded_length = 0;
  node->alloc_type = UDF_ICB_LONG_ALLOC;
  node->ad_size = UDF_LONG_AD_SIZE;
  udf_bufcache_mark_awaiting_allocation(node, buf);
  *changed = true;
  return 0;
}

// The most blocks one placement gives a node at once (the block written
// and the blocks after it that wait for a place, see following_waiting).
constexpr uint32_t PLACE_RUN_MAX_BLOCKS = 256;

// How many of the blocks right after the buffer's block (place->start)
// can be placed with it, in one run of the medium: at most `max`, each
// with a buffer of the node that is dirty and awaits a place (not being
// written, freed or after a failed write), inside the file, and with no
// piece of its extents that has a place already.  Blocks written entry by
// entry or piece by piece (a growing directory, a file written in small
// pieces) are placed as they are written back, one at a time, between
// the blocks the volume gives others meanwhile (the entries of a
// directory's new files): placed together, they stay in few extents.
// Returns 0 or the split's error (*count 0).
// REQUIRES: as place_block.
int following_waiting(udf_node* node, udf_buf* buf, const block_place& place,
                      uint32_t max, uint32_t* count)
    REQUIRES(udf_bufcache_mutex(), node->alloc_mutex, node->buf_mutex) {
  *count = 0;
  const uint32_t B = node->log_vol->lb_size;
  const uint64_t size = node->attr.size;
  uint32_t n = 0;
  while (n < max && buf->file_block + uint64_t{n} + 1 <= UINT32_MAX) {
    const uint32_t block = buf->file_block + n + 1;
    if (uint64_t{block} * B >= size) break;
    udf_buf* next = nullptr;
    udf_bufcache_lookup_buf(node, block, &next);
    if (!next || !next->dirty || !next->awaiting_alloc || next->in_writeout ||
        next->free_deferred || next->write_error)
      break;
    n++;
  }
  if (n == 0) return 0;
  // The run ends before the first piece of those blocks that has a place.
  const uint64_t from = place.start + B;
  const uint64_t len = std::min<uint64_t>(uint64_t{n} * B, size - from);
  udf_alloc_list::iterator first, last;
  int error = udf_split_extent_range(&node->extents, B, from, len, &first,
                                     &last);
  if (error) return error;
  uint64_t free_bytes = 0;
  for (auto it = first; it != last && it->type == UDF_EXT_FREE; ++it)
    free_bytes += it->len;
  *count = static_cast<uint32_t>(
      std::min<uint64_t>(n, (free_bytes + (free_bytes == len ? B - 1 : 0)) / B));
  return 0;
}

// Gives the buffer's block (place->start, place->len) its place: the
// block's extents are split out, blocks are allocated when the buffer
// awaits a place or a piece of it has none, and every piece is marked
// recorded.  An allocation asks for the block and the blocks after it
// that wait for a place too (following_waiting) and gives as many of
// them as it got their places, in one extent with the block's; their
// buffers stay dirty, to be written where they are placed.  Fills
// place->vpart and place->lb, and raises place->node_changed when the
// extents change.  Returns 0; the split's error, or EIO when the range
// holds no extent; or the allocation's error (the node is then marked
// dirty when it changed already).
// REQUIRES: as embed_buffer; place->len > 0.
int place_block(udf_node* node, udf_buf* buf, block_place* place)
    REQUIRES(udf_bufcache_mutex(), node->alloc_mutex, node->buf_mutex) {
  const uint32_t B = node->log_vol->lb_size;
  udf_alloc_list::iterator first, last;
  int error = udf_split_extent_range(&node->extents, B, place->start,
                                     place->len, &first, &last);
  if (error || first == last) return error ? error : EIO;
  bool need_alloc = buf->awaiting_alloc;
  for (auto it = first; it != last; ++it)
    if (it->type == UDF_EXT_FREE) need_alloc = true;
  place->vpart = first->vpart_num;
  place->lb = first->lb_num;
  if (need_alloc) {
    uint32_t more = 0;
    const uint32_t max = std::min<uint32_t>(PLACE_RUN_MAX_BLOCKS,
                                            udf_extent_max_len(B) / B) - 1;
    error = following_waiting(node, buf, *place, max, &more);
    if (error) return error;
    uint32_t got = 0;
    error = udf_allocate_buf_lbs(node, 1 + more, &place->vpart, &place->lb,
                                 &got);
    if (error) {
      if (place->node_changed) udf_node_mark_dirty(node);
      return error;
    }
    // The run's blocks are one extent from here on, whatever pieces they
    // were in.
    const uint64_t run_len = std::min<uint64_t>(
        uint64_t{std::max<uint32_t>(got, 1)} * B,
        node->attr.size - place->start);
    error = udf_split_extent_range(&node->extents, B, place->start, run_len,
                                   &first, &last);
    if (error || first == last) {
      // A run shorter than asked for ends inside a piece, whose split may
      // fail: no extent records the blocks, so they are given back.
      udf_release_lbs(node->log_vol, place->vpart, place->lb,
                      uint64_t{got} * B);
      if (place->node_changed) udf_node_mark_dirty(node);
      return error ? error : EIO;
    }
    first->len = static_cast<uint32_t>(run_len);
    node->extents.erase(std::next(first), last);
    last = std::next(first);
    first->lb_num = place->lb;
    first->vpart_num = place->vpart;
    udf_bufcache_mark_allocated(node, buf);
    for (uint32_t i = 1; i < got; i++) {
      udf_buf* next = nullptr;
      udf_bufcache_lookup_buf(node, buf->file_block + i, &next);
      if (next) udf_bufcache_mark_allocated(node, next);
    }
    place->node_changed = true;
  }
  for (auto it = first; it != last; ++it) {
    if (it->type != UDF_EXT_RECORDED) place->node_changed = true;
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
  return 0;
}

// After a failed write of the buffer's block: the block does not hold the
// data, so its extent must not say so.  The block itself is kept out of
// use; the buffer awaits a place again and carries its write-error flag,
// so that the next writeback places it afresh.
// REQUIRES: bufcache_lock held; no node lock held; buf not freed.
void unplace_failed_block(udf_node* node, udf_buf* buf,
                          const block_place& place)
    REQUIRES(udf_bufcache_mutex()) {
  const uint32_t B = node->log_vol->lb_size;
  udf_node_alloc_guard alloc(node);
  udf_node_buf_guard buf_lock(node);
  udf_alloc_list::iterator first, last;
  if (place.start + place.len <= node->attr.size &&
      udf_split_extent_range(&node->extents, B, place.start, place.len,
                             &first, &last) == 0 &&
      first != last && first->type == UDF_EXT_RECORDED &&
      first->lb_num == place.lb && first->vpart_num == place.vpart) {
    for (auto it = first; it != last; ++it) {
      it->type = UDF_EXT_FREE;
      it->lb_num = 0;
    }
  }
  udf_bufcache_mark_awaiting_allocation(node, buf);
  buf->write_error = true;
}

// After the write of the buffer's block (`error` its result): a buffer
// freed meanwhile (truncated away) is left alone; a failed write is
// reported ("YIKES error during writing of logvol_sector") and undone
// (unplace_failed_block); else the buffer is marked clean when nothing
// changed it since `snapshot` was taken (with `valid` bytes), and takes
// the data as written (directory blocks come back with their FIDs
// re-stamped).  Returns `error`.
// REQUIRES: no lock held.
int finish_writeout(udf_node* node, udf_buf* buf, const block_place& place,
                    const std::vector<uint8_t>& out,
                    const std::vector<uint8_t>& snapshot, uint32_t valid,
                    int error) EXCLUDES(udf_bufcache_mutex()) {
  udf_bufcache_guard lock(buf->cache);
  if (buf->free_deferred) return error;
  if (error) {
    udf_output(0, UDF_ERR, "YIKES error during writing of logvol_sector\n");
    unplace_failed_block(node, buf, place);
    return error;
  }
  udf_node_buf_guard buf_lock(node);
  if (buf->valid == valid && buf->data == snapshot) {
    buf->data = out;
    udf_bufcache_mark_clean(node, buf);
    buf->write_error = false;
  }
  return 0;
}

}  // namespace

int udf_writeout_file_buffer(udf_node* node, const char* what, int data_class,
                             udf_buf* buf) {
  (void)what;
  if (!node || !buf || !buf->cache) return EINVAL;
  // The writeback thread calls this with no lock held: until the buffer
  // is seen still owned under bufcache_lock, its node may have been
  // disposed of, so nothing of the node is read before (the buffer, which
  // the thread pins, names its cache).
  udf_bufcache_guard lock(buf->cache);
  if (buf->free_deferred || buf->owner != node || !buf->dirty) return 0;
  udf_log_vol* lv = node->log_vol;
  if (!lv) return EINVAL;
  const uint32_t B = lv->lb_size;
  if (!lv->writable) {
    lock.unlock();
    // Nothing dirties a buffer of such a volume; writing it anyway would
    // change a volume that must stay as it is.
    udf_output(0, UDF_ERR, "write request from non writable file buffer?\n");
    return EROFS;
  }
  udf_node_alloc_guard alloc(node);
  udf_node_buf_guard buf_lock(node);

  const uint64_t size = node->attr.size;
  if (size <= udf_file_embed_room(node) && buf->file_block == 0) {
    embed_buffer(node, buf);
    return 0;
  }

  block_place place;
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    int error = move_to_blocks(node, buf, &place.node_changed);
    if (error) return error;
  }
  udf_merge_extents(&node->extents, B);
  place.start = uint64_t{buf->file_block} * B;
  place.len = udf_file_block_bytes(size, buf->file_block, B);
  if (place.len == 0) {
    // A buffer past the end holds no file data.
    udf_bufcache_mark_clean(node, buf);
    udf_bufcache_mark_allocated(node, buf);
    return 0;
  }
  int error = place_block(node, buf, &place);
  if (error) return error;

  // The write goes out from a copy, so that the cache can be used (and
  // this buffer written to) meanwhile; the buffer is clean afterwards only
  // when nothing changed it.
  std::vector<uint8_t> out = buf->data;
  std::vector<uint8_t> snapshot = buf->data;
  const uint32_t valid = buf->valid;
  // The entry must record the block's new place.  Marked while the locks
  // are held: once they are released the node may go away.
  if (place.node_changed) udf_node_mark_dirty(node);
  buf_lock.unlock();
  alloc.unlock();
  lock.unlock();

  const udf_wrcallback cb = udf_logvol_wrcallback(lv);
  error = write_logvol_sector(lv, place.vpart, place.lb, "File contents", out,
                              data_class, &cb);
  return finish_writeout(node, buf, place, out, snapshot, valid, error);
}
