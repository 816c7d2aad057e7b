// The shell's get and mget, run as the program with scripted input on
// images made by genisoimage and pycdlib (and on images patched to carry
// hostile names): copies are compared byte for byte with their sources,
// their modes, owners and times with what the image records, and the
// transcripts are checked with the transfer rates filtered out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "orbel/get.h"
#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"

namespace {

namespace fs = std::filesystem;

const std::string kOrbelProgram = PROGRAMS_BINARY_DIR "/orbel/orbel";

// The transcript with the varying parts of progress lines and summaries
// replaced: "R" for the three rate texts, "S" for the summary's rate.
std::string filter_rates(const std::string& text) {
  static const std::regex rates(
      " +([0-9]+|---) KB/s \\( *([0-9]+|---) KB/s\\) ETA "
      "(---|[0-9]{2}:[0-9]{2}:[0-9]{2})");
  static const std::regex summary(
      "A total of ([0-9]+) kb transfered at an overal average of [0-9]+ "
      "kb/sec|Transfered ([0-9]+) kb");
  std::string s = std::regex_replace(text, rates, " R");
  return std::regex_replace(s, summary, "TOTAL $1$2 kb");
}

std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

struct stat stat_of(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every path below `dir` (relative to it), directories included.
std::set<std::string> tree_paths(const std::string& dir) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    paths.insert(fs::relative(it->path(), dir).string());
  return paths;
}

// Expects the tree `copy` to hold exactly the names of `source`, each
// file with the same bytes.
void expect_same_tree(const std::string& source, const std::string& copy) {
  EXPECT_EQ(tree_paths(copy), tree_paths(source)) << copy;
  for (const std::string& rel : tree_paths(source)) {
    if (fs::is_directory(source + "/" + rel)) continue;
    std::vector<uint8_t> want, got;
    ASSERT_EQ(image_read_file(source + "/" + rel, &want), 0);
    EXPECT_EQ(image_read_file(copy + "/" + rel, &got), 0) << rel;
    EXPECT_TRUE(got == want) << rel << ": " << got.size() << " bytes, "
                             << want.size() << " expected";
  }
}

void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// Rewrites, in a whole image, the name of every FID whose name is `from`
// to `to` (as many characters, in the FID's own compression; a zero
// character ends a name), and when `icb_of` is given, gives those FIDs
// the ICB of the FID named so: then the tag CRC and checksum are made
// good again.  Returns how many FIDs were changed.
int patch_fids(std::vector<uint8_t>* image, const std::u16string& from,
               const std::u16string& to, const std::u16string& icb_of = u"") {
  struct found {
    size_t pos, len;
  };
  auto name_at = [&](size_t pos, std::u16string* name) {
    std::span<const uint8_t> all(*image);
    std::span<const uint8_t> fid = udf_subspan(all, pos, 2048);
    if (fid.size() < FID_FIXED_SIZE || udf_tag_id(fid) != TAGID_FID ||
        udf_check_tag_checksum(fid) != 0)
      return size_t(0);
    size_t len = udf_descriptor_size(fid, 2048);
    if (len < FID_FIXED_SIZE || len > fid.size() ||
        udf_check_tag_crc(fid.first(len)) != 0)
      return size_t(0);
    size_t l_iu = get_le16(fid, FID_OFF_L_IU);
    size_t l_fi = fid[FID_OFF_L_FI];
    std::span<const uint8_t> field =
        udf_subspan(fid, FID_OFF_IMPL_USE + l_iu, l_fi);
    name->clear();
    if (field.size() != l_fi || l_fi < 1) return len;
    if (field[0] == 8) {
      for (size_t i = 1; i < field.size(); i++) *name += char16_t(field[i]);
    } else if (field[0] == 16) {
      for (size_t i = 1; i + 1 < field.size(); i += 2)
        *name += char16_t(field[i] << 8 | field[i + 1]);
    }
    return len;
  };
  std::vector<found> targets;
  std::vector<uint8_t> icb;
  for (size_t pos = 0; pos + FID_FIXED_SIZE <= image->size(); pos += 4) {
    std::u16string name;
    size_t len = name_at(pos, &name);
    if (!len) continue;
    if (name == from) targets.push_back({pos, len});
    if (!icb_of.empty() && name == icb_of)
      icb.assign(image->begin() + pos + FID_OFF_ICB,
                 image->begin() + pos + FID_OFF_ICB + 16);
  }
  if (!icb_of.empty() && icb.empty()) return 0;
  for (const found& f : targets) {
    std::span<uint8_t> fid(image->data() + f.pos, f.len);
    size_t l_iu = get_le16(fid, FID_OFF_L_IU);
    std::span<uint8_t> field = fid.subspan(FID_OFF_IMPL_USE + l_iu);
    if (field[0] == 8) {
      for (size_t i = 0; i < to.size(); i++)
        field[1 + i] = static_cast<uint8_t>(to[i]);
    } else {
      for (size_t i = 0; i < to.size(); i++) {
        field[1 + 2 * i] = static_cast<uint8_t>(to[i] >> 8);
        field[2 + 2 * i] = static_cast<uint8_t>(to[i]);
      }
    }
    if (!icb.empty()) std::copy(icb.begin(), icb.end(), fid.begin() + FID_OFF_ICB);
    EXPECT_EQ(udf_set_tag_crc(fid), 0);
  }
  return static_cast<int>(targets.size());
}

class OrbelGetTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    work_ = root_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  }

  // Runs orbel -u 0 on `image` in the work directory with `input`;
  // `prefix` is shell text run first in the same shell (limits, traps).
  program_run_result run(const std::string& image, const std::string& input,
             const std::string& prefix = "") {
    program_run_options options;
    options.input = input;
    options.dir = work_;
    program_run_result r = program_run_shell(
        prefix + image_shell_quote(kOrbelProgram) + " -u 0 " +
            image_shell_quote(image),
        options);
    // What the commands printed: from the first prompt to the closing.
    size_t from = r.out.find("UDF> ");
    size_t to = r.out.find("Closing discs\n");
    r.out = from == std::string::npos
                ? ""
                : r.out.substr(from, to == std::string::npos ? to : to - from);
    return r;
  }

  // The exit status of a script in which a command fails: 1 where the
  // shell turns recorded failures into its status, else 0 (learnt once
  // from a get of a name that does not exist).
  int failure_status(const std::string& image) {
    if (failure_status_ < 0) failure_status_ = run(image, "get nothing\n").status;
    EXPECT_TRUE(failure_status_ == 0 || failure_status_ == 1);
    return failure_status_;
  }

  // The name of the one file set of `image`, from the start-up listing.
  std::string fileset(const std::string& image) {
    return image_fileset_name(image, work_);
  }

  // A source tree: a.txt, sub/big.bin (700000 bytes), sub/empty and
  // sub/deep/"b c.txt", with fixed modification times (sub's set last).
  std::string make_source() {
    std::string src = root_ + "/src";
    EXPECT_EQ(mkdir(src.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((src + "/sub/deep").c_str(), 0755), 0);
    EXPECT_EQ(image_write_file(src + "/a.txt", bytes_of("hello\n")), 0);
    EXPECT_EQ(image_write_file(src + "/sub/big.bin", pattern(700000, 1)), 0);
    EXPECT_EQ(image_write_file(src + "/sub/empty", {}), 0);
    EXPECT_EQ(image_write_file(src + "/sub/deep/b c.txt", bytes_of("x\n")),
              0);
    set_mtime(src + "/a.txt", 1500000000, 0);
    set_mtime(src + "/sub/big.bin", 1500000100, 0);
    set_mtime(src + "/sub/deep", 1400000000, 0);
    set_mtime(src + "/sub", 1300000000, 0);
    return src;
  }

  std::string make_genisoimage(const std::string& src,
                               const std::string& name = "tree.iso") {
    std::string path = root_ + "/" + name, log;
    EXPECT_EQ(image_make_genisoimage(path, "", src, &log), 0) << log;
    return path;
  }

  image_temp_dir dir_;
  std::string root_, work_;
  int failure_status_ = -1;
};

TEST_F(OrbelGetTest, CopiesFilesAndTreesOfAGenisoimageImage) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());

  std::string long_name(46, 'L');
  program_run_result r = run(image,
                             "cd \"" + fs + "\"\n"
                             "get\n"
                             "get a b c\n"
                             "mget\n"
                             "get missing\n"
                             "get a.txt\n"
                             "get sub\n"
                             "get sub/big.bin " + long_name + "\n"
                             "get /" + fs + "/sub/empty renamed\n"
                             "mget a.txt nope sub\n"
                             "cd /\n"
                             "get /\n");
  EXPECT_EQ(r.status, failure_status(image)) << r.err;
  // A progress line with the rates filtered, and " finished".
  auto line = [](const std::string& shown, const char* counts) {
    return "\r" + shown + std::string(46 - shown.size(), ' ') + counts +
           " R finished\n";
  };
  const char* big = "      700000 /       700000 bytes (100%)";
  const char* two = "           2 /            2 bytes (100%)";
  const char* six = "           6 /            6 bytes (100%)";
  const char* none = "           0 /            0 bytes";
  EXPECT_EQ(filter_rates(r.out),
            "UDF> UDF working directory is     /" + fs + "\n"
            "Current FS working directory " + work_ + "\n"
            "UDF> Syntax: get remote [local]\n"
            "UDF> Syntax: get remote [local]\n"
            "UDF> Syntax: mget (file | dir)*\n"
            "UDF> UDF> " + line("a.txt", six) + "TOTAL 0 kb\n"
            // The tree: its files in the order of the directory, the
            // total counting the directories' own sizes too.
            "UDF> " + line("sub/big.bin", big) +
            line("sub/deep/b c.txt", two) + line("sub/empty", none) +
            "TOTAL 684 kb\n"
            "UDF> " + line("..." + long_name.substr(4), big) +
            "TOTAL 683 kb\n"
            "UDF> " + line("renamed", none) + "TOTAL 0 kb\n"
            "UDF> 0: mget trying /" + fs + "/a.txt\n" + line("a.txt", six) +
            "2: mget trying /" + fs + "/nope\n"
            "TOTAL 0 kb\n"
            "UDF> UDF working directory is     /\n"
            "Current FS working directory " + work_ + "\n"
            // The top level is no node: nothing to copy.
            "UDF> TOTAL 0 kb\n"
            "UDF> quit\n");
  // An empty file: no percentage, nothing known of its rates.
  EXPECT_NE(r.out.find("\rrenamed" + std::string(39, ' ') + none +
                       "    --- KB/s (   --- KB/s) ETA --- finished\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err,
            "missing : No such file or directory\n"
            "nope : No such file or directory\n");

  // genisoimage records files read-only and directories r-x for all, and
  // times in whole seconds.
  expect_same_tree(src + "/sub", work_ + "/sub");
  std::vector<uint8_t> got, want;
  ASSERT_EQ(image_read_file(src + "/sub/big.bin", &want), 0);
  ASSERT_EQ(image_read_file(work_ + "/" + long_name, &got), 0);
  EXPECT_TRUE(got == want);
  ASSERT_EQ(image_read_file(work_ + "/a.txt", &got), 0);
  EXPECT_EQ(got, bytes_of("hello\n"));
  EXPECT_EQ(stat_of(work_ + "/renamed").st_size, 0);
  struct {
    const char* path;
    mode_t mode;
    time_t mtime;
  } expected[] = {
      {"a.txt", S_IFREG | 0444, 1500000000},
      {"sub", S_IFDIR | 0555, 1300000000},
      {"sub/big.bin", S_IFREG | 0444, 1500000100},
      {"sub/deep", S_IFDIR | 0555, 1400000000},
      {"sub/deep/b c.txt", S_IFREG | 0444, stat_of(src + "/sub/deep/b c.txt").st_mtime},
  };
  for (const auto& e : expected) {
    struct stat st = stat_of(work_ + "/" + e.path);
    EXPECT_EQ(st.st_mode, e.mode) << e.path;
    EXPECT_EQ(st.st_mtime, e.mtime) << e.path;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << e.path;
  }

  // A second copy of the tree: the existing directory is reported and its
  // files are written again.
  ASSERT_EQ(truncate((work_ + "/sub/big.bin").c_str(), 10), 0);
  r = run(image, "cd \"" + fs + "\"\nmget sub\n");
  EXPECT_EQ(r.err,
            "While creating directory `sub' : File exists\n"
            "While creating directory `sub/deep' : File exists\n");
  EXPECT_NE(filter_rates(r.out).find("TOTAL 683 kb\n"), std::string::npos)
      << r.out;
  expect_same_tree(src + "/sub", work_ + "/sub");
}

TEST_F(OrbelGetTest, KeepsModesOwnersAndTimesOfAPycdlibImage) {
  if (!image_have_pycdlib()) GTEST_SKIP() << "no pycdlib";
  std::string image = root_ + "/p.iso", log;
  // Permissions in UDF's layout (ECMA-167 4/14.9.5): other bits 0-4,
  // group 5-9, owner 10-14, each execute, write, read, ...; times in UTC
  // with microseconds.
  ASSERT_EQ(image_make_pycdlib(image, R"(iso.new(udf='2.60')
data = bytes((i * 7 + 3) % 251 for i in range(300000))
iso.add_directory(udf_path='/d')
iso.add_directory(udf_path='/d/e')
iso.add_fp(io.BytesIO(data), len(data), udf_path='/d/data.bin')
iso.add_fp(io.BytesIO(b'tiny\n'), 5, udf_path='/d/e/tiny.txt')
def perms(mode):
    return sum(((mode >> (3 * k)) & 7) << (5 * k) for k in range(3))
def stamp(path, mode, year, us):
    rec = iso.get_record(udf_path=path)
    rec.perms = perms(mode)
    rec.uid = 1234
    rec.gid = 5678
    for t in (rec.mod_time, rec.access_time):
        t.tz = 0; t.timetype = 1
        t.year, t.month, t.day, t.hour, t.minute, t.second = year, 5, 6, 7, 8, 9
        t.centiseconds = us // 10000
        t.hundreds_microseconds = us // 100 % 100
        t.microseconds = us % 100
stamp('/d', 0o750, 2017, 250000)
stamp('/d/e', 0o711, 2018, 500000)
stamp('/d/data.bin', 0o754, 2019, 123456)
stamp('/d/e/tiny.txt', 0o666, 2020, 999999)
)", &log),
            0)
      << log;
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());

  // Under a umask that would take bits away, and under one that takes
  // none of these (a file made in a new directory has its bits from the
  // start then), with the file set's root copied whole through mget at
  // the top level.
  for (const char* mask : {"umask 077 && ", "umask 022 && "}) {
    SCOPED_TRACE(mask);
    ASSERT_EQ(image_run_command("rm -rf " + image_shell_quote(work_ + "/d") +
                                    " " + image_shell_quote(work_ + "/" + fs),
                                nullptr),
              0);
    program_run_result r =
        run(image, "cd \"" + fs + "\"\nget d\ncd /\nmget \"" + fs + "\"\n",
            mask);
    EXPECT_EQ(r.status, 0) << r.err;

    const time_t base = 1494054489;  // 2017-05-06 07:08:09 UTC
    const time_t year = 365 * 86400;
    struct {
      const char* path;
      mode_t mode;
      time_t sec;
      long nsec;
    } expected[] = {
        {"d", S_IFDIR | 0750, base, 250000000},
        {"d/e", S_IFDIR | 0711, base + year, 500000000},
        {"d/data.bin", S_IFREG | 0754, base + 2 * year, 123456000},
        // 2020 comes after a leap day.
        {"d/e/tiny.txt", S_IFREG | 0666, base + 3 * year + 86400, 999999000},
    };
    for (const std::string& top : {work_, work_ + "/" + fs}) {
      for (const auto& e : expected) {
        std::string path = top + "/" + e.path;
        struct stat st = stat_of(path);
        EXPECT_EQ(st.st_mode, e.mode) << path;
        EXPECT_EQ(st.st_mtim.tv_sec, e.sec) << path;
        EXPECT_EQ(st.st_mtim.tv_nsec, e.nsec) << path;
        // Reading sets a node's access time: only the first copy gets
        // the recorded one.
        if (top == work_) {
          EXPECT_EQ(st.st_atim.tv_sec, e.sec) << path;
        }
        if (geteuid() == 0) {
          EXPECT_EQ(st.st_uid, 1234u) << path;
          EXPECT_EQ(st.st_gid, 5678u) << path;
        }
      }
      std::vector<uint8_t> data;
      ASSERT_EQ(image_read_file(top + "/d/data.bin", &data), 0);
      ASSERT_EQ(data.size(), 300000u);
      bool same = true;
      for (size_t i = 0; i < data.size(); i++)
        same &= data[i] == static_cast<uint8_t>((i * 7 + 3) % 251);
      EXPECT_TRUE(same);
      ASSERT_EQ(image_read_file(top + "/d/e/tiny.txt", &data), 0);
      EXPECT_EQ(data, bytes_of("tiny\n"));
    }
    if (geteuid() == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(OrbelGetTest, NamesFromTheDiscNeverLeaveTheTarget) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = root_ + "/src";
  for (const char* d : {"", "/u1", "/sub", "/sub/lp"})
    ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0);
  for (const char* f : {"/a.txt", "/d1", "/d2", "/d3", "/a_b", "/u1/in.txt",
                        "/sub/in.txt"})
    ASSERT_EQ(image_write_file(src + f, bytes_of(std::string(f) + "\n")), 0);
  std::string image = make_genisoimage(src);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(image, &bytes), 0);
  // A file named "." (a zero character ends the name), one named "" (nothing
  // but zeros), names holding "/", a directory named ".." with a file in
  // it, and a directory entry that leads back to its own directory.
  EXPECT_EQ(patch_fids(&bytes, u"d1", u"./"), 1);
  EXPECT_EQ(patch_fids(&bytes, u"d2", std::u16string(u".\0", 2)), 1);
  EXPECT_EQ(patch_fids(&bytes, u"d3", std::u16string(u"\0\0", 2)), 1);
  EXPECT_EQ(patch_fids(&bytes, u"a_b", u"a/b"), 1);
  EXPECT_EQ(patch_fids(&bytes, u"u1", u".."), 1);
  EXPECT_EQ(patch_fids(&bytes, u"lp", u"lp", u"sub"), 1);
  ASSERT_EQ(image_write_file(image, bytes), 0);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());

  std::set<std::string> before = tree_paths(root_);
  program_run_result r =
      run(image, "get /" + fs + " t\ncd \"" + fs + "\"\nget sub\n");
  // What is skipped is not stored: the transfer failed.
  EXPECT_EQ(r.status, failure_status(image)) << r.err;

  std::set<std::string> after = tree_paths(root_);
  for (auto it = after.begin(); it != after.end();)
    it = it->rfind("work/t", 0) == 0 || it->rfind("work/sub", 0) == 0 ||
                 *it == "input" || *it == "out" || *it == "err"
             ? after.erase(it)
             : std::next(it);
  before.erase("input");
  before.erase("out");
  before.erase("err");
  EXPECT_EQ(after, before) << "something was written outside the targets";

  // The names the disc gives are translated (OSTA UDF 4.2.2.1): "/"
  // and the names "." and ".." get a CRC; the empty name and the loop
  // are skipped.
  struct {
    const char* local;
    const char* data;
  } stored[] = {
      {"a.txt", "/a.txt\n"},  {"a_b#559E", "/a_b\n"},
      {"#484A._", "/d1\n"},   {".#C5AC", "/d2\n"},
      {"..#586B", nullptr},   {"..#586B/in.txt", "/u1/in.txt\n"},
      {"sub", nullptr},       {"sub/in.txt", "/sub/in.txt\n"},
  };
  std::set<std::string> want;
  for (const auto& s : stored) {
    want.insert(s.local);
    if (!s.data) continue;
    std::vector<uint8_t> got;
    EXPECT_EQ(image_read_file(work_ + "/t/" + s.local, &got), 0) << s.local;
    EXPECT_EQ(got, bytes_of(s.data)) << s.local;
  }
  EXPECT_EQ(tree_paths(work_ + "/t"), want);
  EXPECT_EQ(tree_paths(work_ + "/sub"), std::set<std::string>{"in.txt"});

  EXPECT_EQ(r.err,
            "Skipping entry `' of /" + fs + " : not a usable local name\n"
            "Skipping directory /" + fs +
            "/sub/lp : it was reached before in this transfer\n"
            "Skipping directory /" + fs +
            "/sub/lp : it was reached before in this transfer\n");
}

TEST_F(OrbelGetTest, LinksPlantedInTheTargetAreNotFollowed) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());

  // `get . t` stores the file set's root as t/<file set>, where the
  // links wait.
  std::string victim = root_ + "/victim", victim_dir = root_ + "/victimdir";
  std::string t = "t/" + fs;
  ASSERT_EQ(image_write_file(victim, bytes_of("keep\n")), 0);
  ASSERT_EQ(mkdir(victim_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work_ + "/t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work_ + "/" + t).c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (work_ + "/" + t + "/a.txt").c_str()), 0);
  ASSERT_EQ(symlink(victim_dir.c_str(), (work_ + "/" + t + "/sub").c_str()),
            0);
  ASSERT_EQ(mkfifo((work_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(victim.c_str(), (work_ + "/link").c_str()), 0);

  program_run_result r = run(image, "cd \"" + fs +
                                        "\"\nget . t\nget a.txt fifo\n"
                                        "get a.txt link\n");
  EXPECT_EQ(r.status, failure_status(image)) << r.err;
  EXPECT_EQ(r.err,
            "While creating directory `" + t + "' : File exists\n"
            "Help! can't open file " + t + "/a.txt for output : File exists\n"
            "While creating directory `" + t + "/sub' : File exists\n"
            "Help! can't open file " + t + "/sub/big.bin for output : Not a directory\n"
            // Not followed, the link is no directory to store into.
            "While creating directory `" + t + "/sub/deep' : Not a directory\n"
            "Help! can't open file " + t + "/sub/deep/b c.txt for output : Not a directory\n"
            "Help! can't open file " + t + "/sub/empty for output : Not a directory\n"
            "Help! can't open file fifo for output : File exists\n"
            "Help! can't open file link for output : File exists\n");
  std::string out = filter_rates(r.out);
  for (std::string name : {t + "/a.txt", t + "/sub/big.bin",
                           t + "/sub/deep/b c.txt", t + "/sub/empty",
                           std::string("fifo"), std::string("link")})
    EXPECT_EQ(out.find("Help! can't open file " + name), std::string::npos)
        << name << " in " << out;
  std::vector<uint8_t> kept;
  ASSERT_EQ(image_read_file(victim, &kept), 0);
  EXPECT_EQ(kept, bytes_of("keep\n"));
  EXPECT_TRUE(tree_paths(victim_dir).empty());
  EXPECT_TRUE(S_ISFIFO(stat_of(work_ + "/fifo").st_mode));
}

TEST_F(OrbelGetTest, AFailedLocalWriteIsReportedAndNotCounted) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());

  // A file size limit (for everyone, root included) and a full file
  // system; both cut the 700000-byte file short.  The mount needs a
  // private mount namespace, which only some hosts give.
  std::string small = root_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  bool can_mount =
      image_run_command("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " +
                            image_shell_quote(small) + "'",
                        nullptr) == 0;
  struct Case {
    const char* what;
    std::string prefix;
    std::string dir;  // where the copies go
    std::string message;
  } cases[] = {
      {"file size limit", "trap '' XFSZ; ulimit -f 64 && ", ".",
       "File too large"},
      {"full file system",
       "exec unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + small +
           " && exec \"$0\" \"$@\"' ",
       small, "No space left on device"},
  };
  for (const Case& c : cases) {
    if (c.dir == small && !can_mount) continue;
    SCOPED_TRACE(c.what);
    // An earlier copy under the name: the failure must leave it alone.
    if (c.dir == ".") {
      ASSERT_EQ(image_write_file(work_ + "/big.bin", bytes_of("old\n")), 0);
    }
    program_run_result r = run(image,
                               "cd \"" + fs + "\"\nget sub/big.bin " + c.dir +
                                   "/big.bin\nget a.txt\n",
                               c.prefix);
    EXPECT_EQ(r.status, failure_status(image)) << r.err;
    EXPECT_EQ(r.err, "While writing file " + c.dir + "/big.bin : " +
                         c.message + "\n" + c.dir + "/big.bin not stored : " +
                         c.message + "\n");
    // The failed file ends with " failed" and is not counted; the next
    // command copies and counts as usual.
    std::string out = filter_rates(r.out);
    EXPECT_NE(out.find("\n\n\n failed\nTOTAL 0 kb\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("6 bytes (100%) R finished\nTOTAL 0 kb\n"),
              std::string::npos)
        << out;
    // Nothing of the failed copy stays: the earlier file is as it was,
    // and no part of the new one is left beside it.
    if (c.dir == ".") {
      std::vector<uint8_t> kept;
      ASSERT_EQ(image_read_file(work_ + "/big.bin", &kept), 0);
      EXPECT_EQ(kept, bytes_of("old\n"));
      EXPECT_EQ(tree_paths(work_), (std::set<std::string>{"a.txt", "big.bin"}));
    }
  }

  // Outside any limit: a local name that cannot be opened.
  program_run_result r =
      run(image, "cd \"" + fs + "\"\nget a.txt nodir/a.txt\n");
  EXPECT_EQ(filter_rates(r.out),
            "UDF> UDF working directory is     /" + fs + "\n"
            "Current FS working directory " + work_ + "\n"
            "UDF> TOTAL 0 kb\n"
            "UDF> quit\n");
  EXPECT_EQ(r.err, "Help! can't open file nodir/a.txt for output : No such file or "
                   "directory\n");
}

TEST_F(OrbelGetTest, AReadErrorEndsTheFileAsFailed) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());
  // The image cut short 300000 bytes into the data of big.bin: the first
  // piece reads, the second does not.
  std::vector<uint8_t> bytes, big;
  ASSERT_EQ(image_read_file(image, &bytes), 0);
  ASSERT_EQ(image_read_file(src + "/sub/big.bin", &big), 0);
  auto at = std::search(bytes.begin(), bytes.end(), big.begin(),
                        big.begin() + 4096);
  ASSERT_NE(at, bytes.end());
  bytes.resize(static_cast<size_t>(at - bytes.begin()) + 300000);
  ASSERT_EQ(image_write_file(image, bytes), 0);

  // With an earlier copy under the name, and without: neither a part of
  // the file nor a changed earlier one may pass for the file.
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "over an earlier copy" : "new");
    if (earlier) {
      ASSERT_EQ(image_write_file(work_ + "/big.bin", bytes_of("old\n")), 0);
    }
    program_run_result r =
        run(image, "cd \"" + fs + "\"\nget sub/big.bin big.bin\n");
    EXPECT_EQ(r.status, failure_status(image)) << r.err;
    EXPECT_EQ(r.err,
              "\tgot error from read_logvol_sector : Bad address\n"
              "While retrieving file block : Bad address\n"
              "big.bin not stored : Bad address\n");
    EXPECT_NE(filter_rates(r.out).find("UDF> \n\n\n failed\nTOTAL 0 kb\n"),
              std::string::npos)
        << r.out;
    if (earlier) {
      std::vector<uint8_t> kept;
      ASSERT_EQ(image_read_file(work_ + "/big.bin", &kept), 0);
      EXPECT_EQ(kept, bytes_of("old\n"));
      EXPECT_EQ(tree_paths(work_), std::set<std::string>{"big.bin"});
      ASSERT_EQ(unlink((work_ + "/big.bin").c_str()), 0);
    } else {
      EXPECT_TRUE(tree_paths(work_).empty());
    }
  }
}

// Two entries of one directory named s, a file and a directory (only a
// damaged or hostile disc has them): each is listed with its own status,
// and copied with its own contents, the second under s and the CRC mark
// of the name, with a message.
TEST_F(OrbelGetTest, EntriesThatShareANameAreEachListedAndStored) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = root_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/t").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(src + "/s", bytes_of("file\n")), 0);
  ASSERT_EQ(image_write_file(src + "/t/inner.txt", bytes_of("in\n")), 0);
  std::string image = make_genisoimage(src);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(image, &bytes), 0);
  ASSERT_EQ(patch_fids(&bytes, u"t", u"s"), 1);
  ASSERT_EQ(image_write_file(image, bytes), 0);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());
  const uint16_t s_char[] = {'s'};
  char mark[8];
  snprintf(mark, sizeof(mark), "#%04X", udf_unicode_crc(s_char));
  const std::string marked = std::string("s") + mark;

  program_run_result r = run(image, "cd \"" + fs + "\"\nls\nget . x\nmget *\n");
  EXPECT_EQ(r.status, failure_status(image)) << r.err;
  std::string out = filter_rates(r.out);
  EXPECT_NE(out.find("-r--r--r--"), std::string::npos) << out;
  size_t file_line = out.find("             5  s\n");
  size_t dir_line = out.find("dr-xr-xr-x", file_line);
  ASSERT_NE(file_line, std::string::npos) << out;
  ASSERT_NE(dir_line, std::string::npos) << out;
  EXPECT_EQ(out.compare(out.find('\n', dir_line) - 3, 3, "  s"), 0) << out;

  for (const std::string& top : {work_ + "/x", work_}) {
    SCOPED_TRACE(top);
    std::vector<uint8_t> got;
    ASSERT_EQ(image_read_file(top + "/s", &got), 0);
    EXPECT_EQ(got, bytes_of("file\n"));
    ASSERT_EQ(image_read_file(top + "/" + marked + "/inner.txt", &got), 0);
    EXPECT_EQ(got, bytes_of("in\n"));
  }
  EXPECT_EQ(tree_paths(work_ + "/x"),
            (std::set<std::string>{"s", marked, marked + "/inner.txt"}));
  EXPECT_NE(r.err.find("Storing /" + fs + "/s as x/" + marked +
                       " : another entry has its name\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Storing /" + fs + "/s as " + marked +
                       " : another entry has its name\n"),
            std::string::npos)
      << r.err;
}

// Where get and mget store, as sftp does: under the last component of
// the remote path in the current directory (an absolute remote path
// names no local place), into a local directory that is named, or under
// a local name.
TEST_F(OrbelGetTest, StoresWhereSftpWould) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());
  ASSERT_EQ(mkdir((work_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work_ + "/e").c_str(), 0755), 0);

  program_run_result r = run(image, "cd \"" + fs + "\"\n"
                        "get sub/big.bin\n"
                        "get /" + fs + "/a.txt\n"
                        "get a.txt d\n"
                        "get sub d\n"
                        "get \"sub/deep/b c.txt\" e/\n"
                        "get a.txt newname\n"
                        "cd sub\n"
                        "mget ../a.txt deep\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> want = {
      "big.bin", "a.txt", "d", "d/a.txt", "d/sub", "d/sub/big.bin",
      "d/sub/empty", "d/sub/deep", "d/sub/deep/b c.txt", "e", "e/b c.txt",
      "newname", "deep", "deep/b c.txt"};
  // The second a.txt (by mget) replaces the first.
  EXPECT_EQ(tree_paths(work_), want);
  std::vector<uint8_t> got;
  ASSERT_EQ(image_read_file(work_ + "/newname", &got), 0);
  EXPECT_EQ(got, bytes_of("hello\n"));
  ASSERT_EQ(image_read_file(work_ + "/e/b c.txt", &got), 0);
  EXPECT_EQ(got, bytes_of("x\n"));
  expect_same_tree(src + "/sub", work_ + "/d/sub");
  EXPECT_EQ(r.err, "") << r.err;
}

// mget takes shell patterns for the last component of a name, matched
// against the entries of its directory; a pattern that matches nothing
// is a name, and is an error when there is none.
TEST_F(OrbelGetTest, MgetMatchesPatterns) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  ASSERT_EQ(image_write_file(src + "/[x]", bytes_of("brackets\n")), 0);
  ASSERT_EQ(image_write_file(src + "/.hidden.txt", bytes_of("h\n")), 0);
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());

  struct Case {
    std::string words;
    std::string tried;  // the trying lines
    std::set<std::string> stored;
    std::string err;
  } cases[] = {
      {"*.txt", "0: mget trying /" + fs + "/a.txt\n", {"a.txt"}, ""},
      {".*.txt", "0: mget trying /" + fs + "/.hidden.txt\n", {".hidden.txt"},
       ""},
      {"sub/*e* a.tx?",
       "0: mget trying /" + fs + "/sub/deep\n"
       "0: mget trying /" + fs + "/sub/empty\n"
       "0: mget trying /" + fs + "/a.txt\n",
       {"deep", "deep/b c.txt", "empty", "a.txt"}, ""},
      // "[x]" matches no entry x: the name itself.
      {"\"[x]\"", "0: mget trying /" + fs + "/[x]\n", {"[x]"}, ""},
      {"*.none a.txt", "2: mget trying /" + fs + "/*.none\n", {},
       "*.none : no entry matches\n"},
      {"nodir/*", "2: mget trying /" + fs + "/nodir/*\n", {},
       "nodir/* : No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    ASSERT_EQ(image_run_command("rm -rf " + image_shell_quote(work_) +
                                    " && mkdir " + image_shell_quote(work_),
                                nullptr),
              0);
    program_run_result r =
        run(image, "cd \"" + fs + "\"\nmget " + c.words + "\n");
    EXPECT_EQ(r.status, c.err.empty() ? 0 : failure_status(image));
    EXPECT_EQ(r.err, c.err);
    std::string tried;
    std::string out = r.out;
    for (size_t at = 0; (at = out.find(": mget trying ", at)) != std::string::npos;
         at++) {
      size_t from = out.rfind('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      if (out.compare(from, 5, "UDF> ") == 0) from += 5;
      tried += out.substr(from, out.find('\n', at) + 1 - from);
    }
    EXPECT_EQ(tried, c.tried) << r.out;
    EXPECT_EQ(tree_paths(work_), c.stored);
  }
}

// ls -l: the listing with the modification date as ls -l shows it, the
// time of day for the last six months, else the year.
TEST_F(OrbelGetTest, LsLongShowsTheModificationDate) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = make_source();
  time_t recent = time(nullptr) - 3600;
  set_mtime(src + "/sub/empty", recent, 0);
  set_mtime(src + "/sub", 1300000000, 0);
  std::string image = make_genisoimage(src);
  std::string fs = fileset(image);
  ASSERT_FALSE(fs.empty());
  char when[32];
  struct tm tm;
  ASSERT_NE(gmtime_r(&recent, &tm), nullptr);
  ASSERT_GT(strftime(when, sizeof(when), "%b %e %H:%M", &tm), 0u);

  program_run_result r = run(image,
                             "cd \"" + fs +
                                 "\"\nls -l a.txt\nls -l sub\n"
                                 "ls -l a b\nls a.txt\n",
                             "TZ=UTC0 ");
  EXPECT_EQ(r.status, failure_status(image)) << r.err;
  std::string out = r.out;
  // a.txt: 2017-07-14 02:40 UTC; sub/empty an hour ago.
  EXPECT_NE(out.find("UDF> -r--r--r--     -1     -1             6  "
                     "Jul 14  2017  a.txt\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("             0  " + std::string(when) + "  empty\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Directory listing of sub\n"), std::string::npos) << out;
  EXPECT_NE(r.err.find("Syntax: ls [file | dir]\n"), std::string::npos)
      << r.err;
  // Plain ls is as it was.
  EXPECT_NE(out.find("UDF> -r--r--r--     -1     -1             6  a.txt\n"),
            std::string::npos)
      << out;
}

}  // namespace
