// udfck: the checker program.  Parses the command line, keeps the
// library's own progress and notices off the report (they go nowhere, or
// with -v to the error output), and runs the check (udfck.h).
//
// Exit status as fsck(8) defines it: the bits of UDFCK_EXIT_* (0 sound, 1
// faults mended, 4 faults left, 8 the check could not be made, 16 a usage
// error).  Installed also as fsck.udf, so that `fsck -t udf` finds it.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "udfck/udfck.h"

namespace {

void usage(FILE* out, const char* program) {
  std::fprintf(out, "Usage: %s [-n | -y | -p] [-f] [-v] [-b size] [-r range] "
                    "image|device\n",
               program);
  std::fprintf(out,
               "-n\t\tcheck only; change nothing (the default for a device "
               "that cannot be written)\n"
               "-y\t\tmake every repair that can be made\n"
               "-p, -a\t\tmake only the repairs that lose nothing (preen)\n"
               "-f\t\tcheck a volume even when it looks clean\n"
               "-v\t\tshow the problems' names and the library's messages\n"
               "-b size\t\tuse this sector size; use only on files/discs\n"
               "-r range\tonly use UDF sessions range like -3,4-5 or 6-\n"
               "-h, --help\tprint this usage and exit\n"
               "--version\tprint the version and exit\n");
}

constexpr int kVersionOption = 256;

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// A stream on a duplicate of descriptor fd, or nullptr.
FILE* stream_on(int fd, const char* mode) {
  int copy = dup(fd);
  if (copy < 0) return nullptr;
  FILE* f = fdopen(copy, mode);
  if (!f) close(copy);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "udfck";
  udfck_options options;
  int modes = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "nypafvb:r:h", kLongOptions,
                            nullptr)) != -1) {
    switch (opt) {
      case 'n':
        options.mode = UDFCK_MODE_NO;
        modes++;
        break;
      case 'y':
        options.mode = UDFCK_MODE_YES;
        modes++;
        break;
      case 'p':
      case 'a':
        options.mode = UDFCK_MODE_PREEN;
        modes++;
        break;
      case 'f':
        options.force = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'b': {
        char* end = nullptr;
        long size = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || size <= 0 || size % 512 || size > 65536) {
          std::fprintf(stderr, "%s: invalid sector size %s\n", program, optarg);
          usage(stderr, program);
          return UDFCK_EXIT_USAGE;
        }
        options.block_size = static_cast<int>(size);
        break;
      }
      case 'r':
        options.range = optarg;
        break;
      case 'h':
        usage(stdout, program);
        return 0;
      case kVersionOption:
        std::printf("udfck (Lanterform UDF toolkit) %s\n", UDF_TOOLKIT_VERSION);
        return 0;
      default:
        usage(stderr, program);
        return UDFCK_EXIT_USAGE;
    }
  }
  if (modes > 1) {
    std::fprintf(stderr, "%s: only one of -n, -y and -p may be given\n",
                 program);
    usage(stderr, program);
    return UDFCK_EXIT_USAGE;
  }
  if (argc - optind != 1) {
    usage(stderr, program);
    return UDFCK_EXIT_USAGE;
  }
  options.mode_given = modes == 1;

  // The report and the errors keep the standard streams; what the library
  // prints on its own goes nowhere, or with -v to the error output.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* out = stream_on(STDOUT_FILENO, "w");
  FILE* err = stream_on(STDERR_FILENO, "w");
  int sink = options.verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  if (!out || !err || sink < 0 || dup2(sink, STDOUT_FILENO) < 0 ||
      dup2(sink, STDERR_FILENO) < 0) {
    std::perror("udfck: standard streams");
    return UDFCK_EXIT_ERROR;
  }
  close(sink);
  setvbuf(out, nullptr, _IOLBF, 0);
  setvbuf(err, nullptr, _IONBF, 0);
  options.out = out;
  options.err = err;
  options.in = stdin;
  options.interactive = isatty(STDIN_FILENO) && isatty(fileno(out));

  int status = udfck_check(argv[optind], options);
  std::fclose(out);
  std::fclose(err);
  return status;
}
