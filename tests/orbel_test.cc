// The shell: its word splitter, path handling, command loop and browsing
// commands as units, and the program run on images made by mkudffs and
// genisoimage with scripted input, whose transcripts are checked.
#include <gtest/gtest.h>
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
#include "udf/udf_volume.h"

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

  testing::internal::CaptureStdout();
  std::vector<std::string> refused = split(repeat_words(102));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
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
    saved_mountpoints_ = udf_mountpoints;
    udf_mountpoints = nullptr;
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
    udf_mountpoints = saved_mountpoints_;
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

TEST_F(OrbelTopTest, LoopRunsCommandsUntilQuit) {
  std::string out;
  run_loop("\n  \nLS\nhelp\nquit\npwd\n", &out);
  EXPECT_EQ(out,
            pwd_lines(cwd_) + "UDF> UDF> UDF> \nUnknown command LS\nUDF> " +
                "Selected commands available (use \" pair for filenames with "
                "spaces) :\n"
                "ls  [file | dir]\tlists the UDF directory\n"
                "cd  [dir]\t\tchange current UDF directory\n"
                "lcd [dir]\t\tchange current directory\n"
                "lls\t\t\tlists current directory\n"
                "pwd\t\t\tdisplay current directories\n"
                "free\t\t\tdisplay free space on disc\n"
                "quit\t\t\texits program\n"
                "exit\t\t\talias for quit\n"
                "\n"
                "UDF> ");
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
  std::string out;
  run_loop("ls a b\ncd a b\npwd x\nlcd a b\nlls x\nfree x\n", &out);
  EXPECT_EQ(out, pwd_lines(cwd_) +
                     "UDF> Syntax: ls [file | dir]\n"
                     "UDF> Syntax: cd [dir]\n"
                     "UDF> Syntax: pwd\n"
                     "UDF> Syntax: lcd [dir]\n"
                     "UDF> Syntax: lls\n"
                     "UDF> Syntax: free\n"
                     "UDF> quit\n");
}

TEST_F(OrbelTopTest, TopLevelWithoutFileSets) {
  std::string out, err;
  run_loop("ls\ncd ..\ncd /\ncd nothing\nls \"no such\"\nfree\n", &out, &err);
  EXPECT_EQ(out, pwd_lines(cwd_) + "UDF> Directory listing of /\n" +
                     "UDF> " + pwd_lines(cwd_) + "UDF> " + pwd_lines(cwd_) +
                     "UDF> UDF> UDF> "
                     "Can only report free space in UDF mountpoints\n"
                     "UDF> quit\n");
  EXPECT_EQ(err,
            "nothing : No such file or directory\n"
            "no such : No such file or directory\n");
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
  char real[4096];
  ASSERT_NE(realpath(home.path().c_str(), real), nullptr);
  setenv("HOME", real, 1);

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

TEST_F(OrbelTopTest, LlsListsTheLocalDirectoryWithoutAShell) {
  // Names a command interpreter would act on are only listed.
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* name : {"plain", "$(touch pwned)", "a;touch pwned2"}) {
    FILE* f = fopen((dir.path() + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  std::string out, err;
  run_loop("lls\n", &out, &err);
  std::string listed;
  ASSERT_EQ(image_run_command("/bin/ls", &listed), 0);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(out, pwd_lines(real) + "UDF> " + listed + "UDF> quit\n");
  EXPECT_EQ(err, "");
  struct stat st;
  EXPECT_NE(stat("pwned", &st), 0);
  EXPECT_NE(stat("pwned2", &st), 0);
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

}  // namespace
