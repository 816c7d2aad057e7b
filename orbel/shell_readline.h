// Line editing for the command loop on a terminal, through GNU readline:
// a history of the lines typed, cursor editing, and tab completion of
// command names (the first word) and of disc paths (every later word),
// including the mount names of the top level.  Names that hold blanks
// are completed inside a double-quote pair, the way the splitter reads
// them.
#pragma once

#include <string>
#include <vector>

// Prompts with `prompt` and reads one line with editing; the line is
// added to the history when it is not empty.  Returns the line without
// its line end, allocated with malloc (the caller frees it), or null at
// the end of input.
char* shell_readline(const char* prompt);

// The completions of `text`: command names starting with it when
// `command_word` is set, else the disc paths starting with it, taken
// relative to curdir like every typed name (directories end in "/";
// "." and ".." are not offered).  Sorted.
std::vector<std::string> shell_complete(const std::string& text,
                                        bool command_word);
