// Running the programs for tests; see program_run.h.
#include "support/program_run.h"

#include <atomic>
#include <vector>

#include "support/image_tools.h"

program_run_result program_run(const std::string& program,
                               const std::string& args,
                               const std::string& input,
                               const std::string& dir,
                               const std::string& prefix) {
  // Names of their own, so runs in one directory never share files.
  static std::atomic<int> serial{0};
  std::string base = dir + "/run" + std::to_string(serial++);
  std::string in = base + ".in", out = base + ".out", err = base + ".err";
  program_run_result r;
  if (image_write_file(in, std::vector<uint8_t>(input.begin(), input.end())))
    return r;
  std::string command = "cd " + image_shell_quote(dir) + " && " + prefix +
                        " " + image_shell_quote(program) + " " + args + " <" +
                        image_shell_quote(in) + " >" + image_shell_quote(out) +
                        " 2>" + image_shell_quote(err);
  r.status = image_run_command(command, nullptr);
  std::vector<uint8_t> bytes;
  image_read_file(out, &bytes);
  r.out.assign(bytes.begin(), bytes.end());
  image_read_file(err, &bytes);
  r.err.assign(bytes.begin(), bytes.end());
  return r;
}
