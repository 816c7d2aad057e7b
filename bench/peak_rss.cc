// peak_rss: runs a program and reports its peak resident size.
//
//   peak_rss OUTFILE program [argument...]
//
// Runs the program with this process's standard streams, waits for it and
// writes its peak resident set size in KiB (ru_maxrss from wait4) as one
// line to OUTFILE.  Exits with the program's status, or 128 plus the
// signal number that ended it; 127 when it cannot be started.
//
// The kernel counts into a process's peak the memory of the process it
// was started from, up to its exec: measured from a Python interpreter
// directly, every program would seem to need the interpreter's tens of
// megabytes.  This program is small, so it adds about a megabyte to
// every figure alike.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak_rss OUTFILE program [argument...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("peak_rss: fork");
    return 127;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror("peak_rss: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("peak_rss: wait4");
      return 127;
    }
  }
  FILE* out = fopen(argv[1], "w");
  if (!out || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) {
    perror("peak_rss: writing the figure");
    return 127;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
