// Moves, links and holds of directory entries on mkudffs images: renames
// across directories (files and directories, onto free names, files and
// empty directories, and the refusals), hard links, symbolic links as
// path components, nodes held open after their last name went, and
// attribute changes on a closed volume.  After each change the tree's
// link counts and parent entries are checked against its structure, in
// memory and after a dismount and a fresh mount; udfinfo and 7-Zip judge
// the image.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_pathcomp.h"
#include "platform/output.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class NameiMoveTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    path_ = dir_.path() + "/img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path_, "--media-type=hd --blocksize=2048",
                                 3000, &log),
              0)
        << log;
    mount();
  }
  void TearDown() override {
    v_.dismount();
    udf_verbose = saved_verbose_;
  }
  void mount() {
    ASSERT_EQ(v_.mount(path_, 0, 2048), 0) << v_.log;
    ASSERT_TRUE(v_.lv->writable);
  }
  // Dismounts (syncing), lets udfinfo and 7-Zip judge the image (7-Zip
  // opens no image that holds a symbolic link: `sevenzip` false) and
  // mounts it again.
  void remount(bool sevenzip = true) {
    v_.dismount();
    EXPECT_EQ(image_udfinfo(path_)["integrity"], "closed") << v_.log;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> dirs;
    std::string log;
    if (sevenzip &&
        sevenzip_extract(path_, dir_.path(), &files, &dirs, &log) != -1) {
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
    mount();
  }
  udf_node* node(const std::string& path) {
    udf_node* n = nullptr;
    return volume_lookup(v_.root, path, &n) == 0 ? n : nullptr;
  }
  udf_node* file(const std::string& dir, const std::string& name,
                 uint32_t seed) {
    udf_node* f = nullptr;
    CaptureStdout();
    int error = udf_create_file(node(dir), name.c_str(), nullptr, &f);
    GetCapturedStdout();
    EXPECT_EQ(error, 0) << name;
    if (f) {
      EXPECT_EQ(volume_write(f, 0, volume_pattern(3000, seed)), 0);
    }
    return f;
  }
  udf_node* folder(const std::string& dir, const std::string& name) {
    udf_node* d = nullptr;
    CaptureStdout();
    int error = udf_create_directory(node(dir), name.c_str(), nullptr, &d);
    GetCapturedStdout();
    EXPECT_EQ(error, 0) << name;
    return d;
  }
  // Every directory below the root counts 1 + its subdirectories and its
  // parent entry names the directory above it; every other node counts
  // its names; num_files and num_directories count the names of files
  // and the directories.  Returns the paths of the files with their
  // unique ids.
  std::map<std::string, uint64_t> check_tree() {
    std::map<std::string, uint64_t> files;
    std::map<udf_node*, int> names;
    uint32_t file_names = 0, dirs = 1;
    std::function<void(udf_node*, const std::string&)> walk =
        [&](udf_node* dir, const std::string& path) {
          int subdirs = 0;
          udf_walk_dir_entries(dir, [&](const udf_dir_entry& e) {
            std::string name = e.dirent.d_name;
            EXPECT_NE(e.node, nullptr) << path << "/" << name;
            if (!e.node) return true;
            if (name == "..") {
              EXPECT_EQ(e.node, dir == v_.root ? dir : parent_[dir])
                  << "the parent entry of " << path;
              return true;
            }
            if ((e.node->attr.mode & UDF_MODE_TYPE_MASK) == UDF_MODE_DIR) {
              subdirs++;
              dirs++;
              parent_[e.node] = dir;
              walk(e.node, path + "/" + name);
            } else {
              file_names++;
              names[e.node]++;
              files[path + "/" + name] = e.node->unique_id;
            }
            return true;
          });
          EXPECT_EQ(dir->link_count, 1 + subdirs) << "links of " << path;
        };
    walk(v_.root, "");
    for (auto& [n, count] : names) EXPECT_EQ(n->link_count, count);
    EXPECT_EQ(v_.lv->num_files, file_names);
    EXPECT_EQ(v_.lv->num_directories, dirs);
    return files;
  }

  image_temp_dir dir_;
  std::string path_;
  test_volume v_;
  std::map<udf_node*, udf_node*> parent_;
  int saved_verbose_ = 1;
};

// The tree every rename case starts from:
//   p/f  p/d/inner  q/g  q/e/  q/n/x
struct rename_case {
  const char* from_dir;
  const char* from;
  const char* to_dir;
  const char* to;
  int error;
  const char* moved_to;  // path the source is found at afterwards
};

TEST_F(NameiMoveTest, RenamesAcrossDirectoriesKeepLinksAndParents) {
  const rename_case cases[] = {
      {"p", "f", "q", "f2", 0, "q/f2"},        // file to a free name
      {"p", "f", "q", "g", 0, "q/g"},          // file over a file
      {"p", "d", "q", "d", 0, "q/d"},          // directory to a free name
      {"p", "d", "q", "e", 0, "q/e"},          // directory over an empty one
      {"p", "d", "q/n", "d", 0, "q/n/d"},      // two levels down
      {"q/n", "x", "", "x", 0, "x"},           // up to the root
      {"p", "d", "q", "n", ENOTEMPTY, "p/d"},  // over a full directory
      {"p", "d", "p/d", "self", EINVAL, "p/d"},      // into itself
      {"p", "d", "p/d/inner", "x", EINVAL, "p/d"},   // below itself
      {"", "p", "p/d/inner", "p", EINVAL, "p"},      // from the root
      {"p", "d", "q", "g", ENOTDIR, "p/d"},    // directory over a file
      {"p", "f", "q", "e", EISDIR, "p/f"},     // file over a directory
  };
  int round = 0;
  for (const rename_case& c : cases) {
    SCOPED_TRACE(std::string(c.from_dir) + "/" + c.from + " -> " + c.to_dir +
                 "/" + c.to);
    // A fresh tree per case, in a directory of its own.
    std::string top = "t" + std::to_string(round++);
    ASSERT_NE(folder("", top), nullptr);
    auto at = [&](const std::string& p) {
      return p.empty() ? top : top + "/" + p;
    };
    folder(at(""), "p");
    folder(at(""), "q");
    folder(at("p"), "d");
    folder(at("p/d"), "inner");
    folder(at("q"), "e");
    folder(at("q"), "n");
    file(at("p"), "f", 1);
    file(at("q"), "g", 2);
    file(at("q/n"), "x", 3);
    check_tree();

    udf_node* from_dir = node(at(c.from_dir));
    udf_node* moving = node(at(c.from_dir) + "/" + c.from);
    udf_node* to_dir = node(at(c.to_dir));
    udf_node* target = node(at(c.to_dir) + "/" + c.to);
    ASSERT_TRUE(from_dir && moving && to_dir);
    const uint64_t id = moving->unique_id;
    CaptureStdout();
    int error = udf_rename(from_dir, moving, c.from, to_dir, target, c.to);
    GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(node(at(c.moved_to)), moving);
    if (!c.error) {
      EXPECT_EQ(node(at(c.from_dir) + "/" + c.from), nullptr);
    }
    check_tree();
    remount();
    std::map<std::string, uint64_t> files = check_tree();
    udf_node* found = node(at(c.moved_to));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->unique_id, id);
    // The files' bytes went along.
    for (const auto& [path, uid] : files) {
      udf_node* f = node(path.substr(1));
      std::vector<uint8_t> data;
      ASSERT_EQ(volume_read(f, &data), 0) << path;
      EXPECT_EQ(data.size(), 3000u) << path;
    }
  }
}

TEST_F(NameiMoveTest, HardLinksShareOneNodeAndCountItsNames) {
  udf_node* f = file("", "f", 7);
  ASSERT_NE(folder("", "d"), nullptr);
  CaptureStdout();
  ASSERT_EQ(udf_link(node("d"), f, "g"), 0);
  ASSERT_EQ(udf_link(v_.root, f, "h"), 0);
  EXPECT_EQ(udf_link(v_.root, f, "h"), EEXIST);
  EXPECT_EQ(udf_link(v_.root, node("d"), "dirlink"), EPERM);
  GetCapturedStdout();
  EXPECT_EQ(f->link_count, 3);
  check_tree();
  remount();
  f = node("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(node("d/g"), f);
  EXPECT_EQ(node("h"), f);
  EXPECT_EQ(f->link_count, 3);
  EXPECT_EQ(image_udfinfo(path_)["numfiles"], "3");

  // Renaming one name onto another of the same node changes nothing.
  ASSERT_EQ(udf_rename(v_.root, f, "f", v_.root, f, "h"), 0);
  EXPECT_EQ(node("f"), f);
  // Each removal takes one name; the bytes stay until the last.
  ASSERT_EQ(udf_remove_file(v_.root, f, "f"), 0);
  ASSERT_EQ(udf_remove_file(node("d"), f, "g"), 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(node("h"), &data), 0);
  EXPECT_TRUE(data == volume_pattern(3000, 7));
  check_tree();
  remount();
  check_tree();
  EXPECT_EQ(node("h")->link_count, 1);
}

TEST_F(NameiMoveTest, SymbolicLinksRoundTripAsPathComponents) {
  const struct {
    const char* target;
    const char* read_back;
  } cases[] = {
      {"/abs/path", "/abs/path"},
      {"rel/x", "rel/x"},
      {"../up/./here", "../up/./here"},
      {"a//b/", "a/b"},
      {"/", "/"},
      {"\xc3\xbcn\xc3\xaf/\xe6\x97\xa5", "\xc3\xbcn\xc3\xaf/\xe6\x97\xa5"},
  };
  int i = 0;
  std::vector<std::pair<std::string, std::string>> made;
  for (const auto& c : cases) {
    std::string name = "l" + std::to_string(i++);
    udf_node* l = nullptr;
    CaptureStdout();
    ASSERT_EQ(udf_create_symlink(v_.root, name.c_str(), c.target, nullptr, &l),
              0)
        << c.target;
    GetCapturedStdout();
    EXPECT_EQ(l->attr.mode & UDF_MODE_TYPE_MASK, UDF_MODE_LNK);
    made.emplace_back(name, c.read_back);
  }
  // A target longer than an entry holds goes into a block of its own.
  std::string deep;
  for (int k = 0; k < 300; k++) deep += "dir" + std::to_string(k) + "/";
  deep += "end";
  udf_node* l = nullptr;
  CaptureStdout();
  ASSERT_EQ(udf_create_symlink(v_.root, "deep", deep.c_str(), nullptr, &l), 0);
  EXPECT_EQ(udf_create_symlink(v_.root, "empty", "", nullptr, &l), ENOENT);
  EXPECT_EQ(udf_create_symlink(v_.root, "long",
                               ("x/" + std::string(300, 'n')).c_str(),
                               nullptr, &l),
            ENAMETOOLONG);
  EXPECT_EQ(udf_create_symlink(v_.root, "bad", "a\xff", nullptr, &l), EILSEQ);
  GetCapturedStdout();
  made.emplace_back("deep", deep);
  check_tree();
  remount(false);
  check_tree();
  for (const auto& [name, expected] : made) {
    udf_node* n = node(name);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_EQ(n->attr.mode & UDF_MODE_TYPE_MASK, UDF_MODE_LNK) << name;
    std::string target;
    EXPECT_EQ(udf_read_symlink(n, &target), 0) << name;
    EXPECT_EQ(target, expected) << name;
  }
  EXPECT_EQ(node("empty"), nullptr);
  EXPECT_EQ(node("bad"), nullptr);
  std::string target;
  EXPECT_EQ(udf_read_symlink(v_.root, &target), EINVAL);
}

TEST(PathComponents, KnownBytesAndDamage) {
  std::vector<uint8_t> out;
  ASSERT_EQ(udf_encode_path_components("/a/../.", &out), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 0, 0, 0, 5, 2, 0, 0, 8, 'a', 3, 0, 0,
                                       0, 4, 0, 0, 0}));
  std::vector<uint8_t> osta(64, 0);
  const char info[] = "OSTA Compressed Unicode";
  std::copy(info, info + sizeof(info) - 1, osta.begin() + 1);
  const struct {
    std::vector<uint8_t> data;
    int error;
    const char* target;
  } cases[] = {
      {{5, 3, 0, 0, 8, 'h', 'i'}, 0, "hi"},
      {{5, 5, 0, 0, 16, 0, 'h', 0, 'i'}, 0, "hi"},  // 16-bit form
      {{1, 3, 0, 0, 8, 'x', 'y', 5, 2, 0, 0, 8, 'z'}, 0, "/z"},  // agreed root
      {{5, 2, 0, 0, 8, 'a', 2, 0, 0, 0, 5, 2, 0, 0, 8, 'b'}, 0, "/b"},
      {{}, EIO, ""},                        // no component
      {{5, 2, 0}, EIO, ""},                 // a header cut short
      {{5, 9, 0, 0, 8, 'a'}, EIO, ""},      // an identifier past the end
      {{5, 0, 0, 0}, EIO, ""},              // a name without identifier
      {{0, 0, 0, 0}, EIO, ""},              // type 0
      {{6, 0, 0, 0}, EIO, ""},              // an unknown type
  };
  for (const auto& c : cases) {
    std::string target;
    EXPECT_EQ(udf_decode_path_components(c.data, osta, &target), c.error)
        << testing::PrintToString(c.data);
    if (!c.error) {
      EXPECT_EQ(target, c.target);
    }
  }
  EXPECT_EQ(udf_encode_path_components(std::string(4096, 'a'), &out),
            ENAMETOOLONG);
}

// Symbolic links that pycdlib records read back as it was given them.
TEST(PathComponents, PycdlibLinksReadBack) {
  const std::string py = "/usr/bin/python3";
  if (image_run_command(py + " -c 'import pycdlib'", nullptr) != 0)
    GTEST_SKIP() << "no pycdlib";
  const int saved = udf_verbose;
  udf_verbose = 0;
  image_temp_dir dir;
  const std::string img = dir.path() + "/links.iso";
  const char* targets[] = {"a", "/abs/x", "../up/./f", "d\xc3\xa9j\xc3\xa0"};
  std::string text =
      "import io, sys, pycdlib\n"
      "iso = pycdlib.PyCdlib()\n"
      "iso.new(udf='2.60')\n"
      "iso.add_fp(io.BytesIO(b'hi'), 2, '/A.;1', udf_path='/a')\n"
      "for n, t in enumerate(sys.argv[2:]):\n"
      "    iso.add_symlink(udf_symlink_path='/l%d' % n, udf_target=t)\n"
      "iso.write(sys.argv[1])\n";
  ASSERT_EQ(image_write_file(dir.path() + "/make.py",
                             std::vector<uint8_t>(text.begin(), text.end())),
            0);
  std::string command = py + " " + dir.path() + "/make.py " + img;
  for (const char* t : targets) command += " " + image_shell_quote(t);
  std::string log;
  ASSERT_EQ(image_run_command(command, &log), 0) << log;
  test_volume v;
  ASSERT_EQ(v.mount(img, UDF_MNT_RDONLY), 0) << v.log;
  for (size_t n = 0; n < std::size(targets); n++) {
    udf_node* l = nullptr;
    ASSERT_EQ(volume_lookup(v.root, "l" + std::to_string(n), &l), 0);
    EXPECT_EQ(l->attr.mode & UDF_MODE_TYPE_MASK, UDF_MODE_LNK);
    std::string target;
    EXPECT_EQ(udf_read_symlink(l, &target), 0);
    EXPECT_EQ(target, targets[n]);
  }
  v.dismount();
  udf_verbose = saved;
}

TEST_F(NameiMoveTest, AHeldNodeOutlivesItsLastNameUntilReleased) {
  udf_node* f = file("", "f", 5);
  ASSERT_NE(f, nullptr);
  udf_node* d = folder("", "d");
  ASSERT_NE(d, nullptr);
  udf_hold_node(f);
  udf_hold_node(f);
  udf_hold_node(d);
  const uint64_t free_before = v_.lv->free_space;
  ASSERT_EQ(udf_remove_file(v_.root, f, "f"), 0);
  ASSERT_EQ(udf_remove_directory(v_.root, d, "d"), 0);
  EXPECT_EQ(node("f"), nullptr);
  EXPECT_EQ(f->link_count, 0);
  check_tree();
  // Still readable and writable, its blocks still taken.
  std::vector<uint8_t> data;
  ASSERT_EQ(volume_read(f, &data), 0);
  EXPECT_TRUE(data == volume_pattern(3000, 5));
  ASSERT_EQ(volume_write(f, 3000, volume_pattern(5000, 6)), 0);
  EXPECT_LT(v_.lv->free_space, free_before + 2048);
  EXPECT_EQ(udf_link(v_.root, f, "again"), ENOENT);
  EXPECT_EQ(udf_release_node(f), 0);
  EXPECT_EQ(f->holds, 1u);  // one hold left: still there
  ASSERT_EQ(volume_read(f, &data), 0);
  EXPECT_EQ(data.size(), 8000u);
  EXPECT_EQ(udf_release_node(f), 0);  // gone now
  EXPECT_EQ(udf_release_node(d), 0);
  EXPECT_GT(v_.lv->free_space, free_before);
  remount();
  check_tree();
  EXPECT_EQ(image_udfinfo(path_)["numfiles"], "0");
  EXPECT_EQ(image_udfinfo(path_)["numdirs"], "1");
}

TEST_F(NameiMoveTest, AttributeChangesOnAClosedVolumeAreRecorded) {
  ASSERT_NE(file("", "f", 1), nullptr);
  remount();
  ASSERT_EQ(v_.lv->integrity, UDF_INTEGRITY_CLOSED);
  udf_node* f = node("f");
  udf_node_attr attr;
  ASSERT_EQ(udf_getattr(f, &attr), 0);
  attr.mode = UDF_MODE_REG | UDF_MODE_SETUID | UDF_MODE_SETGID | 0710;
  attr.uid = 1234;
  attr.size = 1;  // the length is not an attribute to set
  attr.mtime = {1000000000, 123456000};
  CaptureStdout();
  ASSERT_EQ(udf_setattr(f, &attr), 0);
  GetCapturedStdout();
  EXPECT_EQ(f->attr.size, 3000u);
  remount();
  f = node("f");
  EXPECT_EQ(f->attr.mode, UDF_MODE_REG | UDF_MODE_SETUID | UDF_MODE_SETGID |
                              0710u);
  EXPECT_EQ(f->attr.uid, 1234u);
  EXPECT_EQ(f->attr.mtime.tv_sec, 1000000000);
  EXPECT_EQ(f->attr.mtime.tv_nsec, 123456000);
  EXPECT_EQ(f->attr.size, 3000u);
}

}  // namespace
