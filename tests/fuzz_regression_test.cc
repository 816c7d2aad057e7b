// Replays the inputs of the descriptor fuzz target in the normal build:
// every regression input (tests/fuzz/regressions/descriptors/, inputs that
// once crashed a decoder or broke its contract) and the seed corpus of
// descriptors cut from real images.  Under -DUDF_SANITIZE=ON this repeats
// the fuzzer's memory checks on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_descriptors.h"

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

}  // namespace
