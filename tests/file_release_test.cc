// Dropping a file's clean blocks from the buffer cache: on a writable
// mkudffs volume, the blocks of a written file stay while they are dirty
// and go once a sync has written them; reading them again brings the
// same bytes back from the medium.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/write_fixture.h"
#include "udf/cache/udf_bufcache_evict.h"
#include "udf/file/udf_node.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/mount/udf_context.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

int node_buffers(udf_node* node) {
  udf_bufcache_guard bufcache_lock(node);
  int n = 0;
  for (udf_buf* b = node->bufs; b; b = b->node_link.next) n++;
  bufcache_lock.unlock();
  return n;
}

int data_buffers() {
  udf_bufcache_guard bufcache_lock(udf_default_bufcache());
  int n = udf_bufcache_count(udf_default_bufcache(), UDF_BUF_DATA);
  bufcache_lock.unlock();
  return n;
}

TEST(FileReleaseTest, DropsCleanBlocksAndKeepsDirtyOnes) {
  WriteVolume v;
  std::string why;
  if (!v.make("--media-type=hd --udfrev=2.01", 2048, 8000, &why))
    GTEST_SKIP() << why;
  ASSERT_TRUE(v.mount(&why)) << why;
  udf_node* f = v.create("stream.bin");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> want = pattern(10 * 2048 + 100, 7);
  ASSERT_EQ(v.write(f, 0, want), 0);
  ASSERT_EQ(node_buffers(f), 11);

  // Unwritten blocks are the only copy of the data: they stay.
  int before = data_buffers();
  udf_release_file_buffers(f);
  EXPECT_EQ(node_buffers(f), 11);
  EXPECT_EQ(data_buffers(), before);

  ASSERT_EQ(v.sync(), 0);
  udf_release_file_buffers(f);
  EXPECT_EQ(node_buffers(f), 0);
  EXPECT_EQ(data_buffers(), before - 11);

  std::vector<uint8_t> got;
  ASSERT_EQ(v.read(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
  // The ten whole blocks go straight to the caller; the partial last one
  // comes through the cache.
  EXPECT_EQ(node_buffers(f), 1);
  udf_release_file_buffers(nullptr);
}

}  // namespace
