// Line editing for the command loop on a terminal, through GNU readline:
// a history of the lines typed, cursor editing, and tab completion by
// the word's place in the line: command names for the first word, local
// paths for the words that name local files (the source of put, every
// name of mput, the directory of lcd, the target of get), and disc paths
// for every other word, including the mount names of the top level.
// Names that hold blanks are completed inside a double-quote pair, the
// way the splitter reads them.
//
// Lines are read with readline's callback interface, waiting for each key
// with shell_wait_input (shell_signal.h), so that the signals are seen
// at once: Ctrl-C cancels the line being typed ("^C" where the terminal
// echoes control characters) and prompts again; SIGHUP and SIGTERM end
// the read.  While a line is read, readline's own signal handlers stand
// in front of the shell's: they set the terminal right for every signal
// (Ctrl-Z and a resize too) and pass SIGINT, SIGHUP and SIGTERM on to the
// shell's handlers.  The terminal is given back to its ordinary mode
// whenever a read ends.
#pragma once

#include <string>
#include <vector>

// What a read ended with.
enum shell_read_result {
  SHELL_READ_LINE,  // a line was typed
  SHELL_READ_END,   // the end of input (Ctrl-D on an empty line)
  SHELL_READ_STOP,  // shell_stop_signal was set
};

// Prompts with `prompt` and reads one line with editing.  For
// SHELL_READ_LINE, *line is the line without its line end, allocated with
// malloc (the caller frees it), and added to the history when it is not
// empty; else *line is null.
shell_read_result shell_readline(const char* prompt, char** line);

// What the word being completed names.
enum shell_completion_kind {
  SHELL_COMPLETE_COMMAND,
  SHELL_COMPLETE_DISC,
  SHELL_COMPLETE_LOCAL,
};

// The kind of the word that starts after `before`: the line up to that
// word, without the double quote that opens it.  Words are counted as the
// splitter cuts them.
shell_completion_kind shell_completion_kind_of(const std::string& before);

// The completions of `text`: command names starting with it when
// `command_word` is set, else the disc paths starting with it, taken
// relative to curdir like every typed name (directories end in "/";
// "." and ".." are not offered).  Sorted.
std::vector<std::string> shell_complete(const std::string& text,
                                        bool command_word);
