// The shell's signals; see shell_signal.h.
#include "orbel/shell_signal.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>

#include "orbel/shell_state.h"

volatile sig_atomic_t shell_stop_signal = 0;

namespace {

// Async-signal-safe: sets flags only.
void on_signal(int signo) {
  if (signo == SIGHUP || signo == SIGTERM) shell_stop_signal = signo;
  shell_interrupted = 1;
}

// The signals the handler takes.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int shell_install_signals() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  // One signal at a time: the handler is never re-entered by another.
  action.sa_mask = handled_signals();
  for (int signo : {SIGINT, SIGHUP, SIGTERM})
    if (sigaction(signo, &action, nullptr) != 0) return errno;

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, nullptr) != 0) return errno;
  return 0;
}

int shell_wait_input(int fd) {
  // The flags are looked at with the signals blocked, and ppoll lets them
  // in only while it waits: one that comes in between ends the wait.
  sigset_t block = handled_signals(), old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int result = 0;
  if (shell_stop_signal || shell_interrupted) {
    result = EINTR;
  } else {
    pollfd p = {fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &old) < 0) result = errno;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}
