// Golden transcripts of the programs: each folder under tests/golden/cases
// holds a `script` and the `expected` transcript of running it.
//
// A script's first line names the image it works on ("# image: NAME",
// one of tests/golden/images/NAME.img.gz), which is unpacked as disc.img
// into a fresh scratch folder together with a small local tree (local/,
// the files the shell stores); every other line that is not empty or a
// comment is one command, run there by /bin/sh with the built programs
// first on the PATH and CASE set to the case's folder (for input files).
// The transcript records each command, its standard output, its error
// output and its exit status.  Parts that change from run to run
// (transfer rates, the scratch folder's name) are filtered out before the
// comparison.
//
// GOLDEN_UPDATE=1 in the environment writes the transcripts instead of
// comparing them: review the difference with git before committing it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_tools.h"

namespace {

const std::string kGoldenDir = TESTS_SOURCE_DIR "/golden";

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  DIR* dir = opendir((kGoldenDir + "/cases").c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes out what differs between runs of the same command; with
// `written` (the case changes or makes an image) also the times recorded
// while it ran.
std::string filter(std::string text, const std::string& scratch,
                   bool written) {
  for (size_t at; (at = text.find(scratch)) != std::string::npos;)
    text.replace(at, scratch.size(), "$SCRATCH");
  static const std::regex rate(" *[0-9]+ KB/s");
  static const std::regex average("average of [0-9]+ kb/sec");
  static const std::regex stamp(
      "\\([0-9]+ [0-9]+ [0-9]+ at [0-9]+:[0-9]+:[0-9.]+\\)");
  text = std::regex_replace(text, rate, " _ KB/s");
  if (written) text = std::regex_replace(text, stamp, "(_ time _)");
  return std::regex_replace(text, average, "average of _ kb/sec");
}

// The small local tree the shell's scripts store from.
void make_local_tree(const std::string& scratch) {
  std::string local = scratch + "/local";
  mkdir(local.c_str(), 0755);
  mkdir((local + "/sub").c_str(), 0755);
  std::string hello = "hello, disc\n";
  std::string notes = "line one\nline two\n";
  std::string xs(5000, 'x');
  image_write_file(local + "/hello.txt",
                   std::vector<uint8_t>(hello.begin(), hello.end()));
  image_write_file(local + "/sub/notes.txt",
                   std::vector<uint8_t>(notes.begin(), notes.end()));
  image_write_file(local + "/sub/xs.bin",
                   std::vector<uint8_t>(xs.begin(), xs.end()));
}

class GoldenTest : public testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, TranscriptMatches) {
  const std::string case_dir = kGoldenDir + "/cases/" + GetParam();
  const std::string script_text = read_text(case_dir + "/script");
  const bool written = script_text.find(" -W ") != std::string::npos ||
                       script_text.find("mekstow ") != std::string::npos;
  std::istringstream script(script_text);
  std::string first;
  std::getline(script, first);
  const std::string tag = "# image: ";
  ASSERT_EQ(first.rfind(tag, 0), 0u) << "script must start with " << tag;

  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string scratch = dir.path();
  std::string log;
  ASSERT_EQ(image_run_command(
                "gzip -dc " +
                    image_shell_quote(kGoldenDir + "/images/" +
                                      first.substr(tag.size()) + ".img.gz") +
                    " > " + image_shell_quote(scratch + "/disc.img"),
                &log),
            0)
      << log;
  make_local_tree(scratch);

  const std::string path = std::string(PROGRAMS_BINARY_DIR) + "/orbel:" +
                           PROGRAMS_BINARY_DIR + "/mekstow:" +
                           PROGRAMS_BINARY_DIR + "/tollary:" +
                           PROGRAMS_BINARY_DIR + "/minsker:" +
                           (getenv("PATH") ? getenv("PATH") : "");
  program_run_options options;
  options.dir = scratch;
  options.env = {"PATH=" + path, "CASE=" + case_dir};
  std::string transcript;
  for (std::string line; std::getline(script, line);) {
    if (line.empty() || line[0] == '#') continue;
    program_run_result r = program_run_shell(line, options);
    transcript += "$ " + line + "\n" + r.out;
    transcript += "[stderr]\n" + r.err;
    transcript += "[exit " + std::to_string(r.status) + "]\n";
  }
  transcript = filter(transcript, scratch, written);

  const std::string expected_path = case_dir + "/expected";
  if (getenv("GOLDEN_UPDATE") && std::string(getenv("GOLDEN_UPDATE")) == "1") {
    std::ofstream(expected_path, std::ios::binary) << transcript;
    return;
  }
  EXPECT_EQ(read_text(expected_path), transcript)
      << "transcript of " << GetParam() << " differs (GOLDEN_UPDATE=1 "
      << "rewrites it)";
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
