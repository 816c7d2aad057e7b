// The blocks a volume's tree uses, and the rebuild of the free space of a
// volume recorded open before a forced mount writes to it.
//
// The fixture makes what a writer that dies leaves behind: an mkudffs
// image with a synced file, then a session that stores more (a file, a
// directory of many files) and writes all of it out, entries,
// directories and data, without the sync that records the bitmap and
// closes the volume.  Its bitmap calls the new blocks free.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_rebuild.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"
#include "udf/file/udf_tree_walk.h"
#include "udf/cache/udf_writeback.h"

namespace {

constexpr uint32_t B = 2048;
constexpr int FILES_IN_DIR = 80;  // FIDs of more than one block
constexpr uint32_t LOOP_AED = 7000;  // a block no one uses

// Writes everything lv holds dirty to the medium and leaves it open: the
// medium as a writer that is killed now leaves it.
void write_out(udf_log_vol* lv) {
  udf_bufcache_sync(udf_bufcache_of(lv), "test");
  for (int guard = 0; lv->dirty_nodes && guard < 100000; guard++) {
    udf_node* n = lv->dirty_nodes;
    udf_wait_node_writeout(n);
    sync_udf_node(n);
    if (n->dirty) break;
  }
  udf_bufcache_sync(udf_bufcache_of(lv), "test");
  udf_sync_logvol_caches(lv);
}

udf_node* store(udf_node* dir, const std::string& name,
                const std::vector<uint8_t>& bytes) {
  udf_node* f = nullptr;
  if (udf_create_file(dir, name.c_str(), nullptr, &f)) return nullptr;
  if (!bytes.empty() && volume_write(f, 0, bytes)) return nullptr;
  return f;
}

std::string member(int i) { return "m" + std::to_string(i); }

class OpenVolumeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    synced_ = dir_.path() + "/synced.img";
    open_ = dir_.path() + "/open.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(synced_, "--media-type=hd --blocksize=2048",
                                 8000, &log),
              0)
        << log;
    files_["keep"] = volume_pattern(3 * B + 100, 1);
    files_["new"] = volume_pattern(5 * B, 2);
    for (int i = 0; i < FILES_IN_DIR; i++)
      files_["dir/" + member(i)] = volume_pattern(100 + i, 10 + i);

    test_volume v;
    ASSERT_EQ(v.mount(synced_), 0) << v.log;
    ASSERT_NE(store(v.root, "keep", files_["keep"]), nullptr);
    v.dismount();

    // The session that dies: all it did is on the medium, the bitmap and
    // the integrity descriptor are those of the sync before.
    ASSERT_EQ(v.mount(synced_), 0) << v.log;
    ASSERT_NE(store(v.root, "new", files_["new"]), nullptr);
    udf_node* d = nullptr;
    ASSERT_EQ(udf_create_directory(v.root, "dir", nullptr, &d), 0);
    for (int i = 0; i < FILES_IN_DIR; i++)
      ASSERT_NE(store(d, member(i), files_["dir/" + member(i)]), nullptr);
    write_out(v.lv);
    std::filesystem::copy_file(synced_, open_);
    v.dismount();
  }

  // The partition block `lb` of the open image, and its sector.
  uint64_t sector_of(uint32_t lb) const { return part_start_ + lb; }

  // Locations of a file of the open image: its entry and its first data
  // block (when it has one).
  void locate(const std::string& path, uint32_t* entry, uint32_t* data) {
    test_volume v;
    ASSERT_EQ(v.mount(open_), 0) << v.log;
    udf_partition* p = nullptr;
    ASSERT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &p), 0);
    part_start_ = p->part_offset / B;
    udf_node* n = nullptr;
    ASSERT_EQ(volume_lookup(v.root, path, &n), 0);
    *entry = n->icb_locs.front().lb_num;
    *data = n->extents.empty() ? 0 : n->extents.front().lb_num;
  }

  // Changes the open image's block `lb` with `change` on its bytes.
  void damage(uint32_t lb,
              const std::function<void(std::span<uint8_t>)>& change) {
    std::vector<uint8_t> img;
    ASSERT_EQ(image_read_file(open_, &img), 0);
    ASSERT_LE((sector_of(lb) + 1) * B, img.size());
    change(std::span<uint8_t>(img).subspan(sector_of(lb) * B, B));
    ASSERT_EQ(image_write_file(open_, img), 0);
  }

  // Every file of files_ (and `more`) reads back from `path` as stored.
  void expect_files(const std::string& path,
                    const std::map<std::string, std::vector<uint8_t>>& more) {
    test_volume v;
    ASSERT_EQ(v.mount(path), 0) << v.log;
    auto all = files_;
    all.insert(more.begin(), more.end());
    for (const auto& [name, bytes] : all) {
      udf_node* n = nullptr;
      ASSERT_EQ(volume_lookup(v.root, name, &n), 0) << name;
      std::vector<uint8_t> back;
      ASSERT_EQ(volume_read(n, &back), 0) << name;
      EXPECT_TRUE(back == bytes) << name << " holds other bytes";
    }
  }

  image_temp_dir dir_;
  std::string synced_, open_;
  std::map<std::string, std::vector<uint8_t>> files_;
  uint64_t part_start_ = 0;
};

// The walk of a volume: every user of a block, once each.
struct walked {
  udf_tree_usage usage;
  std::multiset<uint64_t> unique_ids;
};
void entry_seen(void* arg, const udf_walk_entry& e) {
  static_cast<walked*>(arg)->unique_ids.insert(e.unique_id);
}
void walk(udf_log_vol* lv, walked* w) {
  udf_walk_hooks hooks;
  hooks.entry = entry_seen;
  hooks.arg = w;
  ASSERT_EQ(udf_walk_tree_usage(lv, &w->usage, &hooks), 0);
}
std::string problems(const udf_tree_usage& u) {
  std::string s;
  for (const udf_walk_problem& p : u.problems) s += p.message + "\n";
  return s;
}

TEST_F(OpenVolumeTest, ForcedMountHandsOutNoBlockInUse) {
  // The open volume's bitmap calls the dead session's blocks free.
  {
    test_volume v;
    ASSERT_EQ(v.mount(open_, UDF_MNT_FORCE), 0) << v.log;
    ASSERT_TRUE(v.lv->writable) << v.log;
    EXPECT_NE(v.log.find("blocks in use were recorded free"),
              std::string::npos)
        << v.log;
    // A forced session that stores more: its entries and data must find
    // blocks nobody uses.
    std::map<std::string, std::vector<uint8_t>> more;
    more["after"] = volume_pattern(20 * B, 3);
    ASSERT_NE(store(v.root, "after", more["after"]), nullptr);
    udf_node* d = nullptr;
    ASSERT_EQ(udf_create_directory(v.root, "dir2", nullptr, &d), 0);
    for (int i = 0; i < FILES_IN_DIR; i++) {
      more["dir2/" + member(i)] = volume_pattern(200 + i, 500 + i);
      ASSERT_NE(store(d, member(i), more["dir2/" + member(i)]), nullptr);
    }
    v.dismount();
    files_.insert(more.begin(), more.end());
  }
  expect_files(open_, {});

  test_volume v;
  ASSERT_EQ(v.mount(open_), 0) << v.log;
  EXPECT_EQ(v.lv->integrity, UDF_INTEGRITY_CLOSED);
  walked w;
  walk(v.lv, &w);
  EXPECT_TRUE(w.usage.whole()) << problems(w.usage);
  // Every file has its own unique id, the dead session's too (the root
  // and mkudffs' system stream directory share 0).
  std::set<uint64_t> distinct(w.unique_ids.begin(), w.unique_ids.end());
  size_t given_twice = 0;
  for (uint64_t id : distinct)
    if (id && w.unique_ids.count(id) > 1) given_twice++;
  EXPECT_EQ(given_twice, 0u);
  // The closed integrity descriptor counts what the tree holds.
  EXPECT_EQ(image_udfinfo(open_)["integrity"], "closed");
  EXPECT_EQ(image_udfinfo(open_)["numfiles"],
            std::to_string(2 + 1 + 2 * FILES_IN_DIR));
  EXPECT_EQ(image_udfinfo(open_)["numdirs"], "3");
  EXPECT_EQ(image_udfinfo(open_)["freeblocks"],
            std::to_string(v.lv->free_space / B));
}

TEST_F(OpenVolumeTest, RebuildTakesOutExactlyTheBlocksInUse) {
  test_volume v;
  ASSERT_EQ(v.mount(open_), 0) << v.log;  // read-only: nothing rebuilt
  ASSERT_EQ(udf_logvol_load_space(v.lv), 0);
  udf_partition* p = nullptr;
  ASSERT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &p), 0);
  uint64_t free_before = p->unalloc_space / B;
  walked w;
  walk(v.lv, &w);
  ASSERT_TRUE(w.usage.whole()) << problems(w.usage);
  // Blocks in use that the bitmap calls free.
  uint64_t free_in_use = 0;
  uint64_t pos = 0;
  for (const udf_allocentry& e : p->unalloc_space_list) {
    for (uint64_t b = pos / B; b < (pos + e.len) / B; b++)
      if (e.type == UDF_EXT_FREE &&
          udf_usage_overlaps(w.usage, 0, static_cast<uint32_t>(b), 1))
        free_in_use++;
    pos += e.len;
  }
  ASSERT_GT(free_in_use, uint64_t{FILES_IN_DIR});

  udf_rebuild_report report;
  ASSERT_EQ(udf_rebuild_free_space(v.lv, &report), 0);
  EXPECT_EQ(report.blocks_taken, free_in_use);
  EXPECT_EQ(p->unalloc_space / B, free_before - free_in_use);
  EXPECT_EQ(v.lv->free_space, p->unalloc_space);
  EXPECT_EQ(v.lv->num_files, 2u + FILES_IN_DIR);
  EXPECT_EQ(v.lv->num_directories, 2u);
  EXPECT_GT(v.lv->next_unique_id, *w.unique_ids.rbegin());
  // A second rebuild finds nothing more to take.
  ASSERT_EQ(udf_rebuild_free_space(v.lv, &report), 0);
  EXPECT_EQ(report.blocks_taken, 0u);
}

// Damage that keeps the walk from seeing every block in use: the forced
// mount then stays read-only and writes nothing.
TEST_F(OpenVolumeTest, DamagedTreeIsWalkedToTheEndAndNeverWritten) {
  uint32_t new_entry = 0, new_data = 0, keep_entry = 0, keep_data = 0;
  uint32_t dir_entry = 0, dir_data = 0;
  locate("new", &new_entry, &new_data);
  locate("keep", &keep_entry, &keep_data);
  locate("dir", &dir_entry, &dir_data);
  ASSERT_NE(dir_data, 0u) << "the directory's FIDs should need a block";

  // The first allocation descriptor of the entry in `blk`, with `set` on
  // it, the entry's CRC and checksum made good again.
  auto first_ad = [](std::function<void(std::span<uint8_t>)> set) {
    return [set](std::span<uint8_t> blk) {
      size_t off = udf_fentry_layout_of(blk)->fixed_size +
                   udf_fentry_l_ea(blk);
      set(blk.subspan(off, UDF_LONG_AD_SIZE));
      udf_set_tag_crc(blk.first(UDF_TAG_SIZE + udf_tag_crc_len(blk)));
    };
  };
  struct row {
    const char* what;
    uint32_t block;
    std::function<void(std::span<uint8_t>)> change;
    int code;
  };
  const row rows[] = {
      {"an entry that fails its checksum", new_entry,
       [](std::span<uint8_t> b) { b[4] ^= 0x55; }, UDF_WALK_UNREADABLE},
      {"directory data that is no FIDs", dir_data,
       [](std::span<uint8_t> b) { b[0] ^= 0xFF; }, UDF_WALK_BAD_LAYOUT},
      {"two files that share a block", new_entry,
       first_ad([&](std::span<uint8_t> ad) {
         put_le32(ad, LONG_AD_OFF_LB_NUM, keep_data);
       }),
       UDF_WALK_CLAIMED_TWICE},
      {"an extent beyond its partition", new_entry,
       first_ad([](std::span<uint8_t> ad) {
         put_le32(ad, LONG_AD_OFF_LB_NUM, 0xFFFFFF00u);
       }),
       UDF_WALK_OUTSIDE},
      {"an entry whose data goes on in a block that is no AED", new_entry,
       first_ad([&](std::span<uint8_t> ad) {
         put_le32(ad, LONG_AD_OFF_LEN, (uint32_t{UDF_EXT_REDIRECT} << 30) | B);
         put_le32(ad, LONG_AD_OFF_LB_NUM, keep_entry);
       }),
       UDF_WALK_WRONG_DESCRIPTOR},
      {"an entry whose AEDs go round in a loop", new_entry,
       first_ad([&](std::span<uint8_t> ad) {
         put_le32(ad, LONG_AD_OFF_LEN, (uint32_t{UDF_EXT_REDIRECT} << 30) | B);
         put_le32(ad, LONG_AD_OFF_LB_NUM, LOOP_AED);
       }),
       UDF_WALK_CHAIN},
  };
  // An AED in a free block whose descriptors go on in itself.
  damage(LOOP_AED, [](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), 0);
    udf_init_tag(b, TAGID_AED, 2, 1);
    udf_set_tag_loc(b, LOOP_AED);
    put_le32(b, AED_OFF_L_AD, UDF_LONG_AD_SIZE);
    put_le32(b, size_t{AED_OFF_ADS} + LONG_AD_OFF_LEN,
             (uint32_t{UDF_EXT_REDIRECT} << 30) | B);
    put_le32(b, size_t{AED_OFF_ADS} + LONG_AD_OFF_LB_NUM, LOOP_AED);
    udf_set_tag_crc_len(
        b, static_cast<uint16_t>(size_t{AED_FIXED_SIZE} + UDF_LONG_AD_SIZE -
                                 UDF_TAG_SIZE));
    udf_set_tag_crc(b);
  });
  std::vector<uint8_t> pristine;
  ASSERT_EQ(image_read_file(open_, &pristine), 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(image_write_file(open_, pristine), 0);
    damage(r.block, r.change);
    std::vector<uint8_t> damaged;
    ASSERT_EQ(image_read_file(open_, &damaged), 0);

    test_volume v;
    ASSERT_EQ(v.mount(open_), 0) << v.log;
    walked w;
    walk(v.lv, &w);
    bool found = false;
    for (const udf_walk_problem& p : w.usage.problems)
      found = found || p.code == r.code;
    EXPECT_TRUE(found) << problems(w.usage);
    v.dismount();

    ASSERT_EQ(v.mount(open_, UDF_MNT_FORCE), 0) << v.log;
    EXPECT_FALSE(v.lv->writable);
    EXPECT_NE(v.log.find("check it with udfck"), std::string::npos) << v.log;
    udf_node* f = nullptr;
    EXPECT_EQ(udf_create_file(v.root, "x", nullptr, &f), EROFS);
    v.dismount();
    std::vector<uint8_t> after;
    ASSERT_EQ(image_read_file(open_, &after), 0);
    EXPECT_TRUE(after == damaged) << "the damaged volume was written";
  }
}

// On volumes made by other tools, and by this library and closed, the
// walk finds exactly the blocks their bitmaps record in use.
TEST(TreeWalkTest, FindsWhatTheBitmapsOfClosedVolumesRecord) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  struct row {
    const char* args;
    uint32_t block_size;
    bool stored;  // files stored by the library first
  };
  const row rows[] = {
      {"--media-type=hd --blocksize=2048", 2048, false},
      {"--media-type=hd --blocksize=512", 512, false},
      {"--media-type=hd --blocksize=2048 --udfrev=0x0150", 2048, false},
      {"--media-type=hd --blocksize=2048", 2048, true},
      {"--media-type=hd --blocksize=512", 512, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.args) + (r.stored ? ", files stored" : ""));
    image_temp_dir dir;
    std::string path = dir.path() + "/v.img", log;
    ASSERT_EQ(image_make_mkudffs(path, r.args, 20000, &log), 0) << log;
    int bs = static_cast<int>(r.block_size);
    test_volume v;
    if (r.stored) {
      ASSERT_EQ(v.mount(path, 0, bs), 0) << v.log;
      udf_node* d = nullptr;
      ASSERT_EQ(udf_create_directory(v.root, "d", nullptr, &d), 0);
      for (int i = 0; i < 60; i++)
        ASSERT_NE(store(i % 2 ? d : v.root, member(i),
                        volume_pattern(i * 997, i)),
                  nullptr);
      v.dismount();
    }
    ASSERT_EQ(v.mount(path, 0, bs), 0) << v.log;
    ASSERT_EQ(udf_logvol_load_space(v.lv), 0);
    walked w;
    walk(v.lv, &w);
    EXPECT_TRUE(w.usage.whole()) << problems(w.usage);
    udf_partition* p = nullptr;
    ASSERT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &p), 0);
    std::map<uint32_t, uint64_t> in_use;  // as udf_tree_usage::used
    uint64_t pos = 0;
    for (const udf_allocentry& e : p->unalloc_space_list) {
      uint64_t first = pos / r.block_size, end = (pos + e.len) / r.block_size;
      pos += e.len;
      if (e.type == UDF_EXT_FREE) continue;
      if (!in_use.empty() && std::prev(in_use.end())->second == first)
        std::prev(in_use.end())->second = end;
      else
        in_use[static_cast<uint32_t>(first)] = end;
    }
    EXPECT_EQ(w.usage.used[0], in_use);
    EXPECT_EQ(w.usage.files, r.stored ? 60u : 0u);
    EXPECT_EQ(w.usage.directories, r.stored ? 2u : 1u);
  }
}

}  // namespace
