// The buffer cache: a cache of file and directory blocks.  Each library
// context has one (udf/mount/udf_context.h), and so do the default lists;
// a node reaches the cache of its volume through its answer buf_cache.
//
// Every cached logical block of a node is a udf_buf.  Writes only fill
// buffers; the writeback thread (udf_writeback.h) decides when dirty
// buffers go to the medium and when clean ones are dropped, so that memory
// stays bounded.  Buffers are of two kinds by their node's ICB file type:
// data buffers belong to regular files (UDF_ICB_FILETYPE_RANDOMACCESS),
// metadata buffers to every other node.  Each kind has its own count,
// dirty count, list and limits (UDF_BUFCACHE_* below), per cache.
//
// The cache knows a node only as a udf_buf_owner: the fields it keeps for
// each node (its buffers and their lock), and the few questions it asks
// of the node (its cache, block size, kind, hash key, embedded data, the
// volume's count of bytes awaiting a place), which the node layer answers
// (udf/file/udf_node.h).
//
// A buffer lives from udf_bufcache_get_buf to udf_bufcache_free_buf, in
// the cache of its owner at creation (udf_buf::cache); from attach to
// detach it is on its node's `bufs` list, in one hash chain and on its
// kind's list, and counted in its kind.  A dirty buffer is counted in its
// kind's dirty count from mark_dirty to mark_clean (or to its free).
//
// Locking.  A cache's bufcache_lock guards the whole record except the
// writeback thread's mutexes, conditions and flags; it is the outermost
// lock of the library and is taken before any node lock.  A node's
// buf_mutex guards the node's `bufs` list and is taken by the callers
// around attach, detach and walks of that list.  The guards below hold
// them and keep each lock's description up to date.  The thread-safety
// analysis knows the bufcache_lock of every cache by one name,
// udf_bufcache_mutex(): it checks that a cache's lock is held, not which
// one (a thread works on the buffers of one cache at a time, the cache of
// the node or buffer in hand).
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
struct udf_bufcache;

// The bufcache_lock of a cache, as the thread-safety analysis names it:
// the fields it guards, here and in the cache's callers, say
// GUARDED_BY(udf_bufcache_mutex()) and the functions that need it held
// REQUIRES(udf_bufcache_mutex()).  One name for the lock of whichever
// cache the code works on; the guards below tell the analysis they take
// and release it when they take and release a cache's lock.  Only named
// in annotations: it is declared, never called or defined.
struct CAPABILITY("mutex") udf_bufcache_lock_role {};
udf_bufcache_lock_role& udf_bufcache_mutex();

// The buffer cache's part of a node: the node's cached blocks with their
// lock, and the questions the cache asks of the node that owns them.  The
// node layer derives its node from it and answers the questions from its
// own fields, so that the cache never sees a node's other members.
struct udf_buf_owner {
  // Guards `bufs` and `bufs_tail`.  Taken after bufcache_lock.
  udf_mutex buf_mutex;
  udf_lock_desc buf_mutex_desc;
  // The owner's cached blocks, oldest first.
  udf_buf* bufs GUARDED_BY(buf_mutex) = nullptr;
  udf_buf* bufs_tail GUARDED_BY(buf_mutex) = nullptr;
  // Buffers of the owner that are dirty.  Changed by the buffer cache
  // under bufcache_lock; read without locks by the threads that wait for
  // the owner's data to reach the medium.
  std::atomic<int> dirty_bufs{0};

  // The owner's answers.  Each reads the owner's own fields as the cache
  // asks, under the locks the cache's caller holds then.
  // The cache its buffers live in: its volume's, or nullptr when it has
  // none (no volume, or a volume outside any cache).
  virtual udf_bufcache* buf_cache() const = 0;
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
  // The volume's count of those bytes that will be placed as metadata
  // apart from file data (in a metadata partition), raised and lowered
  // with buf_awaiting_space; null when the owner's blocks are not.
  // REQUIRES: buf_has_volume().
  virtual std::atomic<uint64_t>* buf_awaiting_metadata_space() const {
    return nullptr;
  }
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
  // The cache the buffer was made in (its owner's then); set by
  // udf_bufcache_get_buf and never changed, so read without a lock.
  udf_bufcache* cache = nullptr;
  // The node the block belongs to.
  udf_buf_owner* owner GUARDED_BY(udf_bufcache_mutex()) = nullptr;
  // Block number within the file.
  uint32_t file_block GUARDED_BY(udf_bufcache_mutex()) = 0;

  // The data differs from the medium.
  bool dirty GUARDED_BY(udf_bufcache_mutex()) = false;
  // No place on the medium yet; counted in the volume's await_alloc_space.
  bool awaiting_alloc GUARDED_BY(udf_bufcache_mutex()) = false;
  // The last writeout failed.
  bool write_error GUARDED_BY(udf_bufcache_mutex()) = false;

  // Set by the writeback thread while it writes this buffer with
  // bufcache_lock released.  A buffer freed meanwhile is only marked
  // `free_deferred` (it is already detached and uncounted) and the thread
  // frees it when the writeout returns; a writeout that finds
  // `free_deferred` set after retaking bufcache_lock must leave the buffer
  // alone.
  bool in_writeout GUARDED_BY(udf_bufcache_mutex()) = false;
  bool free_deferred GUARDED_BY(udf_bufcache_mutex()) = false;

  // The block, `size` bytes, zero-filled.
  std::vector<uint8_t> data GUARDED_BY(udf_bufcache_mutex());
  // The owner's block size.
  uint32_t size GUARDED_BY(udf_bufcache_mutex()) = 0;
  // Bytes of the block holding file data.
  uint32_t valid GUARDED_BY(udf_bufcache_mutex()) = 0;

  // In a hash chain, in the owner's `bufs`, in its kind's list.
  udf_buf_link hash_link GUARDED_BY(udf_bufcache_mutex());
  udf_buf_link node_link GUARDED_BY(udf_bufcache_mutex());
  udf_buf_link list_link GUARDED_BY(udf_bufcache_mutex());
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
// by the writeback thread of the buffer's cache as fn(owner, purpose
// text, data class, buffer) with no lock held ("dirty data buf" / 1 for
// data buffers, "dirty metadata buf" / 2 for metadata buffers).  It takes bufcache_lock and the
// node's locks itself, marks the buffer clean on success and leaves it
// dirty (with its write-error flag) on failure.  Returns 0 or an errno
// code, which the thread does not look at.
typedef int (*udf_writeout_fn)(udf_buf_owner* node, const char* what,
                               int data_class, udf_buf* buf);

// One cache.  Made by udf_bufcache_create and freed by
// udf_bufcache_destroy.
struct udf_bufcache {
  // The writeout its writeback thread calls, given at creation and never
  // changed (read without a lock); null: the thread writes nothing and
  // dirty buffers stay in memory.
  udf_writeout_fn writeout = nullptr;

  // New buffers at the head.  Guarded by bufcache_lock.
  udf_buf_list hash[UDF_BUFCACHE_HASH_SIZE] GUARDED_BY(udf_bufcache_mutex());

  udf_mutex bufcache_lock;
  udf_lock_desc bufcache_lock_desc;

  // Guarded by bufcache_lock.
  // Buffers from creation to free.
  int bufs_total GUARDED_BY(udf_bufcache_mutex()) = 0;
  // Attached buffers of each kind.
  int data_bufs GUARDED_BY(udf_bufcache_mutex()) = 0;
  int metadata_bufs GUARDED_BY(udf_bufcache_mutex()) = 0;
  // Dirty buffers of each kind.
  int dirty_data_bufs GUARDED_BY(udf_bufcache_mutex()) = 0;
  int dirty_metadata_bufs GUARDED_BY(udf_bufcache_mutex()) = 0;
  // Attached buffers of each kind, oldest first.
  udf_buf_list data_list GUARDED_BY(udf_bufcache_mutex());
  udf_buf_list metadata_list GUARDED_BY(udf_bufcache_mutex());
  // Passes of the writeback thread: one is under way, and how many have
  // ended.  Waiters use them to tell whether a whole pass has run since
  // they asked.
  bool pass_running GUARDED_BY(udf_bufcache_mutex()) = false;
  uint64_t passes_done GUARDED_BY(udf_bufcache_mutex()) = 0;

  // The writeback thread.
  udf_thread_t thread_id{};
  udf_mutex processing_mutex;  // the thread sleeps on processing_cond
  udf_cond processing_cond;
  udf_mutex release_mutex;  // threads that wait for buffers to be
  udf_cond release_cond;    // released (and for passes) sleep here
  udf_mutex start_mutex;    // the start hand-over: the new thread sets
  udf_cond start_cond;      // `thread_started` once it has announced itself
  bool thread_started GUARDED_BY(start_mutex) = false;
  // The start waits for the announcement, which is printed then only:
  // udf_verbose is the program's thread's to change once the start has
  // returned, so the thread does not look at it for that line.
  bool thread_announces GUARDED_BY(start_mutex) = false;

  // Requests to the thread: written by the program's thread, read and
  // cleared by the writeback thread.
  std::atomic<bool> wakeup_requested{false};  // somebody asked for a pass
  std::atomic<bool> thread_exit{false};      // end after the next pass
  std::atomic<bool> purge_requested{false};  // next pass writes every
                                             // dirty buffer (a sync)
  // The thread ends without its closing message (udf_end_bufcache_thread).
  std::atomic<bool> quiet_exit{false};
  // The writeback thread has been started (and not stopped).  Changed only
  // by the program's thread.
  std::atomic<bool> thread_running{false};
};

// ------------------------------------------------------------------ locks

// The texts the guards note in the lock descriptions.
extern const udf_lock_texts UDF_BUFCACHE_LOCK_TEXTS;
extern const udf_lock_texts UDF_BUF_MUTEX_TEXTS;

// Holds the bufcache_lock of `bc` (of the owner's cache, buf_cache) for
// its lifetime (unlock() and lock() release and take it again in
// between), noting each operation and the caller's source file and line
// in the lock's description.
// REQUIRES: bc (the owner's cache) not null.
class SCOPED_CAPABILITY udf_bufcache_guard {
 public:
  explicit udf_bufcache_guard(udf_bufcache* bc,
                              const char* file = __builtin_FILE(),
                              int line = __builtin_LINE())
      ACQUIRE(udf_bufcache_mutex());
  explicit udf_bufcache_guard(const udf_buf_owner* owner,
                              const char* file = __builtin_FILE(),
                              int line = __builtin_LINE())
      ACQUIRE(udf_bufcache_mutex()) NO_THREAD_SAFETY_ANALYSIS
      : udf_bufcache_guard(owner->buf_cache(), file, line) {}
  ~udf_bufcache_guard() RELEASE();
  void unlock(const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) RELEASE();
  void lock(const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) ACQUIRE();
  udf_bufcache_guard(const udf_bufcache_guard&) = delete;
  udf_bufcache_guard& operator=(const udf_bufcache_guard&) = delete;

 private:
  udf_bufcache* bc_;
  bool held_ = false;
  const char* file_;  // where it was last taken
  int line_;
};

// Releases the bufcache_lock of `bc` (of the owner's cache), which the
// caller holds, for its lifetime and takes it again when it ends, also
// when an exception ends it: for a function that needs the lock held and
// lets it go around a wait or a write.
class udf_bufcache_unlocked {
 public:
  explicit udf_bufcache_unlocked(udf_bufcache* bc,
                                 const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE())
      RELEASE(udf_bufcache_mutex());
  explicit udf_bufcache_unlocked(const udf_buf_owner* owner,
                                 const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE())
      RELEASE(udf_bufcache_mutex()) NO_THREAD_SAFETY_ANALYSIS
      : udf_bufcache_unlocked(owner->buf_cache(), file, line) {}
  ~udf_bufcache_unlocked() ACQUIRE(udf_bufcache_mutex());
  udf_bufcache_unlocked(const udf_bufcache_unlocked&) = delete;
  udf_bufcache_unlocked& operator=(const udf_bufcache_unlocked&) = delete;

 private:
  udf_bufcache* bc_;
  const char* file_;
  int line_;
};

// Holds a node's buf_mutex, as udf_bufcache_guard holds bufcache_lock.
// REQUIRES: bufcache_lock, when the caller needs it too, taken first.
class SCOPED_CAPABILITY udf_node_buf_guard {
 public:
  explicit udf_node_buf_guard(udf_buf_owner* node,
                              const char* file = __builtin_FILE(),
                              int line = __builtin_LINE())
      ACQUIRE(node->buf_mutex)
      : g_(node->buf_mutex, &node->buf_mutex_desc, &UDF_BUF_MUTEX_TEXTS,
           file, line) {}
  ~udf_node_buf_guard() RELEASE() {}
  void unlock(const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) RELEASE() {
    g_.unlock(file, line);
  }
  void lock(const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) ACQUIRE() {
    g_.lock(file, line);
  }

 private:
  udf_mutex_guard g_;
};

// ------------------------------------------------------------------ cache

// A new, empty cache whose writeback thread writes dirty buffers with
// `writeout` (see udf_writeout_fn; null: it writes none), owned by the
// caller; the thread is not started (udf_start_bufcache_thread).  Returns
// nullptr when out of memory.
udf_bufcache* udf_bufcache_create(udf_writeout_fn writeout);

// Stops the writeback thread of `bc` if it runs (without the messages of
// udf_stop_bufcache_thread) and frees the cache when it holds no buffer.
// Returns 0 (also for nullptr), or EBUSY when buffers are left (the cache
// is kept, its thread stopped).
// REQUIRES: no lock of the cache held; called from the program's thread.
int udf_bufcache_destroy(udf_bufcache* bc);

// The kind of the buffers of `node` (its answer, buf_kind).
udf_buf_kind udf_bufcache_kind(const udf_buf_owner* node);

// Attached buffers and dirty buffers of a kind in `bc`.
// REQUIRES: bc's bufcache_lock held.
int udf_bufcache_count(udf_bufcache* bc, udf_buf_kind kind)
    REQUIRES(udf_bufcache_mutex());
int udf_bufcache_dirty_count(udf_bufcache* bc, udf_buf_kind kind)
    REQUIRES(udf_bufcache_mutex());

// Asks the writeback thread of `bc` for a pass: sets wakeup_requested and
// signals processing_cond (kept when the thread is busy).
void udf_bufcache_wakeup(udf_bufcache* bc);

// A new zeroed buffer of the node's block size for `node` in the node's
// cache, not yet attached (owner `node`, file block 0, valid 0, flags
// clear), in *out; the caller owns it until it attaches or frees it.  When the node's kind
// has more than UDF_BUFCACHE_PASS_THRESHOLD buffers the writeback thread
// is woken, and while the kind is above its surplus limit the caller waits
// (with bufcache_lock released) until the thread has released buffers.
// The wait ends early when no writeback thread runs or when a whole pass
// could not bring the count down (every buffer dirty and unwritable): the
// buffer is then allocated above the limit.  Returns 0, EINVAL for a node
// without a volume (buf_has_volume) or a cache (buf_cache), or ENOMEM
// (nothing handed out).
// REQUIRES: the node's cache's bufcache_lock held; no node lock held (the
// writeback thread takes node locks while the caller waits).
int udf_bufcache_get_buf(udf_buf_owner* node, udf_buf** out)
    REQUIRES(udf_bufcache_mutex());

// Frees a buffer that is not attached: clears its owner and flags, lowers
// bufs_total.  A buffer that is still dirty leaves its kind's dirty count
// and one that still awaits allocation gives its block size back to the
// logical volume, so that dropping a node's unwritten buffers leaves the
// counts right.  A buffer the writeback thread is writing is freed by the
// thread when its writeout returns.
// REQUIRES: the bufcache_lock of buf's cache held; buf detached.
void udf_bufcache_free_buf(udf_buf* buf) REQUIRES(udf_bufcache_mutex());

// Sets buf's owner to `node`, appends it to node->bufs, inserts it at the
// head of its hash chain, counts it in its kind and appends it to its
// kind's list, all in buf's cache.
// REQUIRES: bufcache_lock and node->buf_mutex held; buf not attached; buf
// made in the node's cache.
void udf_bufcache_attach_buf(udf_buf_owner* node, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex(), node->buf_mutex);

// The reverse of attach.  When buf is dirty the node's dirty_bufs drops by
// one; its dirty flag and the kind's dirty count stay as they are.
// REQUIRES: bufcache_lock and node->buf_mutex held; buf attached to node.
void udf_bufcache_detach_buf(udf_buf_owner* node, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex(), node->buf_mutex);

// The attached buffer of `node` for `file_block` in *out, or null.
// Returns 0.
// REQUIRES: the node's cache's bufcache_lock held.
int udf_bufcache_lookup_buf(udf_buf_owner* node, uint32_t file_block,
                            udf_buf** out) REQUIRES(udf_bufcache_mutex());

// Marks buf dirty, if it is not yet: a buffer of an embedded node
// (buf_embedded) is first marked awaiting allocation; the kind's
// dirty count and node->dirty_bufs go up.
// REQUIRES: bufcache_lock held (callers also hold node->buf_mutex, and
// the lock the owner's buf_embedded answer reads under: a node's
// alloc_mutex).
void udf_bufcache_mark_dirty(udf_buf_owner* node, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex());

// Marks buf clean, if it is dirty: the kind's dirty count and
// node->dirty_bufs go down.
// REQUIRES: bufcache_lock held.
void udf_bufcache_mark_clean(udf_buf_owner* node, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex());

// Marks buf as having no place on the medium yet, if it is not marked:
// adds the block size to the volume's count (buf_awaiting_space).
// REQUIRES: bufcache_lock held.
void udf_bufcache_mark_awaiting_allocation(udf_buf_owner* node,
                                           udf_buf* buf)
    REQUIRES(udf_bufcache_mutex());

// Clears that mark, if set, subtracting the block size again.
// REQUIRES: bufcache_lock held.
void udf_bufcache_mark_allocated(udf_buf_owner* node, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex());
