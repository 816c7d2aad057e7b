// The shared test kit itself, where a fault would show in other tests only
// as a puzzling failure: what a run hands the program (input, directory,
// environment) and gives back (status, signal, output and errors, apart
// or in the order written), runs side by side, and the parsers of
// udfinfo's report and the shell's start-up listing.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/program_run.h"

namespace {

TEST(ProgramRunTest, GivesTheProgramItsInputDirectoryAndEnvironment) {
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(image_write_file(dir.path() + "/in.txt", {'f', 'i', 'l', 'e'}), 0);
  enum { TEXT, FILE_IN, DIR, ENV, MERGE, PLAIN };
  struct Case {
    const char* what;
    std::string command;
    int option;  // which option is set
    int status, signal;
    std::string out, err;
  } cases[] = {
      {"input text, read to its end", "cat; echo; cat", TEXT, 0, 0,
       "two\nlines\n", ""},
      {"no input is an empty one", "cat; echo end", PLAIN, 0, 0, "end\n", ""},
      {"input from a file", "cat", FILE_IN, 0, 0, "file", ""},
      {"working directory", "pwd", DIR, 0, 0, dir.path() + "\n", ""},
      {"a setting added and one replaced", "echo \"$KIT_A $HOME\"", ENV, 0, 0,
       "a /nowhere\n", ""},
      {"output and errors apart", "echo out; echo err >&2; exit 3", PLAIN, 3,
       0, "out\n", "err\n"},
      {"output and errors together, in order", "echo 1; echo 2 >&2; echo 3",
       MERGE, 0, 0, "1\n2\n3\n", ""},
      {"a killed program", "kill -TERM $$", PLAIN, -1, SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    program_run_options options;
    if (c.option == TEXT) options.input = "two\nlines";
    if (c.option == FILE_IN) options.input_file = dir.path() + "/in.txt";
    if (c.option == DIR) options.dir = dir.path();
    if (c.option == ENV) options.env = {"KIT_A=a", "HOME=/nowhere"};
    options.merge_err = c.option == MERGE;
    program_run_result r = program_run_shell(c.command, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ProgramRunTest, AProgramThatCannotRunSaysWhy) {
  program_run_result r = program_run({"/no/such/program", "x"});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("/no/such/program"), std::string::npos) << r.err;
  program_run_options missing;
  missing.input_file = "/no/such/input";
  r = program_run({"/bin/cat"}, missing);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

// Each run's output is its own while several go at once, and a program
// that prints more than a pipe holds without reading its input ends.
TEST(ProgramRunTest, RunsSideBySideKeepTheirOwnOutput) {
  std::vector<program_process> runs(4);
  for (size_t i = 0; i < runs.size(); i++) {
    program_run_options options;
    options.input = "run " + std::to_string(i) + "\n";
    ASSERT_EQ(runs[i].start({"/bin/sh", "-c",
                             "head -c 300000 /dev/zero | tr '\\0' x; cat"},
                            options),
              0);
  }
  for (size_t i = 0; i < runs.size(); i++) {
    program_run_result r = runs[i].wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(300000, 'x') + "run " + std::to_string(i) +
                         "\n");
  }
}

TEST(ImageToolsTest, ParsesUdfinfoAndTheShellsListing) {
  std::map<std::string, std::string> values = image_udfinfo_values(
      "filename=a.img\nlabel=first\nlabel=second\nno value here\n"
      "start=257, blocks=1, type=VRS\nempty=\n");
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"filename", "a.img"},
                        {"label", "first"},
                        {"start", "257, blocks=1, type=VRS"},
                        {"empty", ""}}));

  const std::string row = "drwxrwxrwx     -1     -1            40  ";
  EXPECT_EQ(image_filesets("Opening device x\nDirectory listing of /\n" +
                           row + "VS:VOL:LV:FS\n" + row + "two words\n" +
                           "UDF working directory is     /\n"),
            (std::vector<std::string>{"VS:VOL:LV:FS", "two words"}));
  EXPECT_TRUE(image_filesets("Opening device x\n").empty());
}

}  // namespace
