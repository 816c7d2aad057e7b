// The shell: its word splitter, path handling, command loop and browsing
// commands as units, and the program run on images made by mkudffs and
// genisoimage with scripted input, whose transcripts are checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orbel/shell_browse.h"
#include "orbel/shell_commands.h"
#include "orbel/shell_loop.h"
#include "orbel/shell_path.h"
#include "orbel/shell_readline.h"
#include "orbel/shell_state.h"
#include "orbel/shell_words.h"
#include "support/image_tools.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_node.h"
#include "udf/volume/udf_volume.h"

namespace {

// Splits `text` and gives the words, or nothing for a refused line.
std::vector<std::string> split(const std::string& text) {
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  char* words[SHELL_MAX_WORDS];
  int n = shell_split_line(line.data(), words);
  std::vector<std::string> out(words, words + n);
  // Slots past the count read as empty words.
  for (int i = n == 0 ? static_cast<int>(SHELL_MAX_WORDS) : n; i < static_cast<int>(SHELL_MAX_WORDS); i++)
    EXPECT_STREQ(words[i], "") << "slot " << i << " of " << text;
  return out;
}

std::string repeat_words(int n) {
  std::string line = "ls";
  for (int i = 1; i < n; i++) line += " w" + std::to_string(i);
  return line;
}

TEST(OrbelWordsTest, SplitsBlanksQuotesAndControlCharacters) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V words;
  } cases[] = {
      {"", V{""}},
      {"   \t ", V{""}},
      {"ls", V{"ls"}},
      {"  ls   a  ", V{"ls", "a"}},
      {"ls\ta\tb", V{"ls", "a", "b"}},
      {"ls \"a b\"", V{"ls", "a b"}},
      {"ls \"a b", V{"ls", "a b"}},  // an open quote runs to the end
      {"ls \"\" x", V{"ls", "", "x"}},
      {"ls \"ab\"cd", V{"ls", "ab", "cd"}},
      {"ls a\"b c", V{"ls", "a\"b", "c"}},  // a quote inside a word stays
      {"ls \"a\tb\"", V{"ls", "a b"}},      // control characters: blanks
      {"get\x01x", V{"get", "x"}},
      {"\"quoted command\" arg", V{"quoted command", "arg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.line), c.words) << c.line;
}

TEST(OrbelWordsTest, TakesAtMostOneHundredAndOneWords) {
  EXPECT_EQ(split(repeat_words(101) + "   ").size(), 101u);

  testing::internal::CaptureStderr();
  std::vector<std::string> refused = split(repeat_words(102));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orbel implementation limit: too many arguments\n");
  EXPECT_TRUE(refused.empty());
}

TEST(OrbelPathTest, JoinsAndNormalises) {
  struct Case {
    const char* cur;
    const char* name;
    const char* path;
    const char* leaf;
  } cases[] = {
      {"/", "", "/", ""},
      {"/vs:vol:lv:fs", "", "/vs:vol:lv:fs/", ""},
      {"/", "a//b/./e/../f", "/a/b/f", "f"},
      {"/", "/x/../../y", "/y", "y"},
      {"/", "..", "/", ""},
      {"/", "../..", "/", ""},
      {"/fs", "..", "/", ""},
      {"/fs/dir", "../other", "/fs/other", "other"},
      {"/fs/dir", "/abs/name", "/abs/name", "name"},
      {"/fs", ".", "/fs/", ""},
      {"/fs", "./.", "/fs/", ""},
      {"/fs", "a/.", "/fs/a/", ""},
      {"/fs", "a/..", "/fs/", ""},
      {"/fs", "...", "/fs/...", "..."},
      {"/fs", "..a/.b", "/fs/..a/.b", ".b"},
      {"/fs", "a b/c d", "/fs/a b/c d", "c d"},
  };
  for (const Case& c : cases) {
    std::string path;
    size_t leaf = 99;
    ASSERT_EQ(shell_join_path(c.cur, c.name, &path, &leaf), 0) << c.name;
    EXPECT_EQ(path, c.path) << c.cur << " + " << c.name;
    EXPECT_EQ(path.substr(leaf), c.leaf) << c.cur << " + " << c.name;
  }
}

TEST(OrbelPathTest, RefusesAPathLongerThanItsBuffer) {
  std::string path = "kept";
  // "/" + cur + "/" + name: exactly the limit is taken, one more is not.
  std::string cur = "/fs";
  std::string name(SHELL_PATH_MAX - cur.size() - 2, 'n');
  EXPECT_EQ(shell_join_path(cur, name, &path), 0);
  EXPECT_EQ(path.size(), SHELL_PATH_MAX - 1);
  path = "kept";
  EXPECT_EQ(shell_join_path(cur, name + "n", &path), ENAMETOOLONG);
  EXPECT_EQ(path, "kept");
  EXPECT_EQ(shell_join_path(cur, "/" + std::string(SHELL_PATH_MAX, 'a'),
                            &path),
            ENAMETOOLONG);
}

// Runs with no file set mounted and the shell at the top level; the
// library's list is put back afterwards (other tests leave theirs).
class OrbelTopTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_mountpoints_ = udf_default_lists()->mountpoints;
    udf_default_lists()->mountpoints = nullptr;
    curdir = "/";
    curdir_node = nullptr;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    cwd_ = cwd;
    const char* home = getenv("HOME");
    had_home_ = home != nullptr;
    if (home) home_ = home;
  }
  void TearDown() override {
    udf_default_lists()->mountpoints = saved_mountpoints_;
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    if (had_home_)
      setenv("HOME", home_.c_str(), 1);
    else
      unsetenv("HOME");
  }

  // Runs the loop over `input`; gives what it printed on stdout and
  // stderr.
  void run_loop(const std::string& input, std::string* out,
                std::string* err = nullptr) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(in, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    shell_command_loop(in);
    fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    fclose(in);
  }

  std::string pwd_lines(const std::string& local) {
    return "UDF working directory is     " + curdir +
           "\nCurrent FS working directory " + local + "\n";
  }

  udf_mountpoint* saved_mountpoints_ = nullptr;
  std::string cwd_, home_;
  bool had_home_ = false;
};

// The whole help text, command by command; the help shows the lines of
// the commands the shell has, in this order.
const struct {
  const char* name;
  const char* line;
} kHelpLines[] = {
    {"ls", "ls  [file | dir]\tlists the UDF directory"},
    {"cd", "cd  [dir]\t\tchange current UDF directory"},
    {"lcd", "lcd [dir]\t\tchange current directory"},
    {"lls", "lls\t\t\tlists current directory"},
    {"pwd", "pwd\t\t\tdisplay current directories"},
    {"free", "free\t\t\tdisplay free space on disc"},
    {"get", "get  source [dest]\tretrieve a file / directory from disc"},
    {"mget", "mget (file | dir)*\tretrieve set of files / directories"},
    {"put", "put  source [dest]\twrite a file / directory to disc"},
    {"mput", "mput (file | dir)*\twrite a set of files / directories"},
    {"trunc", "trunc file length\ttrunc file to length"},
    {"mkdir", "mkdir dir\t\tcreate directory"},
    {"rm", "rm  (file | dir)*\tdelete set of files / directories"},
    {"mv", "mv  source dest\t\trename a file (limited)"},
    {"sync", "sync\t\t\tsync filingsystem"},
    {"quit", "quit\t\t\texits program"},
    {"exit", "exit\t\t\talias for quit"},
};

TEST_F(OrbelTopTest, LoopRunsCommandsUntilQuit) {
  std::string help =
      "Selected commands available (use \" pair for filenames with "
      "spaces) :\n";
  for (const auto& h : kHelpLines)
    if (shell_find_command(h.name)) help += std::string(h.line) + "\n";
  help += "\n";
  // The browsing commands and the loop's own are always there.
  for (const char* name : {"ls", "cd", "lcd", "lls", "pwd", "free", "help",
                           "quit", "exit"})
    EXPECT_NE(shell_find_command(name), nullptr) << name;

  std::string out, err;
  run_loop("\n  \nLS\n# a comment\n  #help\nhelp\nquit\npwd\n", &out, &err);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> UDF> UDF> UDF> UDF> " +
                     "UDF> " + help + "UDF> ");
  EXPECT_EQ(err, "\nUnknown command LS\n");
}

TEST_F(OrbelTopTest, EndOfInputQuitsAfterALastLineWithoutLineEnd) {
  std::string out;
  run_loop("pwd", &out);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> " + pwd_lines(cwd_) + "UDF> quit\n");
  run_loop("exit\npwd\n", &out);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> ");
}

TEST_F(OrbelTopTest, OverlongLinesAreReadInPieces) {
  // 4095 characters make one read; the rest is the next line.
  std::string out;
  run_loop(std::string(SHELL_LINE_SIZE - 1 - 3, ' ') + "pwdpwd\n", &out);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> " + pwd_lines(cwd_) + "UDF> " +
                     pwd_lines(cwd_) + "UDF> quit\n");
}

TEST_F(OrbelTopTest, SyntaxLinesOfTheBrowsingCommands) {
  std::string out, err;
  run_loop("ls a b\ncd a b\npwd x\nlcd a b\nlls x\nfree x\n", &out, &err);
  // ls's own line is the listing command's.
  const std::string ls_line = "Syntax: ls [file | dir]\n";
  size_t at = out.find(ls_line);
  if (at != std::string::npos) out.erase(at, ls_line.size());
  at = err.find(ls_line);
  if (at != std::string::npos) err.erase(at, ls_line.size());
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> UDF> UDF> UDF> UDF> UDF> UDF> quit\n");
  EXPECT_EQ(err,
            "Syntax: cd [dir]\n"
            "Syntax: pwd\n"
            "Syntax: lcd [dir]\n"
            "Syntax: lls\n"
            "Syntax: free\n");
}

TEST_F(OrbelTopTest, TopLevelWithoutFileSets) {
  std::string out, err;
  run_loop("ls\ncd ..\ncd /\ncd nothing\nls \"no such\"\nfree\n", &out, &err);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> Directory listing of /\n" +
                     "UDF> " + pwd_lines(cwd_) + "UDF> " + pwd_lines(cwd_) +
                     "UDF> UDF> UDF> UDF> quit\n");
  EXPECT_EQ(err,
            "nothing : No such file or directory\n"
            "no such : No such file or directory\n"
            "Can only report free space in UDF mountpoints\n");
  EXPECT_EQ(curdir, "/");
}

TEST_F(OrbelTopTest, TooLongANameIsAResolutionError) {
  std::string out, err;
  std::string name(SHELL_PATH_MAX, 'x');
  run_loop("cd " + name + "\n", &out, &err);
  EXPECT_EQ(err, name + " : File name too long\n");
  EXPECT_EQ(curdir, "/");
}

TEST_F(OrbelTopTest, LcdGoesHomeAndStaysWithoutHome) {
  image_temp_dir home;
  ASSERT_FALSE(home.path().empty());
  const std::string real = home.path();
  setenv("HOME", real.c_str(), 1);

  std::string out, err;
  run_loop("lcd\n", &out, &err);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> Changing local directory to " +
                     real + "\nUDF> quit\n");
  EXPECT_EQ(err, "");

  ASSERT_EQ(chdir(cwd_.c_str()), 0);
  run_loop("lcd ~\nlcd /no/such/dir\n", &out, &err);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> Changing local directory to " +
                     real + "\nUDF> Changing local directory to " + real +
                     "\nUDF> quit\n");
  EXPECT_EQ(err,
            "While trying to go to /no/such/dir :No such file or directory\n");

  // No HOME: the directory stays what it was.
  unsetenv("HOME");
  run_loop("lcd\nlcd ~\n", &out, &err);
  EXPECT_EQ(out, pwd_lines(real) + "UDF> Changing local directory to " +
                     real + "\nUDF> Changing local directory to " + real +
                     "\nUDF> quit\n");
  EXPECT_EQ(err,
            "While trying to go to the home directory : HOME is not set\n"
            "While trying to go to the home directory : HOME is not set\n");
}

TEST_F(OrbelTopTest, LlsListsTheLocalDirectory) {
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* name : {"plain", "with blank"}) {
    FILE* f = fopen((dir.path() + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  std::string out, err;
  run_loop("lls\n", &out, &err);
  std::string listed;
  ASSERT_EQ(image_run_command("/bin/ls", &listed), 0);
  EXPECT_EQ(out, pwd_lines(dir.path()) + "UDF> " + listed + "UDF> quit\n");
  EXPECT_EQ(err, "");
}

TEST_F(OrbelTopTest, CompletesCommandNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(shell_complete("l", true), (V{"lcd", "lls", "ls"}));
  EXPECT_EQ(shell_complete("q", true), (V{"quit"}));
  EXPECT_EQ(shell_complete("zz", true), V{});
  // No file set: no path to offer.
  EXPECT_EQ(shell_complete("", false), V{});
  EXPECT_EQ(shell_complete("/no/", false), V{});
}


// Completion of disc paths, on a genisoimage tree mounted in this process
// as the only file set.
TEST_F(OrbelTopTest, CompletesDiscPaths) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  image_temp_dir dir;
  std::string src = dir.path() + "/src", iso = dir.path() + "/t.iso", log;
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(image_write_file(src + "/a.txt", {'a'}), 0);
  ASSERT_EQ(image_write_file(src + "/sub/b c.txt", {'b'}), 0);
  ASSERT_EQ(image_write_file(src + "/sub/bd", {'c'}), 0);
  ASSERT_EQ(image_make_genisoimage(iso, "", src, &log), 0) << log;

  udf_discinfo* disc = nullptr;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int error = udf_mount_disc(iso.c_str(), nullptr, 0, UDF_MNT_RDONLY, &disc);
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(error, 0) << err;
  ASSERT_NE(udf_default_lists()->mountpoints, nullptr);
  ASSERT_EQ(udf_default_lists()->mountpoints->next, nullptr);
  const std::string fs = udf_default_lists()->mountpoints->mount_name;

  using V = std::vector<std::string>;
  EXPECT_EQ(shell_complete("", false), V{fs + "/"});
  EXPECT_EQ(shell_complete(fs.substr(0, 3), false), V{fs + "/"});
  EXPECT_EQ(shell_complete("x" + fs, false), V{});
  EXPECT_EQ(shell_complete(fs + "/", false), (V{fs + "/a.txt", fs + "/sub/"}));
  EXPECT_EQ(shell_complete("/" + fs + "/s", false), V{"/" + fs + "/sub/"});
  EXPECT_EQ(shell_complete(fs + "/a.txt/", false), V{});

  curdir = "/" + fs + "/sub";
  ASSERT_EQ(shell_resolve(curdir, &curdir_node), 0);
  EXPECT_EQ(shell_complete("b", false), (V{"b c.txt", "bd"}));
  EXPECT_EQ(shell_complete("../", false), (V{"../a.txt", "../sub/"}));
  EXPECT_EQ(shell_complete("../../", false), V{"../../" + fs + "/"});

  // The disc's nodes go, so that their buffers leave the process-wide
  // buffer cache for the tests that follow; the disc itself stays in
  // udf_default_lists()->discs, like the volume tree that refers to it.
  curdir = "/";
  curdir_node = nullptr;
  for (udf_volumeset* set = udf_default_lists()->volumesets; set;
       set = set->next)
    for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get()) {
      if (!p->session || p->session->disc != disc) continue;
      for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get()) {
        for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
             mp = mp->logvol_next.get())
          mp->rootdir_node = mp->streamdir_node = nullptr;
        for (udf_part_mapping* m = lv->part_mappings.get(); m;
             m = m->next.get()) {
          dispose_udf_node(m->vat_node);
          m->vat_node = nullptr;
        }
        for (udf_node*& bucket : lv->node_hash)
          while (bucket) dispose_udf_node(bucket);
      }
    }
  testing::internal::CaptureStdout();
  udf_dismount_disc(disc);
  testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// The program, run with scripted input on images made by other tools.
// ---------------------------------------------------------------------------

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";

const std::string kUsage =
    "-u level\tUDF system verbose level\n"
    "-r range\tuse only selected sessions like -3,5,7 or 6-\n"
    "-W\t\tallow writing (temporary flag)\n"
    "-F\t\tforce mount writable when marked dirty (use with cause)\n"
    "-b blocksize\tuse alternative sectorsize; use only on files/discs\n"
    "-D\t\tdebug/verbose SCSI command errors\n"
    "-h, --help\tprint this usage and exit\n"
    "--version\tprint the version and exit\n";

class OrbelProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }

  // Runs orbel with `args` (already quoted) in the test's directory, the
  // standard input read from `input`.
  program_run_result run(const std::string& args,
                         const std::string& input = "") {
    return program_run_args(kOrbel, args, input, root_);
  }

  // A 3000-block mkudffs image of 2048-byte blocks with fixed names.
  std::string make_mkudffs(const std::string& name, const std::string& vsid) {
    std::string path = root_ + "/" + name, log;
    if (image_find_tool("mkudffs").empty()) return "";
    EXPECT_EQ(image_make_mkudffs(path,
                                 "--media-type=hd --blocksize=2048 --vsid=" +
                                     vsid + " --vid=VOL --lvid=LV --fsid=FS",
                                 3000, &log),
              0)
        << log;
    return path;
  }

  // A genisoimage UDF image of a tree: a.txt, and sub/ with "b c.txt".
  std::string make_genisoimage() {
    if (image_find_tool("genisoimage").empty()) return "";
    std::string src = root_ + "/src", path = root_ + "/tree.iso", log;
    EXPECT_EQ(mkdir(src.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o', '\n'};
    EXPECT_EQ(image_write_file(src + "/a.txt", hello), 0);
    EXPECT_EQ(image_write_file(src + "/sub/b c.txt", {'x', '\n'}), 0);
    EXPECT_EQ(image_make_genisoimage(path, "", src, &log), 0) << log;
    return path;
  }

  // What follows the first prompt.
  static std::string after_startup(const std::string& out) {
    size_t pos = out.find("UDF> ");
    return pos == std::string::npos ? "" : out.substr(pos);
  }

  std::string pwd_lines(const std::string& udf) {
    return "UDF working directory is     " + udf +
           "\nCurrent FS working directory " + root_ + "\n";
  }

  image_temp_dir dir_;
  std::string root_;
};

TEST_F(OrbelProgramTest, UsageErrorsOpenNothing) {
  const char* cases[] = {"", "-u 2", "-x disc.img", "-b"};
  for (const char* args : cases) {
    program_run_result r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    // The option parser may report the option itself first.
    std::string usage =
        "Usage: " + kOrbel + " [options] devicename [devicename]*)\n" + kUsage;
    ASSERT_GE(r.err.size(), usage.size()) << args;
    EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage) << args;
  }

  // A refused range stops before any device is opened.
  program_run_result r = run("-r 'x,' disc.img");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Invalid range x,\nUsage: " + kOrbel +
                       " [options] devicename [devicename]*)\n" + kUsage),
            std::string::npos)
      << r.err;
}

// --help and -h print the usage on stdout, --version the version; both
// succeed and open nothing, wherever they stand among the arguments.
TEST_F(OrbelProgramTest, HelpAndVersionGoToTheStandardOutput) {
  const std::string usage =
      "Usage: " + kOrbel + " [options] devicename [devicename]*)\n" + kUsage;
  const std::string version =
      std::string("orbel (Lanterform UDF toolkit) ") + UDF_TOOLKIT_VERSION +
      "\n";
  struct Case {
    const char* args;
    const std::string& out;
  } cases[] = {
      {"--help", usage},
      {"-h", usage},
      {"-u 0 -h disc.img", usage},
      {"--version", version},
      {"-W --version disc.img", version},
  };
  for (const Case& c : cases) {
    program_run_result r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
}

// From a script or pipe the exit status says whether every command
// worked: each kind of failure makes it 1, a session without one 0.
// Comment lines are no commands at all.
TEST_F(OrbelProgramTest, ScriptExitStatusCountsEveryFailedCommand) {
  std::string image = make_mkudffs("hd.img", "STATUSVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";
  program_run_result probe = run("-u 0 hd.img", "");
  std::vector<std::string> names = image_filesets(probe.out);
  ASSERT_EQ(names.size(), 1u) << probe.out;
  const std::string cd = "cd \"" + names[0] + "\"\n";
  struct Case {
    const char* what;
    std::string input;
    int status;
    std::string err;  // a line of the error output; "" for none at all
  } cases[] = {
      {"nothing", "", 0, ""},
      {"commands that work", cd + "pwd\nls\nhelp\n", 0, ""},
      {"comments", "# a comment\n  #pwd x\n\t# more\n", 0, ""},
      {"unknown command", "pwd\nfrobnicate\npwd\n", 1,
       "\nUnknown command frobnicate\n"},
      {"too many words", repeat_words(102) + "\n", 1,
       "orbel implementation limit: too many arguments\n"},
      {"syntax line", "pwd x\n", 1, "Syntax: pwd\n"},
      {"name not found", "cd nowhere\n", 1,
       "nowhere : No such file or directory\n"},
      {"free at the top level", "free\n", 1,
       "Can only report free space in UDF mountpoints\n"},
      {"local directory", "lcd /no/such/dir\n", 1,
       "While trying to go to /no/such/dir :No such file or directory\n"},
      {"refused by a read-only volume", cd + "mkdir d\n", 1,
       "Can't create directory d : Read-only file system\n"},
      {"rm of the top", "rm /\n", 1, "rm / : Operation not permitted\n"},
      {"mv of nothing", cd + "mv a b\n", 1,
       "Can't find file/dir to be renamed : No such file or directory\n"},
      {"trunc of nothing", cd + "trunc a 0\n", 1,
       "Can only truncate existing file! : No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_run_result r = run("-u 0 hd.img", c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("Unknown command"), std::string::npos) << r.out;
    } else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing of an error goes to the standard output.
    if (!c.err.empty()) {
      EXPECT_EQ(r.out.find(c.err), std::string::npos) << r.out;
    }
  }
}

// A name typed with a trailing "/" must be a directory: a file so named
// is refused with "Not a directory" by every command, and a destination
// of mv so typed that does not exist takes only a directory.
TEST_F(OrbelProgramTest, ATrailingSlashAsksForADirectory) {
  std::string image = make_mkudffs("hd.img", "SLASHVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";
  if (image_find_tool("udfinfo").empty() || image_find_tool("7zz").empty())
    GTEST_SKIP() << "no udfinfo or 7zz";
  program_run_result probe = run("-u 0 hd.img", "");
  std::vector<std::string> names = image_filesets(probe.out);
  ASSERT_EQ(names.size(), 1u) << probe.out;
  const std::string cd = "cd \"" + names[0] + "\"\n";
  ASSERT_EQ(image_write_file(root_ + "/f", {'f', '\n'}), 0);
  program_run_result r =
      run("-W -u 0 hd.img", cd + "put f\nmkdir d\nmkdir e\n");
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    const char* command;
    const char* err;
  } cases[] = {
      {"ls f/", "f/ : Not a directory\n"},
      {"ls f/.", "f/. : Not a directory\n"},
      {"cd f/", "f/ : Not a directory\n"},
      {"mv f/ g", "Can't find file/dir to be renamed : Not a directory\n"},
      {"mv f g/", "Can't move file or directory: Not a directory\n"},
      {"mv f f/", "Can't move file or directory: Not a directory\n"},
      {"trunc f/ 0", "Can only truncate existing file! : Not a directory\n"},
      {"rm f/", "rm "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    r = run("-W -u 0 hd.img", cd + c.command + "\n");
    // (ls's status is the listing command's own.)
    if (strncmp(c.command, "ls ", 3) != 0) {
      EXPECT_EQ(r.status, 1);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // No listing line of an entry without a name.
    EXPECT_EQ(r.out.find("  \n"), std::string::npos) << r.out;
  }
  // A directory may be named either way.
  r = run("-W -u 0 hd.img", cd + "ls d/\ncd d/.\ncd ..\nmv d/ g/\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Directory listing of \n"), std::string::npos) << r.out;

  // f kept its name and data; no file g was made, d became g.
  std::string out;
  ASSERT_EQ(image_run_command("cd " + image_shell_quote(root_) + " && " +
                                  image_find_tool("7zz") +
                                  " x -y -ox hd.img >/dev/null",
                              &out),
            0)
      << out;
  std::vector<uint8_t> f;
  EXPECT_EQ(image_read_file(root_ + "/x/f", &f), 0);
  EXPECT_EQ(f, (std::vector<uint8_t>{'f', '\n'}));
  struct stat st;
  ASSERT_EQ(stat((root_ + "/x/g").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat((root_ + "/x/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  image_udfinfo_report info = image_udfinfo(image);
  ASSERT_EQ(info.status, 0) << info.text;
  EXPECT_EQ(info["numfiles"], "1") << info.text;
  EXPECT_EQ(info["integrity"], "closed") << info.text;
}

TEST_F(OrbelProgramTest, ADeviceThatCannotBeOpenedEndsTheProgram) {
  program_run_result r = run("-u 0 /no/such/disc.img", "ls\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Opening device /no/such/disc.img\n");
  std::string bail =
      "Can't open my device; bailing out : No such file or directory\n";
  ASSERT_GE(r.err.size(), bail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - bail.size()), bail);
}

TEST_F(OrbelProgramTest, StartsUpListsTheTopAndClosesOnEndOfInput) {
  std::string image = make_mkudffs("hd.img", "SHELLVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";

  // -u 0 is quiet: no volume summary and no access statistics.
  program_run_result r = run("-u 0 hd.img", "pwd");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Opening device hd.img\n"
                        "Directory listing of /\n",
                        0),
            0u)
      << r.out;
  std::vector<std::string> names = image_filesets(r.out);
  ASSERT_EQ(names.size(), 1u) << r.out;
  // mkudffs puts a unique prefix before the volume set name.
  EXPECT_EQ(names[0].size(), 16 + strlen("SHELLVS:VOL:LV:FS"));
  EXPECT_EQ(names[0].substr(16), "SHELLVS:VOL:LV:FS");
  EXPECT_NE(r.out.find("Directory listing of /\n"
                       "drwxrwxrwx     -1     -1            40  " +
                       names[0] + "\n" + pwd_lines("/") + "UDF> "),
            std::string::npos)
      << r.out;
  // The last line runs without its line end; then the end of input quits.
  std::string tail = after_startup(r.out);
  EXPECT_EQ(tail.substr(0, tail.find("Closing discs\n")),
            "UDF> " + pwd_lines("/") + "UDF> quit\n");
  EXPECT_NE(r.out.find("quit\nClosing discs\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find("Closing discs\n")), "Closing discs\n");

  // The default level adds an empty line pair after every disc and the
  // summary of the volume sets.
  r = run("hd.img", "quit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nResulting list of alive sets :\n\n"
                       "UDF volume sets marked alive :\n"),
            std::string::npos)
      << r.out;
  // The device is given back.
  size_t closing = r.out.find("Closing discs\n"), stats = 0;
  for (size_t at = closing; (at = r.out.find("Disc access statistics\n", at)) !=
                            std::string::npos;
       at++)
    stats++;
  EXPECT_EQ(stats, 1u) << r.out;
  // The writeback thread's lines are details of level 2.
  EXPECT_EQ(r.out.find("bufcache thread"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\n\n\nResulting list of alive sets :\n\n"),
            std::string::npos)
      << r.out;
}

TEST_F(OrbelProgramTest, RangeAndBlockSizeReachEveryMount) {
  std::string image = make_mkudffs("hd.img", "RANGEVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";
  program_run_result r = run("-u 0 -r 0 -b 2048 hd.img", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(image_filesets(r.out).size(), 1u) << r.out;

  // A range without the image's one session leaves nothing to mount.
  r = run("-u 0 -r 1- hd.img", "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("disabling UDF session 0 on request"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(image_filesets(r.out).size(), 0u) << r.out;

  // With another sector size the anchors are not where they are looked
  // for: the size given decides, and at it there is no UDF file system.
  r = run("-u 0 -b 4096 hd.img", "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "no UDF file system found on hd.img\n");
  EXPECT_EQ(image_filesets(r.out).size(), 0u) << r.out;
}

TEST_F(OrbelProgramTest, BrowsesATreeMadeByGenisoimage) {
  std::string image = make_genisoimage();
  if (image.empty()) GTEST_SKIP() << "no genisoimage";
  program_run_result r = run("-u 0 tree.iso", "");
  std::vector<std::string> names = image_filesets(r.out);
  ASSERT_EQ(names.size(), 1u) << r.out;
  const std::string fs = names[0];

  r = run("-u 0 tree.iso",
          "cd ..\n"
          "cd \"" + fs + "\"\n"
          "ls\n"
          "cd sub\n"
          "ls \"b c.txt\"\n"
          "ls \"b c.txt\n"
          "cd \"b c.txt\"\n"
          "cd /" + fs + "/sub/../missing\n"
          "cd ..\n"
          "pwd\n"
          "cd ..\n"
          "ls a.txt\n"
          "cd /" + fs + "/a.txt\n"
          "ls /" + fs + "//./sub/../a.txt\n"
          "cd ../../..\n"
          "LS\n"
          "quit\n"
          "pwd\n");
  // The names not found and the unknown command failed.
  EXPECT_EQ(r.status, 1) << r.err;
  std::string root = "/" + fs + "/";
  EXPECT_EQ(after_startup(r.out),
            "UDF> " + pwd_lines("/") +
            "UDF> " + pwd_lines("/" + fs) +
            "UDF> Directory listing of \n"
            "drwxrwxrwx     -1     -1           128  .\n"
            "drwxrwxrwx     -1     -1           128  ..\n"
            "-r--r--r--     -1     -1             6  a.txt\n"
            "dr-xr-xr-x     -1     -1            88  sub\n"
            "UDF> " + pwd_lines("/" + fs + "/sub") +
            "UDF> -r--r--r--     -1     -1             2  b c.txt\n"
            "UDF> -r--r--r--     -1     -1             2  b c.txt\n"
            "UDF> UDF> "
            "UDF> " + pwd_lines(root) +
            "UDF> " + pwd_lines(root) +
            "UDF> " + pwd_lines("/") +
            "UDF> UDF> UDF> -r--r--r--     -1     -1             6  a.txt\n"
            "UDF> " + pwd_lines("/") +
            "UDF> UDF> Closing discs\n");
  EXPECT_EQ(r.err,
            "b c.txt is not a directory\n"
            "/" + fs + "/sub/../missing : No such file or directory\n"
            "a.txt : No such file or directory\n"
            "/" + fs + "/a.txt is not a directory\n"
            "\nUnknown command LS\n");
}

TEST_F(OrbelProgramTest, FreeReportsTheSpaceOfTheCurrentFileSet) {
  std::string image = make_mkudffs("hd.img", "FREEVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";
  // udfinfo reads the same space bitmap independently.
  if (image_find_tool("udfinfo").empty()) GTEST_SKIP() << "no udfinfo";
  image_udfinfo_report report = image_udfinfo(image);
  ASSERT_EQ(report.status, 0) << report.text;
  ASSERT_FALSE(report["freeblocks"].empty()) << report.text;
  uint64_t free_blocks = strtoull(report["freeblocks"].c_str(), nullptr, 10);
  // The partition's size stands in the line of its PSPACE extent.
  const std::string& info = report.text;
  size_t pspace = info.find(", type=PSPACE");
  ASSERT_NE(pspace, std::string::npos) << info;
  size_t at = info.rfind("blocks=", pspace);
  uint64_t part_blocks = strtoull(info.c_str() + at + 7, nullptr, 10);

  program_run_result r = run("-u 0 hd.img", "");
  std::vector<std::string> names = image_filesets(r.out);
  ASSERT_EQ(names.size(), 1u) << r.out;
  r = run("-u 0 hd.img", "free\ncd \"" + names[0] + "\"\nfree\n");
  // free at the top level is refused.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Can only report free space in UDF mountpoints\n");

  uint64_t total = part_blocks * 2048, free_bytes = free_blocks * 2048;
  char expected[2048];
  snprintf(expected, sizeof(expected),
           "UDF> Logical volume  `LV`\n"
           "\tphysical partition 0\n"
           "\t\t%8llu K (%llu pages) size\n"
           "\t\t%8llu K (%llu pages) unallocated\n"
           "\t\t%8llu K (%llu pages) freed\n"
           "\n"
           "\tConfirmed free space  %10llu Kb (%3llu %%) (%8.2f Mb) (%5.2f Gb)\n"
           "\tAwaiting allocation            0 Kb (  0 %%) (    0.00 Mb) ( 0.00 Gb)\n"
           "\tEstimated free space  %10llu Kb (%3llu %%) (%8.2f Mb) (%5.2f Gb)\n"
           "\tEstimated total used  %10llu Kb (%3llu %%) (%8.2f Mb) (%5.2f Gb)\n"
           "\n"
           "\tTotal size            %10llu Kb (100 %%) (%8.2f Mb) (%5.2f Gb)\n"
           "UDF> quit\n",
           (unsigned long long)(total / 1024), (unsigned long long)part_blocks,
           (unsigned long long)(free_bytes / 1024),
           (unsigned long long)free_blocks, 0ull, 0ull,
           (unsigned long long)(free_bytes / 1024),
           (unsigned long long)(free_bytes * 100 / total),
           free_bytes / 1048576.0, free_bytes / 1073741824.0,
           (unsigned long long)(free_bytes / 1024),
           (unsigned long long)(free_bytes * 100 / total),
           free_bytes / 1048576.0, free_bytes / 1073741824.0,
           (unsigned long long)((total - free_bytes) / 1024),
           (unsigned long long)((total - free_bytes) * 100 / total),
           (total - free_bytes) / 1048576.0,
           (total - free_bytes) / 1073741824.0,
           (unsigned long long)(total / 1024), total / 1048576.0,
           total / 1073741824.0);
  std::string tail = after_startup(r.out);
  EXPECT_EQ(tail.substr(0, tail.find("Closing discs\n")),
            "UDF> UDF> " + pwd_lines("/" + names[0]) + expected);
}

TEST_F(OrbelProgramTest, FreeShowsAVirtualMappingAsNotApplicable) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  std::string image = root_ + "/cdr.img", log;
  ASSERT_EQ(image_make_mkudffs(image,
                               "--media-type=cdr --vsid=CDRVS --vid=VOL "
                               "--lvid=LV --fsid=FS",
                               3000, &log),
            0)
      << log;
  program_run_result r = run("-u 0 cdr.img", "");
  std::vector<std::string> names = image_filesets(r.out);
  ASSERT_EQ(names.size(), 1u) << r.out;
  r = run("-u 0 cdr.img", "cd \"" + names[0] + "\"\nfree\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The mappings run from the last map of the volume to the first.
  EXPECT_NE(r.out.find("UDF> Logical volume  `LV`\n"
                       "\tvirtual partition mapping 1\n"
                       "\t\tnot applicable\n"
                       "\tphysical partition 0\n"),
            std::string::npos)
      << r.out;
}

// On a terminal the loop reads through readline: a command name and a
// disc path completed with tab, a line from the history, and the end of
// input.
TEST_F(OrbelProgramTest, TerminalInputIsEditedAndCompleted) {
  std::string image = make_genisoimage();
  if (image.empty()) GTEST_SKIP() << "no genisoimage";

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TERM", "dumb", 1);
    if (chdir(root_.c_str()) != 0) _exit(126);
    execl(kOrbel.c_str(), kOrbel.c_str(), "-u", "0", "tree.iso",
          static_cast<char*>(nullptr));
    _exit(127);
  }

  // Reads until `want` has appeared in all that was read, for at most
  // ten seconds.
  std::string seen;
  auto wait_for = [&](const std::string& want) {
    for (int i = 0; i < 100 && seen.find(want) == std::string::npos; i++) {
      pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) break;
      seen.append(buf, n);
    }
    return seen.find(want) != std::string::npos;
  };
  auto type = [&](const std::string& keys) {
    EXPECT_EQ(write(master, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  };

  // Each line is typed once the prompt for it is there: between lines
  // readline gives the terminal back to its ordinary mode, and keys typed
  // then may be taken differently.
  auto prompt = [&]() {
    bool ok = wait_for("UDF> ");
    seen.erase(0, seen.find("UDF> ") + 5);
    return ok;
  };
  ASSERT_TRUE(prompt()) << seen;
  // "c" completes to "cd ", then the only file set, then "sub/".
  type("c\t\t");
  EXPECT_TRUE(wait_for(":CDROM/")) << seen;
  type("s\t\n");
  EXPECT_TRUE(wait_for(":CDROM/sub/\r\n")) << seen;
  EXPECT_TRUE(prompt()) << seen;
  // A name with a blank is completed inside a quote pair.
  type("ls b\t\n");
  EXPECT_TRUE(wait_for("\"b c.txt\"")) << seen;
  EXPECT_TRUE(wait_for("2  b c.txt\r\n")) << seen;
  EXPECT_TRUE(prompt()) << seen;
  // The previous line again, from the history (control-P).
  type("\x10\n");
  EXPECT_TRUE(wait_for("2  b c.txt\r\n")) << seen;
  EXPECT_TRUE(prompt()) << seen;
  // Control-D on an empty line ends the input.
  type("\x04");
  EXPECT_TRUE(wait_for("quit\r\nClosing discs")) << seen;

  // The shell must have ended by itself; one that has not within ten
  // seconds is killed, so that a failure never leaves it behind.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 100 && done == 0; i++) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(100000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  EXPECT_EQ(done, pid) << "the shell did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(OrbelProgramTest, HelpUnknownCommandsAndTheWordLimit) {
  std::string image = make_mkudffs("hd.img", "WORDVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";
  std::string words101 = repeat_words(101), words102 = repeat_words(102);
  program_run_result r =
      run("-u 0 hd.img", "frobnicate \"a b\"\n" + words102 + "\n" + words101 +
                             "\n\"pwd\"\n  \t\nexit\n");
  EXPECT_EQ(r.status, 1) << r.err;
  std::string tail = after_startup(r.out);
  // ls's syntax line is the listing command's.
  std::string ls_line = "Syntax: ls [file | dir]\n";
  for (std::string* s : {&tail, &r.err})
    if (s->find(ls_line) != std::string::npos)
      s->erase(s->find(ls_line), ls_line.size());
  EXPECT_EQ(tail.substr(0, tail.find("Closing discs\n")),
            "UDF> UDF> UDF> UDF> " + pwd_lines("/") + "UDF> UDF> ");
  EXPECT_EQ(r.err,
            "\nUnknown command frobnicate\n"
            "orbel implementation limit: too many arguments\n");
}

TEST_F(OrbelProgramTest, WritingBannerComesBeforeTheFirstDevice) {
  std::string image = make_mkudffs("hd.img", "BANNERVS");
  if (image.empty()) GTEST_SKIP() << "no mkudffs";
  program_run_result r = run("-u 0 -W hd.img", "quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("--------------------------------\n"
                        "WARNING: writing enabled, use on own risc\n"
                        "\t* DONT cancel program or data-loss might occure\n"
                        "\t* set dataspace userlimits very high when writing "
                        "thousands of files\n"
                        "\nEnjoy wour writing!\n"
                        "--------------------------------\n\n\n"
                        "Opening device hd.img\n",
                        0),
            0u)
      << r.out;
  r = run("-u 0 hd.img", "quit\n");
  EXPECT_EQ(r.out.rfind("Opening device hd.img\n", 0), 0u) << r.out;
}

}  // namespace
