// The writeback thread: start hand-over and stop, the passes under
// pressure and on sync requests, the surplus wait, and buffers freed while
// they are being written.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/bufcache_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

class Writeback : public BufcacheFixture {
 protected:
  uint64_t passes() { return locked([&] { return bc_->passes_done; }); }
  int dirty(udf_buf_kind kind) {
    return locked([&] { return udf_bufcache_dirty_count(bc_, kind); });
  }
};

std::vector<uint32_t> blocks(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; i++) v.push_back(first + i);
  return v;
}

// Where the thread's announcement is printed (level 2 and above: its
// start and stop lines are details) the start waits for it instead of a
// blind second, so it comes before the caller's next line; below, the
// start does not wait for the thread at all.
TEST_F(Writeback, StartHandsOverAfterTheThreadsMessage) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    udf_verbose = level;
    CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
    auto took = std::chrono::steady_clock::now() - start;
    printf("next line of the caller\n");
    udf_thread_t first_id = bc_->thread_id;

    CaptureStderr();
    EXPECT_EQ(udf_start_bufcache_thread(bc_), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "\tlogvol bufcache thread asked to start again; ignoring\n");
    EXPECT_TRUE(pthread_equal(first_id, bc_->thread_id));

    udf_stop_bufcache_thread(bc_);
    EXPECT_EQ(GetCapturedStdout(),
              level > 1 ? "\tbufcache thread initialising\n"
                          "next line of the caller\n"
                          "\tstopping bufcache thread\n"
                          "\tbufcache thread joining\n"
                        : "next line of the caller\n");
    EXPECT_LT(took, std::chrono::milliseconds(300));
    EXPECT_FALSE(bc_->thread_running.load());
  }
}

TEST_F(Writeback, StopWithoutThreadOnlyClearsTheFlag) {
  udf_verbose = 2;
  CaptureStdout();
  udf_stop_bufcache_thread(bc_);
  EXPECT_EQ(GetCapturedStdout(), "\tstopping bufcache thread\n");
  EXPECT_FALSE(bc_->thread_running.load());
}

// The program's signals never reach the writeback thread: a process
// signal goes to a thread that does not block it, and a handler run on
// the writeback thread would not end a wait of the program's thread.
// With the signal blocked in this thread too, it stays pending for the
// process instead of being handled.
TEST_F(Writeback, TheThreadBlocksEverySignal) {
  udf_verbose = 0;
  static volatile sig_atomic_t handled = 0;
  struct sigaction action = {}, old_action;
  action.sa_handler = [](int) { handled = 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);

  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  // Time for a thread that takes it to run its handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct timespec none = {0, 0};
  EXPECT_EQ(sigtimedwait(&usr1, nullptr, &none), SIGUSR1);
  EXPECT_EQ(handled, 0);

  udf_stop_bufcache_thread(bc_);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_action, nullptr);
}

// A thread started after a stop must not take the old exit request and
// end after its first pass.
TEST_F(Writeback, RestartedThreadKeepsAnswering) {
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  udf_stop_bufcache_thread(bc_);
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  add_bufs(&file_, 1, true);
  udf_bufcache_sync_request(bc_, "test");  // answered by a first pass
  ASSERT_TRUE(wait_until([&] { return dirty(UDF_BUF_DATA) == 0; }));
  add_bufs(&file_, 1, true, 1);
  udf_bufcache_sync_request(bc_, "test");  // and by later ones
  EXPECT_TRUE(wait_until([&] { return dirty(UDF_BUF_DATA) == 0; }));
  EXPECT_EQ(written_blocks(), blocks(0, 2));
}

// 3201 data buffers, 70 of them dirty (blocks 1000..1069), and a few dirty
// metadata buffers below their threshold: a pass writes the oldest dirty
// data buffers until 63 are left, drops the oldest clean ones, having
// started above 3200, down to 2687, and leaves the metadata alone.
TEST_F(Writeback, PressurePassWritesOldestFirstDownToTheDirtyThreshold) {
  add_bufs(&file_, 1000, false);
  add_bufs(&file_, 70, true, 1000);
  add_bufs(&file_, 3201 - 1070, false, 1070);
  add_bufs(&dir_, 5, true);
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);  // the allocations woke it
  udf_bufcache_wakeup(bc_);
  ASSERT_TRUE(wait_until([&] { return passes() >= 1; }));
  udf_stop_bufcache_thread(bc_);  // its last pass changes nothing more

  EXPECT_EQ(written_blocks(), blocks(1000, 7));
  EXPECT_EQ(writeout_.calls[0].what, "dirty data buf");
  EXPECT_EQ(writeout_.calls[0].data_class, 1);
  EXPECT_EQ(dirty(UDF_BUF_DATA), 63);
  EXPECT_EQ(dirty(UDF_BUF_METADATA), 5);
  EXPECT_EQ(locked([&] { return bc_->data_bufs; }),
            UDF_BUFCACHE_EVICT_LOW);
  // The oldest clean ones went.
  EXPECT_EQ(lookup(&file_, 0), nullptr);
  EXPECT_EQ(lookup(&file_, 3201 - UDF_BUFCACHE_EVICT_LOW - 1), nullptr);
  EXPECT_NE(lookup(&file_, 3201 - UDF_BUFCACHE_EVICT_LOW), nullptr);
}

// A listed buffer without an owner cannot be detached: it is reported
// (once) and left in place, and the next clean buffers go instead.
TEST_F(Writeback, OwnerlessBufferIsReportedAndLeftInPlace) {
  std::vector<udf_buf*> bufs = add_bufs(&file_, 3201, false);
  locked([&] { bufs[0]->owner = nullptr; return 0; });
  CaptureStderr();
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  udf_bufcache_wakeup(bc_);
  ASSERT_TRUE(wait_until([&] { return passes() >= 1; }));
  udf_stop_bufcache_thread(bc_);
  EXPECT_EQ(GetCapturedStderr(),
            "\n\nWARNING: got a NULL udf_node freeing dataspace\n\n");
  locked([&] { bufs[0]->owner = &file_; return 0; });
  EXPECT_EQ(lookup(&file_, 0), bufs[0]);
  EXPECT_EQ(lookup(&file_, 1), nullptr);
  EXPECT_EQ(lookup(&file_, 3201 - UDF_BUFCACHE_EVICT_LOW), nullptr);
  EXPECT_NE(lookup(&file_, 3201 - UDF_BUFCACHE_EVICT_LOW + 1), nullptr);
  EXPECT_EQ(locked([&] { return bc_->data_bufs; }),
            UDF_BUFCACHE_EVICT_LOW);
}

// A sync request wakes the idle thread at once and writes every dirty
// buffer of both kinds, data first, oldest first.
TEST_F(Writeback, SyncRequestWritesEverythingDataFirst) {
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  add_bufs(&dir_, 2, true);
  add_bufs(&file_, 3, true);
  auto start = std::chrono::steady_clock::now();
  udf_bufcache_sync_request(bc_, "test");
  ASSERT_TRUE(wait_until([&] {
    return dirty(UDF_BUF_DATA) + dirty(UDF_BUF_METADATA) == 0;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(calls(), 5u);
  std::lock_guard<std::mutex> g(writeout_.m);
  const char* whats[] = {"dirty data buf", "dirty data buf", "dirty data buf",
                         "dirty metadata buf", "dirty metadata buf"};
  uint32_t order[] = {0, 1, 2, 0, 1};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(writeout_.calls[i].what, whats[i]);
    EXPECT_EQ(writeout_.calls[i].data_class, i < 3 ? 1 : 2);
    EXPECT_EQ(writeout_.calls[i].file_block, order[i]);
    EXPECT_NE(writeout_.calls[i].thread, std::this_thread::get_id());
  }
  EXPECT_FALSE(bc_->purge_requested.load());
}

// The waiting sync returns only after its pass; without a thread it runs
// the pass itself (after a dismount stopped the thread, a sync must still
// end).
TEST_F(Writeback, SyncWaitsForItsPassOrRunsItWithoutThread) {
  add_bufs(&file_, 2, true);
  udf_bufcache_sync(bc_, "test");
  EXPECT_EQ(dirty(UDF_BUF_DATA), 0);
  ASSERT_EQ(calls(), 2u);
  EXPECT_EQ(writeout_.calls[0].thread, std::this_thread::get_id());

  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  add_bufs(&dir_, 3, true);
  udf_bufcache_sync(bc_, "test");
  EXPECT_EQ(dirty(UDF_BUF_METADATA), 0);
  EXPECT_EQ(calls(), 5u);
}

// A request that comes while a pass is under way is answered by the next
// pass: here block 0 is dirtied again after the pass wrote it.
TEST_F(Writeback, SyncRequestDuringAPassIsNotLost) {
  std::vector<udf_buf*> bufs = add_bufs(&file_, 2, true);
  writeout_.hold_at = 2;  // the pass waits while writing block 1
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  udf_bufcache_sync_request(bc_, "first");
  ASSERT_TRUE(wait_held());
  locked([&] {
    udf_node_buf_guard buf_lock(&file_);
    udf_bufcache_mark_dirty(&file_, bufs[0]);
    buf_lock.unlock();
    return 0;
  });
  udf_bufcache_sync_request(bc_, "second");
  open_gate();
  EXPECT_TRUE(wait_until([&] { return dirty(UDF_BUF_DATA) == 0; }));
  EXPECT_EQ(written_blocks(), (std::vector<uint32_t>{0, 1, 0}));
}

// An allocation above the surplus limit waits until the thread has
// released a buffer, and not longer.
TEST_F(Writeback, SurplusAllocationWaitsForARelease) {
  add_bufs(&file_, 9600, true);
  writeout_.hold_at = 1;  // the thread's first write waits at the gate
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  udf_bufcache_wakeup(bc_);
  ASSERT_TRUE(wait_held());

  std::atomic<bool> returned{false};
  int count_at_return = 0;
  std::thread program([&] {
    udf_bufcache_guard bufcache_lock(bc_);
    udf_buf* buf = nullptr;
    EXPECT_EQ(udf_bufcache_get_buf(&file_, &buf), 0);
    count_at_return = bc_->data_bufs;
    udf_bufcache_free_buf(buf);
    bufcache_lock.unlock();
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());  // 9600 attached: it waits
  open_gate();
  program.join();
  EXPECT_LE(count_at_return, 9599);
}

// When no buffer can be written (every write fails, nothing is clean) a
// whole pass cannot bring the count down; the allocation then goes ahead
// above the limit instead of waiting forever.
TEST_F(Writeback, SurplusWaitEndsWhenNothingCanBeReleased) {
  add_bufs(&file_, 9600, true);
  writeout_.fail = true;
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  auto start = std::chrono::steady_clock::now();
  std::vector<udf_buf*> more = add_bufs(&file_, 1, true, 9600);
  EXPECT_EQ(more.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  udf_stop_bufcache_thread(bc_);
  EXPECT_EQ(locked([&] { return bc_->data_bufs; }), 9601);
  EXPECT_TRUE(lookup(&file_, 0)->write_error);
}

// The owner may drop a buffer while the thread writes it with the lock
// released: the record stays alive until the write returns.
TEST_F(Writeback, BufferFreedDuringItsWriteIsFreedByTheThread) {
  std::vector<udf_buf*> bufs = add_bufs(&file_, 2, true);
  writeout_.hold_at = 1;
  ASSERT_EQ(udf_start_bufcache_thread(bc_), 0);
  udf_bufcache_sync_request(bc_, "test");
  ASSERT_TRUE(wait_held());
  locked([&] {
    udf_node_buf_guard buf_lock(&file_);
    udf_bufcache_detach_buf(&file_, bufs[0]);
    buf_lock.unlock();
    udf_bufcache_free_buf(bufs[0]);  // block 0 is being written
    EXPECT_EQ(bc_->bufs_total, 1);
    EXPECT_EQ(bc_->dirty_data_bufs, 1);
    return 0;
  });
  open_gate();
  EXPECT_TRUE(wait_until([&] { return dirty(UDF_BUF_DATA) == 0; }));
  EXPECT_EQ(written_blocks(), blocks(0, 2));
  EXPECT_EQ(file_.bufs, bufs[1]);
}

}  // namespace
