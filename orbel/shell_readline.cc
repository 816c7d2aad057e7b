// Line editing and completion; see shell_readline.h.
#include "orbel/shell_readline.h"

// readline's headers expect stdio to be there already.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>

#include "orbel/shell_commands.h"
#include "orbel/shell_path.h"
#include "orbel/shell_signal.h"
#include "orbel/shell_state.h"
#include "orbel/shell_words.h"
#include "udf/file/udf_node.h"

std::vector<std::string> shell_complete(const std::string& text,
                                        bool command_word) {
  std::vector<std::string> matches;
  if (command_word) {
    for (const std::string& name : shell_command_names())
      if (name.compare(0, text.size(), text) == 0) matches.push_back(name);
    std::sort(matches.begin(), matches.end());
    return matches;
  }

  // The directory part names the directory to list; the rest is the
  // start of the entry's name.
  size_t slash = text.rfind('/');
  std::string dir_part =
      slash == std::string::npos ? "" : text.substr(0, slash + 1);
  std::string prefix =
      slash == std::string::npos ? text : text.substr(slash + 1);

  std::string path;
  udf_node* dir = nullptr;
  if (shell_join_path(curdir, dir_part, &path)) return matches;
  if (shell_resolve(path, &dir)) return matches;
  udf_node_attr attr;
  if (dir && (udf_getattr(dir, &attr) || !shell_is_dir(attr.mode)))
    return matches;

  shell_walk_dir(dir, [&](const udf_dirent& dirent) {
    std::string name = dirent.d_name;
    if (name == "." || name == "..") return true;
    if (name.compare(0, prefix.size(), prefix) != 0) return true;
    matches.push_back(dir_part + name +
                      (dirent.d_type == UDF_DT_DIR ? "/" : ""));
    return true;
  });
  std::sort(matches.begin(), matches.end());
  return matches;
}

shell_completion_kind shell_completion_kind_of(const std::string& before) {
  std::vector<char> line(before.begin(), before.end());
  line.push_back('\0');
  std::string command;
  int words = 0;
  char* pos = line.data();
  for (;;) {
    while (*pos >= 1 && *pos <= 32) pos++;
    if (!*pos) break;
    char* word = nullptr;
    pos = shell_next_word(pos, &word);
    if (words++ == 0) command = word;
  }
  if (words == 0) return SHELL_COMPLETE_COMMAND;
  // The words that name local files: put's source, every name of mput,
  // lcd's directory, get's target.
  bool local = (command == "put" && words == 1) || command == "mput" ||
               command == "lcd" || (command == "get" && words == 2);
  return local ? SHELL_COMPLETE_LOCAL : SHELL_COMPLETE_DISC;
}

namespace {

// The completions of the word being completed, handed out one by one to
// readline's generator.
std::vector<std::string> pending;
size_t pending_next = 0;

char* next_match(const char*, int state) {
  if (state == 0) pending_next = 0;
  if (pending_next >= pending.size()) return nullptr;
  return strdup(pending[pending_next++].c_str());
}

char** complete_word(const char* text, int start, int) {
  // Never fall back to readline's own completion.
  rl_attempted_completion_over = 1;

  // A quote readline stepped over opens the word being completed.
  std::string before(rl_line_buffer, static_cast<size_t>(start));
  if (!before.empty() && before.back() == '"') before.pop_back();
  shell_completion_kind kind = shell_completion_kind_of(before);

  // Local names are readline's file-name completion, which marks
  // directories with "/" and quotes names with blanks.
  rl_filename_completion_desired = kind != SHELL_COMPLETE_COMMAND;
  if (kind == SHELL_COMPLETE_LOCAL)
    return rl_completion_matches(text, rl_filename_completion_function);

  pending = shell_complete(text, kind == SHELL_COMPLETE_COMMAND);
  // A directory is completed without a closing quote or blank, so that
  // its entries can be typed next.
  if (pending.size() == 1 && !pending[0].empty() && pending[0].back() == '/') {
    rl_completion_suppress_append = 1;
    rl_completion_suppress_quote = 1;
  }
  return rl_completion_matches(text, next_match);
}

void setup_readline() {
  static bool done = false;
  if (done) return;
  done = true;
  rl_readline_name = "orbel";
  // While a line is read readline's handlers stand in front of the
  // shell's (shell_signal.h), from the prompt to the line's end: they put
  // the terminal right for each signal (Ctrl-C, Ctrl-Z, a resize, ...)
  // and hand SIGINT, SIGHUP and SIGTERM on to the shell's handlers when
  // rl_check_signals runs.
  rl_catch_signals = 1;
  rl_persistent_signal_handlers = 1;
  rl_attempted_completion_function = complete_word;
  rl_basic_word_break_characters = const_cast<char*>(" \t");
  rl_completer_word_break_characters = const_cast<char*>(" \t");
  rl_completer_quote_characters = "\"";
  rl_filename_quote_characters = " \t";
}

// The line the callback interface hands over; null at the end of input.
char* handed_line = nullptr;
bool line_handed = false;

void take_line(char* line) {
  handed_line = line;
  line_handed = true;
  // The terminal goes back to its ordinary mode while the command runs.
  rl_callback_handler_remove();
}

// Ctrl-C: readline has dropped the line typed so far (and whatever it
// was in the middle of, a search or a completion) and echoed the
// character; a fresh prompt follows on the next line.
void cancel_line(const char* prompt) {
  shell_interrupted = 0;
  rl_callback_handler_remove();
  fputs("\n", rl_outstream ? rl_outstream : stdout);
  rl_callback_handler_install(prompt, take_line);
}

}  // namespace

shell_read_result shell_readline(const char* prompt, char** line) {
  setup_readline();
  *line = nullptr;
  handed_line = nullptr;
  line_handed = false;
  // A Ctrl-C that came while the last command ran, and that no transfer
  // took, cancels nothing now.
  shell_interrupted = 0;
  rl_callback_handler_install(prompt, take_line);
  while (!line_handed) {
    int error = shell_wait_input(STDIN_FILENO);
    // A signal readline caught is handled now (and passed on).
    if (error == EINTR) rl_check_signals();
    if (shell_stop_signal) {
      rl_callback_handler_remove();
      return SHELL_READ_STOP;
    }
    if (error == EINTR) {
      if (shell_interrupted) cancel_line(prompt);
      continue;
    }
    if (error) {
      rl_callback_handler_remove();
      return SHELL_READ_END;
    }
    rl_callback_read_char();
  }
  if (!handed_line) return SHELL_READ_END;
  if (*handed_line) add_history(handed_line);
  *line = handed_line;
  return SHELL_READ_LINE;
}
