// The emulated optical drive model: see emulated_drive_model.h.
#include "support/emulated_drive_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// Turns a configuration text into tables and answers SCSI command blocks from them. The parser
// fills an emulated_drive_config line by line, and the formatter writes the same keys back. The
// model takes its configuration at construction and opens or allocates the medium then. Each call
// of execute logs the block, applies the configured failures, and then either moves sectors
// through medium_read and medium_write or cuts a reply from reply_for to the allocation length.
// The BUSY and INQUIRY counters live as long as the object, so the outcome of a command can depend
// on those before it.
uint32_t be16(std::span<const uint8_t> b, size_t off) {
  return off + 2 <= b.size() ? (b[off] << 8) | b[off + 1] : 0;
}
// A field that does not fit in the block reads as 0, so a short command block never causes a read
// past its end. The cast keeps a top byte of 0x80 or more out of the sign bit of int.
uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return off + 4 <= b.size() ? (static_cast<uint32_t>(b[off]) << 24) |
                                   (b[off + 1] << 16) | (b[off + 2] << 8) |
                                   b[off + 3]
                             : 0;
}
// Overwrites bytes in place and never grows the vector: the caller must have sized v to at least
// off + 2.
void put16(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  v[off] = static_cast<uint8_t>(x >> 8);
  v[off + 1] = static_cast<uint8_t>(x);
}
void put32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  // The shifts run 24, 16, 8, 0, so 0x00012345 is stored as 00 01 23 45.
  for (int i = 0; i < 4; i++) v[off + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}

void check_condition(uscsi_reply* reply, const emulated_sense& s) {
  reply->scsi_status = USCSI_SAM_CHECK_CONDITION;
  // Clears whatever the caller's buffer held, since only a few of the sense bytes are set below.
  std::memset(reply->sense, 0, sizeof(reply->sense));
  reply->sense[0] = 0x70;  // fixed format, current error
  reply->sense[2] = s.key;
  // Additional sense length: the 10 bytes after byte 7 bring the total to 18, which must agree
  // with sense_length below.
  reply->sense[7] = 10;
  reply->sense[12] = s.asc;
  reply->sense[13] = s.ascq;
  reply->sense_length = 18;
}

// Positioned transfer of a whole range, resumed after interruptions;
// returns the bytes moved.
size_t file_transfer(int fd, bool is_write, uint8_t* buf, size_t len,
                     uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = is_write ? pwrite(fd, buf + done, len - done,
                                  static_cast<off_t>(offset + done))
                         : pread(fd, buf + done, len - done,
                                 static_cast<off_t>(offset + done));
    // An interrupted call moved nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // End of file and real errors both end the loop. The caller sees them only as a count below
    // len.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// ---- configuration text ----

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    snprintf(b, sizeof b, "%02x", bytes[i]);
    // A blank before every 32nd byte after the first breaks long data into words of 64 digits.
    // line_reader::hex joins the words again, so the blanks do not change the value.
    if (i && i % 32 == 0) s += ' ';
    s += b;
  }
  return s;
}

// A cursor over the words of one configuration line. Each reading method consumes words from next
// onwards and returns false with problem set on failure, so calls can be chained with && and the
// first failure is the one reported.
struct line_reader {
  std::vector<std::string> words;
  size_t next = 1;  // words[0] is the key
  std::string problem;

  bool more() const { return next < words.size(); }

  // The next word as a number in [lo, hi] (decimal, 0x hexadecimal).
  template <typename T>
  bool number(T* out, long long lo, long long hi, const char* what) {
    if (!more()) {
      problem = std::string("missing ") + what;
      return false;
    }
    const std::string& w = words[next++];
    // strtoll reports overflow only through errno, which it does not clear on success, so an old
    // value has to be removed first.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: 16 and 0x10 give the same number, and a leading 0
    // means octal, so 010 is 8.
    long long v = strtoll(w.c_str(), &end, 0);
    // A word with no digits, with trailing characters or outside the range is refused whole, and
    // *out keeps its value.
    if (errno || end == w.c_str() || *end || v < lo || v > hi) {
      problem = std::string("bad ") + what + " '" + w + "'";
      return false;
    }
    *out = static_cast<T>(v);
    return true;
  }

  // The remaining words as hexadecimal digits, two per byte.
  bool hex(std::vector<uint8_t>* out) {
    std::string digits;
    // Digits are joined before they are paired, so a byte may even be split between two words.
    // With no words left the result is an empty vector, which is valid.
    for (; next < words.size(); next++) digits += words[next];
    if (digits.size() % 2) {
      problem = "odd number of hexadecimal digits";
      return false;
    }
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
      char pair[3] = {digits[i], digits[i + 1], 0};
      char* end = nullptr;
      unsigned long v = strtoul(pair, &end, 16);
      // strtoul accepts a leading sign, so "+5" would pass as 5 without the check of the first
      // character. A bad second character, as in "5g", leaves *end nonzero.
      if (*end || !isxdigit(static_cast<unsigned char>(pair[0]))) {
        problem = std::string("bad hexadecimal byte '") + pair + "'";
        return false;
      }
      out->push_back(static_cast<uint8_t>(v));
    }
    return true;
  }

  // Takes one word that must equal yes or no exactly. The same two texts serve for the error
  // message, which lets "current" and "not-current" use this too.
  bool flag(bool* out, const char* yes, const char* no) {
    if (!more()) {
      problem = std::string("missing ") + yes + " or " + no;
      return false;
    }
    const std::string& w = words[next++];
    if (w == yes || w == no) {
      *out = w == yes;
      return true;
    }
    problem = "expected " + std::string(yes) + " or " + no + ", not '" + w +
              "'";
    return false;
  }

  // Ends each chain of reads: surplus words make the line invalid instead of being ignored.
  bool done() {
    if (!problem.empty()) return false;
    if (more()) {
      problem = "unexpected '" + words[next] + "'";
      return false;
    }
    return true;
  }
};

// "none" as the only word after the key.
bool is_none(const line_reader& r) {
  return r.words.size() == 2 && r.words[1] == "none";
}

// Applies one line to *c. The line must hold at least one word, because words[0] is read
// unchecked; the caller skips blank lines. Keys with a single value overwrite an earlier line,
// while feature, track and toc lines add an entry each. A failed line may leave *c partly changed.
bool parse_line(const std::string& line, emulated_drive_config* c,
                std::string* problem) {
  line_reader r;
  std::istringstream in(line);
  for (std::string w; in >> w;) r.words.push_back(w);
  const std::string& key = r.words[0];
  bool ok = false;
  if (key == "scsi") {
    ok = r.flag(&c->answers_scsi, "yes", "no") && r.done();
  } else if (key == "inquiry_answers") {
    ok = r.number(&c->inquiry_answers, -1, INT_MAX, "count") && r.done();
  } else if (key == "device_type") {
    ok = r.number(&c->device_type, 0, 0x1F, "device type") && r.done();
  } else if (key == "profile") {
    ok = r.number(&c->profile, 0, 0xFFFF, "profile") && r.done();
  } else if (key == "feature") {
    emulated_feature f;
    ok = r.number(&f.code, 0, 0xFFFF, "feature code") &&
         r.flag(&f.current, "current", "not-current") && r.hex(&f.data);
    // GET CONFIGURATION gives the data length of a feature in one byte, so longer data could not
    // be described in the reply.
    if (ok && f.data.size() > 255) {
      r.problem = "feature data longer than 255 bytes";
      ok = false;
    }
    ok = ok && r.done();
    if (ok) c->features.push_back(f);
  } else if (key == "capacity") {
    if (is_none(r)) {
      c->has_capacity = false;
      ok = true;
    } else {
      // Set explicitly so that a line with numbers also undoes an earlier "capacity none".
      c->has_capacity = true;
      ok = r.number(&c->last_lba, 0, UINT32_MAX, "last block") &&
           r.number(&c->block_length, 0, UINT32_MAX, "block length") &&
           r.done();
    }
  } else if (key == "disc_info") {
    if (is_none(r)) {
      c->has_disc_info = false;
      ok = true;
    } else {
      c->has_disc_info = true;
      ok = r.number(&c->disc_status, 0, 0xFF, "disc status") &&
           r.number(&c->first_track, 0, 0xFFFF, "first track") &&
           r.number(&c->num_sessions, 0, 0xFFFF, "session count") &&
           r.number(&c->last_track, 0, 0xFFFF, "last track") && r.done();
    }
  } else if (key == "track") {
    emulated_track t;
    ok = r.number(&t.number, 0, 0xFFFF, "track number") &&
         r.number(&t.session, 0, 0xFFFF, "session") &&
         r.number(&t.start, 0, UINT32_MAX, "start") &&
         r.number(&t.size, 0, UINT32_MAX, "size") &&
         r.number(&t.free_blocks, 0, UINT32_MAX, "free blocks") &&
         r.number(&t.packet_size, 0, UINT32_MAX, "packet size");
    // The seventh number is optional, and its presence alone marks the next writable address as
    // valid. This keeps an address of 0 distinct from no address.
    if (ok && r.more()) {
      t.next_writable_valid = true;
      ok = r.number(&t.next_writable, 0, UINT32_MAX, "next writable");
    }
    ok = ok && r.done();
    if (ok) c->tracks.push_back(t);
  } else if (key == "track_info_length") {
    ok = r.number(&c->track_info_length, 0, 0xFFFF, "length") && r.done();
  } else if (key == "toc_sessions") {
    ok = r.number(&c->toc_first_session, 0, 0xFF, "first session") &&
         r.number(&c->toc_last_session, 0, 0xFF, "last session") && r.done();
  } else if (key == "toc") {
    emulated_toc_entry e;
    ok = r.number(&e.session, 0, 0xFF, "session") &&
         r.number(&e.adr, 0, 0x0F, "ADR") && r.number(&e.tno, 0, 0xFF, "TNO") &&
         r.number(&e.point, 0, 0xFF, "POINT") &&
         r.number(&e.pmin, 0, 0xFF, "PMIN") &&
         r.number(&e.psec, 0, 0xFF, "PSEC") &&
         r.number(&e.pframe, 0, 0xFF, "PFRAME") && r.done();
    if (ok) c->toc.push_back(e);
  } else if (key == "toc_short_entries") {
    ok = r.number(&c->toc_short_entries, 0, INT_MAX, "count") && r.done();
  } else if (key == "sector_size") {
    ok = r.number(&c->sector_size, 1, 1 << 20, "sector size") && r.done();
  } else if (key == "sectors") {
    ok = r.number(&c->num_sectors, 0, UINT32_MAX, "sector count") && r.done();
  } else if (key == "image") {
    // The rest of the line, so that names may hold blanks.
    size_t at = line.find("image") + 5;
    // Trims blanks around the name but keeps those inside: "image  my disc.img " gives "my
    // disc.img".
    size_t from = line.find_first_not_of(" \t", at);
    size_t to = line.find_last_not_of(" \t\r");
    if (from == std::string::npos) {
      r.problem = "missing file name";
    } else {
      c->image = line.substr(from, to - from + 1);
      ok = true;
    }
  } else if (key == "fail") {
    uint8_t opcode = 0;
    emulated_sense s;
    ok = r.number(&opcode, 0, 0xFF, "opcode");
    // An opcode alone keeps the default sense 05/24/00. Once a sense key is given, both code bytes
    // must follow.
    if (ok && r.more())
      ok = r.number(&s.key, 0, 0x0F, "sense key") &&
           r.number(&s.asc, 0, 0xFF, "sense code") &&
           r.number(&s.ascq, 0, 0xFF, "sense qualifier");
    ok = ok && r.done();
    if (ok) c->failing[opcode] = s;
  } else if (key == "busy") {
    ok = r.number(&c->busy_replies, 0, INT_MAX, "count") && r.done();
  } else if (key == "ignore_allocation_length") {
    ok = r.flag(&c->ignores_allocation_length, "yes", "no") && r.done();
  } else if (key == "reply") {
    uint8_t opcode = 0;
    std::vector<uint8_t> bytes;
    ok = r.number(&opcode, 0, 0xFF, "opcode") && r.hex(&bytes) && r.done();
    // Keyed by opcode, so a later line for the same opcode replaces the earlier reply. No bytes
    // after the opcode is valid and stores an empty reply.
    if (ok) c->raw_replies[opcode] = bytes;
  } else {
    r.problem = "unknown key '" + key + "'";
  }
  if (!ok) *problem = r.problem.empty() ? "malformed" : r.problem;
  return ok;
}

}  // namespace

bool emulated_drive_parse_config(const std::string& text,
                                 emulated_drive_config* config,
                                 std::string* error) {
  // Parsing works on a local configuration, so *config is unchanged when any line fails.
  emulated_drive_config c;
  std::istringstream in(text);
  std::string line;
  // The counter also advances over blank and comment lines, so the number in an error is the
  // line's position in the text, counted from 1.
  for (int number = 1; std::getline(in, line); number++) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string problem;
    if (!parse_line(line, &c, &problem)) {
      if (error) *error = "line " + std::to_string(number) + ": " + problem;
      return false;
    }
  }
  *config = std::move(c);
  return true;
}

// Writes the scalar keys even when they hold defaults, and lists in their stored order, which the
// parser keeps by appending.
std::string emulated_drive_format_config(const emulated_drive_config& c) {
  std::ostringstream o;
  o << "scsi " << (c.answers_scsi ? "yes" : "no") << "\n";
  o << "inquiry_answers " << c.inquiry_answers << "\n";
  // The int conversions here and below matter: a stream prints a uint8_t as a character, not as a
  // number.
  o << "device_type " << int(c.device_type) << "\n";
  char hex[16];
  snprintf(hex, sizeof hex, "0x%02x", c.profile);
  o << "profile " << hex << "\n";
  for (const emulated_feature& f : c.features) {
    snprintf(hex, sizeof hex, "0x%04x", f.code);
    o << "feature " << hex << (f.current ? " current" : " not-current");
    if (!f.data.empty()) o << " " << hex_bytes(f.data);
    o << "\n";
  }
  if (c.has_capacity)
    o << "capacity " << c.last_lba << " " << c.block_length << "\n";
  else
    o << "capacity none\n";
  if (c.has_disc_info)
    o << "disc_info " << int(c.disc_status) << " " << c.first_track << " "
      << c.num_sessions << " " << c.last_track << "\n";
  else
    o << "disc_info none\n";
  for (const emulated_track& t : c.tracks) {
    o << "track " << t.number << " " << t.session << " " << t.start << " "
      << t.size << " " << t.free_blocks << " " << t.packet_size;
    // Written only when valid, since the parser takes a seventh number as proof of validity.
    if (t.next_writable_valid) o << " " << t.next_writable;
    o << "\n";
  }
  o << "track_info_length " << c.track_info_length << "\n";
  o << "toc_sessions " << int(c.toc_first_session) << " "
    << int(c.toc_last_session) << "\n";
  for (const emulated_toc_entry& e : c.toc)
    o << "toc " << int(e.session) << " " << int(e.adr) << " " << int(e.tno)
      << " " << int(e.point) << " " << int(e.pmin) << " " << int(e.psec)
      << " " << int(e.pframe) << "\n";
  o << "toc_short_entries " << c.toc_short_entries << "\n";
  o << "sector_size " << c.sector_size << "\n";
  o << "sectors " << c.num_sectors << "\n";
  if (!c.image.empty()) o << "image " << c.image << "\n";
  for (const auto& [opcode, s] : c.failing)
    o << "fail " << int(opcode) << " " << int(s.key) << " " << int(s.asc)
      << " " << int(s.ascq) << "\n";
  o << "busy " << c.busy_replies << "\n";
  o << "ignore_allocation_length "
    << (c.ignores_allocation_length ? "yes" : "no") << "\n";
  for (const auto& [opcode, bytes] : c.raw_replies) {
    o << "reply " << int(opcode);
    // An empty reply is written as the opcode alone, which reads back as zero bytes.
    if (!bytes.empty()) o << " " << hex_bytes(bytes);
    o << "\n";
  }
  return o.str();
}

// busy_left_ is read from config_ because the parameter has been moved from by then; this relies
// on config_ being declared first. The counter is a copy, so changing busy_replies through
// config() later has no effect on it.
emulated_drive_model::emulated_drive_model(emulated_drive_config config)
    : config_(std::move(config)), busy_left_(config_.busy_replies) {
  if (config_.image.empty()) {
    // The new bytes are zero. The size is fixed here, so raising num_sectors or sector_size later
    // does not enlarge medium_.
    medium_.resize(static_cast<size_t>(config_.num_sectors) *
                   config_.sector_size);
    return;
  }
  image_fd_ = open(config_.image.c_str(), O_RDWR | O_CLOEXEC);
  // Must be recorded before the read-only attempt, after which a valid descriptor no longer
  // implies write access.
  image_writable_ = image_fd_ >= 0;
  if (image_fd_ < 0) image_fd_ = open(config_.image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (image_fd_ < 0 || fstat(image_fd_, &st) < 0) {
    // Keeps a nonzero value in medium_error_ whatever errno holds, as 0 means success.
    medium_error_ = errno ? errno : EIO;
    return;
  }
  // Only whole sectors count: a file of 5000 bytes with 2048-byte sectors gives 2. A configured
  // count is kept even if the file is shorter or longer.
  if (config_.num_sectors == 0)
    config_.num_sectors = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(st.st_size) /
                               config_.sector_size,
                           UINT32_MAX));
}

emulated_drive_model::~emulated_drive_model() {
  if (image_fd_ >= 0) close(image_fd_);
}

// The product is widened first: 2097152 sectors of 2048 bytes make 2^32 bytes, which would wrap to
// 0 in 32 bits.
uint64_t emulated_drive_model::medium_size() const {
  return static_cast<uint64_t>(config_.num_sectors) * config_.sector_size;
}

size_t emulated_drive_model::medium_read(uint64_t offset,
                                         std::span<uint8_t> out) {
  uint64_t size = medium_size();
  if (offset >= size) return 0;
  // The subtraction cannot wrap after the check above. On a medium of 20480 bytes, a request for
  // 4096 at offset 18432 yields 2048.
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size - offset));
  if (image_fd_ < 0) {
    // With no image open after an error, medium_ is empty although medium_size() may not be 0, so
    // the copy must not run.
    if (medium_error_) return 0;
    std::memcpy(out.data(), medium_.data() + offset, n);
    return n;
  }
  // Beyond the end of a shorter file the medium reads as zeros.
  size_t got = file_transfer(image_fd_, false, out.data(), n, offset);
  // The returned count stays n even if the file supplied less, so execute treats the read as
  // complete.
  std::memset(out.data() + got, 0, n - got);
  return n;
}

size_t emulated_drive_model::medium_write(uint64_t offset,
                                          std::span<const uint8_t> in) {
  uint64_t size = medium_size();
  if (offset >= size) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), size - offset));
  if (image_fd_ < 0) {
    if (medium_error_) return 0;
    std::memcpy(medium_.data() + offset, in.data(), n);
    return n;
  }
  // Returning 0 is what makes execute answer a non-empty WRITE(12) with the write-protect sense
  // 07/27/00.
  if (!image_writable_) return 0;
  return file_transfer(image_fd_, true, const_cast<uint8_t*>(in.data()), n,
                       offset);
}

std::vector<std::vector<uint8_t>> emulated_drive_model::commands(
    uint8_t opcode) const {
  std::vector<std::vector<uint8_t>> out;
  // The log can hold empty blocks, since execute records them before rejecting them, so c[0] needs
  // the check.
  for (const auto& c : log_)
    if (!c.empty() && c[0] == opcode) out.push_back(c);
  return out;
}

// The reply the tables give for a data-in command, before the allocation
// length cuts it.
std::vector<uint8_t> emulated_drive_model::reply_for(
    std::span<const uint8_t> cdb) {
  const emulated_drive_config& c = config_;
  // Needs a non-empty block. An empty result means the tables have no answer, which execute turns
  // into an error for READ TRACK INFORMATION.
  switch (cdb[0]) {
    case 0x12: {  // INQUIRY
      std::vector<uint8_t> r(96);
      r[0] = c.device_type;
      // Additional length: the 91 bytes that follow byte 4 of the 96.
      r[4] = 91;
      // The 28 characters fill three fixed-width fields: 8 for the vendor, 16 for the product and
      // 4 for the revision, padded with blanks. A change of text must keep these widths.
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
        // Features keep the order of the configuration; this filters by code and does not sort.
        if (f.code < start) continue;
        r.push_back(static_cast<uint8_t>(f.code >> 8));
        r.push_back(static_cast<uint8_t>(f.code));
        r.push_back(f.current ? 0x01 : 0x00);
        r.push_back(static_cast<uint8_t>(f.data.size()));
        r.insert(r.end(), f.data.begin(), f.data.end());
      }
      // The length leaves out its own four bytes and can be set only once the list is complete.
      // One feature with 4 data bytes makes 16 bytes in all and a length of 12.
      put32(r, 0, static_cast<uint32_t>(r.size() - 4));
      return r;
    }
    case 0x51: {  // READ DISC INFORMATION
      std::vector<uint8_t> r(34);
      put16(r, 0, 32);
      r[2] = c.disc_status;
      r[3] = static_cast<uint8_t>(c.first_track);
      r[4] = static_cast<uint8_t>(c.num_sessions);
      // Bytes 5 and 6 are the first and last track of the last session; both take last_track, so
      // that session is shown with a single track. The high bytes go to 10 and 11: track 300 gives
      // 0x2C here and 0x01 there.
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
        // The length comes from the configuration and need not match the 36 bytes built here; the
        // default of 34 does. Tests can thus announce a shorter or longer reply than is sent.
        put16(r, 0, c.track_info_length);
        r[2] = static_cast<uint8_t>(t.number);
        r[3] = static_cast<uint8_t>(t.session);
        // Tells the reader whether bytes 12 to 15 count, as they are filled in either case.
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
      // An allocation length of 4 or less asks for the header alone and gets the full count. With
      // 5 entries and toc_short_entries 2, the header read announces 2 + 55 = 57, and the longer
      // read 2 + 33 = 35. The min keeps the subtraction from going below zero.
      if (be16(cdb, 7) > 4)
        entries -= std::min<size_t>(entries, c.toc_short_entries);
      for (size_t i = 0; i < entries; i++) {
        const emulated_toc_entry& e = c.toc[i];
        // ADR goes in the high half of the byte and the low half is fixed at 4, so ADR 1 gives
        // 0x14.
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

// Decides in a fixed order: delivery, INQUIRY count, failing opcodes, missing tables, then the
// command itself. Successful paths leave *reply as the caller passed it.
void emulated_drive_model::execute(std::span<const uint8_t> cdb,
                                   std::span<uint8_t> data,
                                   uscsi_direction direction,
                                   uscsi_reply* reply) {
  // Reset first so that each early return below reports 0 bytes moved.
  last_transfer_ = 0;
  log_.emplace_back(cdb.begin(), cdb.end());
  // An undelivered command sets a transport error with no SCSI status or sense, but it is already
  // in the log.
  if (!config_.answers_scsi) {
    reply->transport_error = EIO;
    return;
  }
  if (cdb.empty()) {
    check_condition(reply, emulated_sense{0x05, 0x20, 0x00});
    return;
  }
  uint8_t opcode = cdb[0];
  // The count advances only for INQUIRY and only when a limit is set. With inquiry_answers 2, the
  // first two pass this test and the third and later ones fail.
  if (opcode == 0x12 && config_.inquiry_answers >= 0 &&
      inquiries_++ >= config_.inquiry_answers) {
    check_condition(reply, emulated_sense{});
    return;
  }
  // Comes before BUSY and raw replies, so an opcode listed here fails whatever else is configured
  // for it.
  if (auto f = config_.failing.find(opcode); f != config_.failing.end()) {
    check_condition(reply, f->second);
    return;
  }
  // A raw reply lets READ TRACK INFORMATION answer for a track that is not in the tables. For the
  // other two commands the missing table wins even over a raw reply.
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
      // Reads and writes draw on one counter, and it is checked before the range, so a transfer
      // with a bad address also uses up a BUSY reply.
      if (busy_left_ > 0) {
        busy_left_--;
        reply->scsi_status = USCSI_SAM_BUSY;
        return;
      }
      uint64_t lba = be32(cdb, 2);
      uint64_t count = opcode == 0x28 ? be16(cdb, 7) : be32(cdb, 6);
      uint64_t size = static_cast<uint64_t>(config_.sector_size);
      // The 64-bit sum cannot wrap for addresses near 2^32. On 100 sectors, 2 from address 98 pass
      // and 3 fail. The buffer must match the count exactly, and a count of 0 with an empty buffer
      // succeeds.
      if (medium_error_ || lba + count > config_.num_sectors ||
          data.size() != count * size) {
        check_condition(reply, emulated_sense{0x05, 0x21, 0x00});
        return;
      }
      size_t moved = opcode == 0x28 ? medium_read(lba * size, data)
                                    : medium_write(lba * size, data);
      if (moved != data.size()) {
        // The image refused the write: the medium is write protected.
        check_condition(reply, emulated_sense{0x07, 0x27, 0x00});
        return;
      }
      last_transfer_ = moved;
      return;
    }
    case 0x55:  // MODE SELECT(10)
      // The parameter data is kept as received, one entry per command, and is neither checked nor
      // applied to the configuration.
      mode_pages_.emplace_back(data.begin(), data.end());
      last_transfer_ = data.size();
      return;
    case 0x00:  // TEST UNIT READY
    case 0x35:  // SYNCHRONIZE CACHE
      return;
    default:
      break;
  }
  // Beyond the commands handled above, only data-in commands can be answered, so this also refuses
  // an INQUIRY sent with another direction.
  if (direction != USCSI_DIR_IN) {
    check_condition(reply, emulated_sense{0x05, 0x20, 0x00});  // bad opcode
    return;
  }
  std::vector<uint8_t> r;
  // Looked up by presence, not by content: an empty raw reply is sent as zero bytes and does not
  // fall back to the tables.
  if (auto raw = config_.raw_replies.find(opcode);
      raw != config_.raw_replies.end())
    r = raw->second;
  else
    r = reply_for(cdb);
  // Allocation length: byte 4 of a 6-byte block, bytes 7-8 of a 10-byte;
  // READ CAPACITY has none and always returns its 8 bytes.
  size_t allocation = config_.ignores_allocation_length ? data.size()
                      : opcode == 0x25                   ? 8
                      : cdb.size() == 6                  ? cdb[4]
                                                         : be16(cdb, 7);
  // The shortest of the three limits wins. An INQUIRY reply of 96 bytes with allocation length 36
  // and a 64-byte buffer moves 36, or 64 when the allocation length is ignored. Buffer bytes past
  // n stay as they were.
  size_t n = std::min({r.size(), allocation, data.size()});
  std::copy(r.begin(), r.begin() + n, data.begin());
  last_transfer_ = n;
}
