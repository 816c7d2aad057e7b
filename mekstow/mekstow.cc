// mekstow: the formatter.  Writes an empty UDF file system (one physical
// partition with its space bitmap and, when a logical volume name is
// given, one logical volume with one file set and an empty root
// directory) onto an image file, which it creates when asked, or onto an
// overwritable disc.  The library does the work (udf_format.h); the
// dismount at the end syncs what the format left in memory.
//
// A device or existing image that holds a file system already (as its
// first 64 KiB or its anchor show) is formatted only when the user says
// so: asked on a terminal, with -F from a script.  An image made by this
// run is never asked about.
//
// Exit status: 0 after a format that reached the dismount with every
// sector written and its logical volume recorded closed; 1 on a usage or
// argument error, when the device cannot be opened or created, when the
// disc is refused (by the user too), and when a sector could not be
// written (the volume is then left recorded open).  --help and --version
// print to stdout and exit with 0.
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/uscsi.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_dump_disc.h"
#include "mekstow/udf_format.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"
#include "udf/cache/udf_writeback.h"

namespace {

// The usage text, on `out`: stderr after a usage error, stdout for
// --help.
void usage(FILE* out, const char* program) {
  std::fprintf(out, "Usage %s [options] devicename\n", program);
  std::fprintf(out, "Creates a filingsystem on file or a formatted disc\n");
  std::fprintf(
      out,
      "-S volsetname     use `volsetname as volume set name'\n"
      "-P primaryname    use `primaryname' as primary volume name\n"
      "-L volumename     use `volumename' as logical volume name (discname)\n"
      "-v volumenumber   when part of a set use this volumenumber\n"
      "-m volumenumber   maximum volumenumber in this set\n"
      "-2                alter descriptor version number (default 3)\n"
      "-r REVISION       UDF revision: 1.50 (the same as -2), 2.01 (the\n"
      "                  default), 2.50 or 2.60 (with a metadata partition)\n"
      "-s numsect        create image with number of sectors (file only)\n"
      "-b blocksize      use alternative sectorsize; use only on files/discs\n"
      "-B mult           multiplier for logical sectors (NON-standard!!)\n"
      "-u level          UDF system verbose level\n"
      "-D                debug/verbose SCSI command errors\n"
      "-F                format even a device that holds a file system\n"
      "-h, --help        print this usage and exit\n"
      "--version         print the version and exit\n");
  std::fprintf(out,
               "use `dd if=/dev/zero bs=64k of=discimage.cd count=...` to "
               "create a new discfile. `count` must be >= 19 (about 1.2Mb)\n");
  std::fprintf(out,
               "or use the `-b' and `-s' flags to create a new discfile. "
               "blocksize needs to be a multiple of 512\n");
}

// getopt_long's value for --version, which has no short form.
constexpr int kVersionOption = 256;

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// A decimal integer from lo to hi, the whole text; false otherwise (a
// number that is cut or wraps would format something nobody asked for).
bool parse_number(const char* text, long long lo, long long hi,
                  long long* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string random_name() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lx",
                static_cast<unsigned long>(random()) & 0xFFFFFFFFul);
  return buf;
}

// Creates the image `name` (which must not exist: an existing file is
// never truncated) of sectors x block_size bytes.  0 or errno (EEXIST
// when there is a file, device or link of that name).
int create_image(const char* name, uint32_t sectors, uint32_t block_size) {
  int fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0) return errno;
  int error = 0;
  off_t length = static_cast<off_t>(uint64_t{sectors} * block_size);
  if (ftruncate(fd, length) != 0) error = errno;
  close(fd);
  if (error) unlink(name);
  return error;
}

// Whether `name`, which holds `held`, may be formatted: the user's
// answer on a terminal, never from a script (that needs -F).  The
// question and the refusal go to stderr.
bool may_overwrite(const char* name, const char* held) {
  std::fflush(stdout);  // what the open printed comes first
  if (!isatty(STDIN_FILENO)) {
    std::fprintf(stderr,
                 "mekstow: %s holds %s; not formatting it (-F formats it "
                 "anyway)\n",
                 name, held);
    return false;
  }
  std::fprintf(stderr,
               "%s holds %s.\nFormatting it destroys what it holds. "
               "Format it anyway? (y/N) ",
               name, held);
  std::fflush(stderr);
  char answer[64] = "";
  if (!std::fgets(answer, sizeof answer, stdin)) answer[0] = 0;
  answer[std::strcspn(answer, "\r\n")] = 0;
  if (strcasecmp(answer, "y") == 0 || strcasecmp(answer, "yes") == 0)
    return true;
  std::fprintf(stderr, "Not formatted\n");
  return false;
}

// True when every writable logical volume recorded on `disc` is closed:
// the dismount's sync wrote the volume and its closed LVID.  A volume
// whose writes failed is left open by the sync.
bool volumes_closed(const udf_discinfo* disc) {
  for (udf_volumeset* set = udf_lists_of(disc)->volumesets; set;
       set = set->next)
    for (udf_pri_vol* pri = set->primaries.get(); pri; pri = pri->next.get()) {
      if (!pri->session || pri->session->disc != disc) continue;
      for (udf_log_vol* lv = pri->logvols.get(); lv; lv = lv->next.get())
        if (lv->writable && lv->integrity != 1) return false;
    }
  return true;
}

}  // namespace

namespace {
// The library context of the disc formatted: kept until the program ends
// (the volumes are asked how their sync went after the dismount).
udf_context* context = nullptr;
}  // namespace

int main(int argc, char** argv) {
  udf_output_install(udf_output_stdio());
  const char* program = argc > 0 && argv[0] ? argv[0] : "mekstow";
  udf_verbose = 1;
  uscsi_verbose = 0;
  if (argc < 2) {
    usage(stderr, program);
    return 1;
  }

  int version = 3;
  uint16_t revision = 0;
  std::string volset_name, primary_name, lv_name;
  bool have_volset = false, have_primary = false, have_lv = false;
  long long vol_num = 1, max_vol_num = 1;
  long long sectors = 0, block_size = 0, level = 1;
  bool have_sectors = false, have_block_size = false, force = false;

  opterr = 0;  // the usage text is the only complaint
  int opt;
  while ((opt = getopt_long(argc, argv, "S:P:L:v:m:2r:s:b:B:u:DFh",
                            kLongOptions, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
      case 'S':
        volset_name = optarg;
        have_volset = true;
        break;
      case 'P':
        primary_name = optarg;
        have_primary = true;
        break;
      case 'L':
        lv_name = optarg;
        have_lv = true;
        break;
      case 'v':
        ok = parse_number(optarg, 0, 0xFFFF, &vol_num);
        break;
      case 'm':
        ok = parse_number(optarg, 0, 0xFFFF, &max_vol_num);
        break;
      case '2':
        version = 2;
        break;
      case 'r':
        // The UDF revision: 1.50 and 2.01 are the layouts of descriptor
        // versions 2 and 3, 2.50 and 2.60 add a metadata partition.
        if (std::strcmp(optarg, "1.50") == 0) {
          version = 2;
          revision = 0;
        } else if (std::strcmp(optarg, "2.01") == 0) {
          version = 3;
          revision = 0;
        } else if (std::strcmp(optarg, "2.50") == 0) {
          version = 3;
          revision = 0x250;
        } else if (std::strcmp(optarg, "2.60") == 0) {
          version = 3;
          revision = 0x260;
        } else {
          ok = false;
        }
        break;
      case 's':
        ok = parse_number(optarg, 0, UINT32_MAX, &sectors);
        have_sectors = true;
        break;
      case 'b':
        ok = parse_number(optarg, 0, INT_MAX, &block_size);
        have_block_size = true;
        break;
      case 'B':
        std::printf("-B option to set logvol multiplier temporarely "
                    "disabled\n");
        break;
      case 'u':
        ok = parse_number(optarg, INT_MIN, INT_MAX, &level);
        udf_verbose = static_cast<int>(level);
        break;
      case 'D':
        uscsi_verbose = 1;
        break;
      case 'F':
        force = true;
        break;
      case 'h':
        usage(stdout, program);
        return 0;
      case kVersionOption:
        std::printf("mekstow (Lanterform UDF toolkit) %s\n",
                    UDF_TOOLKIT_VERSION);
        return 0;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      usage(stderr, program);
      return 1;
    }
  }
  if (optind >= argc) {
    usage(stderr, program);
    return 1;
  }
  const char* name = argv[optind];

  srandom(static_cast<unsigned>(time(nullptr)));
  if (!have_volset) volset_name = random_name();
  if (!have_primary) primary_name = random_name();

  if (!have_lv)
    std::fprintf(stderr,
                 "mekstow: no logical volume name given (-L): the result "
                 "holds no file system, only empty volume structures; "
                 "nothing can be stored on it\n");
  if (vol_num == 0 || max_vol_num < vol_num) {
    std::fprintf(stderr, "Invalid volume seqence number or out of bounds\n");
    return 1;
  }
  if (version != 2 && version != 3) {
    std::fprintf(stderr, " UDF upto version 2.50 only supports descriptor "
                         "versions 2 and 3\n");
    return 1;
  }

  context = udf_context_create();
  if (!context) {
    std::fprintf(stderr, "Can't start : %s\n", std::strerror(ENOMEM));
    return 1;
  }
  std::printf("Opening device %s\n\n", name);
  std::fflush(stdout);
  udf_discinfo* disc = nullptr;
  bool created = false;
  int error = 0;
  if (have_sectors && have_block_size) {
    // A name that does not exist yet is made into a new image; one that
    // exists is opened as it is (never truncated).
    error = create_image(name, static_cast<uint32_t>(sectors),
                         static_cast<uint32_t>(block_size));
    if (!error) {
      created = true;
      std::fprintf(stderr, "Creating new disc image\n");
    } else if (error == EEXIST) {
      error = 0;
    }
  }
  if (!error) error = udf_open_disc(name, &disc);
  if (error) {
    std::fprintf(stderr, "Can't open my device; bailing out : %s\n",
                 std::strerror(error));
    if (created) unlink(name);
    return 1;
  }

  disc->env = &context->disc_env;
  disc->next_disc = context->lists.discs;
  context->lists.discs = disc;
  if (have_sectors || have_block_size) {
    error = udf_set_image_geometry(disc, static_cast<int>(block_size),
                                   static_cast<uint32_t>(sectors));
    if (error) {
      // An image made for this run is not left behind half-made.
      if (created) unlink(name);
      return 1;
    }
  }
  // A disc the format refuses anyway gets its refusal, not a question.
  if (!created && !force && udf_format_disc_acceptable(disc)) {
    const char* held = udf_format_probe_disc(disc);
    if (held && !may_overwrite(name, held)) return 1;
  }

  udf_start_bufcache_thread(context->lists.bufcache);
  std::printf("\n");
  udf_dump_discinfo(disc);

  error = udf_format_disc_revision(disc, version, revision, volset_name.c_str(),
                          primary_name.c_str(),
                          have_lv ? lv_name.c_str() : nullptr,
                          static_cast<int>(vol_num),
                          static_cast<int>(max_vol_num));

  std::printf("Closing disc\n");
  std::fflush(stdout);
  udf_dismount_disc(disc);
  if (error) {
    // A disc refused leaves nothing behind: not an image made for it.
    if (created) unlink(name);
    return 1;
  }
  if (udf_format_write_errors() != 0) return 1;
  // A formatted disc has its session, so its record and the volume tree
  // outlive the dismount: the volumes can be asked how their sync went.
  return volumes_closed(disc) ? 0 : 1;
}
