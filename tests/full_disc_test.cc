// Full discs: the built orbel fills small images (mkudffs and mekstow, 512-
// and 2048-byte blocks, physical and sparable partitions) with put until
// the disc refuses more with "No space left on device".  After each run
// the image is mounted again: every file reported stored reads back byte
// for byte, a file whose put failed is not there, udfinfo finds the
// volume closed with the counts the shell left, and removing everything
// gives back the free space of the empty image (by the shell's `free`
// and by udfinfo's free blocks).  7-Zip extracts what it can read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/write_fixture.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
const std::string kMekstow = PROGRAMS_BINARY_DIR "/mekstow/mekstow";
const std::string kNoSpace = "No space left on device";

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + 1))
    n++;
  return n;
}

// How an image is made.
struct disc_kind {
  const char* name;
  bool mekstow;       // else mkudffs
  const char* media;  // mkudffs --media-type
  uint32_t block;
  uint64_t blocks;
  bool seven_zip;  // 7-Zip reads it cleanly
};

// What `free` printed: the unallocated blocks of the first partition.
// UINT64_MAX when there is no such line.
uint64_t unallocated_blocks(const std::string& out, size_t from = 0) {
  size_t at = out.find(" pages) unallocated", from);
  if (at == std::string::npos) return UINT64_MAX;
  size_t open = out.rfind('(', at);
  return std::stoull(out.substr(open + 1, at - open - 1));
}

class FullDiscTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }

  std::string path(const std::string& name) const {
    return root_ + "/" + name;
  }

  // Makes the image of `kind` as "disc.img"; false (with a skip reason)
  // when a tool is missing.
  bool make(const disc_kind& kind, std::string* why) {
    kind_ = kind;
    fileset_.clear();
    unlink(path("disc.img").c_str());
    std::string log;
    if (image_find_tool("udfinfo").empty()) {
      *why = "no udfinfo";
      return false;
    }
    if (kind.mekstow) {
      EXPECT_EQ(image_make_mekstow(path("disc.img"),
                                   "-L vol -b " + std::to_string(kind.block),
                                   kind.blocks, &log),
                0)
          << log;
    } else {
      if (image_find_tool("mkudffs").empty()) {
        *why = "no mkudffs";
        return false;
      }
      EXPECT_EQ(image_make_mkudffs(path("disc.img"),
                                   std::string("--media-type=") + kind.media +
                                       " --blocksize=" +
                                       std::to_string(kind.block),
                                   kind.blocks, &log),
                0)
          << log;
    }
    std::string probe;
    fileset_ = image_fileset_name("disc.img", root_,
                                  "-b " + std::to_string(kind.block), &probe);
    EXPECT_FALSE(fileset_.empty()) << probe;
    return !fileset_.empty();
  }

  // Runs orbel on the image (writable unless `read_only`) with `input`
  // after a cd into its file set, in the scratch directory.
  program_run_result run(const std::string& input, bool read_only = false) {
    return raw(read_only ? "" : "-W ", "cd \"" + fileset_ + "\"\n" + input);
  }

  program_run_result raw(const std::string& flags, const std::string& input) {
    return program_run_args(
        kOrbel, flags + "-u 0 -b " + std::to_string(kind_.block) + " disc.img",
        input, root_);
  }

  // The free blocks `free` reports on a fresh mount.
  uint64_t shell_free_blocks() {
    program_run_result r = run("free\n", true);
    return unallocated_blocks(r.out);
  }

  image_udfinfo_report udfinfo() { return image_udfinfo(path("disc.img")); }

  // Writes local file `name` with `size` bytes of pattern `seed` and
  // remembers it as a candidate for the disc.
  void local(const std::string& name, size_t size, uint32_t seed) {
    ASSERT_EQ(image_write_file(path(name), pattern(size, seed)), 0);
    local_[name] = pattern(size, seed);
  }

  // The put commands of `names`; each put failed when stderr names it.
  std::string puts(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += "put " + n + "\n";
    return s;
  }
  bool put_failed(const program_run_result& r, const std::string& name) {
    return r.err.find("UDF: Couldn't write file ./" + name + " : ") !=
               std::string::npos ||
           r.err.find("for " + name + " : ") != std::string::npos;
  }

  // Checks the image against `stored` (the names reported stored, with
  // their contents) and `absent`: closed, udfinfo's file count, every
  // stored file read back by a fresh mount of the shell, nothing of the
  // absent ones.  7-Zip, where it reads the image, must agree.
  void verify(const std::map<std::string, std::vector<uint8_t>>& stored,
              const std::vector<std::string>& absent,
              bool seven_zip = true) {
    image_udfinfo_report info = udfinfo();
    EXPECT_EQ(info["integrity"], "closed");
    EXPECT_EQ(info["numfiles"], std::to_string(stored.size()));
    ASSERT_EQ(system(("rm -rf " + image_shell_quote(path("back")) + " " +
                      image_shell_quote(path("x")))
                         .c_str()),
              0);
    ASSERT_EQ(mkdir(path("back").c_str(), 0755), 0);
    std::string cmds = "lcd back\ncd d\n";
    for (const auto& [name, data] : stored) cmds += "get " + name + "\n";
    for (const std::string& name : absent) cmds += "ls " + name + "\n";
    program_run_result r = run(cmds, true);
    EXPECT_EQ(r.status, absent.empty() ? 0 : 1);  // an absent name fails
    for (const auto& [name, data] : stored) {
      std::vector<uint8_t> got;
      EXPECT_EQ(image_read_file(path("back/" + name), &got), 0) << name;
      EXPECT_TRUE(got == data) << name << ": " << got.size() << " of "
                               << data.size() << " bytes read back";
    }
    for (const std::string& name : absent)
      EXPECT_NE(r.err.find(name + " : No such file or directory\n"),
                std::string::npos)
          << name << " is on the disc:\n"
          << r.out;
    if (!seven_zip || !kind_.seven_zip || image_find_tool("7zz").empty())
      return;
    ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
    std::string log;
    EXPECT_EQ(image_run_command(image_find_tool("7zz") + " x -y -o" +
                                    image_shell_quote(path("x")) + " " +
                                    image_shell_quote(path("disc.img")),
                                &log),
              0)
        << log;
    for (const auto& [name, data] : stored) {
      std::vector<uint8_t> got;
      EXPECT_EQ(image_read_file(path("x/d/" + name), &got), 0) << name;
      EXPECT_TRUE(got == data) << name << " as 7-Zip extracts it";
    }
  }

  // Removes the directory d with everything in it and checks that the
  // free space comes back to `blocks` by the shell and to `udfinfo_free`
  // by udfinfo.
  void remove_all_and_expect_free(uint64_t blocks,
                                  const std::string& udfinfo_free) {
    program_run_result r = run("rm d\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("rmdir /" + fileset_ + "/d\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(shell_free_blocks(), blocks) << "blocks leaked";
    image_udfinfo_report info = udfinfo();
    EXPECT_EQ(info["freeblocks"], udfinfo_free);
    EXPECT_EQ(info["numfiles"], "0");
    EXPECT_EQ(info["integrity"], "closed");
  }

  image_temp_dir dir_;
  std::string root_;
  std::string fileset_;
  disc_kind kind_{};
  std::map<std::string, std::vector<uint8_t>> local_;
};

const disc_kind kDiscs[] = {
    {"mkudffs hd 2048", false, "hd", 2048, 1000, true},
    {"mkudffs hd 512", false, "hd", 512, 4000, true},
    {"mkudffs cdrw (sparable)", false, "cdrw", 2048, 2500, false},
    // A partition of 289 blocks: the small files leave room for the
    // large one's entry but not for its data.
    {"mekstow 2048", true, nullptr, 2048, 868, true},
    {"mekstow 512", true, nullptr, 512, 4000, true},
};

// Many small files, then one large one, until the disc is full: the
// failures are reported and the shell goes on; quitting closes the
// volume; what was stored is whole; removing it all leaks nothing.
TEST_F(FullDiscTest, SmallFilesThenALargeOneUntilNoSpace) {
  for (const disc_kind& kind : kDiscs) {
    SCOPED_TRACE(kind.name);
    std::string why;
    if (!make(kind, &why)) GTEST_SKIP() << why;
    const uint64_t empty_blocks = shell_free_blocks();
    const std::string empty_udfinfo = udfinfo()["freeblocks"];
    ASSERT_NE(empty_blocks, UINT64_MAX);
    const uint64_t capacity = empty_blocks * kind.block;

    // Small files of one to four 2048-byte blocks, more than the disc
    // holds, then a file as large as the empty disc.
    std::vector<std::string> names;
    local_.clear();
    for (uint32_t i = 0; capacity / 6000 + 10 > i; i++) {
      names.push_back("s" + std::to_string(i));
      local(names.back(), 2000 + i * 997 % 6000, i);
    }
    local("large", capacity, 1000);
    names.push_back("large");
    program_run_result r =
        run("mkdir d\ncd d\n" + puts(names) + "free\nls s0\n");
    EXPECT_EQ(r.status, 1);  // the puts that found no room
    EXPECT_NE(r.err.find("UDF: Couldn't write file ./large : " + kNoSpace +
                         "\n"),
              std::string::npos)
        << r.err;
    // The shell went on after the failures.
    EXPECT_NE(unallocated_blocks(r.out), UINT64_MAX) << r.out;
    EXPECT_NE(r.out.find("  s0\n"), std::string::npos) << r.out;
    std::map<std::string, std::vector<uint8_t>> stored;
    std::vector<std::string> absent;
    for (const std::string& n : names) {
      if (put_failed(r, n))
        absent.push_back(n);
      else
        stored[n] = local_[n];
    }
    EXPECT_GT(stored.size(), names.size() / 2);
    EXPECT_GT(absent.size(), 1u);  // small ones too
    // Only a failed put prints a failure, and every failure is for want
    // of room.
    EXPECT_EQ(count(r.err, "UDF: Couldn't write file ./") +
                  count(r.err, "UDF: couldn't add new file entry"),
              absent.size())
        << r.err;
    EXPECT_EQ(count(r.err, " : " + kNoSpace + "\n"), count(r.err, " : "))
        << r.err;
    verify(stored, absent);
    remove_all_and_expect_free(empty_blocks, empty_udfinfo);
  }
}

// A full disc, some files removed, and new files into the space given
// back: one that fits the shell's check exactly (it may still be refused
// as it is written, when the descriptors of its blocks need room too),
// and one of half the space, which goes in.
TEST_F(FullDiscTest, FreedSpaceTakesNewFiles) {
  for (const disc_kind& kind : {kDiscs[0], kDiscs[4]}) {
    SCOPED_TRACE(kind.name);
    std::string why;
    if (!make(kind, &why)) GTEST_SKIP() << why;
    const uint64_t empty_blocks = shell_free_blocks();
    const std::string empty_udfinfo = udfinfo()["freeblocks"];
    std::vector<std::string> names;
    local_.clear();
    for (uint32_t i = 0; empty_blocks * kind.block / 5000 + 5 > i; i++) {
      names.push_back("f" + std::to_string(i));
      local(names.back(), 5000, i);
    }
    program_run_result r = run("mkdir d\ncd d\n" + puts(names));
    std::map<std::string, std::vector<uint8_t>> stored;
    std::vector<std::string> absent;
    for (const std::string& n : names)
      if (!put_failed(r, n)) stored[n] = local_[n];
    ASSERT_LT(stored.size(), names.size()) << "the disc did not fill";

    // Every other file goes: the free space is in many small runs.
    std::string rm = "cd d\n";
    for (size_t i = 0; i < names.size(); i += 2) {
      if (!stored.count(names[i])) continue;
      rm += "rm " + names[i] + "\n";
      stored.erase(names[i]);
      absent.push_back(names[i]);
    }
    r = run(rm);
    EXPECT_EQ(r.err, "");
    const uint64_t free_now = shell_free_blocks();
    // Its entry takes a block; 4096 bytes are kept in reserve.
    local("exact", (free_now - 1) * kind.block - 4096, 2000);
    local("half", free_now / 2 * kind.block, 2001);
    // The shell's check passes "exact"; in free space of many runs its
    // blocks need AEDs, which must find room as well, or the put must
    // fail: a file reported stored that the sync cannot record would be
    // lost with the volume left open.
    r = run("cd d\nput exact\n");
    EXPECT_EQ(r.status, put_failed(r, "exact") ? 1 : 0);
    EXPECT_EQ(r.err.find("UDF: no room"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not all changes reached the medium"),
              std::string::npos)
        << r.err;
    // 7-Zip reads no file whose extents need AEDs, as these do.
    if (put_failed(r, "exact")) {
      EXPECT_NE(r.err.find("UDF: Couldn't write file ./exact : " + kNoSpace),
                std::string::npos)
          << r.err;
      absent.push_back("exact");
      verify(stored, absent, false);
    } else {
      stored["exact"] = local_["exact"];
      verify(stored, absent, false);
      run("cd d\nrm exact\n");
      stored.erase("exact");
      absent.push_back("exact");
    }

    r = run("cd d\nput half\n");
    EXPECT_EQ(r.err, "");
    stored["half"] = local_["half"];
    verify(stored, absent, false);
    remove_all_and_expect_free(empty_blocks, empty_udfinfo);
  }
}

// Empty files in one directory until no block is left for an entry or
// for the directory's growth: the entries refused are reported, the
// ones made are all there after the sync.
TEST_F(FullDiscTest, DirectoryGrowsUntilNoBlockIsLeft) {
  const disc_kind kinds[] = {
      {"mkudffs hd 2048", false, "hd", 2048, 300, true},
      {"mekstow 512", true, nullptr, 512, 1000, true},
  };
  for (const disc_kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::string why;
    if (!make(kind, &why)) GTEST_SKIP() << why;
    const uint64_t empty_blocks = shell_free_blocks();
    const std::string empty_udfinfo = udfinfo()["freeblocks"];
    local_.clear();
    local("e", 0, 0);
    std::string cmds = "mkdir d\ncd d\n";
    std::vector<std::string> names;
    for (uint64_t i = 0; i < empty_blocks + 20; i++) {
      // Long names: the directory grows by a block every few entries.
      names.push_back("an-empty-file-with-a-long-name-" + std::to_string(i));
      cmds += "put e " + names.back() + "\n";
    }
    program_run_result r = run(cmds);
    EXPECT_EQ(r.status, 1);  // the entries refused
    std::map<std::string, std::vector<uint8_t>> stored;
    std::vector<std::string> absent;
    for (const std::string& n : names) {
      if (put_failed(r, n))
        absent.push_back(n);
      else
        stored[n] = {};
    }
    EXPECT_GT(absent.size(), 0u);
    EXPECT_EQ(count(r.err, " : " + kNoSpace + "\n"), absent.size()) << r.err;
    verify(stored, absent);
    remove_all_and_expect_free(empty_blocks, empty_udfinfo);
  }
}

// Data fills the partition from block 32768 up, then the blocks below,
// where entries and directories live.  Once data holds all of those,
// entries and directory blocks take free space above them: before, a
// disc with megabytes free refused new entries and could not sync the
// directory blocks of files it had reported stored.
TEST_F(FullDiscTest, EntriesFindRoomAboveTheDataBoundary) {
  const disc_kind kind{"mekstow 512", true, nullptr, 512, 40000, false};
  std::string why;
  if (!make(kind, &why)) GTEST_SKIP() << why;
  const uint64_t empty_blocks = shell_free_blocks();
  const std::string empty_udfinfo = udfinfo()["freeblocks"];
  local_.clear();
  // High: all but a few of the blocks from 32768 on.
  local("high", (empty_blocks - 32768 - 100) * 512, 1);
  program_run_result r = run("mkdir d\ncd d\nput high\n");
  EXPECT_EQ(r.err, "");
  // Low: most of the rest of the disc, then pieces, each synced, until
  // one finds no room.
  local("low", (shell_free_blocks() - 1000) * 512, 2);
  std::string cmds = "cd d\nput low\nsync\n";
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; i++) {
    pieces.push_back("p" + std::to_string(i));
    local(pieces.back(), 16384, 100 + i);
    cmds += "put " + pieces.back() + "\nsync\n";
  }
  r = run(cmds);
  EXPECT_EQ(r.status, 1);  // the piece that found no room
  std::map<std::string, std::vector<uint8_t>> stored;
  stored["low"] = local_["low"];
  std::vector<std::string> absent = {"high"};
  for (const std::string& n : pieces) {
    if (put_failed(r, n))
      absent.push_back(n);
    else
      stored[n] = local_[n];
  }
  ASSERT_GT(absent.size(), 1u) << "the disc did not fill";

  // The blocks of "high" are free again, all above block 32768.
  cmds = "cd d\nrm high\n";
  std::vector<std::string> small;
  for (int i = 0; i < 80; i++) {
    small.push_back("s" + std::to_string(i));
    local(small.back(), 10000, 10 + i);
    cmds += "put " + small.back() + "\n";
  }
  r = run(cmds);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const std::string& n : small) stored[n] = local_[n];
  verify(stored, absent);
  remove_all_and_expect_free(empty_blocks, empty_udfinfo);
}

}  // namespace
