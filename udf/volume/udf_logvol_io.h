// Logical-volume sector and descriptor I/O: reading and writing logical
// blocks of a logical volume, and whole descriptors made of them, through
// the session cache (udf/disc/udf_session_cache.h).  It lies in the
// volume layer because every block is translated through the volume
// tree's partition mappings.
//
// A block is addressed by a partition reference (the index of a partition
// map in the LVD) and a logical block number inside it.  Every sector of
// the block is translated on its own (udf_translate.h) into a sector of
// the partition's session and goes through that session's cache; runs
// of blocks (read_logvol_run and write_logvol_sectors) go by the pieces
// that the translation says lie together on the medium, one transfer
// each.  A block of a metadata partition whose metadata is duplicated is
// written twice, through the metadata file and through its mirror
// (udf_translate_meta_mirror_offset); it is read through the one copy the
// mount chose.  Writing directory data re-stamps the tag location of each FID in the block with
// the block's number (only the tag checksum changes then: the CRC does not
// cover the tag), so every FID records the block it now lives in.
//
// Results are 0 or an errno value: EFAULT for a block that cannot be
// translated or read, EINVAL and ENOENT from udf_logvol_vpart_to_partition
// (which prints its message), EINVAL for a buffer too short for a block,
// ENOMEM, or EIO when the session cache cannot take a sector.  Write
// failures of the medium reach the write-callback records of the sectors
// when the session's write line goes out; only write_logvol_sectors,
// whose runs go to the medium at once, also returns them.
//
// Concurrency: no lock of its own; every session access takes the
// session's session_cache_lock inside the session cache.  Called from the
// program's thread and from the writeback thread.  REQUIRES for every
// function: the caller holds no session_cache_lock, and the logical
// volume's tree (mappings, partitions, sessions) stays alive and unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "udf/disc/udf_data_class.h"
#include "udf/disc/udf_wrcallback.h"
#include "udf/volume/udf_volume.h"

// Reads logical block `lb_num` of partition reference `vpart_num` into the
// first lb_size bytes of `buffer`.  `count` is the number of blocks the
// caller will read from here on: a read-ahead hint, only this block is
// stored.  `what` names the data in the read-failure message; `data_class`
// is not used.
int read_logvol_sector(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                       const char* what, std::span<uint8_t> buffer,
                       uint32_t count, int data_class);

// Reads the `count` logical blocks from `lb_num` on of partition reference
// `vpart_num` into the first count * lb_size bytes of `buffer`, in as few
// medium reads as the translation allows: every run of sectors that
// follow one another on the session is read with one
// udf_read_session_sectors (sectors the write line holds newer come from
// there).  When such a read fails, the blocks from the one it started in
// are read one by one with read_logvol_sector instead, so that a bad
// sector costs only its own block and is reported as that reader reports
// it.  *done is the number of whole blocks delivered from the start of
// `buffer`: all of them on success, those before the first block that
// failed otherwise.  Returns 0, or the error read_logvol_sector gives for
// that block (EFAULT for a translation or medium failure, the errors of
// udf_logvol_vpart_to_partition), EINVAL for a buffer too short for the
// run or a run whose last block number does not fit 32 bits.
int read_logvol_run(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                    uint32_t count, const char* what,
                    std::span<uint8_t> buffer, uint32_t* done);

// Where the `count` logical blocks from `lb_num` on of partition
// reference `vpart_num` lie on the medium, for a caller that reads them
// from the device itself: the disc of the partition's session in *disc,
// the byte address on that disc of block lb_num's first byte in
// *address, and in *blocks how many of the blocks from lb_num on follow
// one another there with the medium holding their newest copy (no sector
// of them held in the session's write line).  Returns 0 with *blocks at
// least 1; ENOENT when the write line holds a sector of block lb_num;
// EFAULT when it cannot be translated, lands off a sector boundary, or
// its first block does not lie together; EINVAL for a count of 0 or
// blocks whose last number does not fit 32 bits; the errors of
// udf_logvol_vpart_to_partition.  The outputs are cleared first.
int udf_logvol_medium_run(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                          uint32_t count, udf_discinfo** disc,
                          uint64_t* address, uint32_t* blocks);

// Copies `bytes` bytes of the blocks from `lb_num` on of partition
// reference `vpart_num` straight into the file `out_fd`, from byte
// `out_offset` on, inside the system: every run that
// udf_logvol_medium_run finds goes with one udf_copy_physical_to_fd.  The
// last block may be copied in part (a file's end).  *copied gets the
// bytes copied from the start.  Returns 0 when all were; or, at the first
// piece that cannot go that way, with the pieces before it copied:
// EFAULT for a block that cannot be translated, EBUSY when the session's
// write line holds one of the piece's sectors newer, ENOTSUP for a medium
// that cannot be copied from that way, the errors of
// udf_logvol_vpart_to_partition, or the system's error of the copy.
// Nothing is reported: the caller reads what is left with
// read_logvol_run, which reports.
int copy_logvol_run_to_fd(udf_log_vol* log_vol, int vpart_num,
                          uint32_t lb_num, uint64_t bytes, int out_fd,
                          uint64_t out_offset, uint64_t* copied);

// Writes the first lb_size bytes of `buffer` as logical block `lb_num` of
// partition reference `vpart_num`, each sector into the write line of the
// partition's session with a copy of `callback` (null: an all-zero
// record).  Before anything is written, FIDs in the block get their
// tag_loc set to lb_num and their tag checksum redone, in `buffer`:
//  - data class UDF_C_FIDS: every FID from the first FID tag found in the
//    block on, while FIDs follow one another;
//  - data class UDF_C_NODE with an FE or EFE of a directory or stream
//    directory whose data is embedded: the FIDs of the embedded data, and
//    then the FE's own CRC and checksum.
// Only FIDs whose whole tag lies in the block are re-stamped.  Stops at
// the first sector that cannot be translated (EFAULT) or placed; the
// sectors before it stay in the write line.
int write_logvol_sector(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                        const char* what, std::span<uint8_t> buffer,
                        int data_class, const udf_wrcallback* callback);

// Reads the whole descriptor at `lb_num` into *descriptor, a new
// zero-filled buffer of whole blocks (its size is the allocation's size):
// the first block, the tag checksum, then the blocks its size asks for.
// A size reaching past the end of the partition is refused with EINVAL
// before anything is allocated.  Returns the result of the tag checksum
// and CRC checks (EINVAL with the descriptor still delivered), or, with
// nothing delivered, a read error (EFAULT), EINVAL for a bad tag
// checksum, ENOMEM.  *descriptor is cleared first.
int udf_read_logvol_descriptor(udf_log_vol* log_vol, int vpart_num,
                               uint32_t lb_num, const char* what,
                               std::vector<uint8_t>* descriptor);

// Writes the descriptor in `descriptor` at `lb_num` of partition reference
// `vpart_num`: sets its tag_loc to lb_num, its CRC and checksum (in the
// caller's buffer), then writes its udf_descriptor_size() bytes block by
// block with write_logvol_sector, the last block padded with zeros when
// the buffer ends inside it.  The blocks carry a copy of `callback` (null:
// an all-zero record) with UDF_WRCALLBACK_FLAG_DESCRIPTOR set, and class
// UDF_C_NODE for an FE or EFE, else UDF_C_DSCR.  Returns 0, EINVAL when
// the buffer holds no tag, does not reach into every block of the
// descriptor, or its CRC length runs past it (nothing is written then),
// or the first error of write_logvol_sector.
int udf_write_logvol_descriptor(udf_log_vol* log_vol, int vpart_num,
                                uint32_t lb_num, const char* what,
                                std::span<uint8_t> descriptor,
                                const udf_wrcallback* callback);

// As udf_write_logvol_descriptor, but straight into the session cache of
// `partition` without translation: `lb_num` counts sectors from the start
// of the partition (the PD's starting location), and the descriptor is
// written in units of the disc's sector size.  EFAULT when it would reach
// past the end of the partition (nothing is written then).
int udf_write_partition_descriptor(udf_partition* partition, uint32_t lb_num,
                                   const char* what,
                                   std::span<uint8_t> descriptor,
                                   const udf_wrcallback* callback);

// Writes out the write line of the session behind every partition mapping
// of log_vol: for each mapping, every partition of the volume set with the
// mapping's partition number.  A session reached twice is synced twice.
// Always 0 (failed sectors are reported to their callback records).
int udf_sync_logvol_caches(udf_log_vol* log_vol);

// Writes the `count` logical blocks from `lb_num` on of partition
// reference `vpart_num` from the first count * lb_size bytes of `buffer`,
// file contents handed over from the writer's memory: every run of
// sectors that follow one another on the session goes out with one
// udf_write_session_sectors (straight to the medium, or through the
// write line on strict-overwrite media), each carrying a copy of
// `callback` (null: an all-zero record).  Nothing is re-stamped: the
// blocks are written as they are.  Stops at the first run that cannot be
// translated (EFAULT) or written; the runs before it are on the medium
// then, and a failed write has been reported to the record.  Returns 0,
// the errors of udf_logvol_vpart_to_partition, EINVAL for a buffer too
// short for the blocks or blocks whose last number does not fit 32 bits,
// EFAULT, or the error of udf_write_session_sectors.
int write_logvol_sectors(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                         uint32_t count, const char* what,
                         std::span<const uint8_t> buffer, int data_class,
                         const udf_wrcallback* callback);
