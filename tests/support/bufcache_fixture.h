// A test owner for the buffer cache: a cache of its own, made with a
// writeout that records its calls and can be held, released or made to
// fail; one logical volume that reaches the cache as a mounted one does
// (through its primary volume's session, disc and lists), with a regular
// file (data buffers) and a directory (metadata buffers); helpers that
// fill and empty the cache.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "udf/file/udf_node.h"
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"
#include "udf/cache/udf_writeback.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/volume/udf_volume.h"

// One call of the test writeout.
struct writeout_call {
  std::string what;
  int data_class;
  udf_node* node;
  uint32_t file_block;
  std::thread::id thread;
};

// What the test writeout does: record, optionally wait at a gate on its
// `hold_at`-th call (1-based; 0 never), then mark the buffer clean or, with
// `fail` set, leave it dirty with its write-error flag.
struct test_writeout_state {
  std::mutex m;
  std::condition_variable cv;
  std::vector<writeout_call> calls;
  int hold_at = 0;
  bool held = false;  // a call is waiting at the gate
  bool open = false;  // the gate is open
  bool fail = false;
};

inline test_writeout_state* test_writeout_target = nullptr;

inline int test_writeout(udf_buf_owner* owner, const char* what,
                         int data_class, udf_buf* buf) {
  udf_node* node = static_cast<udf_node*>(owner);
  test_writeout_state& s = *test_writeout_target;
  udf_bufcache_guard bufcache_lock(buf->cache);
  uint32_t block = buf->file_block;
  bufcache_lock.unlock();
  bool fail;
  {
    std::unique_lock<std::mutex> lk(s.m);
    s.calls.push_back({what, data_class, node, block,
                       std::this_thread::get_id()});
    if (static_cast<int>(s.calls.size()) == s.hold_at) {
      s.held = true;
      s.cv.notify_all();
      s.cv.wait(lk, [&] { return s.open; });
    }
    fail = s.fail;
  }
  bufcache_lock.lock();
  if (!buf->free_deferred) {
    udf_node_buf_guard buf_lock(node);
    if (fail)
      buf->write_error = true;
    else
      udf_bufcache_mark_clean(node, buf);
  }
  bufcache_lock.unlock();
  return fail ? EIO : 0;
}

// Polls `done` every millisecond for at most `ms` milliseconds.
inline bool wait_until(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs f with the bufcache_lock of `bc` held and returns its result.
template <class F>
auto locked(udf_bufcache* bc, F f) {
  udf_bufcache_guard bufcache_lock(bc);
  auto r = f();
  bufcache_lock.unlock();
  return r;
}

// The way from a logical volume to a cache, as a mount lays it: the
// volume's primary volume was read from a session of a disc, whose
// environment leads to the lists that carry the cache.
struct cache_route {
  udf_volume_lists lists;
  udf_disc_env env;
  udf_discinfo disc;
  udf_session session;
  udf_pri_vol primary;

  void lead(udf_log_vol* lv, udf_bufcache* bc) {
    lists.bufcache = bc;
    env.volume_env = &lists;
    disc.env = &env;
    session.disc = &disc;
    primary.session = &session;
    lv->primary = &primary;
  }
};

class BufcacheFixture : public testing::Test {
 protected:
  void SetUp() override {
    bc_ = udf_bufcache_create(test_writeout);
    ASSERT_NE(bc_, nullptr);
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    route_.lead(&lv_, bc_);
    lv_.lb_size = 512;
    file_.log_vol = &lv_;
    file_.file_type = UDF_ICB_FILETYPE_RANDOMACCESS;
    file_.hash_key = 100;
    dir_.log_vol = &lv_;
    dir_.file_type = UDF_ICB_FILETYPE_DIRECTORY;
    dir_.hash_key = 101;
    test_writeout_target = &writeout_;
    ASSERT_EQ(file_.buf_cache(), bc_);
    ASSERT_FALSE(bc_->thread_running.load());
    ASSERT_EQ(::locked(bc_, [&] { return bc_->bufs_total; }), 0);
  }

  void TearDown() override {
    if (!bc_) return;
    open_gate();
    udf_verbose = 0;
    udf_stop_bufcache_thread(bc_);
    drop_all(&file_);
    drop_all(&dir_);
    udf_verbose = saved_verbose_;
    EXPECT_EQ(::locked(bc_, [&] { return bc_->bufs_total; }), 0);
    EXPECT_EQ(::locked(bc_, [&] { return bc_->dirty_data_bufs +
                                       bc_->dirty_metadata_bufs; }),
              0);
    EXPECT_EQ(udf_bufcache_destroy(bc_), 0);
    bc_ = nullptr;
  }

  // Runs f with the fixture's cache locked.
  template <class F>
  auto locked(F f) {
    return ::locked(bc_, f);
  }

  // Attaches `count` new buffers to `node` for blocks first, first + 1, ...;
  // dirty when asked.
  static std::vector<udf_buf*> add_bufs(udf_node* node, int count, bool dirty,
                                        uint32_t first = 0) {
    std::vector<udf_buf*> bufs;
    udf_bufcache_guard bufcache_lock(node);
    for (int i = 0; i < count; i++) {
      udf_buf* buf = nullptr;
      EXPECT_EQ(udf_bufcache_get_buf(node, &buf), 0);
      if (!buf) break;
      buf->file_block = first + static_cast<uint32_t>(i);
      udf_node_buf_guard buf_lock(node);
      udf_bufcache_attach_buf(node, buf);
      if (dirty) udf_bufcache_mark_dirty(node, buf);
      buf_lock.unlock();
      bufs.push_back(buf);
    }
    bufcache_lock.unlock();
    return bufs;
  }

  // Cleans, detaches and frees every buffer of `node`.
  static void drop_all(udf_node* node) {
    udf_bufcache_guard bufcache_lock(node);
    udf_node_buf_guard buf_lock(node);
    while (udf_buf* buf = node->bufs) {
      udf_bufcache_mark_clean(node, buf);
      udf_bufcache_mark_allocated(node, buf);
      udf_bufcache_detach_buf(node, buf);
      udf_bufcache_free_buf(buf);
    }
    buf_lock.unlock();
  }

  static udf_buf* lookup(udf_node* node, uint32_t block) {
    return ::locked(node->buf_cache(), [&] {
      udf_buf* buf = nullptr;
      udf_bufcache_lookup_buf(node, block, &buf);
      return buf;
    });
  }

  // Blocks of the writeout calls so far, in order.
  std::vector<uint32_t> written_blocks() {
    std::lock_guard<std::mutex> g(writeout_.m);
    std::vector<uint32_t> blocks;
    for (const auto& c : writeout_.calls) blocks.push_back(c.file_block);
    return blocks;
  }

  size_t calls() {
    std::lock_guard<std::mutex> g(writeout_.m);
    return writeout_.calls.size();
  }

  // Waits until a writeout call waits at the gate.
  bool wait_held() {
    std::unique_lock<std::mutex> lk(writeout_.m);
    return writeout_.cv.wait_for(lk, std::chrono::seconds(5),
                                 [&] { return writeout_.held; });
  }

  void open_gate() {
    std::lock_guard<std::mutex> g(writeout_.m);
    writeout_.open = true;
    writeout_.cv.notify_all();
  }

  udf_bufcache* bc_ = nullptr;
  cache_route route_;
  udf_log_vol lv_;
  udf_node file_;  // a regular file: data buffers
  udf_node dir_;   // a directory: metadata buffers
  test_writeout_state writeout_;
  int saved_verbose_ = 1;
};
