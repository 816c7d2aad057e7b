// A table-configured model of an optical drive and its medium.
//
// The model answers SCSI command blocks as an MMC drive would: INQUIRY,
// GET CONFIGURATION with a feature list, READ CAPACITY, READ DISC
// INFORMATION, READ TRACK INFORMATION, READ TOC (full TOC form), MODE
// SELECT, TEST UNIT READY, SYNCHRONIZE CACHE, READ(10) and WRITE(12).
// Replies honour the allocation length of the command block and the size
// of the data buffer, as a drive does.  The tables come from an
// emulated_drive_config, which tests fill in code or read from a text file
// (emulated_drive_parse_config; the format is described in
// support/drive_run.h).
//
// Two front ends put the model behind the SCSI pass-through: the
// in-process emulated_drive (support/emulated_drive.h), registered with
// uscsi_register_target, and the LD_PRELOAD library of tests/preload/,
// which answers the SG_IO ioctls of a real program for one device path.
// The model itself depends only on the types of platform/uscsi.h, not on
// the library.
//
// Misbehaviour is configured too: a failing opcode with sense data, a
// number of BUSY replies before a transfer succeeds, a raw reply that
// replaces what the tables would give (for short, oversized and
// nonsensical replies).  Every command block received is logged.
//
// Sectors live in memory (num_sectors of them, zero at the start) or in a
// backing image file, read and written in place.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/uscsi.h"

struct emulated_feature {
  uint16_t code = 0;
  bool current = true;
  std::vector<uint8_t> data;  // the feature's bytes after its header
  bool operator==(const emulated_feature&) const = default;
};

struct emulated_track {
  uint16_t number = 1;
  uint16_t session = 1;
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t free_blocks = 0;
  uint32_t packet_size = 0;
  uint32_t next_writable = 0;
  bool next_writable_valid = false;
  bool operator==(const emulated_track&) const = default;
};

// One 11-byte descriptor of the full TOC (MMC-5 6.26.3.3).
struct emulated_toc_entry {
  uint8_t session = 1;
  uint8_t adr = 1;
  uint8_t tno = 0;
  uint8_t point = 0;
  uint8_t pmin = 0, psec = 0, pframe = 0;
  bool operator==(const emulated_toc_entry&) const = default;
};

struct emulated_sense {
  uint8_t key = 0x05, asc = 0x24, ascq = 0x00;  // invalid field in CDB
  bool operator==(const emulated_sense&) const = default;
};

struct emulated_drive_config {
  bool answers_scsi = true;   // false: every command is not delivered
  int inquiry_answers = -1;   // INQUIRY replies before it fails; -1 always
  uint8_t device_type = 5;    // MMC
  uint16_t profile = 0x08;    // current profile
  std::vector<emulated_feature> features;

  bool has_capacity = true;
  uint32_t last_lba = 0;       // READ CAPACITY bytes 0-3
  uint32_t block_length = 2048;

  bool has_disc_info = true;   // false: READ DISC INFORMATION fails
  uint8_t disc_status = 0x0E;  // byte 2: state 2 full, last session 3
  uint16_t first_track = 1;
  uint16_t num_sessions = 1;
  uint16_t last_track = 1;     // last track in the last session
  std::vector<emulated_track> tracks;
  uint16_t track_info_length = 34;  // length field: bytes after itself

  std::vector<emulated_toc_entry> toc;
  uint8_t toc_first_session = 1, toc_last_session = 1;
  int toc_short_entries = 0;  // entries missing when the whole TOC is read

  int sector_size = 2048;
  uint32_t num_sectors = 0;  // sectors of the medium for READ/WRITE; with
                             // an image, 0 means the whole file
  std::string image;         // backing image file of the sectors, or empty

  std::map<uint8_t, emulated_sense> failing;  // opcode -> CHECK CONDITION
  int busy_replies = 0;  // BUSY answers to READ(10)/WRITE(12) first
  std::map<uint8_t, std::vector<uint8_t>> raw_replies;  // opcode -> reply
  // A drive that fills the whole data buffer with its reply, whatever
  // allocation length the command block gave.
  bool ignores_allocation_length = false;

  bool operator==(const emulated_drive_config&) const = default;
};

// Reads a configuration from `text` into *config (which starts from the
// defaults above).  Returns true, or false with *error naming the line and
// what is wrong with it.
bool emulated_drive_parse_config(const std::string& text,
                                 emulated_drive_config* config,
                                 std::string* error);

// The text that emulated_drive_parse_config reads back as `config`.
std::string emulated_drive_format_config(const emulated_drive_config& config);

class emulated_drive_model : public uscsi_target {
 public:
  // A drive with the tables of `config`.  With an image, the file is
  // opened read-write (read-only when that is refused); check
  // medium_error() before use.
  explicit emulated_drive_model(emulated_drive_config config);
  ~emulated_drive_model() override;
  emulated_drive_model(const emulated_drive_model&) = delete;
  emulated_drive_model& operator=(const emulated_drive_model&) = delete;

  void execute(std::span<const uint8_t> cdb, std::span<uint8_t> data,
               uscsi_direction direction, uscsi_reply* reply) override;

  // 0, or the errno of opening the backing image.
  int medium_error() const { return medium_error_; }
  // Bytes the last command moved to or from its data buffer.
  size_t last_transfer() const { return last_transfer_; }

  // Byte-wise access to the medium, as through the block device of the
  // drive: copies at most what lies between `offset` and the end of the
  // medium and returns the number of bytes moved (0 at or past the end).
  size_t medium_read(uint64_t offset, std::span<uint8_t> out);
  size_t medium_write(uint64_t offset, std::span<const uint8_t> in);
  // Size of the medium in bytes.
  uint64_t medium_size() const;

  emulated_drive_config& config() { return config_; }
  // The sectors of a drive without image.
  std::vector<uint8_t>& medium() { return medium_; }
  // Command blocks received, oldest first.
  const std::vector<std::vector<uint8_t>>& log() const { return log_; }
  // The commands with this opcode, and the data sent with MODE SELECT.
  std::vector<std::vector<uint8_t>> commands(uint8_t opcode) const;
  const std::vector<std::vector<uint8_t>>& mode_pages() const {
    return mode_pages_;
  }

 private:
  std::vector<uint8_t> reply_for(std::span<const uint8_t> cdb);

  emulated_drive_config config_;
  std::vector<uint8_t> medium_;
  int image_fd_ = -1;
  bool image_writable_ = false;
  int medium_error_ = 0;
  size_t last_transfer_ = 0;
  std::vector<std::vector<uint8_t>> log_;
  std::vector<std::vector<uint8_t>> mode_pages_;
  int inquiries_ = 0;
  int busy_left_;
};
