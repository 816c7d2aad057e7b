// Volumes whose free space is a space table (an unallocated space entry,
// with AEDs when it is fragmented) or freed space only: files can be
// stored on them, the table written back at sync lists exactly the free
// space, and the peers and a remount agree with the library's count.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_space_table.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"
#include "udf/file/udf_tree_walk.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

// The free blocks a space table on the image lists, read from the image
// bytes (the entry at the block the partition header names, and its
// AEDs), and the number of AEDs it goes on in.
bool table_on_image(const std::string& path, uint32_t bs, uint64_t part_start,
                    size_t header_off, uint64_t* free_blocks, int* aeds) {
  std::vector<uint8_t> img;
  if (image_read_file(path, &img)) return false;
  std::span<const uint8_t> all(img);
  // The PD: the first descriptor of tag 5 recorded at its own sector.
  std::span<const uint8_t> pd;
  for (uint64_t s = 0; s < 400 && (s + 1) * bs <= img.size() && pd.empty(); s++)
    if (udf_tag_id(all.subspan(s * bs, bs)) == TAGID_PD &&
        udf_tag_loc(all.subspan(s * bs, bs)) == s)
      pd = all.subspan(s * bs, bs);
  if (pd.empty()) return false;
  udf_ad at = udf_pd_space(pd, header_off);
  *free_blocks = 0;
  *aeds = 0;
  std::span<const uint8_t> d = all.subspan((part_start + at.lb_num) * bs, bs);
  if (udf_tag_id(d) != TAGID_USE || udf_check_tag_crc(d)) return false;
  int type = udf_icb_alloc_type(udf_get_icb_tag(d).flags);
  std::span<const uint8_t> area = udf_use_ads(d);
  for (int n = 0; n < 100; n++) {
    udf_ad_cursor cur;
    udf_ad_cursor_init(&cur, area, type, 0);
    udf_ad ad;
    bool more = false;
    while (udf_ad_next(&cur, &ad) == 0) {
      if (ad.type == UDF_EXT_REDIRECT) {
        more = true;
        break;
      }
      *free_blocks += (ad.len + bs - 1) / bs;
    }
    if (!more) return true;
    d = all.subspan((part_start + ad.lb_num) * bs, bs);
    if (udf_tag_id(d) != TAGID_AED || udf_check_tag_crc(d)) return false;
    ++*aeds;
    area = udf_aed_ads(d);
  }
  return false;
}

TEST(SpaceTableTest, VolumesWithSpaceTablesAreWrittenAndAgreeWithPeers) {
  for (const char* tool : {"mkudffs", "udfinfo", "7zz"})
    if (image_find_tool(tool).empty()) GTEST_SKIP() << "no " << tool;
  struct row {
    const char* space;
    uint32_t bs;
    size_t table;  // where the partition header names it
    bool fragment;  // leave more free extents than the entry holds
  };
  const row rows[] = {
      {"unalloctable", 2048, PD_OFF_UNALLOC_TABLE, false},
      {"freedtable", 2048, PD_OFF_FREED_TABLE, false},
      {"unalloctable", 512, PD_OFF_UNALLOC_TABLE, true},
      {"freedtable", 512, PD_OFF_FREED_TABLE, true},
      {"freedbitmap", 2048, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.space) + ", blocks of " + std::to_string(r.bs) +
                 (r.fragment ? ", fragmented" : ""));
    image_temp_dir dir;
    std::string path = dir.path() + "/t.img", log;
    ASSERT_EQ(image_make_mkudffs(path,
                                 std::string("--media-type=hd --space=") +
                                     r.space + " --blocksize=" +
                                     std::to_string(r.bs),
                                 8000, &log),
              0)
        << log;
    const int bs = static_cast<int>(r.bs);
    std::map<std::string, std::vector<uint8_t>> files;
    test_volume v;
    ASSERT_EQ(v.mount(path, 0, bs), 0) << v.log;
    ASSERT_TRUE(v.lv->writable) << v.log;
    uint64_t free_before = v.lv->free_space;
    // Small files one block each; removing every other one leaves a hole
    // between each pair, more holes than the entry has room for.
    const int n = r.fragment ? 2 * static_cast<int>(r.bs / 8) : 20;
    for (int i = 0; i < n; i++) {
      std::string name = "f" + std::to_string(i);
      files[name] = volume_pattern(r.bs * (1 + i % 3), i);
      udf_node* f = nullptr;
      ASSERT_EQ(udf_create_file(v.root, name.c_str(), nullptr, &f), 0) << name;
      ASSERT_EQ(volume_write(f, 0, files[name]), 0) << name;
    }
    EXPECT_LT(v.lv->free_space, free_before);
    v.dismount();
    if (r.fragment) {
      ASSERT_EQ(v.mount(path, 0, bs), 0) << v.log;
      for (int i = 0; i < n; i += 2) {
        std::string name = "f" + std::to_string(i);
        udf_node* f = nullptr;
        ASSERT_EQ(volume_lookup(v.root, name, &f), 0);
        ASSERT_EQ(udf_remove_file(v.root, f, name.c_str()), 0) << name;
        files.erase(name);
      }
      v.dismount();
    }
    EXPECT_EQ(v.log.find("Can't write space tables"), std::string::npos)
        << v.log;

    // A remount reads back every file and the free space the sync left;
    // the table lists exactly the blocks no one uses.
    ASSERT_EQ(v.mount(path, 0, bs), 0) << v.log;
    for (const auto& [name, bytes] : files) {
      udf_node* f = nullptr;
      ASSERT_EQ(volume_lookup(v.root, name, &f), 0) << name;
      std::vector<uint8_t> back;
      ASSERT_EQ(volume_read(f, &back), 0);
      EXPECT_TRUE(back == bytes) << name;
    }
    ASSERT_EQ(udf_logvol_load_space(v.lv), 0);
    udf_partition* p = nullptr;
    ASSERT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &p), 0);
    uint64_t free_blocks = v.lv->free_space / r.bs;
    EXPECT_EQ(p->unalloc_space / r.bs, free_blocks);
    udf_tree_usage usage;
    ASSERT_EQ(udf_walk_tree_usage(v.lv, &usage), 0);
    EXPECT_TRUE(usage.whole());
    uint64_t used = 0;
    for (const auto& [first, end] : usage.used[0]) used += end - first;
    EXPECT_EQ(used + free_blocks, p->part_length / r.bs);
    if (r.table) {
      uint64_t listed = 0;
      int aeds = 0;
      ASSERT_TRUE(table_on_image(path, r.bs, p->part_offset / r.bs, r.table,
                                 &listed, &aeds));
      EXPECT_EQ(listed, free_blocks);
      if (r.fragment) {
        EXPECT_GT(aeds, 0);
      }
    }
    v.dismount();
    EXPECT_EQ(image_udfinfo(path)["freeblocks"], std::to_string(free_blocks));
    EXPECT_EQ(image_udfinfo(path)["numfiles"], std::to_string(files.size()));
    std::string seven;
    image_run_command(image_shell_quote(image_find_tool("7zz")) + " t " +
                          image_shell_quote(path),
                      &seven);
    EXPECT_NE(seven.find("Everything is Ok"), std::string::npos) << seven;
  }
}

// A table built from what a USE lists: extents in any order, overlapping,
// or reaching past the partition give each free block once.
TEST(SpaceTableTest, ExtentsBecomeOneFreeList) {
  constexpr uint32_t B = 512;
  auto ext = [](uint32_t lb, uint32_t blocks) {
    udf_ad a;
    a.lb_num = lb;
    a.len = blocks * B;
    a.type = UDF_EXT_ALLOCATED;
    return a;
  };
  struct row {
    const char* what;
    std::vector<udf_ad> extents;
    uint64_t free_blocks;
    std::vector<std::pair<uint32_t, uint8_t>> runs;  // first block, type
  };
  const row rows[] = {
      {"none", {}, 0, {{0, UDF_EXT_RECORDED}}},
      {"out of order", {ext(50, 10), ext(10, 5)}, 15,
       {{0, UDF_EXT_RECORDED}, {10, UDF_EXT_FREE}, {15, UDF_EXT_RECORDED},
        {50, UDF_EXT_FREE}, {60, UDF_EXT_RECORDED}}},
      {"overlapping", {ext(10, 10), ext(15, 10)}, 15,
       {{0, UDF_EXT_RECORDED}, {10, UDF_EXT_FREE}, {25, UDF_EXT_RECORDED}}},
      {"past the partition", {ext(90, 50), ext(200, 5)}, 10,
       {{0, UDF_EXT_RECORDED}, {90, UDF_EXT_FREE}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    udf_alloc_list list;
    uint64_t bytes = 1;
    ASSERT_EQ(udf_extents_to_freelist(&list, r.extents, B, 100, &bytes), 0);
    EXPECT_EQ(bytes, r.free_blocks * B);
    std::vector<std::pair<uint32_t, uint8_t>> runs;
    uint64_t total = 0;
    for (const udf_allocentry& e : list) {
      runs.emplace_back(e.lb_num, e.type);
      total += e.len;
    }
    EXPECT_EQ(runs, r.runs);
    EXPECT_EQ(total, 100u * B);
  }
}

}  // namespace
