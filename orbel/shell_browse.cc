// The browsing commands; see shell_browse.h.
#include "orbel/shell_browse.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "orbel/shell_error.h"
#include "orbel/shell_path.h"
#include "orbel/shell_state.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/file/udf_dir.h"
#include "udf/volume/udf_space_report.h"
#include "udf/volume/udf_volume.h"

namespace {

// The process's current directory as pwd and lcd show it (read into a
// buffer of 1024 bytes); empty when it cannot be read into it.
std::string local_cwd() {
  char buf[1024];
  if (!getcwd(buf, sizeof(buf))) return "";
  return buf;
}

}  // namespace

// A null `dir` stands for the level above the mounted volumes: its entries are the mountpoints,
// named by mount name and passed with error 0. For a real directory the walk's own error is
// returned, while trouble with a single entry reaches `fn` as its `error`, which `fn` must test
// before it uses `node`. On the mountpoints a false from `fn` ends the walk, and the result is
// still 0.
int shell_walk_entries(
    udf_node* dir,
    const std::function<bool(const char* name, udf_node* node, int error)>&
        fn) {
  if (dir) {
    return udf_walk_dir_entries(dir, [&fn](const udf_dir_entry& entry) {
      return fn(entry.dirent.d_name, entry.node, entry.error);
    });
  }
  for (udf_mountpoint* mp = shell_lists->mountpoints; mp; mp = mp->next)
    if (!fn(mp->mount_name.c_str(), mp->rootdir_node, 0)) break;
  return 0;
}

namespace {

// The date column of ls -l for a modification time: month, day and time
// of day within the last six months, month, day and year otherwise (and
// for times to come), in local time.
std::string listing_date(const udf_timespec& mtime) {
  const time_t when = static_cast<time_t>(mtime.tv_sec);
  const time_t now = time(nullptr);
  // Half of the mean Gregorian year, as ls takes six months.
  const time_t six_months = 31556952 / 2;
  // The limit is 15778476 seconds, about 182.6 days: a file changed 100 days ago (8640000 s) shows
  // its time of day, one changed 200 days ago (17280000 s) its year. The test `when <= now` comes
  // first, so a future time takes the year form however near it is.
  const bool recent = when <= now && now - when < six_months;
  struct tm tm;
  char text[64];
  // Both formats come out 12 characters wide with three-letter month names, the year form by its
  // second space, so the names after them stay aligned.
  if (!localtime_r(&when, &tm) ||
      strftime(text, sizeof(text), recent ? "%b %e %H:%M" : "%b %e  %Y",
               &tm) == 0)
    return "???";
  return text;
}

}  // namespace

// Returns the error of reading the attributes, in which case nothing of the line has been printed;
// otherwise 0.
int shell_print_listing_line(udf_node* node, const char* name,
                             bool with_date) {
  udf_node_attr attr;
  int error = shell_getattr(node, &attr);
  if (error) return error;

  char perms[11];
  perms[0] = shell_is_dir(attr.mode) ? 'd' : '-';
  for (int i = 0; i < 3; i++) {
    // Shifts of 6, 3 and 0 bring the owner, group and other bits in turn to the bottom. Mode 0754
    // gives 7, 5 and 4, so the text after the type letter is "rwxr-xr--".
    uint32_t bits = attr.mode >> (6 - 3 * i);
    perms[1 + 3 * i] = (bits & 4) ? 'r' : '-';
    perms[2 + 3 * i] = (bits & 2) ? 'w' : '-';
    perms[3 + 3 * i] = (bits & 1) ? 'x' : '-';
  }
  perms[10] = '\0';
  printf("%s  %5d  %5d  %12llu  ", perms, static_cast<int>(attr.gid),
         static_cast<int>(attr.uid),
         static_cast<unsigned long long>(attr.size));
  if (with_date) printf("%s  ", listing_date(attr.mtime).c_str());
  printf("%s\n", name);
  return 0;
}

void shell_ls(int nargs, char** words) {
  bool with_date = false;
  // The option counts only as the first word; anywhere else "-l" is taken as a name.
  if (nargs >= 1 && strcmp(words[0], "-l") == 0) {
    with_date = true;
    nargs--;
    words++;
  }
  if (nargs > 1) {
    shell_error("Syntax: ls [file | dir]\n");
    return;
  }
  const char* name = nargs == 1 ? words[0] : "";
  std::string path;
  size_t leaf = 0;
  udf_node* node = nullptr;
  int error = shell_join_path(curdir, name, &path, &leaf);
  if (!error) error = shell_resolve(path, &node);
  if (error) {
    fprintf(stderr, "%s : %s\n", name, strerror(error));
    shell_note_failure();
    return;
  }

  udf_node_attr attr;
  // `node` may be null here without an error: the path then resolved to the level above the
  // mountpoints, which is listed as "/" below.
  if (shell_getattr(node, &attr)) {
    shell_note_failure();
    return;
  }
  if (!shell_is_dir(attr.mode)) {
    if (shell_print_listing_line(node, path.c_str() + leaf, with_date))
      shell_note_failure();
    return;
  }

  printf("Directory listing of %s\n", node ? path.c_str() + leaf : "/");
  // The "." line shows the directory itself; the level above the mountpoints has no node and so
  // gets no such line.
  bool failed = node && shell_print_listing_line(node, ".", with_date) != 0;
  error = shell_walk_entries(
      node, [&](const char* entry, udf_node* child, int child_error) {
        if (child_error) {
          fprintf(stderr, "%s : %s\n", entry, strerror(child_error));
          failed = true;
        } else if (shell_print_listing_line(child, entry, with_date)) {
          failed = true;
        }
        // Going on after a bad entry keeps the rest of the listing; `failed` remembers it, and the
        // command notes the failure once at the end.
        return true;
      });
  if (error) {
    fprintf(stderr, "error during readdir: %s\n", strerror(error));
    failed = true;
  }
  if (failed) shell_note_failure();
}

void shell_cd(int nargs, const char* name) {
  if (nargs > 1) {
    shell_error("Syntax: cd [dir]\n");
    return;
  }
  std::string path;
  udf_node* node = nullptr;
  int error = shell_join_path(curdir, name, &path);
  if (!error) error = shell_resolve(path, &node);
  if (error) {
    shell_error("%s : %s\n", name, strerror(error));
    return;
  }
  udf_node_attr attr;
  if (shell_getattr(node, &attr)) {
    shell_note_failure();
    return;
  }
  if (!shell_is_dir(attr.mode)) {
    shell_error("%s is not a directory\n", name);
    return;
  }
  // The path and the node change together, and only after every check has passed, so a failed cd
  // leaves both as they were. They must stay in step: ls and cd join names to `curdir`, while free
  // looks at `curdir_node`.
  curdir = path;
  curdir_node = node;
  shell_print_dirs();
}

void shell_print_dirs() {
  printf("UDF working directory is     %s\n", curdir.c_str());
  printf("Current FS working directory %s\n", local_cwd().c_str());
}

void shell_pwd(int nargs) {
  if (nargs) {
    shell_error("Syntax: pwd\n");
    return;
  }
  shell_print_dirs();
}

// The directory changed is that of the whole process, so lls lists it too. The closing line is
// printed even after a failure and then shows where the shell has stayed.
void shell_lcd(int nargs, const char* name) {
  if (nargs > 1) {
    shell_error("Syntax: lcd [dir]\n");
    return;
  }
  const char* target = name;
  // Only a bare "~" means the home directory; "~/x" goes to chdir as it stands.
  if (!*name || strcmp(name, "~") == 0) {
    target = getenv("HOME");
    // Without a home directory there is nowhere to go: stay.
    if (!target)
      shell_error("While trying to go to the home directory : "
                  "HOME is not set\n");
  }
  if (target && chdir(target) != 0) {
    int error = errno;
    shell_error("While trying to go to %s :%s\n", target, strerror(error));
  }
  printf("Changing local directory to %s\n", local_cwd().c_str());
}

void shell_lls(int nargs) {
  if (nargs) {
    shell_error("Syntax: lls\n");
    return;
  }
  // The listing runs /bin/ls itself, with a fixed argument vector: no
  // command interpreter sees anything.  A pipe closed on exec carries the
  // error of a failed exec back.
  fflush(stdout);
  // Buffered text has to go out before ls writes to the same output, or it would appear after the
  // listing.
  fflush(stderr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    shell_error("While listing current directory\n: %s\n", strerror(error));
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // The shell ignores SIGPIPE; ls gets the usual one.
    signal(SIGPIPE, SIG_DFL);
    char ls_name[] = "ls";
    char* argv[] = {ls_name, nullptr};
    execv("/bin/ls", argv);
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof(error));
    (void)ignored;
    // _exit leaves without running the shell's exit handlers or flushing its copied stdio buffers
    // in the child.
    _exit(127);
  }
  // The parent's copy of the write end must be closed before the read below, which would otherwise
  // never see end of file after a successful exec.
  close(report[1]);
  if (pid < 0) {
    int error = errno;
    close(report[0]);
    shell_error("While listing current directory\n: %s\n", strerror(error));
    return;
  }
  int exec_error = 0;
  ssize_t got;
  do {
    // Blocks until the exec succeeds (end of file, 0 bytes) or fails (the child's errno arrives).
    got = read(report[0], &exec_error, sizeof(exec_error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  // Tested before the exit status, because a child whose exec failed also exits with 127, which
  // would hide the real reason.
  if (got == static_cast<ssize_t>(sizeof(exec_error))) {
    shell_error("While listing current directory\n: %s\n",
                strerror(exec_error));
  } else if (waited < 0) {
    int error = errno;
    shell_error("While listing current directory\n: %s\n", strerror(error));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status))
      shell_error("While listing current directory\n: exit status %d\n",
                  WEXITSTATUS(status));
    else
      shell_error("While listing current directory\n: %s\n",
                  strsignal(WTERMSIG(status)));
  }
}

void shell_print_space_line(const char* label, uint64_t value,
                            uint64_t total) {
  // Rounds down, and a zero total gives 0 instead of a division by zero. For 3221225472 of
  // 4294967296 bytes the line shows 3145728 Kb, 75 %, 3072.00 Mb and 3.00 Gb.
  unsigned long long percent = total ? value * 100 / total : 0;
  printf("%s %10llu Kb (%3llu %%) (%8.2f Mb) (%5.2f Gb)\n", label,
         static_cast<unsigned long long>(value / 1024), percent,
         static_cast<double>(value) / (1024.0 * 1024.0),
         static_cast<double>(value) / (1024.0 * 1024.0 * 1024.0));
}

namespace {

// The size, unallocated and freed lines of a partition; `with_size` is
// clear for metadata partitions, which show no size.
void print_partition_space(const udf_logvol_space& space,
                           const udf_partition_space& partition,
                           bool with_size) {
  // A block size of 0 is replaced by 1 to keep the division below defined. With 2048-byte blocks,
  // 1048576 bytes print as 1024 K and 512 pages.
  uint64_t lb_size = space.lb_size ? space.lb_size : 1;
  auto line = [lb_size](uint64_t bytes, const char* what) {
    printf("\t\t%8llu K (%llu pages) %s\n",
           static_cast<unsigned long long>(bytes / 1024),
           static_cast<unsigned long long>(bytes / lb_size), what);
  };
  if (with_size) line(partition.size, "size");
  line(partition.unallocated, "unallocated");
  line(partition.freed, "freed");
}

}  // namespace

void shell_free(int nargs) {
  if (nargs) {
    shell_error("Syntax: free\n");
    return;
  }
  // The node is null above the mountpoints, where no single volume is current.
  if (!curdir_node || !curdir_node->log_vol) {
    shell_error("Can only report free space in UDF mountpoints\n");
    return;
  }
  udf_logvol_space space;
  int error = udf_logvol_space_report(curdir_node->log_vol, &space);
  if (error) {
    shell_error("While reporting free space\n: %s\n", strerror(error));
    return;
  }
  udf_dump_dstring("Logical volume ", space.lv_id, space.lv_charset);

  for (const udf_partition_space& p : space.partitions) {
    switch (p.type) {
      case UDF_PART_MAP_BROKEN:
        printf("\terror partiton %d\n", p.vpart_num);
        break;
      case UDF_PART_MAP_PHYS:
        printf("\tphysical partition %d\n", p.vpart_num);
        print_partition_space(space, p, true);
        break;
      case UDF_PART_MAP_VIRTUAL:
        printf("\tvirtual partition mapping %d\n", p.vpart_num);
        printf("\t\tnot applicable\n");
        break;
      case UDF_PART_MAP_SPARABLE:
        printf("\tsparable partition %d\n", p.vpart_num);
        print_partition_space(space, p, true);
        break;
      case UDF_PART_MAP_META:
        printf("\tmetadata 'partition' %d\n", p.vpart_num);
        print_partition_space(space, p, false);
        break;
      default:
        break;
    }
  }

  uint64_t total = space.total;
  uint64_t free_space = space.free;
  uint64_t awaiting = space.awaiting;
  // The values are unsigned, so the subtraction is guarded: with 200 free and 300 awaiting the
  // estimate is 0 and not a huge wrapped number.
  uint64_t estimated_free = free_space > awaiting ? free_space - awaiting : 0;
  printf("\n");
  shell_print_space_line("\tConfirmed free space ", free_space, total);
  shell_print_space_line("\tAwaiting allocation  ", awaiting, total);
  shell_print_space_line("\tEstimated free space ", estimated_free, total);
  // Space awaiting allocation counts as used. With total 1000, free 400 and awaiting 100, 300 is
  // estimated free and 700 used; the two add up to the total as long as `awaiting` does not exceed
  // `free_space`.
  shell_print_space_line("\tEstimated total used ",
                         total - free_space + awaiting, total);
  printf("\n");
  shell_print_space_line("\tTotal size           ", total, total);
}
