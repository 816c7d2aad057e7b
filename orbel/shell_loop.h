// The command loop: prompt, read one line, split it into words, run the
// command its first word names; until quit, exit, the end of input or a
// stop signal (SIGHUP, SIGTERM; shell_signal.h).
//
// From a terminal the lines are read through GNU readline (history,
// editing, completion; shell_readline.h), and Ctrl-C cancels the line
// being typed.  From anything else they are read as they come: at most
// SHELL_LINE_SIZE - 1 characters a read (the rest of a longer line is the
// next line), the prompt printed before each read, so scripts and pipes
// get the same transcript every time; Ctrl-C while the loop waits for
// such a line is ignored.
//
// A line whose first character other than blanks and control characters
// is "#" is a comment.  An unknown
// command, a line of too many words, and every command that fails are
// recorded with shell_note_failure (shell_state.h).
#pragma once

#include <cstdio>

// Runs one input line (its line end, if any, already taken off): splits
// it and runs its command; an empty line, a comment or one with too many
// words does nothing more, an unknown first word prints "\nUnknown
// command %s\n" on stderr.  Returns true when the command leaves the
// loop.
// REQUIRES: line is NUL-terminated, writable and shorter than
// SHELL_LINE_SIZE.
bool shell_run_line(char* line);

// The loop: prints the directories as pwd does, then reads and runs lines
// from `in` until a command leaves, the input ends (then "quit" is
// printed) or shell_stop_signal is set (then a line end ends the
// prompt).  Lines come through readline when `in` is stdin and a
// terminal, else through fgets.  A stream with a descriptor is made
// unbuffered first, so that the wait for a line is a wait on the
// descriptor, which a stop signal ends.
// REQUIRES: nothing has been read from `in` yet, unless it is a stream
// without a descriptor (a memory stream).
void shell_command_loop(FILE* in);
