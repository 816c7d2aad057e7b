// The shell as built, run under a pseudo-terminal or from pipes and
// driven line by line: signals at the prompt (Ctrl-C, SIGHUP, SIGTERM, a
// terminal that hangs up), a medium that stops taking writes before the
// final sync, the exit status of each, and tab completion of local names.
// What reached the image is read back by udfinfo and 7-Zip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orbel/shell_readline.h"
#include "support/image_tools.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";

// One running orbel.  On a terminal its standard input, output and error
// are a new pseudo-terminal; otherwise its input is a pipe and its output
// and error are two more, read apart.
class orbel_session {
 public:
  orbel_session() = default;
  orbel_session(const orbel_session&) = delete;
  orbel_session& operator=(const orbel_session&) = delete;
  ~orbel_session() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }

  // Starts orbel with `args` in `dir`.  SIGXFSZ is ignored in it, so that
  // a file-size limit (limit_file_size) makes writes fail instead of
  // killing it.
  bool start(const std::vector<std::string>& args, const std::string& dir,
             bool terminal) {
    std::vector<std::string> argv_s = {kOrbel};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    terminal_ = terminal;
    int in[2], out[2], err[2];
    if (terminal) {
      int master = -1;
      pid_ = forkpty(&master, nullptr, nullptr, nullptr);
      if (pid_ == 0) {
        setenv("TERM", "dumb", 1);
        exec_in(dir, argv.data());
      }
      in_ = out_ = master;
    } else {
      if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) ||
          pipe2(err, O_CLOEXEC))
        return false;
      pid_ = fork();
      if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_in(dir, argv.data());
      }
      close(in[0]);
      close(out[1]);
      close(err[1]);
      in_ = in[1];
      out_ = out[0];
      err_ = err[0];
    }
    return pid_ > 0;
  }

  // Reads until `text` has appeared in the output after the mark, for at
  // most 30 seconds; the mark then moves past it.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 300; i++) {
      size_t at = out_text_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (read_some(100) == CLOSED) break;
    }
    return false;
  }

  void type(const std::string& keys) {
    EXPECT_EQ(write(in_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  // A pipe's writer goes; a terminal hangs up.
  void close_input() {
    if (terminal_) out_ = -1;
    close(in_);
    in_ = -1;
  }

  void send(int signo) { EXPECT_EQ(kill(pid_, signo), 0); }

  // From now on every write of the shell to a regular file at or beyond
  // `bytes` fails (EFBIG): a medium that stops taking writes.
  void limit_file_size(rlim_t bytes) {
    struct rlimit limit = {bytes, bytes};
    EXPECT_EQ(prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr), 0)
        << strerror(errno);
  }

  // Waits up to 60 seconds for the shell to end, reading what it still
  // prints; returns its wait status, or -1 when it had to be killed.
  int wait_end() {
    int status = 0;
    for (int i = 0; i < 600; i++) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        // What it printed last is still in the pipes.
        while (read_some(0) == GOT_DATA) {
        }
        return status;
      }
      if (read_some(100) == CLOSED) usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    ended_ = true;
    return -1;
  }

  // Everything the shell printed on its output (on a terminal: output and
  // error together, as the terminal shows them).
  const std::string& out() const { return out_text_; }
  // Its error output (empty on a terminal).
  const std::string& err() const { return err_text_; }
  // What came after the mark.
  std::string since_mark() const { return out_text_.substr(mark_); }

 private:
  [[noreturn]] static void exec_in(const std::string& dir, char** argv) {
    signal(SIGXFSZ, SIG_IGN);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(argv[0], argv);
    _exit(127);
  }

  enum read_result { GOT_DATA, NOTHING_YET, CLOSED };

  // Reads what is there within `ms` milliseconds: GOT_DATA, NOTHING_YET
  // when the time passed without any, or CLOSED when nothing more can
  // come (the shell's output is closed).
  read_result read_some(int ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = poll(p, 2, ms);
    if (n == 0) return NOTHING_YET;
    if (n < 0) return errno == EINTR ? NOTHING_YET : CLOSED;
    bool got_any = false;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      ssize_t got = read(p[i].fd, buf, sizeof(buf));
      if (got > 0) {
        (i == 0 ? out_text_ : err_text_).append(buf, got);
        got_any = true;
      }
    }
    return got_any ? GOT_DATA : CLOSED;
  }

  pid_t pid_ = -1;
  bool terminal_ = false, ended_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  size_t mark_ = 0;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

class OrbelSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }

  std::string path(const std::string& name) const {
    return root_ + "/" + name;
  }

  // A 3000-block mkudffs image hd.img and its file set's mount name;
  // false when mkudffs is missing.
  bool make_image() {
    if (image_find_tool("mkudffs").empty()) return false;
    std::string log;
    EXPECT_EQ(image_make_mkudffs(path("hd.img"),
                                 "--media-type=hd --blocksize=2048 "
                                 "--vsid=SESSVS --vid=VOL --lvid=LV --fsid=FS",
                                 3000, &log),
              0)
        << log;
    std::string out;
    fileset_ = image_fileset_name("hd.img", root_, "", &out);
    EXPECT_FALSE(fileset_.empty()) << out;
    return !fileset_.empty();
  }

  // Starts orbel -W -u 0 on hd.img and stores big.bin in its file set,
  // up to the prompt that follows " finished".  On a terminal the two
  // pauses of the writing banner are cut short with Ctrl-C, which must
  // not end the shell either.
  void start_and_put(orbel_session* s, bool terminal) {
    ASSERT_TRUE(s->start({"-W", "-u", "0", "hd.img"}, root_, terminal));
    if (terminal) {
      for (int bell = 0; bell < 2; bell++) {
        ASSERT_TRUE(s->wait_for("\a")) << s->out();
        s->type("\x03");
      }
      ASSERT_TRUE(s->wait_for("\a")) << s->out();
    }
    ASSERT_TRUE(s->wait_for("UDF> ")) << s->out() << s->err();
    s->type("cd \"" + fileset_ + "\"\n");
    ASSERT_TRUE(s->wait_for("UDF> ")) << s->out() << s->err();
    s->type("put big.bin\n");
    ASSERT_TRUE(s->wait_for(" finished")) << s->out() << s->err();
    ASSERT_TRUE(s->wait_for("UDF> ")) << s->out() << s->err();
  }

  image_udfinfo_report udfinfo() { return image_udfinfo(path("hd.img")); }

  // big.bin as 7-Zip extracts it from hd.img.
  std::vector<uint8_t> stored_big() {
    std::string out;
    EXPECT_EQ(image_run_command(image_find_tool("7zz") + " x -y -o" +
                                    image_shell_quote(path("x")) + " " +
                                    image_shell_quote(path("hd.img")),
                                &out),
              0)
        << out;
    std::vector<uint8_t> got;
    image_read_file(path("x/big.bin"), &got);
    return got;
  }

  bool have_tools() {
    return !image_find_tool("mkudffs").empty() &&
           !image_find_tool("udfinfo").empty() &&
           !image_find_tool("7zz").empty();
  }

  image_temp_dir dir_;
  std::string root_, fileset_;
};

// After put big.bin has printed "finished": Ctrl-C at the prompt, a
// hang-up or a TERM.  No signal ends the shell before the volume is
// closed with the file in it; SIGHUP and SIGTERM end it with 128 + the
// signal, Ctrl-C only cancels (the line typed, on a terminal).
TEST_F(OrbelSessionTest, SignalsAtThePromptLeaveTheFileStoredAndClosed) {
  if (!have_tools()) GTEST_SKIP() << "no mkudffs, udfinfo or 7zz";
  const std::vector<uint8_t> big = pattern(1 << 20, 7);
  ASSERT_EQ(image_write_file(path("big.bin"), big), 0);

  enum action { KILL, HANG_UP, CTRL_C };
  struct Case {
    const char* name;
    bool terminal;
    action what;
    int signo;
    int status;  // exit status expected
  } cases[] = {
      {"SIGHUP from a pipe", false, KILL, SIGHUP, 129},
      {"SIGTERM from a pipe", false, KILL, SIGTERM, 143},
      {"SIGINT from a pipe", false, KILL, SIGINT, 0},
      {"SIGHUP on a terminal", true, KILL, SIGHUP, 129},
      {"SIGTERM on a terminal", true, KILL, SIGTERM, 143},
      {"terminal hangs up", true, HANG_UP, SIGHUP, 129},
      {"Ctrl-C on a terminal", true, CTRL_C, SIGINT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(image_run_command("rm -rf " + image_shell_quote(path("x")),
                                nullptr),
              0);
    unlink(path("hd.img").c_str());
    ASSERT_TRUE(make_image());
    orbel_session s;
    start_and_put(&s, c.terminal);
    if (HasFatalFailure()) return;

    if (c.what == HANG_UP) {
      s.close_input();
    } else if (c.what == CTRL_C) {
      // The line typed so far goes; the next one runs.
      s.type("pw");
      ASSERT_TRUE(s.wait_for("pw")) << s.out();
      s.type("\x03");
      ASSERT_TRUE(s.wait_for("^C\r\nUDF> ")) << s.out();
      s.type("pwd\n");
      ASSERT_TRUE(s.wait_for("UDF working directory is     /" + fileset_))
          << s.out();
      EXPECT_EQ(s.out().find("Unknown command"), std::string::npos)
          << s.out();
      ASSERT_TRUE(s.wait_for("UDF> ")) << s.out();
      s.type("quit\n");
    } else {
      s.send(c.signo);
      // A pipe's SIGINT is ignored: the shell goes on reading.
      if (c.signo == SIGINT) {
        s.type("pwd\nquit\n");
        EXPECT_TRUE(s.wait_for("UDF working directory is")) << s.out();
      }
    }
    int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n"
                                   << s.out() << s.err();
    EXPECT_EQ(WEXITSTATUS(status), c.status) << s.out() << s.err();
    if (c.what == KILL && c.signo != SIGINT) {
      std::string caught = std::string("Caught ") +
                           (c.signo == SIGHUP ? "SIGHUP" : "SIGTERM") +
                           "; closing discs";
      EXPECT_NE((c.terminal ? s.out() : s.err()).find(caught),
                std::string::npos)
          << s.out() << s.err();
    }
    if (c.what != HANG_UP) {
      EXPECT_NE(s.out().find("Closing discs"), std::string::npos) << s.out();
    }

    image_udfinfo_report info = udfinfo();
    EXPECT_EQ(info["integrity"], "closed");
    EXPECT_EQ(info["numfiles"], "1");
    EXPECT_TRUE(stored_big() == big);
  }
}

// A medium that stops taking writes after the file was stored: the
// final sync cannot record the volume closed, and the exit status says
// so whether the input is a terminal or not, also after a signal.
TEST_F(OrbelSessionTest, AVolumeLeftOpenAtTheEndFailsTheExitStatus) {
  if (!have_tools()) GTEST_SKIP() << "no mkudffs, udfinfo or 7zz";
  ASSERT_EQ(image_write_file(path("big.bin"), pattern(200000, 3)), 0);
  struct Case {
    const char* name;
    bool terminal;
    int signo;  // 0: the input ends with quit
  } cases[] = {
      {"pipe", false, 0},
      {"terminal", true, 0},
      {"SIGTERM from a pipe", false, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path("hd.img").c_str());
    ASSERT_TRUE(make_image());
    orbel_session s;
    start_and_put(&s, c.terminal);
    if (HasFatalFailure()) return;
    s.limit_file_size(0);
    if (c.signo)
      s.send(c.signo);
    else
      s.type("quit\n");
    int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << s.out() << s.err();
    EXPECT_NE((s.out() + s.err()).find("not all changes reached the medium; "
                                       "left open"),
              std::string::npos)
        << s.out() << s.err();
    EXPECT_EQ(udfinfo()["integrity"], "opened");
  }
}

// On a terminal the status reflects the final sync only: a failed
// command, seen as it happened, leaves it 0.
TEST_F(OrbelSessionTest, ATerminalSessionWithAFailedCommandEndsWithZero) {
  if (!make_image()) GTEST_SKIP() << "no mkudffs";
  orbel_session s;
  ASSERT_TRUE(s.start({"-u", "0", "hd.img"}, root_, true));
  ASSERT_TRUE(s.wait_for("UDF> ")) << s.out();
  s.type("cd nowhere\n");
  ASSERT_TRUE(s.wait_for("nowhere : No such file or directory")) << s.out();
  ASSERT_TRUE(s.wait_for("UDF> ")) << s.out();
  s.type("quit\n");
  int status = s.wait_end();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << s.out();
}

TEST(OrbelCompletionTest, WordsNamingLocalFilesCompleteLocally) {
  const shell_completion_kind C = SHELL_COMPLETE_COMMAND,
                              D = SHELL_COMPLETE_DISC,
                              L = SHELL_COMPLETE_LOCAL;
  struct Case {
    const char* before;
    shell_completion_kind kind;
  } cases[] = {
      {"", C},
      {"   ", C},
      {"put ", L},
      {"put  \"my file\" ", D},  // the destination is on the disc
      {"put a b ", D},
      {"mput ", L},
      {"mput a \"b c\" ", L},
      {"lcd ", L},
      {"\tlcd\t", L},
      {"get ", D},
      {"get a ", L},  // the target is local
      {"get \"a b\" ", L},
      {"get a b ", D},
      {"mget ", D},
      {"cd ", D},
      {"ls ", D},
      {"rm a ", D},
      {"lls ", D},
      {"\"put\" ", L},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell_completion_kind_of(c.before), c.kind)
        << "\"" << c.before << "\"";
}

// Tab on a terminal: local names for lcd's directory, put's source and
// get's target (a name with a blank inside a quote pair), disc names for
// the others.
TEST_F(OrbelSessionTest, TabCompletesLocalNamesWhereTheyAreLocal) {
  if (!make_image()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(mkdir(path("localdir").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(path("with blank.txt"), {'x'}), 0);
  orbel_session s;
  ASSERT_TRUE(s.start({"-u", "0", "hd.img"}, root_, true));
  ASSERT_TRUE(s.wait_for("UDF> ")) << s.out();

  // Each line is cancelled with Ctrl-C once its completion is seen.
  const std::string fs_start = fileset_.substr(0, 3);
  struct Case {
    std::string keys;
    std::string shown;
  } cases[] = {
      {"lcd loc\t", "lcd localdir/"},
      // The quote goes before the letters typed (redrawn with
      // backspaces).
      {"put wi\t", "\"with blank.txt\" "},
      {"get x loc\t", "get x localdir/"},
      // The disc's file set, not a local name.
      {"cd " + fs_start + "\t", "cd " + fileset_ + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    s.type(c.keys);
    EXPECT_TRUE(s.wait_for(c.shown)) << s.since_mark();
    s.type("\x03");
    ASSERT_TRUE(s.wait_for("UDF> ")) << s.out();
  }
  s.type("cd " + fs_start + "\t\n");
  EXPECT_TRUE(s.wait_for("UDF working directory is     /" + fileset_))
      << s.out();
  s.type("lcd loc\t\n");
  EXPECT_TRUE(s.wait_for("Changing local directory to " + path("localdir")))
      << s.out();
  s.type("quit\n");
  int status = s.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
