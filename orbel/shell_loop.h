// The command loop: prompt, read one line, split it into words, run the
// command its first word names; until quit, exit or the end of input.
//
// From a terminal the lines are read through GNU readline (history,
// editing, completion of command names and disc paths; shell_readline.h).
// From anything else they are read as they come: at most
// SHELL_LINE_SIZE - 1 characters a read (the rest of a longer line is the
// next line), the prompt printed before each read, so scripts and pipes
// get the same transcript every time.
#pragma once

#include <cstdio>

// Runs one input line (its line end, if any, already taken off): splits
// it and runs its command; an empty line or one with too many words does
// nothing, an unknown first word prints "\nUnknown command %s\n".
// Returns true when the command leaves the loop.
// REQUIRES: line is NUL-terminated, writable and shorter than
// SHELL_LINE_SIZE.
bool shell_run_line(char* line);

// The loop: prints the directories as pwd does, then reads and runs lines
// from `in` until a command leaves or the input ends (then "quit" is
// printed).  Lines come through readline when `in` is stdin and a
// terminal.
void shell_command_loop(FILE* in);
