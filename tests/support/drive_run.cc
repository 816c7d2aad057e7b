// Runs programs with an emulated drive: see drive_run.h.
#include "support/drive_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/program_run.h"

namespace {

// Runs a program against the emulated drive and turns the drive's text log into results. drive_run
// writes the configuration file and hands over to drive_run_config_file, which starts the program
// with the preload library, waits for it and only then reads the log. The log stays as plain lines
// in the result; commands(), requests() and data_out() parse them anew at each call. A log that
// cannot be opened reads as empty text, so it looks like a drive that saw nothing.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // tested next.
  out.close();
  return out ? 0 : EIO;
}

std::vector<uint8_t> parse_hex(const std::string& words) {
  std::vector<uint8_t> bytes;
  std::istringstream in(words);
  // One byte per blank-separated word: "55 10" gives 0x55, 0x10, while "5510" would keep only the
  // low byte, 0x10.
  for (std::string w; in >> w;)
    bytes.push_back(static_cast<uint8_t>(strtoul(w.c_str(), nullptr, 16)));
  return bytes;
}

std::vector<std::vector<uint8_t>> log_entries(
    const std::vector<std::string>& log, const std::string& prefix) {
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& line : log)
    if (line.compare(0, prefix.size(), prefix) == 0)
      out.push_back(parse_hex(line.substr(prefix.size())));
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> drive_run_result::commands(
    uint8_t opcode) const {
  std::vector<std::vector<uint8_t>> out;
  // The emptiness test guards cdb[0] against a "cdb " line without bytes.
  for (auto& cdb : log_entries(log, "cdb "))
    if (!cdb.empty() && cdb[0] == opcode) out.push_back(cdb);
  return out;
}

std::vector<drive_run_request> drive_run_result::requests() const {
  std::vector<drive_run_request> out;
  // An "io" line completes the request opened by the latest "cdb" line; one before any "cdb" is
  // ignored, and a request without one keeps its default length and timeout.
  for (const std::string& line : log) {
    if (line.compare(0, 4, "cdb ") == 0) {
      out.emplace_back();
      out.back().cdb = parse_hex(line.substr(4));
    } else if (line.compare(0, 3, "io ") == 0 && !out.empty()) {
      std::istringstream in(line.substr(3));
      in >> out.back().direction >> out.back().length >> out.back().timeout;
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> drive_run_result::data_out() const {
  return log_entries(log, "data ");
}

std::string drive_run_unavailable() {
  if (access(SG_PRELOAD_PATH, R_OK) != 0)
    return std::string("the preload library ") + SG_PRELOAD_PATH +
           " is missing";
  return "";
}

int drive_run_config_file(const std::string& program,
                          const std::vector<std::string>& args,
                          const std::string& config_path,
                          const std::string& dir, drive_run_result* result,
                          const std::string& input,
                          const std::vector<std::string>& env) {
  std::string log = dir + "/drive.log";
  // A log left by an earlier run in the same directory must not be taken for this run's.
  unlink(log.c_str());
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  program_run_options options;
  options.input = input;
  options.env = {"LD_PRELOAD=" + program_preload(SG_PRELOAD_PATH),
                 std::string("UDF_EMUL_DEVICE=") + DRIVE_RUN_DEVICE,
                 "UDF_EMUL_CONFIG=" + config_path, "UDF_EMUL_LOG=" + log};
  options.env.insert(options.env.end(), env.begin(), env.end());
  program_process process;
  // When the start fails, *result keeps its former contents.
  if (int e = process.start(argv, options)) return e;
  *result = drive_run_result();
  // Assigns only the base part (status, signal, output); the log was emptied by the reset above
  // and is filled below.
  static_cast<program_run_result&>(*result) = process.wait();
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);)
    result->log.push_back(line);
  return 0;
}

int drive_run(const std::string& program, const std::vector<std::string>& args,
              const emulated_drive_config& config, const std::string& dir,
              drive_run_result* result, const std::string& input,
              const std::vector<std::string>& env) {
  std::string path = dir + "/drive.conf";
  if (int e = write_file(path, emulated_drive_format_config(config))) return e;
  return drive_run_config_file(program, args, path, dir, result, input, env);
}

bool drive_run_cdr_config(const std::string& image, uint32_t disc_blocks,
                          emulated_drive_config* config) {
  struct stat st;
  // At least one whole sector is needed, or written - 1 below would wrap around.
  if (stat(image.c_str(), &st) != 0 || st.st_size < 2048) return false;
  // A partial last sector is dropped: 5000 bytes give 2 sectors, so last_lba is 1 and the next
  // writable sector 2.
  uint32_t written = static_cast<uint32_t>(st.st_size / 2048);
  emulated_drive_config c;
  c.profile = 0x09;
  c.features = {
      {0x0010, true, {0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {0x0021, true, {}},  // Incremental Streaming Writable
      {0x002D, true, {}},  // Track At Once
  };
  c.last_lba = written - 1;
  c.disc_status = 0x05;  // incomplete disc, incomplete last session
  c.num_sessions = 1;
  c.first_track = 1;
  c.last_track = 1;
  emulated_track t;
  t.number = 1;
  t.session = 1;
  t.start = 0;
  // Never smaller than the image, so that free_blocks cannot wrap: 300 written blocks on a disc of
  // 1000 leave 700 free, and on a disc of 100 the track grows to 300 with 0 free.
  t.size = disc_blocks > written ? disc_blocks : written;
  t.free_blocks = t.size - written;
  t.next_writable = written;
  t.next_writable_valid = true;
  c.tracks = {t};
  c.image = image;
  *config = std::move(c);
  return true;
}
