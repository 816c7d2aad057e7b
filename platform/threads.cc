// Threads, locks and conditions over the C++ library and pthreads: see
// threads.h.
#include "platform/threads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>

// Under ThreadSanitizer the mutex tells the tool what it is, so that the
// accesses it guards count as ordered by it and the tool can check the
// order in which the library takes its locks (its own atomic word only
// shows the tool unrelated acquire/release pairs).
#if defined(__SANITIZE_THREAD__)
#define UDF_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UDF_TSAN 1
#endif
#endif
#ifdef UDF_TSAN
#include <sanitizer/tsan_interface.h>
#define TSAN_MUTEX(op, ...) __tsan_mutex_##op(__VA_ARGS__)
#else
#define TSAN_MUTEX(op, ...) ((void)0)
#endif

// ---------------------------------------------------------------- mutex

// A word of -1 has never been initialised; the first operation that
// meets it makes it free.  Only the exchange below may then change it.
static void settle(udf_mutex* m) {
  int unset = UDF_MUTEX_UNSET;
  m->word.compare_exchange_strong(unset, UDF_MUTEX_FREE,
                                  std::memory_order_relaxed);
}

int udf_mutex_init(udf_mutex* m) {
  m->word.store(UDF_MUTEX_FREE, std::memory_order_release);
  return 0;
}

// The mutex itself: the analysis checks its callers, not the word.
int udf_mutex_lock(udf_mutex* m) NO_THREAD_SAFETY_ANALYSIS {
  TSAN_MUTEX(pre_lock, m, 0);
  settle(m);
  // Exchange in the held value; while somebody else held it, sleep on the
  // word until an unlock changes it and try again.
  while (m->word.exchange(UDF_MUTEX_HELD, std::memory_order_acquire) ==
         UDF_MUTEX_HELD)
    m->word.wait(UDF_MUTEX_HELD, std::memory_order_relaxed);
  TSAN_MUTEX(post_lock, m, 0, 0);
  return 0;
}

int udf_mutex_unlock(udf_mutex* m) NO_THREAD_SAFETY_ANALYSIS {
  TSAN_MUTEX(pre_unlock, m, 0);
  settle(m);
  m->word.exchange(UDF_MUTEX_FREE, std::memory_order_release);
  m->word.notify_one();
  TSAN_MUTEX(post_unlock, m, 0);
  return 0;
}

// ------------------------------------------------------------ condition

int udf_cond_init(udf_cond* c) {
  std::lock_guard<std::mutex> g(c->sem_mutex);
  c->waiters = 0;
  c->sem_waiting = 0;
  c->releases = 0;
  c->kept = false;
  return 0;
}

// Waits on the event semaphore at most `ms` milliseconds, or without
// limit when `ms` is negative.  A kept signal is taken at once.  Returns
// 0 when released by a signal, ETIMEDOUT when the time ran out.
static int sem_wait(udf_cond* c, int64_t ms) {
  std::unique_lock<std::mutex> lk(c->sem_mutex);
  if (c->kept) {
    c->kept = false;
    return 0;
  }
  c->sem_waiting++;
  auto released = [c] { return c->releases > 0; };
  bool got = true;
  if (ms < 0)
    c->sem_cv.wait(lk, released);
  else
    got = c->sem_cv.wait_for(lk, std::chrono::milliseconds(ms), released);
  c->sem_waiting--;
  if (got) c->releases--;
  return got ? 0 : ETIMEDOUT;
}

static void count_waiter(udf_cond* c, int delta) {
  std::lock_guard<std::mutex> g(c->sem_mutex);
  c->waiters += delta;
}

// The waiter is counted and blocked on the semaphore before `m` is taken
// again; a signal given between the unlock and the semaphore wait is kept
// by the semaphore, so it is never lost.  `m` is held again on every way
// out, also when the wait throws.
// Not checked by the thread-safety analysis: it cannot follow a lock that
// is released and retaken only when the pointer to it is not null.
static int wait_for_signal(udf_cond* c, udf_mutex* m, int64_t ms)
    REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
  struct waiter {
    udf_cond* c;
    udf_mutex* m;
    ~waiter() {
      if (m) udf_mutex_lock(m);
      count_waiter(c, -1);
    }
  };
  count_waiter(c, +1);
  waiter w{c, m};
  if (m) udf_mutex_unlock(m);
  return sem_wait(c, ms);
}

int udf_cond_wait(udf_cond* c, udf_mutex* m) {
  return wait_for_signal(c, m, -1);
}

int64_t udf_cond_wait_ms(const udf_timespec& deadline, int clock_result,
                         const udf_timespec& now) {
  if (clock_result != 0) return UDF_COND_CLOCK_FAILURE_WAIT_MS;
  // Seconds are clamped to about 31 years so that the product, and the
  // wait the semaphore computes from it, cannot overflow.
  constexpr int64_t kMaxSeconds = 1000000000;
  int64_t seconds = std::clamp<int64_t>(deadline.tv_sec - now.tv_sec,
                                        -kMaxSeconds, kMaxSeconds);
  int64_t ms = seconds * 1000 +
               (static_cast<int64_t>(deadline.tv_nsec / 1000) -
                static_cast<int64_t>(now.tv_nsec / 1000)) /
                   1000;
  return ms < 0 ? 0 : ms;
}

int udf_cond_timedwait(udf_cond* c, udf_mutex* m,
                       const udf_timespec* deadline) {
  udf_timespec now{0, 0};
  int clock_result = udf_clock_gettime(&now);
  return wait_for_signal(c, m, udf_cond_wait_ms(*deadline, clock_result, now));
}

int udf_cond_signal(udf_cond* c) {
  std::lock_guard<std::mutex> g(c->sem_mutex);
  if (c->sem_waiting > c->releases) {
    c->releases++;
    c->sem_cv.notify_one();
  } else {
    c->kept = true;
  }
  return 0;
}

// -------------------------------------------------------------- threads

namespace {

// Created by the creating thread, freed by the new one.
struct thread_start_record {
  udf_thread_t id;
  udf_thread_fn fn;
  void* arg;
};

// Held while a thread is started and its id stored; the new thread takes
// it once before it runs, so its id is known by then.
std::mutex thread_creation_lock;

// AddressSanitizer's redzones make frames several times larger, and
// ThreadSanitizer's runtime works on the thread's stack; the same code
// then needs a larger stack than the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(UDF_TSAN)
constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

void* thread_start(void* p) {
  { std::lock_guard<std::mutex> g(thread_creation_lock); }
  std::unique_ptr<thread_start_record> record(
      static_cast<thread_start_record*>(p));
  udf_thread_fn fn = record->fn;
  void* arg = record->arg;
  record.reset();
  return fn(arg);
}

}  // namespace

int udf_thread_create(udf_thread_t* id, const udf_thread_attr* attr,
                      udf_thread_fn fn, void* arg) {
  auto* record = new (std::nothrow) thread_start_record{};
  if (!record) return -1;
  record->fn = fn;
  record->arg = arg;

  size_t stack = (attr && attr->stack_size) ? attr->stack_size
                                            : UDF_THREAD_DEFAULT_STACK;
  stack *= kStackScale;
  long host_min = sysconf(_SC_THREAD_STACK_MIN);
  if (host_min > 0 && stack < static_cast<size_t>(host_min))
    stack = static_cast<size_t>(host_min);

  pthread_attr_t pattr;
  int error = pthread_attr_init(&pattr);
  if (error == 0) {
    error = pthread_attr_setstacksize(&pattr, stack);
    if (error == 0) {
      std::lock_guard<std::mutex> g(thread_creation_lock);
      error = pthread_create(&record->id, &pattr, thread_start, record);
      if (error == 0) *id = record->id;
    }
    pthread_attr_destroy(&pattr);
  }
  if (error != 0) {
    delete record;
    return error > 0 ? error : -1;
  }
  return 0;
}

void udf_thread_exit(void* value) { pthread_exit(value); }

int udf_thread_join(udf_thread_t id) {
  pthread_join(id, nullptr);
  return 0;
}
