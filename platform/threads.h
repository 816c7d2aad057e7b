// Threads, locks and conditions of the UDF library.
//
// The library runs in at most two threads (the program's and the buffer
// cache's writeback thread) and uses nothing else of the host's
// threading than what is declared here:
//
//  - udf_mutex: one word, -1 not yet initialised (the first operation
//    that meets it makes it 0), 0 free, 1 held.  No owner, no recursion,
//    no queue; a lock attempt never fails.  A contended lock sleeps on
//    the word until it is released instead of polling it.
//  - udf_lock_desc: the description of a lock's last operation (held,
//    text, module, line) that the library writes next to its described
//    locks and nothing reads; it is there for a debugger.
//  - udf_cond: a condition that wakes one waiter per signal and keeps one
//    signal that found nobody waiting, so the next wait returns at once
//    (one kept signal at most).
//  - udf_thread_*: create with a stack size, exit, join.
//
// Lock order used throughout the library (a lock may be taken while the
// ones before it are held, never the other way round):
//   bufcache_lock -> a node's alloc_mutex
//   -> a metadata mapping's meta_grow_mutex (the metadata files' own
//   alloc_mutex after it) -> the node's buf_mutex
//   -> a logical volume's space_load_mutex
//   -> partition_space_mutex (or dirty_nodes_mutex) -> session_cache_lock.
// The analysis orders only locks of one record: a node's alloc_mutex is
// declared ACQUIRED_BEFORE its buf_mutex, which -Wthread-safety-beta
// checks; the other steps of the order stay in this comment.
//
// udf_mutex is a capability of Clang's thread-safety analysis
// (platform/thread_annotations.h): fields name their lock with GUARDED_BY,
// functions that need one held say REQUIRES, and locks are held by scoped
// guards (udf_mutex_guard and the per-lock guards built on it), so that
// neither an early return nor an exception can leave one held.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread_annotations.h"

// ---------------------------------------------------------------- mutex

inline constexpr int UDF_MUTEX_UNSET = -1;
inline constexpr int UDF_MUTEX_FREE = 0;
inline constexpr int UDF_MUTEX_HELD = 1;

struct CAPABILITY("mutex") udf_mutex {
  std::atomic<int> word{UDF_MUTEX_UNSET};

  udf_mutex() = default;
  explicit udf_mutex(int initial) : word(initial) {}
  udf_mutex(const udf_mutex&) = delete;
  udf_mutex& operator=(const udf_mutex&) = delete;
};

// Sets the word to free.  Always returns 0.
// REQUIRES: nobody holds or waits for the mutex.
int udf_mutex_init(udf_mutex* m);

// Takes the mutex, waiting as long as another thread holds it.  A word
// of -1 is initialised first.  Always returns 0.
// REQUIRES: the caller does not hold m (there is no recursion).
int udf_mutex_lock(udf_mutex* m) ACQUIRE(m);

// Releases the mutex and wakes a thread waiting for it.  Always returns 0.
// REQUIRES: the caller holds m.
int udf_mutex_unlock(udf_mutex* m) RELEASE(m);

// ----------------------------------------------------- lock description

// The last operation on a described lock.  `text` and `module` point at
// static texts.
struct udf_lock_desc {
  int held = 0;
  const char* text = nullptr;
  const char* module = nullptr;
  int line = 0;
};

// Records an operation in a lock description: `held` 1 after a lock,
// 0 after init and unlock; `text` the lock's text for that operation.
inline void udf_lock_note(udf_lock_desc* d, int held, const char* text,
                          const char* module, int line) {
  d->held = held;
  d->text = text;
  d->module = module;
  d->line = line;
}

// Notes an operation with the calling source file and line.
#define UDF_LOCK_NOTE(desc, held, text) \
  udf_lock_note((desc), (held), (text), __FILE__, __LINE__)

// What a described lock notes when it is taken and when it is released
// ("locked as &udf_node->alloc_mutex", "unlocked as ...").
struct udf_lock_texts {
  const char* locked;
  const char* unlocked;
};

// ---------------------------------------------------------------- guard

// Holds a mutex from its construction to its destruction.  unlock()
// releases it early and lock() takes it again (around a wait, or a call
// that must run without it); the destructor releases it only when held.
// A described guard also notes every lock and unlock in the lock's
// description, with the source file and line of the guard's creation,
// unlock or lock (the caller's, through the default arguments).
class SCOPED_CAPABILITY udf_mutex_guard {
 public:
  explicit udf_mutex_guard(udf_mutex& m) ACQUIRE(m) : m_(&m) { take(); }
  udf_mutex_guard(udf_mutex& m, udf_lock_desc* desc,
                  const udf_lock_texts* texts,
                  const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) ACQUIRE(m)
      : m_(&m), desc_(desc), texts_(texts) {
    take(file, line);
  }
  ~udf_mutex_guard() RELEASE() {
    if (held_) release(file_, line_);
  }
  udf_mutex_guard(const udf_mutex_guard&) = delete;
  udf_mutex_guard& operator=(const udf_mutex_guard&) = delete;

  // Releases the mutex.  REQUIRES: held by this guard.
  void unlock(const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) RELEASE() {
    release(file, line);
  }
  // Takes the mutex again.  REQUIRES: released by unlock().
  void lock(const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) ACQUIRE() {
    take(file, line);
  }

 private:
  // The guard's own work on the mutex it points at: the analysis follows
  // the annotated members above, not these.
  void take(const char* file = nullptr, int line = 0)
      NO_THREAD_SAFETY_ANALYSIS {
    udf_mutex_lock(m_);
    held_ = true;
    file_ = file;
    line_ = line;
    if (desc_) udf_lock_note(desc_, 1, texts_->locked, file, line);
  }
  void release(const char* file, int line) NO_THREAD_SAFETY_ANALYSIS {
    if (desc_) udf_lock_note(desc_, 0, texts_->unlocked, file, line);
    held_ = false;
    udf_mutex_unlock(m_);
  }

  udf_mutex* m_;
  udf_lock_desc* desc_ = nullptr;
  const udf_lock_texts* texts_ = nullptr;
  bool held_ = false;
  const char* file_ = nullptr;  // where it was last taken
  int line_ = 0;
};

// ------------------------------------------------------------ condition

struct udf_cond {
  // Threads inside udf_cond_wait / udf_cond_timedwait.
  int waiters = 0;

  // The event semaphore: `sem_waiting` threads are blocked on it,
  // `releases` of them have been released by a signal but not yet run,
  // `kept` is the one signal that found nobody to release.
  std::mutex sem_mutex;
  std::condition_variable sem_cv;
  int sem_waiting = 0;
  int releases = 0;
  bool kept = false;

  udf_cond() = default;
  udf_cond(const udf_cond&) = delete;
  udf_cond& operator=(const udf_cond&) = delete;
};

// Clears the condition (no waiters, no kept signal).  Returns 0 (the
// semaphore lives inside the record, so it cannot fail to be created).
// REQUIRES: nobody waits on c.
int udf_cond_init(udf_cond* c);

// Releases `m` (when not null), waits for a signal (a kept one is taken
// at once), takes `m` again.  Returns 0.
// REQUIRES: the caller holds m when m is not null.
int udf_cond_wait(udf_cond* c, udf_mutex* m) REQUIRES(m);

// As udf_cond_wait, but waits at most until the absolute time
// `deadline` (udf_clock_gettime's clock, truncated to milliseconds).
// Returns 0 when a signal came (or was kept), ETIMEDOUT when the deadline
// passed first.  A deadline already passed waits 0 ms.  When the clock
// cannot be read the wait is bounded by UDF_COND_CLOCK_FAILURE_WAIT_MS.
// REQUIRES: the caller holds m when m is not null.
int udf_cond_timedwait(udf_cond* c, udf_mutex* m,
                       const udf_timespec* deadline) REQUIRES(m);

// Wakes one waiter; with nobody waiting the signal is kept for the next
// wait (at most one signal is kept).  Returns 0.
int udf_cond_signal(udf_cond* c);

// How long a timed wait lasts when the clock fails: the deadline cannot
// be compared with anything, and waiting forever (or not at all, which
// makes a caller that loops on its deadline spin) would both be wrong.
inline constexpr int64_t UDF_COND_CLOCK_FAILURE_WAIT_MS = 1000;

// Milliseconds a timed wait lasts for `deadline` when the clock read
// `clock_result` (0 or -1) and `now`: (deadline s - now s) * 1000 +
// (deadline ns / 1000 - now ns / 1000) / 1000, each division truncating,
// at least 0; UDF_COND_CLOCK_FAILURE_WAIT_MS when clock_result is not 0.
int64_t udf_cond_wait_ms(const udf_timespec& deadline, int clock_result,
                         const udf_timespec& now);

// -------------------------------------------------------------- threads

// Stack size of a thread created without attributes or with size 0.
inline constexpr size_t UDF_THREAD_DEFAULT_STACK = 65535;

typedef pthread_t udf_thread_t;

struct udf_thread_attr {
  size_t stack_size = 0;  // 0: UDF_THREAD_DEFAULT_STACK
};

typedef void* (*udf_thread_fn)(void*);

// Starts fn(arg) in a new thread and stores its id in *id before the
// new thread runs fn.  `attr` may be null.  Returns 0, the host's error
// number when the thread could not be started, or -1 when no start
// record could be allocated.
int udf_thread_create(udf_thread_t* id, const udf_thread_attr* attr,
                      udf_thread_fn fn, void* arg);

// Ends the calling thread with result `value`.
[[noreturn]] void udf_thread_exit(void* value);

// Waits until thread `id` has ended.  Always returns 0.
// REQUIRES: id was created by udf_thread_create and not joined yet.
int udf_thread_join(udf_thread_t id);
