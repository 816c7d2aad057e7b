// libFuzzer target: arbitrary bytes taken as one on-disc descriptor and
// fed to the decoders that see descriptors straight off the medium (see
// fuzz_descriptors.h).  None may crash, hang or read outside the input,
// and decoded names must be usable as host names; a broken contract
// aborts, so that libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/fuzz_descriptors.h"

namespace {
FILE* sink;  // the dumps' output, /dev/null
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sink = fopen("/dev/null", "w");
  if (sink == nullptr) {
    perror("fuzz_descriptors: /dev/null");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string err =
      fuzz_one_descriptor(std::span<const uint8_t>(data, size), sink);
  if (!err.empty()) {
    fprintf(stderr, "fuzz_descriptors: %s\n", err.c_str());
    abort();
  }
  return 0;
}
