// tollary: the dumper.  Mounts every device or image file named on the
// command line read-only, letting the library print what it reads at the
// chosen verbosity, then prints the summary of the volume sets found and,
// with -t, the directory trees of the mounted file sets.  With -S it reads
// one device or file sector by sector and prints every sector that holds
// a valid descriptor.  Nothing is ever written.
//
// Without -b, the sector size of an image or plain disc is the one its
// anchor is found in.
//
// Exit status: 0 after a dump; 1 on a usage error, an invalid session
// range, a device that cannot be mounted or opened, or one without a UDF
// file system (no anchor at any sector size; with -S only when -b does
// not give the size).  --help and --version print to stdout and exit
// with 0.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/uscsi.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/file/udf_dump_tree.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_volume.h"

namespace {

// The library context of the discs dumped: kept until the program ends,
// with every disc in it open.
udf_context* context = nullptr;

// Discs opened but never linked into the context's discs (the sequential
// dump's, a disc without anchors) stay open until the program ends, like
// the mounted ones.
std::vector<udf_discinfo*>& unlinked_discs = *new std::vector<udf_discinfo*>;

// Room for the largest descriptor a 16-bit CRC length can describe.
constexpr size_t kSequentialBuffer = 66560;

// The usage text, on `out`: stderr after a usage error, stdout for
// --help.
void usage(FILE* out, const char* program) {
  std::fprintf(out, "Usage %s [options] devicename [devicename]*)\n",
               program);
  std::fprintf(out,
               "-S\t\tdump device sequential\n"
               "-t\t\tdump complete directory contents\n"
               "-b blocksize   use alternative sectorsize; use only on "
               "files/discs\n"
               "-u level\tUDF system verbose level\n"
               "-D\t\tverbose SCSI command errors\n"
               "-r range\tonly use UDF sessions range like -3,4-5 or 6-\n"
               "-h, --help\tprint this usage and exit\n"
               "--version\tprint the version and exit\n");
}

// getopt_long's value for --version, which has no short form.
constexpr int kVersionOption = 256;

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// True when the 16 tag bytes are all zero: an unrecorded sector, which
// passes the tag checksum but holds no descriptor.
bool blank_tag(std::span<const uint8_t> sector) {
  for (size_t i = 0; i < UDF_TAG_SIZE && i < sector.size(); i++)
    if (sector[i]) return false;
  return true;
}

// The one line that tells the user a name holds no UDF file system.
void report_no_udf(const char* name) {
  std::fprintf(stderr, "no UDF file system found on %s\n", name);
}

// The sequential dump of `name`, in sectors of `block_size` bytes or, when
// that is 0, of the size its anchor is found in.  The exit status.
int sequential_dump(const char* name, int block_size) {
  udf_verbose = 1;
  std::printf("Opening disc:\n");
  udf_discinfo* disc = nullptr;
  int error = udf_open_disc(name, &disc);
  if (error) {
    std::fprintf(stderr, "Can't open my device : %s\n", std::strerror(error));
    return 1;
  }
  unlinked_discs.push_back(disc);
  if (block_size) {
    // The user's size decides, also for a medium whose anchors are gone.
    if (udf_set_image_geometry(disc, block_size, 0)) return 1;
  } else if (udf_find_sector_size(disc)) {
    report_no_udf(name);
    return 1;
  }
  udf_lock_disc(disc, false);
  uint32_t ss = static_cast<uint32_t>(disc->sector_size);
  if (ss == 0) return 0;

  // Whole sectors covering the largest descriptor (tag and 65535 CRC
  // bytes), so a re-read of a descriptor never runs past the buffer.
  uint64_t largest = UDF_TAG_SIZE + 0xFFFF;
  size_t room = static_cast<size_t>((largest + ss - 1) / ss) * ss;
  std::vector<uint8_t> buf(std::max(room, kSequentialBuffer));
  std::printf("Sequential dump of device/file (sector size %d)\n",
              disc->sector_size);

  for (uint64_t sector = 0;; sector++) {
    std::span<uint8_t> one(buf.data(), ss);
    int error = udf_read_physical_sectors(disc, sector, 1, "sector", one);
    if (error == ENOENT) {
      std::printf("\n");
      break;
    }
    if (error) {
      std::printf("\nRead error : %s\n", std::strerror(error));
    } else if (!blank_tag(one) && udf_check_tag_checksum(one) == 0 &&
               udf_tag_id(one) <= TAGID_EFE) {
      uint64_t bytes = UDF_TAG_SIZE + udf_tag_crc_len(one);
      uint32_t count = 1;
      if (bytes > ss) {
        count = static_cast<uint32_t>((bytes + ss - 1) / ss);
        std::span<uint8_t> all(buf.data(), static_cast<size_t>(count) * ss);
        if (udf_read_physical_sectors(disc, sector, count, "sector", all)) {
          std::printf("\n");
          break;
        }
      }
      std::span<const uint8_t> desc(buf.data(),
                                    static_cast<size_t>(count) * ss);
      if (udf_check_tag_crc(desc) == 0) {
        std::printf("%8d ", static_cast<int>(sector));
        udf_dump_descriptor(desc);
      }
    }
    std::printf("\r%08d ", static_cast<int>(sector + 1));
    std::fflush(stdout);
  }
  return 0;
}

// The disc a mountpoint's file set is recorded on.
const udf_discinfo* mountpoint_disc(const udf_mountpoint* mp) {
  const udf_log_vol* lv = mp->log_vol;
  if (!lv || !lv->primary || !lv->primary->session) return nullptr;
  return lv->primary->session->disc;
}

bool mountpoint_alive(const udf_mountpoint* mp) {
  const udf_log_vol* lv = mp->log_vol;
  return lv && lv->primary && lv->primary->volumeset &&
         !lv->primary->volumeset->obsolete;
}

// Lists the file sets recorded on `disc`, each once.
void dump_disc_filesets(const udf_discinfo* disc) {
  std::printf("Dumping directory tree for each non obsolete logical "
              "volume's fileset\n");
  for (udf_mountpoint* mp = udf_lists_of(disc)->mountpoints; mp;
       mp = mp->next) {
    if (mountpoint_disc(mp) != disc || !mountpoint_alive(mp)) continue;
    std::printf("\n");
    std::printf("Directory tree of mount point %s\n", mp->mount_name.c_str());
    udf_dump_mountpoint(mp);
  }
}

}  // namespace

int main(int argc, char** argv) {
  udf_output_install(udf_output_stdio());
  const char* program = argc > 0 && argv[0] ? argv[0] : "tollary";
  udf_verbose = 1;
  uscsi_verbose = 0;

  bool sequential = false, tree = false;
  std::string range;
  bool have_range = false;
  int block_size = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "u:r:b:DSth", kLongOptions,
                            nullptr)) != -1) {
    switch (opt) {
      case 'u':
        udf_verbose = std::atoi(optarg);
        break;
      case 'r':
        range = optarg;
        have_range = true;
        if (udf_select_sessions(nullptr, range.c_str())) {
          std::fprintf(stderr, "Invalid range %s\n", range.c_str());
          usage(stderr, program);
          return 1;
        }
        break;
      case 'b':
        block_size = std::atoi(optarg);
        break;
      case 'D':
        uscsi_verbose = 1;
        break;
      case 'S':
        sequential = true;
        break;
      case 't':
        tree = true;
        break;
      case 'h':
        usage(stdout, program);
        return 0;
      case kVersionOption:
        std::printf("tollary (Lanterform UDF toolkit) %s\n",
                    UDF_TOOLKIT_VERSION);
        return 0;
      default:
        usage(stderr, program);
        return 1;
    }
  }
  int names = argc - optind;
  if (names < 1 || (sequential && names != 1)) {
    usage(stderr, program);
    return 1;
  }
  if (sequential) return sequential_dump(argv[optind], block_size);

  context = udf_context_create();
  if (!context) {
    std::fprintf(stderr, "Can't start : %s\n", std::strerror(ENOMEM));
    return 1;
  }
  for (int i = optind; i < argc; i++) {
    std::printf("Opening device %s\n\n", argv[i]);
    udf_discinfo* disc = nullptr;
    int error =
        udf_mount_disc(context, argv[i], have_range ? range.c_str() : nullptr,
                       block_size, UDF_MNT_RDONLY, &disc);
    if (error) {
      std::fprintf(stderr, "Can't open my device; bailing out : %s\n",
                   std::strerror(error));
      // A disc opened before the failing step stays open until the end.
      if (disc) unlinked_discs.push_back(disc);
      return 1;
    }
    if (disc->num_udf_sessions == 0) {
      // Not an error of the open: the device is there, but nothing on it
      // is UDF.
      report_no_udf(argv[i]);
      unlinked_discs.push_back(disc);
      return 1;
    }
    if (udf_verbose) std::printf("\n\n");
  }

  std::printf("Resulting list of alive sets :\n\n");
  udf_dump_volumesets(udf_output_installed(), &context->lists);

  if (tree) {
    // Each disc lists the file sets recorded on it, so a file set shows
    // up once, under its own disc.
    for (udf_discinfo* disc = context->lists.discs; disc;
         disc = disc->next_disc) {
      std::printf("Dump tree of disc %s\n", disc->device.name.c_str());
      dump_disc_filesets(disc);
      std::printf("\n");
    }
  }

  std::printf("Closing discs\n");
  for (udf_discinfo* disc = context->lists.discs; disc;) {
    udf_discinfo* next = disc->next_disc;
    udf_close_disc(disc);
    disc = next;
  }
  return 0;
}
