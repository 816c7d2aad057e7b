// The checker on damaged images, as e2fsprogs tests its checker: each
// folder under tests/udfck/cases holds `damage` (comment lines saying what
// the case shows, then the damage lines of support/udfck_fixture.h applied
// to the fixture's volume) and `expected`, the transcript of the program
// on the damaged image: first preen mode on a copy of it (what -p mends
// alone, what it leaves for -y), then three runs on the image itself:
//
//   udfck -n -f disc.img    finds the fault and changes nothing
//   udfck -y -f disc.img    mends it
//   udfck -n -f disc.img    finds nothing: the repair converged
//
// (-f: the fixture's volume is closed, and most of its faults do not show
// in its counts.)
//
// Besides the transcript, the image must not change under -n (its bytes
// compared), must be closed after -y, and udfinfo must count the files and
// directories the last run counts; every file readable on the damaged
// image reads back the same after -y (found by its entry, wherever it is
// named now), a second -y changes no byte, and the volume mounts
// writable.  UDFCK_UPDATE=1 in the environment
// writes the transcripts instead of comparing them: review the difference
// with git before committing it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_udfck.h"
#include "support/image_tools.h"
#include "support/program_run.h"
#include "support/udfck_fixture.h"
#include "support/volume_fixture.h"

namespace {

const std::string kCases = TESTS_SOURCE_DIR "/udfck/cases";

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(kCases.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UdfckDamage : public testing::TestWithParam<std::string> {};

TEST_P(UdfckDamage, FoundMendedAndCleanAfter) {
  const std::string dir = kCases + "/" + GetParam();
  image_temp_dir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string image = tmp.path() + "/disc.img";
  std::string why;
  ASSERT_TRUE(udfck_make_volume(image, &why)) << why;
  std::istringstream damage(read_text(dir + "/damage"));
  for (std::string line; std::getline(damage, line);) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_TRUE(udfck_damage(image, line, &why)) << line << ": " << why;
  }

  // Preen mode on a copy first: what it mends alone, and what it leaves
  // for -y.
  std::string transcript;
  {
    std::string log;
    ASSERT_EQ(image_run_command("cp " + image_shell_quote(image) + " " +
                                    image_shell_quote(tmp.path() + "/preen.img"),
                                &log),
              0)
        << log;
    program_run_result r = program_run_args(udfck_program(), "-p -f preen.img", "",
                                       tmp.path());
    transcript += "$ udfck -p -f preen.img\n" + r.out + "[stderr]\n" + r.err +
                  "[exit " + std::to_string(r.status) + "]\n";
  }
  // Every file the damaged image lets a reader read, by its entry's block.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::map<uint64_t, std::vector<uint8_t>> readable =
      fuzz_udfck_files(image.c_str(), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_GT(readable.size(), 50u) << "the damaged fixture reads too few files";

  int last = -1;
  std::string last_out;
  for (const char* args : {"-n -f", "-y -f", "-n -f"}) {
    std::vector<uint8_t> before;
    ASSERT_EQ(image_read_file(image, &before), 0);
    program_run_result r = program_run_args(udfck_program(),
                                       std::string(args) + " disc.img", "",
                                       tmp.path());
    transcript += std::string("$ udfck ") + args + " disc.img\n" + r.out +
                  "[stderr]\n" + r.err + "[exit " + std::to_string(r.status) +
                  "]\n";
    if (std::string(args) != "-y -f") {
      std::vector<uint8_t> after;
      ASSERT_EQ(image_read_file(image, &after), 0);
      EXPECT_TRUE(before == after) << args << " changed the image";
    }
    last = r.status;
    last_out = r.out;
  }
  EXPECT_EQ(last, 0) << "the run after the repair found faults:\n"
                     << transcript;

  // The repair lost nothing that could be read (a file may have moved to
  // /lost+found), a second -y changes nothing, and the volume mounts
  // writable.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::map<uint64_t, std::vector<uint8_t>> repaired =
      fuzz_udfck_files(image.c_str(), 0);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  for (const auto& [at, bytes] : readable) {
    auto it = repaired.find(at);
    EXPECT_TRUE(it != repaired.end() && it->second == bytes)
        << "the file of entry block " << (at & 0xFFFFFFFF)
        << " does not read back the same after -y";
  }
  {
    std::vector<uint8_t> before, after;
    ASSERT_EQ(image_read_file(image, &before), 0);
    program_run_result again =
        program_run_args(udfck_program(), "-y -f disc.img", "", tmp.path());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    ASSERT_EQ(image_read_file(image, &after), 0);
    EXPECT_TRUE(before == after) << "a second -y changed the image";
    test_volume v;
    int error = v.mount(image, 0);
    EXPECT_TRUE(!error && v.lv && v.lv->writable)
        << "the repaired volume mounts read-only: " << v.log;
    v.dismount();
  }

  // udfinfo agrees with the checker on the counts, and finds it closed.
  // "disc.img: F files, D directories, ..."
  unsigned files = 0, dirs = 0;
  size_t summary = last_out.find("disc.img: ");
  ASSERT_NE(summary, std::string::npos) << last_out;
  ASSERT_EQ(std::sscanf(last_out.c_str() + summary,
                        "disc.img: %u files, %u directories", &files, &dirs),
            2)
      << last_out;
  EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");
  EXPECT_EQ(image_udfinfo(image)["numfiles"], std::to_string(files));
  EXPECT_EQ(image_udfinfo(image)["numdirs"], std::to_string(dirs));

  const std::string expected_path = dir + "/expected";
  if (getenv("UDFCK_UPDATE") && std::string(getenv("UDFCK_UPDATE")) == "1") {
    std::ofstream(expected_path, std::ios::binary) << transcript;
    return;
  }
  EXPECT_EQ(read_text(expected_path), transcript)
      << "transcript of " << GetParam() << " differs (UDFCK_UPDATE=1 "
      << "rewrites it)";
}

INSTANTIATE_TEST_SUITE_P(Cases, UdfckDamage, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
