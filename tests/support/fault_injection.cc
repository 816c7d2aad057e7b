/*
 * Steers disc I/O in a test by limiting how many sectors of a run go through and by choosing the
 * result of a flush. The constructor puts two static hooks into the default disc environment, and
 * these forward to the one live object through a file-level pointer. The arming calls store rules,
 * which allow() and flush() later check against running counters under the same mutex.
 */
#include "support/fault_injection.h"

#include <cerrno>
#include <cstdlib>

#include "udf/disc/udf_disc.h"

namespace {
udf_fault_injector* active = nullptr;
}

udf_fault_injector::udf_fault_injector() {
  // Two live injectors would silently steal each other's hook.
  if (active) abort();
  active = this;
  udf_disc_default_env()->io_hook = &udf_fault_injector::hook;
  udf_disc_default_env()->flush_hook = &udf_fault_injector::flush_hook;
}

udf_fault_injector::~udf_fault_injector() {
  // The hooks go first because they use the pointer without a null check.
  udf_disc_default_env()->io_hook = nullptr;
  udf_disc_default_env()->flush_hook = nullptr;
  active = nullptr;
}

void udf_fault_injector::fail_nth(udf_fault_dir dir, uint64_t nth,
                                  udf_fault_mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces whatever rule the direction had. The nth is compared with the total since
  // construction or reset(): with 10 sectors passed, 12 means the second one to come.
  rules_[dir] = rule{true, false, nth, mode};
}

void udf_fault_injector::fail_sector(udf_fault_dir dir, uint64_t sector,
                                     udf_fault_mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[dir] = rule{true, true, sector, mode};
}

void udf_fault_injector::fail_flush(uint64_t nth, udf_fault_mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted like the sectors: the nth flush after those made so far.
  flush_rule_ = rule{true, false, flushes_ + nth, mode};
}

void udf_fault_injector::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recording stays on or off as it was.
  rules_[0] = rules_[1] = rule{};
  passed_[0] = passed_[1] = 0;
  fired_[0] = fired_[1] = 0;
  flush_rule_ = rule{};
  flushes_ = 0;
  events_.clear();
}

void udf_fault_injector::record_events(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

std::vector<udf_fault_event> udf_fault_injector::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

uint32_t udf_fault_injector::hook(const udf_discinfo*, bool is_write,
                                  uint64_t start, uint32_t count) {
  return active->allow(is_write ? UDF_FAULT_WRITE : UDF_FAULT_READ, start,
                       count);
}

int udf_fault_injector::flush_hook(const udf_discinfo*) {
  return active->flush();
}

int udf_fault_injector::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t nth = ++flushes_;
  rule& r = flush_rule_;
  // A failed flush has been counted too, so a persistent rule keeps matching.
  bool fail = r.armed && (nth == r.value ||
                          (r.mode == UDF_FAULT_PERSISTENT && nth >= r.value));
  if (fail && r.mode == UDF_FAULT_ONCE) r.armed = false;
  if (recording_) {
    udf_fault_event e;
    e.kind = UDF_FAULT_EVENT_FLUSH;
    e.count = 0;
    e.failed = fail;
    events_.push_back(e);
  }
  return fail ? EIO : 0;
}

uint32_t udf_fault_injector::allow(udf_fault_dir dir, uint64_t start,
                                   uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  rule& r = rules_[dir];
  uint32_t allowed = count;
  if (r.armed) {
    if (r.by_sector) {
      // Subtracting avoids overflow in start + count. Sector 70 in a run of 16 from 64 gives 6, so
      // 64 to 69 pass.
      if (r.value >= start && r.value - start < count)
        allowed = static_cast<uint32_t>(r.value - start);
    } else {
      // The nth sector is the (nth - passed)th of this run.
      uint64_t passed = passed_[dir];
      // Failed sectors are not counted, so the count stops just before the nth. With nth 3, a run
      // of 5 passes 2, and the next run finds 2 + 1 >= 3 and passes none.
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
  // A run stopped at its first sector leaves no event.
  if (recording_ && allowed > 0) {
    udf_fault_event e;
    e.kind = dir == UDF_FAULT_WRITE ? UDF_FAULT_EVENT_WRITE
                                    : UDF_FAULT_EVENT_READ;
    e.start = start;
    e.count = allowed;
    events_.push_back(e);
  }
  return allowed;
}
