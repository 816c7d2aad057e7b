// The command loop; see shell_loop.h.
#include "orbel/shell_loop.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "orbel/shell_browse.h"
#include "orbel/shell_commands.h"
#include "orbel/shell_readline.h"
#include "orbel/shell_words.h"

namespace {

const char kPrompt[] = "UDF> ";

// Takes the line end that a read kept off the line, so that a quote left
// open runs to the last character typed, not over the line end.
void strip_line_end(char* line) {
  size_t len = strlen(line);
  if (len && line[len - 1] == '\n') line[len - 1] = '\0';
}

// Runs the lines of the terminal through readline.
void readline_loop() {
  for (;;) {
    fflush(stdout);
    char* text = shell_readline(kPrompt);
    if (!text) {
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
    } while (!leave && pos < len);
    free(text);
    if (leave) return;
  }
}

}  // namespace

bool shell_run_line(char* line) {
  char* words[SHELL_MAX_WORDS];
  int argc = shell_split_line(line, words);
  if (argc == 0 || words[0][0] == '\0') return false;

  const shell_command* command = shell_find_command(words[0]);
  if (!command) {
    printf("\nUnknown command %s\n", words[0]);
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

  char line[SHELL_LINE_SIZE];
  for (;;) {
    printf("%s", kPrompt);
    fflush(stdout);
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
