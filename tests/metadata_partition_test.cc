// UDF 2.50 and 2.60 volumes with a metadata partition: mekstow formats
// them, the shell stores a tree of thousands of entries in two sessions
// (the metadata file grows by many allocation units: the main copy beside
// itself, the mirror in several extents), and independent readers
// (libudfread, 7-Zip, udfinfo) and udfck agree with what was stored.  A
// main copy grown in pieces reads back; a damaged metadata file is read
// through its mirror; both damaged refuse the volume with a message.  A
// metadata partition over a VAT reads through the VAT or where recorded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "support/program_run.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
const std::string kTollary = PROGRAMS_BINARY_DIR "/tollary/tollary";
const std::string kUdfck = PROGRAMS_BINARY_DIR "/udfck/udfck";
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

// As store, for a store that may run out of room: its exit status is not
// checked.
void store_may_fail(const std::string& dir, const std::string& image,
                    const std::string& what) {
  std::string fs = image_fileset_name(image, dir);
  EXPECT_FALSE(fs.empty());
  std::string out;
  image_run_command("cd " + image_shell_quote(dir) + " && printf 'cd " + fs +
                        "\\nmput " + what + "\\nquit\\n' | " + kOrbel +
                        " -W " + image + " 2>&1",
                    &out);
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

// 7-Zip extracts the image; the tree must equal `source`.  Skipped
// without 7zz.
void expect_7zip_agrees(const std::string& dir, const std::string& image,
                        const std::string& source) {
  if (image_find_tool("7zz").empty()) return;
  std::string out;
  ASSERT_EQ(image_run_command("cd " + dir + " && rm -rf 7z && 7zz x -o7z " +
                                  image,
                              &out),
            0)
      << out;
  EXPECT_EQ(image_run_command("diff -r " + source + " " + dir + "/7z/" +
                                  source.substr(source.rfind('/') + 1),
                              &out),
            0)
      << out;
}

// One copy of the metadata file as `tollary -u 2` shows it: its extents,
// [first block of the metadata partition, blocks, block beneath].
using meta_copy = std::vector<std::array<uint32_t, 3>>;

struct meta_layout {
  uint32_t blocks = 0;  // of the metadata partition
  meta_copy main, mirror;
};

meta_layout dumped_layout(const std::string& dump) {
  meta_layout l;
  size_t at = dump.find("metadata partition of ");
  if (at != std::string::npos)
    l.blocks = static_cast<uint32_t>(std::stoul(dump.substr(at + 22)));
  std::regex extent(R"(\[(\d+)\+(\d+) at (\d+)\])");
  for (const char* what : {"\textents:", "\tmirror extents:"}) {
    size_t line = dump.find(what);
    if (line == std::string::npos) continue;
    std::string text = dump.substr(line, dump.find('\n', line) - line);
    meta_copy& copy = what[1] == 'e' ? l.main : l.mirror;
    for (std::sregex_iterator m(text.begin(), text.end(), extent), end;
         m != end; ++m)
      copy.push_back({static_cast<uint32_t>(std::stoul((*m)[1])),
                      static_cast<uint32_t>(std::stoul((*m)[2])),
                      static_cast<uint32_t>(std::stoul((*m)[3]))});
  }
  return l;
}

// Checks the layout of both copies in the image: each covers the whole
// metadata partition in order, every extent is whole allocation units
// starting on an alignment unit (32 blocks each, as mekstow records them),
// and the mirror holds the same bytes as the metadata file, block by block.
void expect_sound_copies(const std::vector<uint8_t>& img,
                         const meta_layout& l) {
  ASSERT_FALSE(l.main.empty());
  ASSERT_FALSE(l.mirror.empty());
  for (const meta_copy* copy : {&l.main, &l.mirror}) {
    uint32_t next = 0;
    for (const auto& [start, count, lb] : *copy) {
      EXPECT_EQ(start, next);
      EXPECT_EQ(count % 32, 0u) << start;
      EXPECT_EQ(lb % 32, 0u) << start;
      next = start + count;
    }
    EXPECT_EQ(next, l.blocks);
  }
  // The partition starts where the main file's entry says it lies.
  long fe = find_entry(img, 250);
  ASSERT_GE(fe, 0);
  const uint64_t part_start =
      static_cast<uint64_t>(fe) - get_le32(img.data() + fe * 2048 + 12);
  auto where = [&](const meta_copy& copy, uint32_t block) -> uint64_t {
    for (const auto& [start, count, lb] : copy)
      if (block >= start && block - start < count)
        return (part_start + lb + (block - start)) * 2048;
    return UINT64_MAX;
  };
  size_t differing = 0;
  for (uint32_t b = 0; b < l.blocks; b++) {
    uint64_t m = where(l.main, b), r = where(l.mirror, b);
    ASSERT_LE(m + 2048, img.size());
    ASSERT_LE(r + 2048, img.size());
    if (!std::equal(img.begin() + m, img.begin() + m + 2048, img.begin() + r))
      differing++;
  }
  EXPECT_EQ(differing, 0u) << "blocks where the mirror differs";
}

class MetadataPartition : public testing::TestWithParam<const char*> {};

// The proof that peers read what we write: thousands of entries grow the
// metadata partition many times over its first allocation, in one process
// and again in a second one after a remount.  libudfread (1.1.2) and
// 7-Zip follow the metadata file only as one run of blocks from its first
// extent (libudfread reads block N of the metadata partition N blocks after
// the first extent's start, whatever the later extents say; 7-Zip refuses
// a metadata file of more than one allocation descriptor), so the main
// copy grows beside itself, and the mirror, which they do not read, in
// pieces apart from it.
TEST_P(MetadataPartition, ThousandsOfEntriesReadBackByEveryReader) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/meta.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, std::string("-r ") + GetParam() +
                                          " -L meta -b 2048",
                               40000, &log),
            0)
      << log;
  const meta_layout formatted =
      dumped_layout(program_run({kTollary, "-u", "2", image}).out);
  make_tree(dir.path() + "/src", 3000);
  store(dir.path(), image, "src");

  image_udfinfo_report info = image_udfinfo(image);
  EXPECT_EQ(info["udfrev"], GetParam()) << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;
  EXPECT_EQ(info["numfiles"], "3001") << info.text;
  EXPECT_EQ(info["numdirs"], "3") << info.text;

  program_run_result dump = program_run({kTollary, "-u", "2", image});
  EXPECT_EQ(dump.status, 0) << dump.err;
  const meta_layout first = dumped_layout(dump.out);
  EXPECT_GE(first.blocks, 4 * formatted.blocks) << dump.out;
  EXPECT_EQ(first.main.size(), 1u) << dump.out;
  EXPECT_GT(first.mirror.size(), 1u) << dump.out;
  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(image, &img), 0);
  expect_sound_copies(img, first);
  program_run_result check = program_run({kUdfck, "-n", "-f", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  expect_udfread_agrees(dir.path(), image, dir.path() + "/src");
  expect_7zip_agrees(dir.path(), image, dir.path() + "/src");

  // A new process adds thousands more; the metadata partition grows again
  // from what the mount read, and everything still reads back.
  ASSERT_EQ(image_run_command("mkdir -p " + dir.path() + "/src/later && cd " +
                                  dir.path() + "/src/later && for i in $(seq "
                                  "1 2000); do echo \"later $i\" > g$i; done",
                              &log),
            0);
  std::string fs = image_fileset_name(image, dir.path());
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && printf 'cd " + fs +
                                  "/src\\nmput src/later\\nquit\\n' | " +
                                  kOrbel + " -W " + image + " 2>&1",
                              &log),
            0)
      << log;
  dump = program_run({kTollary, "-u", "2", image});
  const meta_layout second = dumped_layout(dump.out);
  EXPECT_GT(second.blocks, first.blocks) << dump.out;
  EXPECT_EQ(second.main.size(), 1u) << dump.out;
  EXPECT_GT(second.mirror.size(), first.mirror.size()) << dump.out;
  ASSERT_EQ(image_read_file(image, &img), 0);
  expect_sound_copies(img, second);
  check = program_run({kUdfck, "-n", "-f", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  expect_udfread_agrees(dir.path(), image, dir.path() + "/src");
  expect_7zip_agrees(dir.path(), image, dir.path() + "/src");
  info = image_udfinfo(image);
  EXPECT_EQ(info["numfiles"], "5001") << info.text;
  EXPECT_EQ(info["numdirs"], "4") << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;

  // Read through the mirror of several extents, every entry is there.
  long main_fe = find_entry(img, 250);
  ASSERT_GE(main_fe, 0);
  img[main_fe * 2048 + 100] ^= 0xFF;
  ASSERT_EQ(image_write_file(image, img), 0);
  program_run_result tree = program_run({kTollary, "-t", image});
  EXPECT_TRUE(has(tree.err, "reading its mirror"));
  auto listed = [&](const std::string& prefix) {
    size_t n = 0;
    for (size_t at = tree.out.find(prefix); at != std::string::npos;
         at = tree.out.find(prefix, at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(listed(":Rootdir/src/many/f"), 3000u);
  EXPECT_EQ(listed(":Rootdir/src/later/g"), 2000u);
}

// When file data holds the blocks after the metadata file, the main copy
// grows in pieces elsewhere too: whole aligned allocation units, mirrored
// block for block, and every entry reads back through it in a new
// process.  (libudfread and 7-Zip cannot read such a volume; see above.)
TEST(MetadataPartitionGrowth, MainCopyInPiecesReadsBack) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/pieces.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, "-r 2.50 -L pieces -b 2048", 20000,
                               &log),
            0)
      << log;
  // A file over all but 1024 free blocks, a second one in what is left
  // (the lowest blocks, past the metadata file), then the first removed:
  // the metadata file can grow beside itself only up to the second.
  const unsigned long free_blocks =
      std::stoul(image_udfinfo(image)["freeblocks"]);
  ASSERT_GT(free_blocks, 4096u);
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && head -c " +
                                  std::to_string((free_blocks - 1024) * 2048) +
                                  " /dev/zero > a.bin && head -c " +
                                  std::to_string(512 * 2048) +
                                  " /dev/urandom > b.bin",
                              &log),
            0);
  std::string fs = image_fileset_name(image, dir.path());
  program_run_options shell;
  shell.input = "cd " + fs + "\nput a.bin\nput b.bin\nrm a.bin\nquit\n";
  shell.merge_err = true;
  shell.dir = dir.path();
  program_run_result r = program_run({kOrbel, "-W", image}, shell);
  ASSERT_EQ(r.status, 0) << r.out;
  make_tree(dir.path() + "/src", 3000);
  store(dir.path(), image, "src");

  program_run_result dump = program_run({kTollary, "-u", "2", image});
  const meta_layout l = dumped_layout(dump.out);
  EXPECT_GT(l.main.size(), 1u) << dump.out;
  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(image, &img), 0);
  expect_sound_copies(img, l);
  program_run_result check = program_run({kUdfck, "-n", "-f", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  image_udfinfo_report info = image_udfinfo(image);
  EXPECT_EQ(info["numfiles"], "3002") << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && rm -rf got && mkdir "
                                  "got && cd got && printf 'cd " + fs +
                                  "\\nmget src\\nget b.bin\\nquit\\n' | " +
                                  kOrbel + " " + image + " 2>&1",
                              &log),
            0)
      << log;
  EXPECT_EQ(image_run_command("diff -r " + dir.path() + "/src " + dir.path() +
                                  "/got/src && cmp " + dir.path() +
                                  "/b.bin " + dir.path() + "/got/b.bin",
                              &log),
            0)
      << log;
}

// A growth that finds room for the main copy but not for the mirror gives
// the main copy's blocks back at once (nothing recorded them): the next,
// smaller growth takes them, beside the main copy, instead of finding them
// held until the sync and the volume full.  The free space is left as 174
// blocks right after the main copy: too few for the large growth of both
// copies, enough for the small one.
TEST(MetadataPartitionGrowth, AFailedGrowthLeavesTheBlocksBesideTheMainFree) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/edge.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, "-r 2.50 -L edge -b 2048", 20000, &log),
            0)
      << log;
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && mkdir first later && "
                                  "for i in $(seq 1 600); do echo a$i > "
                                  "first/a$i; done && for i in $(seq 1 400); "
                                  "do echo c$i > later/c$i; done",
                              &log),
            0);
  store(dir.path(), image, "first");
  meta_layout before =
      dumped_layout(program_run({kTollary, "-u", "2", image}).out);
  ASSERT_EQ(before.main.size(), 1u);
  const uint32_t main_end = before.main[0][2] + before.main[0][1];
  // File data fills the partition from the top, 4096 blocks at a time, the
  // last of them from the main copy's end up: a file over everything but
  // that, one of 200 blocks (right after the main copy), one over the rest
  // of it, then the second removed.
  const unsigned long free_blocks =
      std::stoul(image_udfinfo(image)["freeblocks"]);
  const unsigned long low = 4096 - main_end;
  ASSERT_GT(free_blocks, low + 1000);
  ASSERT_EQ(image_run_command(
                "cd " + dir.path() + " && head -c " +
                    std::to_string((free_blocks - low) * 2048) +
                    " /dev/zero > a.bin && head -c " +
                    std::to_string(200 * 2048) + " /dev/zero > c.bin && head -c " +
                    std::to_string((low - 208) * 2048) + " /dev/zero > d.bin",
                &log),
            0);
  std::string fs = image_fileset_name(image, dir.path());
  program_run_options shell;
  shell.input = "cd " + fs + "\nput a.bin\nput c.bin\nput d.bin\nrm c.bin\nquit\n";
  shell.merge_err = true;
  shell.dir = dir.path();
  program_run_result r = program_run({kOrbel, "-W", image}, shell);
  ASSERT_EQ(r.status, 0) << r.out;

  // The entries run the volume out of room (the shell says so); those it
  // stored are on the medium, in a metadata file grown beside itself.
  store_may_fail(dir.path(), image, "later");
  program_run_result dump = program_run({kTollary, "-u", "2", image});
  const meta_layout after = dumped_layout(dump.out);
  EXPECT_GT(after.blocks, before.blocks) << dump.out;
  EXPECT_EQ(after.main.size(), 1u) << dump.out;
  image_udfinfo_report info = image_udfinfo(image);
  EXPECT_EQ(info["integrity"], "closed") << info.text;
  program_run_result tree = program_run({kTollary, "-t", image});
  size_t listed = 0;
  for (size_t at = tree.out.find(":Rootdir/later/c"); at != std::string::npos;
       at = tree.out.find(":Rootdir/later/c", at + 1))
    listed++;
  EXPECT_GT(listed, 40u);
  EXPECT_EQ(info["numfiles"], std::to_string(600 + 2 + listed)) << info.text;
  program_run_result check = program_run({kUdfck, "-n", "-f", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A metadata partition that fills up with nowhere to grow: the free
// space beneath is left in runs of 31 blocks (files of 31 and 1 blocks
// stored in turn, those of 31 removed), so no aligned allocation unit is
// free, and entries with long names (a directory block every few) are
// stored one put at a time until the metadata partition is full.  Each
// put either is refused at once, saying so, or survives the quit: the
// volume ends closed, sound, with every stored entry reading back in a
// new process and no refused one there.  (The directory blocks used to
// find no room at the sync, which left the volume open without them.)
TEST(MetadataPartitionGrowth, AFullPartitionRefusesEntriesAndKeepsTheStored) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/full.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, "-r 2.50 -L full -b 2048", 6000, &log),
            0)
      << log;
  const unsigned long free_blocks =
      std::stoul(image_udfinfo(image)["freeblocks"]);
  const unsigned long pairs = free_blocks / 32 + 1;
  const int kEntries = 300;
  ASSERT_EQ(image_run_command("cd " + dir.path() + " && head -c " +
                                  std::to_string(31 * 2048) +
                                  " /dev/zero > f && head -c 2048 /dev/zero "
                                  "> g && mkdir src && for i in $(seq 1 " +
                                  std::to_string(kEntries) +
                                  "); do echo \"entry $i\" > src/$i; done",
                              &log),
            0)
      << log;
  const std::string fs = image_fileset_name(image, dir.path());
  ASSERT_FALSE(fs.empty());
  program_run_options shell;
  shell.merge_err = true;
  shell.dir = dir.path();
  // The last pairs find the volume full: the fill's status is not checked.
  // Each g is placed by a sync before the next f (f goes to the medium as
  // it is written, g waits for the writeback), so that no two f lie side
  // by side whatever the writeback thread's timing.
  shell.input = "cd " + fs + "\n";
  for (unsigned long i = 1; i <= pairs; i++)
    shell.input += "put f f" + std::to_string(i) + "\nput g g" +
                   std::to_string(i) + "\nsync\n";
  for (unsigned long i = 1; i <= pairs; i++)
    shell.input += "rm f" + std::to_string(i) + "\n";
  shell.input += "quit\n";
  program_run({kOrbel, "-W", image}, shell);
  ASSERT_EQ(image_udfinfo(image)["integrity"], "closed");

  auto name_of = [](int i) {
    std::string n = std::to_string(i);
    return std::string(200 - n.size(), 'n') + n;
  };
  shell.input = "cd " + fs + "\nmkdir many\ncd many\n";
  for (int i = 1; i <= kEntries; i++)
    shell.input += "put src/" + std::to_string(i) + " " + name_of(i) + "\n";
  shell.input += "quit\n";
  program_run_result r = program_run({kOrbel, "-W", image}, shell);
  std::vector<bool> refused(kEntries + 1, false);
  int refusals = 0;
  for (int i = 1; i <= kEntries; i++) {
    refused[i] = r.out.find(" " + name_of(i) + " : No space left on device") !=
                 std::string::npos;
    refusals += refused[i];
  }
  // Every failure the shell reported is one of those refusals.
  size_t failures = 0;
  for (size_t at = r.out.find("No space left"); at != std::string::npos;
       at = r.out.find("No space left", at + 1))
    failures++;
  EXPECT_EQ(failures, static_cast<size_t>(refusals)) << r.out;
  EXPECT_GT(refusals, 0) << r.out;
  EXPECT_GT(kEntries - refusals, 20) << r.out;
  EXPECT_TRUE(has(r.out, "Closing logical volume")) << r.out;

  image_udfinfo_report info = image_udfinfo(image);
  EXPECT_EQ(info["integrity"], "closed") << info.text;
  program_run_result check = program_run({kUdfck, "-n", "-f", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  ASSERT_EQ(image_run_command("cd " + dir.path() + " && mkdir got && cd got "
                                  "&& printf 'cd " + fs +
                                  "\\nmget many\\nquit\\n' | " + kOrbel + " " +
                                  image + " 2>&1",
                              &log),
            0)
      << log;
  for (int i = 1; i <= kEntries; i++) {
    std::vector<uint8_t> got;
    const int error =
        image_read_file(dir.path() + "/got/many/" + name_of(i), &got);
    if (refused[i]) {
      EXPECT_NE(error, 0) << "refused entry " << i << " is there";
      continue;
    }
    ASSERT_EQ(error, 0) << "stored entry " << i << " is lost";
    const std::string want = "entry " + std::to_string(i) + "\n";
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }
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

  // The dump shows the map's fields and the entries of the three files.
  program_run_result dump = program_run({kTollary, "-u", "3", image});
  EXPECT_TRUE(has(dump.out, "mapping type `*UDF Metadata Partition`"));
  EXPECT_TRUE(has(dump.out, "Allocation unit               32 blocks"));
  EXPECT_TRUE(has(dump.out, "Duplicate metadata            yes"));
  for (const char* type : {"250", "251", "252"})
    EXPECT_TRUE(has(dump.out, std::string("ICB File type                               ") + type));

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

// Makes the mekstow 2.50 image `img` (a physical and a metadata partition
// map, 2048-byte blocks) a write-once volume as a writer of sequential
// media leaves one: a virtual partition map joins the maps of both LVDs,
// the partition descriptors say write-once and grow over what is
// appended, and a VAT (its entry the image's last sector) maps every
// block of the partition to itself.  With `through_vat`, the entries and
// data of the metadata files are moved after the image's end, in reverse
// block order, and their old blocks zeroed: only the VAT finds them.
// Else they stay where they are, blocks the VAT leaves unmapped.  The VAT
// counts `files` and `dirs`.  False when the image is not laid out so.
bool make_vat_volume(std::vector<uint8_t>* image, bool through_vat,
                     uint32_t files, uint32_t dirs) {
  std::vector<uint8_t>& img = *image;
  constexpr uint32_t B = 2048;
  if (img.size() % B || img.size() < 300 * B) return false;
  auto at = [&](uint64_t block) { return img.data() + block * B; };
  auto block = [&](uint64_t b) { return std::span<uint8_t>(at(b), B); };
  const uint8_t* avdp = at(256);
  if (get_le16(avdp) != TAGID_AVDP) return false;
  std::vector<uint64_t> pds, lvds;
  for (uint32_t seq : {16u, 24u}) {
    const uint32_t len = get_le32(avdp + seq), loc = get_le32(avdp + seq + 4);
    for (uint32_t i = 0; i < len / B && uint64_t{loc + i + 1} * B <= img.size();
         i++) {
      const uint16_t id = get_le16(at(loc + i));
      if (id == TAGID_PD) pds.push_back(loc + i);
      if (id == TAGID_LVD) lvds.push_back(loc + i);
      if (id == TAGID_TD) break;
    }
  }
  if (pds.empty() || lvds.empty()) return false;
  const uint32_t part_start = get_le32(at(pds[0]) + PD_OFF_START);
  const uint32_t part_length = get_le32(at(pds[0]) + PD_OFF_LENGTH);

  // The blocks of the metadata files: each entry and its short ADs' data.
  const uint8_t* lvd = at(lvds[0]);
  const uint8_t* map = lvd + LVD_OFF_PART_MAPS;
  std::vector<uint32_t> locs;
  for (uint32_t i = 0; i < get_le32(lvd + LVD_OFF_NUM_PART_MAPS) &&
                       map + map[PMAP_OFF_LEN] <= lvd + B && map[PMAP_OFF_LEN];
       i++, map += map[PMAP_OFF_LEN])
    if (map[PMAP_OFF_TYPE] == 2 &&
        memcmp(map + PMAP2_OFF_TYPE_ID_NAME, UDF_ID_METADATA_PART,
               sizeof(UDF_ID_METADATA_PART) - 1) == 0)
      for (size_t off : {MPMAP_OFF_META_FILE_LOC, MPMAP_OFF_META_MIRROR_LOC,
                         MPMAP_OFF_META_BITMAP_LOC})
        locs.push_back(get_le32(map + off));
  if (locs.size() != 3) return false;
  std::vector<uint32_t> moved;
  for (uint32_t loc : locs) {
    const uint8_t* fe = at(part_start + loc);
    if (get_le16(fe) != TAGID_EFE || (get_le16(fe + 34) & 7) != 0) return false;
    moved.push_back(loc);
    const uint32_t l_ea = get_le32(fe + EFE_OFF_L_EA),
                   l_ad = get_le32(fe + EFE_OFF_L_AD);
    if (EFE_OFF_EA + l_ea + l_ad > B) return false;
    for (uint32_t a = 0; a + 8 <= l_ad; a += 8) {
      const uint8_t* ad = fe + EFE_OFF_EA + l_ea + a;
      for (uint32_t b = 0; b < (get_le32(ad) & 0x3FFFFFFF) / B; b++)
        moved.push_back(get_le32(ad + 4) + b);
    }
  }
  // The VAT's entry: the metadata file's, made the VAT's.
  std::vector<uint8_t> vat_fe(at(part_start + locs[0]), at(part_start + locs[0]) + B);

  const uint32_t end = static_cast<uint32_t>(img.size() / B) - part_start;
  std::vector<uint32_t> vat_table(part_length);
  for (uint32_t v = 0; v < part_length; v++) vat_table[v] = v;
  std::vector<uint8_t> appended;
  for (uint32_t v : moved) {
    if (v >= part_length) return false;
    vat_table[v] = UDF_VAT_ENTRY_UNUSED;
  }
  if (through_vat) {
    for (size_t i = 0; i < moved.size(); i++) {
      const uint32_t v = moved[moved.size() - 1 - i];
      vat_table[v] = end + static_cast<uint32_t>(i);
      appended.insert(appended.end(), at(part_start + v), at(part_start + v) + B);
    }
    for (uint32_t v : moved) std::fill_n(at(part_start + v), B, 0);
  }
  std::vector<uint8_t> vat(VAT_HEADER_SIZE);
  put_le16(vat.data() + VAT_OFF_L_HD, VAT_HEADER_SIZE);
  std::copy_n(lvd + LVD_OFF_LV_ID, 128, vat.begin() + VAT_OFF_LV_ID);
  put_le32(vat.data() + VAT_OFF_PREV_VAT, UINT32_MAX);
  put_le32(vat.data() + VAT_OFF_NUM_FILES, files);
  put_le32(vat.data() + VAT_OFF_NUM_DIRS, dirs);
  for (size_t off : {VAT_OFF_MIN_UDF_READ, VAT_OFF_MIN_UDF_WRITE,
                     VAT_OFF_MAX_UDF_WRITE})
    put_le16(vat.data() + off, 0x250);
  for (uint32_t e : vat_table) {
    uint8_t le[4];
    put_le32(le, e);
    vat.insert(vat.end(), le, le + 4);
  }
  const uint32_t vat_data = end + static_cast<uint32_t>(appended.size() / B);
  const uint32_t vat_blocks = static_cast<uint32_t>((vat.size() + B - 1) / B);
  appended.insert(appended.end(), vat.begin(), vat.end());
  appended.resize(uint64_t{vat_blocks + vat_data - end} * B, 0);
  vat_fe[16 + 11] = UDF_ICB_FILETYPE_VAT;
  std::fill(vat_fe.begin() + EFE_OFF_EA, vat_fe.end(), 0);
  put_le32(vat_fe.data() + EFE_OFF_L_EA, 0);
  put_le32(vat_fe.data() + EFE_OFF_L_AD, 8);
  put_le32(vat_fe.data() + EFE_OFF_EA, static_cast<uint32_t>(vat.size()));
  put_le32(vat_fe.data() + EFE_OFF_EA + 4, vat_data);
  put_le64(vat_fe.data() + EFE_OFF_INFO_LEN, vat.size());
  put_le64(vat_fe.data() + EFE_OFF_OBJECT_SIZE, vat.size());
  put_le64(vat_fe.data() + EFE_OFF_LBS_RECORDED, vat_blocks);
  udf_set_tag_loc(vat_fe, vat_data + vat_blocks);
  udf_set_tag_crc_len(vat_fe, EFE_OFF_EA + 8 - 16);
  udf_set_tag_crc(vat_fe);
  appended.insert(appended.end(), vat_fe.begin(), vat_fe.end());
  img.insert(img.end(), appended.begin(), appended.end());

  for (uint64_t pd : pds) {
    put_le32(at(pd) + PD_OFF_ACCESS_TYPE, 1);  // write-once
    put_le32(at(pd) + PD_OFF_LENGTH,
             static_cast<uint32_t>(img.size() / B) - part_start);
    udf_set_tag_crc(block(pd));
  }
  uint8_t vmap[PMAP2_SIZE] = {};
  vmap[PMAP_OFF_TYPE] = 2;
  vmap[PMAP_OFF_LEN] = PMAP2_SIZE;
  udf_set_udf_regid(std::span<uint8_t>(vmap + PMAP2_OFF_TYPE_ID, 32),
                    UDF_ID_VIRTUAL_PART, 0x250);
  put_le16(vmap + PMAP2_OFF_VOL_SEQ_NUM, 1);
  put_le16(vmap + PMAP2_OFF_PART_NUM, 0);
  for (uint64_t l : lvds) {
    if (udf_lvd_append_pmap(block(l), vmap)) return false;
    udf_set_tag_crc(block(l));
  }
  return true;
}

// A metadata partition on write-once media, over a VAT.  Its files are
// found through the VAT; or, where a writer recorded them at blocks of the
// partition itself (libudfread reads them there), at those blocks.  Either
// way every entry lists and every file reads back, the volume mounts
// read-only, and udfinfo takes the VAT.
TEST(MetadataPartitionVat, ReadThroughTheVatOrWhereRecorded) {
  image_temp_dir dir;
  const std::string pristine = dir.path() + "/p.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(pristine, "-r 2.50 -L vatmeta -b 2048", 20000,
                               &log),
            0)
      << log;
  make_tree(dir.path() + "/src", 200);
  store(dir.path(), pristine, "src");
  std::vector<uint8_t> base;
  ASSERT_EQ(image_read_file(pristine, &base), 0);

  for (bool through_vat : {true, false}) {
    SCOPED_TRACE(through_vat ? "through the VAT" : "where recorded");
    std::vector<uint8_t> img = base;
    ASSERT_TRUE(make_vat_volume(&img, through_vat, 201, 3));
    const std::string image = dir.path() + "/vat.img";
    ASSERT_EQ(image_write_file(image, img), 0);

    program_run_result dump = program_run({kTollary, "-u", "2", image});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_TRUE(has(dump.out, "found VAT file-entry"));
    EXPECT_EQ(has(dump.out, "read in partition reference 0").operator bool(),
              !through_vat)
        << dump.out;
    program_run_result tree = program_run({kTollary, "-t", image});
    EXPECT_TRUE(has(tree.out, ":Rootdir/src/many/f200"));
    EXPECT_TRUE(has(tree.out, ":Rootdir/src/big.bin"));

    // Every file read back by the shell.
    std::string fs = image_fileset_name(image, dir.path());
    ASSERT_FALSE(fs.empty());
    ASSERT_EQ(image_run_command("cd " + dir.path() + " && rm -rf got && mkdir "
                                    "got && cd got && printf 'cd " + fs +
                                    "\\nmget src\\nquit\\n' | " + kOrbel +
                                    " " + image + " 2>&1",
                                &log),
              0)
        << log;
    EXPECT_EQ(image_run_command("diff -r " + dir.path() + "/src " +
                                    dir.path() + "/got/src",
                                &log),
              0)
        << log;
    program_run_options shell;
    shell.input = "cd " + fs + "\nmkdir new\nquit\n";
    shell.merge_err = true;
    program_run_result w = program_run({kOrbel, "-W", image}, shell);
    EXPECT_TRUE(has(w.out, "writing it is not supported; mounted read-only"));

    image_udfinfo_report info = image_udfinfo(image);
    EXPECT_EQ(info["udfrev"], "2.50") << info.text;
    EXPECT_EQ(info["numfiles"], "201") << info.text;
    EXPECT_NE(info["vatblock"], "") << info.text;
    if (!through_vat) expect_udfread_agrees(dir.path(), image, dir.path() + "/src");
  }
}

// A volume left open with entries its metadata bitmap records free (a
// writer that died before its sync): a forced writable mount takes every
// block the tree uses out of the metadata partition's free space, so new
// entries go elsewhere and every stored file still reads back.
TEST(MetadataPartitionDamage, ForcedMountOfAnOpenVolumeKeepsItsEntries) {
  image_temp_dir dir;
  const std::string image = dir.path() + "/o.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(image, "-r 2.50 -L open -b 2048", 20000, &log),
            0)
      << log;
  make_tree(dir.path() + "/src", 50);
  store(dir.path(), image, "src");

  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(image, &img), 0);
  long bitmap_fe = find_entry(img, 252);
  ASSERT_GE(bitmap_fe, 0);
  const uint8_t* fe = img.data() + bitmap_fe * 2048;
  const long part_start = bitmap_fe - static_cast<long>(get_le32(fe + 12));
  const uint32_t data_lb = get_le32(fe + 216 + get_le32(fe + 208) + 4);
  std::span<uint8_t> sbd(img.data() + (part_start + data_lb) * 2048, 2048);
  ASSERT_EQ(get_le16(sbd.data()), 264);
  // Every block of the metadata partition recorded free.
  const uint32_t bits = get_le32(sbd.data() + 16);
  for (uint32_t i = 0; i < bits / 8 && 24 + i < sbd.size(); i++) sbd[24 + i] = 0xFF;
  udf_set_tag_crc(sbd);
  // And the volume recorded open.
  for (size_t b = 0; b + 2048 <= img.size() && b < 600 * 2048; b += 2048)
    if (get_le16(img.data() + b) == 9) {
      std::span<uint8_t> lvid(img.data() + b, 2048);
      put_le32(lvid.data() + 28, 0);  // integrity type: open
      udf_set_tag_crc(lvid);
    }
  ASSERT_EQ(image_write_file(image, img), 0);

  std::string fs = image_fileset_name(image, dir.path());
  std::string script = "cd " + fs + "\n";
  for (int i = 0; i < 40; i++) script += "mkdir new" + std::to_string(i) + "\n";
  script += "quit\n";
  program_run_options shell;
  shell.input = script;
  shell.merge_err = true;
  program_run_result w = program_run({kOrbel, "-F", "-W", image}, shell);
  EXPECT_TRUE(has(w.out, "blocks in use were recorded free"));
  expect_udfread_agrees(dir.path(), image, dir.path() + "/src");
  program_run_result tree = program_run({kTollary, "-t", image});
  EXPECT_TRUE(has(tree.out, ":Rootdir/new39/."));
  EXPECT_TRUE(has(tree.out, ":Rootdir/src/many/f50"));
}

// Damage made byte by byte in the main metadata file's entry (its tag
// checksum and CRC redone, so that only the checks of the metadata file
// can find it) or in the metadata partition map of both LVDs.  Damage to
// the main file is read through the mirror with a warning naming it; the
// map's units only keep the volume from being written.
TEST(MetadataPartitionDamage, CraftedDamageTable) {
  image_temp_dir dir;
  const std::string pristine = dir.path() + "/p.img";
  std::string log;
  ASSERT_EQ(image_make_mekstow(pristine, "-r 2.50 -L crafted -b 2048", 20000,
                               &log),
            0)
      << log;
  make_tree(dir.path() + "/src", 5);
  store(dir.path(), pristine, "src");
  std::vector<uint8_t> base;
  ASSERT_EQ(image_read_file(pristine, &base), 0);
  const long fe = find_entry(base, 250);
  ASSERT_GE(fe, 0);
  const size_t fe_off = static_cast<size_t>(fe) * 2048;
  const size_t ads = fe_off + 216 + get_le32(base.data() + fe_off + 208);
  // The partition starts where the entry's own tag location says.
  const uint32_t fe_lb = get_le32(base.data() + fe_off + 12);

  auto entry = [&](std::vector<uint8_t>& img) {
    return std::span<uint8_t>(img.data() + fe_off, 2048);
  };
  auto each_lvd = [&](std::vector<uint8_t>& img,
                      const std::function<void(std::span<uint8_t>)>& f) {
    for (size_t b = 0; b < 300 * 2048 && b + 2048 <= img.size(); b += 2048)
      if (get_le16(img.data() + b) == 6) {
        std::span<uint8_t> lvd(img.data() + b, 2048);
        f(lvd);
        udf_set_tag_crc(lvd);
      }
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;  // on the error output
    bool via_mirror;
  } cases[] = {
      {"extent outside the partition",
       [&](std::vector<uint8_t>& img) { put_le32(img.data() + ads + 4, 0x7FFFFF00); },
       "an extent reaches past the end of its partition", true},
      {"extent over the entry itself",
       [&](std::vector<uint8_t>& img) { put_le32(img.data() + ads + 4, fe_lb); },
       "an extent covers its own descriptors", true},
      {"two extents overlapping",
       [&](std::vector<uint8_t>& img) {
         // Halves of the one extent, the second a block after the first.
         uint32_t len = get_le32(img.data() + ads), lb = get_le32(img.data() + ads + 4);
         put_le32(img.data() + ads, len / 2);
         put_le32(img.data() + ads + 8, len - len / 2);
         put_le32(img.data() + ads + 12, lb + 1);
         put_le32(img.data() + fe_off + 212, 16);
         // The CRC covers the entry up to its descriptors' end.
         put_le16(img.data() + fe_off + 10,
                  static_cast<uint16_t>(ads + 16 - fe_off - 16));
       },
       "two of its extents overlap", true},
      {"wrong file type",
       [&](std::vector<uint8_t>& img) { img[fe_off + 27] = 5; },
       "file type 5", true},
      {"length beyond its extents",
       [&](std::vector<uint8_t>& img) {
         put_le32(img.data() + ads, 2048);  // one block left
       },
       "its length reaches past its extents", true},
      {"alignment unit 0",
       [&](std::vector<uint8_t>& img) {
         each_lvd(img, [](std::span<uint8_t> lvd) {
           put_le16(lvd.data() + 440 + 6 + 56, 0);
         });
       },
       "it cannot be written", false},
      {"absurd allocation unit",
       [&](std::vector<uint8_t>& img) {
         each_lvd(img, [](std::span<uint8_t> lvd) {
           put_le32(lvd.data() + 440 + 6 + 52, 0xFFFFFFFF);
         });
       },
       "it cannot be written", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = base;
    c.damage(img);
    udf_set_tag_crc(entry(img));
    const std::string image = dir.path() + "/d.img";
    ASSERT_EQ(image_write_file(image, img), 0);
    program_run_result r = program_run({kTollary, "-t", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(has(r.err, c.message));
    EXPECT_EQ(has(r.err, "reading its mirror").operator bool(), c.via_mirror)
        << r.err;
    EXPECT_TRUE(has(r.out, ":Rootdir/src/many/f5"));
    if (!c.via_mirror) {
      // Read-only: the shell refuses a change.
      std::string fs = image_fileset_name(image, dir.path());
      program_run_options shell;
      shell.input = "cd " + fs + "\nmkdir new\nquit\n";
      shell.merge_err = true;
      program_run_result w = program_run({kOrbel, "-W", image}, shell);
      EXPECT_TRUE(has(w.out, "metadata partition cannot be written"));
    }
  }
}

}  // namespace
