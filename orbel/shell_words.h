// The shell's word splitter: one input line cut, in place, into at most
// SHELL_MAX_WORDS words.
//
// Words are separated by blanks and control characters.  A word that
// starts with a double quote runs to the next double quote (or the end of
// the line) and keeps the blanks inside it, so names with blanks can be
// typed; a double quote inside an unquoted word is an ordinary character.
// Control characters inside a word become blanks.  The splitter writes
// terminators into the line, so every word points into the caller's line
// buffer and lives as long as it.
#pragma once

#include <cstddef>

enum : size_t {
  // Bytes of the shell's line buffer; a read takes at most one less.
  SHELL_LINE_SIZE = 4096,
  // Words a line may hold: the command and 100 arguments.
  SHELL_MAX_WORDS = 101,
};

// Finds the word that starts at or after `pos` (leading blanks and
// control characters skipped), stores its start in *word, terminates it
// in place, and returns the position where the search for the following
// word begins (the end of the line when nothing follows).  At the end of
// the line *word is the empty string there.
// REQUIRES: pos points into a NUL-terminated, writable line.
char* shell_next_word(char* pos, char** word);

// Splits `line` in place into `words` (SHELL_MAX_WORDS slots, all set to
// "" first, so slots past the count read as empty words).  Returns the
// number of words, the command name included: an empty or blank line
// gives one empty word.  A line of more than SHELL_MAX_WORDS words prints
// "orbel implementation limit: too many arguments" on stderr and gives 0.
// REQUIRES: line is NUL-terminated and writable; words has
// SHELL_MAX_WORDS slots.  The words point into line.
int shell_split_line(char* line, char** words);
