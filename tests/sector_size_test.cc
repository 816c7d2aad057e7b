// The programs on images of any sector size without -b, and on files
// that hold no UDF file system: images made by mkudffs (every media kind
// it makes for files, in 512-, 2048- and 4096-byte sectors), genisoimage
// and pycdlib open in orbel and tollary, which find the sector size from
// the anchor; a file of zeros, of random bytes, a plain ISO 9660 image and
// a missing file are refused by every program with one clear line and
// status 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/program_run.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";
const std::string kTollary = PROGRAMS_BINARY_DIR "/tollary/tollary";
const std::string kMinsker = PROGRAMS_BINARY_DIR "/minsker/minsker";

testing::AssertionResult has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "`" << part << "' not in:\n" << text;
}

// A pycdlib image with one file, UDF 2.60 beside ISO 9660; false when
// pycdlib is missing.
bool make_pycdlib(const std::string& image) {
  if (!image_have_pycdlib()) return false;
  std::string log;
  EXPECT_EQ(image_make_pycdlib(image,
                               "iso.new(udf='2.60')\n"
                               "data = b'from pycdlib\\n'\n"
                               "iso.add_fp(io.BytesIO(data), len(data), "
                               "'/F.;1', udf_path='/f.txt')\n",
                               &log),
            0)
      << log;
  return true;
}

// Every image opens without -b: tollary finds the sector size (told at
// level 2) and dumps the file set's tree; the shell lists its file set.
TEST(SectorSize, ImagesOfOtherToolsOpenWithoutABlockSize) {
  image_temp_dir dir;
  struct Image {
    std::string name;
    int sector_size;
  };
  std::vector<Image> images;
  std::string log;
  if (!image_find_tool("mkudffs").empty()) {
    for (const char* media : {"hd", "dvd", "dvdram", "dvdrw", "dvdr", "worm",
                              "mo", "cdrw", "cdr", "cd", "bdr"})
      for (int size : {512, 2048, 4096}) {
        std::string name = std::string(media) + "-" + std::to_string(size);
        ASSERT_EQ(image_make_mkudffs(dir.path() + "/" + name,
                                     std::string("--media-type=") + media +
                                         " --blocksize=" + std::to_string(size),
                                     3000, &log),
                  0)
            << name << ": " << log;
        images.push_back({name, size});
      }
  }
  if (!image_find_tool("genisoimage").empty()) {
    std::string src = dir.path() + "/src";
    ASSERT_EQ(image_run_command("mkdir " + image_shell_quote(src), nullptr), 0);
    ASSERT_EQ(image_write_file(src + "/g.txt", {'g', '\n'}), 0);
    ASSERT_EQ(image_make_genisoimage(dir.path() + "/geniso", "", src, &log), 0)
        << log;
    images.push_back({"geniso", 2048});
  }
  if (make_pycdlib(dir.path() + "/pycdlib"))
    images.push_back({"pycdlib", 2048});
  if (images.empty()) GTEST_SKIP() << "no mkudffs, genisoimage or pycdlib";

  for (const Image& image : images) {
    SCOPED_TRACE(image.name);
    program_run_result r =
        program_run_args(kTollary, "-t -u 2 " + image.name, "", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Using sector size " +
                               std::to_string(image.sector_size) +
                               ": anchor found at sector "));
    EXPECT_TRUE(has(r.out, "Directory tree of mount point "));
    EXPECT_TRUE(has(r.out, "\n\nRoot dir dump\n:Rootdir/.\n"));

    r = program_run_args(kOrbel, "-u 0 " + image.name, "ls\n", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Directory listing of /\ndrwx"));
  }
}

// Nothing UDF on it: each program says so in one line naming it and ends
// with status 1; the shell never reaches its prompt.  A name that does not
// exist gives its cause and status 1 as well.
TEST(SectorSize, FilesWithoutUdfAreRefusedByEveryProgram) {
  image_temp_dir dir;
  ASSERT_EQ(image_write_file(dir.path() + "/zeros", std::vector<uint8_t>(1 << 20)),
            0);
  std::vector<uint8_t> noise(1 << 20);
  std::mt19937 random(18);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  ASSERT_EQ(image_write_file(dir.path() + "/random", noise), 0);
  std::vector<std::string> names = {"zeros", "random"};
  std::string genisoimage = image_find_tool("genisoimage"), log;
  if (!genisoimage.empty()) {
    std::string src = dir.path() + "/src";
    ASSERT_EQ(image_run_command("mkdir " + image_shell_quote(src), nullptr), 0);
    ASSERT_EQ(image_write_file(src + "/f.txt", {'f', '\n'}), 0);
    ASSERT_EQ(image_run_command(image_shell_quote(genisoimage) +
                                    " -quiet -o " +
                                    image_shell_quote(dir.path() + "/plain.iso") +
                                    " " + image_shell_quote(src),
                                &log),
              0)
        << log;
    names.push_back("plain.iso");
  }

  const struct {
    const std::string* program;
    const char* options;
  } programs[] = {
      {&kOrbel, "-u 0"}, {&kOrbel, "-W"},       {&kTollary, ""},
      {&kTollary, "-t"}, {&kTollary, "-S"},     {&kTollary, "-u 3"},
      {&kMinsker, ""},
  };
  for (const std::string& name : names) {
    for (const auto& p : programs) {
      SCOPED_TRACE(*p.program + " " + p.options + " " + name);
      program_run_result r = program_run_args(
          *p.program, std::string(p.options) + " " + name, "ls\nquit\n",
          dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(has(r.err, "no UDF file system found on " + name + "\n"));
      // One line of ours; the plain disc notices of a -W shell are not
      // there, nor anything after it.
      EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
                "no UDF file system found on " + name + "\n");
      EXPECT_FALSE(has(r.out, "UDF>"));
    }
  }

  // A missing file: the cause, status 1, from every program.
  for (const auto& p : programs) {
    SCOPED_TRACE(*p.program + " " + p.options);
    program_run_result r = program_run_args(
        *p.program, std::string(p.options) + " missing.img", "ls\n", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "No such file or directory\n"));
  }

  // A good image before one without UDF: the shell still ends, as it does
  // for any device it cannot use.
  if (image_find_tool("mkudffs").empty()) return;
  ASSERT_EQ(image_make_mkudffs(dir.path() + "/good.img", "--media-type=hd",
                               3000, &log),
            0)
      << log;
  program_run_result r =
      program_run_args(kOrbel, "-u 0 good.img zeros", "ls\n", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "no UDF file system found on zeros\n"));
  EXPECT_FALSE(has(r.out, "UDF>"));
}

}  // namespace
