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
#include "support/output_capture.h"

namespace {
const udf_output_sink* sink;  // the dumps' output, dropped
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sink = discarding_sink();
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
