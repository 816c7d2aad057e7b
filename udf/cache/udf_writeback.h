// The writeback thread of a buffer cache, and the sync requests it
// answers.
//
// One background thread per cache decides when the dirty buffers of that
// cache (udf_bufcache.h) go to the medium and when clean ones are dropped.  It
// sleeps on processing_cond and runs a pass when woken (buffer pressure, a
// sync request, a stop) or at least every UDF_BUFCACHE_IDLE_SECONDS when a
// kind is above its pass threshold.  A pass walks the data list and then
// the metadata list, oldest buffer first:
//   - a dirty buffer is written with the cache's writeout when its kind has
//     more than UDF_BUFCACHE_DIRTY_THRESHOLD dirty buffers or the pass
//     answers a sync request;
//   - after each buffer visited, while its kind has more than
//     UDF_BUFCACHE_EVICT_THRESHOLD buffers, the oldest clean buffer is
//     dropped (at most one per buffer visited); a pass that started
//     above that threshold drops on down to UDF_BUFCACHE_EVICT_LOW.
// A kind is walked only when it has more than UDF_BUFCACHE_PASS_THRESHOLD
// buffers or the pass answers a sync request.  The thread keeps its place
// in a list with a marker buffer while bufcache_lock is released around a
// write, and signals release_cond whenever it has released a buffer and
// after every pass.
//
// A buffer is written by one thread at a time: the pass skips a buffer
// that is being written (in_writeout) by udf_bufcache_write_owner, which
// writes one owner's buffers in the program's thread.
//
// A sync request is taken by the pass that starts after it: one that
// arrives while a pass is under way is answered by the next pass, never
// lost.  When no writeback thread runs (before the first mount, after the
// dismount that stopped it, or when it could not be started) a sync
// request runs the pass in the caller's thread, so that waiting for dirty
// buffers always ends.
#pragma once

#include "udf/cache/udf_bufcache.h"

// Starts the writeback thread of `bc`.  When udf_verbose is above 1 it
// returns once the thread has announced itself ("\tbufcache thread
// initialising\n"), so that message always comes before what the caller
// prints next; otherwise at once.  The thread runs with every signal
// blocked from its start: the program's signals go to the program's
// threads.  A thread that
// was started already prints "\tlogvol bufcache thread asked to start
// again; ignoring\n" on the error output and is left as it is.  Returns 0,
// or the error of the thread creation (the cache then works without a
// thread: see above).
// REQUIRES: bc not null; called from the program's thread.
int udf_start_bufcache_thread(udf_bufcache* bc);

// Prints "\tstopping bufcache thread\n" when udf_verbose is above 1; if
// the thread of `bc` runs, asks it for a last pass and to end ("\tbufcache
// thread joining\n", also above 1), and waits for it; clears
// thread_running.  Dirty buffers are not written unless a sync request
// came first.  A null `bc` (no cache) only prints.
// REQUIRES: called from the program's thread; no lock of the library held.
void udf_stop_bufcache_thread(udf_bufcache* bc)
    EXCLUDES(udf_bufcache_mutex());

// As udf_stop_bufcache_thread without any message, the thread's included:
// for the teardown of a cache (udf_bufcache_destroy).
// REQUIRES: bc not null; called from the program's thread; no lock of the
// library held.
void udf_end_bufcache_thread(udf_bufcache* bc) EXCLUDES(udf_bufcache_mutex());

// Asks for every dirty buffer of `bc` to be written: sets purge_requested
// and wakes the writeback thread, or, when no thread runs, runs that pass
// in the calling thread before returning.  `why` names the requester
// ("Sync node", "Sync logvol"); nothing prints it.  A null `bc` (no cache,
// so no dirty buffer) does nothing.
// REQUIRES: no lock of the library held.
void udf_bufcache_sync_request(udf_bufcache* bc, const char* why)
    EXCLUDES(udf_bufcache_mutex());

// As udf_bufcache_sync_request, and returns only once the pass that
// answers the request has ended: every buffer that was dirty at the call
// has then been written once (or has failed and stays dirty with its
// write-error flag).
// REQUIRES: called from the program's thread; no lock of the library held.
void udf_bufcache_sync(udf_bufcache* bc, const char* why)
    EXCLUDES(udf_bufcache_mutex());

// Writes the buffers of `owner` that are dirty at the call, in the calling
// thread, through its cache's writeout as a pass would ("dirty data buf" /
// 1 or "dirty metadata buf" / 2 by the owner's kind), with bufcache_lock
// released around each write and the buffer pinned (in_writeout)
// meanwhile.  One that the writeback thread is writing is waited for
// first, and written again only if it is still dirty then.  So a caller
// done with one node gets its data to the medium without a pass over the
// whole cache.  A buffer whose write fails stays dirty with its
// write-error flag (the owner's dirty_bufs says so).  A null owner, or an
// owner without a cache, is ignored.
// REQUIRES: no lock of the library held; called from the program's thread
// (the one that frees buffers).
void udf_bufcache_write_owner(udf_buf_owner* owner)
    EXCLUDES(udf_bufcache_mutex());
