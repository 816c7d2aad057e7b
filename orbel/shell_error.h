// Failure reports of the shell's commands.
#pragma once

// Prints a message of the printf format `format` on stderr and records
// the failure (shell_note_failure, shell_state.h).  stdout is flushed
// first, so that a transcript that takes both streams keeps their order.
void shell_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
