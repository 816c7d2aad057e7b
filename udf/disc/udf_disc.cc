#include "udf/disc/udf_disc.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/disc/udf_mmc.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"

udf_disc_env* udf_disc_default_env() {
  static udf_disc_env env;
  return &env;
}

namespace {

// Attempts to empty a sequential drive's write cache before reading
// again.  A drive that never succeeds (gone, or broken) must not hang the
// reader: after this many failures the read goes ahead and reports what
// the drive does with it.
constexpr int kSyncAttempts = 10;

// Physical sector I/O through MMC commands; MO and BD drives, although
// MMC-controlled, are read and written through the descriptor.
bool uses_mmc_io(const udf_discinfo* disc) {
  return disc->disc_class == DISC_CLASS_CD ||
         disc->disc_class == DISC_CLASS_DVD;
}

// The system error report: the text, a colon, a blank and the system's
// text for the current error number, on stderr.
void report_error(const char* text) {
  int err = errno;
  udf_output(0, UDF_ERR, "%s: %s\n", text, strerror(err));
  errno = err;  // a second report tells the same
}

// Device layer: open read-write; the system's cause (with the report) on
// failure.  A device or image the user may only read (a read-only file, a
// file on a read-only file system) is opened for reading instead and
// marked so: refusing it outright would make every reading tool useless
// on it.  The descriptor is not handed to programs the shell runs: its
// lock (udf_lock_disc) must end with this process.
int open_device(disc_device* dev) {
  dev->read_only = false;
  dev->fd = open(dev->name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (dev->fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    int saved = errno;
    dev->fd = open(dev->name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (dev->fd >= 0) {
      dev->read_only = true;
      udf_output(1, UDF_OUT,
                 "UDF device %s can only be read; opened read-only\n",
                 dev->name.c_str());
    } else {
      errno = saved;
    }
  }
  if (dev->fd < 0) {
    int err = errno ? errno : ENODEV;
    report_error("Failure to open device or file");
    return err;
  }
  return 0;
}

void close_device(disc_device* dev) {
  if (dev->fd >= 0) close(dev->fd);
  dev->fd = -1;
  if (dev->claim_fd >= 0) close(dev->claim_fd);
  dev->claim_fd = -1;
}

// The size in bytes of an image file or of a block device; false for
// anything else (a character device, a device that does not tell).
bool plain_size(const udf_discinfo* disc, uint64_t* bytes) {
  struct stat st;
  if (fstat(disc->device.fd, &st) < 0) return false;
  if (S_ISREG(st.st_mode)) {
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
  }
  return S_ISBLK(st.st_mode) && ioctl(disc->device.fd, BLKGETSIZE64, bytes) == 0;
}

// True when the system holds the open block device read-only (a loop
// device attached read-only, a write-protected card); opening such a
// device for writing succeeds, but every write fails.
bool device_held_read_only(const udf_discinfo* disc) {
  struct stat st;
  int ro = 0;
  return fstat(disc->device.fd, &st) == 0 && S_ISBLK(st.st_mode) &&
         ioctl(disc->device.fd, BLKROGET, &ro) == 0 && ro != 0;
}

// Whether what was opened can take writes: not when it could only be
// opened for reading, nor when the system holds the device read-only.
bool plain_writable(const udf_discinfo* disc) {
  return !disc->device.read_only && !device_held_read_only(disc);
}

// The preferred I/O size of the file or device in sectors, at least one.
uint32_t preferred_sectors(const udf_discinfo* disc, int sector_size) {
  struct stat st;
  if (fstat(disc->device.fd, &st) < 0 || st.st_blksize < sector_size) return 1;
  return static_cast<uint32_t>(st.st_blksize / sector_size);
}

// One session row over the first `sectors` sectors of an image or a
// plain disc.
void set_plain_session(udf_discinfo* disc, int64_t sectors, int sector_size) {
  disc->sector_size = sector_size;
  disc->link_blocks = 0;
  disc->disc_state = 3;
  disc->num_sessions = 1;
  disc->session_start[0] = 0;
  disc->session_end[0] = sectors;
  disc->next_writable[0] = static_cast<uint32_t>(sectors) + 1;
  disc->packet_size[0] = preferred_sectors(disc, sector_size);
}

void set_writable_defaults(udf_discinfo* disc) {
  disc->sequential = 0;
  disc->recordable = 1;
  disc->blankable = 0;
  disc->rewritable = 1;
  disc->packet = 0;
  disc->blockingnr = 1;
  disc->strict_overwrite = 0;
  disc->sector_size = 2048;
}

// How many of the `count` sectors at `start` the device lets through:
// all of them unless the test seam says otherwise.
uint32_t io_allowance(const udf_discinfo* disc, bool is_write, uint64_t start,
                      uint32_t count) {
  udf_disc_io_hook_fn hook = disc->env->io_hook;
  if (!hook) return count;
  uint32_t allowed = hook(disc, is_write, start, count);
  return allowed < count ? allowed : count;
}

// Byte offset of `sector`, or -1 when it cannot be addressed in an off_t
// (a start with the top bit set, or one whose offset overflows).
int64_t sector_offset(uint64_t sector, int sector_size) {
  if (sector > static_cast<uint64_t>(INT64_MAX) / sector_size) return -1;
  return static_cast<int64_t>(sector * sector_size);
}

// One positioned transfer of `len` bytes; returns the bytes moved (short
// at the end of a file or on an error, whose errno goes to *error when
// given; 0 there for an end without error).  Interrupted calls are
// resumed.
uint64_t file_transfer(int fd, bool is_write, uint8_t* buf, uint64_t len,
                       int64_t offset, int* error = nullptr) {
  uint64_t done = 0;
  if (error) *error = 0;
  while (done < len) {
    ssize_t n = is_write ? pwrite(fd, buf + done, len - done, offset + done)
                         : pread(fd, buf + done, len - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && error) *error = errno;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

// Adds to a statistics counter; the counters wrap instead of overflowing.
void count_sectors(int* counter, uint64_t sectors) {
  *counter = static_cast<int>(static_cast<uint32_t>(*counter) +
                              static_cast<uint32_t>(sectors));
}

bool buffer_ok(const udf_discinfo* disc, uint32_t count, size_t size) {
  return disc->sector_size > 0 &&
         static_cast<uint64_t>(count) * disc->sector_size <= size;
}

bool aligned(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % 4 == 0;
}

}  // namespace

int udf_classify_disc(udf_discinfo* disc) {
  disc->mmc_profile = 0;
  struct stat st;
  if (fstat(disc->device.fd, &st) < 0) return errno ? errno : EIO;
  if (S_ISREG(st.st_mode)) {
    udf_output(1, UDF_OUT, "UDF device %s is a regular file\n",
               disc->device.name.c_str());
    disc->disc_class = DISC_CLASS_FILE;
    set_writable_defaults(disc);
    if (disc->device.read_only) {
      disc->recordable = 0;
      disc->rewritable = 0;
    }
    return 0;
  }
  // Anything else may be a drive that takes SCSI commands.
  int error = udf_mmc_classify_disc(disc);
  if (error != UDF_MMC_NOT_SCSI) return error;
  disc->disc_class = DISC_CLASS_DISC;
  set_writable_defaults(disc);
  udf_output(1, UDF_OUT,
             "Got error executing SCSI command, assuming IDE disc\n");
  return 0;
}

int udf_get_disc_info(udf_discinfo* disc) {
  if (disc->disc_class == DISC_CLASS_FILE) {
    int sector_size = disc->imposed_sector_size ? disc->imposed_sector_size
                                                : disc->sector_size;
    if (sector_size <= 0) return EINVAL;
    struct stat st;
    if (fstat(disc->device.fd, &st) < 0) return errno ? errno : EIO;
    disc->last_session_state = 1;
    set_plain_session(disc, static_cast<int64_t>(st.st_size) / sector_size,
                      sector_size);
    return 0;
  }
  uint64_t bytes = 0;
  if (disc->disc_class == DISC_CLASS_DISC && plain_size(disc, &bytes)) {
    // A block device: one session over the whole device, read and written
    // through the descriptor like an image.  Writable as classification
    // found it, unless it can only be read.
    int sector_size = disc->imposed_sector_size ? disc->imposed_sector_size
                                                : disc->sector_size;
    if (sector_size <= 0) return EINVAL;
    disc->last_session_state = 3;
    set_plain_session(disc, static_cast<int64_t>(bytes / sector_size),
                      sector_size);
    if (!plain_writable(disc)) {
      disc->recordable = 0;
      disc->rewritable = 0;
    }
    return 0;
  }
  if (disc->disc_class == DISC_CLASS_DISC) {
    // No size to be had: nothing to search, nothing to write.
    disc->link_blocks = 0;
    disc->disc_state = 3;
    disc->last_session_state = 3;
    disc->num_sessions = 1;
    disc->session_start[0] = 0;
    disc->session_end[0] = 0;
    // No way to drive a plain disc for writing: fall back to reading.
    report_error(
        " UDF: no explicit support for disc devices yet for this operating "
        "system.\n");
    report_error("Trying readonly access...\n");
    disc->recordable = 0;
    disc->rewritable = 0;
    udf_output(0, UDF_ERR,
               "UDF: warning... reading/writing on 'disc' device\n");
    return 0;
  }
  return udf_mmc_get_disc_info(disc);
}

int udf_open_disc(const char* name, udf_discinfo** out) {
  if (!out) return EINVAL;
  *out = nullptr;
  if (!name) return EINVAL;

  udf_discinfo* disc = new (std::nothrow) udf_discinfo();
  if (!disc) return ENOMEM;
  try {
    disc->device.name = name;
  } catch (const std::bad_alloc&) {
    delete disc;
    return ENOMEM;
  }

  // open_device has reported the failure with its cause.
  int open_error = open_device(&disc->device);
  if (open_error) {
    delete disc;
    return open_error;
  }
  int error = udf_classify_disc(disc);
  if (error) {
    errno = error;
    report_error("Error during classification of disc; skipping disc\n");
    close_device(&disc->device);
    delete disc;
    return ENODEV;
  }
  error = udf_get_disc_info(disc);
  if (error) {
    udf_output(0, UDF_ERR, "Can't get disc info");
    close_device(&disc->device);
    delete disc;
    return ENODEV;
  }
  *out = disc;
  // Only drives need it, and a drive that refuses the page can still be
  // read: the result does not matter here.
  udf_set_write_parameters(disc, 0);
  return 0;
}

int udf_close_disc(udf_discinfo* disc) {
  if (!disc) return 0;
  close_device(&disc->device);
  if (udf_verbose) {
    udf_output(1, UDF_OUT, "Disc access statistics\n");
    udf_output(1, UDF_OUT, "\tsector reads   %8d  (%d Kbyte)\n",
               disc->sectors_read,
               static_cast<int>(static_cast<int64_t>(disc->sectors_read) *
                                disc->sector_size / 1024));
    udf_output(1, UDF_OUT, "\tsector written %8d  (%d Kbyte)\n",
               disc->sectors_written,
               static_cast<int>(static_cast<int64_t>(disc->sectors_written) *
                                disc->sector_size / 1024));
    udf_output(1, UDF_OUT, "\tswitches       %8d\n", disc->switches);
  }
  if (disc->num_udf_sessions == 0 && disc->sessions == nullptr) delete disc;
  return 0;
}

int udf_read_physical_sectors(udf_discinfo* disc, uint64_t start,
                              uint32_t count, const char* what,
                              std::span<uint8_t> buf) {
  if (!aligned(buf.data())) {
    udf_output(0, UDF_OUT,
               "Unaligned read of sector : possible panic() on some systems "
               "avoided\n");
    return EIO;
  }
  if (!buffer_ok(disc, count, buf.size())) return EINVAL;
  const int sector_size = disc->sector_size;
  // What is not read reads as zeros.  Only the sectors a failed read left
  // out are cleared: clearing the whole buffer first cost a second pass
  // over every byte of every read.
  uint8_t* const end = buf.data() + static_cast<size_t>(count) * sector_size;

  if (disc->last_was_write) {
    disc->switches++;
    if (disc->sequential) {
      // What was written must reach the medium before the session table
      // is read again; the table then shows the new next-writable sector.
      for (int attempt = 0;
           attempt < kSyncAttempts && udf_sync_disc_cache(disc) != 0;
           attempt++)
        udf_output(0, UDF_OUT,
                   "udf_discinfo: failed to sync caches, retrying\n");
      udf_get_disc_info(disc);
    }
    disc->last_was_write = 0;
  }

  uint8_t* pos = buf.data();
  while (count > 0) {
    uint32_t chunk = count;
    uint32_t allowed = io_allowance(disc, false, start, chunk);
    uint32_t done = 0;
    if (uses_mmc_io(disc)) {
      // A failed command ends the read at once, without the message.
      int error = allowed ? udf_mmc_read_sectors(disc, start, allowed, pos,
                                                 &done)
                          : 0;
      if (done > allowed) done = allowed;
      count_sectors(&disc->sectors_read, done);
      if (error) {
        memset(pos + static_cast<size_t>(done) * sector_size, 0,
               end - (pos + static_cast<size_t>(done) * sector_size));
        return ENOENT;
      }
    } else {
      uint64_t bytes = 0;
      int64_t offset = sector_offset(start, sector_size);
      if (allowed > 0 && offset >= 0)
        bytes = file_transfer(disc->device.fd, false, pos,
                              static_cast<uint64_t>(allowed) * sector_size,
                              offset);
      done = static_cast<uint32_t>(bytes / sector_size);
      count_sectors(&disc->sectors_read, done);
    }
    start += done;
    pos += static_cast<size_t>(done) * sector_size;
    count -= done;
    bool cut = allowed < chunk && done == allowed;
    if (done == 0 || cut) {
      memset(pos, 0, end - pos);
      if (what)
        udf_output(3, UDF_OUT, "Can't read sectors %d+%d for %s\n",
                   static_cast<int>(start), static_cast<int>(count), what);
      return ENOENT;
    }
  }
  return 0;
}

int udf_copy_physical_to_fd(udf_discinfo* disc, uint64_t start,
                            uint64_t bytes, int out_fd, uint64_t out_offset,
                            uint64_t* copied) {
  *copied = 0;
  if (disc->disc_class != DISC_CLASS_FILE ||
      (disc->sequential && disc->last_was_write))
    return ENOTSUP;
  const int sector_size = disc->sector_size;
  if (sector_size <= 0) return EINVAL;
  if (bytes == 0) return 0;
  if (disc->last_was_write) {
    disc->switches++;
    disc->last_was_write = 0;
  }
  const uint64_t sectors = (bytes + sector_size - 1) / sector_size;
  uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
  uint32_t allowed = io_allowance(disc, false, start, ask);
  uint64_t want = std::min(bytes, uint64_t{allowed} * sector_size);
  int64_t offset = sector_offset(start, sector_size);
  if (offset < 0 || out_offset > static_cast<uint64_t>(INT64_MAX))
    return EINVAL;
  loff_t in = offset, out = static_cast<loff_t>(out_offset);
  int error = 0;
  while (*copied < want) {
    ssize_t n = copy_file_range(disc->device.fd, &in, out_fd, &out,
                                static_cast<size_t>(std::min<uint64_t>(
                                    want - *copied, SSIZE_MAX)),
                                0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) {
      error = ENOENT;
      break;
    }
    *copied += static_cast<uint64_t>(n);
  }
  // A sector copied in part (a file's end) was read all the same.
  count_sectors(&disc->sectors_read,
                (*copied + sector_size - 1) / sector_size);
  if (error) return error;
  return *copied < bytes ? ENOENT : 0;
}

int udf_write_physical_sectors(udf_discinfo* disc, uint64_t start,
                               uint32_t count, const char* /*what*/,
                               std::span<const uint8_t> buf) {
  if (!aligned(buf.data())) {
    udf_output(0, UDF_OUT,
               "Unaligned write of sector : possible panic() on some systems "
               "avoided\n");
    return EIO;
  }
  if (!buffer_ok(disc, count, buf.size())) return EINVAL;
  const int sector_size = disc->sector_size;

  const uint8_t* pos = buf.data();
  while (count > 0) {
    uint32_t chunk = count;
    uint32_t allowed = io_allowance(disc, true, start, chunk);
    uint32_t done = 0;
    bool failed = false;
    int write_error = 0;  // the host's cause of a short write
    if (uses_mmc_io(disc)) {
      failed = allowed > 0 &&
               udf_mmc_write_sectors(disc, start, allowed, pos, &done) != 0;
      if (done > allowed) done = allowed;
    } else {
      uint64_t bytes = 0;
      int64_t offset = sector_offset(start, sector_size);
      if (allowed > 0 && offset >= 0)
        bytes = file_transfer(disc->device.fd, true,
                              const_cast<uint8_t*>(pos),
                              static_cast<uint64_t>(allowed) * sector_size,
                              offset, &write_error);
      done = static_cast<uint32_t>(bytes / sector_size);
    }
    count_sectors(&disc->sectors_written, done);
    if (!disc->last_was_write) disc->switches++;
    disc->last_was_write = 1;
    if (failed || done < chunk) return write_error ? write_error : EIO;
    start += done;
    pos += static_cast<size_t>(done) * sector_size;
    count -= done;
  }
  return 0;
}

int udf_set_image_geometry(udf_discinfo* disc, int sector_size,
                           uint32_t num_sectors) {
  if (disc->disc_class != DISC_CLASS_FILE &&
      disc->disc_class != DISC_CLASS_DISC)
    return EINVAL;
  uint64_t bytes = 0;
  if (!plain_size(disc, &bytes)) {
    if (disc->disc_class == DISC_CLASS_DISC) return EINVAL;
    return errno ? errno : EIO;
  }
  if (sector_size == 0) sector_size = disc->sector_size;
  if (sector_size <= 0 || sector_size % 512 != 0) {
    udf_output(0, UDF_ERR, "Size of blocks need to be a multiple of 512\n");
    return EINVAL;
  }
  if (num_sectors == 0)
    num_sectors = static_cast<uint32_t>(bytes / sector_size);
  if (num_sectors < 300) {
    udf_output(0, UDF_ERR,
               "Disc size too small to put an UDF filingsystem on\n");
    return EINVAL;
  }
  if (static_cast<uint64_t>(num_sectors) * sector_size != bytes) {
    udf_output(
        0, UDF_ERR,
        "Size of image file is not equal to specified size parameters\n");
    return EINVAL;
  }
  // Writable as an image is, unless only reading is possible: a size
  // imposed on a read-only image must not make its writes look possible.
  // (A plain disc also keeps what classification found: a write-once
  // device stays unwritable.)
  int writable = plain_writable(disc) && (disc->disc_class == DISC_CLASS_FILE ||
                                          disc->recordable)
                     ? 1
                     : 0;
  disc->sequential = 0;
  disc->recordable = writable;
  disc->rewritable = writable;
  disc->imposed_sector_size = sector_size;
  disc->last_session_state = disc->disc_class == DISC_CLASS_FILE ? 1 : 3;
  set_plain_session(disc, num_sectors, sector_size);
  return 0;
}

namespace {

// True when sector `sector` (in the disc's current sector size) holds an
// anchor volume descriptor pointer that is sound where it lies: good tag
// checksum and CRC, and its own location recorded in its tag.
bool sound_anchor_at(udf_discinfo* disc, int64_t sector,
                     std::vector<uint8_t>* buf) {
  if (sector < 0 || sector >= disc->session_end[0]) return false;
  if (udf_read_physical_sectors(disc, static_cast<uint64_t>(sector), 1,
                                "Anchor", *buf) != 0)
    return false;
  return udf_check_tag_id(*buf, TAGID_AVDP) == 0 &&
         udf_check_tag_crc(*buf) == 0 &&
         udf_tag_loc(*buf) == static_cast<uint64_t>(sector);
}

}  // namespace

int udf_find_sector_size(udf_discinfo* disc) {
  if (disc->disc_class != DISC_CLASS_FILE &&
      disc->disc_class != DISC_CLASS_DISC)
    return 0;  // a drive knows its own sector size
  if (disc->imposed_sector_size) return 0;  // the user's size decides
  uint64_t bytes = 0;
  if (!plain_size(disc, &bytes)) return ENODEV;  // nothing to search
  const int before = disc->sector_size;
  // The statistics count sectors of the size found: the probes, in sizes
  // that may not be it, are left out of them.
  const int reads = disc->sectors_read, switches = disc->switches;
  const int last_was_write = disc->last_was_write;
  auto restore_statistics = [&] {
    disc->sectors_read = reads;
    disc->switches = switches;
    disc->last_was_write = last_was_write;
  };
  for (int size : UDF_PROBE_SECTOR_SIZES) {
    disc->sector_size = size;
    if (udf_get_disc_info(disc) != 0 || disc->num_sessions < 1) continue;
    std::vector<uint8_t> buf;
    try {
      buf.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
      break;
    }
    const int64_t end = disc->session_end[0];
    for (int64_t sector : {int64_t{256}, end - 1, end - 257}) {
      if (!sound_anchor_at(disc, sector, &buf)) continue;
      restore_statistics();
      udf_output(2, UDF_OUT,
                 "Using sector size %d: anchor found at sector %d\n", size,
                 static_cast<int>(sector));
      return 0;
    }
  }
  restore_statistics();
  disc->sector_size = before;
  udf_get_disc_info(disc);
  return ENOENT;
}

namespace {

// An open-file-description lock over the whole file or device: writers
// hold F_WRLCK, readers ask whether one is held.  Such locks belong to
// the descriptor, not the process, so two mounts in one process exclude
// each other as two programs do, and closing the descriptor ends them.
struct flock whole_file_lock(short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however far it grows
  return fl;
}

void report_other_writer(const udf_discinfo* disc) {
  udf_output(0, UDF_ERR,
             "UDF: %s is in use by another writer; not opened for "
             "writing\n",
             disc->device.name.c_str());
}

}  // namespace

int udf_lock_disc(udf_discinfo* disc, bool writer) {
  const int fd = disc->device.fd;
  if (!writer) {
    struct flock fl = whole_file_lock(F_RDLCK);
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
      udf_output(0, UDF_ERR,
                 "UDF: warning: %s is being written by another "
                 "program; what is read may change\n",
                 disc->device.name.c_str());
    return 0;
  }
  struct flock fl = whole_file_lock(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0 &&
      (errno == EAGAIN || errno == EACCES)) {
    report_other_writer(disc);
    return EBUSY;
  }
  // Any other failure means the host has no such locks here (some
  // network file systems): the writer goes on unprotected.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  // A block device is also claimed, which fails while the system has it
  // mounted or another program has claimed it.
  int claim = open(disc->device.name.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  if (claim < 0 && errno == EBUSY) {
    fl = whole_file_lock(F_UNLCK);
    fcntl(fd, F_OFD_SETLK, &fl);
    report_other_writer(disc);
    return EBUSY;
  }
  if (claim >= 0) disc->device.claim_fd = claim;
  return 0;
}

int udf_flush_disc(udf_discinfo* disc) {
  if (!disc) return EINVAL;
  if (udf_disc_is_mmc(disc)) return 0;
  if (disc->device.fd < 0) return EBADF;
  udf_disc_flush_hook_fn hook = disc->env->flush_hook;
  int error = hook ? hook(disc) : 0;
  if (!error) {
    // An image file needs only its data and size on the medium; a device
    // has no size to keep, and fsync is what every block device takes.
    int r;
    do {
      r = disc->disc_class == DISC_CLASS_FILE ? fdatasync(disc->device.fd)
                                              : fsync(disc->device.fd);
    } while (r < 0 && errno == EINTR);
    if (r < 0) error = errno ? errno : EIO;
  }
  if (error)
    udf_output(0, UDF_ERR, "UDF: flushing %s to the medium failed : %s\n",
               disc->device.name.c_str(), strerror(error));
  return error;
}
