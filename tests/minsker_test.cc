// The session lister run as a program: its transcript on a blank image,
// its usage errors, --help and --version, and a device that cannot be
// opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/image_tools.h"

namespace {

const std::string kMinsker = PROGRAMS_BINARY_DIR "/minsker/minsker";

class MinskerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
  }

  // Runs minsker with `args` (already quoted), stdin from /dev/null.
  program_run_result run(const std::string& args) {
    return program_run_args(kMinsker, args);
  }

  // Runs minsker on `image` and checks its whole listing: one session of
  // `sectors` sectors of `sector_size` bytes; with `no_udf`, the report
  // that no UDF file system is on it and status 1.
  void check_listing(const std::string& image, int sector_size, int sectors,
                     bool no_udf);

  image_temp_dir temp_;
  std::string dir_;
};

// An image is listed in the sector size its anchor is found in; one
// without any UDF anchor is listed in 2048-byte sectors and then reported,
// with status 1.  The probes for the sector size are not counted.
TEST_F(MinskerTest, ListsTheOneSessionOfAnImageFile) {
  const struct {
    const char* mkudffs_args;  // nullptr: a file of 1228800 zeros
    int sector_size;
    int sectors;
  } cases[] = {
      {nullptr, 2048, 600},
      {"--media-type=hd --blocksize=2048", 2048, 600},
      {"--media-type=hd --blocksize=512", 512, 2400},
      {"--media-type=hd --blocksize=4096", 4096, 300},
  };
  std::string mkudffs = image_find_tool("mkudffs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mkudffs_args ? c.mkudffs_args : "zeros");
    std::string image = dir_ + "/sample.img";
    unlink(image.c_str());
    if (!c.mkudffs_args) {
      int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, 1228800), 0);
      close(fd);
    } else {
      if (mkudffs.empty()) continue;  // udftools missing
      std::string log;
      ASSERT_EQ(image_make_mkudffs(image, c.mkudffs_args, c.sectors, &log), 0)
          << log;
    }
    check_listing(image, c.sector_size, c.sectors, !c.mkudffs_args);
  }
}

void MinskerTest::check_listing(const std::string& image, int sector_size,
                                int sectors, bool no_udf) {
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  std::string packet = std::to_string(std::max<long>(st.st_blksize / sector_size, 1));
  std::string ends = std::to_string(sectors);

  program_run_result r = run("'" + image + "'");
  EXPECT_EQ(r.status, no_udf ? 1 : 0);
  EXPECT_EQ(r.err, no_udf ? "no UDF file system found on " + image + "\n" : "");
  EXPECT_EQ(r.out,
            "Opening device " + image + "\n"
            "UDF device " + image + " is a regular file\n" +
            (no_udf ? std::string()
                    : "Using sector size " + std::to_string(sector_size) +
                          ": anchor found at sector 256\n") +
            "Disc info for disc in device " + image + "\n"
            "\tMMC profile        : Unknown[0] profile\n"
            "\tsequential         :  no\n"
            "\trecordable         : yes\n"
            "\terasable           :  no\n"
            "\tblankable          :  no\n"
            "\tformattable        :  no\n"
            "\trewritable         : yes\n"
            "\tmount raineer      :  no\n"
            "\tpacket writing     :  no\n"
            "\tstrict overwrite   :  no\n"
            "\tblocking number    : 1\n"
            "\tdisc state         : random writable\n"
            "\tlast session state : incomplete\n"
            "\tsectorsize         : " + std::to_string(sector_size) + "\n"
            "\tNumber of sessions     1\n"
            "\tSession 0\n"
            "\t\tstart  at         0\n"
            "\t\tends   at         " + ends + "\n"
            "\t\tlength for        " + ends + "\n"
            "\t\tnext writable at  " + std::to_string(sectors + 1) + "\n"
            "\t\tfree blocks       0\n"
            "\t\tpacket size       " + packet + "\n"
            "\n"
            "Disc access statistics\n"
            "\tsector reads          0  (0 Kbyte)\n"
            "\tsector written        0  (0 Kbyte)\n"
            "\tswitches              0\n");
}

std::string usage() {
  return "Usage : " + kMinsker + " devicename\n"
         "-h, --help\tprint this usage and exit\n"
         "--version\tprint the version and exit\n";
}

TEST_F(MinskerTest, UsageErrorsPrintTheUsageToTheErrorOutput) {
  for (const char* args : {"", "-x", "--helpme", "--version=3"}) {
    SCOPED_TRACE(args);
    program_run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage());
  }
}

TEST_F(MinskerTest, HelpAndVersionOpenNoDevice) {
  const std::string version =
      std::string("minsker (Lanterform UDF toolkit) ") + UDF_TOOLKIT_VERSION +
      "\n";
  const struct {
    const char* args;
    std::string out;
  } cases[] = {
      {"--help", usage()},
      {"-h", usage()},
      {"--version", version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    program_run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // After "--" a name that looks like an option is a device name; and
  // only the first name counts, whatever follows it.
  program_run_result named = run("-- --help");
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "Opening device --help\n");
  std::string missing = dir_ + "/missing.img";
  program_run_result first = run("'" + missing + "' --help");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "Opening device " + missing + "\n");
}

TEST_F(MinskerTest, MissingDeviceFailsWithoutStatistics) {
  std::string missing = dir_ + "/missing.img";
  program_run_result r = run("'" + missing + "' ignored-extra-argument");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Opening device " + missing + "\n");
  EXPECT_EQ(r.err,
            "Failure to open device or file: No such file or directory\n"
            "Can't open my device : No such file or directory\n");
}

}  // namespace
