// The shell's command table: every command the loop knows, by name, with
// its line of the help text and the routine that runs it.
//
// The table lists the commands in the order of the help text; each group
// of commands (browsing, retrieval, storing) has its own unit and adds its
// rows there.  A command whose unit is not part of the program has no row,
// so it is unknown to the loop and absent from the help.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One row.  `run` gets the number of words after the command name and the
// whole word vector (SHELL_MAX_WORDS slots, words[0] the command name,
// unused slots ""); it checks the count itself.
struct shell_command {
  const char* name;  // matched exactly, case included
  const char* help;  // its help line (tabs included); null: none
  void (*run)(int nargs, char** words);
  bool leaves;  // the loop ends after running it (quit, exit)
};

// The row named exactly `name`, or null.
const shell_command* shell_find_command(const char* name);

// The names of all commands, in table order.
std::vector<std::string> shell_command_names();

// The help text: a heading and the help line of every command in the
// table, each followed by a line end, then one more line end.
void shell_print_help();
