// The formatter run as a program: its usage errors, argument checks,
// image creation rules, and the layout it writes, read back sector by
// sector from the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/drive_run.h"
#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"

namespace {

const std::string kMekstow = PROGRAMS_BINARY_DIR "/mekstow/mekstow";

const char kUsage[] =
    "Creates a filingsystem on file or a formatted disc\n"
    "-S volsetname     use `volsetname as volume set name'\n"
    "-P primaryname    use `primaryname' as primary volume name\n"
    "-L volumename     use `volumename' as logical volume name (discname)\n"
    "-v volumenumber   when part of a set use this volumenumber\n"
    "-m volumenumber   maximum volumenumber in this set\n"
    "-2                alter descriptor version number (default 3)\n"
    "-r REVISION       UDF revision: 1.50 (the same as -2), 2.01 (the\n"
    "                  default), 2.50 or 2.60 (with a metadata partition)\n"
    "-s numsect        create image with number of sectors (file only)\n"
    "-b blocksize      use alternative sectorsize; use only on files/discs\n"
    "-B mult           multiplier for logical sectors (NON-standard!!)\n"
    "-u level          UDF system verbose level\n"
    "-D                debug/verbose SCSI command errors\n"
    "-F                format even a device that holds a file system\n"
    "-h, --help        print this usage and exit\n"
    "--version         print the version and exit\n"
    "use `dd if=/dev/zero bs=64k of=discimage.cd count=...` to create a new "
    "discfile. `count` must be >= 19 (about 1.2Mb)\n"
    "or use the `-b' and `-s' flags to create a new discfile. blocksize "
    "needs to be a multiple of 512\n";

const char kNoLogvol[] =
    "mekstow: no logical volume name given (-L): the result holds no file "
    "system, only empty volume structures; nothing can be stored on it\n";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    n++;
  return n;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A sector-by-sector view of an image on disc.
class image_file {
 public:
  image_file(const std::string& path, uint32_t sector_size)
      : ss_(sector_size) {
    fd_ = open(path.c_str(), O_RDONLY);
  }
  ~image_file() {
    if (fd_ >= 0) close(fd_);
  }
  // Sector n (zeros when it cannot be read).
  std::vector<uint8_t> sector(uint64_t n) const {
    std::vector<uint8_t> buf(ss_);
    if (fd_ >= 0) {
      ssize_t got = pread(fd_, buf.data(), ss_, static_cast<off_t>(n * ss_));
      (void)got;
    }
    return buf;
  }

 private:
  int fd_ = -1;
  uint32_t ss_;
};

std::string ident(std::span<const uint8_t> b, size_t off, size_t len) {
  std::string s;
  for (size_t i = 0; i < len && off + i < b.size(); i++)
    if (b[off + i]) s += static_cast<char>(b[off + i]);
  return s;
}

// The 8-bit text of a dstring field of `size` bytes at `off`.
std::string dstring(std::span<const uint8_t> b, size_t off, size_t size) {
  if (off + size > b.size() || b[off] != 8) return "";
  size_t n = b[off + size - 1];
  return n ? ident(b, off + 1, n - 1) : "";
}

// A descriptor with a good tag (checksum and CRC), its identifier and its
// own location.
::testing::AssertionResult is_descriptor(std::span<const uint8_t> b,
                                         uint16_t id, uint32_t loc) {
  if (udf_check_tag_id(b, id) != 0)
    return ::testing::AssertionFailure()
           << "tag " << udf_tag_id(b) << ", expected " << id;
  if (udf_check_tag_crc(b) != 0)
    return ::testing::AssertionFailure() << "bad CRC";
  if (udf_tag_loc(b) != loc)
    return ::testing::AssertionFailure()
           << "tag location " << udf_tag_loc(b) << ", expected " << loc;
  return ::testing::AssertionSuccess();
}

class MekstowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    image_ = dir_.path() + "/disc.img";
  }

  // Runs mekstow with `args` (already quoted) and the image last.
  program_run_result run(const std::string& args, bool with_image = true) {
    return program_run_args(
        kMekstow, args + (with_image ? " " + image_shell_quote(image_) : ""));
  }

  // Sectors per packet an image file in the test directory gets: the
  // file system's preferred I/O size over the sector size.
  uint32_t packet_sectors(uint32_t sector_size) {
    std::string probe = dir_.path() + "/probe";
    EXPECT_EQ(image_write_file(probe, {}), 0);
    struct stat st;
    EXPECT_EQ(stat(probe.c_str(), &st), 0);
    unlink(probe.c_str());
    return static_cast<uint32_t>(st.st_blksize) / sector_size;
  }

  image_temp_dir dir_;
  std::string image_;
};

TEST_F(MekstowTest, UsageErrors) {
  const struct {
    const char* args;
    bool with_image;
  } cases[] = {
      {"", false},                 // no arguments at all
      {"-x", true},                // an option not in the option string
      {"-L vol", false},           // no device after the options
      {"-s", false},               // an option without its argument
      {"-s 12x -b 2048", true},    // not a decimal number
      {"-s -1 -b 2048", true},     // out of range
      {"-v 70000 -m 70000", true}, // beyond a 16-bit volume number
      {"--helpme", true},          // a long option it does not have
      {"--version=2", true},       // --version takes no argument
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    program_run_result r = run(c.args, c.with_image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage " + kMekstow + " [options] devicename\n" + kUsage);
    EXPECT_FALSE(exists(image_));
  }
}

TEST_F(MekstowTest, HelpAndVersionGoToStandardOutput) {
  const std::string version =
      std::string("mekstow (Lanterform UDF toolkit) ") + UDF_TOOLKIT_VERSION +
      "\n";
  const struct {
    const char* args;
    std::string out;
  } cases[] = {
      {"--help", "Usage " + kMekstow + " [options] devicename\n" + kUsage},
      {"-h", "Usage " + kMekstow + " [options] devicename\n" + kUsage},
      // Wherever it stands, and before anything is opened or made.
      {"-L vol -s 1000 -b 2048 --help",
       "Usage " + kMekstow + " [options] devicename\n" + kUsage},
      {"--version", version},
      {"-L vol --version", version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    program_run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(image_));
  }
}

TEST_F(MekstowTest, VolumeNumberOutOfBoundsIsRefused) {
  std::vector<uint8_t> before(1000 * 2048, 0xA5);
  ASSERT_EQ(image_write_file(image_, before), 0);
  for (const char* args : {"-L vol -v 2 -m 1", "-L vol -v 0"}) {
    SCOPED_TRACE(args);
    program_run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid volume seqence number or out of bounds\n");
    EXPECT_EQ(r.out, "");
  }
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  EXPECT_EQ(after, before);
}

TEST_F(MekstowTest, ImageIsCreatedOnlyWithBothSizeAndBlockSize) {
  // One of the two: the missing file stays missing, and the failed open
  // is reported once, with its cause.
  const std::string no_file =
      "Failure to open device or file: No such file or directory\n";
  for (const char* args : {"-L vol -s 1000", "-L vol -b 2048"}) {
    SCOPED_TRACE(args);
    program_run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.err, no_file), 1u) << r.err;
    EXPECT_NE(r.err.find("Can't open my device; bailing out : No such "
                         "file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Creating new disc image"), std::string::npos);
    EXPECT_FALSE(exists(image_));
  }
  // A geometry the library refuses leaves no half-made image behind.
  program_run_result small = run("-L vol -s 299 -b 2048");
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.err.find("Creating new disc image\n"), 0u) << small.err;
  EXPECT_NE(small.err.find("Disc size too small to put an UDF filingsystem "
                           "on\n"),
            std::string::npos)
      << small.err;
  EXPECT_FALSE(exists(image_));
  // So does a disc the format refuses.
  program_run_result refused = run("-L vol -s 581 -b 2048");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Too small a disc to be formatted with the UDF "
                             "filingsystem\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(exists(image_));
  // A file that cannot be made is reported with the real cause.
  program_run_result nowhere = run("-L vol -s 1000 -b 2048 " +
                               image_shell_quote(dir_.path() + "/no/disc.img"),
                                   false);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "Can't open my device; bailing out : No such file "
                         "or directory\n");

  program_run_result r = run("-L vol -s 1000 -b 2048");
  EXPECT_EQ(r.status, 0) << r.err;
  // The file to be made is not opened first: no failure is reported.
  EXPECT_EQ(r.err, "Creating new disc image\n");
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000 * 2048);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
}

TEST_F(MekstowTest, ExistingImageIsFormattedInPlaceOrLeftAlone) {
  std::vector<uint8_t> before(1000 * 2048, 0x5A);
  ASSERT_EQ(image_write_file(image_, before), 0);

  // A size that does not match the file is refused before anything is
  // written.
  program_run_result wrong = run("-L vol -s 999 -b 2048");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("Size of image file is not equal to specified "
                           "size parameters\n"),
            std::string::npos)
      << wrong.err;
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  EXPECT_EQ(after, before);

  // -B only says it does nothing; -D asks for SCSI details (none here).
  program_run_result r = run("-B 4 -D -L vol");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("-B option to set logvol multiplier temporarely "
                       "disabled\nOpening device " +
                       image_ + "\n\n"),
            0u)
      << r.out;
  EXPECT_EQ(r.err.find("Creating new disc image"), std::string::npos);
  ASSERT_EQ(image_read_file(image_, &after), 0);
  EXPECT_EQ(after.size(), before.size());
  image_file img(image_, 2048);
  EXPECT_TRUE(is_descriptor(img.sector(256), TAGID_AVDP, 256));
  EXPECT_TRUE(is_descriptor(img.sector(999), TAGID_AVDP, 999));
  // Sectors the format does not write keep what they held.
  EXPECT_EQ(img.sector(900), std::vector<uint8_t>(2048, 0x5A));
}

// Images of 2000 sectors of 2048 bytes that hold something already.
struct HeldCase {
  const char* name;
  const char* held;  // as mekstow names it
  // Writes the image at `path`; false to skip the case.
  bool (*make)(const std::string& path);
};

// A zero image with `bytes` at `offset`.
bool image_with(const std::string& path, size_t offset,
                const std::string& bytes) {
  std::vector<uint8_t> image(2000 * 2048);
  std::copy(bytes.begin(), bytes.end(), image.begin() + offset);
  return image_write_file(path, image) == 0;
}

const HeldCase kHeld[] = {
    {"mekstow", "a UDF file system",
     [](const std::string& path) {
       std::string log;
       return image_make_mekstow(path, "-L old -b 2048", 2000, &log) == 0;
     }},
    {"mkudffs", "a UDF file system",
     [](const std::string& path) {
       if (image_find_tool("mkudffs").empty()) return false;
       std::string log;
       return image_make_mkudffs(path, "--media-type=hd --blocksize=2048",
                                 2000, &log) == 0;
     }},
    // A UDF volume whose recognition sequence is gone: its anchor tells.
    {"anchor only", "a UDF file system",
     [](const std::string& path) {
       std::vector<uint8_t> avdp;
       if (udf_create_empty_anchor(2048, 3, 257, 289, 32, &avdp)) return false;
       udf_set_tag_loc(avdp, 256);
       udf_set_tag_crc(avdp);
       std::string bytes(avdp.begin(), avdp.end());
       return image_with(path, 256 * 2048, bytes);
     }},
    {"ISO 9660", "an ISO 9660 file system",
     [](const std::string& path) {
       return image_with(path, 32768, std::string("\x01" "CD001\x01", 7));
     }},
    {"ext4", "an ext2/ext3/ext4 file system",
     [](const std::string& path) {
       return image_with(path, 1024 + 56, "\x53\xEF");
     }},
    {"partition table", "a DOS partition table",
     [](const std::string& path) {
       std::string mbr(66, '\0');
       mbr[4] = 0x83;  // the first entry: a Linux partition
       mbr[64] = 0x55;
       mbr[65] = static_cast<char>(0xAA);
       return image_with(path, 446, mbr);
     }},
};

TEST_F(MekstowTest, WhatADeviceHoldsIsFormattedFromAScriptOnlyWithForce) {
  for (const HeldCase& c : kHeld) {
    SCOPED_TRACE(c.name);
    unlink(image_.c_str());
    if (!c.make(image_)) {
      std::cout << "[ SKIPPED  ] " << c.name << "\n";
      continue;
    }
    std::vector<uint8_t> before, after;
    ASSERT_EQ(image_read_file(image_, &before), 0);
    // Also when the size given for a new image matches the file: an
    // existing file is never taken for a new one.
    for (const char* args : {"-L new", "-L new -s 2000 -b 2048"}) {
      SCOPED_TRACE(args);
      program_run_result r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "mekstow: " + image_ + " holds " + c.held +
                           "; not formatting it (-F formats it anyway)\n");
      EXPECT_EQ(r.out.find("Creating a filingsystem"), std::string::npos)
          << r.out;
      ASSERT_EQ(image_read_file(image_, &after), 0);
      EXPECT_TRUE(after == before);
    }
    program_run_result forced = run("-F -L new");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.err, "");
    image_file img(image_, 2048);
    EXPECT_TRUE(is_descriptor(img.sector(260), TAGID_LVD, 260));
    EXPECT_EQ(dstring(img.sector(260), LVD_OFF_LV_ID, LVD_LV_ID_SIZE), "new");
  }
}

// Runs mekstow with `args` on a pseudo-terminal, answers its question
// (when it asks one: *asked) with `answer`, and returns its exit status
// (-1 when it did not end within ten seconds and was killed); *seen gets
// what it printed.
int run_on_terminal(const std::vector<std::string>& args,
                    const std::string& answer, std::string* seen,
                    bool* asked) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kMekstow.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kMekstow.c_str(), argv.data());
    _exit(127);
  }
  // Reads until `want` has appeared, or the program's end, for at most
  // ten seconds.
  auto wait_for = [&](const std::string& want) {
    for (int i = 0; i < 100 && seen->find(want) == std::string::npos; i++) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen->append(buf, static_cast<size_t>(n));
    }
    return seen->find(want) != std::string::npos;
  };
  *asked = wait_for("Format it anyway? (y/N) ");
  if (*asked) {
    EXPECT_EQ(write(master, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
  }
  wait_for("\x01");  // everything until it closes the terminal
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 100 && done == 0; i++) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(100000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  if (done != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(MekstowTest, OnATerminalWhatADeviceHoldsIsFormattedWhenTheUserSaysSo) {
  program_run_result first = run("-L old -s 2000 -b 2048");
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<uint8_t> before, after;
  ASSERT_EQ(image_read_file(image_, &before), 0);
  const std::string question = image_ + " holds a UDF file system.\r\n"
                               "Formatting it destroys what it holds. "
                               "Format it anyway? (y/N) ";
  const struct {
    const char* answer;
    bool formatted;
  } cases[] = {
      {"\n", false},
      {"n\n", false},
      {"yesterday\n", false},
      {"\x04", false},  // the end of the input
      {"y\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
    std::string seen;
    bool asked = false;
    int status = run_on_terminal({"-L", "new", image_}, c.answer, &seen,
                                 &asked);
    EXPECT_TRUE(asked);
    EXPECT_NE(seen.find(question), std::string::npos) << seen;
    ASSERT_EQ(image_read_file(image_, &after), 0);
    if (c.formatted) {
      EXPECT_EQ(status, 0) << seen;
      EXPECT_NE(seen.find("Creating a filingsystem"), std::string::npos)
          << seen;
      image_file img(image_, 2048);
      EXPECT_EQ(dstring(img.sector(260), LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                "new");
    } else {
      EXPECT_EQ(status, 1) << seen;
      EXPECT_NE(seen.find("Not formatted\r\n"), std::string::npos) << seen;
      EXPECT_TRUE(after == before);
    }
  }
  // With -F nothing is asked; nor about a new image made by this run.
  const struct {
    std::string target;
    const char* force;
  } quiet[] = {{image_, "-F"}, {dir_.path() + "/new.img", "-D"}};
  for (const auto& q : quiet) {
    SCOPED_TRACE(q.target);
    std::string seen;
    bool asked = true;
    EXPECT_EQ(run_on_terminal({q.force, "-L", "other", "-s", "2000", "-b",
                               "2048", q.target},
                              "", &seen, &asked),
              0)
        << seen;
    EXPECT_FALSE(asked) << seen;
    EXPECT_NE(seen.find("Closing disc"), std::string::npos) << seen;
  }
}

TEST_F(MekstowTest, LayoutOf100000SectorsWithALogicalVolume) {
  if (packet_sectors(2048) > 16) GTEST_SKIP() << "preferred I/O above 32 KiB";
  program_run_result r = run("-S set -P pri -L vol -s 100000 -b 2048");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Creating a filingsystem on a recordable rewritable "
                       "CD-RW or DVD+RW/DVD-RW or fixed length file\n"
                       "Free unallocated space on this volume 203599872\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Closing disc\n"), std::string::npos);
  EXPECT_EQ(r.err.find(kNoLogvol), std::string::npos);

  image_file img(image_, 2048);
  for (uint32_t at : {256u, 99743u, 99999u}) {
    SCOPED_TRACE(at);
    auto avdp = img.sector(at);
    ASSERT_TRUE(is_descriptor(avdp, TAGID_AVDP, at));
    EXPECT_EQ(get_le32(avdp, AVDP_OFF_MAIN_VDS), 32u * 2048);
    EXPECT_EQ(get_le32(avdp, AVDP_OFF_MAIN_VDS + 4), 257u);
    EXPECT_EQ(get_le32(avdp, AVDP_OFF_RESERVE_VDS), 32u * 2048);
    EXPECT_EQ(get_le32(avdp, AVDP_OFF_RESERVE_VDS + 4), 99744u);
  }
  for (uint32_t base : {257u, 99744u}) {
    SCOPED_TRACE(base);
    auto pvd = img.sector(base);
    EXPECT_TRUE(is_descriptor(pvd, TAGID_PVD, base));
    EXPECT_EQ(dstring(pvd, PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_SIZE), "set");
    EXPECT_EQ(dstring(pvd, PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE), "pri");
    auto pd = img.sector(base + 1);
    EXPECT_TRUE(is_descriptor(pd, TAGID_PD, base + 1));
    EXPECT_EQ(get_le32(pd, PD_OFF_START), 321u);
    EXPECT_EQ(get_le32(pd, PD_OFF_LENGTH), 99421u);
    EXPECT_EQ(get_le32(pd, PD_OFF_ACCESS_TYPE), UDF_ACCESS_OVERWRITABLE);
    EXPECT_EQ(get_le32(pd, PD_OFF_UNALLOC_BITMAP), 7u * 2048);
    EXPECT_EQ(get_le32(pd, PD_OFF_UNALLOC_BITMAP + 4), 0u);
    EXPECT_TRUE(is_descriptor(img.sector(base + 2), TAGID_USD, base + 2));
    auto lvd = img.sector(base + 3);
    EXPECT_TRUE(is_descriptor(lvd, TAGID_LVD, base + 3));
    EXPECT_EQ(get_le32(lvd, LVD_OFF_LB_SIZE), 2048u);
    EXPECT_EQ(get_le32(lvd, LVD_OFF_INTEGRITY_LEN), 32u * 2048);
    EXPECT_EQ(get_le32(lvd, LVD_OFF_INTEGRITY_LOC), 289u);
    EXPECT_EQ(get_le32(lvd, LVD_OFF_NUM_PART_MAPS), 1u);
    // The file set descriptor: the first block after the 7-block bitmap.
    udf_ad fsd_ext = udf_get_long_ad(lvd, LVD_OFF_FSD_LOC);
    EXPECT_EQ(fsd_ext.len, 2048u);
    EXPECT_EQ(fsd_ext.lb_num, 7u);
    EXPECT_EQ(fsd_ext.part, 0u);
    EXPECT_TRUE(is_descriptor(img.sector(base + 4), TAGID_IUVD, base + 4));
    EXPECT_TRUE(is_descriptor(img.sector(base + 5), TAGID_TD, base + 5));
  }
  auto fsd = img.sector(321 + 7);
  ASSERT_TRUE(is_descriptor(fsd, TAGID_FSD, 7));
  EXPECT_EQ(dstring(fsd, FSD_OFF_FILESET_ID, FSD_FILESET_ID_SIZE), "fileset");
  EXPECT_EQ(dstring(fsd, FSD_OFF_LV_ID, FSD_LV_ID_SIZE), "vol");
  udf_ad root = udf_get_long_ad(fsd, FSD_OFF_ROOT_ICB);
  EXPECT_EQ(root.len, 2048u);
  EXPECT_EQ(root.lb_num, 8u);

  // What the dismount's sync wrote: a closed LVID with a TD after it,
  // the bitmap at partition block 0 (blocks 0 to 8 in use: the bitmap,
  // the FSD and the root's entry) and the root's entry, a directory with
  // its parent FID embedded, naming itself.
  auto lvid = img.sector(289);
  EXPECT_TRUE(is_descriptor(lvid, TAGID_LVID, 289));
  EXPECT_EQ(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE), UDF_INTEGRITY_CLOSED);
  EXPECT_TRUE(is_descriptor(img.sector(290), TAGID_TD, 290));
  EXPECT_EQ(udf_tag_id(img.sector(291)), 0);
  auto sbd = img.sector(321);
  ASSERT_TRUE(is_descriptor(sbd, TAGID_SBD, 0));
  EXPECT_EQ(get_le32(sbd, SBD_OFF_NUM_BITS), 99421u);
  EXPECT_EQ(sbd[SBD_OFF_BITMAP], 0x00);
  EXPECT_EQ(sbd[SBD_OFF_BITMAP + 1], 0xFE);
  EXPECT_EQ(sbd[SBD_OFF_BITMAP + 2], 0xFF);
  auto fe = img.sector(321 + 8);
  ASSERT_TRUE(is_descriptor(fe, TAGID_EFE, 8));
  EXPECT_EQ(fe[ICB_TAG_OFF + ICB_OFF_FILE_TYPE], UDF_ICB_FILETYPE_DIRECTORY);
  EXPECT_EQ(get_le16(fe, EFE_OFF_LINK_COUNT), 1u);
  ASSERT_EQ(get_le32(fe, EFE_OFF_L_AD), 40u);
  std::span<const uint8_t> fid(fe.data() + EFE_FIXED_SIZE, 40);
  EXPECT_EQ(udf_check_tag_id(fid, TAGID_FID), 0);
  EXPECT_EQ(udf_check_tag_crc(fid), 0);
  EXPECT_EQ(fid[FID_OFF_CHARACTERISTICS], UDF_FID_DIRECTORY | UDF_FID_PARENT);
  EXPECT_EQ(udf_get_long_ad(fid, FID_OFF_ICB).lb_num, 8u);
}

TEST_F(MekstowTest, LayoutOf100000SectorsWithoutALogicalVolume) {
  if (packet_sectors(2048) > 16) GTEST_SKIP() << "preferred I/O above 32 KiB";
  program_run_result r = run("-s 100000 -b 2048");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kNoLogvol), 0u) << r.err;
  EXPECT_NE(r.out.find("Free unallocated space on this volume 203665408\n"),
            std::string::npos)
      << r.out;

  image_file img(image_, 2048);
  for (uint32_t base : {257u, 99744u}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(is_descriptor(img.sector(base), TAGID_PVD, base));
    auto pd = img.sector(base + 1);
    EXPECT_TRUE(is_descriptor(pd, TAGID_PD, base + 1));
    EXPECT_EQ(get_le32(pd, PD_OFF_START), 289u);
    EXPECT_EQ(get_le32(pd, PD_OFF_LENGTH), 99453u);
    EXPECT_TRUE(is_descriptor(img.sector(base + 2), TAGID_USD, base + 2));
    EXPECT_TRUE(is_descriptor(img.sector(base + 3), TAGID_TD, base + 3));
    EXPECT_EQ(udf_tag_id(img.sector(base + 4)), 0);
  }
  // Nothing was written into the partition: no file set, no bitmap.
  for (uint32_t s = 289; s < 310; s++) EXPECT_EQ(udf_tag_id(img.sector(s)), 0);
}

TEST_F(MekstowTest, SmallImagesAtTheEdge) {
  const struct {
    uint32_t sectors;
    const char* args;
    bool refused;
    uint32_t part_length;
  } cases[] = {
      {576, "", true, 0},        // dd of 18 x 64 KiB
      {578, "", false, 31},      // the last sector is 577
      {608, "", false, 61},      // 19 x 64 KiB, the size the usage names
      {581, "-L vol", true, 0},  // no room for the file set and the root
      {582, "-L vol", false, 3},
      {608, "-L vol", false, 29},
  };
  const std::string udfinfo = image_find_tool("udfinfo");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " " << c.args);
    std::vector<uint8_t> zero(size_t{c.sectors} * 2048);
    ASSERT_EQ(image_write_file(image_, zero), 0);
    program_run_result r = run(c.args);
    std::vector<uint8_t> after;
    ASSERT_EQ(image_read_file(image_, &after), 0);
    EXPECT_NE(r.out.find("Closing disc\n"), std::string::npos);
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Too small a disc to be formatted with the UDF "
                           "filingsystem\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(after, zero);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    image_file img(image_, 2048);
    // Both sequences, the reserve one right after the anchor at E - 257.
    for (uint32_t base : {257u, c.sectors - 256}) {
      auto pd = img.sector(base + 1);
      EXPECT_TRUE(is_descriptor(pd, TAGID_PD, base + 1));
      EXPECT_EQ(get_le32(pd, PD_OFF_LENGTH), c.part_length);
    }
    EXPECT_TRUE(is_descriptor(img.sector(c.sectors - 257), TAGID_AVDP,
                              c.sectors - 257));
    if (std::string(c.args).empty()) continue;

    // The smallest volumes mount, here and in udfinfo, closed and empty.
    std::string out;
    EXPECT_EQ(image_run_command(image_shell_quote(PROGRAMS_BINARY_DIR
                                                  "/tollary/tollary") +
                                    " -u 0 -t " + image_shell_quote(image_),
                                &out),
              0)
        << out;
    EXPECT_NE(out.find("Directory tree of mount point"), std::string::npos)
        << out;
    if (udfinfo.empty()) continue;
    image_udfinfo_report kv = image_udfinfo(image_);
    EXPECT_EQ(kv.status, 0) << kv.text;
    EXPECT_EQ(kv["label"], "vol");
    EXPECT_EQ(kv["integrity"], "closed");
    EXPECT_EQ(kv["freeblocks"], std::to_string(c.part_length - 3));
  }
}

TEST_F(MekstowTest, DescriptorVersionTwoAndThree) {
  const struct {
    const char* args;
    const char* nsr;
    const char* contents;
    uint16_t revision;
  } cases[] = {
      {"-2 -L vol", "NSR02", "+NSR02", 0x0150},
      {"-L vol", "NSR03", "+NSR03", 0x0201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    unlink(image_.c_str());
    program_run_result r = run(std::string(c.args) + " -s 2000 -b 2048");
    ASSERT_EQ(r.status, 0) << r.err;
    image_file img(image_, 2048);
    EXPECT_EQ(ident(img.sector(16), VRS_OFF_ID, VRS_ID_SIZE), "BEA01");
    EXPECT_EQ(ident(img.sector(17), VRS_OFF_ID, VRS_ID_SIZE), c.nsr);
    EXPECT_EQ(ident(img.sector(18), VRS_OFF_ID, VRS_ID_SIZE), "TEA01");
    for (uint32_t s = 19; s < 22; s++) EXPECT_EQ(img.sector(s)[1], 0);
    auto pd = img.sector(258);
    EXPECT_EQ(ident(pd, size_t{PD_OFF_CONTENTS} + REGID_OFF_ID, UDF_REGID_ID_SIZE), c.contents);
    auto lvd = img.sector(260);
    EXPECT_EQ(get_le16(lvd, LVD_OFF_UDF_REVISION), c.revision);
    EXPECT_EQ(get_le16(img.sector(261), IUVD_OFF_UDF_REVISION), c.revision);
    udf_ad fsd_ext = udf_get_long_ad(lvd, LVD_OFF_FSD_LOC);
    auto fsd = img.sector(321 + fsd_ext.lb_num);
    ASSERT_TRUE(is_descriptor(fsd, TAGID_FSD, fsd_ext.lb_num));
    EXPECT_EQ(get_le16(fsd, FSD_OFF_UDF_REVISION), c.revision);
    EXPECT_EQ(udf_tag_version(fsd), c.revision == 0x0150 ? 2 : 3);
  }
}

TEST_F(MekstowTest, RecognitionSequenceOf512ByteSectors) {
  // A file full of ones, formatted in place: the 24 sectors from 64 on
  // are zeroed before the three descriptors are written.
  ASSERT_EQ(image_write_file(image_, std::vector<uint8_t>(8000 * 512, 0xFF)),
            0);
  program_run_result r = run("-L vol -b 512");
  ASSERT_EQ(r.status, 0) << r.err;
  image_file img(image_, 512);
  EXPECT_EQ(img.sector(63), std::vector<uint8_t>(512, 0xFF));
  EXPECT_EQ(img.sector(88), std::vector<uint8_t>(512, 0xFF));
  for (uint32_t s = 64; s < 88; s++) {
    SCOPED_TRACE(s);
    auto b = img.sector(s);
    std::string id = ident(b, VRS_OFF_ID, VRS_ID_SIZE);
    if (s == 64) EXPECT_EQ(id, "BEA01");
    else if (s == 68) EXPECT_EQ(id, "NSR03");
    else if (s == 72) EXPECT_EQ(id, "TEA01");
    else EXPECT_EQ(b, std::vector<uint8_t>(512, 0));
    if (s == 64 || s == 68 || s == 72) {
      EXPECT_EQ(b[VRS_OFF_TYPE], 0);
      EXPECT_EQ(b[VRS_OFF_VERSION], 1);
    }
  }
  EXPECT_TRUE(is_descriptor(img.sector(256), TAGID_AVDP, 256));
  EXPECT_TRUE(is_descriptor(img.sector(7999), TAGID_AVDP, 7999));
}

TEST_F(MekstowTest, IndependentToolsReadEveryKindOfImage) {
  std::string udfinfo = image_find_tool("udfinfo");
  std::string sevenzip = image_find_tool("7zz");
  if (udfinfo.empty() || sevenzip.empty())
    GTEST_SKIP() << "udfinfo or 7zz missing (tools/install-deps)";
  // How 7-Zip takes an image.  It opens no UDF of 4096-byte sectors (not
  // even mkudffs's).  It looks for the closing anchor only near the last
  // structure it read: the reserve sequence at the end of the volume
  // leads it there, however large and empty the volume.
  enum { kClean, kNotRead };
  const struct {
    uint32_t sector_size;
    uint32_t sectors;
    bool version2;
    int sevenzip;
  } cases[] = {
      {512, 1200, false, kClean},
      {512, 1200, true, kClean},
      {2048, 1000, false, kClean},
      {2048, 1000, true, kClean},
      {4096, 700, false, kNotRead},
      {4096, 700, true, kNotRead},
      // 5 GiB, sparse: a partition of more than 2^32 bytes.
      {2048, 5u << 19, false, kClean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sectors << " x " << c.sector_size
                                    << (c.version2 ? " -2" : ""));
    unlink(image_.c_str());
    program_run_result r = run(std::string(c.version2 ? "-2 " : "") +
                               "-S vset -P pvol -L Label -s " +
                               std::to_string(c.sectors) + " -b " +
                               std::to_string(c.sector_size));
    ASSERT_EQ(r.status, 0) << r.err;

    // The layout the format chose, for the block counts.
    uint32_t p = packet_sectors(c.sector_size);
    uint32_t seq = std::max(p, 32u), integrity = std::max(2 * p, 32u);
    uint32_t tail = seq <= 255 ? c.sectors - 257 : c.sectors - 257 - seq;
    uint32_t part_length = tail - 1 - (seq + 257 + integrity);
    uint32_t bitmap_blocks =
        (24 + (part_length + 7) / 8 + c.sector_size - 1) / c.sector_size;
    uint32_t used = bitmap_blocks + 2;  // the bitmap, the FSD, the root

    std::string out;
    image_udfinfo_report kv = image_udfinfo(image_);
    EXPECT_EQ(kv.status, 0) << kv.text;
    EXPECT_EQ(kv.text.find("Warning"), std::string::npos) << kv.text;
    EXPECT_EQ(kv["label"], "Label");
    EXPECT_EQ(kv["vid"], "pvol");
    EXPECT_EQ(kv["fullvsid"], "vset");
    EXPECT_EQ(kv["fsid"], "fileset");
    EXPECT_EQ(kv["blocksize"], std::to_string(c.sector_size));
    EXPECT_EQ(kv["blocks"], std::to_string(c.sectors));
    EXPECT_EQ(kv["usedblocks"], std::to_string(used));
    EXPECT_EQ(kv["freeblocks"], std::to_string(part_length - used));
    EXPECT_EQ(kv["numfiles"], "0");
    EXPECT_EQ(kv["numdirs"], "1");
    EXPECT_EQ(kv["udfwriterev"], c.version2 ? "1.50" : "2.01");
    EXPECT_EQ(kv["integrity"], "closed");
    EXPECT_EQ(kv["accesstype"], "overwritable");

    int status = image_run_command(
        image_shell_quote(sevenzip) + " l " + image_shell_quote(image_), &out);
    if (c.sevenzip == kNotRead) {
      EXPECT_NE(out.find("Cannot open the file as archive"), std::string::npos)
          << out;
      continue;
    }
    // The listing: a UDF volume with its file set and an empty root.
    EXPECT_NE(out.find("Type = Udf\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LogicalVolumeId: Label\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Id: fileset\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 files\n"), std::string::npos) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  }
}

// 7-Zip tests and extracts images of 40 and 400 MiB cleanly, empty and
// after the shell stored a few files on them.
TEST_F(MekstowTest, SevenZipTestsLargeImagesBeforeAndAfterWriting) {
  std::string sevenzip = image_find_tool("7zz");
  if (sevenzip.empty()) GTEST_SKIP() << "no 7zz (tools/install-deps)";
  const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
  std::map<std::string, std::string> files = {
      {"hello.txt", "hello, disc\n"},
      {"docs/a.txt", std::string(5000, 'a')},
      {"docs/b.bin", std::string(300000, '\x5A')},
  };
  const std::string local = dir_.path() + "/local";
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((local + "/docs").c_str(), 0755), 0);
  for (const auto& [name, data] : files)
    ASSERT_EQ(image_write_file(local + "/" + name,
                               std::vector<uint8_t>(data.begin(), data.end())),
              0);

  // 7zz t's verdict and, when it is clean, what 7zz x extracts.
  auto seven_zip = [&](std::map<std::string, std::string>* got) {
    std::string out;
    int status = image_run_command(image_shell_quote(sevenzip) + " t " +
                                       image_shell_quote(image_),
                                   &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    std::string into = dir_.path() + "/x";
    EXPECT_EQ(image_run_command("rm -rf " + image_shell_quote(into) + " && " +
                                    image_shell_quote(sevenzip) + " x -y -o" +
                                    image_shell_quote(into + "/") + " " +
                                    image_shell_quote(image_),
                                &out),
              0)
        << out;
    got->clear();
    for (const auto& [name, data] : files) {
      std::vector<uint8_t> bytes;
      if (image_read_file(into + "/" + name, &bytes) == 0)
        (*got)[name] = std::string(bytes.begin(), bytes.end());
    }
  };

  for (uint32_t sectors : {20480u, 204800u}) {
    SCOPED_TRACE(sectors);
    unlink(image_.c_str());
    program_run_result r =
        run("-S set -P pri -L vol -s " + std::to_string(sectors) + " -b 2048");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> got;
    seven_zip(&got);
    EXPECT_TRUE(got.empty());

    std::string out;
    ASSERT_EQ(image_run_command(
                  "cd " + image_shell_quote(local) + " && printf '" +
                      "cd set:pri:vol:fileset\nput hello.txt\nmkdir docs\n"
                      "cd docs\nlcd docs\nput a.txt\nput b.bin\nquit\n' | " +
                      image_shell_quote(kOrbel) + " -u 0 -W " +
                      image_shell_quote(image_),
                  &out),
              0)
        << out;
    seven_zip(&got);
    EXPECT_TRUE(got == files);
  }
}

// Drives, emulated behind the program's own pass-through: an optical
// disc that may not be formatted is refused with its message and left as
// it was; a DVD+RW is formatted through WRITE(12) into its sectors.
emulated_feature feature(uint16_t code, std::vector<uint8_t> data = {},
                         bool current = true) {
  return emulated_feature{code, current, std::move(data)};
}

// Random Readable: block size and blocking, big-endian.
emulated_feature random_readable(uint16_t blocking) {
  return feature(0x0010, {0, 0, 0x08, 0, uint8_t(blocking >> 8),
                          uint8_t(blocking), 0, 0});
}

TEST_F(MekstowTest, DrivesThatMayNotBeFormattedAreLeftAlone) {
  std::string why = drive_run_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const uint32_t sectors = 4000;
  const std::vector<uint8_t> blank(size_t{sectors} * 2048);
  // What a pressed CD-ROM holds: its refusal comes, not a question about
  // overwriting it.
  std::vector<uint8_t> iso9660 = blank;
  std::memcpy(iso9660.data() + 32768, "\x01" "CD001\x01", 7);

  emulated_drive_config cdrom;  // a pressed CD-ROM: not recordable
  cdrom.profile = 0x08;
  cdrom.features = {random_readable(1)};
  cdrom.last_lba = sectors - 1;
  cdrom.tracks = {{1, 1, 0, sectors, 0, 0, 0, false}};

  emulated_drive_config cdr;  // a blank CD-R: written sequentially
  cdr.profile = 0x09;
  cdr.features = {random_readable(1), feature(0x0021), feature(0x002D)};
  cdr.last_lba = 0;
  cdr.disc_status = 0x00;  // empty disc
  cdr.tracks = {{1, 1, 0, sectors, sectors, 32, 0, true}};

  const struct {
    const char* name;
    emulated_drive_config config;
    const std::vector<uint8_t>& contents;
    const char* message;
  } cases[] = {
      {"CD-ROM", cdrom, iso9660,
       "Can't create filingsystem on a non recordable disc\n"},
      {"CD-R", cdr, blank,
       "No support yet for creating filingsystem on sequential "
       "recordables\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(image_write_file(image_, c.contents), 0);
    emulated_drive_config config = c.config;
    config.image = image_;
    drive_run_result r;
    ASSERT_EQ(drive_run(kMekstow, {"-L", "Label", DRIVE_RUN_DEVICE}, config,
                        dir_.path(), &r),
              0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_NE(r.out.find("Closing disc\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.commands(0xAA).empty());  // no WRITE(12)
    std::vector<uint8_t> after;
    ASSERT_EQ(image_read_file(image_, &after), 0);
    EXPECT_TRUE(after == c.contents);
  }
}

TEST_F(MekstowTest, DvdPlusRwIsFormattedThroughItsDrive) {
  std::string why = drive_run_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string udfinfo = image_find_tool("udfinfo");
  if (udfinfo.empty()) GTEST_SKIP() << "no udfinfo (tools/install-deps)";
  const uint32_t sectors = 4000;
  const struct {
    uint32_t packet;
    uint32_t reserve, integrity, part_start, part_length;
  } cases[] = {
      // Sequences and integrity extent of 32 sectors; the reserve
      // sequence between the two closing anchors.
      {16, 3744, 257 + 32, 257 + 32 + 32, 3421},
      // Sequences of 256 sectors do not fit there: the reserve one comes
      // before the anchor at E - 257, and the partition ends before it.
      {256, 3487, 257 + 256, 257 + 256 + 512, 2461},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    ASSERT_EQ(image_write_file(image_, std::vector<uint8_t>(size_t{sectors} *
                                                            2048)),
              0);
    emulated_drive_config config;
    config.profile = 0x1A;
    config.features = {random_readable(16), feature(0x0020), feature(0x0023),
                       feature(0x002A, {0x01, 0, 0, 0})};
    config.last_lba = sectors - 1;
    config.disc_status = 0x1E;  // erasable, full, complete
    config.tracks = {{1, 1, 0, sectors, 0, c.packet, 0, false}};
    config.image = image_;
    drive_run_result r;
    ASSERT_EQ(drive_run(kMekstow, {"-S", "vset", "-L", "Label",
                                   DRIVE_RUN_DEVICE},
                        config, dir_.path(), &r),
              0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("HELP!"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\tMMC profile        : DVD+RW rewritable\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Free unallocated space on this volume " +
                         std::to_string((c.part_length - 1) * 2048) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(r.commands(0xAA).empty());

    image_file img(image_, 2048);
    auto avdp = img.sector(256);
    ASSERT_TRUE(is_descriptor(avdp, TAGID_AVDP, 256));
    EXPECT_EQ(get_le32(avdp, AVDP_OFF_RESERVE_VDS + 4), c.reserve);
    EXPECT_TRUE(is_descriptor(img.sector(c.reserve), TAGID_PVD, c.reserve));
    auto pd = img.sector(c.reserve + 1);
    EXPECT_TRUE(is_descriptor(pd, TAGID_PD, c.reserve + 1));
    EXPECT_EQ(get_le32(pd, PD_OFF_START), c.part_start);
    EXPECT_EQ(get_le32(pd, PD_OFF_LENGTH), c.part_length);
    EXPECT_EQ(get_le32(img.sector(c.reserve + 3), LVD_OFF_INTEGRITY_LOC),
              c.integrity);

    // Our own mount, and the peers.
    std::string out;
    EXPECT_EQ(image_run_command(image_shell_quote(PROGRAMS_BINARY_DIR
                                                  "/tollary/tollary") +
                                    " -u 0 -t " + image_shell_quote(image_),
                                &out),
              0)
        << out;
    EXPECT_NE(out.find("Directory tree of mount point vset:"),
              std::string::npos)
        << out;
    if (c.packet < 256) {  // udfinfo reads no sequence of 256 sectors
      image_udfinfo_report kv = image_udfinfo(image_);
      EXPECT_EQ(kv.status, 0) << kv.text;
      EXPECT_EQ(kv.text.find("Warning"), std::string::npos) << kv.text;
      EXPECT_EQ(kv["label"], "Label");
      EXPECT_EQ(kv["fullvsid"], "vset");
      EXPECT_EQ(kv["blocks"], std::to_string(sectors));
      EXPECT_EQ(kv["usedblocks"], "3");
      EXPECT_EQ(kv["freeblocks"], std::to_string(c.part_length - 3));
      EXPECT_EQ(kv["integrity"], "closed");
    }
    std::string sevenzip = image_find_tool("7zz");
    if (!sevenzip.empty()) {
      EXPECT_EQ(image_run_command(image_shell_quote(sevenzip) + " t " +
                                      image_shell_quote(image_),
                                  &out),
                0)
          << out;
    }
  }
}

}  // namespace
