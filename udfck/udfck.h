// udfck: checks a UDF volume and repairs it, in passes in the manner of
// e2fsck.  This is the checker's entry for its program (udfck.cc), its
// tests and its fuzz target: one call checks every logical volume of one
// device or image file.
//
// The passes, each with one question (checker.h holds what they share):
//   0  volume structures: are the anchors, the main and reserve volume
//      descriptor sequences, the integrity sequence, the file set
//      descriptor and the sparing tables or VAT sound and agreeing?
//   1  entries and extents: can every entry be read, do its extents lie in
//      their partition and hold its length, are its unique ID and its
//      blocks its own?
//   2  directory entries: is every FID whole, its name decodable, its
//      marks true, and has every directory one parent entry naming its
//      parent?
//   3  connectivity: is every directory reached once, and every entry
//      that holds blocks named by a directory?
//   4  link counts: does every entry count the FIDs that name it?
//   5  space and counts: do the space bitmaps (or tables) say what the
//      tree uses, and the integrity descriptor what the tree holds?
// Every fault is one row of the problem table (problem.h), which prints
// it and decides whether it is mended.  Repairs (-y, -p) are made after a
// round of passes; the passes then run again on what the repairs left,
// until a round finds nothing more to mend, and the volume is recorded
// closed only when nothing is left.
//
// Not thread-safe: the library's verbosity is process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "udfck/problem.h"

// Exit status bits, as fsck(8) defines them.
enum : int {
  UDFCK_EXIT_OK = 0,         // sound
  UDFCK_EXIT_FIXED = 1,      // faults were mended
  UDFCK_EXIT_LEFT = 4,       // faults are left
  UDFCK_EXIT_ERROR = 8,      // the check could not be made (or a repair
                             // could not be written)
  UDFCK_EXIT_USAGE = 16,     // a usage error
};

struct udfck_options {
  // -n, -y, -p, or none of them (mode_given false): -n on a device that
  // cannot be written, else asking when `interactive`, else refused.
  udfck_mode mode = UDFCK_MODE_NO;
  bool mode_given = false;
  bool interactive = false;  // answers can be read from `in`
  bool force = false;        // -f: check a volume that looks clean too
  bool verbose = false;      // -v: the passes' figures and row names
  int block_size = 0;        // -b: the sector size imposed, 0 for none
  std::string range;         // -r: session rows; empty for the last
  FILE* out = stdout;        // problems and the summary
  FILE* err = stderr;        // operational errors
  FILE* in = stdin;          // answers when asking
};

// What one check did, beside its exit status (for tests and the fuzz
// target).
struct udfck_result {
  int status = UDFCK_EXIT_OK;
  uint64_t found = 0;   // faults reported
  uint64_t fixed = 0;   // repairs made
  uint64_t left = 0;    // faults that stay
  uint64_t files = 0;   // files and directories of the volumes' trees
  uint64_t directories = 0;
  bool wrote = false;   // anything was written to the device
};

// Checks (and with -y, -p or answers, repairs) every logical volume found
// on `name`, a device or image file, as the unit comment says; reports on
// options.out, errors on options.err.  Returns the exit status (bits
// above).  The disc is mounted and dismounted here, in a library context
// of the check's own that is torn down before the return: nothing of it
// stays in the library.
int udfck_check(const char* name, const udfck_options& options,
                udfck_result* result = nullptr);
