// The directory index: what one walk of a directory's FIDs found, kept
// with the directory's node (udf_node::dir_index).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

// What one walk of a directory's FIDs found, kept with the directory so
// that neither a lookup nor creating an entry needs a walk of its own
// (udf_dir.cc builds it, udf_dir_modify.cc keeps it up to date): the names a
// lookup matches (decoded as a listing shows them, ".." for the parent
// FID) with the position of the first FID of each name, and the deleted
// FIDs by position with their lengths.  It holds while the directory's
// size is `size`; every FID written other than by the insertion and the
// removal that keep it drops it.
struct udf_dir_index {
  uint64_t size = 0;
  bool duplicates = false;  // some name is carried by more than one FID
  std::unordered_map<std::string, uint64_t> names;  // name -> position
  std::map<uint64_t, uint64_t> deleted;             // position -> length
};
