// shell_timed: the time of single shell commands inside one session.
//
// Mounts one image as orbel does (writable with -W) and runs the shell's
// command lines read from stdin, as the shell's loop would, with their
// output dropped.  A line "@TAG command..." runs the command and reports
// its wall time under TAG; other lines run untimed.  The mount and the
// dismount (which syncs a writable volume) are reported as "mount" and
// "dismount".
//
//   shell_timed [-W] image < script
//
// Prints one line per timed command on stdout: the tag and the seconds,
// in the order run ("ls 0.012345").  Exits 1 when the image cannot be
// mounted or a command failed (the shell's own messages on stderr).
// Process-wide state (the shell's current directory, the library's node
// table) carries from one line to the next, which is what a user of one
// session sees.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orbel/shell_loop.h"
#include "orbel/shell_state.h"
#include "udf/disc/udf_disc.h"
#include "udf/mount/udf_mountdisc.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  bool writable = false;
  int opt;
  while ((opt = getopt(argc, argv, "W")) != -1) {
    if (opt != 'W') {
      fprintf(stderr, "usage: shell_timed [-W] image < script\n");
      return 1;
    }
    writable = true;
  }
  if (optind + 1 != argc) {
    fprintf(stderr, "usage: shell_timed [-W] image < script\n");
    return 1;
  }

  // The commands' output goes nowhere; the report to the real stdout.
  fflush(stdout);
  int report_fd = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
    perror("shell_timed: redirecting stdout");
    return 1;
  }
  close(null_fd);
  FILE* report = fdopen(report_fd, "w");
  if (!report) return 1;

  udf_verbose = 0;
  read_only = writable ? 0 : 1;
  std::vector<std::pair<std::string, double>> times;

  auto start = std::chrono::steady_clock::now();
  udf_discinfo* disc = nullptr;
  int error = udf_mount_disc(argv[optind], nullptr, 0,
                             writable ? 0 : UDF_MNT_RDONLY, &disc);
  if (error || !disc || disc->num_udf_sessions == 0) {
    fprintf(stderr, "shell_timed: cannot mount %s : %s\n", argv[optind],
            strerror(error ? error : EINVAL));
    return 1;
  }
  if (!writable) {
    disc->recordable = 0;
    disc->rewritable = 0;
  }
  times.emplace_back("mount", seconds_since(start));
  curdir = "/";
  curdir_node = nullptr;

  char line[4096];
  while (fgets(line, sizeof(line), stdin)) {
    line[strcspn(line, "\n")] = '\0';
    std::string tag;
    char* command = line;
    if (line[0] == '@') {
      char* space = strchr(line, ' ');
      if (!space) continue;
      tag.assign(line + 1, space);
      command = space + 1;
    }
    start = std::chrono::steady_clock::now();
    bool leaves = shell_run_line(command);
    fflush(stdout);
    if (!tag.empty()) times.emplace_back(tag, seconds_since(start));
    if (leaves) break;
  }

  start = std::chrono::steady_clock::now();
  bool closed = true;
  for (udf_discinfo* d = udf_default_lists()->discs; d;) {
    udf_discinfo* next = d->next_disc;
    if (udf_dismount_disc(d) != 0) closed = false;
    d = next;
  }
  fflush(stdout);
  times.emplace_back("dismount", seconds_since(start));

  for (const auto& [tag, seconds] : times)
    fprintf(report, "%s %.6f\n", tag.c_str(), seconds);
  fclose(report);
  return closed && !shell_had_failure() ? 0 : 1;
}
