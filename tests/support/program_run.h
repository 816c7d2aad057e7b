// Runs one of the programs as built, the way a user does, for tests of
// whole commands: its standard input from a text, its standard output and
// error kept apart.
//
//   program_run_result r =
//       program_run(PROGRAMS_BINARY_DIR "/orbel/orbel", "-u 0 " +
//                   image_shell_quote(image), "ls\n", dir.path());
//   EXPECT_EQ(r.status, 0) << r.err;
//
// Nothing here is thread-safe; each call runs the program to its end.
#pragma once

#include <string>

struct program_run_result {
  int status = -1;  // exit status; -1 when it could not run or was killed
  std::string out, err;
};

// Runs `program` with `args` (already quoted for /bin/sh) in directory
// `dir`, which must exist and receives the files of input and output.
// `prefix` (may be empty) is shell text put before the program, for
// limits such as "ulimit -f 2000;".
program_run_result program_run(const std::string& program,
                               const std::string& args,
                               const std::string& input,
                               const std::string& dir,
                               const std::string& prefix = "");
