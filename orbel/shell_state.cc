// The shell's process-wide state; see shell_state.h.
#include "orbel/shell_state.h"

int read_only = 1;
udf_volume_lists* shell_lists = udf_default_lists();
std::string curdir = "/";
udf_node* curdir_node = nullptr;
volatile sig_atomic_t shell_interrupted = 0;

namespace {
// Nothing sets this back to false, so one failed command counts for the rest of the run.
bool failed_command = false;
}  // namespace

void shell_note_failure() { failed_command = true; }
bool shell_had_failure() { return failed_command; }
