// The free space read on first need: a mount reads no space bitmap or
// table, the space report reads them when asked, and a writable volume
// whose free space is read at its first change places every block where
// one read at mount does, and syncs the same bitmap or table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/output_capture.h"
#include "support/volume_fixture.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/volume/udf_space_report.h"
#include "udf/volume/udf_translate.h"

namespace {

// What a volume records of its free space and of where its files lie,
// read back with the free space read at mount.
struct placement {
  std::vector<uint8_t> bitmap;  // the unallocated space bitmap as read
  std::vector<uint8_t> table;   // the unallocated space table as read
  udf_alloc_list free_list;     // the partition's list
  std::vector<udf_alloc_list> extents;  // of each file, in name order
  uint64_t free_space = 0;              // the volume's count
};

// The changes both volumes get: files stored, one removed (its blocks
// held, then given back by the sync), more stored, a directory made.
void change(test_volume* v, int files) {
  OutputCapture quiet(OutputCapture::kInstall);  // "Opening logical volume"
  for (int i = 0; i < files; i++) {
    udf_node* f = nullptr;
    std::string name = "f" + std::to_string(i);
    ASSERT_EQ(udf_create_file(v->root, name.c_str(), nullptr, &f), 0) << name;
    ASSERT_EQ(volume_write(f, 0, volume_pattern(3000 * (i + 1), i)), 0);
  }
  udf_node* f = nullptr;
  ASSERT_EQ(volume_lookup(v->root, "f1", &f), 0);
  ASSERT_EQ(udf_remove_file(v->root, f, "f1"), 0);
  udf_node* d = nullptr;
  ASSERT_EQ(udf_create_directory(v->root, "d", nullptr, &d), 0);
  ASSERT_EQ(udf_create_file(d, "g", nullptr, &f), 0);
  ASSERT_EQ(volume_write(f, 0, volume_pattern(20000, 99)), 0);
}

placement placement_of(const std::string& path, int files) {
  placement p;
  test_volume v;
  EXPECT_EQ(v.mount(path, UDF_MNT_RDONLY | UDF_MNT_SPACE), 0) << v.log;
  if (!v.lv) return p;
  udf_partition* part = nullptr;
  EXPECT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &part), 0);
  if (!part) return p;
  p.bitmap = part->unalloc_space_bitmap;
  p.table = part->unalloc_space_table;
  {
    udf_partition_space_guard space(part);
    p.free_list = part->unalloc_space_list;
  }
  p.free_space = v.lv->free_space;
  std::vector<std::string> names = {"d/g"};
  for (int i = 0; i < files; i++)
    if (i != 1) names.push_back("f" + std::to_string(i));
  for (const std::string& name : names) {
    udf_node* f = nullptr;
    EXPECT_EQ(volume_lookup(v.root, name, &f), 0) << name;
    if (!f) continue;
    udf_node_alloc_guard alloc(f);
    p.extents.push_back(f->extents);
  }
  return p;
}

bool same_list(const udf_alloc_list& a, const udf_alloc_list& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->len != j->len || i->lb_num != j->lb_num ||
        i->vpart_num != j->vpart_num || i->type != j->type)
      return false;
  return true;
}

// The unallocated space the shell's free reports for partition 0.
uint64_t reported_unallocated(udf_log_vol* lv) {
  udf_logvol_space space;
  EXPECT_EQ(udf_logvol_space_report(lv, &space), 0);
  for (const udf_partition_space& row : space.partitions)
    if (row.vpart_num == 0) return row.unallocated;
  return 0;
}

TEST(SpaceLoadTest, ReadAtTheFirstChangeItPlacesAndSyncsAsAtMount) {
  for (const char* tool : {"mkudffs", "udfinfo"})
    if (image_find_tool(tool).empty()) GTEST_SKIP() << "no " << tool;
  const char* layouts[] = {
      "--media-type=hd --blocksize=2048",
      "--media-type=hd --blocksize=512",
      "--media-type=hd --space=unalloctable",
      "--media-type=cdrw",
  };
  const int files = 12;
  for (const char* args : layouts) {
    SCOPED_TRACE(args);
    image_temp_dir dir;
    const std::string eager = dir.path() + "/eager.img";
    const std::string late = dir.path() + "/late.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(eager, args, 6000, &log), 0) << log;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(image_read_file(eager, &bytes), 0);
    ASSERT_EQ(image_write_file(late, bytes), 0);
    const uint64_t B = std::stoull(image_udfinfo(eager)["blocksize"]);
    const uint64_t free_made = std::stoull(image_udfinfo(eager)["freeblocks"]);

    // Read-only, nothing is read until the report asks; it then counts
    // what udfinfo counts.
    {
      test_volume v;
      ASSERT_EQ(v.mount(late, UDF_MNT_RDONLY), 0) << v.log;
      udf_partition* part = nullptr;
      ASSERT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &part), 0);
      EXPECT_TRUE(v.lv->space_pending.load());
      EXPECT_TRUE(part->unalloc_space_bitmap.empty());
      EXPECT_TRUE(part->unalloc_space_table.empty());
      EXPECT_EQ(reported_unallocated(v.lv), free_made * B);
      EXPECT_FALSE(v.lv->space_pending.load());
    }

    // The same changes, with the free space read at mount and at the
    // first change.
    {
      test_volume v;
      ASSERT_EQ(v.mount(eager, UDF_MNT_SPACE), 0) << v.log;
      change(&v, files);
    }
    {
      test_volume v;
      ASSERT_EQ(v.mount(late), 0) << v.log;
      ASSERT_TRUE(v.lv->writable);
      EXPECT_TRUE(v.lv->space_pending.load());
      change(&v, files);
      EXPECT_FALSE(v.lv->space_pending.load());
      v.dismount();
      EXPECT_EQ(v.log.find("creating empty"), std::string::npos) << v.log;
    }
    EXPECT_EQ(image_udfinfo(late)["integrity"], "closed");
    EXPECT_EQ(image_udfinfo(late)["freeblocks"],
              image_udfinfo(eager)["freeblocks"]);

    placement a = placement_of(eager, files);
    placement b = placement_of(late, files);
    EXPECT_EQ(a.bitmap.empty() && a.table.empty(), false);
    EXPECT_TRUE(a.bitmap == b.bitmap);
    EXPECT_TRUE(a.table == b.table);
    EXPECT_TRUE(same_list(a.free_list, b.free_list));
    ASSERT_EQ(a.extents.size(), b.extents.size());
    for (size_t i = 0; i < a.extents.size(); i++)
      EXPECT_TRUE(same_list(a.extents[i], b.extents[i])) << "file " << i;
    EXPECT_EQ(b.free_space,
              std::stoull(image_udfinfo(late)["freeblocks"]) * B);
    EXPECT_LT(b.free_space, free_made * B);
  }
}

}  // namespace
