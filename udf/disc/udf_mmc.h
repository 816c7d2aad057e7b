// MMC disc classification and control.
//
// When the device behind a udf_discinfo answers SCSI commands, this unit
// finds out what it is and what medium it holds (INQUIRY, GET
// CONFIGURATION with the feature list, READ CAPACITY), reads the session
// table (READ DISC INFORMATION and READ TRACK INFORMATION, with a READ
// TOC fallback for drives older than MMC), sends the Mount Rainier and
// write-parameters mode pages, and provides the controls used around
// writing (TEST UNIT READY, SYNCHRONIZE CACHE) and the sector read and
// write of MMC-controlled discs.  Everything goes through uscsi_command.
//
// A disc is MMC-controlled when its class is neither DISC_CLASS_FILE nor
// DISC_CLASS_DISC; the controls do nothing for the two plain classes.
// Replies from the drive are untrusted: lengths and counts in them are
// clipped to what was received and to the session table.
//
// Runs in the program's thread except for the sector read and write,
// which the session cache calls under its session_cache_lock.
#pragma once

#include <cstdint>

struct udf_discinfo;

// Returned by udf_mmc_classify_disc when the device does not answer a
// SCSI INQUIRY at all.
inline constexpr int UDF_MMC_NOT_SCSI = -1;

// Largest transfer of one READ(10) or WRITE(12) command, in bytes.
inline constexpr int UDF_MMC_MAX_TRANSFER = 65536;

// How often a read or write command is repeated (5 ms apart) while the
// drive says it is busy, before the transfer fails: about half a minute,
// the timeout of one command.  Tests may lower it.
inline constexpr int UDF_MMC_BUSY_RETRIES = 6000;
extern int udf_mmc_busy_retries;

// The SCSI branch of disc classification.  Probes the device with an
// INQUIRY; when that fails returns UDF_MMC_NOT_SCSI and leaves the record
// as it was (the caller classifies a plain disc).  Otherwise classifies
// the device and its medium and returns 0, or ENOENT (no answer to the
// second INQUIRY, unsuitable device type), EIO (feature list unreadable)
// or the error of the Mount Rainier page.
// REQUIRES: disc->device is open.
int udf_mmc_classify_disc(udf_discinfo* disc);

// The MMC branch of udf_get_disc_info: fills disc_state,
// last_session_state, num_sessions and the session table (and, from the
// TOC of an older drive, the capability flags it implies).  Returns 0, or
// the error of the TOC fallback when the TOC cannot be read.
// REQUIRES: disc is MMC-controlled.
int udf_mmc_get_disc_info(udf_discinfo* disc);

// Reads `count` sectors from sector `start` into `buf` with READ(10) in
// chunks of at most 64 KiB, repeating a command after 5 ms while the
// drive says to retry.  *transferred (when not null) receives the number
// of sectors read before a failure (all of them on success).  Returns 0,
// or ENOENT when a command failed.
// REQUIRES: buf holds count * disc->sector_size bytes; sector_size > 0.
int udf_mmc_read_sectors(udf_discinfo* disc, uint64_t start, uint32_t count,
                         uint8_t* buf, uint32_t* transferred);

// Writes `count` sectors from `buf` at sector `start` with WRITE(12), in
// chunks as above.  *transferred (when not null) receives the number of
// sectors written.  Returns 0, or EIO when a command failed.
// REQUIRES: as udf_mmc_read_sectors.
int udf_mmc_write_sectors(udf_discinfo* disc, uint64_t start,
                          uint32_t count, const uint8_t* buf,
                          uint32_t* transferred);

// 1 when the disc is not MMC-controlled or TEST UNIT READY succeeds,
// else 0.
int udf_disc_unit_ready(udf_discinfo* disc);

// 0 for a disc that is not MMC-controlled; else SYNCHRONIZE CACHE,
// returning its error (reported on stderr).
int udf_sync_disc_cache(udf_discinfo* disc);

// Sends the write parameters page (MODE SELECT page 5) for an
// MMC-controlled, recordable disc: packet or incremental writing as
// `packet` says, a test write when `test_write` is 1.  Returns 0 (also
// for any other disc) or the command's error.
int udf_set_write_parameters(udf_discinfo* disc, int test_write);
