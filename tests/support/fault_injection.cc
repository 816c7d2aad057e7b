#include "support/fault_injection.h"

#include <cstdlib>

#include "udf/udf_disc.h"

namespace {
udf_fault_injector* active = nullptr;
}

udf_fault_injector::udf_fault_injector() {
  // Two live injectors would silently steal each other's hook.
  if (active) abort();
  active = this;
  udf_disc_io_hook = &udf_fault_injector::hook;
}

udf_fault_injector::~udf_fault_injector() {
  udf_disc_io_hook = nullptr;
  active = nullptr;
}

void udf_fault_injector::fail_nth(udf_fault_dir dir, uint64_t nth,
                                  udf_fault_mode mode) {
  rules_[dir] = rule{true, false, nth, mode};
}

void udf_fault_injector::fail_sector(udf_fault_dir dir, uint64_t sector,
                                     udf_fault_mode mode) {
  rules_[dir] = rule{true, true, sector, mode};
}

void udf_fault_injector::reset() {
  rules_[0] = rules_[1] = rule{};
  passed_[0] = passed_[1] = 0;
  fired_[0] = fired_[1] = 0;
}

uint32_t udf_fault_injector::hook(const udf_discinfo*, bool is_write,
                                  uint64_t start, uint32_t count) {
  return active->allow(is_write ? UDF_FAULT_WRITE : UDF_FAULT_READ, start,
                       count);
}

uint32_t udf_fault_injector::allow(udf_fault_dir dir, uint64_t start,
                                   uint32_t count) {
  rule& r = rules_[dir];
  uint32_t allowed = count;
  if (r.armed) {
    if (r.by_sector) {
      if (r.value >= start && r.value - start < count)
        allowed = static_cast<uint32_t>(r.value - start);
    } else {
      // The nth sector is the (nth - passed)th of this run.
      uint64_t passed = passed_[dir];
      if (r.mode == UDF_FAULT_PERSISTENT && passed + 1 >= r.value)
        allowed = 0;
      else if (r.value > passed && r.value - passed <= count)
        allowed = static_cast<uint32_t>(r.value - passed - 1);
    }
  }
  if (allowed < count) {
    fired_[dir]++;
    if (r.mode == UDF_FAULT_ONCE) r.armed = false;
  }
  passed_[dir] += allowed;
  return allowed;
}
