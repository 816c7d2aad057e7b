// The shell's signals: Ctrl-C (SIGINT), a hang-up (SIGHUP) and SIGTERM.
//
// No signal ends the shell on the spot, because a shell killed after a
// change leaves the volume recorded open and the change unsynced.  The
// handlers only set flags (shell_state.h's shell_interrupted, and
// shell_stop_signal below); the loop and the transfers act on them:
//   - SIGINT sets shell_interrupted.  A transfer under way stops, drops
//     the file it stored or fetched only in part, and clears the flag.
//     At a terminal prompt it cancels the line being typed; at the wait
//     for a line from anything else it is ignored (so a script read from
//     a file or pipe goes on; the writer of a pipe, in the same process
//     group, usually ends with it and so ends the input).
//   - SIGHUP and SIGTERM set shell_stop_signal, and shell_interrupted so
//     that a transfer under way stops first.  The loop then returns and
//     the shell dismounts every disc as quit does: every volume synced
//     and recorded closed.
// While readline reads a line at the terminal its handlers stand in front
// of these and pass the three signals on (shell_readline.h).
// The handlers are installed with SA_RESTART, so no read or write of the
// library is cut short by a signal; waits that must end on a signal
// (shell_wait_input) use ppoll.  SIGPIPE is ignored, so that output
// going nowhere (a pager or tee that has ended) cannot kill the shell
// between a change and its sync.
#pragma once

#include <csignal>

// SIGHUP or SIGTERM once one of them has arrived; 0 before.
extern volatile sig_atomic_t shell_stop_signal;

// Installs the handlers above and ignores SIGPIPE.  Returns 0 or the
// errno of sigaction.
int shell_install_signals();

// Waits until `fd` has input (or its end, or an error, to read) or one of
// the three signals arrives, without the race of a signal that comes just
// before the wait: returns at once when shell_stop_signal or
// shell_interrupted is set already.  Returns 0 when `fd` is ready to read,
// EINTR when a flag was set or a signal ended the wait (the caller looks
// at the flags), or the errno of ppoll.
int shell_wait_input(int fd);
