// Line editing and completion; see shell_readline.h.
#include "orbel/shell_readline.h"

// readline's headers expect stdio to be there already.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>

#include "orbel/shell_commands.h"
#include "orbel/shell_path.h"
#include "orbel/shell_state.h"
#include "udf/udf_node.h"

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
  // Never fall back to local file names.
  rl_attempted_completion_over = 1;

  // The first word is the command name; a quote readline stepped over
  // opens the word being completed.
  int first = 0;
  while (first < start && (rl_line_buffer[first] == ' ' ||
                           rl_line_buffer[first] == '\t'))
    first++;
  bool command_word = first >= start ||
                      (first == start - 1 && rl_line_buffer[first] == '"');
  pending = shell_complete(text, command_word);

  // A directory is completed without a closing quote or blank, so that
  // its entries can be typed next.
  if (pending.size() == 1 && !pending[0].empty() && pending[0].back() == '/') {
    rl_completion_suppress_append = 1;
    rl_completion_suppress_quote = 1;
  }
  // Quoting a name with blanks is readline's file-name quoting.
  rl_filename_completion_desired = !command_word;
  return rl_completion_matches(text, next_match);
}

void setup_readline() {
  static bool done = false;
  if (done) return;
  done = true;
  rl_readline_name = "orbel";
  rl_attempted_completion_function = complete_word;
  rl_basic_word_break_characters = const_cast<char*>(" \t");
  rl_completer_word_break_characters = const_cast<char*>(" \t");
  rl_completer_quote_characters = "\"";
  rl_filename_quote_characters = " \t";
}

}  // namespace

char* shell_readline(const char* prompt) {
  setup_readline();
  char* line = readline(prompt);
  if (line && *line) add_history(line);
  return line;
}
