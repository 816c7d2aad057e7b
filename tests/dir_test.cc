// Directory reading and lookup: synthetic directories on an mkudffs image
// (listing and its cookies, lookup, counting, deleted and parent entries,
// FIDs across block ends, embedded directories, damaged FIDs, the read-on
// of lookup) and whole trees of images made by genisoimage and pycdlib,
// whose files must come back byte for byte.
#include "udf/file/udf_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/dir_walk.h"
#include "support/image_tools.h"
#include "support/node_fixture.h"
#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct entry {
  std::string name;
  uint8_t type;
  uint32_t fileno;
  bool operator==(const entry& o) const {
    return name == o.name && type == o.type && fileno == o.fileno;
  }
};

// Lists a directory with a buffer of `records` records per call; *calls
// gets the number of calls.  Every record has the size of one.
int list_dir(udf_node* dir, size_t records, std::vector<entry>* out,
             int* calls = nullptr) {
  std::vector<dir_walk_entry> entries;
  int error = dir_walk_list(dir, &entries, records, calls);
  out->clear();
  for (const dir_walk_entry& e : entries) {
    EXPECT_EQ(e.reclen, UDF_DIRENT_SIZE);
    out->push_back({e.name, e.type, static_cast<uint32_t>(e.fileno)});
  }
  return error;
}

// Reads a whole file.
int read_file(udf_node* n, std::vector<uint8_t>* out) {
  out->assign(n->attr.size, 0);
  if (out->empty()) return 0;
  udf_iovec iov;
  iov.iov_base = out->data();
  iov.iov_len = out->size();
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = out->size();
  return udf_read_file_part(n, "test file", UDF_C_USERDATA, &uio);
}

class DirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!f_.make_mkudffs(&why)) GTEST_SKIP() << why;
  }
  void mount() {
    std::string why;
    ASSERT_TRUE(f_.mount(&why)) << why;
  }
  uint32_t lb(uint32_t i) const { return f_.free_lb(i); }

  // A directory entry at `at` whose data is `fids` packed from its
  // first block on (several blocks from data_lb when they need them), or
  // embedded when `embedded` is set.
  void put_dir(uint32_t at, uint32_t data_lb, const std::vector<uint8_t>& fids,
               bool embedded = false, uint64_t unique_id = 0x100) {
    fe_layout d;
    d.file_type = UDF_ICB_FILETYPE_DIRECTORY;
    d.info_len = fids.size();
    d.unique_id = unique_id;
    if (embedded) {
      d.alloc_type = UDF_ICB_INTERN_ALLOC;
      d.embedded = fids;
    } else {
      uint32_t blocks = static_cast<uint32_t>((fids.size() + f_.B - 1) / f_.B);
      for (uint32_t i = 0; i < blocks; i++) {
        std::vector<uint8_t> blk(f_.B, 0);
        size_t n = std::min<size_t>(f_.B, fids.size() - i * f_.B);
        std::copy(fids.begin() + i * f_.B, fids.begin() + i * f_.B + n,
                  blk.begin());
        f_.put_block(data_lb + i, blk);
      }
      if (!fids.empty())
        d.ads = {node_extent(static_cast<uint32_t>(fids.size()), data_lb)};
    }
    f_.put_block(at, node_fe(f_.B, at, d));
  }
  void put_file(uint32_t at, uint64_t unique_id, uint8_t type =
                    UDF_ICB_FILETYPE_RANDOMACCESS) {
    fe_layout s;
    s.file_type = type;
    s.unique_id = unique_id;
    f_.put_block(at, node_fe(f_.B, at, s));
  }
  static void append(std::vector<uint8_t>* v, const std::vector<uint8_t>& fid) {
    v->insert(v->end(), fid.begin(), fid.end());
  }

  NodeFixture f_;
};

// The usual directory: parent, "alpha", a deleted "gone", "sub", "beta".
TEST_F(DirTest, ListingLookupAndCounting) {
  const uint32_t parent = lb(0), dir = lb(1), alpha = lb(2), sub = lb(3),
                 beta = lb(4), data = lb(10);
  std::vector<uint8_t> fids;
  append(&fids, node_fid(UDF_FID_PARENT | UDF_FID_DIRECTORY,
                         node_icb(f_.B, parent), ""));
  append(&fids, node_fid(0, node_icb(f_.B, alpha), "alpha"));
  udf_ad none;
  append(&fids, node_fid(UDF_FID_DELETED, none, "gone"));
  append(&fids, node_fid(UDF_FID_DIRECTORY, node_icb(f_.B, sub), "sub"));
  append(&fids, node_fid(0, node_icb(f_.B, beta), "beta", 32));
  put_dir(dir, data, fids);
  put_dir(parent, lb(20), {}, false, 0x50);
  put_dir(sub, lb(21), {}, false, 0x300000301ull);
  put_file(alpha, 0x201);
  put_file(beta, 0x202, UDF_ICB_FILETYPE_SYMLINK);
  mount();
  udf_node* d = f_.build(dir);
  ASSERT_NE(d, nullptr);
  hash_udf_node(d);

  const std::vector<entry> want = {{".", 4, 0},
                                   {"..", 4, 0x50},
                                   {"alpha", 8, 0x201},
                                   {"sub", 4, 0x301},
                                   {"beta", 10, 0x202}};
  std::vector<entry> got;
  ASSERT_EQ(list_dir(d, 16, &got), 0);
  EXPECT_EQ(got, want);
  // One record per call: "." first, then each entry from its cookie.
  int calls = 0;
  ASSERT_EQ(list_dir(d, 1, &got, &calls), 0);
  EXPECT_EQ(got, want);
  EXPECT_GE(calls, 5);

  udf_node* n = nullptr;
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "."), 0);
  EXPECT_EQ(n, d);
  ASSERT_EQ(udf_lookup_name_in_dir(d, &n, ".."), 0);
  EXPECT_EQ(n->icb_locs.front().lb_num, parent);
  ASSERT_EQ(udf_lookup_name_in_dir(d, &n, "sub"), 0);
  EXPECT_EQ(n->icb_locs.front().lb_num, sub);
  EXPECT_EQ(n->fid_characteristics, UDF_FID_DIRECTORY);
  ASSERT_EQ(udf_lookup_name_in_dir(d, &n, "alpha"), 0);
  udf_node* alpha_node = n;
  EXPECT_EQ(n->unique_id, 0x201u);
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "gone"), ENOENT);
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "Alpha"), ENOENT);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(udf_lookup_name_in_dir(alpha_node, &n, "x"), ENOTDIR);
  // The lookups and the listing share the nodes of the hash.
  ASSERT_EQ(udf_lookup_name_in_dir(d, &n, "alpha"), 0);
  EXPECT_EQ(n, alpha_node);

  uint32_t count = 0;
  ASSERT_EQ(udf_count_dir_entries(d, 0, &count), 0);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(udf_count_dir_entries(d, 1, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(udf_count_dir_entries(alpha_node, 0, &count), ENOTDIR);

  // An empty directory lists only "." and counts nothing.
  udf_node* e = nullptr;
  ASSERT_EQ(udf_lookup_name_in_dir(d, &e, "sub"), 0);
  ASSERT_EQ(list_dir(e, 4, &got), 0);
  EXPECT_EQ(got, (std::vector<entry>{{".", 4, 0}}));
  ASSERT_EQ(udf_count_dir_entries(e, 1, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(udf_lookup_name_in_dir(e, &n, "alpha"), ENOENT);

  // Every node found is in the hash; the fixture disposes them.
  for (uint32_t at : {parent, alpha, sub, beta})
    f_.keep(udf_lookup_hashed_node(f_.lv, 0, at));
}

// The root directory of a fresh mkudffs volume: only its parent entry,
// which names the root itself.
TEST_F(DirTest, FreshMkudffsRootHoldsOnlyItsParent) {
  mount();
  udf_node* root = f_.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->attr.mode & UDF_MODE_TYPE_MASK, UDF_MODE_DIR);
  std::vector<entry> got;
  ASSERT_EQ(list_dir(root, 8, &got), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, ".");
  EXPECT_EQ(got[1].name, "..");
  udf_node* up = nullptr;
  ASSERT_EQ(udf_lookup_name_in_dir(root, &up, ".."), 0);
  EXPECT_EQ(up, root);
  uint32_t count = 0;
  ASSERT_EQ(udf_count_dir_entries(root, 0, &count), 0);
  EXPECT_EQ(count, 0u);
}

// FIDs follow one another across block ends, in extents and embedded.
TEST_F(DirTest, FidsAcrossBlockEndsAndEmbeddedDirectories) {
  std::vector<uint8_t> fids;
  std::vector<std::string> names;
  for (uint32_t i = 0; fids.size() < 2 * f_.B + 100; i++) {
    std::string name = "file-with-a-longer-name-" + std::to_string(i);
    names.push_back(name);
    put_file(lb(100 + i), 0x1000 + i);
    append(&fids, node_fid(0, node_icb(f_.B, lb(100 + i)), name));
  }
  // At least one FID crosses each of the first two block ends.
  put_dir(lb(0), lb(10), fids);
  std::vector<uint8_t> small;
  append(&small, node_fid(0, node_icb(f_.B, lb(100)), "only"));
  put_dir(lb(1), 0, small, /*embedded=*/true);
  mount();

  udf_node* d = f_.build(lb(0));
  ASSERT_NE(d, nullptr);
  std::vector<entry> got;
  ASSERT_EQ(list_dir(d, 7, &got), 0);
  ASSERT_EQ(got.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(got[i + 1].name, names[i]);
    EXPECT_EQ(got[i + 1].fileno, 0x1000 + i);
  }
  udf_node* n = nullptr;
  ASSERT_EQ(udf_lookup_name_in_dir(d, &n, names.back().c_str()), 0);
  EXPECT_EQ(n->unique_id, 0x1000 + names.size() - 1);

  udf_node* e = f_.build(lb(1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->alloc_type, UDF_ICB_INTERN_ALLOC);
  ASSERT_EQ(list_dir(e, 4, &got), 0);
  EXPECT_EQ(got, (std::vector<entry>{{".", 4, 0}, {"only", 8, 0x1000}}));

  for (size_t i = 0; i < names.size(); i++)
    f_.keep(udf_lookup_hashed_node(f_.lv, 0, lb(100 + static_cast<uint32_t>(i))));
}

// Damaged directory data stops the walk with an error and a message,
// never a read beyond the data.
TEST_F(DirTest, DamagedFidsAreReportedNotTrusted) {
  put_file(lb(2), 0x201);
  std::vector<uint8_t> good = node_fid(0, node_icb(f_.B, lb(2)), "good");

  struct Case {
    const char* what;
    std::vector<uint8_t> bad;  // follows the good FID
    int error;
    const char* message;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> f = node_fid(0, node_icb(f_.B, lb(2)), "crc");
    f[f.size() - 1] ^= 0x55;  // the name changes, the tag stays good
    cases.push_back({"bad CRC under a good tag checksum", f, EIO,
                     "BROKEN DIRECTORY ENTRY"});
  }
  {
    std::vector<uint8_t> f = node_fid(0, node_icb(f_.B, lb(2)), "long");
    f[FID_OFF_L_FI] = 200;  // the name runs past the directory's end
    udf_set_tag_checksum(f);
    cases.push_back({"L_FI beyond the directory data", f, EIO, nullptr});
  }
  {
    std::vector<uint8_t> f = node_fid(0, node_icb(f_.B, lb(2)), "iu");
    put_le16(f, FID_OFF_L_IU, 3000);  // longer than a block
    udf_set_tag_checksum(f);
    f.resize(2100, 0);
    cases.push_back({"L_IU beyond a block", f, EIO, nullptr});
  }
  {
    udf_ad outside = node_icb(f_.B, f_.part_blocks + 10);
    cases.push_back({"ICB outside the partition",
                     node_fid(0, outside, "outside"), EFAULT, nullptr});
  }
  {
    // A terminal entry, which occupies a whole block.
    std::vector<uint8_t> f(f_.B, 0);
    udf_init_tag(f, TAGID_TE, 2, 1);
    udf_set_tag_crc_len(f, 20);
    udf_set_tag_crc(f);
    cases.push_back({"another descriptor in place of a FID", f, EIO,
                     "BROKEN DIRECTORY ENTRY"});
  }
  {
    cases.push_back({"a FID cut short by the directory's end",
                     std::vector<uint8_t>(good.begin(), good.begin() + 30), EIO,
                     nullptr});
  }
  for (size_t i = 0; i < cases.size(); i++) {
    std::vector<uint8_t> fids = good;
    append(&fids, cases[i].bad);
    put_dir(lb(10 + static_cast<uint32_t>(i)), lb(50 + 4 * static_cast<uint32_t>(i)),
            fids);
  }
  mount();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    udf_node* d = f_.build(lb(10 + static_cast<uint32_t>(i)));
    ASSERT_NE(d, nullptr);
    std::vector<entry> got;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(list_dir(d, 8, &got), cases[i].error);
    udf_node* n = nullptr;
    // A sound FID whose node cannot be built hides no other name: only
    // looking that entry up fails.
    const bool node_fault = cases[i].error == EFAULT;
    EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "missing"),
              node_fault ? ENOENT : cases[i].error);
    if (node_fault) {
      EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "outside"), EFAULT);
    }
    // The entry before the damage is still found.
    EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "good"), 0);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_NE(err.find("Error while reading directory file: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string("Error while looking up node by name \"") +
                       (node_fault ? "outside" : "missing") + "\" : "),
              std::string::npos)
        << err;
    if (cases[i].message) {
      EXPECT_NE(err.find(cases[i].message), std::string::npos) << err;
    }
  }
  f_.keep(udf_lookup_hashed_node(f_.lv, 0, lb(2)));
}

// Looking up every entry of a directory walks it once: the names come
// from the directory's entry index, and only the node found is built.
// The index follows the directory's changes of size.
TEST_F(DirTest, LookupBuildsOnlyTheNodeFoundFromOneIndex) {
  std::vector<uint8_t> fids;
  for (uint32_t i = 0; i < 70; i++) {
    put_file(lb(100 + i), 0x1000 + i);
    append(&fids, node_fid(0, node_icb(f_.B, lb(100 + i)),
                           "f" + std::to_string(i)));
  }
  // A second FID of an existing name: the first one is the entry.
  append(&fids, node_fid(0, node_icb(f_.B, lb(100 + 5)), "f3"));
  put_dir(lb(0), lb(10), fids);
  mount();
  udf_node* d = f_.build(lb(0));
  ASSERT_NE(d, nullptr);
  udf_node* n = nullptr;
  ASSERT_EQ(udf_lookup_name_in_dir(d, &n, "f3"), 0);
  EXPECT_EQ(n->unique_id, 0x1003u);
  int hashed = 0;
  for (uint32_t i = 0; i < 70; i++)
    hashed += udf_lookup_hashed_node(f_.lv, 0, lb(100 + i)) != nullptr;
  EXPECT_EQ(hashed, 1);
  ASSERT_NE(d->dir_index, nullptr);
  const udf_dir_index* index = d->dir_index.get();
  for (uint32_t i = 0; i < 70; i++) {
    ASSERT_EQ(udf_lookup_name_in_dir(d, &n, ("f" + std::to_string(i)).c_str()),
              0);
    EXPECT_EQ(n->unique_id, 0x1000u + i);
  }
  EXPECT_EQ(d->dir_index.get(), index);  // built once
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "f70"), ENOENT);
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, ".."), ENOENT);  // no parent FID

  // Data cut to the first ten FIDs: the index is made again for them.
  uint64_t ten = 0;
  std::vector<uint8_t> fid_buf;
  udf_dirent dirent;
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(udf_read_fid(d, &ten, &fid_buf, &dirent, nullptr), 0);
  d->attr.size = ten;
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "f9"), 0);
  EXPECT_EQ(udf_lookup_name_in_dir(d, &n, "f10"), ENOENT);
  for (uint32_t i = 0; i < 70; i++)
    f_.keep(udf_lookup_hashed_node(f_.lv, 0, lb(100 + i)));
}

// Whole trees written by other tools: every file comes back byte for
// byte through lookup and udf_read_file_part.
class ForeignTreeTest : public testing::Test {
 protected:
  // name -> contents; names with a '/' are in subdirectories.
  std::map<std::string, std::vector<uint8_t>> files_;

  void make_files() {
    const size_t sizes[] = {0, 1, 100, 2047, 2048, 2049, 5000, 70000};
    int i = 0;
    for (size_t s : sizes) {
      std::vector<uint8_t> v(s);
      for (size_t k = 0; k < s; k++)
        v[k] = static_cast<uint8_t>((k * 13 + i * 101 + k / 251) & 0xFF);
      files_["file" + std::to_string(i++)] = v;
    }
    files_["sub/inner"] = std::vector<uint8_t>(3000, 0x5A);
    files_["sub/deeper/last"] = std::vector<uint8_t>(10, 0x11);
  }

  // Walks every file from the root and compares it.
  void check_tree(NodeFixture& f) {
    udf_node* root = f.root();
    ASSERT_NE(root, nullptr);
    for (const auto& [path, data] : files_) {
      SCOPED_TRACE(path);
      udf_node* n = root;
      size_t start = 0;
      while (n) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash - start);
        udf_node* next = nullptr;
        ASSERT_EQ(udf_lookup_name_in_dir(n, &next, part.c_str()), 0);
        n = next;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->attr.size, data.size());
      std::vector<uint8_t> got;
      ASSERT_EQ(read_file(n, &got), 0);
      EXPECT_TRUE(got == data);
    }
    std::vector<entry> listing;
    ASSERT_EQ(list_dir(root, 3, &listing), 0);
    std::vector<std::string> names;
    for (const entry& e : listing) names.push_back(e.name);
    for (const char* want : {".", "..", "file0", "file7", "sub"})
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
          << want;
    // The parent of the root is the root.
    udf_node* up = nullptr;
    ASSERT_EQ(udf_lookup_name_in_dir(root, &up, ".."), 0);
    EXPECT_EQ(up, root);
    // Everything hashed is disposed with the fixture.
    for (udf_node*& b : f.lv->node_hash)
      for (udf_node* h = b; h; h = h->hash_next) f.keep(h);
  }
};

TEST_F(ForeignTreeTest, GenisoimageTreeReadsBack) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  make_files();
  image_temp_dir src;
  ASSERT_EQ(image_run_command("mkdir -p " + image_shell_quote(src.path() +
                                                              "/sub/deeper"),
                              nullptr),
            0);
  for (const auto& [path, data] : files_)
    ASSERT_EQ(image_write_file(src.path() + "/" + path, data), 0);
  NodeFixture f;
  std::string log, why;
  std::string img = f.dir.path() + "/geniso.img";
  ASSERT_EQ(image_make_genisoimage(img, "", src.path(), &log), 0) << log;
  ASSERT_TRUE(f.load(img, &why)) << why;
  ASSERT_TRUE(f.mount(&why)) << why;
  check_tree(f);
}

TEST_F(ForeignTreeTest, PycdlibTreeReadsBack) {
  if (!image_have_pycdlib()) GTEST_SKIP() << "no pycdlib";
  make_files();
  image_temp_dir src;
  ASSERT_EQ(image_run_command("mkdir -p " + image_shell_quote(src.path() +
                                                              "/sub/deeper"),
                              nullptr),
            0);
  for (const auto& [path, data] : files_)
    ASSERT_EQ(image_write_file(src.path() + "/" + path, data), 0);
  NodeFixture f;
  std::string log, why;
  std::string img = f.dir.path() + "/pycdlib.img";
  ASSERT_EQ(image_make_pycdlib_tree(img, src.path(), &log), 0) << log;
  ASSERT_TRUE(f.load(img, &why)) << why;
  ASSERT_TRUE(f.mount(&why)) << why;
  check_tree(f);
}

}  // namespace
