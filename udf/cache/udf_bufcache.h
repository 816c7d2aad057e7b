// The buffer cache: one process-wide cache of file and directory blocks.
//
// Every cached logical block of a node is a udf_buf.  Writes only fill
// buffers; the writeback thread (udf_writeback.h) decides when dirty
// buffers go to the medium and when clean ones are dropped, so that memory
// stays bounded.  Buffers are of two kinds by their node's ICB file type:
// data buffers belong to regular files (UDF_ICB_FILETYPE_RANDOMACCESS),
// metadata buffers to every other node.  Each kind has its own count,
// dirty count, list and limits (UDF_BUFCACHE_* below).
//
// The cache knows a node only as a udf_buf_owner: the fields it keeps for
// each node (its buffers and their lock), and the few questions it asks
// of the node (block size, kind, hash key, embedded data, the volume's
// count of bytes awaiting a place), which the node layer answers
// (udf/file/udf_node.h).
//
// A buffer lives from udf_bufcache_get_buf to udf_bufcache_free_buf; from
// attach to detach it is on its node's `bufs` list, in one hash chain and
// on its kind's list, and counted in its kind.  A dirty buffer is counted
// in its kind's dirty count from mark_dirty to mark_clean (or to its free).
//
// Locking.  udf_bufcache->bufcache_lock guards the whole record except the
// writeback thread's mutexes, conditions and flags; it is the outermost
// lock of the library and is taken before any node lock.  A node's
// buf_mutex guards the node's `bufs` list and is taken by the callers
// around attach, detach and walks of that list.  The lock helpers below
// keep each lock's description up to date.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/threads.h"

// ------------------------------------------------------------------ limits

enum : int {
  UDF_BUFCACHE_HASH_SIZE = 8192,
  // More than this many buffers of a kind: the writeback thread works on
  // that kind's list, and an allocation of that kind wakes it.
  UDF_BUFCACHE_PASS_THRESHOLD = 3199,
  // More than this many: clean buffers of the kind are dropped, oldest
  // first.
  UDF_BUFCACHE_EVICT_THRESHOLD = 3200,
  // A pass that starts dropping goes on down to this many, so that the
  // next pass is due only after some hundreds of new buffers (not after
  // every one, each pass walking the whole list).
  UDF_BUFCACHE_EVICT_LOW = 2687,
  // More than this many dirty buffers of a kind: dirty buffers met during
  // a pass are written out.
  UDF_BUFCACHE_DIRTY_THRESHOLD = 63,
  // More than this many buffers of a kind: an allocation waits until the
  // writeback thread has released some.
  UDF_BUFCACHE_DATA_SURPLUS = 9599,
  UDF_BUFCACHE_METADATA_SURPLUS = 4799,
  // The writeback thread re-checks its conditions at least this often.
  UDF_BUFCACHE_IDLE_SECONDS = 15,
};

// Buffer kinds.
enum udf_buf_kind : int { UDF_BUF_DATA = 0, UDF_BUF_METADATA = 1 };

// ------------------------------------------------------------------ records

struct udf_buf;

// The buffer cache's part of a node: the node's cached blocks with their
// lock, and the questions the cache asks of the node that owns them.  The
// node layer derives its node from it and answers the questions from its
// own fields, so that the cache never sees a node's other members.
struct udf_buf_owner {
  // Guards `bufs` and `bufs_tail`.  Taken after bufcache_lock.
  udf_mutex buf_mutex;
  udf_lock_desc buf_mutex_desc;
  udf_buf* bufs = nullptr;  // the owner's cached blocks, oldest first
  udf_buf* bufs_tail = nullptr;
  // Buffers of the owner that are dirty.  Changed by the buffer cache
  // under bufcache_lock; read without locks by the threads that wait for
  // the owner's data to reach the medium.
  std::atomic<int> dirty_bufs{0};

  // The owner's answers.  Each reads the owner's own fields as the cache
  // asks, under the locks the cache's caller holds then.
  // The key the owner's blocks are hashed by.
  virtual uint32_t buf_hash_key() const = 0;
  // Whether its buffers are data buffers (a regular file's) or metadata.
  virtual udf_buf_kind buf_kind() const = 0;
  // Whether the owner belongs to a volume, which gives its buffers their
  // block size and counts the bytes that await a place on the medium.
  virtual bool buf_has_volume() const = 0;
  // The volume's block size: the size of each buffer.
  // REQUIRES: buf_has_volume().
  virtual uint32_t buf_block_size() const = 0;
  // The volume's count of bytes of dirty blocks that have no place on the
  // medium yet (udf_bufcache_mark_awaiting_allocation).
  // REQUIRES: buf_has_volume().
  virtual std::atomic<uint64_t>& buf_awaiting_space() const = 0;
  // Whether the owner's data lies embedded in its entry: a block of it
  // that is dirtied has no place on the medium.
  virtual bool buf_embedded() const = 0;

  udf_buf_owner(const udf_buf_owner&) = delete;
  udf_buf_owner& operator=(const udf_buf_owner&) = delete;

 protected:
  udf_buf_owner() = default;
  ~udf_buf_owner() = default;
};

// Membership of one doubly linked buffer list.
struct udf_buf_link {
  udf_buf* next = nullptr;
  udf_buf* prev = nullptr;
};

// Head and tail of a buffer list.
struct udf_buf_list {
  udf_buf* head = nullptr;
  udf_buf* tail = nullptr;
};

// One cached logical block.  Created zeroed by udf_bufcache_get_buf;
// every member is guarded by bufcache_lock (the node link also by the
// owner's buf_mutex).
struct udf_buf {
  udf_buf_owner* owner = nullptr;  // the node the block belongs to
  uint32_t file_block = 0;    // block number within the file

  bool dirty = false;           // the data differs from the medium
  bool awaiting_alloc = false;  // no place on the medium yet; counted in
                                // the volume's await_alloc_space
  bool write_error = false;     // the last writeout failed

  // Set by the writeback thread while it writes this buffer with
  // bufcache_lock released.  A buffer freed meanwhile is only marked
  // `free_deferred` (it is already detached and uncounted) and the thread
  // frees it when the writeout returns; a writeout that finds
  // `free_deferred` set after retaking bufcache_lock must leave the buffer
  // alone.
  bool in_writeout = false;
  bool free_deferred = false;

  std::vector<uint8_t> data;  // the block, `size` bytes, zero-filled
  uint32_t size = 0;          // the owner's block size
  uint32_t valid = 0;         // bytes of the block holding file data

  udf_buf_link hash_link;  // in a hash chain
  udf_buf_link node_link;  // in the owner's `bufs`
  udf_buf_link list_link;  // in its kind's list
};

// List operations through one of a buffer's links (`&udf_buf::list_link`
// and the like).  The lists are guarded by the locks of their owners.
void udf_buf_list_append(udf_buf_list& list, udf_buf* buf,
                         udf_buf_link udf_buf::*link);
void udf_buf_list_push_head(udf_buf_list& list, udf_buf* buf,
                            udf_buf_link udf_buf::*link);
// Inserts buf right after `pos`, which is on the list.
void udf_buf_list_insert_after(udf_buf_list& list, udf_buf* pos, udf_buf* buf,
                               udf_buf_link udf_buf::*link);
void udf_buf_list_remove(udf_buf_list& list, udf_buf* buf,
                         udf_buf_link udf_buf::*link);

// Writes one dirty buffer to the medium: the file layer's writeout, called
// by the writeback thread as fn(owner, purpose text, data class, buffer)
// with no lock held ("dirty data buf" / 1 for data buffers, "dirty
// metadata buf" / 2 for metadata buffers).  It takes bufcache_lock and the
// node's locks itself, marks the buffer clean on success and leaves it
// dirty (with its write-error flag) on failure.  Returns 0 or an errno
// code, which the thread does not look at.
typedef int (*udf_writeout_fn)(udf_buf_owner* node, const char* what,
                               int data_class, udf_buf* buf);

// The writeout the writeback thread calls.  The file layer installs its
// writeout (udf_writeout_file_buffer) here before it dirties a buffer; while it is
// null the thread writes nothing and dirty buffers stay in memory.
// REQUIRES: changed only while the writeback thread is not running.
extern udf_writeout_fn udf_writeout_hook;

// The process-wide cache.  Created zeroed by udf_bufcache_init and freed
// by udf_bufcache_destroy once it holds nothing.
struct udf_bufcache {
  udf_buf_list hash[UDF_BUFCACHE_HASH_SIZE];  // new buffers at the head

  udf_mutex bufcache_lock;
  udf_lock_desc bufcache_lock_desc;

  // Guarded by bufcache_lock.
  int bufs_total = 0;  // buffers from creation to free
  int data_bufs = 0;   // attached buffers of each kind
  int metadata_bufs = 0;
  int dirty_data_bufs = 0;  // dirty buffers of each kind
  int dirty_metadata_bufs = 0;
  udf_buf_list data_list;  // attached buffers of each kind, oldest first
  udf_buf_list metadata_list;
  // Passes of the writeback thread: one is under way, and how many have
  // ended.  Waiters use them to tell whether a whole pass has run since
  // they asked.
  bool pass_running = false;
  uint64_t passes_done = 0;

  // The writeback thread.
  udf_thread_t thread_id{};
  udf_mutex processing_mutex;  // the thread sleeps on processing_cond
  udf_cond processing_cond;
  udf_mutex release_mutex;  // threads that wait for buffers to be
  udf_cond release_cond;    // released (and for passes) sleep here
  udf_mutex start_mutex;    // the start hand-over: the new thread sets
  udf_cond start_cond;      // `thread_started` once it has announced itself
  bool thread_started = false;  // guarded by start_mutex

  // Requests to the thread: written by the program's thread, read and
  // cleared by the writeback thread.
  std::atomic<bool> wakeup_requested{false};  // somebody asked for a pass
  std::atomic<bool> thread_exit{false};      // end after the next pass
  std::atomic<bool> purge_requested{false};  // next pass writes every
                                             // dirty buffer (a sync)
  // The writeback thread has been started (and not stopped).  Changed only
  // by the program's thread.
  std::atomic<bool> thread_running{false};
};

// The cache; null until udf_bufcache_init and after udf_bufcache_destroy.
extern struct udf_bufcache* udf_bufcache;

// ------------------------------------------------------------------ locks

// Take and release bufcache_lock, noting the operation and the caller's
// source file and line in the lock's description.
void udf_bufcache_lock_at(const char* file, int line);
void udf_bufcache_unlock_at(const char* file, int line);
#define UDF_BUFCACHE_LOCK() udf_bufcache_lock_at(__FILE__, __LINE__)
#define UDF_BUFCACHE_UNLOCK() udf_bufcache_unlock_at(__FILE__, __LINE__)

// The same for a node's buf_mutex.
// REQUIRES: bufcache_lock held when the caller also needs it (it is taken
// first).
void udf_node_buf_lock_at(udf_buf_owner* node, const char* file, int line);
void udf_node_buf_unlock_at(udf_buf_owner* node, const char* file,
                            int line);
#define UDF_NODE_BUF_LOCK(node) udf_node_buf_lock_at((node), __FILE__, __LINE__)
#define UDF_NODE_BUF_UNLOCK(node) \
  udf_node_buf_unlock_at((node), __FILE__, __LINE__)

// ------------------------------------------------------------------ cache

// Creates the process-wide cache.  A second call prints "reinit
// unix_init?\n" (the old name of this function: the message stays as
// programs have always printed it) on the error output and changes
// nothing.  Returns 0, or ENOMEM when the record cannot be allocated.
int udf_bufcache_init();

// Frees the cache when it holds no buffer and its writeback thread is not
// running, so that the next udf_bufcache_init starts a new one.  Returns
// 0 (also without a cache), or EBUSY when buffers or the thread are left
// (the cache is kept).  REQUIRES: no lock of the cache held.
int udf_bufcache_destroy();

// The kind of the buffers of `node` (its answer, buf_kind).
udf_buf_kind udf_bufcache_kind(const udf_buf_owner* node);

// Attached buffers and dirty buffers of a kind.
// REQUIRES: bufcache_lock held.
int udf_bufcache_count(udf_buf_kind kind);
int udf_bufcache_dirty_count(udf_buf_kind kind);

// Asks the writeback thread for a pass: sets wakeup_requested and signals
// processing_cond (kept when the thread is busy).
// REQUIRES: udf_bufcache_init has run.
void udf_bufcache_wakeup();

// A new zeroed buffer of the node's block size for `node`, not yet
// attached (owner `node`, file block 0, valid 0, flags clear), in *out;
// the caller owns it until it attaches or frees it.  When the node's kind
// has more than UDF_BUFCACHE_PASS_THRESHOLD buffers the writeback thread
// is woken, and while the kind is above its surplus limit the caller waits
// (with bufcache_lock released) until the thread has released buffers.
// The wait ends early when no writeback thread runs or when a whole pass
// could not bring the count down (every buffer dirty and unwritable): the
// buffer is then allocated above the limit.  Returns 0, EINVAL for a node
// without a volume (buf_has_volume), or ENOMEM (nothing handed out).
// REQUIRES: bufcache_lock held; no node lock held (the writeback thread
// takes node locks while the caller waits).
int udf_bufcache_get_buf(udf_buf_owner* node, udf_buf** out);

// Frees a buffer that is not attached: clears its owner and flags, lowers
// bufs_total.  A buffer that is still dirty leaves its kind's dirty count
// and one that still awaits allocation gives its block size back to the
// logical volume, so that dropping a node's unwritten buffers leaves the
// counts right.  A buffer the writeback thread is writing is freed by the
// thread when its writeout returns.
// REQUIRES: bufcache_lock held; buf detached.
void udf_bufcache_free_buf(udf_buf* buf);

// Sets buf's owner to `node`, appends it to node->bufs, inserts it at the
// head of its hash chain, counts it in its kind and appends it to its
// kind's list.
// REQUIRES: bufcache_lock and node->buf_mutex held; buf not attached.
void udf_bufcache_attach_buf(udf_buf_owner* node, udf_buf* buf);

// The reverse of attach.  When buf is dirty the node's dirty_bufs drops by
// one; its dirty flag and the kind's dirty count stay as they are.
// REQUIRES: bufcache_lock and node->buf_mutex held; buf attached to node.
void udf_bufcache_detach_buf(udf_buf_owner* node, udf_buf* buf);

// The attached buffer of `node` for `file_block` in *out, or null.
// Returns 0.
// REQUIRES: bufcache_lock held.
int udf_bufcache_lookup_buf(udf_buf_owner* node, uint32_t file_block,
                            udf_buf** out);

// Marks buf dirty, if it is not yet: a buffer of an embedded node
// (buf_embedded) is first marked awaiting allocation; the kind's
// dirty count and node->dirty_bufs go up.
// REQUIRES: bufcache_lock held (callers also hold node->buf_mutex).
void udf_bufcache_mark_dirty(udf_buf_owner* node, udf_buf* buf);

// Marks buf clean, if it is dirty: the kind's dirty count and
// node->dirty_bufs go down.
// REQUIRES: bufcache_lock held.
void udf_bufcache_mark_clean(udf_buf_owner* node, udf_buf* buf);

// Marks buf as having no place on the medium yet, if it is not marked:
// adds the block size to the volume's count (buf_awaiting_space).
// REQUIRES: bufcache_lock held.
void udf_bufcache_mark_awaiting_allocation(udf_buf_owner* node,
                                           udf_buf* buf);

// Clears that mark, if set, subtracting the block size again.
// REQUIRES: bufcache_lock held.
void udf_bufcache_mark_allocated(udf_buf_owner* node, udf_buf* buf);
