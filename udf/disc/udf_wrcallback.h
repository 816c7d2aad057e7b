// The write-callback record: what travels with every sector handed to a
// session cache for writing, and is called when that sector's write
// fails (udf_session_cache.h).  Writers up the stack choose the record:
// the logical volume's (udf_integrity.h), the space tables' or the
// formatter's.
#pragma once

#include <cstdint>

struct udf_wrcallback;

// Called when a sector handed to the session cache could not be written:
// function(UDF_WRCALLBACK_EVENT_WRITE_FAILED, the slot's record, the error
// number, the slot's sector data).  It runs with the session's
// session_cache_lock held and must not enter that session's cache again.
typedef void (*udf_wrcallback_fn)(int event, udf_wrcallback* record,
                                  int error, uint8_t* sector_data);

// Event passed to a write-callback function for a failed sector write.
enum : int { UDF_WRCALLBACK_EVENT_WRITE_FAILED = 1 };

// Bit of udf_wrcallback::flags set by the descriptor writers.
enum : uint32_t { UDF_WRCALLBACK_FLAG_DESCRIPTOR = 1 };

// The write-callback record that travels with every written sector: four
// words, the first the function to call (or none), the second and third
// the caller's own, the fourth flags (bit 0 set by the descriptor
// writers).  The session cache keeps a copy per slot of its write line.
struct udf_wrcallback {
  udf_wrcallback_fn function = nullptr;
  uint32_t arg[2] = {};
  uint32_t flags = 0;
};
