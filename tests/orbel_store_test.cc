// The shell's put and mput in the test's own process, on a mounted
// mkudffs image: stores interrupted by SIGINT in the middle of a file
// (the signal raised from the disc I/O seam when the store's own thread
// writes the file's data), stores over a file on a volume with no free
// space at all, and over one name of a file that has two, and trees
// stored in a steady number of nodes.  After each,
// the image is synced, mounted again and read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orbel/put.h"
#include "orbel/shell_state.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "platform/output.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The SIGINT seam: the nth write of at least 16 sectors made by the
// test's thread (a run of file data written straight to the medium, as
// the store of a large file makes them) raises SIGINT first, whose
// handler sets the shell's flag as the shell's own does.
std::thread::id store_thread;
int writes_seen = 0;
int interrupt_at = 0;

uint32_t interrupting_hook(const udf_discinfo*, bool is_write, uint64_t,
                           uint32_t count) {
  if (is_write && count >= 16 && std::this_thread::get_id() == store_thread &&
      ++writes_seen == interrupt_at)
    raise(SIGINT);
  return count;
}

void on_sigint(int) { shell_interrupted = 1; }

class OrbelStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    saved_read_only_ = read_only;
    saved_curdir_ = curdir;
    saved_node_ = curdir_node;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &sa, &saved_sigint_), 0);
    image_ = dir_.path() + "/hd.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, "--media-type=hd --blocksize=2048",
                                 3000, &log),
              0)
        << log;
    mount();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    udf_disc_default_env()->io_hook = nullptr;
    v_.dismount();
    sigaction(SIGINT, &saved_sigint_, nullptr);
    shell_interrupted = 0;
    read_only = saved_read_only_;
    curdir = saved_curdir_;
    curdir_node = saved_node_;
    udf_verbose = saved_verbose_;
  }

  void mount() {
    ASSERT_EQ(v_.mount(image_, 0, 2048), 0) << v_.log;
    read_only = 0;
    curdir = "/" + v_.root->mountpoint->mount_name;
    curdir_node = v_.root;
  }
  // Syncs, dismounts and mounts again.
  void remount() {
    v_.dismount();
    mount();
  }

  // A local file `name` holding `bytes`; its path.
  std::string local(const std::string& name,
                    const std::vector<uint8_t>& bytes) {
    std::string p = dir_.path() + "/" + name;
    EXPECT_EQ(image_write_file(p, bytes), 0);
    return p;
  }

  // Runs fn (a put or mput) with the output captured; stderr is returned.
  template <typename Fn>
  std::string command(Fn fn) {
    CaptureStdout();
    CaptureStderr();
    fn();
    GetCapturedStdout();
    return GetCapturedStderr();
  }

  // Reads `name` of the file set into *bytes; false when it cannot be read.
  bool read(const std::string& name, std::vector<uint8_t>* bytes) {
    udf_node* node = nullptr;
    return volume_lookup(v_.root, name, &node) == 0 &&
           volume_read(node, bytes) == 0;
  }

  image_temp_dir dir_;
  std::string image_;
  test_volume v_;
  int saved_verbose_ = 1;
  int saved_read_only_ = 1;
  std::string saved_curdir_;
  udf_node* saved_node_ = nullptr;
  struct sigaction saved_sigint_ {};
};

// Ctrl-C in the middle of a file ends the store: the file being stored
// is dropped (one stored over keeps its old contents), nothing after it
// is stored, the flag is cleared, and the command counts as failed.
TEST_F(OrbelStoreTest, AnInterruptedStoreDropsThePartlyStoredFile) {
  const std::vector<uint8_t> old = volume_pattern(300000, 1);
  // Four store pieces: the third write of the store's data comes before
  // the last piece.
  const std::vector<uint8_t> big = volume_pattern(4 * SHELL_STORE_BUF_SIZE, 2);
  const std::vector<uint8_t> small = volume_pattern(5000, 3);
  std::string old_path = local("v", old);
  command([&] { shell_put(1, old_path.c_str(), ""); });
  remount();
  local("v", big);
  local("w", big);
  local("a", small);
  local("c", small);
  ASSERT_EQ(mkdir((dir_.path() + "/tree").c_str(), 0755), 0);
  local("tree/x", big);
  local("tree/y", small);

  struct row {
    const char* what;
    std::vector<std::string> words;  // put with one word, else mput
    std::map<std::string, const std::vector<uint8_t>*> after;  // nullptr: gone
  } rows[] = {
      {"put over a file", {"v"}, {{"v", &old}}},
      {"put of a new file", {"w"}, {{"w", nullptr}, {"v", &old}}},
      {"mput", {"a", "w", "c"},
       {{"a", &small}, {"w", nullptr}, {"c", nullptr}, {"v", &old}}},
      {"put of a tree", {"tree"},
       {{"tree/x", nullptr}, {"tree/y", nullptr}, {"v", &old}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> paths;
    for (const std::string& w : r.words) paths.push_back(dir_.path() + "/" + w);
    std::vector<char*> argv;
    for (std::string& p : paths) argv.push_back(p.data());
    uint64_t free_before = v_.lv->free_space;
    store_thread = std::this_thread::get_id();
    writes_seen = 0;
    interrupt_at = 3;
    udf_disc_default_env()->io_hook = interrupting_hook;
    std::string err = command([&] {
      if (r.words.size() == 1)
        shell_put(1, argv[0], "");
      else
        shell_mput(static_cast<int>(argv.size()), argv.data());
    });
    udf_disc_default_env()->io_hook = nullptr;
    EXPECT_GE(writes_seen, interrupt_at) << "no interrupt raised";
    EXPECT_EQ(shell_interrupted, 0);
    EXPECT_TRUE(shell_had_failure());
    EXPECT_NE(err.find("Interrupted system call"), std::string::npos) << err;
    if (r.words.size() == 1 && r.words[0] == "v") {
      // The new contents' blocks and entry are given back.
      EXPECT_EQ(v_.lv->free_space, free_before);
    }
    remount();
    for (const auto& [name, want] : r.after) {
      std::vector<uint8_t> got;
      bool found = read(name, &got);
      EXPECT_EQ(found, want != nullptr) << name;
      if (found && want) {
        EXPECT_TRUE(got == *want) << name;
      }
    }
  }
  // Not interrupted, the same store goes through.
  std::string err = command([&] {
    std::string p = dir_.path() + "/v";
    shell_put(1, p.c_str(), "");
  });
  EXPECT_EQ(err, "");
  std::vector<uint8_t> got;
  EXPECT_TRUE(read("v", &got));
  EXPECT_TRUE(got == big);
}

// With every free block taken, a store over a file still fits when the
// old file's blocks hold it: the old file is given up for them.  One
// that needs more than those is refused with the old file kept.
TEST_F(OrbelStoreTest, AVolumeWithNoFreeSpaceTakesAReplacementThatFits) {
  const std::vector<uint8_t> old = volume_pattern(2 << 20, 1);
  std::string p = local("v", old);
  command([&] { shell_put(1, p.c_str(), ""); });
  remount();
  struct row {
    size_t size;
    bool stored;
  } rows[] = {{(2 << 20) + 1, false}, {(3 << 20) / 2, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<uint8_t> before;
    ASSERT_TRUE(read("v", &before));
    // Every block that is free is taken, as if other files held them.
    CaptureStderr();
    for (;;) {
      uint16_t vpart = 0;
      uint32_t lb = 0, got = 0;
      if (udf_allocate_lbs(v_.lv, UDF_ALLOC_KIND_DATA, 1024, "test", &vpart,
                           &lb, &got))
        break;
    }
    GetCapturedStderr();
    ASSERT_EQ(v_.lv->free_space, 0u);
    const std::vector<uint8_t> want = volume_pattern(r.size, 2);
    local("v", want);
    std::string err = command([&] { shell_put(1, p.c_str(), ""); });
    if (r.stored) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("UDF: Couldn't write file ./v : No space left on "
                         "device\n"),
                std::string::npos)
          << err;
    }
    remount();
    std::vector<uint8_t> got;
    EXPECT_TRUE(read("v", &got));
    EXPECT_TRUE(got == (r.stored ? want : before)) << got.size() << " bytes";
  }
}

// A store over one name of a file that has two leaves the other name
// with the old contents.  With no room beside the old file, its blocks
// do not count (the other name keeps them) and the store is refused.
TEST_F(OrbelStoreTest, AStoreOverOneNameOfALinkedFileKeepsTheOther) {
  const std::vector<uint8_t> old = volume_pattern(40000, 1);
  std::string p = local("v", old);
  command([&] { shell_put(1, p.c_str(), ""); });
  udf_node* v = nullptr;
  ASSERT_EQ(volume_lookup(v_.root, "v", &v), 0);
  udf_node* linked = nullptr;
  CaptureStdout();
  ASSERT_EQ(udf_create_direntry(v_.root, "w", v->file_type,
                                v->fid_characteristics, v, nullptr, &linked),
            0);
  GetCapturedStdout();
  remount();
  const std::vector<uint8_t> fresh = volume_pattern(30000, 2);
  local("v", fresh);
  std::string err = command([&] { shell_put(1, p.c_str(), ""); });
  EXPECT_EQ(err, "");
  remount();
  std::vector<uint8_t> got;
  EXPECT_TRUE(read("v", &got));
  EXPECT_TRUE(got == fresh);
  EXPECT_TRUE(read("w", &got));
  EXPECT_TRUE(got == old);

  udf_node* w = nullptr;
  ASSERT_EQ(volume_lookup(v_.root, "w", &w), 0);
  ASSERT_EQ(udf_create_direntry(v_.root, "u", w->file_type,
                                w->fid_characteristics, w, nullptr, &linked),
            0);
  CaptureStderr();
  for (;;) {
    uint16_t vpart = 0;
    uint32_t lb = 0, n = 0;
    if (udf_allocate_lbs(v_.lv, UDF_ALLOC_KIND_DATA, 1024, "test", &vpart,
                         &lb, &n))
      break;
  }
  GetCapturedStderr();
  local("small", volume_pattern(100, 3));
  std::string small = dir_.path() + "/small";
  err = command([&] { shell_put(2, small.c_str(), "w"); });
  EXPECT_NE(err.find("UDF: Couldn't write file ./w : No space left on "
                     "device\n"),
            std::string::npos)
      << err;
  remount();
  for (const char* name : {"w", "u"}) {
    EXPECT_TRUE(read(name, &got)) << name;
    EXPECT_TRUE(got == old) << name;
  }
}

// Storing a tree holds a steady number of nodes however many files it
// has: past SHELL_STORE_KEPT_NODES the files and directories stored in
// full are written out and freed as the store goes.  An mput of one tree
// twice stores over the files of the first pass, nodes the command may
// still keep, met again.  Every file reads back after a remount.
TEST_F(OrbelStoreTest, StoringATreeHoldsASteadyNumberOfNodes) {
  struct row {
    const char* tree;
    int dirs;
    int files;  // in each directory
    int times;  // words of the command: put with one, else mput
  } rows[] = {
      {"small", 2, 10, 1},
      {"large", 4, 150, 1},
      {"twice", 3, 30, 2},
  };
  // Some files in blocks, most embedded in their entries.
  auto size_of = [](int i) -> size_t {
    return i % 25 == 0 ? 3 * 2048 + 7 : static_cast<size_t>(i % 200 + 1);
  };
  uint32_t seed = 100;
  std::map<std::string, std::vector<uint8_t>> stored;
  for (const row& r : rows) {
    SCOPED_TRACE(r.tree);
    const std::string top = dir_.path() + "/" + r.tree;
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    for (int d = 0; d < r.dirs; d++) {
      const std::string sub = std::string(r.tree) + "/d" + std::to_string(d);
      ASSERT_EQ(mkdir((dir_.path() + "/" + sub).c_str(), 0755), 0);
      for (int i = 0; i < r.files; i++) {
        const std::string name = sub + "/f" + std::to_string(i);
        stored[name] = volume_pattern(size_of(i), seed++);
        local(name, stored[name]);
      }
    }
    auto dirty_nodes = [&] {
      size_t n = 0;
      udf_dirty_nodes_guard lock(v_.lv);
      for (udf_node* d = v_.lv->dirty_nodes; d; d = d->dirty_next) n++;
      return n;
    };
    const size_t before = v_.lv->node_hash_count;
    const size_t dirty_before = dirty_nodes();
    std::vector<std::string> words(r.times, top);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    std::string err = command([&] {
      if (r.times == 1)
        shell_put(1, argv[0], "");
      else
        shell_mput(static_cast<int>(argv.size()), argv.data());
    });
    EXPECT_EQ(err, "");
    EXPECT_LE(v_.lv->node_hash_count - before, SHELL_STORE_KEPT_NODES);
    // Those kept, and the directory stored into.
    EXPECT_LE(dirty_nodes() - dirty_before, SHELL_STORE_KEPT_NODES + 1);
  }
  remount();
  for (const auto& [name, want] : stored) {
    std::vector<uint8_t> got;
    EXPECT_TRUE(read(name, &got)) << name;
    EXPECT_TRUE(got == want) << name;
  }
}

// A damaged directory naming the directory it is in: a store through it
// fills that directory, which the store is still filling higher up, so
// it is not done with (written out and freed) until the outer store ends,
// however many nodes are done with after it.
TEST_F(OrbelStoreTest, ADirectoryNamedAgainBelowItselfIsNotFreedWhileFilled) {
  udf_node* top = nullptr;
  ASSERT_EQ(udf_create_directory(v_.root, "top", nullptr, &top), 0);
  udf_node* loop = nullptr;
  ASSERT_EQ(udf_create_direntry(top, "loop", UDF_ICB_FILETYPE_DIRECTORY,
                                UDF_FID_DIRECTORY, top, nullptr, &loop),
            0);
  ASSERT_EQ(loop, top);
  for (const char* d : {"/top", "/top/loop", "/more"})
    ASSERT_EQ(mkdir((dir_.path() + d).c_str(), 0755), 0);
  std::map<std::string, std::vector<uint8_t>> want;  // as read back
  uint32_t seed = 300;
  for (int i = 0; i < 20; i++) {
    const std::string f = "f" + std::to_string(i);
    want["top/" + f] = volume_pattern(i + 1, seed++);
    local("top/loop/" + f, want["top/" + f]);
  }
  for (int i = 0; i < 40; i++) {
    const std::string f = "more/g" + std::to_string(i);
    want[f] = volume_pattern(i + 3, seed++);
    local(f, want[f]);
  }
  std::string words[] = {dir_.path() + "/top", dir_.path() + "/more"};
  char* argv[] = {words[0].data(), words[1].data()};
  std::string err = command([&] { shell_mput(2, argv); });
  EXPECT_EQ(err, "");
  remount();
  for (const auto& [name, bytes] : want) {
    std::vector<uint8_t> got;
    EXPECT_TRUE(read(name, &got)) << name;
    EXPECT_TRUE(got == bytes) << name;
  }
}

}  // namespace
