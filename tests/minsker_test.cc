// The session lister run as a program: its transcript on a blank image,
// its usage errors, --help and --version, and a device that cannot be
// opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kMinsker = PROGRAMS_BINARY_DIR "/minsker/minsker";

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MinskerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/minsker_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Runs minsker with `args` (already quoted), stdin from /dev/null.
  ProgramRun run(const std::string& args) {
    std::string out = dir_ + "/out", err = dir_ + "/err";
    std::string cmd = "'" + kMinsker + "' " + args + " </dev/null >'" + out +
                      "' 2>'" + err + "'";
    int rc = system(cmd.c_str());
    ProgramRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  std::string dir_;
};

TEST_F(MinskerTest, ListsTheOneSessionOfAnImageFile) {
  std::string image = dir_ + "/sample.img";
  int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1228800), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  std::string packet = std::to_string(st.st_blksize / 2048);

  ProgramRun r = run("'" + image + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Opening device " + image + "\n"
            "UDF device " + image + " is a regular file\n"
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
            "\tsectorsize         : 2048\n"
            "\tNumber of sessions     1\n"
            "\tSession 0\n"
            "\t\tstart  at         0\n"
            "\t\tends   at         600\n"
            "\t\tlength for        600\n"
            "\t\tnext writable at  601\n"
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
    ProgramRun r = run(args);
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
    ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // After "--" a name that looks like an option is a device name; and
  // only the first name counts, whatever follows it.
  ProgramRun named = run("-- --help");
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "Opening device --help\n");
  std::string missing = dir_ + "/missing.img";
  ProgramRun first = run("'" + missing + "' --help");
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "Opening device " + missing + "\n");
}

TEST_F(MinskerTest, MissingDeviceFailsWithoutStatistics) {
  std::string missing = dir_ + "/missing.img";
  ProgramRun r = run("'" + missing + "' ignored-extra-argument");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Opening device " + missing + "\n");
  EXPECT_EQ(r.err,
            "Failure to open device or file: No such file or directory\n"
            "Can't open my device : No such device\n");
}

}  // namespace
