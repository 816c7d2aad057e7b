// The shell's process-wide state; see shell_state.h.
#include "orbel/shell_state.h"

int read_only = 1;
std::string curdir = "/";
udf_node* curdir_node = nullptr;
