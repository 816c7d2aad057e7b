// The main job, tools/demo, as `make demo` runs it on a fresh build: it
// makes the sample image once, with a readable name and a few files the
// shell lists and gets at once, and keeps it for the next run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/image_tools.h"

namespace {

const std::string kDemo = TESTS_SOURCE_DIR "/../tools/demo";

TEST(DemoTest, SampleImageHoldsFilesUnderAReadableNameAndIsKept) {
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  // A build directory of its own, with the programs the demo runs.
  const std::string build = dir.path() + "/build";
  ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
  for (const char* prog : {"mekstow", "orbel"}) {
    ASSERT_EQ(mkdir((build + "/" + prog).c_str(), 0755), 0);
    ASSERT_EQ(symlink((std::string(PROGRAMS_BINARY_DIR) + "/" + prog + "/" +
                       prog)
                          .c_str(),
                      (build + "/" + prog + "/" + prog).c_str()),
              0);
  }
  const std::string local = dir.path() + "/local";
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);

  // A new user's first commands, from a pipe.
  auto demo = [&](std::string* out) {
    return image_run_command(
        "cd " + image_shell_quote(local) +
            " && printf 'ls\\ncd demo:disc:sample:fileset\\nls\\nget "
            "README.txt\\ncd docs\\nls\\nquit\\n' | bash " +
            image_shell_quote(kDemo) + " " + image_shell_quote(build) +
            " 2>&1",
        out);
  };
  std::string out;
  ASSERT_EQ(demo(&out), 0) << out;
  for (const char* line :
       {"  demo:disc:sample:fileset\n", "  README.txt\n", "  docs\n",
        "  notes.txt\n", "  sectors.csv\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_TRUE(std::filesystem::is_regular_file(local + "/README.txt"));
  // Only the image is left beside the programs: no scratch directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(build)) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 3);

  // The second run opens the same image, with what the first stored.
  struct stat first, second;
  ASSERT_EQ(stat((build + "/sample.img").c_str(), &first), 0);
  ASSERT_EQ(demo(&out), 0) << out;
  ASSERT_EQ(stat((build + "/sample.img").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_NE(out.find("  notes.txt\n"), std::string::npos) << out;
}

}  // namespace
