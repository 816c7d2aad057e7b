// Forced recovery of a volume left open by a killed shell: orbel fills a
// directory with many files and is killed (tests/preload/kill_preload.cc)
// before one of its writes, after the writeback has put part of the new
// directory on the medium but before the sync that records the bitmap;
// then `orbel -W -F` mounts the open volume, stores more and quits.  The
// forced session must give nothing in use to its new files: every file
// the killed image holds reads the same afterwards, the new ones read
// back, the volume is closed and whole, and the peers agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_tree_walk.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
constexpr int BIG_FILES = 1000;
constexpr int KILL_POINTS = 8;

class ForcedRecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkudffs", "udfinfo", "7zz"})
      if (image_find_tool(tool).empty()) GTEST_SKIP() << "no " << tool;
    root_ = dir_.path();
    image_ = root_ + "/made.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, "--media-type=hd --blocksize=2048",
                                 20000, &log),
              0)
        << log;
    std::filesystem::create_directories(root_ + "/d");
    std::filesystem::create_directories(root_ + "/big");
    for (int i = 0; i < 40; i++) local("d/f" + std::to_string(i), 700 * i, i);
    for (int i = 0; i < BIG_FILES; i++)
      local("big/n" + std::to_string(i), 20 + i % 300, 1000 + i);
    local("b.bin", 300000, 7);

    std::string out;
    fileset_ = image_fileset_name(image_, root_, "", &out);
    ASSERT_FALSE(fileset_.empty()) << out;
  }

  void local(const std::string& path, size_t n, uint32_t seed) {
    files_[path] = volume_pattern(n, seed);
    ASSERT_EQ(image_write_file(root_ + "/" + path, files_[path]), 0);
  }

  // Runs orbel on `image` with the lines of `script`, killed before write
  // `kill_at` (0: never).  The exit status; the preload's log in *log.
  int shell(const std::string& image, const std::string& script,
            const std::string& flags, uint64_t kill_at, std::string* log) {
    std::string l = image + ".log";
    std::filesystem::remove(l);
    program_run_options options;
    options.input = script;
    options.dir = root_;
    options.env = {"LD_PRELOAD=" + program_preload(KILL_PRELOAD_PATH),
                   "UDF_KILL_IMAGE=" + image, "UDF_KILL_LOG=" + l,
                   "UDF_KILL_AT=" + std::to_string(kill_at)};
    options.merge_err = true;
    int status =
        program_run_shell(image_shell_quote(kOrbel) + " " + flags + " -u 0 " +
                              image_shell_quote(image),
                          options)
            .status;
    std::vector<uint8_t> bytes;
    image_read_file(l, &bytes);
    if (log) log->assign(bytes.begin(), bytes.end());
    return status;
  }

  // The files named (remote path -> local path) that `image` holds, with
  // the bytes they read.
  std::map<std::string, std::vector<uint8_t>> stored(
      const std::string& image,
      const std::map<std::string, std::string>& names) {
    std::map<std::string, std::vector<uint8_t>> found;
    test_volume v;
    EXPECT_EQ(v.mount(image), 0) << v.log;
    if (!v.root) return found;
    for (const auto& [remote, from] : names) {
      (void)from;
      udf_node* n = nullptr;
      if (volume_lookup(v.root, remote, &n)) continue;
      std::vector<uint8_t> bytes;
      if (volume_read(n, &bytes) == 0) found[remote] = bytes;
    }
    return found;
  }

  image_temp_dir dir_;
  std::string root_, image_, fileset_;
  std::map<std::string, std::vector<uint8_t>> files_;  // local path -> bytes
};

TEST_F(ForcedRecoveryTest, ForcedSessionKeepsWhatTheKilledOneWrote) {
  const std::string writer = "cd " + fileset_ +
                             "\nput d d1\nsync\nput big big\nquit\n";
  const std::string recovery = "cd " + fileset_ +
                               "\nput b.bin new1\nmkdir nd\ncd nd\n"
                               "put d/f3 x1\nquit\n";
  // remote path -> local path of everything the two sessions store
  std::map<std::string, std::string> names;
  for (const auto& [path, bytes] : files_) {
    if (path.rfind("d/", 0) == 0) names["d1/" + path.substr(2)] = path;
    if (path.rfind("big/", 0) == 0) names[path] = path;
  }

  // Where the killed session's writes of the big directory lie.
  std::string log;
  std::string dry = root_ + "/dry.img";
  std::filesystem::copy_file(image_, dry);
  ASSERT_EQ(shell(dry, writer, "-W", 0, &log), 0) << log;
  uint64_t first = 0, total = 0;
  std::istringstream lines(log);
  for (std::string word; lines >> word;) {
    uint64_t k = 0, w = 0;
    if (word == "input" && lines >> k >> w && k == 3) first = w + 1;
    if (word == "exit" && lines >> w) total = w;
  }
  ASSERT_GT(total, first + KILL_POINTS) << log;

  for (int i = 0; i < KILL_POINTS; i++) {
    uint64_t kill_at = first + (total - first) * i / KILL_POINTS;
    SCOPED_TRACE("killed before write " + std::to_string(kill_at) + " of " +
                 std::to_string(total));
    std::string img = root_ + "/k" + std::to_string(i) + ".img";
    std::filesystem::copy_file(image_, img);
    shell(img, writer, "-W", kill_at, &log);
    ASSERT_NE(log.find("kill " + std::to_string(kill_at)), std::string::npos)
        << log;
    auto before = stored(img, names);
    std::string seven;
    image_run_command(image_shell_quote(image_find_tool("7zz")) + " t " +
                          image_shell_quote(img),
                      &seven);
    bool seven_killed = seven.find("Everything is Ok") != std::string::npos;
    ASSERT_GE(before.size(), 40u);  // the synced directory at least

    ASSERT_EQ(shell(img, recovery, "-W -F", 0, nullptr), 0);

    test_volume v;
    ASSERT_EQ(v.mount(img), 0) << v.log;
    EXPECT_EQ(v.lv->integrity, UDF_INTEGRITY_CLOSED);
    udf_tree_usage usage;
    ASSERT_EQ(udf_walk_tree_usage(v.lv, &usage), 0);
    // Names the killed session wrote before their entries may be left.
    for (const udf_walk_problem& p : usage.problems)
      if (p.code != UDF_WALK_NO_ENTRY) ADD_FAILURE() << p.message;
    v.dismount();

    // What the killed session left is still there, byte for byte, and
    // so is what the forced one stored.
    auto after = stored(img, names);
    int changed = 0;
    for (const auto& [path, bytes] : before)
      changed += !after.count(path) || after[path] != bytes;
    EXPECT_EQ(changed, 0) << "of " << before.size() << " files";
    auto added = stored(img, {{"new1", "b.bin"}, {"nd/x1", "d/f3"}});
    EXPECT_TRUE(added["new1"] == files_["b.bin"]);
    EXPECT_TRUE(added["nd/x1"] == files_["d/f3"]);

    // The peers find it closed and whole, with the counts of its tree.
    image_udfinfo_report info = image_udfinfo(img);
    EXPECT_EQ(info["integrity"], "closed") << info.text;
    EXPECT_EQ(info.text.find("inconsistent"), std::string::npos) << info.text;
    EXPECT_EQ(info["numfiles"], std::to_string(usage.files)) << info.text;
    EXPECT_EQ(info["numdirs"], std::to_string(usage.directories)) << info.text;
    // 7-Zip reads it whole, unless the killed session left names without
    // entries (it refuses the killed image then too; they are the
    // checker's to clear).
    image_run_command(image_shell_quote(image_find_tool("7zz")) + " t " +
                          image_shell_quote(img),
                      &seven);
    EXPECT_EQ(seven.find("Everything is Ok") != std::string::npos,
              seven_killed || usage.whole())
        << seven;
    std::filesystem::remove(img);
  }
}

}  // namespace
