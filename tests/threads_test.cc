// Mutex, kept-signal condition and thread primitives.
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace {

using steady = std::chrono::steady_clock;

int64_t elapsed_ms(steady::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() -
                                                               since)
      .count();
}

udf_timespec now_plus_ms(int64_t ms) {
  udf_timespec t{};
  EXPECT_EQ(udf_clock_gettime(&t), 0);
  int64_t ns = t.tv_nsec + (ms % 1000) * 1000000;
  t.tv_sec += ms / 1000 + ns / 1000000000;
  t.tv_nsec = static_cast<int32_t>(ns % 1000000000);
  return t;
}

TEST(ThreadsMutex, UnsetWordIsUsableAtOnce) {
  udf_mutex m(UDF_MUTEX_UNSET);
  EXPECT_EQ(udf_mutex_lock(&m), 0);
  EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);
  EXPECT_EQ(udf_mutex_unlock(&m), 0);
  EXPECT_EQ(m.word.load(), UDF_MUTEX_FREE);

  udf_mutex fresh;  // a default record starts not yet initialised
  EXPECT_EQ(fresh.word.load(), UDF_MUTEX_UNSET);
  { udf_mutex_guard g(fresh); EXPECT_EQ(fresh.word.load(), UDF_MUTEX_HELD); }
  EXPECT_EQ(fresh.word.load(), UDF_MUTEX_FREE);
}

// A guard lets go of its mutex on every way out of its scope, an
// exception included, and can release and take it again in between; a
// described guard notes each step with the caller's file.  One released
// early leaves the mutex alone at its end, also when another holder has
// taken it since.  A condition wait under a guard returns with the mutex
// held again.
TEST(ThreadsMutex, GuardReleasesOnEveryWayOutAndRelocks) {
  udf_mutex m(UDF_MUTEX_FREE);
  udf_lock_desc desc;
  const udf_lock_texts texts{"locked as m", "unlocked as m"};
  try {
    udf_mutex_guard g(m, &desc, &texts);
    EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);
    EXPECT_EQ(desc.held, 1);
    EXPECT_STREQ(desc.text, "locked as m");
    g.unlock();
    EXPECT_EQ(m.word.load(), UDF_MUTEX_FREE);
    EXPECT_EQ(desc.held, 0);
    g.lock();
    EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(m.word.load(), UDF_MUTEX_FREE);
  EXPECT_EQ(desc.held, 0);
  EXPECT_STREQ(desc.text, "unlocked as m");
  ASSERT_NE(desc.module, nullptr);
  EXPECT_NE(std::strstr(desc.module, "threads_test.cc"), nullptr);

  {
    udf_mutex_guard g(m);
    g.unlock();
    udf_mutex_lock(&m);  // somebody else's hold
  }
  EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);
  udf_mutex_unlock(&m);

  udf_cond c;
  udf_cond_init(&c);
  const udf_timespec past{0, 0};
  {
    udf_mutex_guard g(m);
    EXPECT_EQ(udf_cond_timedwait(&c, &m, &past), ETIMEDOUT);
    EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);
  }
  EXPECT_EQ(m.word.load(), UDF_MUTEX_FREE);
}

struct counter_work {
  udf_mutex m;
  long value = 0;
};

void* add_many(void* p) {
  auto* w = static_cast<counter_work*>(p);
  for (int i = 0; i < 20000; i++) {
    udf_mutex_guard g(w->m);
    w->value = w->value + 1;  // a plain read-modify-write, guarded
  }
  return nullptr;
}

TEST(ThreadsMutex, ExcludesTheOtherThread) {
  counter_work w;
  udf_thread_t id;
  ASSERT_EQ(udf_thread_create(&id, nullptr, add_many, &w), 0);
  add_many(&w);
  EXPECT_EQ(udf_thread_join(id), 0);
  EXPECT_EQ(w.value, 40000);
}

TEST(ThreadsCond, KeptSignalIsTakenByTheNextWaitOnlyOnce) {
  udf_cond c;
  udf_mutex m;
  ASSERT_EQ(udf_cond_init(&c), 0);
  ASSERT_EQ(udf_mutex_init(&m), 0);

  // Two signals with nobody waiting: one is kept.
  EXPECT_EQ(udf_cond_signal(&c), 0);
  EXPECT_EQ(udf_cond_signal(&c), 0);
  udf_mutex_lock(&m);
  auto start = steady::now();
  EXPECT_EQ(udf_cond_wait(&c, &m), 0);  // returns at once
  EXPECT_LT(elapsed_ms(start), 1000);
  EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);  // taken again
  udf_timespec soon = now_plus_ms(50);
  EXPECT_EQ(udf_cond_timedwait(&c, &m, &soon), ETIMEDOUT);  // not kept twice
  udf_mutex_unlock(&m);

  // A kept signal also ends a timed wait, even one whose deadline passed.
  udf_cond_signal(&c);
  udf_timespec past = now_plus_ms(-5000);
  EXPECT_EQ(udf_cond_timedwait(&c, nullptr, &past), 0);
  EXPECT_EQ(udf_cond_timedwait(&c, nullptr, &past), ETIMEDOUT);
}

TEST(ThreadsCond, PassedDeadlineTimesOutAtOnce) {
  udf_cond c;
  udf_mutex m;
  udf_timespec now = now_plus_ms(0);
  udf_mutex_lock(&m);
  auto start = steady::now();
  EXPECT_EQ(udf_cond_timedwait(&c, &m, &now), ETIMEDOUT);
  udf_timespec epoch{0, 0};
  EXPECT_EQ(udf_cond_timedwait(&c, &m, &epoch), ETIMEDOUT);
  EXPECT_LT(elapsed_ms(start), 500);
  EXPECT_EQ(m.word.load(), UDF_MUTEX_HELD);
  udf_mutex_unlock(&m);
}

TEST(ThreadsCond, WaitMillisecondsFromDeadline) {
  struct row {
    udf_timespec deadline;
    int clock_result;
    udf_timespec now;
    int64_t ms;
  } rows[] = {
      {{1015, 250000000}, 0, {1000, 250000000}, 15000},  // 15 s ahead
      {{1000, 999999}, 0, {1000, 0}, 0},       // sub-millisecond truncates
      {{1001, 0}, 0, {1000, 999000000}, 1},
      {{1000, 0}, 0, {1001, 0}, 0},            // passed: 0, not negative
      {{1002, 0}, 0, {1000, 500000000}, 1500},
      {{INT64_MAX, 0}, 0, {0, 0}, 1000000000LL * 1000},  // clamped
      // The clock failed: neither forever nor a spin, a bounded wait.
      {{1015, 0}, -1, {0, 0}, UDF_COND_CLOCK_FAILURE_WAIT_MS},
      {{INT64_MAX, 0}, -1, {0, 0}, UDF_COND_CLOCK_FAILURE_WAIT_MS},
  };
  for (const row& r : rows)
    EXPECT_EQ(udf_cond_wait_ms(r.deadline, r.clock_result, r.now), r.ms)
        << r.deadline.tv_sec << "." << r.deadline.tv_nsec;
}

struct signal_work {
  udf_cond cond;
  udf_mutex m;
  std::atomic<int> woken{0};
};

void* wait_once(void* p) {
  auto* w = static_cast<signal_work*>(p);
  udf_mutex_lock(&w->m);
  udf_timespec deadline = now_plus_ms(10000);
  int error = udf_cond_timedwait(&w->cond, &w->m, &deadline);
  udf_mutex_unlock(&w->m);
  if (error == 0) w->woken++;
  return nullptr;
}

TEST(ThreadsCond, SignalWakesAWaitingThread) {
  signal_work w;
  udf_thread_t id;
  auto start = steady::now();
  ASSERT_EQ(udf_thread_create(&id, nullptr, wait_once, &w), 0);
  // Whether the signal comes before or after the thread waits, it is not
  // lost: it either releases the waiter or is kept for it.
  udf_cond_signal(&w.cond);
  udf_thread_join(id);
  EXPECT_EQ(w.woken.load(), 1);
  EXPECT_LT(elapsed_ms(start), 5000);
}

struct start_work {
  udf_thread_t* id_slot;
  bool id_was_stored = false;
  size_t stack = 0;
};

void* look_at_self(void* p) {
  auto* w = static_cast<start_work*>(p);
  w->id_was_stored = pthread_equal(*w->id_slot, pthread_self()) != 0;
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &w->stack);
    pthread_attr_destroy(&a);
  }
  return nullptr;
}

void* exit_early(void* p) {
  *static_cast<int*>(p) = 1;
  udf_thread_exit(nullptr);
}

TEST(ThreadsCreate, IdIsStoredBeforeTheThreadRunsAndJoinWaits) {
  udf_thread_t id;
  start_work w{&id};
  ASSERT_EQ(udf_thread_create(&id, nullptr, look_at_self, &w), 0);
  EXPECT_EQ(udf_thread_join(id), 0);
  EXPECT_TRUE(w.id_was_stored);
  // The host reports the stack less its own bookkeeping: well below its
  // default of megabytes, about the 64 KiB asked for.
  EXPECT_GE(w.stack, UDF_THREAD_DEFAULT_STACK - 4096);
  EXPECT_LT(w.stack, size_t{1} << 20);

  udf_thread_attr big{1 << 20};
  ASSERT_EQ(udf_thread_create(&id, &big, look_at_self, &w), 0);
  udf_thread_join(id);
  EXPECT_GE(w.stack, (size_t{1} << 20) - 4096);

  int ran = 0;
  ASSERT_EQ(udf_thread_create(&id, nullptr, exit_early, &ran), 0);
  EXPECT_EQ(udf_thread_join(id), 0);
  EXPECT_EQ(ran, 1);
}

}  // namespace
