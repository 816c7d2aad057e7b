// The checker as a program and as a library: images of the independent
// tools check clean, each metadata block is read once, the modes and exit
// statuses are fsck(8)'s, answers on a terminal decide, a repaired volume
// takes writes again, and the program installs as fsck.udf.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/program_run.h"
#include "support/udfck_fixture.h"
#include "support/volume_fixture.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/ondisc/udf_endian.h"
#include "platform/output.h"
#include "udfck/udfck.h"

namespace {

// Runs the checker in this process on `image`.  It mounts in a library
// context of its own and tears it down: the default lists and cache are
// as they were afterwards.
int check_here(const std::string& image, const udfck_options& o,
               udfck_result* r) {
  const udf_volume_lists before = *udf_default_lists();
  testing::internal::CaptureStderr();
  int status = udfck_check(image.c_str(), o, r);
  testing::internal::GetCapturedStderr();
  const udf_volume_lists* after = udf_default_lists();
  EXPECT_EQ(after->volumesets, before.volumesets);
  EXPECT_EQ(after->mountpoints, before.mountpoints);
  EXPECT_EQ(after->discs, before.discs);
  EXPECT_EQ(after->bufcache, before.bufcache);
  return status;
}

// The report of a check in this process, with its options' streams on a
// memory buffer.
struct report {
  int status = -1;
  std::string out;
  udfck_result result;
};
report check_here(const std::string& image, udfck_mode mode, bool force,
                  const std::string& answers = "", bool ask = false) {
  report rep;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  FILE* in = fmemopen(const_cast<char*>(answers.data()), answers.size() + 1,
                      "r");
  udfck_options o;
  o.mode = mode;
  o.mode_given = !ask;
  o.interactive = ask;
  o.force = force;
  o.out = out;
  o.err = out;
  o.in = in;
  rep.status = check_here(image, o, &rep.result);
  fclose(in);
  fclose(out);
  rep.out.assign(buf, len);
  free(buf);
  return rep;
}

// ---------------------------------------------------------------------------
// Images of the independent tools

struct peer {
  const char* name;
  const char* mkudffs;  // its options, or null for the `command` below
  uint64_t blocks;
  bool files;           // store a small tree through the library first
  const char* command;  // else: makes $IMG from the tree under $TREE
};

const peer kPeers[] = {
    {"hd-2048", "--media-type=hd --blocksize=2048", 3000, true, nullptr},
    {"hd-512", "--media-type=hd --blocksize=512", 12000, true, nullptr},
    {"hd-4096", "--media-type=hd --blocksize=4096", 1500, true, nullptr},
    {"dvd", "--media-type=dvd", 3000, true, nullptr},
    {"dvdram", "--media-type=dvdram", 3000, true, nullptr},
    {"dvdrw", "--media-type=dvdrw", 3000, true, nullptr},
    {"cdrw", "--media-type=cdrw", 3000, true, nullptr},
    {"cd", "--media-type=cd", 3000, true, nullptr},
    // Entries of strategy 4096, each with a slot kept for its successor
    // (as made: the library writes such an entry again as strategy 4 and
    // leaves the slot to the checker to free).
    {"mo", "--media-type=mo", 3000, false, nullptr},
    {"worm", "--media-type=worm", 3000, false, nullptr},
    {"cdr", "--media-type=cdr", 3000, false, nullptr},
    {"cdr-closed", "--media-type=cdr --closed", 3000, false, nullptr},
    {"dvdr", "--media-type=dvdr", 3000, false, nullptr},
    {"bdr", "--media-type=bdr", 3000, false, nullptr},
    {"udf-1.02", "--media-type=hd --udfrev=1.02", 3000, true, nullptr},
    {"unalloc-table", "--media-type=hd --space=unalloctable", 3000, true,
     nullptr},
    {"freed-bitmap", "--media-type=hd --space=freedbitmap", 3000, true,
     nullptr},
    {"short-ad", "--media-type=hd --ad=short", 3000, true, nullptr},
    {"genisoimage", nullptr, 0, false,
     "genisoimage -quiet -udf -o \"$IMG\" \"$TREE\""},
    // pycdlib records the root as the parent of a second-level directory
    // (see NestedPycdlibDirectory): one level is what it gets right.
    {"pycdlib", nullptr, 0, false,
     "/usr/bin/python3 -c 'import io, sys, pycdlib\n"
     "p = pycdlib.PyCdlib()\n"
     "p.new(udf=\"2.60\", interchange_level=3)\n"
     "p.add_directory(\"/DIR\", udf_path=\"/dir\")\n"
     "p.add_fp(io.BytesIO(b\"hello\\n\"), 6, \"/A.TXT;1\", udf_path=\"/a.txt\")\n"
     "p.add_fp(io.BytesIO(b\"x\" * 5000), 5000, \"/DIR/B.TXT;1\", "
     "udf_path=\"/dir/b.txt\")\n"
     "p.write(sys.argv[1])' \"$IMG\""},
};

class UdfckPeers : public testing::TestWithParam<peer> {};

TEST_P(UdfckPeers, CheckClean) {
  const peer& p = GetParam();
  image_temp_dir dir;
  std::string img = dir.path() + "/peer.img", log;
  if (p.mkudffs) {
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    ASSERT_EQ(image_make_mkudffs(img, p.mkudffs, p.blocks, &log), 0) << log;
  } else {
    std::string tree = dir.path() + "/tree";
    ASSERT_EQ(image_run_command("mkdir -p " + tree + "/dir/sub && echo hi >" +
                                    tree + "/a && head -c 70000 /dev/zero >" +
                                    tree + "/dir/b && echo c >" + tree +
                                    "/dir/sub/c",
                                &log),
              0);
    const std::string tool = p.name;
    if (tool == "genisoimage" ? image_find_tool("genisoimage").empty()
                              : image_run_command("/usr/bin/python3 -c 'import "
                                                  "pycdlib'",
                                                  nullptr) != 0)
      GTEST_SKIP() << "no " << tool;
    ASSERT_EQ(image_run_command("export IMG=" + image_shell_quote(img) +
                                    " TREE=" + image_shell_quote(tree) + "; " +
                                    p.command,
                                &log),
              0)
        << log;
  }
  if (p.files) {
    test_volume v;
    ASSERT_EQ(v.mount(img), 0) << v.log;
    udf_node *d = nullptr, *f = nullptr;
    ASSERT_EQ(udf_create_directory(v.root, "dir", nullptr, &d), 0);
    ASSERT_EQ(udf_create_file(v.root, "small", nullptr, &f), 0);
    ASSERT_EQ(volume_write(f, 0, volume_pattern(10, 1)), 0);
    ASSERT_EQ(udf_create_file(d, "big", nullptr, &f), 0);
    ASSERT_EQ(volume_write(f, 0, volume_pattern(100000, 2)), 0);
    ASSERT_EQ(udf_create_file(d, "gone", nullptr, &f), 0);
    ASSERT_EQ(udf_remove_file(d, f, "gone"), 0);
    v.dismount();
  }
  program_run_result r =
      program_run_args(udfck_program(), "-n -f peer.img", "", dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Nothing but the pass headings and the summary.
  std::string faults;
  for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
    end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    if (line.rfind("Pass ", 0) != 0 && line.find("peer.img: ") != 0 &&
        !line.empty())
      faults += line + "\n";
  }
  EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Tools, UdfckPeers, testing::ValuesIn(kPeers),
                         [](const testing::TestParamInfo<peer>& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// What udfck finds on pycdlib's images of nested directories: the parent
// entry of /dir/sub names the root.  (The volume is read-only: nothing is
// mended.)
TEST(UdfckPeers, NestedPycdlibDirectory) {
  image_temp_dir dir;
  std::string img = dir.path() + "/py.img", log;
  int made = image_run_command(
      "/usr/bin/python3 -c 'import io, sys, pycdlib\n"
      "p = pycdlib.PyCdlib()\n"
      "p.new(udf=\"2.60\")\n"
      "p.add_directory(\"/DIR\", udf_path=\"/dir\")\n"
      "p.add_directory(\"/DIR/SUB\", udf_path=\"/dir/sub\")\n"
      "p.write(sys.argv[1])' " + image_shell_quote(img),
      &log);
  if (made != 0) GTEST_SKIP() << "no pycdlib: " << log;
  program_run_result r = program_run_args(udfck_program(), "-y -f py.img", "",
                                     dir.path());
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("may not be written"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/dir/sub: its parent entry names block "),
            std::string::npos)
      << r.out;
}

// A write-once volume is checked and never written: not its sequences
// either, which -y would otherwise write again from the sound copy.
TEST(UdfckPeers, WriteOnceVolumeIsNeverWritten) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir dir;
  std::string img = dir.path() + "/cdr.img", log;
  ASSERT_EQ(image_make_mkudffs(img, "--media-type=cdr", 3000, &log), 0) << log;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(img, &bytes), 0);
  // The anchor at sector 256 gives the reserve sequence (its extent at
  // byte 24); the first descriptor of it loses a byte.
  const size_t anchor = 256 * 2048;
  ASSERT_GT(bytes.size(), anchor + 2048);
  const uint32_t reserve = get_le32(bytes, anchor + 28);
  ASSERT_LT(uint64_t{reserve} * 2048 + 2048, bytes.size());
  bytes[uint64_t{reserve} * 2048 + 100] ^= 0x55;
  ASSERT_EQ(image_write_file(img, bytes), 0);
  for (const char* args : {"-y -f cdr.img", "-p cdr.img"}) {
    program_run_result r =
        program_run_args(udfck_program(), args, "", dir.path());
    EXPECT_EQ(r.status, 4) << args << "\n" << r.out << r.err;
    // Said before anything is asked.
    EXPECT_EQ(r.out.rfind("cdr.img: write-once volume \"LinuxUDF\": checked, "
                          "never written\nReserve volume descriptor sequence",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Rewrite it from the main sequence? no"),
              std::string::npos)
        << r.out;
    std::vector<uint8_t> after;
    ASSERT_EQ(image_read_file(img, &after), 0);
    EXPECT_TRUE(after == bytes) << args << " wrote to a write-once volume";
  }
}

// ---------------------------------------------------------------------------
// Each metadata block read once

TEST(UdfckReads, EachMetadataBlockOnce) {
  image_temp_dir dir;
  const std::string img = dir.path() + "/many.img";
  std::string log;
  ASSERT_EQ(image_run_command(PROGRAMS_BINARY_DIR "/mekstow/mekstow -L vol "
                              "-b 2048 -s 20000 " +
                                  image_shell_quote(img) + " </dev/null",
                              &log),
            0)
      << log;
  const int kDirs = 20, kFiles = 150;
  {
    test_volume v;
    ASSERT_EQ(v.mount(img), 0) << v.log;
    for (int d = 0; d < kDirs; d++) {
      udf_node* sub = nullptr;
      ASSERT_EQ(udf_create_directory(v.root, ("d" + std::to_string(d)).c_str(),
                                     nullptr, &sub),
                0);
      for (int i = 0; i < kFiles; i++) {
        udf_node* f = nullptr;
        ASSERT_EQ(udf_create_file(sub, ("file" + std::to_string(i)).c_str(),
                                  nullptr, &f),
                  0);
        ASSERT_EQ(volume_write(f, 0, volume_pattern(i % 3 ? 20 : 3000, i)), 0);
      }
    }
    v.dismount();
  }
  std::map<uint64_t, int> reads;
  udfck_result r;
  {
    udf_fault_injector io;
    io.record_events(true);
    udfck_options o;
    o.mode = UDFCK_MODE_NO;
    o.mode_given = true;
    o.force = true;
    o.out = fopen("/dev/null", "w");
    ASSERT_EQ(check_here(img, o, &r), 0);
    fclose(o.out);
    for (const udf_fault_event& e : io.events()) {
      ASSERT_NE(e.kind, UDF_FAULT_EVENT_WRITE) << "a check wrote";
      if (e.kind == UDF_FAULT_EVENT_READ)
        for (uint32_t i = 0; i < e.count; i++) reads[e.start + i]++;
    }
  }
  ASSERT_EQ(r.files, uint64_t{kDirs} * kFiles);
  uint64_t total = 0, twice = 0;
  for (auto [sector, n] : reads) {
    total += n;
    if (n > 1) twice++;
    // The mount and the checker both look at the anchors.
    EXPECT_LE(n, 3) << "sector " << sector << " read " << n << " times";
  }
  // An entry per file and directory, the directories' data (a few blocks
  // each), the bitmap: every sector once, but for the few that the mount
  // reads before the checker does (anchors, sequences, integrity, file set
  // and root, the bitmap).
  printf("udfck read %llu sectors (%llu distinct, %llu twice) for %d entries\n",
         static_cast<unsigned long long>(total),
         static_cast<unsigned long long>(reads.size()),
         static_cast<unsigned long long>(twice), kDirs * (kFiles + 1) + 1);
  EXPECT_LE(twice, 64u);
  EXPECT_LE(total, reads.size() + 64);
  EXPECT_LE(reads.size(), uint64_t{kDirs} * (kFiles + 1) + 20 * kDirs + 400);
}

// ---------------------------------------------------------------------------
// Modes and exit statuses

TEST(UdfckProgram, UsageAndOperationalErrors) {
  image_temp_dir dir;
  std::string img = dir.path() + "/disc.img", why;
  ASSERT_TRUE(udfck_make_volume(img, &why)) << why;
  ASSERT_EQ(image_write_file(dir.path() + "/plain", std::vector<uint8_t>(1 << 20, 0)),
            0);
  struct row {
    const char* args;
    int status;
    const char* err;  // a piece of the error output
  } rows[] = {
      {"-n -y disc.img", 16, "only one of -n, -y and -p"},
      {"-n", 16, "Usage:"},
      {"-n disc.img disc.img", 16, "Usage:"},
      {"-b 100 -n disc.img", 16, "invalid sector size"},
      {"-x disc.img", 16, "Usage:"},
      {"-n missing.img", 8, "cannot check missing.img"},
      {"-n plain", 8, "no UDF file system found on plain"},
      // No mode, not on a terminal, and writable: nothing to ask on.
      {"disc.img", 8, "repairs need a terminal to ask on"},
  };
  for (const row& r : rows) {
    program_run_result p = program_run_args(udfck_program(), r.args, "", dir.path());
    EXPECT_EQ(p.status, r.status) << r.args << "\n" << p.out << p.err;
    EXPECT_NE(p.err.find(r.err), std::string::npos) << r.args << "\n" << p.err;
  }
  program_run_result v = program_run_args(udfck_program(), "--version", "", dir.path());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("udfck (Lanterform UDF toolkit) ", 0), 0u) << v.out;
}

// A clean volume is taken as clean without -f (one line, no walk); with
// -f every pass runs; a device that cannot be written is checked as with
// -n whatever the mode asks.
TEST(UdfckProgram, CleanReadOnlyAndPreenLines) {
  image_temp_dir dir;
  std::string img = dir.path() + "/disc.img", why;
  ASSERT_TRUE(udfck_make_volume(img, &why)) << why;
  program_run_result p = program_run_args(udfck_program(), "-p disc.img", "", dir.path());
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "disc.img: clean, 76 files, 6 directories, 1936/2421 blocks "
                   "free\n");
  ASSERT_TRUE(udfck_damage(img, "link-count /tree/one 2", &why)) << why;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(img.c_str(), 0444), 0);
  std::vector<uint8_t> before, after;
  ASSERT_EQ(image_read_file(img, &before), 0);
  // As a user who may only read it, with no mode and with -y alike.
  for (const char* args : {"-f disc.img", "-y -f disc.img"}) {
    program_run_options as_nobody;
    as_nobody.dir = dir.path();
    p = program_run_shell(
        "setpriv --reuid=65534 --regid=65534 --clear-groups " +
            image_shell_quote(udfck_program()) + " " + args,
        as_nobody);
    EXPECT_EQ(p.status, 4) << args << "\n" << p.out << p.err;
    EXPECT_NE(p.out.find("/tree/one: link count is 2, should be 1.  Fix it? no"),
              std::string::npos)
        << p.out;
  }
  ASSERT_EQ(image_read_file(img, &after), 0);
  EXPECT_TRUE(before == after);
  ASSERT_EQ(chmod(img.c_str(), 0644), 0);
}

// Answers on a terminal: y, n and a (yes to every question after).
TEST(UdfckProgram, AnswersDecide) {
  image_temp_dir dir;
  std::string img = dir.path() + "/disc.img", why;
  ASSERT_TRUE(udfck_make_volume(img, &why)) << why;
  ASSERT_TRUE(udfck_damage(img, "link-count /tree/one 3", &why)) << why;
  ASSERT_TRUE(udfck_damage(img, "link-count /tree/sub/several 4", &why)) << why;
  ASSERT_TRUE(udfck_damage(img, "lvid-counts 3 9", &why)) << why;
  report r = check_here(img, UDFCK_MODE_NO, true, "y\nn\nwhat\na\n", true);
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_NE(r.out.find("/tree/one: link count is 3, should be 1.  Fix it<y>? "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Please answer y (yes), n (no) or a (yes to all)? "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.result.fixed, 3u) << r.out;
  EXPECT_EQ(r.result.left, 1u) << r.out;
  // What was refused is found again; nothing else.
  r = check_here(img, UDFCK_MODE_NO, true);
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("/tree/sub/several: link count is 4, should be 1"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.result.found, 1u) << r.out;
}

// A volume left open mounts read-only in the shell; once udfck -p has
// closed it, the shell stores into it without -F.
TEST(UdfckProgram, RepairedVolumeTakesWritesAgain) {
  image_temp_dir dir;
  std::string img = dir.path() + "/disc.img", why;
  ASSERT_TRUE(udfck_make_volume(img, &why)) << why;
  ASSERT_TRUE(udfck_damage(img, "lvid-open", &why)) << why;
  ASSERT_EQ(image_write_file(dir.path() + "/new.txt", {'n', 'e', 'w', '\n'}), 0);
  const std::string orbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
  program_run_result ls = program_run_args(orbel, "-u 0 disc.img", "", dir.path());
  size_t at = ls.out.find("Directory listing of /\n");
  ASSERT_NE(at, std::string::npos) << ls.out;
  at += strlen("Directory listing of /\n");
  const std::string fileset = ls.out.substr(at + 40, ls.out.find('\n', at) - at - 40);
  const std::string script = "cd \"" + fileset + "\"\nput new.txt\nquit\n";
  program_run_result s = program_run_args(orbel, "-u 0 -W disc.img", script, dir.path());
  EXPECT_NE(s.status, 0) << s.out << s.err;
  EXPECT_NE(s.err.find("not closed after its last change"), std::string::npos)
      << s.err;
  program_run_result p = program_run_args(udfck_program(), "-p disc.img", "", dir.path());
  EXPECT_EQ(p.status, 1) << p.out << p.err;
  s = program_run_args(orbel, "-u 0 -W disc.img", script, dir.path());
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  p = program_run_args(udfck_program(), "-n -f disc.img", "", dir.path());
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("77 files"), std::string::npos) << p.out;
}

// Installed, the checker is fsck.udf beside udfck, with its page in
// section 8, and fsck -t udf runs it.
TEST(UdfckProgram, InstallsAsFsckUdf) {
  image_temp_dir dir;
  std::string prefix = dir.path() + "/prefix", log;
  ASSERT_EQ(image_run_command("cmake --install " PROGRAMS_BINARY_DIR
                              " --prefix " + image_shell_quote(prefix),
                              &log),
            0)
      << log;
  struct stat st;
  ASSERT_EQ(lstat((prefix + "/sbin/fsck.udf").c_str(), &st), 0) << log;
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat((prefix + "/sbin/udfck").c_str(), &st), 0);
  EXPECT_EQ(stat((prefix + "/share/man/man8/udfck.8").c_str(), &st), 0);
  std::string img = dir.path() + "/disc.img", why;
  ASSERT_TRUE(udfck_make_volume(img, &why)) << why;
  if (image_find_tool("fsck").empty()) GTEST_SKIP() << "no fsck";
  int status = image_run_command(
      "PATH=" + image_shell_quote(prefix + "/sbin") + ":$PATH fsck -t udf -n " +
          image_shell_quote(img),
      &log);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("clean, 76 files"), std::string::npos) << log;
}

}  // namespace
