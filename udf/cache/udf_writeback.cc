// The writeback thread of the buffer cache: see udf_writeback.h.
#include "udf/cache/udf_writeback.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/output.h"
#include "udf/cache/udf_bufcache.h"

namespace {

// Data classes handed to the writeout: file contents and directory data.
enum : int { WRITEOUT_CLASS_DATA = 1, WRITEOUT_CLASS_METADATA = 2 };

// The fields of one kind in the cache, all guarded by bufcache_lock.
struct kind_pass_info {
  udf_buf_kind kind;
  udf_buf_list* list PT_GUARDED_BY(udf_bufcache_mutex());
  int* count PT_GUARDED_BY(udf_bufcache_mutex());
  int* dirty_count PT_GUARDED_BY(udf_bufcache_mutex());
  const char* what;  // purpose text of the writeout
  int data_class;
  const char* no_owner_warning;
};

kind_pass_info pass_info(udf_bufcache* bc, udf_buf_kind kind) {
  if (kind == UDF_BUF_DATA)
    return {kind,
            &bc->data_list,
            &bc->data_bufs,
            &bc->dirty_data_bufs,
            "dirty data buf",
            WRITEOUT_CLASS_DATA,
            "\n\nWARNING: got a NULL udf_node freeing dataspace\n"};
  return {kind,
          &bc->metadata_list,
          &bc->metadata_bufs,
          &bc->dirty_metadata_bufs,
          "dirty metadata buf",
          WRITEOUT_CLASS_METADATA,
          "\n\nWARNING: got a NULL udf_node freeing METAspace\n"};
}

// Writes one dirty buffer through the cache's writeout with bufcache_lock
// released.  The buffer is pinned (in_writeout) meanwhile; when its owner
// freed it during the write it is freed here.  Buffers without an owner,
// buffers another thread is writing (udf_bufcache_write_owner), and every
// buffer while no writeout is installed, are left dirty.  Returns whether
// the buffer is still there and clean.
// REQUIRES: bufcache_lock held; it is held again on return.
bool write_one(udf_bufcache* bc, const kind_pass_info& info, udf_buf* buf)
    REQUIRES(udf_bufcache_mutex()) {
  udf_writeout_fn writeout = bc->writeout;
  udf_buf_owner* owner = buf->owner;
  if (!writeout || !owner || buf->in_writeout) return false;
  buf->in_writeout = true;
  {
    udf_bufcache_unlocked unlocked(bc);
    udf_cond_signal(&bc->release_cond);
    writeout(owner, info.what, info.data_class, buf);
  }
  buf->in_writeout = false;
  if (buf->free_deferred) {
    delete buf;
    return false;
  }
  return !buf->dirty;
}

// Drops the oldest clean buffer of the kind, if there is one, and lets
// waiting allocators re-test.  A listed buffer without an owner cannot be
// detached: it is reported (once per pass) and left in place.
// Returns whether a buffer was dropped.
// REQUIRES: bufcache_lock held; it is held again on return.
bool drop_one_clean(udf_bufcache* bc, const kind_pass_info& info,
                    const udf_buf* marker, bool* warned)
    REQUIRES(udf_bufcache_mutex()) {
  udf_buf* victim = nullptr;
  for (udf_buf* b = info.list->head; b; b = b->list_link.next) {
    if (b == marker || b->dirty) continue;
    if (!b->owner) {
      if (!*warned) udf_output(0, UDF_ERR, "%s\n", info.no_owner_warning);
      *warned = true;
      continue;
    }
    victim = b;
    break;
  }
  if (!victim) return false;
  udf_buf_owner* node = victim->owner;
  {
    udf_node_buf_guard buf_lock(node);
    udf_bufcache_detach_buf(node, victim);
  }
  udf_bufcache_free_buf(victim);
  {
    udf_bufcache_unlocked unlocked(bc);
    udf_cond_signal(&bc->release_cond);
  }
  return true;
}

// Walks one kind's list from its oldest buffer, keeping its place with
// `marker` while the lock is released.  Once a search for a clean buffer
// has found none, the pass searches again only after one of its own writes
// has left a buffer clean: a list of buffers that stay dirty (every write
// failing) would otherwise be searched whole after every buffer visited.
// Buffers that the program's thread cleans or adds meanwhile wait for the
// next pass.  The walk ends early once neither a write nor a drop can
// happen any more: the counts change only while the lock is released,
// which only a write or a drop does, so the rest of the walk would only
// move the marker (over the whole list, on every wakeup of a reader that
// keeps the count just above the threshold).
// REQUIRES: bufcache_lock held; it is held again on return.
void kind_pass(udf_bufcache* bc, const kind_pass_info& info, udf_buf* marker,
               bool purge) REQUIRES(udf_bufcache_mutex()) {
  bool warned = false;
  bool clean_left = true;  // a search may find a clean buffer
  const int evict_above = *info.count > UDF_BUFCACHE_EVICT_THRESHOLD
                              ? UDF_BUFCACHE_EVICT_LOW
                              : UDF_BUFCACHE_EVICT_THRESHOLD;
  udf_buf_list_push_head(*info.list, marker, &udf_buf::list_link);
  for (;;) {
    udf_buf* buf = marker->list_link.next;
    if (!buf) break;
    if (!purge && *info.dirty_count <= UDF_BUFCACHE_DIRTY_THRESHOLD &&
        (*info.count <= evict_above || !clean_left))
      break;
    udf_buf_list_remove(*info.list, marker, &udf_buf::list_link);
    udf_buf_list_insert_after(*info.list, buf, marker, &udf_buf::list_link);
    if (buf->dirty &&
        (*info.dirty_count > UDF_BUFCACHE_DIRTY_THRESHOLD || purge) &&
        write_one(bc, info, buf))  // buf may be gone afterwards
      clean_left = true;
    if (*info.count > evict_above && clean_left)
      clean_left = drop_one_clean(bc, info, marker, &warned);
  }
  udf_buf_list_remove(*info.list, marker, &udf_buf::list_link);
}

// One pass over both lists.  The sync request is taken at the start, so a
// request that arrives during the pass stays for the next one.
// REQUIRES: no lock of the library held; not run by two threads at once.
void run_pass(udf_bufcache* bc, udf_buf* marker)
    EXCLUDES(udf_bufcache_mutex()) {
  bc->wakeup_requested.store(false);
  udf_bufcache_guard lock(bc);
  bc->pass_running = true;
  bool purge = bc->purge_requested.exchange(false);
  if (bc->data_bufs > UDF_BUFCACHE_PASS_THRESHOLD || purge)
    kind_pass(bc, pass_info(bc, UDF_BUF_DATA), marker, purge);
  if (bc->metadata_bufs > UDF_BUFCACHE_PASS_THRESHOLD || purge)
    kind_pass(bc, pass_info(bc, UDF_BUF_METADATA), marker, purge);
  bc->pass_running = false;
  bc->passes_done++;
}

// Whether the thread has something to do after an idle wait.
bool pass_wanted(udf_bufcache* bc) EXCLUDES(udf_bufcache_mutex()) {
  if (bc->wakeup_requested.load() || bc->purge_requested.load() ||
      bc->thread_exit.load())
    return true;
  udf_bufcache_guard lock(bc);
  return bc->data_bufs > UDF_BUFCACHE_PASS_THRESHOLD ||
         bc->metadata_bufs > UDF_BUFCACHE_PASS_THRESHOLD;
}

// Sleeps until woken or for UDF_BUFCACHE_IDLE_SECONDS, after letting
// waiting allocators and syncs re-test.
void idle_wait(udf_bufcache* bc) {
  udf_timespec deadline{0, 0};
  udf_clock_gettime(&deadline);  // on failure the wait is bounded anyway
  deadline.tv_sec += UDF_BUFCACHE_IDLE_SECONDS;
  udf_cond_signal(&bc->release_cond);
  udf_mutex_guard processing(bc->processing_mutex);
  udf_cond_timedwait(&bc->processing_cond, &bc->processing_mutex, &deadline);
}

// The thread of the cache `arg`.
void* writeback_thread(void* arg) {
  auto* bc = static_cast<udf_bufcache*>(arg);
  udf_buf marker{};  // keeps the thread's place in a list; never counted

  {
    udf_mutex_guard start(bc->start_mutex);
    if (bc->thread_announces)
      udf_output(2, UDF_OUT, "\tbufcache thread initialising\n");
    bc->thread_started = true;
    udf_cond_signal(&bc->start_cond);
  }

  bool pass = bc->thread_exit.load();
  for (;;) {
    if (pass) {
      run_pass(bc, &marker);
      if (bc->thread_exit.load()) {
        if (!bc->quiet_exit.load())
          udf_output(2, UDF_OUT, "\tbufcache thread joining\n");
        return nullptr;
      }
    }
    idle_wait(bc);
    pass = pass_wanted(bc);
  }
}

// Asks the thread of `bc`, if it runs, for a last pass and to end, and
// waits for it; `quiet`: it ends without its message.
void end_thread(udf_bufcache* bc, bool quiet) {
  if (bc->thread_running.load()) {
    bc->quiet_exit.store(quiet);
    bc->wakeup_requested.store(true);
    bc->thread_exit.store(true);
    udf_cond_signal(&bc->processing_cond);
    udf_thread_join(bc->thread_id);
  }
  bc->thread_running.store(false);
}

}  // namespace

int udf_start_bufcache_thread(udf_bufcache* bc) {
  if (bc->thread_running.load()) {
    udf_output(0, UDF_ERR,
               "\tlogvol bufcache thread asked to start again; ignoring\n");
    return 0;
  }
  // A thread stopped earlier left its exit request behind; the new one
  // must not end after its first pass.
  bc->thread_exit.store(false);
  const bool announce = udf_verbose > 1;
  {
    udf_mutex_guard start(bc->start_mutex);
    bc->thread_started = false;
    bc->thread_announces = announce;
  }

  bc->thread_running.store(true);
  // The program's signals are the program's thread's to take: a handler
  // run in the writeback thread would not end a wait of that thread.  The
  // new thread inherits this thread's mask, every signal blocked, from
  // its first instruction on.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  int error =
      udf_thread_create(&bc->thread_id, nullptr, writeback_thread, bc);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) {
    bc->thread_running.store(false);
    return error > 0 ? error : ENOMEM;
  }

  // Its announcement comes before what the caller prints next: only when
  // it is printed is it waited for (instead of sleeping).  Otherwise the
  // caller goes on while the thread is scheduled, which on a busy machine
  // can take longer than the whole mount.  Nothing else waits for the
  // thread to run: a wakeup sent before it waits is kept for its first
  // wait (udf_cond).
  if (!announce) return 0;
  udf_mutex_guard start(bc->start_mutex);
  while (!bc->thread_started)
    udf_cond_wait(&bc->start_cond, &bc->start_mutex);
  return 0;
}

void udf_stop_bufcache_thread(udf_bufcache* bc) {
  udf_output(2, UDF_OUT, "\tstopping bufcache thread\n");
  if (bc) end_thread(bc, false);
}

void udf_end_bufcache_thread(udf_bufcache* bc) { end_thread(bc, true); }

void udf_bufcache_sync_request(udf_bufcache* bc, const char* /*why*/) {
  if (!bc) return;
  bc->purge_requested.store(true);
  if (!bc->thread_running.load()) {
    udf_buf marker{};
    run_pass(bc, &marker);
    return;
  }
  udf_bufcache_wakeup(bc);
}

void udf_bufcache_sync(udf_bufcache* bc, const char* why) {
  if (!bc) return;
  if (!bc->thread_running.load()) {
    udf_bufcache_sync_request(bc, why);
    return;
  }
  // The first pass to start after the request takes it: the next one, or
  // the one after the pass under way.
  uint64_t answered;
  {
    udf_bufcache_guard lock(bc);
    answered = bc->passes_done + (bc->pass_running ? 2 : 1);
    bc->purge_requested.store(true);
  }
  udf_bufcache_wakeup(bc);
  for (;;) {
    {
      udf_bufcache_guard lock(bc);
      if (bc->passes_done >= answered) return;
    }
    udf_mutex_guard release(bc->release_mutex);
    udf_cond_wait(&bc->release_cond, &bc->release_mutex);
  }
}

void udf_bufcache_write_owner(udf_buf_owner* owner) {
  udf_bufcache* bc = owner ? owner->buf_cache() : nullptr;
  if (!bc) return;
  const kind_pass_info info = pass_info(bc, udf_bufcache_kind(owner));
  udf_bufcache_guard lock(bc);
  // The blocks first: a buffer is found again by its block after each
  // write, for the lock was released meanwhile.
  std::vector<uint32_t> blocks;
  {
    udf_node_buf_guard buf_lock(owner);
    for (udf_buf* b = owner->bufs; b; b = b->node_link.next)
      if (b->dirty) blocks.push_back(b->file_block);
  }
  for (uint32_t block : blocks) {
    for (;;) {
      udf_buf* buf = nullptr;
      udf_bufcache_lookup_buf(owner, block, &buf);
      udf_writeout_fn writeout = bc->writeout;
      if (!buf || !buf->dirty || !writeout) break;
      if (buf->in_writeout) {
        // The writeback thread is writing it; it may be clean afterwards.
        udf_bufcache_unlocked unlocked(bc);
        udf_sleep_us(100);
        continue;
      }
      buf->in_writeout = true;
      {
        udf_bufcache_unlocked unlocked(bc);
        writeout(owner, info.what, info.data_class, buf);
      }
      buf->in_writeout = false;
      if (buf->free_deferred) delete buf;
      break;
    }
  }
}
