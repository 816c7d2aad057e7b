// Failure reports; see shell_error.h.
#include "orbel/shell_error.h"

#include <cstdarg>
#include <cstdio>

#include "orbel/shell_state.h"

void shell_error(const char* format, ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  // No line end is added here, so callers put their own in the format.
  vfprintf(stderr, format, args);
  va_end(args);
  shell_note_failure();
}
