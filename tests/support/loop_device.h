// A loop device over an image file, for tests of block devices: the
// library then reads and writes a real block device, as it does a disc
// partition or a memory card.
//
//   loop_device loop(image);                 // losetup -f --show image
//   if (!loop.why().empty()) GTEST_SKIP() << loop.why();
//   ... open loop.path() ...
//   // the destructor detaches it (losetup -d)
//
// Attaching needs root and a free loop device; where either is missing
// why() says so and the test skips, except where they must be there: CI
// runs as root, and a test that cannot attach there fails
// (LOOP_DEVICE_OR_SKIP).  Nothing here is thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <string>

// True where loop devices must work: as root under CI (CI set).
bool loop_device_required();

// In a test body: skips with the reason when `loop` is not attached, or
// fails where loop devices are required.
#define LOOP_DEVICE_OR_SKIP(loop)                                     \
  do {                                                                \
    if (!(loop).why().empty()) {                                      \
      if (loop_device_required()) FAIL() << (loop).why();             \
      GTEST_SKIP() << (loop).why();                                   \
    }                                                                 \
  } while (0)

class loop_device {
 public:
  // Attaches `image`; `read_only` attaches it read-only (losetup -r), a
  // nonzero `sector_size` gives the device that logical sector size
  // (losetup --sector-size).
  explicit loop_device(const std::string& image, bool read_only = false,
                       int sector_size = 0);
  ~loop_device();
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;

  // The device node (/dev/loopN); empty when not attached.
  const std::string& path() const { return path_; }
  // Empty when attached; else why not, for GTEST_SKIP or a failure.
  const std::string& why() const { return why_; }

 private:
  std::string path_, why_;
};
