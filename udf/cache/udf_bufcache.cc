// The buffer cache: see udf_bufcache.h.
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"
#include "udf/cache/udf_writeback.h"

#include <cerrno>
#include <cstdio>
#include <new>

const udf_lock_texts UDF_BUFCACHE_LOCK_TEXTS = {
    "locked as &udf_bufcache->bufcache_lock",
    "unlocked as &udf_bufcache->bufcache_lock"};
const udf_lock_texts UDF_BUF_MUTEX_TEXTS = {
    "locked as &udf_node->buf_mutex", "unlocked as &udf_node->buf_mutex"};

namespace {

constexpr const char BUFCACHE_LOCK_INIT[] =
    "initialised as &udf_bufcache->bufcache_lock";

// REQUIRES (for the four below): bc's bufcache_lock held.
udf_buf_list& hash_chain(udf_bufcache* bc, const udf_buf_owner* node,
                         uint32_t file_block) REQUIRES(udf_bufcache_mutex()) {
  // The sum is reduced modulo the table size, so consecutive blocks of a node fall in neighbouring
  // buckets, and different nodes can share one: key 2 with block 0 and key 1 with block 5 both sum
  // to 10. A search of the chain must therefore compare owner and block. Detaching computes the
  // bucket again, so neither the key nor file_block may change while a buffer is attached.
  uint32_t bucket =
      (node->buf_hash_key() * 5u + file_block) % UDF_BUFCACHE_HASH_SIZE;
  return bc->hash[bucket];
}

// Returned by reference because attach and detach change the count through it.
int& count_of(udf_bufcache* bc, udf_buf_kind kind)
    REQUIRES(udf_bufcache_mutex()) {
  return kind == UDF_BUF_DATA ? bc->data_bufs : bc->metadata_bufs;
}

int& dirty_count_of(udf_bufcache* bc, udf_buf_kind kind)
    REQUIRES(udf_bufcache_mutex()) {
  return kind == UDF_BUF_DATA ? bc->dirty_data_bufs : bc->dirty_metadata_bufs;
}

udf_buf_list& list_of(udf_bufcache* bc, udf_buf_kind kind)
    REQUIRES(udf_bufcache_mutex()) {
  return kind == UDF_BUF_DATA ? bc->data_list : bc->metadata_list;
}

int surplus_of(udf_buf_kind kind) {
  return kind == UDF_BUF_DATA ? UDF_BUFCACHE_DATA_SURPLUS
                              : UDF_BUFCACHE_METADATA_SURPLUS;
}

// Waits, with bufcache_lock released, until the kind's count is at its
// surplus limit or below.  A wait that could never end is cut short: when
// no writeback thread runs, or when a whole pass that began after the
// first request has ended without bringing the count down far enough (a
// pass visits every buffer and may drop one clean buffer per visit, so
// only buffers that stay dirty can keep the count up).
// REQUIRES: bc's bufcache_lock not held.
void wait_for_release(udf_bufcache* bc, udf_buf_kind kind)
    EXCLUDES(udf_bufcache_mutex()) {
  bool first = true;
  uint64_t enough_passes = 0;
  for (;;) {
    bool over, no_progress;
    {
      udf_bufcache_guard lock(bc);
      over = count_of(bc, kind) > surplus_of(kind);
      // A pass already running began before this request, so its end proves nothing. With
      // passes_done at 4, an idle thread has to reach 5, but a running pass makes the target 6.
      // The target is set once, on the first round; computing it again each time would move it out
      // of reach.
      if (first) enough_passes = bc->passes_done + (bc->pass_running ? 2 : 1);
      no_progress = bc->passes_done >= enough_passes;
    }
    if (!over || !bc->thread_running.load() || (!first && no_progress))
      return;
    first = false;
    // The guard's scope has ended, so bufcache_lock is free here and the writeback thread can take
    // it to release buffers. After the wait the loop counts again instead of relying on the wake
    // itself.
    udf_bufcache_wakeup(bc);
    udf_mutex_guard release(bc->release_mutex);
    udf_cond_wait(&bc->release_cond, &bc->release_mutex);
  }
}

}  // namespace

// ------------------------------------------------------------------ locks

// The guards take and release the lock of the cache they were given; the
// analysis knows it by the one name of every cache's lock (see
// udf_bufcache_mutex), which it cannot tie to `bc_`.
udf_bufcache_guard::udf_bufcache_guard(udf_bufcache* bc, const char* file,
                                       int line) NO_THREAD_SAFETY_ANALYSIS
    : bc_(bc) {
  lock(file, line);
}

// The caller may have unlocked early, so held_ decides whether there is still something to
// release. The note then carries the place of the last lock call.
udf_bufcache_guard::~udf_bufcache_guard() NO_THREAD_SAFETY_ANALYSIS {
  if (held_) unlock(file_, line_);
}

void udf_bufcache_guard::unlock(const char* file,
                                int line) NO_THREAD_SAFETY_ANALYSIS {
  // Noted while the mutex is still held, since the description is shared by all users of the lock;
  // after the unlock another thread could be writing its own note.
  udf_lock_note(&bc_->bufcache_lock_desc, 0, UDF_BUFCACHE_LOCK_TEXTS.unlocked,
                file, line);
  held_ = false;
  udf_mutex_unlock(&bc_->bufcache_lock);
}

void udf_bufcache_guard::lock(const char* file,
                              int line) NO_THREAD_SAFETY_ANALYSIS {
  udf_mutex_lock(&bc_->bufcache_lock);
  held_ = true;
  file_ = file;
  line_ = line;
  udf_lock_note(&bc_->bufcache_lock_desc, 1, UDF_BUFCACHE_LOCK_TEXTS.locked,
                file, line);
}

// The reverse of the guard: the caller must hold the lock, which is given up for this object's
// scope and taken back by the destructor, also on an early return. Whatever was read from the
// cache before may be out of date afterwards.
udf_bufcache_unlocked::udf_bufcache_unlocked(udf_bufcache* bc,
                                             const char* file, int line)
    NO_THREAD_SAFETY_ANALYSIS : bc_(bc), file_(file), line_(line) {
  udf_lock_note(&bc_->bufcache_lock_desc, 0, UDF_BUFCACHE_LOCK_TEXTS.unlocked,
                file_, line_);
  udf_mutex_unlock(&bc_->bufcache_lock);
}

udf_bufcache_unlocked::~udf_bufcache_unlocked() NO_THREAD_SAFETY_ANALYSIS {
  udf_mutex_lock(&bc_->bufcache_lock);
  udf_lock_note(&bc_->bufcache_lock_desc, 1, UDF_BUFCACHE_LOCK_TEXTS.locked,
                file_, line_);
}

// ------------------------------------------------------------ buffer lists

void udf_buf_list_append(udf_buf_list& list, udf_buf* buf,
                         udf_buf_link udf_buf::*link) {
  (buf->*link).next = nullptr;
  (buf->*link).prev = list.tail;
  if (list.tail)
    (list.tail->*link).next = buf;
  else
    list.head = buf;
  list.tail = buf;
}

void udf_buf_list_push_head(udf_buf_list& list, udf_buf* buf,
                            udf_buf_link udf_buf::*link) {
  (buf->*link).prev = nullptr;
  (buf->*link).next = list.head;
  if (list.head)
    (list.head->*link).prev = buf;
  else
    list.tail = buf;
  list.head = buf;
}

void udf_buf_list_insert_after(udf_buf_list& list, udf_buf* pos, udf_buf* buf,
                               udf_buf_link udf_buf::*link) {
  udf_buf* after = (pos->*link).next;
  (buf->*link).prev = pos;
  (buf->*link).next = after;
  (pos->*link).next = buf;
  if (after)
    (after->*link).prev = buf;
  else
    list.tail = buf;
}

// The buffer must be on this very list. One with both links null is taken for the sole element, so
// passing an unlisted buffer would set head and tail to null and lose the whole list.
void udf_buf_list_remove(udf_buf_list& list, udf_buf* buf,
                         udf_buf_link udf_buf::*link) {
  udf_buf_link& l = buf->*link;
  if (l.prev)
    (l.prev->*link).next = l.next;
  else
    list.head = l.next;
  if (l.next)
    (l.next->*link).prev = l.prev;
  else
    list.tail = l.prev;
  l.next = l.prev = nullptr;
}

// ------------------------------------------------------------------- cache

udf_bufcache* udf_bufcache_create(udf_writeout_fn writeout) {
  auto* bc = new (std::nothrow) udf_bufcache();
  if (!bc) return nullptr;
  bc->writeout = writeout;
  udf_mutex_init(&bc->bufcache_lock);
  UDF_LOCK_NOTE(&bc->bufcache_lock_desc, 0, BUFCACHE_LOCK_INIT);
  udf_mutex_init(&bc->processing_mutex);
  udf_cond_init(&bc->processing_cond);
  udf_mutex_init(&bc->release_mutex);
  udf_cond_init(&bc->release_cond);
  udf_mutex_init(&bc->start_mutex);
  udf_cond_init(&bc->start_cond);
  return bc;
}

int udf_bufcache_destroy(udf_bufcache* bc) {
  if (!bc) return 0;
  // Comes before the count is read and the cache deleted: a buffer freed during its write has
  // already left bufs_total, so a zero count alone does not show that the thread has finished with
  // it.
  udf_end_bufcache_thread(bc);
  bool empty;
  {
    // The inner scope makes the guard unlock before the delete below, as the mutex is part of the
    // cache.
    udf_bufcache_guard lock(bc);
    empty = bc->bufs_total == 0;
  }
  // The remaining buffers point back to the cache, so it stays allocated and the caller can try
  // again once they are freed.
  if (!empty) return EBUSY;
  delete bc;
  return 0;
}

udf_buf_kind udf_bufcache_kind(const udf_buf_owner* node) {
  return node->buf_kind();
}

int udf_bufcache_count(udf_bufcache* bc, udf_buf_kind kind) {
  return count_of(bc, kind);
}

int udf_bufcache_dirty_count(udf_bufcache* bc, udf_buf_kind kind) {
  return dirty_count_of(bc, kind);
}

void udf_bufcache_wakeup(udf_bufcache* bc) {
  // Set before the signal, so that a thread woken by it finds the request.
  bc->wakeup_requested.store(true);
  udf_cond_signal(&bc->processing_cond);
}

// Called with bufcache_lock held. The new buffer is zero-filled and counted in bufs_total, but it
// is on no list and has no file_block set here; the caller either attaches it or frees it.
int udf_bufcache_get_buf(udf_buf_owner* node, udf_buf** out) {
  *out = nullptr;
  if (!node || !node->buf_has_volume()) return EINVAL;
  udf_bufcache* bc = node->buf_cache();
  if (!bc) return EINVAL;
  udf_buf_kind kind = udf_bufcache_kind(node);
  // Passing this threshold asks for a pass; the call blocks only if the count is also above the
  // kind's surplus limit. The lock is dropped meanwhile, so a caller's earlier lookup may no
  // longer hold when this returns.
  if (count_of(bc, kind) > UDF_BUFCACHE_PASS_THRESHOLD) {
    udf_bufcache_unlocked unlocked(bc);
    udf_bufcache_wakeup(bc);
    wait_for_release(bc, kind);
  }

  uint32_t lb_size = node->buf_block_size();
  auto* buf = new (std::nothrow) udf_buf();
  if (!buf) return ENOMEM;
  // The vector reports lack of memory by throwing, which is turned into the error code here.
  // bufs_total has not been raised yet, so neither failure needs to undo a count.
  try {
    buf->data.assign(lb_size, 0);
  } catch (const std::bad_alloc&) {
    delete buf;
    return ENOMEM;
  }
  buf->cache = bc;
  buf->size = lb_size;
  buf->owner = node;
  bc->bufs_total++;
  *out = buf;
  return 0;
}

// Does not unlink anything, so an attached buffer must be detached first. Detaching keeps owner
// and dirty set, and they are needed here to correct the cache's dirty count: of two dirty data
// buffers, detaching and freeing one leaves dirty_data_bufs at 1.
void udf_bufcache_free_buf(udf_buf* buf) {
  udf_bufcache* bc = buf->cache;
  udf_buf_owner* node = buf->owner;
  if (node) {
    // A dirty buffer dropped with its node (or by a truncation that did
    // not clean it first) would otherwise stay in the dirty count for
    // good, and an unplaced one in the volume's awaiting-allocation bytes.
    if (buf->dirty) dirty_count_of(bc, udf_bufcache_kind(node))--;
    // Has to run before awaiting_alloc is cleared below, or the bytes would never be subtracted.
    udf_bufcache_mark_allocated(node, buf);
  }
  buf->owner = nullptr;
  buf->dirty = buf->awaiting_alloc = buf->write_error = false;
  bc->bufs_total--;
  // The thread is using the record with the lock released, so deleting it now would pull the data
  // from under the write. The total has already gone down.
  if (buf->in_writeout) {
    buf->free_deferred = true;  // the writeback thread frees it
    return;
  }
  delete buf;
}

// The buffer's file_block must be set, as it selects the chain. Duplicates are not checked: a
// second buffer for the same block would go to the chain's head and hide the first from lookups.
// Appending to the kind's list keeps it in order of attachment, oldest at the head.
void udf_bufcache_attach_buf(udf_buf_owner* node, udf_buf* buf) {
  udf_bufcache* bc = buf->cache;
  udf_buf_kind kind = udf_bufcache_kind(node);
  buf->owner = node;
  // The node keeps its head and tail as two separate fields, so they are copied into a list and
  // must be written back after the change.
  udf_buf_list bufs{node->bufs, node->bufs_tail};
  udf_buf_list_append(bufs, buf, &udf_buf::node_link);
  node->bufs = bufs.head;
  node->bufs_tail = bufs.tail;
  udf_buf_list_push_head(hash_chain(bc, node, buf->file_block), buf,
                         &udf_buf::hash_link);
  count_of(bc, kind)++;
  udf_buf_list_append(list_of(bc, kind), buf, &udf_buf::list_link);
}

void udf_bufcache_detach_buf(udf_buf_owner* node, udf_buf* buf) {
  udf_bufcache* bc = buf->cache;
  udf_buf_kind kind = udf_bufcache_kind(node);
  // Only the node's dirty count is lowered; the cache's waits for the free. Marking the buffer
  // clean after this would lower the node's count twice.
  if (buf->dirty) node->dirty_bufs--;
  udf_buf_list bufs{node->bufs, node->bufs_tail};
  udf_buf_list_remove(bufs, buf, &udf_buf::node_link);
  node->bufs = bufs.head;
  node->bufs_tail = bufs.tail;
  udf_buf_list_remove(hash_chain(bc, node, buf->file_block), buf,
                      &udf_buf::hash_link);
  count_of(bc, kind)--;
  udf_buf_list_remove(list_of(bc, kind), buf, &udf_buf::list_link);
}

int udf_bufcache_lookup_buf(udf_buf_owner* node, uint32_t file_block,
                            udf_buf** out) {
  *out = nullptr;
  udf_bufcache* bc = node->buf_cache();
  if (!bc) return 0;
  // A miss is not an error: the result is 0 as well, and the caller has to test the returned
  // pointer.
  for (udf_buf* b = hash_chain(bc, node, file_block).head; b;
       b = b->hash_link.next) {
    if (b->owner == node && b->file_block == file_block) {
      *out = b;
      break;
    }
  }
  return 0;
}

void udf_bufcache_mark_dirty(udf_buf_owner* node, udf_buf* buf) {
  // Dirtying a dirty buffer again must not count it twice, in the cache or in the node.
  if (buf->dirty) return;
  if (node->buf_embedded())
    udf_bufcache_mark_awaiting_allocation(node, buf);
  dirty_count_of(buf->cache, udf_bufcache_kind(node))++;
  buf->dirty = true;
  node->dirty_bufs++;
}

// Leaves awaiting_alloc alone; that state ends through udf_bufcache_mark_allocated.
void udf_bufcache_mark_clean(udf_buf_owner* node, udf_buf* buf) {
  if (!buf->dirty) return;
  dirty_count_of(buf->cache, udf_bufcache_kind(node))--;
  buf->dirty = false;
  node->dirty_bufs--;
}

void udf_bufcache_mark_awaiting_allocation(udf_buf_owner* node,
                                           udf_buf* buf) {
  // The flag lets each buffer add its block size once: with 2048-byte blocks, two waiting buffers
  // account for 4096 bytes however often they are marked. The subtraction uses the node's block
  // size again, so that must not change in between.
  if (buf->awaiting_alloc) return;
  node->buf_awaiting_space() += node->buf_block_size();
  if (std::atomic<uint64_t>* meta = node->buf_awaiting_metadata_space())
    *meta += node->buf_block_size();
  buf->awaiting_alloc = true;
}

void udf_bufcache_mark_allocated(udf_buf_owner* node, udf_buf* buf) {
  if (!buf->awaiting_alloc) return;
  node->buf_awaiting_space() -= node->buf_block_size();
  if (std::atomic<uint64_t>* meta = node->buf_awaiting_metadata_space())
    *meta -= node->buf_block_size();
  buf->awaiting_alloc = false;
}
