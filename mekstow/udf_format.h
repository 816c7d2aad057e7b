// The formatter: lays out and writes an empty UDF file system on an
// opened overwritable disc or image file.
//
// The new file system has one session (row 0 of the disc's table), the
// volume recognition sequence, anchors at sector 256, E - 257 and E - 1
// (E: one past the session's last sector), a main volume descriptor
// sequence after the first anchor and a reserve one at the far end of the
// volume, and one physical partition with its unallocated space bitmap.  With a logical volume name it also gets an integrity
// sequence extent, a logical volume with one type 1 partition map, a
// file set descriptor and an empty root directory.  The volume tree of
// the new file system is built in memory as a mount would find it
// (udf_volume.h): the volume set, the primary volume, the partition with
// its free space, the logical volume opened and writable, its mountpoint
// and the dirty root node.  What this unit writes goes through the
// session cache; the root directory's entry and data, the space bitmap
// and a closed integrity descriptor are left to the sync of the
// dismount.
//
// Every sector written carries udf_format_write_error in its
// write-callback record, so a failed write is reported whenever the
// session's write line goes out.
//
// Messages: refusals and write errors on stderr, progress on stdout, the
// space bitmap dumped at udf_verbose > 2.  Results are 0 or an errno
// value.
//
// Concurrency: runs in the program's thread, before any file operation;
// the library's lists it fills are not locked.
#pragma once

#include <cstdint>
#include <span>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"

// Where everything goes on a disc of `session_end` sectors of
// `sector_size` bytes, in sectors (the partition's length in blocks of
// one sector each).  The reserve sequence is kept apart from the main
// one, at the end of the volume (one damaged area cannot take both, and
// readers that look for the closing anchors near the last structure they
// know find them): between the anchors at E - 257 and E - 1 when its P
// sectors fit there (P <= 255), else right before the anchor at E - 257.
struct udf_format_layout {
  uint32_t sector_size = 0;      // S, bytes
  int64_t session_end = 0;       // E
  uint32_t vrs_start = 0;        // F = ceil(32768 / S)
  uint32_t vrs_step = 0;         // k = ceil(2048 / S): sectors per VRS entry
  uint32_t seq_sectors = 0;      // P = max(packet, 32)
  uint32_t main_vds = 0;         // 257
  uint32_t reserve_vds = 0;      // R = E - 256 (P <= 255), else E - 257 - P
  uint32_t integrity_loc = 0;    // P + 257
  uint32_t integrity_sectors = 0;  // I = max(2 x packet, 32), 0 without LV
  uint32_t part_start = 0;       // Q = P + 257 + I
  int64_t part_length = 0;       // L = min(E - 257, R) - 1 - Q; <= 0: no room
  uint64_t bitmap_bytes = 0;     // M = S x ceil((24 + ceil(L / 8)) / S)
};

// The most sectors a formatted disc may have: every sector number of the
// layout (the last anchor at E - 1 included) must be a 32-bit number.
inline constexpr int64_t UDF_FORMAT_MAX_SECTORS = int64_t{1} << 32;

// Fills *layout for sectors of `sector_size` bytes (REQUIRES: > 0), a
// session ending at `session_end`, packets of `packet_size` sectors, with
// or without a logical volume.  Nothing is checked here: see
// udf_format_layout_fits.
void udf_format_compute_layout(uint32_t sector_size, int64_t session_end,
                               uint32_t packet_size, bool with_logvol,
                               udf_format_layout* layout);

// True when the disc holds the whole layout (E - 1 >= 577) within 32-bit
// sector numbers and the partition has at least one block, and with a
// logical volume room for its bitmap, file set descriptor and root
// directory entry.
bool udf_format_layout_fits(const udf_format_layout& layout);

// Checks that `disc` can be formatted (in the order: recordable, not
// sequential, rewritable, formatted, a closed last session on a full MMC
// disc, one session, room for the layout), then lays out and writes the
// file system, with descriptor version `version` (2 or 3), the given
// volume set and primary volume names, the logical volume name
// `lv_name` (nullptr: no logical volume), the volume sequence number and
// the highest one of the set.  "Creating a filingsystem on ..." and the
// free space are printed on stdout.
// Returns 0 when the file system was laid out and its structures handed
// to the session cache, which has then been written out; otherwise:
//   EROFS       the disc is not recordable,
//   EOPNOTSUPP  it is sequential, write-once, or has several sessions,
//   EINVAL      it is not (properly) formatted, a version other than 2
//               or 3 was asked for, or it has more sectors than 32-bit
//               sector numbers address ("Too big a disc ..."),
//   ENOSPC      the layout does not fit ("Too small a disc ..."),
// each with its message on stderr and nothing written; or, once writing
// has started, ENOMEM or an error of the volume tree (EEXIST when the
// process knows a volume set of the same names already, which would take
// the new descriptors over).  Write failures of single sectors do not
// change the result: they are reported by udf_format_write_error.
// REQUIRES: disc open, classified and with its session table; it has no
// UDF sessions yet.  With a logical volume the lists of the disc have a
// buffer cache (udf_bufcache_of; a context's, or udf_default_bufcache):
// the root's parent FID is entered through it.
int udf_format_disc(udf_discinfo* disc, int version, const char* volset_name,
                    const char* primary_name, const char* lv_name,
                    int vol_num, int max_vol_num);

// As udf_format_disc, for UDF revision `revision`: 0 gives the layout
// above (UDF 2.01 with descriptor version 3, 1.50 with version 2); 0x250
// and 0x260 give a UDF 2.50 or 2.60 volume whose file set, entries and
// directories lie in a metadata partition over the physical one: a
// metadata file, its mirror at the end of the partition (every block
// duplicated) and a bitmap file, growing by allocation units of 32 blocks
// aligned to 32 blocks.  EINVAL for another revision, or a metadata
// revision with descriptor version 2 (reported).
int udf_format_disc_revision(udf_discinfo* disc, int version,
                             uint16_t revision, const char* volset_name,
                             const char* primary_name, const char* lv_name,
                             int vol_num, int max_vol_num);

// Writes the volume recognition sequence of `session` with descriptor
// version `version`: the 6k sectors from F zeroed, then "BEA01" at F,
// "NSR02" (version 2) or "NSR03" (any other) at F + k and "TEA01" at
// F + 2k (k, F as in udf_format_layout).  Returns 0, ENOMEM, or the first
// error of udf_write_session_sector (the writes after it are still
// tried).
int udf_write_vrs(udf_session* session, int version);

// The write-callback function of every sector the formatter writes: for
// a nonzero `error` prints "HELP! got writing error while writing; can't
// fix yet! (%s)\n" with its text on stderr and counts the failure.  The
// record and the sector data are not used.
void udf_format_write_error(int event, udf_wrcallback* record, int error,
                            uint8_t* sector_data);

// Failed sector writes reported to udf_format_write_error since the
// process started.
unsigned udf_format_write_errors();

// True when `disc` passes the checks udf_format_disc makes before its
// layout (recordable, rewritable, formatted, one session); nothing is
// printed.  A disc that fails them is refused by udf_format_disc, so
// asking whether to overwrite it is pointless.
bool udf_format_disc_acceptable(const udf_discinfo* disc);

// What a disc holds already, as its first bytes show, so that a format
// does not destroy it unasked.  `head` is the disc's first bytes (64 KiB
// are looked at; a shorter span is looked at as far as it goes).
// Returns a description for messages ("a UDF file system", "an ISO 9660
// file system", "an ext2/ext3/ext4 file system", "an XFS file system",
// "an NTFS file system", "an exFAT file system", "a FAT file system", "a
// LUKS encrypted volume", "a swap area", "a GPT partition table", "a DOS
// partition table"), or nullptr when none of these is recognised.
const char* udf_format_identify(std::span<const uint8_t> head);

// The same for an opened disc: its first 64 KiB, and an anchor volume
// descriptor pointer at sector 256 of 512-, 1024-, 2048- or 4096-byte
// sectors (a UDF volume whose recognition sequence is gone).  Sectors
// that cannot be read count as blank.  REQUIRES: disc open, classified,
// without UDF sessions.
const char* udf_format_probe_disc(udf_discinfo* disc);
