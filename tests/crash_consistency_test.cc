// Crash consistency of the shell: orbel stores trees and files, syncs,
// removes and quits on an image, and is killed just before each of its
// writes to the image in turn (support/crash_sweep.h says what every
// image left behind must show).  Each sweep prints one summary line
// ("crash sweep: <image>: K kill points, M mounted, O open, C closed,
// F synced files checked, L files lost, T tool failures, W torn writes"),
// which tools/crash-sweep-report adds up.  The sweeps of stores over
// files add one more ("replace sweep: <image>: O old, N new, G given
// up"): of the files being stored over when the kill came, how many
// were found with their old bytes, with their new ones, and gone (only
// where the new contents needed the old file's room); and one for the
// checker ("udfck sweep: <image>: N images checked, C closed by udfck
// -p, F synced files checked after it, L files lost, X failures").
//
// A sweep takes every kill point (a few hundred runs of the shell, a few
// seconds); CRASH_SWEEP_STEP=N in the environment takes every Nth only,
// for slow builds such as those under the sanitizers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/crash_sweep.h"
#include "support/image_tools.h"

namespace {

uint64_t sweep_step() {
  const char* v = getenv("CRASH_SWEEP_STEP");
  uint64_t step = v ? strtoull(v, nullptr, 10) : 0;
  return step ? step : 1;
}

void sweep(const crash_config& config) {
  for (const char* tool : {"7zz", "udfinfo", "mkudffs"})
    if (image_find_tool(tool).empty()) GTEST_SKIP() << "no " << tool;
  crash_sweep s;
  std::string why;
  ASSERT_TRUE(s.prepare(config, &why)) << why;

  // A run that is not killed leaves every file stored and a closed image.
  crash_verdict full;
  uint64_t total = s.dry_run_writes(&full);
  ASSERT_GT(total, 0u) << testing::PrintToString(full.problems);
  ASSERT_TRUE(full.closed);
  ASSERT_GT(full.files_checked, config.script == CRASH_SCRIPT_TREES ? 10 : 1);

  // Every step-th write, and always the first and the last: before the
  // first the image is as made, before the last everything but the final
  // descriptor is written.
  std::vector<uint64_t> points;
  for (uint64_t n = 1; n <= total; n += sweep_step()) points.push_back(n);
  if (points.back() != total) points.push_back(total);
  std::vector<crash_verdict> verdicts = s.run(points);

  int mounted = 0, open = 0, closed = 0, checked = 0, lost = 0, tools = 0;
  int torn = 0, old_found = 0, new_found = 0, given_up = 0;
  int checked_runs = 0, checked_closed = 0, checked_files = 0;
  int checked_lost = 0, checked_failures = 0;
  for (const crash_verdict& v : verdicts) {
    checked_runs += v.udfck_run;
    checked_closed += v.udfck_closed;
    checked_files += v.udfck_files_checked;
    checked_lost += v.udfck_files_lost;
    checked_failures += v.udfck_failures;
    old_found += v.replaced_old;
    new_found += v.replaced_new;
    given_up += v.given_up;
    EXPECT_TRUE(v.killed) << "kill point " << v.kill_at << " was not reached";
    mounted += v.mounted;
    open += v.mounted && !v.closed;
    closed += v.mounted && v.closed;
    checked += v.files_checked;
    lost += v.files_lost;
    tools += v.tool_failures;
    torn += v.torn;
    for (const std::string& p : v.problems)
      ADD_FAILURE() << config.name << ", killed before write " << v.kill_at
                    << " of " << total << ": " << p;
  }
  printf("crash sweep: %s: %zu kill points, %d mounted, %d open, %d closed, "
         "%d synced files checked, %d files lost, %d tool failures, %d torn "
         "writes\n",
         config.name.c_str(), verdicts.size(), mounted, open, closed, checked,
         lost, tools, torn);
  printf("udfck sweep: %s: %d images checked, %d closed by udfck -p, %d "
         "synced files checked after it, %d files lost, %d failures\n",
         config.name.c_str(), checked_runs, checked_closed, checked_files,
         checked_lost, checked_failures);
  EXPECT_EQ(checked_closed, mounted);
  // The sweep must have met both kinds of image: open ones while the
  // volume was being changed, closed ones between the syncs.
  EXPECT_GT(open, 0);
  EXPECT_GT(closed, 1);
  if (config.torn_sector) {
    EXPECT_GT(torn, 0);
  }
  if (config.script == CRASH_SCRIPT_TREES) return;
  printf("replace sweep: %s: %d old, %d new, %d given up\n",
         config.name.c_str(), old_found, new_found, given_up);
  // Kills came both before and after the switch to the new contents.
  EXPECT_GT(old_found, 0);
  EXPECT_GT(new_found, 0);
  if (config.script == CRASH_SCRIPT_REPLACE) {
    EXPECT_EQ(given_up, 0);
  } else {
    EXPECT_GT(given_up, 0);
  }
}

TEST(CrashConsistency, MekstowImageOf2048ByteBlocks) {
  sweep({"mekstow-2048", true, 2048, 3000});
}

TEST(CrashConsistency, MkudffsImageOf2048ByteBlocks) {
  sweep({"mkudffs-2048", false, 2048, 3000});
}

TEST(CrashConsistency, MkudffsImageOf512ByteBlocks) {
  sweep({"mkudffs-512", false, 512, 12000});
}

TEST(CrashConsistency, MekstowImageOf512ByteBlocks) {
  sweep({"mekstow-512", true, 512, 12000});
}

// Twenty syncs more run the integrity sequence of a mekstow image full
// and start it again at its first block.
TEST(CrashConsistency, MekstowImageWhoseIntegritySequenceFillsUp) {
  sweep({"mekstow-2048-many-syncs", true, 2048, 3000, 0, 20});
}

// A power cut may leave a long write half done: the sectors that got
// there must not make anything synced unreadable either.
TEST(CrashConsistency, MkudffsImageWithTornWrites) {
  sweep({"mkudffs-2048-torn", false, 2048, 3000, 2048});
}

TEST(CrashConsistency, MekstowImageOf512ByteBlocksWithTornWrites) {
  sweep({"mekstow-512-torn", true, 512, 12000, 512});
}

// Stores over synced files: killed at any write, each holds its old
// contents or its new ones, whole.
TEST(CrashConsistency, StoresOverFilesOnAMkudffsImage) {
  sweep({"mkudffs-2048-replace", false, 2048, 3000, 0, 0,
         CRASH_SCRIPT_REPLACE});
}

TEST(CrashConsistency, StoresOverFilesOnAMekstowImageOf512ByteBlocks) {
  sweep({"mekstow-512-replace", true, 512, 12000, 0, 0, CRASH_SCRIPT_REPLACE});
}

TEST(CrashConsistency, StoresOverFilesWithTornWrites) {
  sweep({"mkudffs-2048-replace-torn", false, 2048, 3000, 2048, 0,
         CRASH_SCRIPT_REPLACE});
}

// A store whose new contents fit only with the old file's room gives the
// old file up before reusing its blocks: killed at any write, the file
// holds its old contents or its new ones, or is gone, never other bytes.
TEST(CrashConsistency, StoresThatNeedTheOldFilesRoomOnAMekstowImage) {
  sweep({"mekstow-2048-replace-tight", true, 2048, 3000, 0, 0,
         CRASH_SCRIPT_REPLACE_TIGHT});
}

TEST(CrashConsistency, StoresThatNeedTheOldFilesRoomOnAMkudffsImage) {
  sweep({"mkudffs-512-replace-tight", false, 512, 12000, 0, 0,
         CRASH_SCRIPT_REPLACE_TIGHT});
}

}  // namespace
