// orbel: the interactive UDF shell.  Mounts every device or image file
// named on the command line, shows each mounted file set as a directory
// under a virtual root, and runs the command loop on the standard input;
// when the loop ends every disc is dismounted.
//
// Usage: orbel [options] devicename [devicename]*
// Exit status: 0 after the loop, 1 on a usage error or when a device
// cannot be mounted or holds no UDF file system (the shell then ends
// before its loop, as for a failed mount).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orbel/shell_browse.h"
#include "orbel/shell_loop.h"
#include "orbel/shell_state.h"
#include "platform/uscsi.h"
#include "udf/udf_disc.h"
#include "udf/udf_dump_tree.h"
#include "udf/udf_mountdisc.h"
#include "udf/udf_verbose.h"
#include "udf/udf_volume.h"

namespace {

void usage(const char* program) {
  fprintf(stderr, "Usage: %s [options] devicename [devicename]*)\n", program);
  fprintf(stderr,
          "-u level\tUDF system verbose level\n"
          "-r range\tuse only selected sessions like -3,5,7 or 6-\n"
          "-W\t\tallow writing (temporary flag)\n"
          "-F\t\tforce mount writable when marked dirty (use with cause)\n"
          "-b blocksize\tuse alternative sectorsize; use only on "
          "files/discs\n"
          "-D\t\tdebug/verbose SCSI command errors\n");
}

// The warning shown before anything is mounted writable, and three bells
// a second apart.
void writing_banner() {
  printf("--------------------------------\n");
  printf("WARNING: writing enabled, use on own risc\n");
  printf("\t* DONT cancel program or data-loss might occure\n");
  printf("\t* set dataspace userlimits very high when writing thousands of "
         "files\n");
  printf("\nEnjoy wour writing!\n");
  printf("--------------------------------\n\n\n");
  for (int ring = 0; ring < 3; ring++) {
    putchar(7);
    fflush(stdout);
    if (ring < 2) sleep(1);
  }
}

}  // namespace

// A disc whose mount failed part way: the shell ends at once and leaves
// it open, like the discs mounted before it.
udf_discinfo* failed_disc;

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "orbel";
  udf_verbose = 1;
  uscsi_verbose = 0;
  int mnt_flags = UDF_MNT_RDONLY;
  std::string range;
  bool have_range = false;
  int block_size = 0;

  if (argc < 2) {
    usage(program);
    return 1;
  }

  int opt;
  while ((opt = getopt(argc, argv, "u:Dr:WFb:")) != -1) {
    switch (opt) {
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
          usage(program);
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
        usage(program);
        return 1;
    }
  }
  if (optind >= argc) {
    usage(program);
    return 1;
  }

  read_only = (mnt_flags & UDF_MNT_RDONLY) != 0;
  if (!read_only) writing_banner();

  udf_discs = nullptr;
  for (int i = optind; i < argc; i++) {
    printf("Opening device %s\n", argv[i]);
    udf_discinfo* disc = nullptr;
    int error = udf_mount_disc(argv[i], have_range ? range.c_str() : nullptr,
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

  printf("\nResulting list of alive sets :\n\n");
  udf_dump_volumesets();

  curdir = "/";
  curdir_node = nullptr;
  shell_ls(0, nullptr);

  shell_command_loop(stdin);

  printf("Closing discs\n");
  udf_discinfo* disc = udf_discs;
  while (disc) {
    udf_discinfo* next = disc->next_disc;
    udf_dismount_disc(disc);
    disc = next;
  }
  return 0;
}
