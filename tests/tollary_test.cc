// The dumper tollary as a user runs it: usage errors and exit statuses,
// the sequential dump, the normal mode's summary and verbosity, and the
// directory trees of images made by mkudffs and genisoimage, one or
// several at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"

namespace {

const std::string kTollary = PROGRAMS_BINARY_DIR "/tollary/tollary";

const std::string kUsageText =
    "-S\t\tdump device sequential\n"
    "-t\t\tdump complete directory contents\n"
    "-b blocksize   use alternative sectorsize; use only on files/discs\n"
    "-u level\tUDF system verbose level\n"
    "-D\t\tverbose SCSI command errors\n"
    "-r range\tonly use UDF sessions range like -3,4-5 or 6-\n"
    "-h, --help\tprint this usage and exit\n"
    "--version\tprint the version and exit\n";

std::string usage() {
  return "Usage " + kTollary + " [options] devicename [devicename]*)\n" +
         kUsageText;
}

testing::AssertionResult has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "`" << part << "' not in:\n" << text;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    n++;
  return n;
}

class TollaryTest : public testing::Test {
 protected:
  // Runs tollary with `args` (already quoted); its exit status.
  int run(const std::string& args) {
    program_run_result r = program_run_args(kTollary, args);
    out_ = r.out;
    err_ = r.err;
    return r.status;
  }
  std::string mkudffs(const std::string& args) {
    if (image_find_tool("mkudffs").empty()) return {};
    std::string path = dir_.path() + "/m" + std::to_string(count_++) + ".img";
    std::string log;
    EXPECT_EQ(image_make_mkudffs(path, args, 3000, &log), 0) << log;
    return path;
  }
  std::string q(const std::string& s) { return image_shell_quote(s); }

  image_temp_dir dir_;
  std::string out_, err_;
  int count_ = 0;
};

TEST_F(TollaryTest, UsageErrorsExitWithOne) {
  std::string img = dir_.path() + "/unused";
  const struct {
    std::string args;
    std::string err_before;  // what precedes the usage
  } cases[] = {
      {"", ""},
      {"-t", ""},
      {"-u 2", ""},
      {"-S", ""},
      {"-S " + q(img) + " " + q(img), ""},
      {"-r 1x " + q(img), "Invalid range 1x\n"},
      {"-r ,, " + q(img), "Invalid range ,,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), 1);
    // The range check prints its own complaint before ours.
    ASSERT_GE(err_.size(), c.err_before.size() + usage().size());
    EXPECT_EQ(err_.substr(err_.size() - c.err_before.size() - usage().size()),
              c.err_before + usage());
    EXPECT_EQ(out_, "");
  }
  // An unknown option: the option parser's complaint, then the usage.
  EXPECT_EQ(run("-x " + q(img)), 1);
  EXPECT_TRUE(has(err_, "invalid option -- 'x'\n" + usage()));
  EXPECT_EQ(run("--helpme " + q(img)), 1);
  EXPECT_TRUE(has(err_, "unrecognized option '--helpme'\n" + usage()));
}

TEST_F(TollaryTest, HelpAndVersionGoToStandardOutput) {
  const std::string version =
      std::string("tollary (Lanterform UDF toolkit) ") + UDF_TOOLKIT_VERSION +
      "\n";
  // Before any device is opened, wherever they stand.
  const std::string missing = q(dir_.path() + "/missing.img");
  const struct {
    std::string args, out;
  } cases[] = {
      {"--help", usage()},
      {"-h", usage()},
      {"-t " + missing + " --help", usage()},
      {"--version", version},
      {"-S " + missing + " --version", version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, "");
  }
}

TEST_F(TollaryTest, ADeviceThatCannotBeMountedEndsTheProgram) {
  std::string missing = dir_.path() + "/missing.img";
  std::string good = mkudffs("--media-type=hd --blocksize=2048");
  if (good.empty()) GTEST_SKIP() << "no mkudffs";
  EXPECT_EQ(run(q(good) + " " + q(missing)), 1);
  // The system's own cause of the failed open.
  EXPECT_TRUE(has(err_, "Can't open my device; bailing out : No such "
                        "file or directory\n"));
  EXPECT_TRUE(has(out_, "Opening device " + missing + "\n\n"));
  EXPECT_FALSE(has(out_, "Resulting list of alive sets"));
  // A block size no image takes is a failed mount too.
  EXPECT_EQ(run("-b 1000 " + q(good)), 1);
  EXPECT_TRUE(has(err_, "Can't open my device; bailing out : Invalid "
                        "argument\n"));
}

TEST_F(TollaryTest, SequentialDumpPrintsEveryValidDescriptorOnce) {
  std::string img = mkudffs("--media-type=hd --blocksize=2048");
  if (img.empty()) GTEST_SKIP() << "no mkudffs";
  // The LVID at 128 gets a bad CRC behind a good checksum.
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(img, &bytes), 0);
  std::span<uint8_t> lvid(bytes.data() + 128 * 2048, 2048);
  ASSERT_EQ(get_le16(lvid, TAG_OFF_ID), TAGID_LVID);
  lvid[LVID_OFF_NUM_PARTS + 20] ^= 1;
  ASSERT_EQ(image_write_file(img, bytes), 0);

  ASSERT_EQ(run("-u 3 -S " + q(img)), 0);
  EXPECT_TRUE(has(out_, "Opening disc:\n"));
  EXPECT_TRUE(has(out_, "Sequential dump of device/file (sector size "
                        "2048)\n"));
  // The counter runs up to each descriptor, which follows it.
  EXPECT_TRUE(has(out_, "\r00000255 \r00000256      256 \tTAG: descriptor 2, "
                        "serial_num 1 at sector 256"));
  EXPECT_TRUE(has(out_, "      96 \tTAG: descriptor 1,"));
  EXPECT_TRUE(has(out_, "    2999 \tTAG: descriptor 2,"));
  EXPECT_FALSE(has(out_, "     128 "));  // bad CRC
  // Unrecorded sectors pass the tag checksum but are no descriptors.
  EXPECT_FALSE(has(out_, "(sector size 2048)\n       0 "));
  EXPECT_FALSE(has(out_, "\r00000001        1 "));
  EXPECT_EQ(out_.substr(out_.size() - 11), "\r00003000 \n");
  EXPECT_EQ(err_, "");
}

TEST_F(TollaryTest, NormalModeSummarisesAtEveryVerbosity) {
  std::string img = mkudffs("--media-type=hd --blocksize=512");
  if (img.empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(run("-u 0 -b 512 " + q(img)), 0);
  EXPECT_EQ(out_.find("Opening device " + img +
                      "\n\nResulting list of alive sets :\n\nUDF volume sets "
                      "marked alive :\nVolume set `"),
            0u)
      << out_;
  EXPECT_TRUE(has(out_, "\tPartition number 0 at device `" + img +
                        "' session 0 from sector 257(+0) for 2720 sectors\n"));
  EXPECT_TRUE(has(out_, "\tPrimary volume `LinuxUDF` (part 1/1) created by "
                        "implementator `*Linux UDFFS' by/for application "
                        "`*Linux mkudffs 2.3' \n"));
  EXPECT_TRUE(has(out_, "\t\tcontains logical volume `LinuxUDF`\n\t\t\tmapping "
                        "0 on 0 as direct recording data metadata\n\n\nClosing "
                        "discs\n"));
  EXPECT_FALSE(has(out_, "Dump tree"));

  // Without the block size the image's own is found by its anchor, and
  // told at level 2.
  ASSERT_EQ(run("-u 0 " + q(img)), 0);
  EXPECT_TRUE(has(out_, "\tPartition number 0 at device `" + img +
                        "' session 0 from sector 257(+0) for 2720 sectors\n"));
  ASSERT_EQ(run("-u 2 " + q(img)), 0);
  EXPECT_TRUE(has(out_, "Using sector size 512: anchor found at sector 256\n"));

  // Level 3 dumps every descriptor the mount reads.
  ASSERT_EQ(run("-u 3 -b 512 " + q(img)), 0);
  for (const char* part :
       {"Primary volume descriptor\n", "Logical volume descriptor\n",
        "Partition descriptor\n", "Logical volume integrity descriptor\n",
        "Fileset descriptor\n", "Start mounting\n",
        "Disc access statistics\n"})
    EXPECT_TRUE(has(out_, part)) << part;
}

TEST_F(TollaryTest, SessionRangeSelectsWhatIsMounted) {
  std::string img = mkudffs("--media-type=hd --blocksize=2048");
  if (img.empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(run("-r 0 -D " + q(img)), 0);
  EXPECT_TRUE(has(out_, "Selecting UDF sessions '0' as specified\n"));
  EXPECT_TRUE(has(out_, "Volume set `"));
  // Rows beyond the first: the image's one session is dropped, and
  // nothing is mounted from it.
  ASSERT_EQ(run("-r 1- " + q(img)), 0);
  EXPECT_TRUE(has(err_, "UDF: disabling UDF session 0 on request"));
  EXPECT_FALSE(has(out_, "Volume set `"));
  EXPECT_TRUE(has(out_, "Resulting list of alive sets :\n\nUDF volume sets "
                        "marked alive :\n\nClosing discs\n"));
}

TEST_F(TollaryTest, TreeDumpListsEveryPathOfTheFileSet) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  std::string src = dir_.path() + "/src";
  ASSERT_EQ(image_run_command("mkdir -p " + q(src + "/d"), nullptr), 0);
  ASSERT_EQ(image_write_file(src + "/f", {1, 2, 3}), 0);
  ASSERT_EQ(image_write_file(src + "/d/g", {4}), 0);
  std::string iso = dir_.path() + "/gi.iso", log;
  ASSERT_EQ(image_make_genisoimage(iso, "", src, &log), 0) << log;

  ASSERT_EQ(run("-t " + q(iso)), 0);
  EXPECT_TRUE(has(out_, "Dump tree of disc " + iso +
                        "\nDumping directory tree for each non obsolete "
                        "logical volume's fileset\n\nDirectory tree of mount "
                        "point "));
  EXPECT_TRUE(has(out_, ":CDROM:CDROM:CDROM\n\n\nRoot dir dump\n:Rootdir/.\n"
                        ":Rootdir/..\n:Rootdir/d/.\n:Rootdir/d/..\n"
                        ":Rootdir/d/g\n:Rootdir/f\n\n\nStreamdir dump\n\n"
                        "Closing discs\n"));
  EXPECT_EQ(err_, "");
}

TEST_F(TollaryTest, SeveralDiscsListEachFileSetOnceUnderItsDisc) {
  std::string a = mkudffs("--media-type=hd --blocksize=2048 --lvid=Alpha");
  std::string b = mkudffs("--media-type=dvdram --lvid=Beta");
  if (a.empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(run("-t -u 0 " + q(a) + " " + q(b)), 0);
  EXPECT_EQ(count(out_, "Directory tree of mount point "), 2u) << out_;
  // Newest disc first, each with its own file set.
  size_t at_b = out_.find("Dump tree of disc " + b + "\n");
  size_t at_a = out_.find("Dump tree of disc " + a + "\n");
  ASSERT_NE(at_a, std::string::npos);
  ASSERT_NE(at_b, std::string::npos);
  ASSERT_LT(at_b, at_a);
  std::string under_b = out_.substr(at_b, at_a - at_b);
  std::string under_a = out_.substr(at_a);
  EXPECT_TRUE(has(under_b, ":Beta:LinuxUDF\n"));
  EXPECT_FALSE(has(under_b, ":Alpha:"));
  EXPECT_TRUE(has(under_a, ":Alpha:LinuxUDF\n"));
  EXPECT_FALSE(has(under_a, ":Beta:"));
  // -u 0 is quiet: no access statistics.
  EXPECT_EQ(count(out_, "Disc access statistics"), 0u);
  // The second mount finds the writeback thread running already.
  EXPECT_EQ(err_, "\tlogvol bufcache thread asked to start again; ignoring\n");
}

}  // namespace
