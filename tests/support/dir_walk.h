// Walks of a mounted volume's directories through the library, as ls and
// get do: udf_readdir in calls of a few records, udf_lookup_name_in_dir
// for each name, directories entered depth first.
//
//   std::vector<dir_walk_entry> entries;
//   ASSERT_EQ(dir_walk_list(v.root, &entries), 0);
//
//   dir_walk_tree walk = dir_walk(v.root);
//   for (const dir_walk_item& item : walk.items)
//     if (item.node && !item.is_dir) read(item.node, ...);
//
// Every walk is bounded: a listing that does not end after a number of
// calls is a loop on the medium, a directory node is entered once however
// many names lead to it, and the depth has a limit.
//
// Not thread-safe; call from the thread that works on the volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "udf/file/udf_node.h"

// One record of a listing, as udf_readdir filled it.
struct dir_walk_entry {
  std::string name;  // "." and ".." included
  uint8_t type = 0;  // d_type (UDF_DT_*)
  uint64_t fileno = 0;
  uint16_t reclen = 0;
  bool operator==(const dir_walk_entry&) const = default;
};

// Lists `dir` with udf_readdir, `records` records a call, into *entries
// (cleared first), in the order listed.  *calls (when not null) gets the
// calls made.  Returns 0; udf_readdir's error, with the records of the
// calls before it in *entries; or ELOOP when the listing has not ended
// after `max_calls` calls.  REQUIRES: records >= 1.
int dir_walk_list(udf_node* dir, std::vector<dir_walk_entry>* entries,
                  size_t records = 8, int* calls = nullptr,
                  int max_calls = 1000);

// One name met in a walk.
struct dir_walk_item {
  std::string path;         // from the top, names joined by '/'
  udf_node* node = nullptr;  // nullptr when the lookup failed
  int error = 0;             // of the lookup
  bool is_dir = false;       // the node is a directory
};

// What a walk met.
struct dir_walk_tree {
  std::vector<dir_walk_item> items;  // depth first, in listing order
  // Directories whose listing failed ("" for the top), with the error;
  // the names listed before the failure are walked all the same.
  std::vector<std::pair<std::string, int>> list_errors;
};

// Walks the tree below `top`: every name but "." and ".." is looked up
// and becomes an item; directories are entered down to `max_depth` levels
// below the top (the top is level 0), each directory node once.  Listing
// with `records` records a call.
dir_walk_tree dir_walk(udf_node* top, int max_depth = 16, size_t records = 8);
