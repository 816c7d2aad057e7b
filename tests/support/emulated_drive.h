// An emulated optical drive behind the SCSI pass-through.
//
// A small, table-configured model of a drive and its medium: the tests
// fill an emulated_drive_config (device type, profile, feature list,
// disc and track information, full TOC, capacity, sectors) and an
// emulated_drive registers itself with uscsi_register_target under a
// device name, so every uscsi_command for a disc_device of that name is
// answered from the tables.  Replies honour the allocation length of the
// command block and the size of the data buffer, as a drive does.
//
// Misbehaviour is configured too: a failing opcode with sense data, a
// number of BUSY replies before a transfer succeeds, a raw reply that
// replaces what the tables would give (for short, oversized and
// nonsensical replies).  Every command block received is logged.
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
};

// One 11-byte descriptor of the full TOC (MMC-5 6.26.3.3).
struct emulated_toc_entry {
  uint8_t session = 1;
  uint8_t adr = 1;
  uint8_t tno = 0;
  uint8_t point = 0;
  uint8_t pmin = 0, psec = 0, pframe = 0;
};

struct emulated_sense {
  uint8_t key = 0x05, asc = 0x24, ascq = 0x00;  // invalid field in CDB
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
  uint32_t num_sectors = 0;  // sectors of the medium for READ/WRITE

  std::map<uint8_t, emulated_sense> failing;  // opcode -> CHECK CONDITION
  int busy_replies = 0;  // BUSY answers to READ(10)/WRITE(12) first
  std::map<uint8_t, std::vector<uint8_t>> raw_replies;  // opcode -> reply
};

class emulated_drive : public uscsi_target {
 public:
  // Registers the drive under `device_name` until it is destroyed.
  emulated_drive(std::string device_name, emulated_drive_config config);
  ~emulated_drive() override;
  emulated_drive(const emulated_drive&) = delete;
  emulated_drive& operator=(const emulated_drive&) = delete;

  void execute(std::span<const uint8_t> cdb, std::span<uint8_t> data,
               uscsi_direction direction, uscsi_reply* reply) override;

  emulated_drive_config& config() { return config_; }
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

  std::string name_;
  emulated_drive_config config_;
  std::vector<uint8_t> medium_;
  std::vector<std::vector<uint8_t>> log_;
  std::vector<std::vector<uint8_t>> mode_pages_;
  int inquiries_ = 0;
  int busy_left_;
};
