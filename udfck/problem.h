// The checker's problems: every fault udfck knows is one row of one table
// (problem.cc), with a code, the message printed for it and how it is
// mended.  The passes only detect: they fill a udfck_pctx with what they
// found and call udfck_problem, which prints the message in the mode's
// form, decides from the mode and the row whether the fault is to be
// mended, and counts it.  What the table says about a row:
//
//   - its message, a template whose {fields} come from the udfck_pctx;
//   - the question asked for its repair ("Mark them used") and the word
//     preen mode prints once it is made ("MARKED");
//   - UDFCK_PR_PREEN: the repair loses nothing that was recorded (it
//     makes a count, a bitmap or a copy agree with what the tree shows,
//     or removes a name whose entry was never written), so -p makes it;
//     without the flag only -y (or a yes on the terminal) does;
//   - UDFCK_PR_NO_FIX: nothing can be done; the fault is reported and
//     stays;
//   - UDFCK_PR_QUIET: preen mode mends it without printing it (as e2fsck
//     does the free counts): the counts of a volume left open.
//
// Output, as fsck tools print it (on the report stream, stdout):
//   -n, -y, asking:  "<message>.  <Question>? no|yes"
//   -p:              "<device>: <message>.  <DONE>."  for a preen repair,
//                    "<device>: <message>." for one it may not make
// and a fault without a repair as "<message>." in every mode.  Each fault
// is reported once: the same code with the same key (the message unless
// the pass gives one) found again in a later round is not printed and
// keeps its first answer.
//
// Not thread-safe; one checker per thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <string>
#include <vector>

// How the checker answers the repairs.
enum udfck_mode : int {
  UDFCK_MODE_NO = 0,     // -n: change nothing
  UDFCK_MODE_YES = 1,    // -y: every repair that can be made
  UDFCK_MODE_PREEN = 2,  // -p: only the repairs that lose nothing
  UDFCK_MODE_ASK = 3,    // ask on the terminal for each repair
};

// Row flags.
enum : unsigned {
  UDFCK_PR_PREEN = 1,   // -p makes the repair
  UDFCK_PR_NO_FIX = 2,  // nothing to be done
  UDFCK_PR_QUIET = 4,   // -p mends it without a word (but with -v): the
                        // counts an open volume always has wrong
};

// The problem codes, grouped by the pass that finds them.
enum udfck_code : int {
  // Volume structures (pass 0).
  PR_0_ANCHOR_DAMAGED,
  PR_0_MAIN_VDS_DAMAGED,
  PR_0_RESERVE_VDS_DAMAGED,
  PR_0_VDS_DIFFER,
  PR_0_VDS_BOTH_DAMAGED,
  PR_0_INTEGRITY_DAMAGED,
  PR_0_LVID_OPEN,
  PR_0_FSD_DAMAGED,
  PR_0_SPARING_DAMAGED,
  PR_0_SPARING_LOST,
  PR_0_VAT_ENTRY,
  PR_0_VAT_COUNTS,
  PR_0_SPACE_LOST,
  // Entries and extents (pass 1).
  PR_1_ENTRY_UNREADABLE,
  PR_1_ENTRY_WRONG,
  PR_1_ENTRY_CHAIN,
  PR_1_ENTRY_LAYOUT,
  PR_1_NEVER_WRITTEN,
  PR_1_NOT_WRITTEN_SINCE,
  PR_1_NO_ENTRY,
  PR_1_AED_DAMAGED,
  PR_1_EXTENT_OUTSIDE,
  PR_1_INFO_LEN,
  PR_1_DUP_UNIQUE_ID,
  PR_1_CROSS_LINKED,
  PR_1_CROSS_LINKED_META,
  PR_1_VOLUME_DAMAGED,
  // Directory entries (pass 2).
  PR_2_DIR_DAMAGED,
  PR_2_DIR_UNWRITTEN,
  PR_2_DIR_UNREADABLE,
  PR_2_FID_TYPE,
  PR_2_BAD_NAME,
  PR_2_NO_PARENT,
  PR_2_BAD_PARENT,
  PR_2_LINKED_DIR,
  // Connectivity (pass 3).
  PR_3_ORPHAN,
  PR_3_NO_LOST_FOUND,
  // Link counts (pass 4).
  PR_4_LINK_COUNT,
  // Space and counts (pass 5).
  PR_5_USED_FREE,
  PR_5_LEAKED,
  PR_5_FREE_COUNT,
  PR_5_FILE_COUNT,
  PR_5_DIR_COUNT,
  PR_5_UNIQUE_ID,
  PR_COUNT
};

// One row of the table.
struct udfck_problem_row {
  udfck_code code;
  const char* name;      // short stable name, shown with -v
  unsigned flags;        // UDFCK_PR_*
  const char* message;   // template of the message
  const char* question;  // asked before the repair
  const char* done;      // printed by -p after it
};

// The row of `code`.
const udfck_problem_row& udfck_problem_table(udfck_code code);

// The fields a message template can name.
struct udfck_pctx {
  std::string path;   // {path}: what the fault lies in
  std::string text;   // {text}: a detail in words
  std::string name;   // {name}: a volume or new name
  uint64_t block = 0;   // {block}
  uint64_t end = 0;     // {end}; {blocks} is "block B" or "blocks B-E"
  uint64_t count = 0;   // {count}
  uint64_t sector = 0;  // {sector}
  uint64_t have = 0;    // {have}: what is recorded
  uint64_t want = 0;    // {want}: what it should be
  int part = 0;         // {part}: a partition reference
  std::string key;      // what makes it the same fault in a later round
                        // (empty: the message)
};

// `message` with the fields of `ctx` in place of their names ({blocks}
// and {Blocks}: "block 8" or "blocks 8-12", the first capitalized).
std::string udfck_format(const char* message, const udfck_pctx& ctx);

// The problems found on one logical volume and what became of them.
struct udfck_report {
  udfck_mode mode = UDFCK_MODE_NO;
  FILE* out = stdout;      // the report
  FILE* err = stderr;      // why a repair failed
  FILE* in = nullptr;      // answers in UDFCK_MODE_ASK
  std::string device;      // prefix of preen lines
  bool verbose = false;
  bool yes_to_all = false; // "a" answered on the terminal

  uint64_t found = 0;      // faults reported
  uint64_t to_fix = 0;     // of those, with a repair decided
  uint64_t fixed = 0;      // repairs made
  uint64_t left = 0;       // faults that stay (no repair, refused, failed)
  bool needs_yes = false;  // -p met a fault that only -y mends

  // Keys of faults reported already, with the answer given.
  std::unordered_map<std::string, bool> seen;
};

// Reports the fault `code` (see the unit comment) and returns whether it
// is to be mended.  A fault whose repair is refused or that has none is
// counted in `left` at once; one to be mended counts in `to_fix` until
// udfck_repaired (or udfck_repair_failed) says how it went.  A fault met
// again (same code and key) prints nothing and returns its first answer,
// with nothing counted again; *again (may be null) says so.
bool udfck_problem(udfck_report* r, udfck_code code, const udfck_pctx& ctx,
                   bool* again = nullptr);

// A repair decided by udfck_problem was made, or could not be (`why`,
// unless empty, is printed on the error stream, "udfck: <device>:
// <why>").
void udfck_repaired(udfck_report* r);
void udfck_repair_failed(udfck_report* r, const std::string& why);
