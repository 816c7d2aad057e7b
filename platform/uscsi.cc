// The SCSI pass-through over Linux SG_IO: see uscsi.h.
#include "platform/uscsi.h"
#include "platform/output.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

int uscsi_verbose = 0;

namespace {

// Emulated targets by device name.
std::mutex registry_lock;
std::map<std::string, uscsi_target*>& registry() {
  static std::map<std::string, uscsi_target*> targets;
  return targets;
}

uscsi_target* find_target(const std::string& name) {
  std::lock_guard<std::mutex> g(registry_lock);
  auto& targets = registry();
  if (targets.empty()) return nullptr;
  auto it = targets.find(name);
  return it == targets.end() ? nullptr : it->second;
}

struct sense_fields {
  uint8_t key = 0, asc = 0, ascq = 0;
};

// Sense data in fixed (0x70/0x71) or descriptor (0x72/0x73) format; only
// the bytes the device returned are looked at.
sense_fields parse_sense(const uint8_t* sense, size_t length) {
  sense_fields f;
  if (length < 1) return f;
  uint8_t code = sense[0] & 0x7F;
  if (code == 0x70 || code == 0x71) {
    if (length > 2) f.key = sense[2] & 0x0F;
    if (length > 12) f.asc = sense[12];
    if (length > 13) f.ascq = sense[13];
  } else if (code == 0x72 || code == 0x73) {
    if (length > 1) f.key = sense[1] & 0x0F;
    if (length > 2) f.asc = sense[2];
    if (length > 3) f.ascq = sense[3];
  }
  return f;
}

// "Not ready" states that pass by themselves: the logical unit is
// becoming ready (04/01), an operation is in progress (04/07), a long
// write is in progress (04/08).
bool transient_not_ready(const sense_fields& f) {
  return f.key == 0x02 && f.asc == 0x04 &&
         (f.ascq == 0x01 || f.ascq == 0x07 || f.ascq == 0x08);
}

// Runs the command through the sg driver.
void sg_execute(int fd, const uint8_t* cdb, int cdb_length, void* data,
                size_t data_length, uscsi_direction direction, int timeout_ms,
                uscsi_reply* reply) {
  sg_io_hdr_t io;
  memset(&io, 0, sizeof(io));
  io.interface_id = 'S';
  io.cmd_len = static_cast<unsigned char>(cdb_length);
  io.cmdp = const_cast<uint8_t*>(cdb);
  io.dxfer_direction = direction == USCSI_DIR_IN    ? SG_DXFER_FROM_DEV
                       : direction == USCSI_DIR_OUT ? SG_DXFER_TO_DEV
                                                    : SG_DXFER_NONE;
  io.dxferp = data_length ? data : nullptr;
  io.dxfer_len = static_cast<unsigned int>(data_length);
  io.sbp = reply->sense;
  io.mx_sb_len = sizeof(reply->sense);
  io.timeout = timeout_ms > 0 ? static_cast<unsigned int>(timeout_ms) : 0;
  if (fd < 0 || ioctl(fd, SG_IO, &io) < 0) {
    // A regular file, a block device without SG_IO, a closed descriptor.
    reply->transport_error = EIO;
    return;
  }
  reply->scsi_status = io.status;
  reply->sense_length = io.sb_len_wr <= sizeof(reply->sense) ? io.sb_len_wr : 0;
  // The host adapter or the driver failed the command (timeout, reset,
  // device gone); a driver status that only says sense data is there is
  // not a failure by itself.
  const unsigned driver_sense = 0x08;
  if (io.host_status != 0 || (io.driver_status & ~driver_sense) != 0)
    reply->transport_error = EIO;
}

}  // namespace

int uscsi_direction_of(uint8_t opcode) {
  switch (opcode) {
    case 0x00:  // TEST UNIT READY
    case 0x35:  // SYNCHRONIZE CACHE
      return USCSI_DIR_NONE;
    case 0x12:  // INQUIRY
    case 0x25:  // READ CAPACITY
    case 0x28:  // READ(10)
    case 0x43:  // READ TOC/PMA/ATIP
    case 0x46:  // GET CONFIGURATION
    case 0x51:  // READ DISC INFORMATION
    case 0x52:  // READ TRACK INFORMATION
      return USCSI_DIR_IN;
    case 0x55:  // MODE SELECT(10)
    case 0xAA:  // WRITE(12)
      return USCSI_DIR_OUT;
    default:
      return -1;
  }
}

void uscsi_register_target(const std::string& device_name,
                           uscsi_target* target) {
  std::lock_guard<std::mutex> g(registry_lock);
  if (target)
    registry()[device_name] = target;
  else
    registry().erase(device_name);
}

int uscsi_command(int flags, const disc_device* device, const uint8_t* cdb,
                  int cdb_length, void* data, size_t data_length,
                  int timeout_ms, uscsi_status* status) {
  if (status) *status = uscsi_status{};
  if (flags != 0 || !device || !cdb || cdb_length < 6 || cdb_length > 16 ||
      (data_length && !data) || data_length > 0xFFFFFFFFu)
    return EINVAL;
  int direction = uscsi_direction_of(cdb[0]);
  if (direction < 0) {
    if (data_length) return EINVAL;  // which way would the data go?
    direction = USCSI_DIR_NONE;
  }
  if (direction == USCSI_DIR_NONE) data_length = 0;

  uscsi_reply reply;
  if (uscsi_target* target = find_target(device->name)) {
    target->execute(std::span<const uint8_t>(cdb, cdb_length),
                    std::span<uint8_t>(static_cast<uint8_t*>(data),
                                       data_length),
                    static_cast<uscsi_direction>(direction), &reply);
    if (reply.sense_length > sizeof(reply.sense)) reply.sense_length = 0;
  } else {
    sg_execute(device->fd, cdb, cdb_length, data, data_length,
               static_cast<uscsi_direction>(direction), timeout_ms, &reply);
  }

  if (reply.transport_error) {
    if (uscsi_verbose)
      udf_output(0, UDF_ERR, "uscsi: %s: command 0x%02x not delivered: %s\n",
                 device->name.c_str(), cdb[0], strerror(reply.transport_error));
    return reply.transport_error;
  }
  if (reply.scsi_status == USCSI_SAM_GOOD) return 0;

  sense_fields sense = parse_sense(reply.sense, reply.sense_length);
  if (status) {
    status->word = (reply.scsi_status == USCSI_SAM_BUSY ||
                    transient_not_ready(sense))
                       ? USCSI_STATUS_RETRY
                       : static_cast<uint32_t>((reply.scsi_status >> 1) & 0x7F);
    status->sense_key = sense.key;
    status->asc = sense.asc;
    status->ascq = sense.ascq;
  }
  if (uscsi_verbose)
    udf_output(0, UDF_ERR,
               "uscsi: %s: command 0x%02x failed with status 0x%02x: sense key "
               "0x%x, code 0x%02x, qualifier 0x%02x\n",
               device->name.c_str(), cdb[0], reply.scsi_status, sense.key,
               sense.asc, sense.ascq);
  return EIO;
}
