// The word splitter; see shell_words.h.
#include "orbel/shell_words.h"

#include <cstdio>

namespace {

// Blanks and control characters separate words (codes 1 to 32).
bool is_separator(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

char empty_word[1] = "";

}  // namespace

char* shell_next_word(char* pos, char** word) {
  *word = nullptr;
  while (is_separator(*pos)) pos++;

  char terminator = ' ';
  if (*pos == '"') {
    terminator = '"';
    pos++;
  }
  *word = pos;

  // An unquoted word ends at any blank or control character (turned into
  // a blank first); a quoted one keeps them, as blanks, until its quote.
  char* end = pos;
  while (*end) {
    unsigned char u = static_cast<unsigned char>(*end);
    if (u >= 1 && u <= 31) *end = ' ';
    if (*end == terminator) break;
    end++;
  }

  char* next = end;
  if (*next == terminator) next++;
  while (is_separator(*next)) next++;
  *end = '\0';
  return next;
}

int shell_split_line(char* line, char** words) {
  for (size_t i = 0; i < SHELL_MAX_WORDS; i++) words[i] = empty_word;

  char* pos = line;
  for (size_t slot = 0; slot < SHELL_MAX_WORDS; slot++) {
    pos = shell_next_word(pos, &words[slot]);
    if (*pos == '\0') return static_cast<int>(slot + 1);
  }
  fflush(stdout);
  fprintf(stderr, "orbel implementation limit: too many arguments\n");
  return 0;
}
