// What the passes of the checker share (see udfck.h for the passes).
//
// A udfck_device is one device or image being checked: the options, the
// problem report, whether it may be written and the writer's state.  A
// udfck_checker checks one logical volume of it in rounds: each round
// walks the tree once (udf_walk_tree_usage with hooks that keep every
// entry and FID), runs passes 1 to 5 over what the walk kept, and queues
// the repairs the problem table decided; the repairs are then made and
// the next round looks at the result.  The volume structures (pass 0)
// are checked once, before the first round.  When no round finds more to
// mend, the space, the counts and the integrity are written once.
//
// The library's globals and the check's library context are touched in
// check.cc only (udf_verbose, the context's lists of mounted volumes);
// everything else takes its logical volume from the checker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "udf/file/udf_repair.h"
#include "udf/file/udf_tree_walk.h"
#include "udf/volume/udf_volume.h"
#include "udfck/problem.h"
#include "udfck/udfck.h"

// Rounds of passes a repairing check makes at most: each round mends
// what the one before left (a directory cut leaves orphans, which
// /lost+found then takes, whose link counts the next round sets).
inline constexpr int UDFCK_MAX_ROUNDS = 6;

// A partition reference and block as one key.
inline uint64_t udfck_key(uint16_t vpart, uint32_t lb) {
  return (uint64_t{vpart} << 32) | lb;
}

// The device being checked.
struct udfck_device {
  const udfck_options* options = nullptr;
  std::string name;
  udf_discinfo* disc = nullptr;
  udfck_report report;
  bool may_write = false;  // the mode and the device allow repairs
  bool locked = false;     // the writer's lock is held
  bool wrote = false;      // something was written
  int errors = 0;          // UDFCK_EXIT_ERROR when a repair write failed
  uint64_t found_at_start = 0;  // faults reported before the volumes
  std::vector<std::string> summaries;  // a line per volume, printed last
  uint64_t files = 0;
  uint64_t directories = 0;

  // Takes the writer's lock once: false (with *why) when the device
  // cannot be written.
  bool lock_for_writing(std::string* why);
};

// One entry the walk read, by owner index.
struct udfck_entry {
  bool valid = false;
  uint16_t vpart = 0;  // its FE or EFE
  uint32_t lb = 0;
  uint8_t file_type = 0;
  uint16_t link_count = 0;
  uint64_t unique_id = 0;
  uint64_t info_len = 0;
  bool embedded = false;
  uint64_t room = 0;       // embedded: the bytes its entry holds (L_AD)
  uint64_t covered = 0;    // extents: the bytes they cover
  bool extents_whole = true;
  bool has_streamdir = false;
  bool has_attributes = false;
  uint32_t fids_seen = 0;  // its directory's FIDs walked (directories)
  uint64_t fids_end = 0;   // the byte after its last FID walked
  std::vector<udf_walk_extent> extents;  // directories only
};

// One FID the walk met, in the order met.
struct udfck_fid {
  uint32_t dir = 0;    // owner index of its directory
  uint64_t pos = 0;    // its byte in the directory's data
  uint32_t length = 0;
  uint8_t characteristics = 0;
  uint16_t icb_vpart = 0;
  uint32_t icb_lb = 0;
  uint32_t icb_len = 0;
  bool name_ok = true;  // its name decodes (or it needs none)
  uint8_t l_fi = 0;
};

// A repair queued by a pass: made after the round's passes, in phase
// order.  `run` returns 0 or an errno value, with a reason in *why.
struct udfck_repair {
  int phase = 0;
  std::function<int(std::string* why)> run;
  bool counted = true;  // its fault was reported in this round (not met
                        // again from an earlier one): its outcome counts
};

// Phases of the repairs of a round.
enum : int {
  UDFCK_PHASE_VOLUME = 0,   // anchors, sequences, sparing tables
  UDFCK_PHASE_PATCH = 1,    // entries and FIDs changed in place
  UDFCK_PHASE_NODES = 2,    // through the node layer (allocates)
};

class udfck_checker {
 public:
  udfck_checker(udfck_device* device, udf_log_vol* lv);
  udfck_checker(const udfck_checker&) = delete;
  udfck_checker& operator=(const udfck_checker&) = delete;

  // Checks the volume (and repairs it, as the mode says).
  void run();

  // Decides, once, whether the volume is checked only (write-once, or not
  // to be written: its medium, its write-protect flags, its size) when
  // the user asked for `asked`, and says so on the report when a repair
  // was asked for.  run() checks in `asked` (or as -n when checked only).
  // Returns whether it is checked only.
  bool settle_mode(udfck_mode asked);

  // Whether the volume is write-once (a sequential disc or a VAT).
  bool write_once() const;

  uint64_t files() const { return usage_.files; }
  uint64_t directories() const { return usage_.directories; }

 private:
  // ---- pass 0 (volume.cc)
  // Whether the volume may be written at all (its medium, its
  // write-protect flags, its size).
  bool may_be_written();
  void check_integrity_sequence();
  void check_fileset();
  void check_sparing_tables();
  void check_vat();
  // The partitions whose space bitmap or table the mount could not read.
  void check_space_records();

  // ---- the walk and passes 1 to 4 (tree.cc)
  void walk();
  void on_entry(const udf_walk_entry& e);
  void on_fid(uint32_t dir, std::span<const uint8_t> fid);
  void pass1_entries();
  void pass1_walk_problems();
  void pass1_cross_links();
  void pass2_directories();
  void pass3_linked_directories();
  void pass4_link_counts();
  // The path of an owner, for messages.
  std::string path(uint32_t owner) const;
  // Queues the repair that takes the names of `owner` away (its FIDs
  // removed, or the ICB field that names it cleared).  False when it has
  // none that can be taken (a root).  `disconnects`: what the entry
  // names may be left without a name (its entries are looked for in the
  // leaked space next round).
  bool detach(uint32_t owner, bool disconnects);
  void remove_fid(uint32_t fid, const char* what);
  // The directory that owner `dir` is, for FID repairs.
  udf_repair_dir dir_of(uint32_t dir) const;

  // ---- passes 3 and 5: space, orphans, counts (space.cc)
  // Compares the tree's blocks with the free lists, and finds the
  // entries in blocks recorded in use that nothing names (pass 3).
  void pass3_orphans();
  void pass5_space();
  void pass5_counts();
  void finish();
  uint64_t partition_blocks(uint16_t vpart) const;
  int link_orphan(uint16_t vpart, uint32_t lb, uint8_t file_type,
                  const std::string& name, std::string* why);
  udf_mountpoint* mountpoint_of(uint32_t owner) const;

  // Reports a fault through the table (udfck_problem) and remembers
  // whether it was met before, for the repair queued next.
  bool problem(udfck_code code, const udfck_pctx& ctx, bool* again = nullptr);

  // ---- repairs (repair.cc)
  // Queues the repair of the fault reported last.
  void queue(int phase, std::function<int(std::string*)> run);
  // Makes the round's repairs; true when any was made.
  bool make_repairs();
  bool prepare_writing(std::string* why);
  // Writes what the node layer holds dirty and drops the nodes built for
  // repairs.
  int flush_nodes();
  // The node of the entry owner reached at, built from the medium (and
  // hashed), or null with *error.
  udf_node* node_of(uint32_t owner, int* error);
  udf_node* lost_and_found(std::string* why);
  // The hashed node of owner's location, if the library holds one.
  udf_node* hashed(uint32_t owner) const;
  // Changes owner's entry in place (and the node the library holds of
  // it, where the change is its link count).
  int patch_entry(uint32_t owner,
                  const std::function<void(std::span<uint8_t>)>& patch);
  int set_link_count(uint32_t owner, uint16_t count);
  // Changes the FID at byte pos of directory owner `dir`: through its
  // node when the library holds one (so that the node's cached blocks
  // stay true), else in place.
  int patch_fid(uint32_t dir, uint64_t pos,
                const std::function<void(std::span<uint8_t>)>& patch);
  // True when the data of directory `dir` after its last FID is zeros.
  bool directory_rest_is_zero(uint32_t dir);
  // Cuts directory `dir`'s information length to `length`.
  int cut_directory(uint32_t dir, uint64_t length);
  // Gives directory `dir` a parent entry naming directory `up`; `up`'s
  // link count is left as it was (pass 4 counts the new entry).
  int add_parent(uint32_t dir, uint32_t up);

  udf_log_vol* lv_;
  udfck_device* dev_;
  udfck_report* rep_;
  uint32_t B_;
  bool write_once_ = false;
  bool settled_ = false;       // settle_mode has decided
  bool checked_only_ = false;  // write-once or not to be written
  udfck_mode asked_mode_ = UDFCK_MODE_NO;
  bool read_only_ = false;  // may not be written: checked only
  bool closed_at_start_ = false;
  bool integrity_damaged_ = false;
  // Partition references whose free list is empty because their space
  // bitmap or table could not be read: nothing is written to the volume
  // unless the list is made again from a whole walk (space_remake_).
  std::set<uint16_t> space_lost_;
  bool space_remake_ = false;
  bool rootless_ = false;  // a file set (or its root) is missing: the walk
                           // cannot account for the space
  int round_ = 0;
  bool disconnected_ = false;  // a repair left entries without a name
  bool used_free_refused_ = false;
  bool leaks_refused_ = false;
  bool counts_fix_ = false;    // the count problems were answered yes
  bool unique_fix_ = false;
  bool close_fix_ = false;     // the integrity is to be closed
  bool lvid_fix_ = false;      // a new integrity descriptor is due
  bool changed_ = false;       // a repair was made

  // The last LVID read: its free-space figures per partition reference.
  std::vector<uint8_t> lvid_;

  // The round's walk.
  udf_tree_usage usage_;
  std::vector<udfck_entry> entries_;  // by owner
  std::vector<udfck_fid> fids_;
  std::unordered_map<uint32_t, uint64_t> fid_pos_;  // dir owner -> next byte
  std::unordered_map<uint64_t, uint32_t> owner_at_;  // reached icb -> owner
  // FIDs (not deleted, not parent) naming each location, in order.
  std::unordered_map<uint64_t, std::vector<uint32_t>> named_by_;
  // FIDs that a repair of this round removes, so that no other repair
  // of the round counts on them.
  std::set<uint32_t> removed_fids_;
  std::set<uint32_t> repaired_entries_;  // owners with an extents repair
  std::vector<udfck_repair> repairs_;
  bool last_again_ = false;
  // Changes of the FIDs naming each location that this round's repairs
  // make (a parent entry made to name another directory).
  std::unordered_map<uint64_t, int> link_delta_;
  bool prepared_ = false;  // writable and its integrity opened
  bool space_fix_ = false; // a space repair was answered yes
  uint64_t final_fixes_ = 0;  // repairs answered yes that finish() makes
  uint64_t count_fixes_ = 0;  // of the counts (files, directories, free
                              // blocks, unique ID), also made by finish()
  uint64_t left_before_ = 0;  // the report's faults left before this volume

  // A block range of a partition reference, [from, to).
  struct span_of {
    uint16_t vpart = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    uint32_t owner = 0;
  };
  bool accounted_ = false;          // the walk saw every block in use
  std::vector<span_of> used_free_;  // used by the tree, recorded free
  std::vector<span_of> leaked_;     // recorded in use, used by nothing
  // The blocks of the entries found in leaked space (pass 3), per
  // partition reference: in use until they are named again or given up.
  std::map<uint16_t, std::map<uint32_t, uint64_t>> kept_;
  // The blocks in use: the tree's and those of kept_.
  std::map<uint16_t, std::map<uint32_t, uint64_t>> in_use() const;
  // Nodes the repairs built: dropped after each round.
  std::vector<udf_node*> built_;
};
