// The library context (udf/mount/udf_context.h): a writable mount, a
// dismount and further mounts of the same image in one process, and two
// contexts open at once on two images, each with its own buffer cache and
// writeback thread.
#include "udf/mount/udf_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/dir_walk.h"
#include "support/image_tools.h"
#include "support/output_capture.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/cache/udf_writeback.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/mount/udf_sync.h"

namespace {

// The first mountpoint of `ctx`.
udf_mountpoint* first_mountpoint(udf_context* ctx) {
  return ctx->lists.mountpoints;
}

int write_all(udf_node* node, const std::string& text) {
  std::vector<uint8_t> copy(text.begin(), text.end());
  udf_iovec seg{copy.data(), copy.size()};
  udf_uio uio;
  uio.uio_iov = &seg;
  uio.uio_iovcnt = 1;
  uio.uio_offset = 0;
  uio.uio_resid = copy.size();
  uio.uio_rw = UDF_UIO_WRITE;
  return udf_write_file_part(node, "test", 1, &uio);
}

std::string read_all(udf_node* node) {
  std::vector<uint8_t> data(node->attr.size);
  udf_iovec seg{data.data(), data.size()};
  udf_uio uio;
  uio.uio_iov = &seg;
  uio.uio_iovcnt = 1;
  uio.uio_offset = 0;
  uio.uio_resid = data.size();
  uio.uio_rw = UDF_UIO_READ;
  if (udf_read_file_part(node, "test", 1, &uio) != 0) return "(read error)";
  return std::string(data.begin(), data.end());
}

// The names below the root of `ctx`'s first mountpoint, depth first.
// What a cache holds, read under its lock.
struct cache_counts {
  int total, data, metadata, dirty;
  bool operator==(const cache_counts&) const = default;
};
cache_counts counts_of(udf_bufcache* bc) {
  udf_bufcache_guard lock(bc);
  return {bc->bufs_total, bc->data_bufs, bc->metadata_bufs,
          bc->dirty_data_bufs + bc->dirty_metadata_bufs};
}

std::vector<std::string> tree_of(udf_context* ctx) {
  std::vector<std::string> names;
  udf_mountpoint* mp = first_mountpoint(ctx);
  if (!mp || !mp->rootdir_node) return names;
  for (const dir_walk_item& item : dir_walk(mp->rootdir_node).items)
    names.push_back(item.path);
  return names;
}

class ContextTest : public testing::Test {
 protected:
  void SetUp() override {
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    for (const char* name : {"/a.img", "/b.img"}) {
      std::string log;
      ASSERT_EQ(image_make_mkudffs(dir_.path() + name,
                                   "--media-type=hd --udfrev=2.01", 4000, &log),
                0)
          << log;
    }
    verbose_ = udf_verbose;
    udf_verbose = 0;
  }
  void TearDown() override { udf_verbose = verbose_; }

  std::string image(const char* name) { return dir_.path() + name; }

  // Mounts `path` writable in a new context.
  udf_context* mount(const std::string& path, udf_discinfo** disc) {
    udf_context* ctx = udf_context_create();
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(udf_mount_disc(ctx, path.c_str(), nullptr, 0, 0, disc), 0);
    EXPECT_NE(first_mountpoint(ctx), nullptr);
    return ctx;
  }

  // Stores "dir/" and "dir/file" holding `text` below the root of `ctx`.
  void store(udf_context* ctx, const std::string& text) {
    udf_mountpoint* mp = first_mountpoint(ctx);
    ASSERT_TRUE(mp && mp->writable);
    udf_node* dir = nullptr;
    ASSERT_EQ(udf_create_directory(mp->rootdir_node, "dir", nullptr, &dir), 0);
    udf_node* file = nullptr;
    ASSERT_EQ(udf_create_file(dir, "file", nullptr, &file), 0);
    ASSERT_EQ(write_all(file, text), 0);
  }

  // The contents of "dir/file" below the root of `ctx`.
  std::string stored(udf_context* ctx) {
    udf_mountpoint* mp = first_mountpoint(ctx);
    if (!mp) return "(no mountpoint)";
    udf_node* dir = nullptr;
    udf_node* file = nullptr;
    if (udf_lookup_name_in_dir(mp->rootdir_node, &dir, "dir") != 0 ||
        udf_lookup_name_in_dir(dir, &file, "file") != 0)
      return "(not found)";
    return read_all(file);
  }

  image_temp_dir dir_;
  int verbose_ = 1;
};

TEST_F(ContextTest, RemountInOneProcessSeesTheFirstMountsChanges) {
  udf_discinfo* disc = nullptr;
  udf_context* first = mount(image("/a.img"), &disc);
  // The volume's nodes keep their blocks in the context's cache.
  udf_mountpoint* first_mp = first_mountpoint(first);
  ASSERT_NE(first->lists.bufcache, nullptr);
  EXPECT_EQ(udf_bufcache_of(first_mp->log_vol), first->lists.bufcache);
  EXPECT_EQ(first_mp->rootdir_node->buf_cache(), first->lists.bufcache);
  EXPECT_TRUE(first->lists.bufcache->thread_running.load());
  ASSERT_NO_FATAL_FAILURE(store(first, "written by the first mount\n"));
  ASSERT_EQ(udf_dismount_disc(disc), 0);
  EXPECT_FALSE(first->lists.bufcache->thread_running.load());
  // Everything of the first mount, its cache included, goes with the
  // context (the ASan run finds what is left); nothing went to the
  // default lists, which never got a cache.
  udf_context_destroy(first);
  EXPECT_EQ(udf_default_lists()->discs, nullptr);
  EXPECT_EQ(udf_default_lists()->bufcache, nullptr);

  udf_context* second = mount(image("/a.img"), &disc);
  // One volume set, read anew (the old one was freed).
  ASSERT_NE(second->lists.volumesets, nullptr);
  EXPECT_EQ(second->lists.volumesets->next, nullptr);
  EXPECT_EQ(second->lists.discs, disc);
  EXPECT_EQ(second->lists.discs->next_disc, nullptr);
  EXPECT_EQ(tree_of(second), (std::vector<std::string>{"dir", "dir/file"}));
  EXPECT_EQ(stored(second), "written by the first mount\n");

  // A change of the second mount reaches a third.
  udf_mountpoint* mp = first_mountpoint(second);
  udf_node* extra = nullptr;
  ASSERT_EQ(udf_create_directory(mp->rootdir_node, "more", nullptr, &extra), 0);
  ASSERT_EQ(udf_dismount_disc(disc), 0);
  udf_context_destroy(second);

  udf_context* third = mount(image("/a.img"), &disc);
  EXPECT_EQ(tree_of(third),
            (std::vector<std::string>{"dir", "dir/file", "more"}));
  ASSERT_EQ(udf_dismount_disc(disc), 0);
  udf_context_destroy(third);
}

TEST_F(ContextTest, TwoContextsAtOnceShareNoVolumes) {
  udf_discinfo* disc_a = nullptr;
  udf_discinfo* disc_b = nullptr;
  udf_context* a = mount(image("/a.img"), &disc_a);
  OutputCapture output(OutputCapture::kInstall);
  udf_context* b = mount(image("/b.img"), &disc_b);
  // Each has a writeback thread of its own: the second mount started one
  // instead of finding the first one's running.
  EXPECT_EQ(output.err_text(), "");
  udf_bufcache* cache_a = a->lists.bufcache;
  udf_bufcache* cache_b = b->lists.bufcache;
  ASSERT_NE(cache_a, cache_b);
  EXPECT_TRUE(cache_a->thread_running.load());
  EXPECT_TRUE(cache_b->thread_running.load());
  EXPECT_FALSE(pthread_equal(cache_a->thread_id, cache_b->thread_id));
  EXPECT_EQ(first_mountpoint(b)->rootdir_node->buf_cache(), cache_b);

  // Each context holds its own disc and volume set only.
  EXPECT_EQ(a->lists.discs, disc_a);
  EXPECT_EQ(disc_a->next_disc, nullptr);
  EXPECT_EQ(b->lists.discs, disc_b);
  EXPECT_EQ(disc_b->next_disc, nullptr);
  ASSERT_NE(a->lists.volumesets, nullptr);
  ASSERT_NE(b->lists.volumesets, nullptr);
  EXPECT_NE(a->lists.volumesets, b->lists.volumesets);
  EXPECT_EQ(a->lists.volumesets->next, nullptr);
  EXPECT_EQ(b->lists.volumesets->next, nullptr);
  EXPECT_NE(first_mountpoint(a), first_mountpoint(b));
  EXPECT_EQ(first_mountpoint(a)->next, nullptr);
  EXPECT_EQ(first_mountpoint(b)->next, nullptr);

  // A change through one is not seen through the other, and the test
  // seams are the context's: b's hook sees none of a's I/O.
  static int b_transfers;
  b_transfers = 0;
  b->disc_env.io_hook = [](const udf_discinfo*, bool, uint64_t,
                           uint32_t count) {
    b_transfers++;
    return count;
  };
  // Writes through a fill a's cache only: b's is as it was.
  const cache_counts b_before = counts_of(cache_b);
  ASSERT_NO_FATAL_FAILURE(store(a, "in a\n"));
  EXPECT_GT(counts_of(cache_a).dirty, 0);
  EXPECT_EQ(counts_of(cache_b), b_before);
  EXPECT_EQ(udf_sync_disc(disc_a), 0);
  EXPECT_EQ(counts_of(cache_a).dirty, 0);
  EXPECT_EQ(counts_of(cache_b), b_before);
  EXPECT_EQ(b_transfers, 0);
  EXPECT_EQ(tree_of(a), (std::vector<std::string>{"dir", "dir/file"}));
  EXPECT_EQ(tree_of(b), std::vector<std::string>{});
  EXPECT_EQ(stored(a), "in a\n");
  ASSERT_NO_FATAL_FAILURE(store(b, "in b\n"));
  EXPECT_EQ(udf_sync_disc(disc_b), 0);
  EXPECT_GT(b_transfers, 0);
  b->disc_env.io_hook = nullptr;
  EXPECT_EQ(stored(a), "in a\n");
  EXPECT_EQ(stored(b), "in b\n");

  // Dismounting a stops a's thread, not b's, and tearing a down leaves b
  // working: its writes still reach the medium through its own thread.
  ASSERT_EQ(udf_dismount_disc(disc_a), 0);
  EXPECT_FALSE(cache_a->thread_running.load());
  EXPECT_TRUE(cache_b->thread_running.load());
  udf_context_destroy(a);
  EXPECT_TRUE(cache_b->thread_running.load());
  EXPECT_EQ(stored(b), "in b\n");
  udf_mountpoint* mp = first_mountpoint(b);
  udf_node* extra = nullptr;
  ASSERT_EQ(udf_create_file(mp->rootdir_node, "extra", nullptr, &extra), 0);
  ASSERT_EQ(write_all(extra, "after a went\n"), 0);
  udf_bufcache_sync(cache_b, "test");  // answered by b's thread
  EXPECT_EQ(extra->dirty_bufs.load(), 0);
  ASSERT_EQ(udf_dismount_disc(disc_b), 0);
  udf_context_destroy(b);

  // What b wrote after a went is on b's image.
  udf_context* again = mount(image("/b.img"), &disc_b);
  EXPECT_EQ(tree_of(again),
            (std::vector<std::string>{"dir", "dir/file", "extra"}));
  EXPECT_EQ(stored(again), "in b\n");
  ASSERT_EQ(udf_dismount_disc(disc_b), 0);
  udf_context_destroy(again);
}

// A mount that fails leaves its context's writeback thread running (there
// is no dismount to stop it); the teardown ends it, without a word even
// at the verbosity that shows the thread's messages, and frees the rest.
TEST_F(ContextTest, TeardownAfterAFailedMountEndsTheThreadQuietly) {
  udf_context* ctx = udf_context_create();
  ASSERT_NE(ctx, nullptr);
  udf_discinfo* disc = nullptr;
  EXPECT_NE(udf_mount_disc(ctx, image("/missing.img").c_str(), nullptr, 0, 0,
                           &disc),
            0);
  EXPECT_EQ(disc, nullptr);
  EXPECT_TRUE(ctx->lists.bufcache->thread_running.load());
  udf_verbose = 2;
  OutputCapture output(OutputCapture::kInstall);
  udf_context_destroy(ctx);
  EXPECT_EQ(output.out_text(), "");
  EXPECT_EQ(output.err_text(), "");
}

}  // namespace
