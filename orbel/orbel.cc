// orbel: the interactive UDF shell.  Mounts every device or image file
// named on the command line, shows each mounted file set as a directory
// under a virtual root, and runs the command loop on the standard input;
// when the loop ends every disc is dismounted.
//
// Usage: orbel [options] devicename [devicename]*
// Exit status:
//   0    the loop ended and every disc was dismounted with its volumes
//        closed; when the standard input is not a terminal, every command
//        succeeded too;
//   1    a usage error, a device that could not be mounted or holds no UDF
//        file system (the shell then ends before its loop), a volume that
//        the final sync could not record closed, or (standard input not a
//        terminal) a command that failed;
//   128 + the signal number   SIGHUP or SIGTERM ended the shell and every
//        disc was dismounted with its volumes closed (1 when one was not).
// --help, -h and --version print on stdout and exit with 0.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orbel/shell_browse.h"
#include "orbel/shell_loop.h"
#include "orbel/shell_signal.h"
#include "orbel/shell_state.h"
#include "platform/uscsi.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_dump_tree.h"
#include "udf/mount/udf_mountdisc.h"
#include "platform/output.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_volume.h"

namespace {

void usage(FILE* out, const char* program) {
  fprintf(out, "Usage: %s [options] devicename [devicename]*)\n", program);
  fprintf(out,
          "-u level\tUDF system verbose level\n"
          "-r range\tuse only selected sessions like -3,5,7 or 6-\n"
          "-W\t\tallow writing (temporary flag)\n"
          "-F\t\tforce mount writable when marked dirty (use with cause)\n"
          "-b blocksize\tuse alternative sectorsize; use only on "
          "files/discs\n"
          "-D\t\tdebug/verbose SCSI command errors\n"
          "-h, --help\tprint this usage and exit\n"
          "--version\tprint the version and exit\n");
}

// The warning shown before anything is mounted writable.  On a terminal
// it rings three bells a second apart; a script or pipe gets the text
// only, without the pauses.
void writing_banner() {
  printf("--------------------------------\n");
  printf("WARNING: writing enabled, use on own risc\n");
  printf("\t* DONT cancel program or data-loss might occure\n");
  printf("\t* set dataspace userlimits very high when writing thousands of "
         "files\n");
  printf("\nEnjoy wour writing!\n");
  printf("--------------------------------\n\n\n");
  fflush(stdout);
  if (!isatty(STDIN_FILENO)) return;
  for (int ring = 0; ring < 3; ring++) {
    putchar(7);
    fflush(stdout);
    if (ring < 2) sleep(1);
  }
}

// The option --version has no short form.
enum { OPT_VERSION = 256 };

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// A disc whose mount failed part way: the shell ends at once and leaves
// it open, like the discs mounted before it.
udf_discinfo* failed_disc;

int main(int argc, char** argv) {
  udf_output_install(udf_output_stdio());
  const char* program = argc > 0 && argv[0] ? argv[0] : "orbel";
  udf_verbose = 1;
  uscsi_verbose = 0;
  int mnt_flags = UDF_MNT_RDONLY;
  std::string range;
  bool have_range = false;
  int block_size = 0;

  if (argc < 2) {
    usage(stderr, program);
    return 1;
  }

  int opt;
  while ((opt = getopt_long(argc, argv, "u:Dr:WFb:h", kLongOptions,
                            nullptr)) != -1) {
    switch (opt) {
      case 'h':
        usage(stdout, program);
        return 0;
      case OPT_VERSION:
        printf("orbel (Lanterform UDF toolkit) %s\n", UDF_TOOLKIT_VERSION);
        return 0;
      case 'u':
        udf_verbose = atoi(optarg);
        break;
      case 'D':
        uscsi_verbose = 1;
        break;
      case 'r':
        range = optarg;
        have_range = true;
        if (udf_select_sessions(nullptr, range.c_str()) != 0) {
          fprintf(stderr, "Invalid range %s\n", range.c_str());
          usage(stderr, program);
          return 1;
        }
        break;
      case 'W':
        mnt_flags &= ~UDF_MNT_RDONLY;
        break;
      case 'F':
        mnt_flags |= UDF_MNT_FORCE;
        break;
      case 'b':
        block_size = atoi(optarg);
        break;
      default:
        usage(stderr, program);
        return 1;
    }
  }
  if (optind >= argc) {
    usage(stderr, program);
    return 1;
  }

  // From here on no signal ends the shell before its discs are closed.
  if (int error = shell_install_signals()) {
    fprintf(stderr, "Can't install the signal handlers : %s\n",
            strerror(error));
    return 1;
  }
  const bool terminal = isatty(STDIN_FILENO);

  read_only = (mnt_flags & UDF_MNT_RDONLY) != 0;
  if (!read_only) writing_banner();

  // One context for the discs of this run; nothing else uses it.
  udf_context* context = udf_context_create();
  if (!context) {
    fprintf(stderr, "Can't start : %s\n", strerror(ENOMEM));
    return 1;
  }
  shell_lists = &context->lists;
  for (int i = optind; i < argc; i++) {
    printf("Opening device %s\n", argv[i]);
    udf_discinfo* disc = nullptr;
    int error =
        udf_mount_disc(context, argv[i], have_range ? range.c_str() : nullptr,
                       block_size, mnt_flags, &disc);
    if (error) {
      fprintf(stderr, "Can't open my device; bailing out : %s\n",
              strerror(error));
      failed_disc = disc;
      exit(1);
    }
    if (disc->num_udf_sessions == 0) {
      // Opened, but no anchor at any sector size: nothing to show.
      fprintf(stderr, "no UDF file system found on %s\n", argv[i]);
      failed_disc = disc;
      exit(1);
    }
    // Nothing is ever written to a disc the shell keeps read-only, and its
    // dismount takes the read-only path.
    if (read_only) {
      disc->recordable = 0;
      disc->rewritable = 0;
    }
    if (udf_verbose) printf("\n\n");
  }

  if (udf_verbose) {
    printf("\nResulting list of alive sets :\n\n");
    udf_dump_volumesets(udf_output_installed(), shell_lists);
  }

  curdir = "/";
  curdir_node = nullptr;
  shell_ls(0, nullptr);

  shell_command_loop(stdin);
  if (shell_stop_signal) {
    fflush(stdout);
    fprintf(stderr, "Caught %s; closing discs\n",
            shell_stop_signal == SIGHUP ? "SIGHUP" : "SIGTERM");
  }

  printf("Closing discs\n");
  bool closed = true;
  udf_discinfo* disc = shell_lists->discs;
  while (disc) {
    udf_discinfo* next = disc->next_disc;
    if (udf_dismount_disc(disc) != 0) closed = false;
    disc = next;
  }
  curdir_node = nullptr;
  shell_lists = udf_default_lists();
  udf_context_destroy(context);
  fflush(stdout);

  // A stop signal that came while the discs were closed counts too: a
  // hang-up makes the terminal's end of input and its signal at once.
  if (shell_stop_signal) return closed ? 128 + shell_stop_signal : 1;
  if (!closed) return 1;
  // A script's status says whether all of it worked; at a terminal the
  // user saw every failure.
  if (!terminal && shell_had_failure()) return 1;
  return 0;
}
