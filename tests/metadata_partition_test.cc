// UDF 2.50 and 2.60 volumes with a metadata partition: mekstow formats
// them, the shell stores a tree of thousands of entries (the metadata file
// grows by many allocation units: the main copy beside itself, the mirror
// in several extents), and independent readers (libudfread, 7-Zip,
// udfinfo) agree with what was stored, also after a remount in a new
// process.  A damaged metadata file is read through its mirror; both
// damaged refuse the volume with a message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/program_run.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
const std::string kTollary = PROGRAMS_BINARY_DIR "/tollary/tollary";
const std::string kExtract = PROGRAMS_BINARY_DIR "/tests/udfread_extract";

testing::AssertionResult has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "`" << part << "' not in:\n" << text;
}

bool have_extract() { return access(kExtract.c_str(), X_OK) == 0; }

// Stores `what` (a file or tree in `dir`) on the image's file set with
// mput, syncs by quitting.  Returns the shell's output.
std::string store(const std::string& dir, const std::string& image,
                  const std::string& what) {
  std::string fs = image_fileset_name(image, dir);
  EXPECT_FALSE(fs.empty());
  std::string out;
  EXPECT_EQ(image_run_command("cd " + image_shell_quote(dir) + " && printf 'cd " +
                                  fs + "\\nmput " + what + "\\nquit\\n' | " +
                                  kOrbel + " -W " + image + " 2>&1",
                              &out),
            0)
      << out;
  return out;
}

// libudfread extracts the image; the tree must equal `source`.
void expect_udfread_agrees(const std::string& dir, const std::string& image,
                           const std::string& source) {
  if (!have_extract()) {
    ADD_FAILURE() << "no udfread_extract (libudfread-dev missing)";
    return;
  }
  std::string out;
  std::string x = dir + "/udfread";
  ASSERT_EQ(image_run_command("rm -rf " + x + " && mkdir " + x + " && " +
                                  kExtract + " " + image + " " + x,
                              &out),
            0)
      << out;
  EXPECT_EQ(image_run_command("diff -r " + source + " " + x + "/" +
                                  source.substr(source.rfind('/') + 1),
                              &out),
            0)
      << out;
}

void make_tree(const std::string& root, int files) {
  std::string out;
  std::string cmd = "mkdir -p " + root + "/many && cd " + root +
                    " && for i in $(seq 1 " + std::to_string(files) +
                    "); do echo \"entry $i\" > many/f$i; done && head -c "
                    "700000 /dev/urandom > big.bin";
  ASSERT_EQ(image_run_command(cmd, &out), 0) << out;
}

// The block of the image whose extended file entry has ICB file type
// `type`, or -1.
long find_entry(const std::vector<uint8_t>& img, uint8_t type) {
  for (size_t b = 0; b + 2048 <= img.size(); b += 2048)
    if (img[b] == 0x0A && img[b + 1] == 0x01 && img[b + 27] == type)
      return static_cast<long>(b / 2048);
  return -1;
}

class MetadataPartition : public testing::TestWithParam<const char*> {};

TEST_P(MetadataPartition, ThousandsOfEntriesReadBackByEveryReader) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/meta.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, std::string("-r ") + GetParam() +
                                          " -L meta -b 2048",
                               40000, &log),
            0)
      << log;
  make_tree(dir.path() + "/src", 3000);
  store(dir.path(), image, "src");

  image_udfinfo_report info = image_udfinfo(image);
  EXPECT_EQ(info["udfrev"], GetParam()) << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;
  EXPECT_EQ(info["numfiles"], "3001") << info.text;
  EXPECT_EQ(info["numdirs"], "3") << info.text;

  // The metadata file grew beside itself (one extent, which every reader
  // follows); its mirror, apart from it, has more than one.
  program_run_result dump = program_run({kTollary, "-u", "2", image});
  EXPECT_EQ(dump.status, 0) << dump.err;
  size_t mirror_line = dump.out.find("mirror extents:");
  ASSERT_NE(mirror_line, std::string::npos) << dump.out;
  std::string mirror = dump.out.substr(mirror_line,
                                       dump.out.find('\n', mirror_line) -
                                           mirror_line);
  EXPECT_TRUE(has(mirror, "] [")) << "the mirror is one extent";
  expect_udfread_agrees(dir.path(), image, dir.path() + "/src");

  // A new process adds to it; everything still reads back.
  ASSERT_EQ(image_run_command("mkdir -p " + dir.path() + "/src/later && echo "
                                  "later > " + dir.path() + "/src/later/x",
                              &log),
            0);
  std::string fs = image_fileset_name(image, dir.path());
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && printf 'cd " + fs +
                                  "/src\\nmput src/later\\nquit\\n' | " +
                                  kOrbel + " -W " + image + " 2>&1",
                              &log),
            0)
      << log;
  expect_udfread_agrees(dir.path(), image, dir.path() + "/src");
  info = image_udfinfo(image);
  EXPECT_EQ(info["numfiles"], "3002") << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;

  // Read through the mirror of several extents, every entry is there.
  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(image, &img), 0);
  long main_fe = find_entry(img, 250);
  ASSERT_GE(main_fe, 0);
  img[main_fe * 2048 + 100] ^= 0xFF;
  ASSERT_EQ(image_write_file(image, img), 0);
  program_run_result tree = program_run({kTollary, "-t", image});
  EXPECT_TRUE(has(tree.err, "reading its mirror"));
  size_t listed = 0;
  for (size_t at = tree.out.find(":Rootdir/src/many/f");
       at != std::string::npos;
       at = tree.out.find(":Rootdir/src/many/f", at + 1))
    listed++;
  EXPECT_EQ(listed, 3000u);
  EXPECT_TRUE(has(tree.out, ":Rootdir/src/later/x"));
}

// 7-Zip reads a metadata partition whose metadata file is one extent.
TEST_P(MetadataPartition, SevenZipExtractsTheVolume) {
  if (image_find_tool("7zz").empty()) GTEST_SKIP() << "no 7zz";
  image_temp_dir dir;
  const std::string image = dir.path() + "/small.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, std::string("-r ") + GetParam() +
                                          " -L small -b 2048",
                               20000, &log),
            0)
      << log;
  make_tree(dir.path() + "/src", 1000);
  store(dir.path(), image, "src");
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && 7zz x -oout " + image,
                              &log),
            0)
      << log;
  EXPECT_EQ(image_run_command("diff -r " + dir.path() + "/src " + dir.path() +
                                  "/out/src",
                              &log),
            0)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Revisions, MetadataPartition,
                         testing::Values("2.50", "2.60"));

TEST(MetadataPartitionDamage, MainReadThroughMirrorBothRefused) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/d.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, "-r 2.50 -L dmg -b 2048", 20000, &log),
            0)
      << log;
  make_tree(dir.path() + "/src", 5);
  store(dir.path(), image, "src");

  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(image, &img), 0);
  long main_fe = find_entry(img, 250), mirror_fe = find_entry(img, 251);
  ASSERT_GE(main_fe, 0);
  ASSERT_GE(mirror_fe, 0);
  EXPECT_GT(mirror_fe, main_fe + 1000) << "mirror placed apart";

  // A damaged main file: a byte of its entry changed, so its CRC fails.
  img[main_fe * 2048 + 100] ^= 0xFF;
  ASSERT_EQ(image_write_file(image, img), 0);
  program_run_result r = program_run({kTollary, "-t", image});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "reading its mirror"));
  EXPECT_TRUE(has(r.out, ":Rootdir/src/many/f5"));
  expect_udfread_agrees(dir.path(), image, dir.path() + "/src");

  // Both damaged: refused with a message, nothing listed.
  img[mirror_fe * 2048 + 100] ^= 0xFF;
  ASSERT_EQ(image_write_file(image, img), 0);
  r = program_run({kTollary, "-t", image});
  EXPECT_TRUE(has(r.err, "logical volume refused"));
  EXPECT_FALSE(has(r.out, ":Rootdir/src").operator bool());
  r = program_run({kOrbel, image}, {});
  EXPECT_TRUE(has(r.err, "logical volume refused"));
}

}  // namespace
