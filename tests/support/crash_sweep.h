// Crash sweeps of the shell: orbel runs a script of commands on a copy of
// an image and dies by SIGKILL just before its Nth write to the image, or
// halfway through it (tests/preload/kill_preload.cc), for every N of
// interest; each image left behind is then mounted with the library and
// judged.
//
//   crash_sweep sweep;
//   ASSERT_TRUE(sweep.prepare(config, &why)) << why;  // image, tree, script
//   uint64_t total = sweep.dry_run_writes();          // writes of a full run
//   std::vector<crash_verdict> v = sweep.run({1, 2, ...});
//
// What a verdict demands of the image left by a kill before write N (the
// preload's log tells which script lines had run to their end by then):
//   - it mounts, and shows the file set's root; open, it mounts read-only
//     even when asked for writing;
//   - its integrity is open when anything was written since the last sync
//     that completed, and closed when nothing was; closed after a change
//     only while a sync (or the quit that syncs) was under way, which then
//     vouches for everything before it;
//   - every file as the lines before the vouching sync left it reads back
//     byte for byte, or as the lines since would leave it (a file being
//     removed may be gone, one being renamed is under one of its names,
//     one being stored over or cut short may hold its new bytes, whole:
//     never neither); only a store over a file that needs the old file's
//     room may leave no file of that name; every file removed before it
//     is gone; every file that can be reached at all reads without a
//     crash;
//   - a closed image holds exactly the files vouched for, and udfinfo and
//     7-Zip (test and extract, with the bytes compared) accept it;
//   - udfinfo finds the integrity open or closed as the library does, and
//     the newest integrity descriptor counts the files and directories of
//     the state it vouches for.
//
// Not thread-safe; call from the test's thread.  Runs of the shell go in
// parallel, the judging (an in-process mount) one image at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/image_tools.h"

// The script a sweep runs.
enum crash_script {
  // Stores trees and files, syncs, stores over a synced file, renames,
  // truncates, removes files and a directory, fills a directory with
  // small files.
  CRASH_SCRIPT_TREES,
  // Stores files over synced files of the same names, larger and
  // smaller, with put and mput, with room beside them.
  CRASH_SCRIPT_REPLACE,
  // Stores a file over a synced one on a volume filled so that the new
  // contents fit only with the old file's room.
  CRASH_SCRIPT_REPLACE_TIGHT,
};

// The image a sweep starts from.
struct crash_config {
  std::string name;  // in summaries: "mekstow-2048", ...
  bool mekstow = false;  // made by mekstow, else by mkudffs --media-type=hd
  uint32_t block_size = 2048;
  uint64_t blocks = 0;
  // 0: every write reaches the image whole or not at all (a killed
  // process).  Else the write at the kill point, when it spans several
  // sectors of this many bytes, leaves its first half (a power cut).
  uint32_t torn_sector = 0;
  // Stores and syncs of one more file each before the quit: enough of
  // them run the integrity sequence full, and its writer starts it again.
  uint32_t extra_syncs = 0;
  crash_script script = CRASH_SCRIPT_TREES;
};

// One line of the script and what it changes in the file set (paths of
// files in the file set; a directory's changes list its files).
struct crash_step {
  std::string line;
  bool syncs = false;  // sync, or quit (its dismount syncs)
  // Files stored: path -> the local file it copies.
  std::map<std::string, std::string> stores;
  std::vector<std::string> removes;  // files removed
  std::map<std::string, std::string> renames;  // old path -> new path
  std::map<std::string, uint64_t> truncates;   // path -> new length
  // Files stored over that this line may give up for their room: a kill
  // while it runs may leave them gone.
  std::vector<std::string> may_give_up;
};

// What became of one kill point.
struct crash_verdict {
  uint64_t kill_at = 0;  // 0: the run that was not killed
  bool killed = false;
  bool torn = false;     // the write at the kill point went out half
  uint64_t writes = 0;   // write calls to the image before the run ended
  bool mounted = false;
  bool closed = false;
  int files_checked = 0;  // vouched-for files compared (and removed ones)
  int files_lost = 0;     // of those: missing, different, or not gone
  // Of the files checked that a line under way was storing over: those
  // found with their old bytes, with their new ones, and gone (given up
  // for their room).
  int replaced_old = 0;
  int replaced_new = 0;
  int given_up = 0;
  int tool_failures = 0;  // udfinfo disagreeing, 7-Zip refusing
  std::vector<std::string> problems;  // empty when the image is sound
};

class crash_sweep {
 public:
  crash_sweep() = default;
  crash_sweep(const crash_sweep&) = delete;
  crash_sweep& operator=(const crash_sweep&) = delete;

  // Makes the image, the local tree and the script.  False (with *why)
  // when a tool is missing (7zz, udfinfo, and mkudffs for its images) or
  // fails.
  bool prepare(const crash_config& config, std::string* why);

  // The write calls to the image of a run that is not killed, or 0 when
  // that run fails (the problems of its verdict then say why).
  uint64_t dry_run_writes(crash_verdict* verdict);

  // Runs the script killed before each write in `kill_points` (0: not
  // killed) and judges every image; the verdicts in the same order.
  std::vector<crash_verdict> run(const std::vector<uint64_t>& kill_points);

  const std::vector<crash_step>& script() const { return steps_; }

 private:
  struct shell_run;

  bool start(uint64_t kill_at, const std::string& dir,
             program_process* process);
  crash_verdict judge(uint64_t kill_at, const std::string& dir,
                      const program_run_result& shell);

  crash_config config_;
  image_temp_dir dir_;
  std::string root_;     // the local tree and the script live here
  std::string image_;    // the image every run starts from
  std::string fileset_;  // the file set's directory under the shell's root
  std::vector<crash_step> steps_;
  // 7-Zip's verdict on the image as made: its test's exit status and the
  // lines it gives under ERRORS: and WARNINGS:.
  int baseline_7z_status_ = -1;
  std::string baseline_7z_complaints_;
};
