// Directory modification on mkudffs images: creating, linking, removing
// and renaming entries, and where insertion puts a FID (slot reuse, the
// padding at block ends), checked in memory and, after a dismount, by
// 7-Zip and a fresh mount.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// One FID of a directory as it lies in the directory's data.
struct fid_at {
  uint64_t pos = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;
  std::string name;  // decoded; ".." for the parent FID
  bool deleted() const {
    return udf_fid_characteristics(bytes) & UDF_FID_DELETED;
  }
};

std::vector<fid_at> fids_of(udf_node* dir) {
  std::vector<fid_at> out;
  std::vector<uint8_t> buf;
  uint64_t pos = 0;
  while (pos < dir->attr.size) {
    fid_at f;
    f.pos = pos;
    udf_dirent d;
    udf_node* n = nullptr;
    int error = udf_read_fid(dir, &pos, &buf, &d, &n);
    EXPECT_EQ(error, 0);
    if (error) break;
    f.length = static_cast<uint32_t>(pos - f.pos);
    f.bytes.assign(buf.begin(), buf.begin() + f.length);
    f.name = d.d_name;
    out.push_back(f);
  }
  return out;
}

const fid_at* fid_named(const std::vector<fid_at>& fids,
                        const std::string& name) {
  for (const fid_at& f : fids)
    if (!f.deleted() && f.name == name) return &f;
  return nullptr;
}

class DirModTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  }
  void TearDown() override {
    v_.dismount();
    udf_verbose = saved_verbose_;
  }

  void make(uint32_t block_size = 2048, uint64_t blocks = 3000,
            const std::string& args = "--media-type=hd") {
    block_size_ = block_size;
    path_ = dir_.path() + "/img" + std::to_string(count_++);
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path_,
                                 args + " --blocksize=" +
                                     std::to_string(block_size),
                                 blocks, &log),
              0)
        << log;
    mount();
  }
  void mount() {
    ASSERT_EQ(v_.mount(path_, 0, static_cast<int>(block_size_)), 0) << v_.log;
    ASSERT_TRUE(v_.lv->writable);
  }
  udf_node* create(udf_node* dir, const std::string& name) {
    udf_node* n = nullptr;
    CaptureStdout();
    int error = udf_create_file(dir, name.c_str(), nullptr, &n);
    GetCapturedStdout();
    EXPECT_EQ(error, 0) << name;
    return n;
  }
  udf_node* mkdir(udf_node* dir, const std::string& name) {
    udf_node* n = nullptr;
    CaptureStdout();
    int error = udf_create_directory(dir, name.c_str(), nullptr, &n);
    GetCapturedStdout();
    EXPECT_EQ(error, 0) << name;
    return n;
  }
  udf_node* lookup(udf_node* dir, const std::string& name) {
    udf_node* n = nullptr;
    EXPECT_EQ(udf_lookup_name_in_dir(dir, &n, name.c_str()), 0) << name;
    return n;
  }
  // 7-Zip's verdict on the image after a dismount: status and output.
  void expect_7zip_accepts() {
    v_.dismount();
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> dirs;
    std::string log;
    int status = sevenzip_extract(path_, dir_.path(), &files, &dirs, &log);
    if (status == -1) return;
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    mount();
  }

  image_temp_dir dir_;
  std::string path_;
  uint32_t block_size_ = 2048;
  int count_ = 0;
  test_volume v_;
  int saved_verbose_ = 1;
};

TEST_F(DirModTest, CreateRefusesExistingAndUnrecordableNames) {
  make();
  udf_node* a = create(v_.root, "a");
  ASSERT_NE(a, nullptr);
  struct row {
    std::string name;
    int error;
  } rows[] = {
      {"a", EEXIST},
      {".", EEXIST},
      {std::string(255, 'n'), ENAMETOOLONG},
      {"with/slash", EINVAL},
  };
  for (const row& r : rows) {
    udf_node* n = nullptr;
    uint64_t free_before = v_.lv->free_space;
    CaptureStderr();
    EXPECT_EQ(udf_create_file(v_.root, r.name.c_str(), nullptr, &n), r.error)
        << r.name;
    GetCapturedStderr();
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(v_.lv->free_space, free_before) << r.name;
    EXPECT_EQ(udf_create_directory(v_.root, r.name.c_str(), nullptr, &n),
              r.error)
        << r.name;
    EXPECT_EQ(v_.lv->free_space, free_before) << r.name;
  }
  // The longest name that fits a FID is taken, and renaming onto a name
  // that does not fit is refused with the file left where it was.
  std::string longest(254, 'l');
  EXPECT_NE(create(v_.root, longest), nullptr);
  EXPECT_EQ(udf_rename(v_.root, a, "a", v_.root, nullptr,
                       std::string(255, 'r').c_str()),
            ENAMETOOLONG);
  EXPECT_EQ(lookup(v_.root, "a"), a);
  EXPECT_EQ(v_.lv->num_files, 2u);
  expect_7zip_accepts();
  EXPECT_NE(lookup(v_.root, longest), nullptr);
}

TEST_F(DirModTest, DirectoryHoldsItsParentFidAndCountsLinks) {
  make();
  uint16_t root_links = v_.root->link_count;
  udf_node* d = mkdir(v_.root, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(v_.root->link_count, root_links + 1);
  EXPECT_EQ(d->link_count, 1);
  std::vector<fid_at> fids = fids_of(d);
  ASSERT_EQ(fids.size(), 1u);
  const fid_at& parent = fids[0];
  EXPECT_EQ(udf_fid_characteristics(parent.bytes),
            UDF_FID_DIRECTORY | UDF_FID_PARENT);
  EXPECT_EQ(udf_fid_l_fi(parent.bytes), 0);
  udf_ad icb = udf_fid_icb(parent.bytes);
  EXPECT_EQ(icb.lb_num, v_.root->icb_locs.front().lb_num);
  EXPECT_EQ(icb.imp_unique, static_cast<uint32_t>(v_.root->unique_id));
  EXPECT_EQ(lookup(d, ".."), v_.root);
  // The new directory's own FID carries the directory bit and its
  // unique id.
  std::vector<fid_at> root_fids = fids_of(v_.root);
  const fid_at* entry = fid_named(root_fids, "d");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(udf_fid_characteristics(entry->bytes), UDF_FID_DIRECTORY);
  EXPECT_EQ(udf_fid_icb(entry->bytes).imp_unique,
            static_cast<uint32_t>(d->unique_id));
  EXPECT_GE(d->unique_id & 0xFFFFFFFFu, 16u);

  // Not empty: refused; emptied: removed, its blocks back, the parent's
  // link gone.
  uint64_t free_with_dir = v_.lv->free_space;
  udf_node* f = create(d, "f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(volume_write(f, 0, volume_pattern(10000, 1)), 0);
  EXPECT_EQ(udf_remove_directory(v_.root, d, "d"), ENOTEMPTY);
  EXPECT_EQ(udf_remove_file(v_.root, d, "d"), EISDIR);
  EXPECT_EQ(udf_remove_directory(d, f, "f"), ENOTDIR);
  ASSERT_EQ(udf_remove_file(d, f, "f"), 0);
  uint32_t dirs_before = v_.lv->num_directories;
  ASSERT_EQ(udf_remove_directory(v_.root, d, "d"), 0);
  EXPECT_EQ(v_.root->link_count, root_links);
  EXPECT_EQ(v_.lv->num_directories, dirs_before - 1);
  EXPECT_GT(v_.lv->free_space, free_with_dir);  // the dir's entry back too
  udf_node* gone = nullptr;
  EXPECT_EQ(udf_lookup_name_in_dir(v_.root, &gone, "d"), ENOENT);
  expect_7zip_accepts();
}

TEST_F(DirModTest, DotEntriesAreNeverRemoved) {
  make();
  udf_node* d = mkdir(v_.root, "d");
  ASSERT_NE(d, nullptr);
  struct row {
    const char* name;
    const char* message;
  } rows[] = {
      {"..", "Asked to remove `..' parent directory identifier; not "
             "allowed!\n"},
      {".", "Asked to remove `.' current directory identifier; not "
            "allowed!\n"},
  };
  for (const row& r : rows) {
    CaptureStdout();
    EXPECT_EQ(udf_remove_fid(d, v_.root, r.name), ENOENT);
    EXPECT_EQ(GetCapturedStdout(), r.message);
  }
  EXPECT_EQ(fids_of(d).size(), 1u);
  EXPECT_EQ(lookup(d, ".."), v_.root);
}

// A damaged directory may name the file set's root or stream directory
// as an entry of its own.  Removing that entry must not take the node
// away from under its mountpoint (its last link would free it); the
// stream directory of a fresh image and the empty root are both such
// nodes with no entries of their own.
TEST_F(DirModTest, EntriesNamingTheFileSetsDirectoriesAreNotRemoved) {
  for (bool in_root : {true, false}) {
    SCOPED_TRACE(in_root ? "the root names the stream directory"
                         : "the stream directory names the root");
    v_.dismount();
    make();
    udf_mountpoint* mp = v_.lv->mountpoints.get();
    ASSERT_NE(mp, nullptr);
    ASSERT_NE(mp->streamdir_node, nullptr) << "mkudffs made no stream "
                                              "directory";
    udf_node* dir = in_root ? mp->rootdir_node : mp->streamdir_node;
    udf_node* node = in_root ? mp->streamdir_node : mp->rootdir_node;
    const char* name = in_root ? "streams" : "root";
    // The entry, with the node's link count as the damaged disc records
    // it: not counting the entry, so that removing it drops the last link.
    uint32_t links = node->link_count;
    udf_node* linked = nullptr;
    ASSERT_EQ(udf_create_direntry(dir, name, node->file_type,
                                  UDF_FID_DIRECTORY, node, nullptr, &linked),
              0);
    node->link_count = links;
    CaptureStderr();
    EXPECT_EQ(udf_remove_directory(dir, node, name), EBUSY);
    EXPECT_EQ(GetCapturedStderr(),
              std::string("UDF: entry \"") + name +
                  "\" names the root or stream directory of a file set; not "
                  "removed\n");
    EXPECT_EQ(node->link_count, links);
    EXPECT_EQ(lookup(dir, name), node);
    // Both are still in use.
    EXPECT_NE(create(mp->rootdir_node, "after"), nullptr);
    EXPECT_EQ(lookup(mp->rootdir_node, "."), mp->rootdir_node);
  }
}

TEST_F(DirModTest, RenameWithinOneDirectory) {
  make();
  udf_node* a = create(v_.root, "a");
  udf_node* b = create(v_.root, "b");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(volume_write(a, 0, volume_pattern(5000, 1)), 0);
  ASSERT_EQ(volume_write(b, 0, volume_pattern(300, 2)), 0);
  uint64_t id = a->unique_id;
  uint32_t entry = a->icb_locs.front().lb_num;
  uint16_t links = a->link_count;

  // Onto an existing file: b goes, its FID now names a's node, a's FID is
  // deleted, and the node keeps its identity and link count.
  ASSERT_EQ(udf_rename(v_.root, a, "a", v_.root, b, "b"), 0);
  EXPECT_EQ(a->link_count, links);
  EXPECT_EQ(a->unique_id, id);
  EXPECT_EQ(a->icb_locs.front().lb_num, entry);
  std::vector<fid_at> fids = fids_of(v_.root);
  const fid_at* fb = fid_named(fids, "b");
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(udf_fid_icb(fb->bytes).lb_num, entry);
  EXPECT_EQ(fid_named(fids, "a"), nullptr);
  EXPECT_EQ(v_.lv->num_files, 1u);

  // Onto itself: nothing changes, and the node is not freed.
  ASSERT_EQ(udf_rename(v_.root, a, "b", v_.root, a, "b"), 0);
  EXPECT_EQ(lookup(v_.root, "b"), a);

  // A file onto a directory: refused, as is a taken name passed as free.
  udf_node* d = mkdir(v_.root, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(udf_rename(v_.root, a, "b", v_.root, d, "d"), EISDIR);
  EXPECT_EQ(udf_rename(v_.root, a, "b", v_.root, nullptr, "d"), EEXIST);

  // A directory renamed keeps its parent FID and contents.
  udf_node* inner = create(d, "inner");
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(udf_rename(v_.root, d, "d", v_.root, nullptr, "e"), 0);
  EXPECT_EQ(lookup(v_.root, "e"), d);
  EXPECT_EQ(lookup(d, "inner"), inner);
  EXPECT_EQ(d->link_count, 1);
  expect_7zip_accepts();
  udf_node* back = nullptr;
  ASSERT_EQ(volume_lookup(v_.root, "b", &back), 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(back, &data), 0);
  EXPECT_TRUE(data == volume_pattern(5000, 1));
  ASSERT_EQ(volume_lookup(v_.root, "e/inner", &back), 0);
}

TEST_F(DirModTest, AFileWithTwoNamesIsFreedWithItsLastName) {
  make();
  udf_node* a = create(v_.root, "a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(volume_write(a, 0, volume_pattern(9000, 3)), 0);
  udf_node* linked = nullptr;
  ASSERT_EQ(udf_create_direntry(v_.root, "b", a->file_type,
                                a->fid_characteristics, a, nullptr, &linked),
            0);
  EXPECT_EQ(linked, a);
  EXPECT_EQ(a->link_count, 2);
  ASSERT_EQ(udf_remove_fid(v_.root, a, "a"), 0);
  EXPECT_EQ(a->link_count, 1);
  EXPECT_EQ(lookup(v_.root, "b"), a);
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(a, &data), 0);
  EXPECT_TRUE(data == volume_pattern(9000, 3));
  uint64_t free_before = v_.lv->free_space;
  ASSERT_EQ(udf_remove_fid(v_.root, a, "b"), 0);  // a is gone now
  EXPECT_GE(v_.lv->free_space, free_before + block_size_);
  EXPECT_EQ(udf_remove_fid(v_.root, nullptr, "b"), ENOENT);
}

TEST_F(DirModTest, AFailedInsertionGivesTheNewEntrysBlockBack) {
  make();
  ASSERT_NE(create(v_.root, "first"), nullptr);  // the integrity is open
  uint64_t free_before = v_.lv->free_space;
  uint32_t files_before = v_.lv->num_files;
  // The directory refuses the FID: the volume turned read-only under the
  // insertion.
  v_.lv->writable = false;
  udf_node* n = nullptr;
  CaptureStdout();
  CaptureStderr();
  int error = udf_create_direntry(v_.root, "second",
                                  UDF_ICB_FILETYPE_RANDOMACCESS, 0, nullptr,
                                  nullptr, &n);
  GetCapturedStdout();
  std::string err = GetCapturedStderr();
  v_.lv->writable = true;
  EXPECT_EQ(error, EROFS);
  EXPECT_EQ(n, nullptr);
  EXPECT_NE(err.find("UDF: fid insertion failed : "), std::string::npos)
      << err;
  EXPECT_EQ(v_.lv->free_space, free_before);
  EXPECT_EQ(v_.lv->num_files, files_before);
  udf_node* none = nullptr;
  EXPECT_EQ(udf_lookup_name_in_dir(v_.root, &none, "second"), ENOENT);
}

// A file written in full into a node no entry names, then put in place
// of the file a name names: the FID keeps its place and its length and
// names the new node, with its unique id; the old node goes with its
// blocks; the counts stay.
TEST_F(DirModTest, ReplacingAnEntrySwitchesItsFidInPlace) {
  make();
  udf_node* a = create(v_.root, "a");
  ASSERT_NE(create(v_.root, "z"), nullptr);
  ASSERT_EQ(volume_write(a, 0, volume_pattern(20000, 1)), 0);
  ASSERT_EQ(udf_sync_disc(v_.disc), 0);  // a's 10 blocks placed
  const fid_at before = *fid_named(fids_of(v_.root), "a");
  udf_node* n = nullptr;
  ASSERT_EQ(udf_create_unnamed_file(v_.root, nullptr, &n), 0);
  EXPECT_EQ(n->link_count, 0);
  ASSERT_EQ(volume_write(n, 0, volume_pattern(7000, 2)), 0);
  uint32_t files = v_.lv->num_files;
  uint64_t free_before = v_.lv->free_space;

  ASSERT_EQ(udf_replace_entry(v_.root, "a", a, n), 0);
  EXPECT_EQ(lookup(v_.root, "a"), n);
  EXPECT_EQ(n->link_count, 1);
  EXPECT_EQ(v_.lv->num_files, files);
  // The new file's 4 blocks are placed, the old file's 10 and its entry
  // are free space again.
  EXPECT_EQ(v_.lv->free_space, free_before + (11 - 4) * block_size_);
  std::vector<fid_at> fids = fids_of(v_.root);
  const fid_at* after = fid_named(fids, "a");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->pos, before.pos);
  EXPECT_EQ(after->length, before.length);
  udf_ad icb = udf_fid_icb(after->bytes);
  EXPECT_EQ(icb.lb_num, n->icb_locs.front().lb_num);
  EXPECT_EQ(icb.imp_unique, static_cast<uint32_t>(n->unique_id));
  EXPECT_EQ(udf_fid_characteristics(after->bytes), 0);

  // A name that is free gets a new FID naming the node.
  udf_node* m = nullptr;
  ASSERT_EQ(udf_create_unnamed_file(v_.root, nullptr, &m), 0);
  ASSERT_EQ(volume_write(m, 0, volume_pattern(100, 3)), 0);
  ASSERT_EQ(udf_replace_entry(v_.root, "new", nullptr, m), 0);
  EXPECT_EQ(lookup(v_.root, "new"), m);
  EXPECT_EQ(v_.lv->num_files, files + 1);
  expect_7zip_accepts();
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(lookup(v_.root, "a"), &data), 0);
  EXPECT_TRUE(data == volume_pattern(7000, 2));
  ASSERT_EQ(volume_read(lookup(v_.root, "new"), &data), 0);
  EXPECT_TRUE(data == volume_pattern(100, 3));
}

// What a replacement refuses leaves every name as it was.
TEST_F(DirModTest, ReplacingRefusesWhatItCannotDo) {
  make();
  udf_node* a = create(v_.root, "a");
  udf_node* b = create(v_.root, "b");
  udf_node* d = mkdir(v_.root, "d");
  udf_node* n = nullptr;
  ASSERT_EQ(udf_create_unnamed_file(v_.root, nullptr, &n), 0);
  ASSERT_TRUE(a && b && d && n);
  struct row {
    const char* what;
    const char* name;
    udf_node* old_node;
    udf_node* node;
    int error;
  } rows[] = {
      {"a directory's entry", "d", d, n, EISDIR},
      {"a name that names another file", "a", b, n, ENOENT},
      {"a missing name", "x", a, n, ENOENT},
      {"a taken name as a new one", "a", nullptr, n, EEXIST},
      {"a directory under a new name", "e", nullptr, d, EISDIR},
      {"a node in its own place", "a", a, a, EINVAL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(udf_replace_entry(v_.root, r.name, r.old_node, r.node), r.error);
    EXPECT_EQ(lookup(v_.root, "a"), a);
    EXPECT_EQ(lookup(v_.root, "b"), b);
    EXPECT_EQ(lookup(v_.root, "d"), d);
    EXPECT_EQ(n->link_count, 0);
  }
  EXPECT_EQ(udf_unlink_node(n), 0);  // dropped, its block given back
}

// Only the name replaced changes: the old file's other names keep it,
// with its contents and its blocks.
TEST_F(DirModTest, ReplacingOneNameOfALinkedFileKeepsTheOthers) {
  make();
  udf_node* a = create(v_.root, "a");
  ASSERT_EQ(volume_write(a, 0, volume_pattern(9000, 1)), 0);
  udf_node* linked = nullptr;
  ASSERT_EQ(udf_create_direntry(v_.root, "b", a->file_type,
                                a->fid_characteristics, a, nullptr, &linked),
            0);
  EXPECT_EQ(udf_unlink_frees(a), 0u);
  udf_node* n = nullptr;
  ASSERT_EQ(udf_create_unnamed_file(v_.root, nullptr, &n), 0);
  ASSERT_EQ(volume_write(n, 0, volume_pattern(100, 2)), 0);
  ASSERT_EQ(udf_replace_entry(v_.root, "a", a, n), 0);
  EXPECT_EQ(lookup(v_.root, "a"), n);
  EXPECT_EQ(lookup(v_.root, "b"), a);
  EXPECT_EQ(a->link_count, 1);
  expect_7zip_accepts();
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(lookup(v_.root, "b"), &data), 0);
  EXPECT_TRUE(data == volume_pattern(9000, 1));
}

// A FID whose ICB crosses a block end cannot be switched by one block
// write: a second FID of the name goes in first, then the old one is
// deleted, and the directory reads as one entry naming the new node.
TEST_F(DirModTest, ReplacingAFidThatCrossesABlockEnd) {
  make(512, 8000);
  std::string target;
  for (int i = 0; i < 200 && target.empty(); i++) {
    std::string name = "f" + std::string(static_cast<size_t>(i % 29), 'a') +
                       std::to_string(i);
    ASSERT_NE(create(v_.root, name), nullptr);
    std::vector<fid_at> fids = fids_of(v_.root);
    const fid_at* f = fid_named(fids, name);
    ASSERT_NE(f, nullptr);
    uint64_t left = block_size_ - f->pos % block_size_;
    if (left < FID_OFF_L_IU) target = name;
  }
  ASSERT_FALSE(target.empty()) << "no FID crosses a block end";
  udf_node* old = lookup(v_.root, target);
  ASSERT_EQ(volume_write(old, 0, volume_pattern(3000, 1)), 0);
  const fid_at before = *fid_named(fids_of(v_.root), target);
  udf_node* n = nullptr;
  ASSERT_EQ(udf_create_unnamed_file(v_.root, nullptr, &n), 0);
  ASSERT_EQ(volume_write(n, 0, volume_pattern(2000, 2)), 0);
  uint32_t files = v_.lv->num_files;

  ASSERT_EQ(udf_replace_entry(v_.root, target.c_str(), old, n), 0);
  EXPECT_EQ(lookup(v_.root, target), n);
  EXPECT_EQ(v_.lv->num_files, files);
  std::vector<fid_at> fids = fids_of(v_.root);
  int live = 0;
  for (const fid_at& f : fids) {
    if (f.deleted() || f.name != target) continue;
    live++;
    EXPECT_NE(f.pos, before.pos);
    EXPECT_EQ(udf_fid_icb(f.bytes).lb_num, n->icb_locs.front().lb_num);
  }
  EXPECT_EQ(live, 1);
  bool deleted_in_place = false;
  for (const fid_at& f : fids)
    deleted_in_place = deleted_in_place || (f.pos == before.pos && f.deleted());
  EXPECT_TRUE(deleted_in_place);
  expect_7zip_accepts();
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(lookup(v_.root, target), &data), 0);
  EXPECT_TRUE(data == volume_pattern(2000, 2));
}

// FIDs here: a one-character name takes 40 bytes, nine characters 48, 25
// characters 64 and 33 characters 72 ((38 + L_FI + 3) rounded down to 4).
TEST_F(DirModTest, DeletedSlotsAreReusedWhenTheFitIsExactOrRoomy) {
  make();
  struct row {
    std::string removed;   // name whose slot is freed
    std::string inserted;  // name inserted next
    bool reused;
    uint32_t l_iu;  // implementation use of the inserted FID
  } rows[] = {
      {"x", "y", true, 0},                                  // exact
      {std::string(25, 'm'), "z", false, 0},                // 24 to spare
      {std::string(9, 'n'), "w", false, 0},                 // 8 to spare
      {std::string(33, 'p'), "v", true, 32},                // 32 to spare
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.removed);
    udf_node* victim = create(v_.root, r.removed);
    ASSERT_NE(create(v_.root, "after" + r.inserted), nullptr);
    std::vector<fid_at> before = fids_of(v_.root);
    const fid_at* slot = fid_named(before, r.removed);
    ASSERT_NE(slot, nullptr);
    uint64_t slot_pos = slot->pos;
    uint32_t slot_len = slot->length;
    ASSERT_EQ(udf_remove_file(v_.root, victim, r.removed.c_str()), 0);
    uint64_t size_before = v_.root->attr.size;
    ASSERT_NE(create(v_.root, r.inserted), nullptr);
    std::vector<fid_at> fids = fids_of(v_.root);
    const fid_at* got = fid_named(fids, r.inserted);
    ASSERT_NE(got, nullptr);
    if (r.reused) {
      EXPECT_EQ(got->pos, slot_pos);
      EXPECT_EQ(got->length, slot_len);
      EXPECT_EQ(v_.root->attr.size, size_before);
    } else {
      EXPECT_EQ(got->pos, size_before);
    }
    EXPECT_EQ(udf_fid_l_iu(got->bytes), r.l_iu);
    EXPECT_EQ(udf_tag_crc_len(got->bytes), got->length - UDF_TAG_SIZE);
    if (r.l_iu) {
      std::span<const uint8_t> iu = udf_fid_impl_use(got->bytes);
      EXPECT_EQ(std::string(iu.begin() + 1, iu.begin() + 23),
                "*Tarnwicket Lanterform");
    }
    // Not reused: the old slot stays deleted where it was.
    if (!r.reused) {
      bool still = false;
      for (const fid_at& f : fids) still = still || (f.pos == slot_pos && f.deleted());
      EXPECT_TRUE(still);
    }
  }
  expect_7zip_accepts();
  for (const row& r : rows) EXPECT_NE(lookup(v_.root, r.inserted), nullptr);
}

// Creation answers from the directory's entry index once a walk built it:
// the same steps with the index dropped before each (every step walking the
// directory again) must leave the very same FIDs, byte for byte.
TEST_F(DirModTest, TheEntryIndexLeavesWhatAWalkPerEntryLeaves) {
  enum op_kind { CREATE, REMOVE, RENAME };
  struct op {
    op_kind kind;
    std::string name, to;
    int error;
  };
  const std::vector<op> ops = {
      {CREATE, "a", "", 0},
      {CREATE, "b", "", 0},
      {CREATE, "c", "", 0},
      {CREATE, "d", "", 0},
      {CREATE, std::string(33, 'p'), "", 0},
      {CREATE, "keep", "", 0},
      {REMOVE, "a", "", 0},
      {REMOVE, "c", "", 0},
      {REMOVE, std::string(33, 'p'), "", 0},
      // Two exact fits in turn, then the roomy slot, then the end.
      {CREATE, "y", "", 0},
      {CREATE, "z", "", 0},
      {CREATE, "v", "", 0},
      {CREATE, "w", "", 0},
      {CREATE, "y", "", EEXIST},
      {CREATE, "keep", "", EEXIST},
      {RENAME, "b", "q", 0},
      {CREATE, "b", "", 0},
      {CREATE, "q", "", EEXIST},
      {CREATE, "..", "", EEXIST},
      {CREATE, ".", "", EEXIST},
  };
  std::vector<std::vector<fid_at>> results;
  for (bool walk_each : {false, true}) {
    SCOPED_TRACE(walk_each ? "walking" : "indexed");
    make();
    std::map<std::string, udf_node*> nodes;
    for (const op& o : ops) {
      SCOPED_TRACE(o.name);
      if (walk_each) v_.root->dir_index.reset();
      udf_node* n = nullptr;
      switch (o.kind) {
        case CREATE:
          CaptureStdout();
          EXPECT_EQ(udf_create_file(v_.root, o.name.c_str(), nullptr, &n),
                    o.error);
          GetCapturedStdout();
          if (!o.error) nodes[o.name] = n;
          break;
        case REMOVE:
          ASSERT_EQ(udf_remove_file(v_.root, nodes[o.name], o.name.c_str()),
                    0);
          nodes.erase(o.name);
          break;
        case RENAME:
          ASSERT_EQ(udf_rename(v_.root, nodes[o.name], o.name.c_str(),
                               v_.root, nullptr, o.to.c_str()),
                    0);
          nodes[o.to] = nodes[o.name];
          nodes.erase(o.name);
          break;
      }
    }
    std::vector<fid_at> fids = fids_of(v_.root);
    for (const auto& [name, node] : nodes)
      EXPECT_EQ(lookup(v_.root, name), node) << name;
    for (const char* gone : {"a", "c"}) {
      udf_node* n = nullptr;
      EXPECT_EQ(udf_lookup_name_in_dir(v_.root, &n, gone), ENOENT) << gone;
    }
    // The first exact fit went to "y", the second to "z", the 72-byte
    // slot to "v"; "w" was appended.
    const fid_at *y = fid_named(fids, "y"), *z = fid_named(fids, "z"),
                 *v = fid_named(fids, "v"), *w = fid_named(fids, "w");
    ASSERT_TRUE(y && z && v && w);
    EXPECT_LT(y->pos, z->pos);
    EXPECT_LT(z->pos, v->pos);
    EXPECT_EQ(v->length, 72u);
    EXPECT_GT(w->pos, fid_named(fids, "keep")->pos);
    results.push_back(fids);
    expect_7zip_accepts();
    v_.dismount();
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t i = 0; i < results[0].size(); i++) {
    EXPECT_EQ(results[0][i].pos, results[1][i].pos) << i;
    EXPECT_EQ(results[0][i].bytes, results[1][i].bytes) << results[0][i].name;
  }
}

TEST_F(DirModTest, AppendedFidsLeaveRoomForTheNextTagInTheirBlock) {
  make(512, 8000);
  // Names of growing length walk the end of the directory across many
  // block ends.
  std::vector<std::string> names;
  for (int i = 0; i < 60; i++)
    names.push_back("f" + std::string(static_cast<size_t>(i % 23), 'a') +
                    std::to_string(i));
  for (const std::string& n : names) ASSERT_NE(create(v_.root, n), nullptr);
  int padded = 0;
  for (const fid_at& f : fids_of(v_.root)) {
    uint64_t end = f.pos + f.length;
    EXPECT_GE(block_size_ - end % block_size_, UDF_FID_TAIL_MIN)
        << "FID at " << f.pos << " ends " << end;
    if (udf_fid_l_iu(f.bytes) == UDF_FID_SLACK_MIN) padded++;
    EXPECT_EQ(udf_tag_crc_len(f.bytes), f.length - UDF_TAG_SIZE);
  }
  EXPECT_GT(padded, 0);
  expect_7zip_accepts();
  for (const std::string& n : names) EXPECT_NE(lookup(v_.root, n), nullptr);
}

TEST_F(DirModTest, ReadOnlyVolumesRefuseEveryChange) {
  make();
  ASSERT_NE(create(v_.root, "a"), nullptr);
  v_.dismount();
  ASSERT_EQ(v_.mount(path_, UDF_MNT_RDONLY, static_cast<int>(block_size_)), 0);
  udf_node* a = lookup(v_.root, "a");
  udf_node* n = nullptr;
  CaptureStdout();
  EXPECT_EQ(udf_create_file(v_.root, "b", nullptr, &n), EROFS);
  EXPECT_EQ(udf_create_directory(v_.root, "c", nullptr, &n), EROFS);
  EXPECT_EQ(udf_remove_file(v_.root, a, "a"), EROFS);
  EXPECT_EQ(udf_rename(v_.root, a, "a", v_.root, nullptr, "z"), EROFS);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("\nLogical volume marked read only: "), std::string::npos);
  EXPECT_EQ(lookup(v_.root, "a"), a);
}

TEST_F(DirModTest, AFullVolumeRefusesWithEnospcAndKeepsEarlierFiles) {
  make(2048, 600);
  std::vector<std::vector<uint8_t>> contents;
  int error = 0;
  for (int i = 0; i < 1000 && !error; i++) {
    udf_node* f = nullptr;
    std::string name = "f" + std::to_string(i);
    CaptureStdout();
    error = udf_create_file(v_.root, name.c_str(), nullptr, &f);
    GetCapturedStdout();
    if (error) break;
    std::vector<uint8_t> data = volume_pattern(20000, static_cast<uint32_t>(i));
    error = volume_write(f, 0, data);
    if (error) {
      // The blocks that were taken before the refusal stay written.
      data.resize(f->attr.size);
    }
    contents.push_back(data);
  }
  EXPECT_EQ(error, ENOSPC);
  ASSERT_GT(contents.size(), 5u);
  v_.dismount();
  EXPECT_EQ(image_udfinfo(path_)["integrity"], "closed") << v_.log;
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> dirs;
  std::string log;
  if (sevenzip_extract(path_, dir_.path(), &files, &dirs, &log) != -1) {
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(files.size(), contents.size());
  }
  mount();
  for (size_t i = 0; i < contents.size(); i++) {
    udf_node* f = lookup(v_.root, "f" + std::to_string(i));
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data;
    ASSERT_EQ(volume_read(f, &data), 0);
    EXPECT_TRUE(data == contents[i]) << i;
  }
}

}  // namespace
