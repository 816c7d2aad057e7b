// Replays the inputs of the fuzz targets in the normal build: every
// regression input (tests/fuzz/regressions/TARGET/, inputs that once
// crashed the library or broke its contract) and the seed corpus (of the
// descriptor target: descriptors cut from real images; of the mount
// target: small whole images).  Under -DUDF_SANITIZE=ON this repeats the
// fuzzer's memory checks on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_descriptors.h"
#include "fuzz/fuzz_mount.h"
#include "udf/udf_verbose.h"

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

void replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // The dumps go nowhere; only the decoders' contracts are checked.
  std::unique_ptr<FILE, int (*)(FILE*)> sink(fopen("/dev/null", "w"),
                                             fclose);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(fuzz_one_descriptor(bytes, sink.get()), "") << file;
}

const fs::path kFuzzDir = fs::path(TESTS_SOURCE_DIR) / "fuzz";

// Regression inputs first (none may be kept yet), then the seed corpus.
TEST(FuzzRegression, DescriptorInputs) {
  std::vector<fs::path> corpus = inputs_in(kFuzzDir / "corpus" / "descriptors");
  ASSERT_FALSE(corpus.empty());
  for (const auto& file : inputs_in(kFuzzDir / "regressions" / "descriptors"))
    replay(file);
  for (const auto& file : corpus) replay(file);
}

// Each image is mounted, dumped, walked, read and dismounted as by the
// mount target; the library's messages are captured, not checked.
TEST(FuzzRegression, MountInputs) {
  std::vector<fs::path> corpus = inputs_in(kFuzzDir / "corpus" / "mount");
  ASSERT_FALSE(corpus.empty());
  std::vector<fs::path> files = inputs_in(kFuzzDir / "regressions" / "mount");
  files.insert(files.end(), corpus.begin(), corpus.end());
  std::string image = (fs::temp_directory_path() /
                       ("fuzz_mount-" + std::to_string(getpid()) + ".img"))
                          .string();
  std::unique_ptr<FILE, int (*)(FILE*)> sink(fopen("/dev/null", "w"),
                                             fclose);
  ASSERT_NE(sink, nullptr);
  int verbose = udf_verbose;
  udf_verbose = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string err = fuzz_one_mount(bytes, image.c_str(), sink.get());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << file;
  }
  udf_verbose = verbose;
  fs::remove(image);
}

}  // namespace
