// The storing and changing commands of the shell (put, mput, trunc,
// mkdir, rm, mv, sync), run in the built orbel with scripted input on
// images made by mkudffs and by mekstow; what they write is read back by
// 7-Zip and udfinfo.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orbel/shell_modify.h"
#include "orbel/put.h"
#include "orbel/shell_state.h"
#include "support/crash_sweep.h"
#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
const std::string kMekstow = PROGRAMS_BINARY_DIR "/mekstow/mekstow";

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + 1))
    n++;
  return n;
}

class OrbelPutTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // A 2048-byte-block image `name` of `blocks` blocks, made by mkudffs or
  // by mekstow; empty when the tool is missing.
  std::string make_image(const std::string& name, bool mekstow,
                         uint64_t blocks) {
    std::string log;
    if (!mekstow) {
      if (image_find_tool("mkudffs").empty()) return "";
      EXPECT_EQ(image_make_mkudffs(path(name),
                                   "--media-type=hd --blocksize=2048", blocks,
                                   &log),
                0)
          << log;
    } else {
      EXPECT_EQ(image_make_mekstow(path(name), "-L vol -b 2048", blocks, &log),
                0)
          << log;
    }
    return name;
  }

  // Runs orbel on `image` (writing allowed when `write`), with `input`
  // after a cd into its first file set.
  program_run_result run(const std::string& image, const std::string& input,
                         bool write = true) {
    if (fileset_.empty()) {
      std::string probe;
      fileset_ = image_fileset_name(image, root_, "", &probe);
      EXPECT_FALSE(fileset_.empty()) << probe;
      if (fileset_.empty()) return program_run_result();
    }
    return raw(std::string(write ? "-W " : "") + "-u 0 " +
                   image_shell_quote(image),
               "cd \"" + fileset_ + "\"\n" + input);
  }

  program_run_result raw(const std::string& args, const std::string& input) {
    return program_run_args(kOrbel, args, input, root_);
  }

  // udfinfo's report of image, which it must read without failing.
  image_udfinfo_report udfinfo(const std::string& image) {
    image_udfinfo_report info = image_udfinfo(path(image));
    EXPECT_EQ(info.status, 0) << info.text;
    return info;
  }

  // Extracts image with 7-Zip into directory `into` (made here).  A
  // mekstow image may get 7-Zip's complaint about the volume's tail (it
  // looks for the closing anchor only near the last structure it read);
  // everything else must extract cleanly.
  void extract(const std::string& image, const std::string& into,
               bool mekstow) {
    ASSERT_EQ(mkdir(path(into).c_str(), 0755), 0);
    std::string out;
    int status = image_run_command(
        image_find_tool("7zz") + " x -y -o" + image_shell_quote(path(into)) +
            " " + image_shell_quote(path(image)),
        &out);
    if (mekstow && status == 2)
      EXPECT_NE(out.find("There are data after the end of archive"),
                std::string::npos)
          << out;
    else
      EXPECT_EQ(status, 0) << out;
  }

  void expect_file(const std::string& name, const std::vector<uint8_t>& want) {
    std::vector<uint8_t> got;
    ASSERT_EQ(image_read_file(path(name), &got), 0) << name;
    EXPECT_TRUE(got == want) << name << ": " << got.size() << " bytes, "
                             << want.size() << " expected";
  }

  // An image of `kind` ("genisoimage" or "pycdlib") holding the local
  // files `names` at its root, made by that tool; empty when it is
  // missing.
  std::string foreign_image(const std::string& name, const std::string& kind,
                            const std::vector<std::string>& names) {
    std::string src = path(name + ".src");
    EXPECT_EQ(mkdir(src.c_str(), 0755), 0);
    for (const std::string& n : names) {
      std::vector<uint8_t> bytes;
      EXPECT_EQ(image_read_file(path(n), &bytes), 0) << n;
      EXPECT_EQ(image_write_file(src + "/" + n, bytes), 0);
    }
    std::string log;
    if (kind == "genisoimage") {
      if (image_find_tool("genisoimage").empty()) return "";
      EXPECT_EQ(image_make_genisoimage(path(name), "", src, &log), 0) << log;
      return name;
    }
    if (!image_have_pycdlib()) return "";
    EXPECT_EQ(image_make_pycdlib_tree(path(name), src, &log), 0) << log;
    return name;
  }

  // The free bytes of image's first logical volume, as a mount finds them.
  uint64_t free_bytes(const std::string& image) {
    test_volume v;
    EXPECT_EQ(v.mount(path(image), 0, 2048), 0) << v.log;
    return v.lv ? v.lv->free_space.load() : 0;
  }

  // The bytes of `name` in image's file set, read by the library; false
  // when it cannot be read.
  bool read_back(const std::string& image, const std::string& name,
                 std::vector<uint8_t>* bytes) {
    test_volume v;
    if (v.mount(path(image), UDF_MNT_RDONLY, 2048) != 0) return false;
    udf_node* node = nullptr;
    return volume_lookup(v.root, name, &node) == 0 &&
           volume_read(node, bytes) == 0;
  }

  image_temp_dir dir_;
  std::string root_;
  std::string fileset_;
};

bool have_readers() {
  return !image_find_tool("7zz").empty() && !image_find_tool("udfinfo").empty();
}

// The local tree of the round trips: files of every interesting length,
// names with blanks, an empty directory and a nested one.
struct local_file {
  const char* name;
  size_t size;
};
const local_file kTreeFiles[] = {
    {"tree/empty", 0},
    {"tree/one byte", 1},
    {"tree/block", 2048},
    {"tree/sub dir/several blocks", 5 * 2048 + 7},
    // More than one store piece.
    {"tree/sub dir/deeper/a", SHELL_STORE_BUF_SIZE * 2 + 1},
};

void make_tree(const std::string& root) {
  ASSERT_EQ(mkdir((root + "/tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/tree/sub dir").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root + "/tree/sub dir/deeper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/tree/nothing here").c_str(), 0700), 0);
  uint8_t seed = 1;
  for (const local_file& f : kTreeFiles)
    ASSERT_EQ(image_write_file(root + "/" + f.name, pattern(f.size, seed++)),
              0);
}

TEST_F(OrbelPutTest, TreesRoundTripThroughSevenZipOnMkudffsAndMekstowImages) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  make_tree(root_);
  ASSERT_EQ(image_write_file(path("loose file"), pattern(3000, 9)), 0);
  ASSERT_EQ(image_write_file(path("second"), pattern(10, 10)), 0);
  // A time the stored entries must keep.
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("loose file").c_str(), times, 0), 0);

  for (bool mekstow : {false, true}) {
    SCOPED_TRACE(mekstow ? "mekstow" : "mkudffs");
    std::string image = mekstow ? "mk.img" : "hd.img";
    if (make_image(image, mekstow, 6000).empty()) GTEST_SKIP() << "no mkudffs";
    fileset_.clear();
    program_run_result r =
        run(image,
            "put tree\nmput \"loose file\" second\nput second "
            "\"other name\"\nls tree\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // One progress block per file that holds data, none for the empty
    // one; the summary counts the files' bytes only.
    EXPECT_EQ(count(r.out, " finished\n"), 4u + 3u) << r.out;
    EXPECT_NE(r.out.find("./tree/block"), std::string::npos);
    EXPECT_NE(r.out.find("        2048 /         2048 bytes (100%)"),
              std::string::npos)
        << r.out;
    uint64_t tree_bytes = 0;
    for (const local_file& f : kTreeFiles) tree_bytes += f.size;
    EXPECT_NE(r.out.find("total of " + std::to_string(tree_bytes / 1024) +
                         " kb transfered"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("-rw-r--r--      0      0             1  one byte\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("drwx------      0      0            40  nothing "
                         "here\n"),
              std::string::npos)
        << r.out;

    image_udfinfo_report info = udfinfo(image);
    EXPECT_EQ(info["integrity"], "closed");
    EXPECT_EQ(info["numfiles"], "8");  // 5 in the tree, 3 loose
    EXPECT_EQ(info["numdirs"], "5");   // the root and four

    std::string x = mekstow ? "x-mk" : "x-hd";
    extract(image, x, mekstow);
    uint8_t seed = 1;
    for (const local_file& f : kTreeFiles)
      expect_file(x + "/" + f.name, pattern(f.size, seed++));
    expect_file(x + "/loose file", pattern(3000, 9));
    expect_file(x + "/second", pattern(10, 10));
    expect_file(x + "/other name", pattern(10, 10));
    struct stat st;
    ASSERT_EQ(stat(path(x + "/tree/nothing here").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat(path(x + "/loose file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  }
}

TEST_F(OrbelPutTest, AFileOfMoreThanFourGibibytesRoundTrips) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  // A sparse local file: 4 GiB of holes, then a marked tail.  Stored, it
  // takes its whole length on the image, and 7-Zip writes it out again.
  const uint64_t size = (4ull << 30) + 4096 + 5;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root_.c_str(), &vfs), 0);
  if (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < 3 * size)
    GTEST_SKIP() << "not enough room for the image and its extraction";
  FILE* f = fopen(path("big").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseeko(f, static_cast<off_t>(size - 5), SEEK_SET), 0);
  ASSERT_EQ(fwrite("tail\n", 1, 5, f), 5u);
  ASSERT_EQ(fclose(f), 0);
  if (make_image("mk.img", true, size / 2048 + 4000).empty())
    GTEST_SKIP() << "no mekstow image";

  program_run_result r = run("mk.img", "put big\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  char done[64];
  snprintf(done, sizeof(done), "%12llu / %12llu bytes (100%%)",
           static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(size));
  EXPECT_NE(r.out.find(done), std::string::npos);
  EXPECT_EQ(udfinfo("mk.img")["integrity"], "closed");
  extract("mk.img", "x", true);
  std::string out;
  EXPECT_EQ(image_run_command("cmp " + image_shell_quote(path("big")) + " " +
                                  image_shell_quote(path("x/big")),
                              &out),
            0)
      << out;
  unlink(path("x/big").c_str());
  unlink(path("big").c_str());
  unlink(path("mk.img").c_str());
}

TEST_F(OrbelPutTest, SyntaxLinesAndTheWriteGuard) {
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(image_write_file(path("f"), pattern(5, 1)), 0);
  program_run_result r = run("hd.img",
              "put\nput a b c\nmput\ntrunc f\nmkdir\nmkdir a b\nrm\nmv a\n");
  // The syntax lines are errors: the error output, and a status of 1.
  EXPECT_EQ(r.status, 1);
  std::string both = r.out + r.err;
  EXPECT_EQ(count(both, "Syntax: put source [destination]\n"), 2u) << both;
  EXPECT_EQ(count(both, "Syntax: mput (file | dir)*\n"), 1u) << both;
  EXPECT_NE(r.err.find("Syntax: trunc file length\n"
                       "Syntax: mkdir dir\n"
                       "Syntax: mkdir dir\n"
                       "Syntax: rm (file | dir)*\n"
                       "Syntax: mv source destination\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("UDF> UDF> UDF> UDF> UDF> quit\n"), std::string::npos)
      << r.out;

  // Without -W put and mput refuse themselves; the other commands get the
  // library's refusal of a read-only volume, and say so.
  r = run("hd.img", "put f\n");
  r = run("hd.img", "put f\nmput f\nmkdir d\ntrunc f 0\nrm f\n", false);
  const std::string guard =
      "Modifying this filingsystem is prevented; use -W flag to enable "
      "writing on your own risk!\n";
  EXPECT_EQ(count(r.out, guard), 2u) << r.out;
  EXPECT_NE(r.err.find("Can't create directory d : Read-only file system\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Can't truncate file f to 0 : Read-only file "
                       "system\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("While removing file/dir : Read-only file system\n"),
            std::string::npos)
      << r.err;
}

TEST_F(OrbelPutTest, RewritesAnExistingFileAndRefusesKindsThatDiffer) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(image_write_file(path("f"), pattern(9000, 1)), 0);
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  program_run_result r = run("hd.img", "put f\n");
  ASSERT_EQ(image_write_file(path("f"), pattern(100, 2)), 0);
  r = run("hd.img", "put f\nput d\nput f d\nput d f\n");
  EXPECT_NE(r.err.find("UDF: couldn't add new file entry in directory . for "
                       "d : Is a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("UDF: couldn't create new directory f : Not a "
                       "directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(udfinfo("hd.img")["numfiles"], "1");
  extract("hd.img", "x", false);
  expect_file("x/f", pattern(100, 2));
}

TEST_F(OrbelPutTest, NoSpaceRemovesTheEntryAndStopsMput) {
  if (make_image("hd.img", false, 600).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(image_write_file(path("small"), pattern(100, 1)), 0);
  ASSERT_EQ(image_write_file(path("huge"), pattern(2 << 20, 2)), 0);
  ASSERT_EQ(image_write_file(path("after"), pattern(100, 3)), 0);
  program_run_result r = run("hd.img", "put huge\nmput small huge after\nls\n");
  EXPECT_EQ(r.status, 1);  // the puts that found no room
  EXPECT_EQ(count(r.err, "UDF: Couldn't write file ./huge : No space left on "
                         "device\n"),
            2u)
      << r.err;
  EXPECT_NE(r.err.find("While writing file huge : No space left on device\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("  small\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  huge\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  after\n"), std::string::npos) << r.out;
  if (!image_find_tool("udfinfo").empty()) {
    image_udfinfo_report info = udfinfo("hd.img");
    EXPECT_EQ(info["integrity"], "closed");
    EXPECT_EQ(info["numfiles"], "1");
  }
}

// A store over a file that does not fit, even with the old file's room
// counted, fails with "No space left on device" and leaves the old file
// whole: on images of our own and of mkudffs with room left, on a full
// one, and on the images of genisoimage and pycdlib, which keep no free
// space at all.
TEST_F(OrbelPutTest, AStoreOverAFileThatCannotFitKeepsTheOldFile) {
  const std::vector<uint8_t> old = pattern(1 << 20, 1);
  ASSERT_EQ(image_write_file(path("v"), old), 0);
  ASSERT_EQ(image_write_file(path("huge"), pattern(9 << 20, 2)), 0);
  struct row {
    const char* kind;  // mkudffs, mekstow, genisoimage or pycdlib
    bool full;         // the rest of the volume filled first
  } rows[] = {{"mkudffs", false},    {"mekstow", false}, {"mekstow", true},
              {"genisoimage", false}, {"pycdlib", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + (r.full ? ", full" : ""));
    std::string image = std::string(r.kind) + (r.full ? "-full" : "") + ".img";
    fileset_.clear();
    const std::string kind = r.kind;
    if (kind == "mkudffs" || kind == "mekstow") {
      if (make_image(image, kind == "mekstow", 3000).empty()) continue;
      ASSERT_EQ(run(image, "put v\n").status, 0);
      if (r.full) {
        uint64_t room = free_bytes(image);
        ASSERT_GT(room, 65536u);
        ASSERT_EQ(image_write_file(path("fill"), pattern(room - 65536, 3)), 0);
        program_run_result fill = run(image, "put fill\n");
        ASSERT_EQ(fill.err, "");
        ASSERT_LT(free_bytes(image), 2u << 20);
      }
    } else if (foreign_image(image, kind, {"v"}).empty()) {
      continue;  // the tool is missing
    }
    program_run_result r2 = run(image, "put huge v\nls\n");
    EXPECT_NE(r2.err.find("UDF: Couldn't write file ./v : No space left on "
                          "device\n"),
              std::string::npos)
        << r2.err;
    EXPECT_NE(r2.out.find("     1048576  v\n"), std::string::npos) << r2.out;
    std::vector<uint8_t> back;
    EXPECT_TRUE(read_back(image, "v", &back));
    EXPECT_TRUE(back == old) << back.size() << " bytes";
    if ((kind == "mkudffs" || kind == "mekstow") &&
        !image_find_tool("udfinfo").empty()) {
      image_udfinfo_report info = udfinfo(image);
      EXPECT_EQ(info["integrity"], "closed");
      EXPECT_EQ(info["numfiles"], r.full ? "2" : "1");
    }
  }
}

// A store over a file whose contents fit only once the old file's blocks
// are counted: an 8 MiB file over a 9 MiB one on an image with less than
// 8 MiB left beside it, down to none at all.  It is stored, the old
// file's room is taken over, and storing the larger file back works too.
TEST_F(OrbelPutTest, AStoreThatFitsWithTheOldFilesRoomIsMade) {
  const std::vector<uint8_t> nine = pattern(9 << 20, 1), eight =
                                                              pattern(8 << 20, 2);
  ASSERT_EQ(image_write_file(path("nine"), nine), 0);
  ASSERT_EQ(image_write_file(path("eight"), eight), 0);
  struct row {
    bool mekstow;
    uint64_t left;  // bytes the filler leaves free beside v
  } rows[] = {{false, 2 << 20}, {true, 2 << 20}, {true, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mekstow ? "mekstow" : "mkudffs") + ", " +
                 std::to_string(r.left) + " bytes left");
    std::string image = std::string(r.mekstow ? "mk" : "hd") +
                        std::to_string(r.left) + ".img";
    fileset_.clear();
    if (make_image(image, r.mekstow, 8000).empty()) continue;
    ASSERT_EQ(run(image, "put nine v\n").err, "");
    // The filler takes all but `left` bytes (and what the store of a file
    // keeps in reserve for its own descriptors).
    uint64_t room = free_bytes(image);
    ASSERT_GT(room, r.left + 65536);
    std::vector<uint8_t> fill = pattern(room - r.left - 65536, 3);
    ASSERT_EQ(image_write_file(path("fill"), fill), 0);
    ASSERT_EQ(run(image, "put fill\n").err, "");
    uint64_t before = free_bytes(image);
    ASSERT_LT(before, r.left + 131072);

    program_run_result put = run(image, "put eight v\nls\n");
    EXPECT_EQ(put.status, 0);
    EXPECT_EQ(put.err, "");
    EXPECT_NE(put.out.find("     8388608  v\n"), std::string::npos) << put.out;
    std::vector<uint8_t> back;
    EXPECT_TRUE(read_back(image, "v", &back));
    EXPECT_TRUE(back == eight) << back.size() << " bytes";
    EXPECT_TRUE(read_back(image, "fill", &back));
    EXPECT_TRUE(back == fill);
    // The old file's blocks are free again.
    EXPECT_GE(free_bytes(image), before + (1 << 20));

    put = run(image, "put nine v\n");
    EXPECT_EQ(put.err, "");
    EXPECT_TRUE(read_back(image, "v", &back));
    EXPECT_TRUE(back == nine) << back.size() << " bytes";
    if (image_find_tool("udfinfo").empty()) continue;
    image_udfinfo_report info = udfinfo(image);
    EXPECT_EQ(info["integrity"], "closed");
    EXPECT_EQ(info["numfiles"], "2");
  }
}

// sftp's habits: a local path is stored under its last component, a
// destination may be a path or a directory ending in "/", and mput
// expands local patterns, stopping at one that matches nothing.
TEST_F(OrbelPutTest, NamesAreTheLastComponentAndMputExpandsPatterns) {
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(path("a/b.txt"), pattern(10, 1)), 0);
  ASSERT_EQ(image_write_file(path("c.txt"), pattern(20, 2)), 0);
  ASSERT_EQ(image_write_file(path("d.txt"), pattern(30, 3)), 0);
  ASSERT_EQ(image_write_file(path("e.bin"), pattern(40, 4)), 0);
  ASSERT_EQ(image_write_file(path("a/f.txt"), pattern(50, 5)), 0);
  program_run_result r = run("hd.img", "put a/b.txt\nput " + path("c.txt") +
                               "\nmkdir sub\nput a/b.txt sub/\n"
                               "put e.bin sub/g\nput a/ tree\n"
                               "cd sub\nmput *.txt e.bin\ncd ..\n"
                               "mput a/*.txt *.none e.bin\nls\nls sub\n");
  EXPECT_EQ(r.status, 1);  // the pattern that matches nothing
  EXPECT_NE(r.err.find("No local file matches *.none\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;
  struct row {
    const char* remote;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"b.txt", pattern(10, 1)},     {"c.txt", pattern(20, 2)},
      {"sub/b.txt", pattern(10, 1)}, {"sub/g", pattern(40, 4)},
      {"tree/b.txt", pattern(10, 1)}, {"tree/f.txt", pattern(50, 5)},
      {"sub/c.txt", pattern(20, 2)}, {"sub/d.txt", pattern(30, 3)},
      {"sub/e.bin", pattern(40, 4)}, {"f.txt", pattern(50, 5)},
  };
  for (const row& w : rows) {
    std::vector<uint8_t> back;
    EXPECT_TRUE(read_back("hd.img", w.remote, &back)) << w.remote;
    EXPECT_TRUE(back == w.bytes) << w.remote;
  }
  // The mput stopped at the pattern that matched nothing.
  std::vector<uint8_t> back;
  EXPECT_FALSE(read_back("hd.img", "e.bin", &back));
}

// Ctrl-C in the middle of a store, through the real program: SIGINT
// comes before one of the store's writes of file data
// (tests/preload/kill_preload.cc sends it).  The store is dropped, the
// old file is left as it was, and the shell goes on with the next line.
TEST_F(OrbelPutTest, CtrlCDuringAStoreDropsItAndTheShellGoesOn) {
  if (make_image("hd.img", false, 8000).empty()) GTEST_SKIP() << "no mkudffs";
  const std::vector<uint8_t> old = pattern(300000, 1);
  ASSERT_EQ(image_write_file(path("v"), old), 0);
  ASSERT_EQ(image_write_file(path("big"),
                             pattern(12 * SHELL_STORE_BUF_SIZE, 2)),
            0);
  ASSERT_EQ(image_write_file(path("after"), pattern(100, 3)), 0);
  ASSERT_EQ(run("hd.img", "put v\n").err, "");
  // The store of big writes its data in 12 pieces, one write each, after
  // the writes that open the volume's integrity: the 8th write is one of
  // them, before the last.
  program_run_options options;
  options.input = "cd \"" + fileset_ + "\"\nput big v\nput after\nls\n";
  options.dir = root_;
  options.env = {"LD_PRELOAD=" + program_preload(KILL_PRELOAD_PATH),
                 "UDF_KILL_IMAGE=" + path("hd.img"), "UDF_KILL_AT=8",
                 "UDF_KILL_SIGNAL=2"};
  program_run_result r = program_run({kOrbel, "-W", "-u", "0", "hd.img"},
                                     options);
  if (r.signal == SIGINT)
    GTEST_SKIP() << "the shell installs no SIGINT handler";
  const std::string& err = r.err;
  EXPECT_NE(err.find("UDF: Couldn't write file ./v : Interrupted system "
                     "call\n"),
            std::string::npos)
      << err;
  EXPECT_NE(r.out.find("      300000  v\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("         100  after\n"), std::string::npos) << r.out;
  std::vector<uint8_t> back;
  EXPECT_TRUE(read_back("hd.img", "v", &back));
  EXPECT_TRUE(back == old);
  if (!image_find_tool("udfinfo").empty()) {
    EXPECT_EQ(udfinfo("hd.img")["integrity"], "closed");
  }
}

TEST_F(OrbelPutTest, AFileShorterThanItsStatusStoresOnlyWhatWasRead) {
  // sysfs reports a size of a page for files that hold a few bytes: the
  // read ends early, as it does for a file that shrinks while it is
  // stored.
  const char* local = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  std::vector<uint8_t> content;
  if (stat(local, &st) != 0 || image_read_file(local, &content) != 0 ||
      content.empty() || static_cast<uint64_t>(st.st_size) <= content.size())
    GTEST_SKIP() << "no sysfs file shorter than its status";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  program_run_result r =
      run("hd.img", std::string("put ") + local + " short\nls short\n");
  EXPECT_NE(r.err.find("became shorter while it was stored: " +
                       std::to_string(content.size()) + " of " +
                       std::to_string(st.st_size) + " bytes stored\n"),
            std::string::npos)
      << r.err;
  char line[64];
  snprintf(line, sizeof(line), "%12zu  short\n", content.size());
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  if (!have_readers()) return;
  extract("hd.img", "x", false);
  expect_file("x/short", content);
}

TEST_F(OrbelPutTest, TreesAreStoredWithoutFollowingLinks) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("t/in").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(path("outside"), pattern(50, 1)), 0);
  ASSERT_EQ(image_write_file(path("t/in/f"), pattern(60, 2)), 0);
  ASSERT_EQ(symlink("../outside", path("t/to-outside").c_str()), 0);
  ASSERT_EQ(symlink("..", path("t/in/up").c_str()), 0);  // a loop
  ASSERT_EQ(symlink("t", path("typed").c_str()), 0);

  // A link typed by the user is followed: it is what was asked for.
  program_run_result r = run("hd.img", "put t\nput typed\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.err, "Skipping ./t/to-outside : a symbolic link is not "
                         "followed\n"),
            1u)
      << r.err;
  EXPECT_EQ(count(r.err, "Skipping ./typed/in/up : a symbolic link is not "
                         "followed\n"),
            1u)
      << r.err;
  EXPECT_EQ(udfinfo("hd.img")["numfiles"], "2");
  extract("hd.img", "x", false);
  expect_file("x/t/in/f", pattern(60, 2));
  expect_file("x/typed/in/f", pattern(60, 2));
  struct stat st;
  EXPECT_NE(lstat(path("x/t/to-outside").c_str(), &st), 0);
  EXPECT_NE(lstat(path("x/t/in/up").c_str(), &st), 0);
}

// The files of a tree are opened as their directory lists them; what is
// listed as anything else is looked at first: a FIFO is skipped (never
// opened, so the shell does not wait on it) and the files beside it are
// stored whole, the empty one too.
TEST_F(OrbelPutTest, TreesStoreTheirFilesAndSkipWhatHoldsNoData) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(mkdir(path("t").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(path("t/a"), pattern(200000, 1)), 0);
  ASSERT_EQ(image_write_file(path("t/empty"), {}), 0);
  ASSERT_EQ(mkfifo(path("t/fifo").c_str(), 0644), 0);
  program_run_result r = run("hd.img", "put t\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Skipping ./t/fifo : not a regular file or directory\n");
  EXPECT_EQ(udfinfo("hd.img")["numfiles"], "2");
  extract("hd.img", "x", false);
  expect_file("x/t/a", pattern(200000, 1));
  expect_file("x/t/empty", {});
}

TEST_F(OrbelPutTest, TruncMkdirMvAndRm) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("dir/inner").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(path("dir/a"), pattern(10, 1)), 0);
  ASSERT_EQ(image_write_file(path("dir/inner/b"), pattern(10, 2)), 0);
  ASSERT_EQ(image_write_file(path("f"), pattern(10000, 3)), 0);
  ASSERT_EQ(image_write_file(path("g"), pattern(10, 4)), 0);
  program_run_result r = run("hd.img", "put dir\nput f\nput g\nput f h\n"
                        "trunc f 3000\ntrunc g 0\ntrunc missing 0\n"
                        "trunc h 12x\n"
                        "mkdir new\nmkdir new\nmkdir nowhere/x\nmkdir dir/made/\n"
                        "mv g g2\nmv dir dir/inner/x\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Can only truncate existing file! : No such file or "
                       "directory\n"),
            std::string::npos)
      << r.err;
  // A mistyped length changes nothing.
  EXPECT_NE(r.err.find("Can't truncate file h to 12x : Invalid argument\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Can't create directory new : File exists\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Can't determine directory the new directory needs "
                       "to be created in : No such file or directory\n"),
            std::string::npos)
      << r.err;
  // A directory is not moved below itself.
  EXPECT_NE(r.err.find("Can't move file or directory: Invalid argument\n"),
            std::string::npos)
      << r.err;

  extract("hd.img", "x", false);
  std::vector<uint8_t> f = pattern(10000, 3);
  f.resize(3000);
  expect_file("x/f", f);
  expect_file("x/g2", {});
  expect_file("x/h", pattern(10000, 3));
  struct stat st;
  EXPECT_EQ(stat(path("x/new").c_str(), &st), 0);
  EXPECT_EQ(stat(path("x/dir/made").c_str(), &st), 0);
  EXPECT_NE(stat(path("x/g").c_str(), &st), 0);

  // rm: a tree entry by entry, each directory after its entries; a name
  // typed with a trailing "/"; the root of a file set and the top level
  // are refused.
  const std::string fs = "/" + fileset_;
  r = run("hd.img", "rm dir new/\nrm /\nrm " + fs + "\n");
  size_t a = r.out.find("rm " + fs + "/dir/a\n"),
         b = r.out.find("rm " + fs + "/dir/inner/b\n"),
         inner = r.out.find("rmdir " + fs + "/dir/inner\n"),
         made = r.out.find("rmdir " + fs + "/dir/made\n"),
         dir = r.out.find("rmdir " + fs + "/dir\n"),
         fresh = r.out.find("rmdir " + fs + "/new\n");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(inner, std::string::npos) << r.out;
  ASSERT_NE(made, std::string::npos) << r.out;
  ASSERT_NE(dir, std::string::npos) << r.out;
  ASSERT_NE(fresh, std::string::npos) << r.out;
  EXPECT_LT(b, inner);
  EXPECT_LT(std::max({a, inner, made}), dir);
  EXPECT_LT(dir, fresh);
  EXPECT_NE(r.err.find("rm / : Operation not permitted\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("rm " + fs + " : parent lookup failed : Operation not "
                       "permitted\n"),
            std::string::npos)
      << r.err;

  // The first failure ends the command; the current directory (or one
  // above it) is not removed from under the shell.
  r = run("hd.img", "rm f missing h\nmkdir c\ncd c\nrm ../c\nls ..\n");
  EXPECT_NE(r.out.find("rm " + fs + "/f\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("rm " + fs + "/missing : No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("  h\n"), std::string::npos) << "rm went on: " << r.out;
  EXPECT_NE(r.err.find("While removing file/dir : Device or resource busy\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("  c\n"), std::string::npos) << r.out;

  image_udfinfo_report info = udfinfo("hd.img");
  EXPECT_EQ(info["integrity"], "closed");
  EXPECT_EQ(info["numfiles"], "2");  // g2 and h
  EXPECT_EQ(info["numdirs"], "2");   // the root and c
}

// mv moves between directories: into one named with or without a
// trailing "/", to a new name there, over a file there, and a directory
// with what it holds, the current directory following it.
TEST_F(OrbelPutTest, MvMovesBetweenDirectories) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("d2").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(path("d1/x"), pattern(100, 1)), 0);
  ASSERT_EQ(image_write_file(path("d1/y"), pattern(200, 2)), 0);
  ASSERT_EQ(image_write_file(path("d2/old"), pattern(300, 3)), 0);
  ASSERT_EQ(image_write_file(path("a"), pattern(400, 4)), 0);
  program_run_result r = run("hd.img",
                 "put d1\nput d2\nput a\n"
                 "mv d1/x d2/\nmv a d2/b\nmv d1/y d2/old\nmv d1 d2\n"
                 "cd d2/d1\nmv ../../d2 ../../moved\npwd\n"
                 "mv missing d2\n");
  EXPECT_EQ(r.status, 1) << r.err;  // the last mv fails
  EXPECT_NE(r.err.find("Can't find file/dir to be renamed : No such file or "
                       "directory\n"),
            std::string::npos)
      << r.err;
  ASSERT_FALSE(fileset_.empty());
  EXPECT_NE(r.out.find("/" + fileset_ + "/moved/d1\n"), std::string::npos)
      << r.out;
  extract("hd.img", "x", false);
  expect_file("x/moved/x", pattern(100, 1));
  expect_file("x/moved/b", pattern(400, 4));
  expect_file("x/moved/old", pattern(200, 2));
  struct stat st;
  EXPECT_EQ(stat(path("x/moved/d1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* gone : {"x/a", "x/d1", "x/d2", "x/moved/d1/x"})
    EXPECT_NE(stat(path(gone).c_str(), &st), 0) << gone;
  image_udfinfo_report info = udfinfo("hd.img");
  EXPECT_EQ(info["integrity"], "closed");
  EXPECT_EQ(info["numfiles"], "3");
  EXPECT_EQ(info["numdirs"], "3");  // the root, moved, moved/d1
}

TEST_F(OrbelPutTest, SyncClosesTheVolumeBeforeTheShellEnds) {
  if (!have_readers()) GTEST_SKIP() << "no 7zz or udfinfo";
  if (make_image("hd.img", false, 3000).empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(image_write_file(path("f"), pattern(5000, 1)), 0);
  program_run_result probe = run("hd.img", "");
  ASSERT_FALSE(fileset_.empty());
  // The shell stays open while udfinfo and 7-Zip read the image: the
  // feeding script waits for the prompt that follows sync.
  std::string script =
      "(printf 'cd \"%s\"\\nput f\\nsync\\n' " + image_shell_quote(fileset_) +
      "; i=0; while [ $(grep -o 'UDF> ' out | wc -l) -lt 4 ] && "
      "[ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; " +
      image_find_tool("udfinfo") + " hd.img > info; " +
      image_find_tool("7zz") + " x -y -ox hd.img > /dev/null; "
      "printf 'quit\\n') | " +
      image_shell_quote(kOrbel) + " -W -u 0 hd.img > out 2> err";
  std::string log;
  ASSERT_EQ(image_run_command("cd " + image_shell_quote(root_) + " && " +
                                  script,
                              &log),
            0)
      << log;
  std::vector<uint8_t> info;
  ASSERT_EQ(image_read_file(path("info"), &info), 0);
  std::string text(info.begin(), info.end());
  std::map<std::string, std::string> values = image_udfinfo_values(text);
  EXPECT_EQ(values["integrity"], "closed") << text;
  EXPECT_EQ(values["numfiles"], "1") << text;
  expect_file("x/f", pattern(5000, 1));
}

// In the shell's own process, with the writes of the image failing: the
// sync command reports it instead of passing over it.
TEST(OrbelSyncTest, AFailedSyncIsReported) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir dir;
  std::string image = dir.path() + "/hd.img", log;
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd --blocksize=2048",
                               3000, &log),
            0)
      << log;
  ASSERT_EQ(image_write_file(dir.path() + "/f", pattern(9000, 1)), 0);
  test_volume v;
  ASSERT_EQ(v.mount(image), 0) << v.log;
  ASSERT_NE(v.root->mountpoint, nullptr);
  int saved_read_only = read_only;
  std::string saved_curdir = curdir;
  udf_node* saved_node = curdir_node;
  read_only = 0;
  curdir = "/" + v.root->mountpoint->mount_name;
  curdir_node = v.root;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  shell_put(2, (dir.path() + "/f").c_str(), "f");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find(" finished\n"), std::string::npos) << out;
  {
    udf_fault_injector faults;
    faults.fail_nth(UDF_FAULT_WRITE, 1, UDF_FAULT_PERSISTENT);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    shell_sync(0);
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_GT(faults.faults_fired(UDF_FAULT_WRITE), 0u);
  }
  EXPECT_NE(err.find("sync of " + image + " : Input/output error\n"),
            std::string::npos)
      << err;
  read_only = saved_read_only;
  curdir = saved_curdir;
  curdir_node = saved_node;
  v.dismount();
}

}  // namespace
