// The shell's process-wide state, shared by its start-up and commands.
//
// Everything here is used from the shell's one thread only.
#pragma once

#include <string>

#include "udf/udf_types.h"

// Set unless writing was allowed on the command line: the shell's own
// write guard for the storing commands, and applied to every disc once
// it is mounted.
extern int read_only;

// The current UDF directory: an absolute, normalised path (see
// shell_path.h), "/" at the top level.
extern std::string curdir;

// The node of curdir; null at the top level, the virtual root above all
// mounted file sets.  The node belongs to the library (nodes live until
// the process ends or their file is removed).
extern udf_node* curdir_node;
