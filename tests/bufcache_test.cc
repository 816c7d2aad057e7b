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

// Two caches (two contexts' volumes) share nothing: buffers, counts,
// lists and hash chains are each cache's own, and a cache with buffers
// left is not freed.
TEST_F(BufCache, EachCacheKeepsItsOwnBuffersAndCounts) {
  EXPECT_STREQ(bc_->bufcache_lock_desc.text,
               "unlocked as &udf_bufcache->bufcache_lock");
  EXPECT_EQ(bc_->writeout, test_writeout);
  udf_bufcache* other = udf_bufcache_create(nullptr);
  ASSERT_NE(other, nullptr);
  cache_route route;
  udf_log_vol lv;
  route.lead(&lv, other);
  lv.lb_size = 2048;
  udf_node f;  // the same hash key as file_: only the caches tell them apart
  f.log_vol = &lv;
  f.file_type = UDF_ICB_FILETYPE_RANDOMACCESS;
  f.hash_key = file_.hash_key;
  ASSERT_EQ(f.buf_cache(), other);

  std::vector<udf_buf*> mine = add_bufs(&file_, 3, true);
  std::vector<udf_buf*> theirs = add_bufs(&f, 2, false);
  ASSERT_EQ(mine.size(), 3u);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(mine[0]->cache, bc_);
  EXPECT_EQ(theirs[0]->cache, other);
  EXPECT_EQ(theirs[0]->size, 2048u);
  locked([&] {
    EXPECT_EQ(bc_->bufs_total, 3);
    EXPECT_EQ(bc_->data_bufs, 3);
    EXPECT_EQ(bc_->dirty_data_bufs, 3);
    return 0;
  });
  ::locked(other, [&] {
    EXPECT_EQ(other->bufs_total, 2);
    EXPECT_EQ(udf_bufcache_count(other, UDF_BUF_DATA), 2);
    EXPECT_EQ(udf_bufcache_dirty_count(other, UDF_BUF_DATA), 0);
    EXPECT_EQ(other->data_list.head, theirs[0]);
    return 0;
  });
  EXPECT_EQ(lookup(&f, 0), theirs[0]);
  EXPECT_EQ(lookup(&file_, 0), mine[0]);
  EXPECT_EQ(lookup(&f, 2), nullptr);  // file_'s block 2 is in the other cache

  // A sync of one cache writes only its buffers (the other has no
  // writeout and no thread: its pass runs here and writes nothing).
  udf_bufcache_sync(other, "test");
  EXPECT_EQ(calls(), 0u);
  udf_bufcache_sync(bc_, "test");
  EXPECT_EQ(written_blocks(), (std::vector<uint32_t>{0, 1, 2}));

  EXPECT_EQ(udf_bufcache_destroy(other), EBUSY);  // f's buffers are left
  drop_all(&f);
  EXPECT_EQ(udf_bufcache_destroy(other), 0);
}

TEST_F(BufCache, NewBufferIsZeroedAndOwnedButNotAttached) {
  udf_bufcache_guard bufcache_lock(bc_);
  udf_buf* buf = nullptr;
  ASSERT_EQ(udf_bufcache_get_buf(&file_, &buf), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->owner, &file_);
  EXPECT_EQ(buf->size, 512u);
  EXPECT_EQ(buf->data, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(buf->valid, 0u);
  EXPECT_EQ(bc_->bufs_total, 1);
  EXPECT_EQ(bc_->data_bufs, 0);
  udf_bufcache_free_buf(buf);
  EXPECT_EQ(bc_->bufs_total, 0);

  udf_node orphan;  // no logical volume: no block size to give it
  EXPECT_EQ(udf_bufcache_get_buf(&orphan, &buf), EINVAL);
  EXPECT_EQ(buf, nullptr);
}

// A function that lets bufcache_lock go around a wait or a write takes it
// back however the span ends, so its caller's guard still holds it.
TEST_F(BufCache, UnlockedSpanTakesTheLockBackAlsoOnAnException) {
  udf_bufcache_guard lock(bc_);
  try {
    udf_bufcache_unlocked unlocked(bc_);
    EXPECT_EQ(bc_->bufcache_lock.word.load(), UDF_MUTEX_FREE);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(bc_->bufcache_lock.word.load(), UDF_MUTEX_HELD);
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
    EXPECT_EQ(bc_->data_bufs, 6);
    EXPECT_EQ(bc_->metadata_bufs, 2);
    EXPECT_EQ(bc_->data_list.head, f[0]);  // oldest first
    EXPECT_EQ(bc_->data_list.tail, f[5]);
    EXPECT_EQ(bc_->metadata_list.head, d[0]);
    EXPECT_EQ(file_.bufs, f[0]);
    EXPECT_EQ(file_.bufs_tail, f[5]);

    udf_node_buf_guard buf_lock(&file_);
    udf_bufcache_detach_buf(&file_, f[2]);
    buf_lock.unlock();
    EXPECT_EQ(bc_->data_bufs, 5);
    EXPECT_EQ(f[1]->list_link.next, f[3]);
    EXPECT_EQ(f[1]->node_link.next, f[3]);
    udf_bufcache_free_buf(f[2]);
    return 0;
  });
  EXPECT_EQ(lookup(&file_, 2), nullptr);
  EXPECT_EQ(lookup(&file_, 3), f[3]);
  EXPECT_EQ(locked([&] { return bc_->bufs_total; }), 7);
}

TEST_F(BufCache, DirtyMarksCountOnceAndEmbeddedNodesAwaitAllocation) {
  udf_buf* buf = add_bufs(&file_, 1, false)[0];
  udf_buf* meta = add_bufs(&dir_, 1, false)[0];
  locked([&] {
    udf_bufcache_mark_dirty(&file_, buf);
    udf_bufcache_mark_dirty(&file_, buf);  // already dirty: no count
    EXPECT_EQ(bc_->dirty_data_bufs, 1);
    EXPECT_EQ(bc_->dirty_metadata_bufs, 0);
    EXPECT_EQ(file_.dirty_bufs.load(), 1);
    EXPECT_FALSE(buf->awaiting_alloc);  // extent-based node
    EXPECT_EQ(lv_.await_alloc_space, 0u);

    dir_.alloc_type = UDF_ICB_INTERN_ALLOC;  // embedded data
    udf_bufcache_mark_dirty(&dir_, meta);
    EXPECT_TRUE(meta->awaiting_alloc);
    EXPECT_EQ(lv_.await_alloc_space, 512u);
    EXPECT_EQ(bc_->dirty_metadata_bufs, 1);
    udf_bufcache_mark_awaiting_allocation(&dir_, meta);  // marked already
    EXPECT_EQ(lv_.await_alloc_space, 512u);

    udf_bufcache_mark_clean(&file_, buf);
    udf_bufcache_mark_clean(&file_, buf);
    EXPECT_EQ(bc_->dirty_data_bufs, 0);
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
    EXPECT_EQ(bc_->dirty_data_bufs, 1);
    EXPECT_TRUE(buf->dirty);

    udf_bufcache_free_buf(buf);
    EXPECT_EQ(bc_->dirty_data_bufs, 0);
    EXPECT_EQ(lv_.await_alloc_space, 0u);
    EXPECT_EQ(bc_->bufs_total, 0);
    return 0;
  });
}

// Above 3199 buffers of its kind an allocation wakes the writeback
// thread; the kinds are counted apart.
TEST_F(BufCache, AllocationWakesTheThreadAboveThePassThreshold) {
  for (udf_node* node : {&file_, &dir_}) {
    SCOPED_TRACE(node == &file_ ? "data" : "metadata");
    add_bufs(node, 3199, false);
    bc_->wakeup_requested.store(false);
    std::vector<udf_buf*> b3200 = add_bufs(node, 1, false, 3199);
    EXPECT_FALSE(bc_->wakeup_requested.load());  // 3199 attached
    add_bufs(node, 1, false, 3200);                       // 3200 attached
    EXPECT_TRUE(bc_->wakeup_requested.load());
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
  EXPECT_EQ(locked([&] { return bc_->metadata_bufs; }), 4801);
}

}  // namespace
