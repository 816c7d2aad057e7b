// Replays the checker's fuzz inputs in the normal build (under
// -DUDF_SANITIZE=ON with the fuzzer's memory checks): every regression
// input of tests/fuzz/regressions/udfck, its seed corpus and the mount
// target's seed images, each through fuzz_one_udfck (fuzz_udfck.h): -n
// changes no byte, -y keeps every readable file, a second -y changes
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_udfck.h"
#include "platform/output.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(UdfckFuzzInputs, CheckRepairAndRepairAgain) {
  const fs::path fuzz = fs::path(TESTS_SOURCE_DIR) / "fuzz";
  std::vector<fs::path> files = inputs_in(fuzz / "regressions" / "udfck");
  for (const char* dir : {"udfck", "mount"})
    for (const fs::path& f : inputs_in(fuzz / "corpus" / dir))
      files.push_back(f);
  ASSERT_GT(files.size(), 3u);
  std::string image = (fs::temp_directory_path() /
                       ("fuzz_udfck-" + std::to_string(getpid()) + ".img"))
                          .string();
  std::unique_ptr<FILE, int (*)(FILE*)> sink(fopen("/dev/null", "w"), fclose);
  ASSERT_NE(sink, nullptr);
  int verbose = udf_verbose;
  udf_verbose = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string err = fuzz_one_udfck(bytes, image.c_str(), sink.get());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << file;
  }
  udf_verbose = verbose;
  fs::remove(image);
}

}  // namespace
