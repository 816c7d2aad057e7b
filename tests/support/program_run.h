// Runs a program the way a user does, for tests of whole commands and for
// the independent tools tests compare against: its standard input from a
// text, a file or /dev/null, its standard output and error kept apart (or
// together, in the order written), in a working directory of the test's,
// with settings added to the environment.
//
//   program_run_options options;
//   options.input = "ls\n";
//   options.dir = dir.path();
//   program_run_result r = program_run(
//       {PROGRAMS_BINARY_DIR "/orbel/orbel", "-u", "0", image}, options);
//   EXPECT_EQ(r.status, 0) << r.err;
//
// A command line for /bin/sh (redirections, pipes, several programs) goes
// through program_run_shell; program_run_args takes a program and its
// arguments already quoted for /bin/sh; image_run_command is the short
// form for a tool whose output and error are wanted together.  Runs that
// must go on side by side start a program_process each and wait for them.
//
// Every run is one implementation: the child process only duplicates
// descriptors, changes directory and executes what was made ready before
// the fork, so a test process with threads may run programs too.  The
// output is kept in memory files, so a program that writes much and
// reads nothing never blocks on a pipe.
//
// Nothing here is thread-safe; call from one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct program_run_result {
  int status = -1;  // exit status; -1 when it could not run or was killed
  int signal = 0;   // the signal that ended it; 0 when it exited
  std::string out;  // standard output (with merge_err: and the errors)
  std::string err;  // error output (with merge_err: empty)
};

struct program_run_options {
  // The standard input: this text, or the file `input_file` when that is
  // not empty; /dev/null when both are empty.
  std::string input;
  std::string input_file;
  // The working directory; empty: this process's.
  std::string dir;
  // "NAME=value" settings added to this process's environment; a name
  // already there takes the new value.
  std::vector<std::string> env;
  // The error output goes to the same place as the standard output, the
  // two interleaved as written (out gets both).
  bool merge_err = false;
};

// One program started and not yet waited for.  A process still running
// when the object goes away is killed and waited for.
class program_process {
 public:
  program_process() = default;
  ~program_process();
  program_process(const program_process&) = delete;
  program_process& operator=(const program_process&) = delete;
  program_process(program_process&& other) noexcept;
  program_process& operator=(program_process&& other) noexcept;

  // Starts argv[0] (a path; PATH is not searched) with the arguments
  // argv[1]...  REQUIRES: argv not empty, nothing started yet.  Returns 0,
  // or the errno of what failed (the input file, a memory file, fork).
  int start(const std::vector<std::string>& argv,
            const program_run_options& options = {});
  // Waits for the program to end and gives what it did.  REQUIRES: start
  // returned 0.
  program_run_result wait();
  // The process id; -1 before start and after wait.
  pid_t pid() const { return pid_; }

 private:
  void stop();     // kills and waits for a running program, then releases
  void release();  // closes the memory files

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;  // memory files the output goes into
  bool merged_ = false;
};

// Runs argv to its end (see program_process::start).  A program that
// cannot be executed ends with status 127, one that cannot be started
// gives -1; the reason is in err.
program_run_result program_run(const std::vector<std::string>& argv,
                               const program_run_options& options = {});

// Runs `command` with /bin/sh -c.
program_run_result program_run_shell(const std::string& command,
                                     const program_run_options& options = {});

// Runs `program` with `args` (already quoted for /bin/sh) in directory
// `dir` (empty: this process's), `input` on its standard input.
program_run_result program_run_args(const std::string& program,
                                    const std::string& args,
                                    const std::string& input = "",
                                    const std::string& dir = "");

// Runs `command` with /bin/sh -c, its standard input /dev/null, its
// standard output and error together into *output (when not null).
// Returns the exit status, or -1 when the command could not be run or was
// killed by a signal.
int image_run_command(const std::string& command, std::string* output);

// `s` quoted for /bin/sh.
std::string image_shell_quote(const std::string& s);

// The LD_PRELOAD value that loads `library` into a program built here:
// after the sanitizer runtime this process runs with (a sanitized program
// needs it ahead of every other preloaded library), or alone.
std::string program_preload(const std::string& library);
