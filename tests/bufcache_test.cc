// The buffer cache: hash and lists, counts and marks, thresholds and the
// surplus wait, with a test owner and no writeback thread.
#include <gtest/gtest.h>

#include <chrono>
#include <new>

#include "support/bufcache_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class BufCache : public BufcacheFixture {};

TEST_F(BufCache, SecondInitReportsAndKeepsTheCache) {
  struct udf_bufcache* before = udf_bufcache;
  CaptureStderr();
  EXPECT_EQ(udf_bufcache_init(), 0);
  EXPECT_EQ(GetCapturedStderr(), "reinit unix_init?\n");
  EXPECT_EQ(udf_bufcache, before);
  EXPECT_STREQ(udf_bufcache->bufcache_lock_desc.text,
               "unlocked as &udf_bufcache->bufcache_lock");
}

TEST_F(BufCache, NewBufferIsZeroedAndOwnedButNotAttached) {
  udf_bufcache_guard bufcache_lock;
  udf_buf* buf = nullptr;
  ASSERT_EQ(udf_bufcache_get_buf(&file_, &buf), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->owner, &file_);
  EXPECT_EQ(buf->size, 512u);
  EXPECT_EQ(buf->data, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(buf->valid, 0u);
  EXPECT_EQ(udf_bufcache->bufs_total, 1);
  EXPECT_EQ(udf_bufcache->data_bufs, 0);
  udf_bufcache_free_buf(buf);
  EXPECT_EQ(udf_bufcache->bufs_total, 0);

  udf_node orphan;  // no logical volume: no block size to give it
  EXPECT_EQ(udf_bufcache_get_buf(&orphan, &buf), EINVAL);
  EXPECT_EQ(buf, nullptr);
}

// A function that lets bufcache_lock go around a wait or a write takes it
// back however the span ends, so its caller's guard still holds it.
TEST_F(BufCache, UnlockedSpanTakesTheLockBackAlsoOnAnException) {
  udf_bufcache_guard lock;
  try {
    udf_bufcache_unlocked unlocked;
    EXPECT_EQ(udf_bufcache->bufcache_lock.word.load(), UDF_MUTEX_FREE);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(udf_bufcache->bufcache_lock.word.load(), UDF_MUTEX_HELD);
}

// (100 * 5 + 5) and (101 * 5 + 0) share a hash chain: the lookup must still
// tell the nodes apart.
TEST_F(BufCache, LookupFindsEachNodesBlockAcrossSharedChains) {
  std::vector<udf_buf*> f = add_bufs(&file_, 6, false);  // blocks 0..5
  std::vector<udf_buf*> d = add_bufs(&dir_, 2, false);   // blocks 0..1
  struct {
    udf_node* node;
    uint32_t block;
    udf_buf* expected;
  } rows[] = {
      {&file_, 5, f[5]}, {&dir_, 0, d[0]},  {&file_, 0, f[0]},
      {&dir_, 1, d[1]},  {&dir_, 5, nullptr}, {&file_, 6, nullptr},
  };
  for (const auto& row : rows)
    EXPECT_EQ(lookup(row.node, row.block), row.expected)
        << "block " << row.block;

  locked([&] {
    EXPECT_EQ(udf_bufcache->data_bufs, 6);
    EXPECT_EQ(udf_bufcache->metadata_bufs, 2);
    EXPECT_EQ(udf_bufcache->data_list.head, f[0]);  // oldest first
    EXPECT_EQ(udf_bufcache->data_list.tail, f[5]);
    EXPECT_EQ(udf_bufcache->metadata_list.head, d[0]);
    EXPECT_EQ(file_.bufs, f[0]);
    EXPECT_EQ(file_.bufs_tail, f[5]);

    udf_node_buf_guard buf_lock(&file_);
    udf_bufcache_detach_buf(&file_, f[2]);
    buf_lock.unlock();
    EXPECT_EQ(udf_bufcache->data_bufs, 5);
    EXPECT_EQ(f[1]->list_link.next, f[3]);
    EXPECT_EQ(f[1]->node_link.next, f[3]);
    udf_bufcache_free_buf(f[2]);
    return 0;
  });
  EXPECT_EQ(lookup(&file_, 2), nullptr);
  EXPECT_EQ(lookup(&file_, 3), f[3]);
  EXPECT_EQ(locked([] { return udf_bufcache->bufs_total; }), 7);
}

TEST_F(BufCache, DirtyMarksCountOnceAndEmbeddedNodesAwaitAllocation) {
  udf_buf* buf = add_bufs(&file_, 1, false)[0];
  udf_buf* meta = add_bufs(&dir_, 1, false)[0];
  locked([&] {
    udf_bufcache_mark_dirty(&file_, buf);
    udf_bufcache_mark_dirty(&file_, buf);  // already dirty: no count
    EXPECT_EQ(udf_bufcache->dirty_data_bufs, 1);
    EXPECT_EQ(udf_bufcache->dirty_metadata_bufs, 0);
    EXPECT_EQ(file_.dirty_bufs.load(), 1);
    EXPECT_FALSE(buf->awaiting_alloc);  // extent-based node
    EXPECT_EQ(lv_.await_alloc_space, 0u);

    dir_.alloc_type = UDF_ICB_INTERN_ALLOC;  // embedded data
    udf_bufcache_mark_dirty(&dir_, meta);
    EXPECT_TRUE(meta->awaiting_alloc);
    EXPECT_EQ(lv_.await_alloc_space, 512u);
    EXPECT_EQ(udf_bufcache->dirty_metadata_bufs, 1);
    udf_bufcache_mark_awaiting_allocation(&dir_, meta);  // marked already
    EXPECT_EQ(lv_.await_alloc_space, 512u);

    udf_bufcache_mark_clean(&file_, buf);
    udf_bufcache_mark_clean(&file_, buf);
    EXPECT_EQ(udf_bufcache->dirty_data_bufs, 0);
    EXPECT_EQ(file_.dirty_bufs.load(), 0);
    udf_bufcache_mark_allocated(&dir_, meta);
    udf_bufcache_mark_allocated(&dir_, meta);
    EXPECT_EQ(lv_.await_alloc_space, 0u);
    udf_bufcache_mark_clean(&dir_, meta);
    return 0;
  });
}

// Detaching a dirty buffer takes it off the node's count only; freeing it
// then gives back its dirty count and its unplaced block, so dropping a
// node with unwritten data leaves the cache and the volume balanced.
TEST_F(BufCache, FreeingAnUnwrittenBufferBalancesTheCounts) {
  file_.alloc_type = UDF_ICB_INTERN_ALLOC;
  udf_buf* buf = add_bufs(&file_, 1, true)[0];
  locked([&] {
    EXPECT_EQ(lv_.await_alloc_space, 512u);
    udf_node_buf_guard buf_lock(&file_);
    udf_bufcache_detach_buf(&file_, buf);
    buf_lock.unlock();
    EXPECT_EQ(file_.dirty_bufs.load(), 0);
    EXPECT_EQ(udf_bufcache->dirty_data_bufs, 1);
    EXPECT_TRUE(buf->dirty);

    udf_bufcache_free_buf(buf);
    EXPECT_EQ(udf_bufcache->dirty_data_bufs, 0);
    EXPECT_EQ(lv_.await_alloc_space, 0u);
    EXPECT_EQ(udf_bufcache->bufs_total, 0);
    return 0;
  });
}

// Above 3199 buffers of its kind an allocation wakes the writeback
// thread; the kinds are counted apart.
TEST_F(BufCache, AllocationWakesTheThreadAboveThePassThreshold) {
  for (udf_node* node : {&file_, &dir_}) {
    SCOPED_TRACE(node == &file_ ? "data" : "metadata");
    add_bufs(node, 3199, false);
    udf_bufcache->wakeup_requested.store(false);
    std::vector<udf_buf*> b3200 = add_bufs(node, 1, false, 3199);
    EXPECT_FALSE(udf_bufcache->wakeup_requested.load());  // 3199 attached
    add_bufs(node, 1, false, 3200);                       // 3200 attached
    EXPECT_TRUE(udf_bufcache->wakeup_requested.load());
    drop_all(node);
  }
}

// With no writeback thread nobody could release a buffer: the surplus
// wait must not start.
TEST_F(BufCache, SurplusWithoutThreadDoesNotWait) {
  add_bufs(&dir_, 4800, false);
  auto start = std::chrono::steady_clock::now();
  std::vector<udf_buf*> more = add_bufs(&dir_, 1, false, 4800);
  EXPECT_EQ(more.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(locked([] { return udf_bufcache->metadata_bufs; }), 4801);
}

}  // namespace
