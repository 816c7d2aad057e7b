// The SCSI pass-through: one command to an optical drive.
//
// uscsi_command sends a command descriptor block to the device behind a
// disc_device and moves its data.  Callers do not say which way the data
// goes: the pass-through knows the direction of every command the library
// uses from its opcode.  On Linux the command goes through the SG_IO
// ioctl of the sg driver (/dev/sr*, /dev/sg*); a descriptor that does not
// take SG_IO (a regular file, a block device that rejects it) fails every
// command with EIO, and the disc layer then treats it as a plain disc.
//
// Tests put an emulated drive behind the same interface: a uscsi_target
// registered under a device name answers every command sent to a
// disc_device of that name, in place of the ioctl.  Sense data and status
// bytes of real and emulated commands go through the same interpretation
// (status word, error number, the uscsi_verbose report).
//
// Safe from any thread; the registry of emulated targets has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/device.h"

// When nonzero, every failed command is reported on stderr with its
// opcode and the sense key, code and qualifier.  Process-wide; default 0.
extern int uscsi_verbose;

// Status word of a command that the device could not take yet (the SCSI
// BUSY status, or "not ready, becoming ready / operation in progress"):
// the caller may repeat it after a short sleep.
inline constexpr uint32_t USCSI_STATUS_RETRY = 4;

// The status record a caller may pass.  `word` is set on every call: 0
// when there is nothing to report, USCSI_STATUS_RETRY when the command
// should be repeated, else the SCSI status byte shifted right by one (as
// the sg driver's masked status).  The sense fields are those of the last
// command (0 when it gave no sense data).
struct uscsi_status {
  uint32_t word = 0;
  uint8_t sense_key = 0;
  uint8_t asc = 0;   // additional sense code
  uint8_t ascq = 0;  // additional sense code qualifier
};

// Data direction of a command.
enum uscsi_direction : int {
  USCSI_DIR_NONE = 0,
  USCSI_DIR_IN = 1,   // from the device
  USCSI_DIR_OUT = 2,  // to the device
};

// Direction of the command with opcode `opcode`, or -1 when the
// pass-through does not know it.
int uscsi_direction_of(uint8_t opcode);

// SAM status bytes.
inline constexpr uint8_t USCSI_SAM_GOOD = 0x00;
inline constexpr uint8_t USCSI_SAM_CHECK_CONDITION = 0x02;
inline constexpr uint8_t USCSI_SAM_BUSY = 0x08;

// What came back from one command, before interpretation.
struct uscsi_reply {
  int transport_error = 0;  // errno when the command did not reach the
                            // device or the transport failed
  uint8_t scsi_status = USCSI_SAM_GOOD;
  uint8_t sense[32] = {};
  size_t sense_length = 0;  // valid bytes of `sense`
};

// A device answering commands in place of a drive (an emulated drive in
// tests).  execute() gets the command block and the data buffer of the
// direction the pass-through chose, and fills `reply`.
class uscsi_target {
 public:
  virtual ~uscsi_target() = default;
  virtual void execute(std::span<const uint8_t> cdb, std::span<uint8_t> data,
                       uscsi_direction direction, uscsi_reply* reply) = 0;
};

// Sends commands for devices named `device_name` to `target` from now on;
// a null target removes the registration.  The caller keeps ownership of
// the target, which must stay alive until it is unregistered.
void uscsi_register_target(const std::string& device_name,
                           uscsi_target* target);

// Sends the command block `cdb` (6 to 16 bytes) to `device` with the data
// buffer `data` of `data_length` bytes (null/0 for none), waiting at most
// `timeout_ms`.  `flags` is reserved and must be 0.  `status` may be null.
// Returns 0 when the command completed, EINVAL for a malformed request
// (unknown opcode with data, bad length, flags), EIO when the device does
// not take SCSI commands or the command failed.  Data read from the
// device lands in `data`; the caller owns every buffer.
int uscsi_command(int flags, const disc_device* device, const uint8_t* cdb,
                  int cdb_length, void* data, size_t data_length,
                  int timeout_ms, uscsi_status* status);
