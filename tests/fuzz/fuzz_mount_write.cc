// libFuzzer target: arbitrary bytes taken as a whole image file, mounted
// writable and changed as the shell's storing commands change a disc
// (files created, written, truncated, removed and renamed, a directory
// made), synced and dismounted, then mounted read-only and walked (see
// fuzz_mount_write.h).  Nothing may crash, hang, read outside what was
// read or leak; a broken contract aborts, so that libFuzzer keeps the
// input.  The library's progress output goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/fuzz_mount_write.h"
#include "support/output_capture.h"
#include "platform/output.h"

namespace {
const udf_output_sink* sink;  // the tree dumps' output, dropped
std::string image;  // this process's scratch image
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sink = discarding_sink();
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    perror("fuzz_mount_write: /dev/null");
    abort();
  }
  close(null_fd);
  udf_verbose = 0;
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  image = std::string(dir) + "/fuzz_mount_write-" + std::to_string(getpid()) +
          ".img";
  atexit([] { unlink(image.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string err = fuzz_one_mount_write(std::span<const uint8_t>(data, size),
                                         image.c_str(), sink);
  if (!err.empty()) {
    fprintf(stderr, "fuzz_mount_write: %s\n", err.c_str());
    abort();
  }
  return 0;
}
