// The command loop; see shell_loop.h.
#include "orbel/shell_loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "orbel/shell_browse.h"
#include "orbel/shell_commands.h"
#include "orbel/shell_error.h"
#include "orbel/shell_readline.h"
#include "orbel/shell_signal.h"
#include "orbel/shell_state.h"
#include "orbel/shell_words.h"

namespace {

const char kPrompt[] = "UDF> ";

// Takes the line end that a read kept off the line, so that a quote left
// open runs to the last character typed, not over the line end.
void strip_line_end(char* line) {
  size_t len = strlen(line);
  if (len && line[len - 1] == '\n') line[len - 1] = '\0';
}

// True when the first character of `line` that is not a blank or a
// control character is "#".
bool is_comment(const char* line) {
  while (*line >= 1 && *line <= 32) line++;
  return *line == '#';
}

// Runs the lines of the terminal through readline.
void readline_loop() {
  for (;;) {
    fflush(stdout);
    char* text = nullptr;
    shell_read_result got = shell_readline(kPrompt, &text);
    if (got == SHELL_READ_STOP) {
      printf("\n");
      return;
    }
    if (got == SHELL_READ_END) {
      printf("quit\n");
      return;
    }
    // A line longer than the line buffer is run in pieces, as a read of
    // the buffer's size would take it.
    bool leave = false;
    size_t len = strlen(text);
    size_t pos = 0;
    do {
      char line[SHELL_LINE_SIZE];
      size_t piece = len - pos < SHELL_LINE_SIZE - 1 ? len - pos
                                                     : SHELL_LINE_SIZE - 1;
      memcpy(line, text + pos, piece);
      line[piece] = '\0';
      pos += piece;
      leave = shell_run_line(line);
    } while (!leave && !shell_stop_signal && pos < len);
    free(text);
    if (leave || shell_stop_signal) return;
  }
}

// Waits until `in` has a line to read.  Returns false when
// shell_stop_signal is set.  A Ctrl-C meanwhile is ignored: a script or
// pipe has no line being typed to cancel.
bool wait_for_line(FILE* in) {
  int fd = fileno(in);
  if (fd < 0) return !shell_stop_signal;
  for (;;) {
    int error = shell_wait_input(fd);
    if (shell_stop_signal) return false;
    if (error != EINTR) return true;
    shell_interrupted = 0;
  }
}

}  // namespace

bool shell_run_line(char* line) {
  if (is_comment(line)) return false;
  char* words[SHELL_MAX_WORDS];
  int argc = shell_split_line(line, words);
  if (argc == 0) {
    shell_note_failure();
    return false;
  }
  if (words[0][0] == '\0') return false;

  const shell_command* command = shell_find_command(words[0]);
  if (!command) {
    shell_error("\nUnknown command %s\n", words[0]);
    return false;
  }
  command->run(argc - 1, words);
  return command->leaves;
}

void shell_command_loop(FILE* in) {
  shell_print_dirs();
  if (in == stdin && isatty(fileno(in))) {
    readline_loop();
    return;
  }

  // Unbuffered, nothing of the input waits in the stream: the wait for
  // each line is a wait on the descriptor, which a stop signal ends.
  if (fileno(in) >= 0) setvbuf(in, nullptr, _IONBF, 0);
  char line[SHELL_LINE_SIZE];
  while (!shell_stop_signal) {
    printf("%s", kPrompt);
    fflush(stdout);
    // A Ctrl-C that came while the last command ran, and that no
    // transfer took, means nothing now.
    shell_interrupted = 0;
    if (!wait_for_line(in)) {
      // The prompt's line is ended before the shell closes.
      printf("\n");
      return;
    }
    clearerr(in);
    line[0] = '\0';
    // Nothing read, at the end of the input or from an input that fails
    // (and would fail again on every later read), ends the session.
    if (!fgets(line, sizeof(line), in)) {
      printf("quit\n");
      return;
    }
    strip_line_end(line);
    if (shell_run_line(line)) return;
  }
}
