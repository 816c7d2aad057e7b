// The blocks a logical volume uses, found by walking everything recorded
// on it: the file set descriptor sequence, the space bitmaps and space
// tables of its partitions, and from each file set's root directory and
// system stream directory every entry reached through a FID, with its
// indirect entries, allocation extent descriptors, extended attribute
// file, stream directory and data.  Every block range something uses is
// a claim; a block claimed by two users, or anything that keeps the walk
// from seeing all the users, is a problem.  The claims and problems are
// what a checker's first passes need (which blocks each entry uses, which
// are claimed twice, which entries and FIDs there are), and what the
// rebuild of a volume's free space (udf_space_rebuild.h) takes out of it.
//
// What is visited, from the medium (never from the nodes in memory):
//   - for every physical and sparable mapping: the space bitmaps and space
//     tables its partition header names (a table with the AEDs it
//     continues in); the extents a table lists as free are not claims;
//   - the file set descriptor sequence: every extent of it, whole;
//   - from each mountpoint's FSD the root directory and the system stream
//     directory; from each entry its extended attribute ICB and (EFE) its
//     stream directory ICB; from each directory and stream directory the
//     ICB of every FID that is neither deleted nor the parent's;
//   - of each entry: the indirect entries leading to it, the entry itself
//     (and the further entries of an ICB that holds more than one), its
//     AEDs, and its recorded and allocated extents (extents that are not
//     allocated claim nothing).
// Each entry is walked once, however many FIDs name it (hard links).
//
// Bounds: every chain is bounded as the node builder bounds it
// (UDF_NODE_MAX_INDIRECT indirect entries, UDF_NODE_MAX_DESCRIPTORS
// descriptors for one entry, never a location twice), FIDs are no longer
// than a block (as the directory reader requires), the entries queued are
// bounded by the distinct locations met, the blocks read in all by four
// times the blocks of the volume's partitions (only entries that share
// descriptors or directory data over and over read more: the walk stops
// there with UDF_WALK_CHAIN), and at most UDF_WALK_MAX_PROBLEMS problems
// are kept (all are counted).  Nothing read is trusted: a length
// or location that does not fit is a problem, never a read outside.
//
// Damage is reported, never fatal: the walk goes on with everything else
// and says what it could not see.  A volume with a problem that hides use
// has blocks in use that the claims may not show (an unreadable AED lists
// unknown extents), or blocks used twice; its claims are a lower bound.
// A FID whose entry was never written (what a writer that died between
// writing a directory and writing its new entries leaves) hides nothing:
// the block it names is claimed, and nothing else can be reached from it.
//
// Concurrency: reads through the session caches only (session_cache_lock
// inside them); takes no other lock.  REQUIRES: the logical volume is
// mounted (its tree stays alive), and no change of it is under way: what
// is walked is what is on the medium.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/volume/udf_volume.h"

// What a claimed block range is used for.
enum : uint8_t {
  UDF_USE_FILESET = 1,      // the file set descriptor sequence
  UDF_USE_SPACE_BITMAP = 2, // a space bitmap descriptor
  UDF_USE_SPACE_TABLE = 3,  // an unallocated space entry
  UDF_USE_ENTRY = 4,        // a file entry or extended file entry
  UDF_USE_INDIRECT = 5,     // an indirect or terminal entry, or the slot
                            // an ICB of strategy 4096 keeps for one
  UDF_USE_AED = 6,          // an allocation extent descriptor
  UDF_USE_DATA = 7,         // file data (also of an attribute or stream file)
  UDF_USE_DIRECTORY = 8,    // directory or stream directory data (FIDs)
};

// What kept the walk from seeing everything, or showed damage.
enum : int {
  UDF_WALK_UNREADABLE = 1,     // a descriptor could not be read or failed
                               // its checksum or CRC
  UDF_WALK_WRONG_DESCRIPTOR,   // a descriptor of another kind (or recorded
                               // for another location) where one was due
  UDF_WALK_OUTSIDE,            // an extent or location outside its
                               // partition, or a partition reference that
                               // names no usable partition
  UDF_WALK_BAD_LAYOUT,         // lengths or allocation that do not fit:
                               // L_EA/L_AD, embedded data, unsupported
                               // allocation descriptors, a directory whose
                               // data does not read as FIDs
  UDF_WALK_CHAIN,              // a chain beyond its bound, or a loop
  UDF_WALK_CLAIMED_TWICE,      // blocks claimed by two users
  UDF_WALK_LINKED_DIRECTORY,   // a directory named by a second FID
  UDF_WALK_NO_ENTRY,           // a FID names no entry: its ICB is empty,
                               // or names a block never written (a writer
                               // died before it wrote the entry); the
                               // block is claimed all the same
};

// Problems kept in udf_tree_usage::problems (all are counted).
inline constexpr size_t UDF_WALK_MAX_PROBLEMS = 1000;

// How an entry was reached (udf_walk_reach::how).
enum : uint8_t {
  UDF_WALK_ROOT = 0,        // a file set's root directory (from its FSD)
  UDF_WALK_NAMED = 1,       // through a FID of a directory of the tree
  UDF_WALK_STREAMDIR = 2,   // a stream directory: an entry's, or the file
                            // set's system stream directory
  UDF_WALK_STREAM = 3,      // through a FID of a stream directory
  UDF_WALK_ATTRIBUTES = 4,  // an entry's extended attribute file
};

// Where the walk met an owner (udf_tree_usage::reached).
struct udf_walk_reach {
  udf_ad icb;              // the location it was reached at
  uint32_t parent = 0;     // the owner that named it (0: the file set)
  uint8_t how = UDF_WALK_ROOT;
};

// One block range in use.  `owner` indexes udf_tree_usage::owners.
struct udf_block_claim {
  uint16_t vpart_num = 0;  // partition reference
  uint32_t lb_num = 0;
  uint32_t num_lb = 0;
  uint8_t use = 0;         // UDF_USE_*
  uint8_t ext_type = 0;    // UDF_EXT_RECORDED, or _ALLOCATED for data
                           // extents allocated but not recorded
  uint32_t owner = 0;
};

struct udf_walk_problem {
  int code = 0;            // UDF_WALK_*
  uint32_t owner = 0;      // who met it (index into owners)
  uint16_t vpart_num = 0;  // the block concerned, when there is one
  uint32_t lb_num = 0;
  std::string message;     // one line for people, owner's path included
  // False only for UDF_WALK_NO_ENTRY: every block the medium records in
  // use is among the claims all the same.  True for every other code:
  // blocks in use may be missing from the claims (what an unreadable
  // descriptor lists is unknown), or are used twice.
  bool hides_use = true;
};

// One extent of an entry's data as its allocation descriptors record it
// (UDF_EXT_RECORDED, _ALLOCATED or _FREE for one that is neither).
struct udf_walk_extent {
  uint16_t vpart_num = 0;
  uint32_t lb_num = 0;
  uint32_t len = 0;  // bytes
  uint8_t type = 0;
};

// One entry as the walk read it, handed to udf_walk_hooks::entry.
struct udf_walk_entry {
  uint32_t owner = 0;         // its index in owners
  udf_ad icb;                 // where it was reached (first location)
  // Where its FE or EFE lies: icb itself, or where indirect entries led.
  uint16_t entry_vpart = 0;
  uint32_t entry_lb = 0;
  std::span<const uint8_t> desc;  // the FE or EFE (valid during the call)
  uint8_t file_type = 0;
  uint16_t link_count = 0;
  uint64_t unique_id = 0;
  uint64_t info_len = 0;
  // Its data extents in file order, those of its AEDs included (valid
  // during the call); empty for data embedded in the entry.
  std::span<const udf_walk_extent> extents;
  // False when its allocation descriptors could not be read to their end
  // or its entry's layout is damaged (a problem says why): the extents
  // are then those found before.
  bool extents_whole = true;
};

// Optional calls made during the walk, for a checker's later passes.
// Either function may be null; `arg` is handed back.
struct udf_walk_hooks {
  // Each entry once, after its descriptors were read.
  void (*entry)(void* arg, const udf_walk_entry& entry) = nullptr;
  // Each FID of a directory or stream directory (deleted and parent FIDs
  // too), in order; `dir_owner` is the directory's owner index, `fid` the
  // whole FID (valid during the call).
  void (*fid)(void* arg, uint32_t dir_owner,
              std::span<const uint8_t> fid) = nullptr;
  void* arg = nullptr;
};

// What a walk found.
struct udf_tree_usage {
  // Who uses blocks: owners[0] names the volume's own structures
  // ("(volume)"); every other one is the path of an entry, "/name/..."
  // below the file set's root ("fileset N:" before it when the volume
  // has several file sets), a stream with ":" before its name.
  std::vector<std::string> owners;
  // For each owner, where and through whom it was reached (owners[0]:
  // nothing).
  std::vector<udf_walk_reach> reached;
  std::vector<udf_block_claim> claims;  // in the order found
  std::vector<udf_walk_problem> problems;  // the first UDF_WALK_MAX_PROBLEMS
  uint64_t problems_total = 0;
  uint64_t problems_hiding_use = 0;  // of those, with hides_use
  // The blocks in use: per partition reference, first block -> one past
  // the last, ranges disjoint and not touching.
  std::map<uint16_t, std::map<uint32_t, uint64_t>> used;
  // Names in the file sets' directory trees (streams and attribute files
  // are not counted): FIDs of things that are not directories, and
  // directories (each root included).
  uint32_t files = 0;
  uint32_t directories = 0;
  uint64_t entries = 0;        // distinct entries read
  uint64_t max_unique_id = 0;  // the highest unique id of an entry

  // Nothing wrong at all.
  bool whole() const { return problems_total == 0; }
  // The claims show every block in use, each once: `used` may be taken
  // out of a free list (a FID without its entry is no obstacle).
  bool accounted() const { return problems_hiding_use == 0; }
};

// Walks log_vol as the unit comment says and fills *usage (cleared
// first).  `hooks` may be null.  Returns 0 (damage is in
// usage->problems), EINVAL without a logical volume or block size, or
// ENOMEM (usage is then incomplete).
// REQUIRES: see the unit comment; no lock held.
int udf_walk_tree_usage(udf_log_vol* log_vol, udf_tree_usage* usage,
                        const udf_walk_hooks* hooks = nullptr);

// True when [lb_num, lb_num + num_lb) of partition reference vpart_num
// touches a block of usage->used.
bool udf_usage_overlaps(const udf_tree_usage& usage, uint16_t vpart_num,
                        uint32_t lb_num, uint64_t num_lb);
