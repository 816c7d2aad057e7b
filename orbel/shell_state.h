// The shell's process-wide state, shared by its start-up and commands.
//
// Everything here is used from the shell's one thread only.
#pragma once

#include <csignal>
#include <string>

#include "udf/file/udf_node.h"
#include "udf/volume/udf_volume.h"

// Set unless writing was allowed on the command line: the shell's own
// write guard for the storing commands, and applied to every disc once
// it is mounted.
extern int read_only;

// The lists of the shell's library context: the discs it mounted and
// their file sets (orbel's own context; the default lists until it sets
// them).
extern udf_volume_lists* shell_lists;

// The current UDF directory: an absolute, normalised path (see
// shell_path.h), "/" at the top level.
extern std::string curdir;

// The node of curdir; null at the top level, the virtual root above all
// mounted file sets.  The node belongs to the library (nodes live until
// the process ends or their file is removed).
extern udf_node* curdir_node;

// Set by the shell's SIGINT handler (Ctrl-C).  A transfer that sees it
// set stops, drops what it stored or fetched only in part, and clears it;
// at the prompt it cancels the line being typed.
extern volatile sig_atomic_t shell_interrupted;

// Records that a command failed.  When the standard input is not a
// terminal the shell's exit status is then 1.
void shell_note_failure();

// True once shell_note_failure has been called.
bool shell_had_failure();
