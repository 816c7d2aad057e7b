// libFuzzer target: arbitrary bytes taken as a whole image file, checked
// with udfck -n (which must not change a byte), repaired with -y (every
// file readable before must read back the same) and repaired again (which
// must change nothing); see fuzz_udfck.h.  Nothing may crash, hang, read
// outside what was read or leak; a broken contract aborts, so that
// libFuzzer keeps the input.  The library's and the checker's output go
// to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/fuzz_udfck.h"
#include "platform/output.h"

namespace {
FILE* sink;         // the checker's report, /dev/null
std::string image;  // this process's scratch image
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sink = fopen("/dev/null", "w");
  int null_fd = open("/dev/null", O_WRONLY);
  if (sink == nullptr || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    perror("fuzz_udfck: /dev/null");
    abort();
  }
  close(null_fd);
  udf_verbose = 0;
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  image = std::string(dir) + "/fuzz_udfck-" + std::to_string(getpid()) +
          ".img";
  atexit([] { unlink(image.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string err = fuzz_one_udfck(std::span<const uint8_t>(data, size),
                                   image.c_str(), sink);
  if (!err.empty()) {
    fprintf(stderr, "fuzz_udfck: %s\n", err.c_str());
    abort();
  }
  return 0;
}
