// Runs a program as built (minsker, tollary, orbel, ...) with an emulated
// optical drive behind a device path, for end-to-end tests of drive logic.
//
// The program is started with the LD_PRELOAD library of tests/preload/
// (sg_preload), which answers the SG_IO ioctls and the reads and writes
// of the device path from the emulated drive model of
// support/emulated_drive_model.h, so the program's own pass-through code
// is what talks to the drive.  The program and the library contain no
// test code.
//
//   image_temp_dir dir;                   // support/image_tools.h
//   emulated_drive_config drive;          // or a configuration file
//   drive.profile = 0x09;
//   ...
//   drive_run_result r;
//   ASSERT_EQ(drive_run(PROGRAMS_BINARY_DIR "/minsker/minsker",
//                       {DRIVE_RUN_DEVICE}, drive, dir.path(), &r), 0);
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(r.out, "Opening device /dev/sr-emul\n...");
//   EXPECT_EQ(r.commands(0x55).size(), 1u);
//
// Tests call drive_run_unavailable() first and skip with its text when it
// is not empty.  Builds with AddressSanitizer work: the sanitizer's
// runtime is preloaded ahead of the library, which is built with the same
// flags and checks the buffers of every SG_IO request.
//
// Configuration file (what emulated_drive_format_config writes and
// emulated_drive_parse_config reads): one setting a line, words separated
// by blanks, '#' starts a comment line.  Numbers are decimal or 0x
// hexadecimal; HEX is a run of hexadecimal digits, two per byte, which
// may be split by blanks.  Settings not given keep the defaults of
// emulated_drive_config (an MMC CD-ROM drive with a full, closed disc).
//
//   scsi yes|no                    no: the device takes no SG_IO at all
//   inquiry_answers N              INQUIRY fails after N replies (-1 never)
//   device_type N                  peripheral device type (5 = MMC)
//   profile N                      current MMC profile (0x09 CD-R, ...)
//   feature CODE current|not-current [HEX]
//                                  one feature descriptor, HEX its bytes
//                                  after the 4-byte header; in list order
//   capacity LAST_LBA BLOCK_LENGTH | capacity none
//                                  READ CAPACITY reply, or a failing one
//   disc_info STATUS FIRST_TRACK SESSIONS LAST_TRACK | disc_info none
//                                  READ DISC INFORMATION: byte 2 (disc
//                                  and last-session state, erasable),
//                                  first track, number of sessions, last
//                                  track in the last session; none: the
//                                  drive fails the command (TOC fallback)
//   track NUMBER SESSION START SIZE FREE PACKET [NEXT_WRITABLE]
//                                  READ TRACK INFORMATION of one track;
//                                  the next writable address is valid
//                                  only when given
//   track_info_length N            length field of the track replies
//   toc_sessions FIRST LAST        full TOC header
//   toc SESSION ADR TNO POINT PMIN PSEC PFRAME
//                                  one full-TOC descriptor
//   toc_short_entries N            descriptors left out when the whole
//                                  TOC is read (a drive that returns less
//                                  than its header announced)
//   sector_size N                  bytes per sector of READ(10)/WRITE(12)
//   sectors N                      sectors of the medium (0 with an image:
//                                  the whole file)
//   image PATH                     backing image of the sectors (the rest
//                                  of the line), read and written in place
//   fail OPCODE [KEY ASC ASCQ]     the command fails with CHECK CONDITION
//                                  and that sense (default 5/24/00)
//   busy N                         READ(10)/WRITE(12) answer BUSY N times
//   reply OPCODE [HEX]             the raw reply of a data-in command, in
//                                  place of the tables: short, oversized
//                                  or nonsensical replies
//   ignore_allocation_length yes|no
//                                  yes: replies fill the whole data buffer,
//                                  whatever the command's allocation length
//
// The drive's log (drive_run_result::log) has one line per event: "open",
// "close", "cdb HEX" for each command block, followed by "io DIRECTION
// LENGTH TIMEOUT" (none, in, out or inout; dxfer_len; the timeout in
// milliseconds, all as the program put them into its SG_IO request),
// "data HEX" for the data sent with a command other than WRITE(12),
// "read OFFSET LENGTH" and "write OFFSET LENGTH" for transfers through
// read/write on the descriptor.
//
// Nothing here is thread-safe; each call runs the program to its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/emulated_drive_model.h"
#include "support/program_run.h"

// The device path the emulated drive appears under.
inline constexpr char DRIVE_RUN_DEVICE[] = "/dev/sr-emul";

// One SG_IO request as the program made it.
struct drive_run_request {
  std::vector<uint8_t> cdb;
  std::string direction;  // "none", "in", "out" or "inout"
  uint32_t length = 0;    // dxfer_len
  uint32_t timeout = 0;   // milliseconds
};

// What the program did (program_run_result: status, signal, out, err) and
// what the drive saw.
struct drive_run_result : program_run_result {
  std::vector<std::string> log;  // the drive's log, as above

  // The command blocks with opcode `opcode` the drive received, in order.
  std::vector<std::vector<uint8_t>> commands(uint8_t opcode) const;
  // Every SG_IO request, in order.
  std::vector<drive_run_request> requests() const;
  // The data blocks sent with commands (MODE SELECT parameter lists).
  std::vector<std::vector<uint8_t>> data_out() const;
};

// Empty when programs can be run with an emulated drive; else the reason
// they cannot, for GTEST_SKIP.
std::string drive_run_unavailable();

// Runs `program` with `args` (argv[1]...), standard input from `input`
// (empty: /dev/null), the drive configured by the file `config_path`
// behind DRIVE_RUN_DEVICE, and the "NAME=value" settings of `env` added
// to the environment (for a program that is not ours, for example
// ASAN_OPTIONS=detect_leaks=0), through support/program_run.h.  The
// drive's log goes to directory `dir`, which must exist.  Returns 0 with
// *result filled once the program ran (whatever its exit status), or an
// errno when it could not be started.
int drive_run_config_file(const std::string& program,
                          const std::vector<std::string>& args,
                          const std::string& config_path,
                          const std::string& dir, drive_run_result* result,
                          const std::string& input = "",
                          const std::vector<std::string>& env = {});

// As drive_run_config_file, with `config` written to <dir>/drive.conf.
int drive_run(const std::string& program, const std::vector<std::string>& args,
              const emulated_drive_config& config, const std::string& dir,
              drive_run_result* result, const std::string& input = "",
              const std::vector<std::string>& env = {});

// A CD-R (profile 0x09, incremental writing) whose sectors come from the
// image file `image`, as mkudffs --media-type=cdr makes one: one open
// session with one open track of `disc_blocks` blocks from sector 0, in
// which the image's sectors are written (READ CAPACITY names the image's
// last sector, the next writable sector is the one after it), the rest
// blank.  Sectors beyond the image cannot be read.  The caller may change
// any field before running.  Returns false when the image cannot be
// examined.
bool drive_run_cdr_config(const std::string& image, uint32_t disc_blocks,
                          emulated_drive_config* config);
