// The emulated optical drive: see emulated_drive.h.
#include "support/emulated_drive.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t be16(std::span<const uint8_t> b, size_t off) {
  return off + 2 <= b.size() ? (b[off] << 8) | b[off + 1] : 0;
}
uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return off + 4 <= b.size() ? (static_cast<uint32_t>(b[off]) << 24) |
                                   (b[off + 1] << 16) | (b[off + 2] << 8) |
                                   b[off + 3]
                             : 0;
}
void put16(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  v[off] = static_cast<uint8_t>(x >> 8);
  v[off + 1] = static_cast<uint8_t>(x);
}
void put32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  for (int i = 0; i < 4; i++) v[off + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

void check_condition(uscsi_reply* reply, const emulated_sense& s) {
  reply->scsi_status = USCSI_SAM_CHECK_CONDITION;
  std::memset(reply->sense, 0, sizeof(reply->sense));
  reply->sense[0] = 0x70;  // fixed format, current error
  reply->sense[2] = s.key;
  reply->sense[7] = 10;
  reply->sense[12] = s.asc;
  reply->sense[13] = s.ascq;
  reply->sense_length = 18;
}

}  // namespace

emulated_drive::emulated_drive(std::string device_name,
                               emulated_drive_config config)
    : name_(std::move(device_name)),
      config_(std::move(config)),
      medium_(static_cast<size_t>(config_.num_sectors) * config_.sector_size),
      busy_left_(config_.busy_replies) {
  uscsi_register_target(name_, this);
}

emulated_drive::~emulated_drive() { uscsi_register_target(name_, nullptr); }

std::vector<std::vector<uint8_t>> emulated_drive::commands(
    uint8_t opcode) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& c : log_)
    if (!c.empty() && c[0] == opcode) out.push_back(c);
  return out;
}

// The reply the tables give for a data-in command, before the allocation
// length cuts it.
std::vector<uint8_t> emulated_drive::reply_for(std::span<const uint8_t> cdb) {
  const emulated_drive_config& c = config_;
  switch (cdb[0]) {
    case 0x12: {  // INQUIRY
      std::vector<uint8_t> r(96);
      r[0] = c.device_type;
      r[4] = 91;
      std::memcpy(&r[8], "EMULATE Optical drive   1.00", 28);
      return r;
    }
    case 0x25: {  // READ CAPACITY
      std::vector<uint8_t> r(8);
      put32(r, 0, c.last_lba);
      put32(r, 4, c.block_length);
      return r;
    }
    case 0x46: {  // GET CONFIGURATION, RT 0: features from the start one
      uint32_t start = be16(cdb, 2);
      std::vector<uint8_t> r(8);
      put16(r, 6, c.profile);
      for (const emulated_feature& f : c.features) {
        if (f.code < start) continue;
        r.push_back(static_cast<uint8_t>(f.code >> 8));
        r.push_back(static_cast<uint8_t>(f.code));
        r.push_back(f.current ? 0x01 : 0x00);
        r.push_back(static_cast<uint8_t>(f.data.size()));
        r.insert(r.end(), f.data.begin(), f.data.end());
      }
      put32(r, 0, static_cast<uint32_t>(r.size() - 4));
      return r;
    }
    case 0x51: {  // READ DISC INFORMATION
      std::vector<uint8_t> r(34);
      put16(r, 0, 32);
      r[2] = c.disc_status;
      r[3] = static_cast<uint8_t>(c.first_track);
      r[4] = static_cast<uint8_t>(c.num_sessions);
      r[5] = static_cast<uint8_t>(c.last_track);
      r[6] = static_cast<uint8_t>(c.last_track);
      r[9] = static_cast<uint8_t>(c.num_sessions >> 8);
      r[10] = static_cast<uint8_t>(c.last_track >> 8);
      r[11] = static_cast<uint8_t>(c.last_track >> 8);
      return r;
    }
    case 0x52: {  // READ TRACK INFORMATION by track number
      uint32_t number = be32(cdb, 2);
      for (const emulated_track& t : c.tracks) {
        if (t.number != number) continue;
        std::vector<uint8_t> r(36);
        put16(r, 0, c.track_info_length);
        r[2] = static_cast<uint8_t>(t.number);
        r[3] = static_cast<uint8_t>(t.session);
        r[7] = t.next_writable_valid ? 0x01 : 0x00;
        put32(r, 8, t.start);
        put32(r, 12, t.next_writable);
        put32(r, 16, t.free_blocks);
        put32(r, 20, t.packet_size);
        put32(r, 24, t.size);
        r[32] = static_cast<uint8_t>(t.number >> 8);
        r[33] = static_cast<uint8_t>(t.session >> 8);
        return r;
      }
      return {};
    }
    case 0x43: {  // READ TOC, full TOC form
      std::vector<uint8_t> r(4);
      r[2] = c.toc_first_session;
      r[3] = c.toc_last_session;
      // A drive that cannot deliver the whole TOC it announced in the
      // header gives a shorter list, and says so in its length field.
      size_t entries = c.toc.size();
      if (be16(cdb, 7) > 4)
        entries -= std::min<size_t>(entries, c.toc_short_entries);
      for (size_t i = 0; i < entries; i++) {
        const emulated_toc_entry& e = c.toc[i];
        uint8_t d[11] = {e.session, static_cast<uint8_t>(e.adr << 4 | 4),
                         e.tno, e.point, 0, 0, 0, 0, e.pmin, e.psec,
                         e.pframe};
        r.insert(r.end(), d, d + 11);
      }
      put16(r, 0, static_cast<uint32_t>(r.size() - 2));
      return r;
    }
    default:
      return {};
  }
}

void emulated_drive::execute(std::span<const uint8_t> cdb,
                             std::span<uint8_t> data,
                             uscsi_direction direction, uscsi_reply* reply) {
  log_.emplace_back(cdb.begin(), cdb.end());
  if (!config_.answers_scsi) {
    reply->transport_error = EIO;
    return;
  }
  uint8_t opcode = cdb[0];
  if (opcode == 0x12 && config_.inquiry_answers >= 0 &&
      inquiries_++ >= config_.inquiry_answers) {
    check_condition(reply, emulated_sense{});
    return;
  }
  if (auto f = config_.failing.find(opcode); f != config_.failing.end()) {
    check_condition(reply, f->second);
    return;
  }
  if ((opcode == 0x52 && reply_for(cdb).empty() &&
       !config_.raw_replies.count(opcode)) ||
      (opcode == 0x51 && !config_.has_disc_info) ||
      (opcode == 0x25 && !config_.has_capacity)) {
    check_condition(reply, emulated_sense{0x05, 0x24, 0x00});
    return;
  }

  switch (opcode) {
    case 0x28:    // READ(10)
    case 0xAA: {  // WRITE(12)
      if (busy_left_ > 0) {
        busy_left_--;
        reply->scsi_status = USCSI_SAM_BUSY;
        return;
      }
      uint64_t lba = be32(cdb, 2);
      uint64_t count = opcode == 0x28 ? be16(cdb, 7) : be32(cdb, 6);
      uint64_t size = static_cast<uint64_t>(config_.sector_size);
      if (lba + count > config_.num_sectors || data.size() != count * size) {
        check_condition(reply, emulated_sense{0x05, 0x21, 0x00});
        return;
      }
      uint8_t* sector = medium_.data() + lba * size;
      if (opcode == 0x28)
        std::memcpy(data.data(), sector, data.size());
      else
        std::memcpy(sector, data.data(), data.size());
      return;
    }
    case 0x55:  // MODE SELECT(10)
      mode_pages_.emplace_back(data.begin(), data.end());
      return;
    case 0x00:  // TEST UNIT READY
    case 0x35:  // SYNCHRONIZE CACHE
      return;
    default:
      break;
  }
  if (direction != USCSI_DIR_IN) {
    check_condition(reply, emulated_sense{0x05, 0x20, 0x00});  // bad opcode
    return;
  }
  std::vector<uint8_t> r;
  if (auto raw = config_.raw_replies.find(opcode);
      raw != config_.raw_replies.end())
    r = raw->second;
  else
    r = reply_for(cdb);
  // Allocation length: byte 4 of a 6-byte block, bytes 7-8 of a 10-byte;
  // READ CAPACITY has none and always returns its 8 bytes.
  size_t allocation = opcode == 0x25     ? 8
                      : cdb.size() == 6 ? cdb[4]
                                        : be16(cdb, 7);
  size_t n = std::min({r.size(), allocation, data.size()});
  std::copy(r.begin(), r.begin() + n, data.begin());
}
