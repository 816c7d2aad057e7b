// Replays the inputs of the fuzz targets in the normal build: every
// regression input (tests/fuzz/regressions/TARGET/, inputs that once
// crashed the library or broke its contract) and the seed corpus (of the
// descriptor target: descriptors cut from real images; of the mount
// targets: small whole images).  Under -DUDF_SANITIZE=ON this repeats the
// fuzzer's memory checks on them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_descriptors.h"
#include "fuzz/fuzz_mount.h"
#include "fuzz/fuzz_mount_write.h"
#include "platform/output.h"
#include "support/output_capture.h"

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
  const udf_output_sink* sink = discarding_sink();
  EXPECT_EQ(fuzz_one_descriptor(bytes, sink), "") << file;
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
  const udf_output_sink* sink = discarding_sink();
  int verbose = udf_verbose;
  udf_verbose = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string err = fuzz_one_mount(bytes, image.c_str(), sink);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << file;
  }
  udf_verbose = verbose;
  fs::remove(image);
}

// The bytes of `name` in the root directory of the first file set of
// `image`, mounted read-only, or nullopt when it is not there.  The
// library's lists are set aside meanwhile and what it kept is freed.
std::optional<std::vector<uint8_t>> file_on_image(const std::string& image,
                                                  int block_size,
                                                  const std::string& dir,
                                                  const std::string& name) {
  udf_volumeset* kept_sets = udf_default_lists()->volumesets;
  udf_mountpoint* kept_mountpoints = udf_default_lists()->mountpoints;
  udf_discinfo* kept_discs = udf_default_lists()->discs;
  udf_default_lists()->volumesets = nullptr;
  udf_default_lists()->mountpoints = nullptr;
  udf_default_lists()->discs = nullptr;
  std::optional<std::vector<uint8_t>> bytes;
  udf_discinfo* disc = nullptr;
  udf_mount_disc(image.c_str(), nullptr, block_size, UDF_MNT_RDONLY, &disc);
  udf_node* node = udf_default_lists()->mountpoints
                       ? udf_default_lists()->mountpoints->rootdir_node
                       : nullptr;
  for (const std::string& part : {dir, name}) {
    if (part.empty() || !node) continue;
    udf_node* found = nullptr;
    node = udf_lookup_name_in_dir(node, &found, part.c_str()) ? nullptr
                                                              : found;
  }
  if (node) {
    std::vector<uint8_t> data(node->attr.size);
    udf_iovec iov{data.data(), data.size()};
    udf_uio uio;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = 0;
    uio.uio_resid = data.size();
    uio.uio_rw = UDF_UIO_READ;
    if (udf_read_file_part(node, "test", UDF_C_USERDATA, &uio) == 0)
      bytes = std::move(data);
  }
  if (disc) udf_dismount_disc(disc);
  fuzz_mount_free_all(disc);
  udf_default_lists()->volumesets = kept_sets;
  udf_default_lists()->mountpoints = kept_mountpoints;
  udf_default_lists()->discs = kept_discs;
  return bytes;
}

// Each input is mounted writable, changed, synced, dismounted and walked
// again as by the writable-mount target.  Every seed must come up
// writable, so that the fuzzer starts from images the changes reach, and
// its result must hold what the run made of it: the renamed and the
// multi-block file and the file in the new directory with their bytes,
// and neither the removed files and directory nor the renamed name.  Of the seeds holding
// files (a.txt "hello\n", b.txt, c.txt, dir/d.txt, stored by the shell),
// the first is rewritten and cut to half, the second removed and the third
// renamed.
TEST(FuzzRegression, MountWriteInputs) {
  std::vector<fs::path> corpus =
      inputs_in(kFuzzDir / "corpus" / "mount_write");
  ASSERT_FALSE(corpus.empty());
  std::vector<fs::path> files =
      inputs_in(kFuzzDir / "regressions" / "mount_write");
  size_t regressions = files.size();
  files.insert(files.end(), corpus.begin(), corpus.end());
  std::string image = (fs::temp_directory_path() /
                       ("fuzz_mount_write-" + std::to_string(getpid()) +
                        ".img"))
                          .string();
  const udf_output_sink* sink = discarding_sink();
  int verbose = udf_verbose;
  udf_verbose = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const fs::path& file = files[i];
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool changed = false;
    std::string err =
        fuzz_one_mount_write(bytes, image.c_str(), sink, &changed);
    testing::internal::GetCapturedStdout();
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << file;
    if (i < regressions) continue;
    EXPECT_TRUE(changed) << file << " did not come up writable\n"
                         << messages;
    // The seeds of 512-byte sectors are named so.
    int block_size =
        file.filename().string().find("-512") != std::string::npos ? 512 : 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto big = file_on_image(image, block_size, "", "fz-big");
    auto renamed = file_on_image(image, block_size, "", "fz-renamed");
    auto inner = file_on_image(image, block_size, "fz-dir", "inner");
    auto removed = file_on_image(image, block_size, "", "fz-empty");
    auto old_name = file_on_image(image, block_size, "", "fz-small");
    auto gone_dir = file_on_image(image, block_size, "", "fz-gone");
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(big && renamed && inner) << file;
    // Written as three blocks and 123 bytes, ten bytes rewritten at
    // block 1 byte 7 after the first sync and cut to two and a half
    // blocks.
    uint32_t lb = block_size ? 512 : 2048;
    ASSERT_EQ(big->size(), 2 * lb + lb / 2) << file;
    for (size_t at = 0; at < big->size(); at++) {
      uint8_t want = at >= lb + 7 && at < lb + 17
                         ? 0x5A
                         : static_cast<uint8_t>(at * 7 + at / 251);
      ASSERT_EQ((*big)[at], want) << file << " byte " << at;
    }
    EXPECT_EQ(renamed->size(), 100u) << file;
    EXPECT_EQ(*inner, *renamed) << file;
    EXPECT_EQ((*renamed)[25], 'z') << file;
    EXPECT_FALSE(removed) << file;
    EXPECT_FALSE(old_name) << file;
    EXPECT_FALSE(gone_dir) << file;
    if (file.filename().string().ends_with("-files")) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      auto cut = file_on_image(image, block_size, "", "a.txt");
      auto gone = file_on_image(image, block_size, "", "b.txt");
      auto moved = file_on_image(image, block_size, "", "fz-old");
      auto kept = file_on_image(image, block_size, "dir", "d.txt");
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      // 16 bytes of 0xA5 went in at byte 2 before the cut to 9 bytes.
      EXPECT_EQ(cut, std::vector<uint8_t>({'h', 'e', 0xA5, 0xA5, 0xA5, 0xA5,
                                           0xA5, 0xA5, 0xA5}))
          << file;
      EXPECT_FALSE(gone) << file;
      EXPECT_EQ(moved, std::vector<uint8_t>({'t', 'h', 'i', 'r', 'd', '\n'}))
          << file;
      EXPECT_EQ(kept, std::vector<uint8_t>({'d', 'e', 'e', 'p', '\n'}))
          << file;
    }
  }
  udf_verbose = verbose;
  fs::remove(image);
}

}  // namespace
