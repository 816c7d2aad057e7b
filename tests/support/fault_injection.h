// Fault injection for tests: makes chosen physical sector reads or writes
// fail under the real file I/O, through udf_disc_default_env()->io_hook
// (udf_disc.h).
//
// A udf_fault_injector installs the hook while it lives (one at a time)
// and counts every sector that passes through the hook per direction.  A
// fault is armed either on the Nth sector transferred in a direction
// (counted from 1 since the injector was made or reset) or on a fixed
// sector number, and fires once or for good:
//
//   udf_fault_injector faults;
//   faults.fail_nth(UDF_FAULT_WRITE, 3, UDF_FAULT_ONCE);   // 3rd written
//   faults.fail_sector(UDF_FAULT_READ, 70, UDF_FAULT_PERSISTENT);
//
// A transfer that reaches a failing sector delivers the sectors before it
// and then fails as a failing device would.  A sector that fails is not
// counted as transferred.
//
// Flushes (udf_flush_disc, through udf_disc_default_env()->flush_hook) are
// counted too and can be failed the same way (the nth from now, once or for
// good). With record_events(true) the injector keeps the order of what reached
// the device: every run of sectors let through and every flush, so that
// a test can check what was on the medium before each flush:
//
//   faults.record_events(true);
//   ... change and sync ...
//   for (const udf_fault_event& e : faults.events()) ...
//
// The counts and the event list are guarded by a mutex (the writeback
// thread writes too); arm faults while no other thread does disc I/O.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

enum udf_fault_dir { UDF_FAULT_READ = 0, UDF_FAULT_WRITE = 1 };
enum udf_fault_mode { UDF_FAULT_ONCE, UDF_FAULT_PERSISTENT };

enum udf_fault_event_kind {
  UDF_FAULT_EVENT_READ,
  UDF_FAULT_EVENT_WRITE,
  UDF_FAULT_EVENT_FLUSH,
};
// One thing that reached the device: `count` sectors from `start` read or
// written (the part of a run let through), or a flush (start and count
// 0; `failed` when the injector failed it).
struct udf_fault_event {
  udf_fault_event_kind kind = UDF_FAULT_EVENT_WRITE;
  uint64_t start = 0;
  uint32_t count = 0;
  bool failed = false;
};

class udf_fault_injector {
 public:
  udf_fault_injector();
  ~udf_fault_injector();
  udf_fault_injector(const udf_fault_injector&) = delete;
  udf_fault_injector& operator=(const udf_fault_injector&) = delete;

  // Fails the nth sector (1-based) to pass in `dir` from now on counted,
  // and with UDF_FAULT_PERSISTENT every later one too.
  void fail_nth(udf_fault_dir dir, uint64_t nth, udf_fault_mode mode);
  // Fails every transfer in `dir` that touches `sector`; once or for good.
  void fail_sector(udf_fault_dir dir, uint64_t sector, udf_fault_mode mode);
  // Fails the nth flush (1-based) from now on counted, and with
  // UDF_FAULT_PERSISTENT every later one too, with EIO.
  void fail_flush(uint64_t nth, udf_fault_mode mode);
  // Disarms every fault, restarts the counts and empties the event list.
  void reset();
  // Starts (or stops) keeping the event list.
  void record_events(bool on);

  // Sectors let through in a direction since construction or reset().
  uint64_t sectors_passed(udf_fault_dir dir) const { return passed_[dir]; }
  // Number of times a fault fired in a direction.
  uint64_t faults_fired(udf_fault_dir dir) const { return fired_[dir]; }
  // Flushes asked for since construction or reset(), failed ones included.
  uint64_t flushes() const { return flushes_; }
  // What reached the device, oldest first, since record_events(true).
  std::vector<udf_fault_event> events() const;

 private:
  struct rule {
    bool armed = false;
    bool by_sector = false;
    uint64_t value = 0;  // nth sector (1-based) or the sector number
    udf_fault_mode mode = UDF_FAULT_ONCE;
  };
  static uint32_t hook(const struct udf_discinfo* disc, bool is_write,
                       uint64_t start, uint32_t count);
  static int flush_hook(const struct udf_discinfo* disc);
  uint32_t allow(udf_fault_dir dir, uint64_t start, uint32_t count);
  int flush();

  mutable std::mutex mutex_;
  rule rules_[2];
  uint64_t passed_[2] = {0, 0};
  uint64_t fired_[2] = {0, 0};
  rule flush_rule_;
  uint64_t flushes_ = 0;
  bool recording_ = false;
  std::vector<udf_fault_event> events_;
};
