// minsker: the session lister.  Opens one device or image file, prints
// what the library found out about it (class, MMC profile, capabilities,
// disc and session states, sector size, session table) and closes it,
// which prints the access statistics.  Nothing is mounted.
//
// An image file or a plain disc is listed in the sector size its UDF
// anchor is found in.  One without an anchor at any sector size is still
// listed (in sectors of 2048 bytes), and then reported as holding no UDF
// file system; a drive's table is listed whatever is on its disc.
//
// Exit status: 0 after a listing, and after --help and --version (which
// print to stdout); 1 on a usage error (the usage on stderr), when the
// device cannot be opened, or when an image or plain disc holds no UDF
// file system.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_dump_disc.h"
#include "platform/uscsi.h"
#include "platform/output.h"

namespace {

void usage(FILE* out, const char* program) {
  fprintf(out,
          "Usage : %s devicename\n"
          "-h, --help\tprint this usage and exit\n"
          "--version\tprint the version and exit\n",
          program);
}

// getopt_long's value for --version, which has no short form.
constexpr int kVersionOption = 256;

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
  udf_output_install(udf_output_stdio());
  const char* program = argc > 0 && argv[0] ? argv[0] : "minsker";
  // Options come before the device name ("+": the first other argument
  // ends them); only that first argument is used, the rest is ignored.
  opterr = 0;  // the usage text is the only complaint
  int opt;
  while ((opt = getopt_long(argc, argv, "+h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'h':
        usage(stdout, program);
        return 0;
      case kVersionOption:
        printf("minsker (Lanterform UDF toolkit) %s\n", UDF_TOOLKIT_VERSION);
        return 0;
      default:
        usage(stderr, program);
        return 1;
    }
  }
  if (optind >= argc) {
    usage(stderr, program);
    return 1;
  }
  const char* name = argv[optind];

  // Full detail: classification reports what it finds.
  udf_verbose = 3;
  uscsi_verbose = 0;

  printf("Opening device %s\n", name);
  udf_discinfo* disc = nullptr;
  int error = udf_open_disc(name, &disc);
  if (error) {
    fprintf(stderr, "Can't open my device : %s\n", strerror(error));
    return 1;
  }
  // (A device whose size cannot be had is only listed: nothing on it
  // could be searched.)
  bool no_udf = udf_find_sector_size(disc) == ENOENT;
  udf_dump_discinfo(disc);
  udf_close_disc(disc);
  if (no_udf) {
    fprintf(stderr, "no UDF file system found on %s\n", name);
    return 1;
  }
  return 0;
}
