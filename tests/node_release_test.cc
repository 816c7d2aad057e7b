// Freeing nodes that hold nothing unwritten (udf_release_clean_node): a
// node whose data and entry are on the medium is freed and built again
// alike by the next look-up; a node with a change not yet written, in
// its entry or in a buffer, is kept until a sync has written it.  And
// writing a node out ahead of a sync to free it (udf_write_out_node).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/write_fixture.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/volume/udf_logvol_io.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(NodeReleaseTest, OnlyNodesWithNothingUnwrittenAreFreed) {
  WriteVolume v;
  std::string why;
  if (!v.make("--media-type=hd --udfrev=2.01", 2048, 8000, &why) ||
      !v.mount(&why))
    GTEST_SKIP() << why;
  const std::vector<uint8_t> data = pattern(5000, 3);

  // A buffer marked dirty behind the node's back (the node itself clean):
  // set and cleared directly, so that the cache's counts stay as they are.
  auto set_first_buffer_dirty = [](udf_node* n, bool dirty) {
    udf_bufcache_guard lock(n);
    udf_node_buf_guard buf_lock(n);
    ASSERT_NE(n->bufs, nullptr);
    n->bufs->dirty = dirty;
  };

  struct Case {
    const char* what;
    bool sync_first;    // the written data and entry synced
    bool change_attrs;  // then an attribute changed, not synced
    bool dirty_buffer;  // then a buffer of it dirty, not synced
    bool freed;
  } cases[] = {
      {"written and synced", true, false, false, true},
      {"written, not synced", false, false, false, false},
      {"synced, then its attributes changed", true, true, false, false},
      {"synced, then a buffer dirty", true, false, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(i++);
    udf_node* n = v.create(name);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(v.write(n, 0, data), 0);
    if (c.sync_first) {
      ASSERT_EQ(v.sync(), 0);
    }
    if (c.change_attrs) {
      udf_node_attr a;
      ASSERT_EQ(udf_getattr(n, &a), 0);
      a.mode = (a.mode & ~07777u) | 0600;
      ASSERT_EQ(udf_setattr(n, &a), 0);
    }
    if (c.dirty_buffer) {
      std::vector<uint8_t> back;
      ASSERT_EQ(v.read(n, 0, data.size(), &back), 0);  // clean buffers
      set_first_buffer_dirty(n, true);
    }
    const udf_allocentry at = n->icb_locs.front();
    const size_t hashed = v.lv->node_hash_count;

    EXPECT_EQ(udf_release_clean_node(n), c.freed);
    if (c.dirty_buffer) set_first_buffer_dirty(n, false);
    if (c.freed) {
      EXPECT_EQ(udf_lookup_hashed_node(v.lv, at.vpart_num, at.lb_num),
                nullptr);
      EXPECT_EQ(v.lv->node_hash_count, hashed - 1);
    } else {
      EXPECT_EQ(udf_lookup_hashed_node(v.lv, at.vpart_num, at.lb_num), n);
      ASSERT_EQ(v.sync(), 0);  // what it held is written: now it goes
      EXPECT_TRUE(udf_release_clean_node(n));
    }
    // Built again from the medium, with what was written.
    udf_node* again = v.lookup(name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->attr.size, data.size());
    EXPECT_EQ(again->attr.mode & 07777u, c.change_attrs ? 0600u : 0644u);
    std::vector<uint8_t> back;
    ASSERT_EQ(v.read(again, 0, data.size(), &back), 0);
    EXPECT_EQ(back, data);
  }
  EXPECT_FALSE(udf_release_clean_node(nullptr));
}

// A node written out is on the medium, data and entry, before any sync
// (the image's bytes show it), and is freed unless a program holds it;
// the directory block with its FID is left to the sync.  Built again by
// a look-up, it reads back as written, also after a remount.
TEST(NodeReleaseTest, AWrittenOutNodeIsOnTheMediumAndFreed) {
  WriteVolume v;
  std::string why;
  if (!v.make("--media-type=hd --udfrev=2.01", 2048, 8000, &why) ||
      !v.mount(&why))
    GTEST_SKIP() << why;
  ASSERT_EQ(v.sync(), 0);
  struct Case {
    const char* name;
    uint64_t size;
    bool held;
  } cases[] = {
      {"embedded", 100, false},
      {"blocks", 3 * 2048 + 5, false},
      {"held", 700, true},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = pattern(c.size, seed++);
    udf_node* n = v.create(c.name);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(v.write(n, 0, data), 0);
    const udf_allocentry at = n->icb_locs.front();
    const size_t hashed = v.lv->node_hash_count;
    if (c.held) udf_hold_node(n);

    bool released = true;
    ASSERT_EQ(udf_write_out_node(n, &released), 0);
    EXPECT_EQ(released, !c.held);
    EXPECT_EQ(v.lv->node_hash_count, c.held ? hashed : hashed - 1);
    EXPECT_EQ(udf_lookup_hashed_node(v.lv, at.vpart_num, at.lb_num),
              c.held ? n : nullptr);
    // The FID naming it is still only in the root's cached block.
    EXPECT_GT(v.root->dirty_bufs.load(), 0);
    ASSERT_EQ(udf_sync_logvol_caches(v.lv), 0);
    walked_file w;
    ASSERT_TRUE(v.walk(at.lb_num, &w, &why)) << why;
    EXPECT_EQ(w.info_len, c.size);
    EXPECT_EQ(w.data, data);

    if (c.held) {
      // Written, kept while held; freed once the hold is given back.
      ASSERT_EQ(udf_release_node(n), 0);
      ASSERT_EQ(udf_write_out_node(n, &released), 0);
      EXPECT_TRUE(released);
    }
    udf_node* again = v.lookup(c.name);
    ASSERT_NE(again, nullptr);
    std::vector<uint8_t> back;
    ASSERT_EQ(v.read(again, 0, c.size, &back), 0);
    EXPECT_EQ(back, data);
  }
  ASSERT_EQ(v.sync(), 0);
  ASSERT_TRUE(v.mount(&why)) << why;
  seed = 20;
  for (const Case& c : cases) {
    udf_node* n = v.lookup(c.name);
    ASSERT_NE(n, nullptr) << c.name;
    std::vector<uint8_t> back;
    ASSERT_EQ(v.read(n, 0, c.size, &back), 0);
    EXPECT_EQ(back, pattern(c.size, seed++)) << c.name;
  }
  EXPECT_EQ(udf_write_out_node(nullptr), EINVAL);
}

}  // namespace
