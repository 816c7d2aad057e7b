// The manual pages under man/: each formats without a single groff
// warning, documents exactly the options its program's usage text lists,
// and (orbel) describes every command of the shell's help text.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_tools.h"

namespace {

const std::string kManDir = TESTS_SOURCE_DIR "/../man";

struct Page {
  const char* program;  // the program's folder and binary name
  const char* file;     // under man/
  int usage_status = 1; // the exit status of a usage error
};

const Page kPages[] = {
    {"orbel", "orbel.1"},
    {"mekstow", "mekstow.8"},
    {"tollary", "tollary.1"},
    {"minsker", "minsker.1"},
    {"orbelfs", "orbelfs.1"},
    // A checker's usage error is 16, as fsck(8) defines it.
    {"udfck", "udfck.8", 16},
};

std::string program_path(const Page& page) {
  return std::string(PROGRAMS_BINARY_DIR) + "/" + page.program + "/" +
         page.program;
}

std::string read_page(const Page& page) {
  std::ifstream in(kManDir + "/" + page.file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of section `name` (".SH name" or ".SH \"name\"") up to the
// next section heading.
std::vector<std::string> section_lines(const std::string& text,
                                       const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      std::string title = line.substr(4);
      if (title.size() >= 2 && title.front() == '"' && title.back() == '"')
        title = title.substr(1, title.size() - 2);
      inside = title == name;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return lines;
}

// Option letters named by the tags of the OPTIONS section: the line after
// each .TP, such as ".BI \-u " level"" or ".B \-D".
std::set<char> documented_options(const std::string& text) {
  std::set<char> options;
  std::vector<std::string> lines = section_lines(text, "OPTIONS");
  const std::regex tag(R"(^\.(B|BI) \\-([A-Za-z0-9])( |$))");
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    std::smatch m;
    if (lines[i] == ".TP" && std::regex_search(lines[i + 1], m, tag))
      options.insert(m[2].str()[0]);
  }
  return options;
}

// Option letters of the usage text the program prints when it is run
// without arguments: the lines that start with "-X".
std::set<char> usage_options(const std::string& usage) {
  std::set<char> options;
  std::istringstream in(usage);
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= 2 && line[0] == '-' &&
        isalnum(static_cast<unsigned char>(line[1])))
      options.insert(line[1]);
  return options;
}

std::string letters(const std::set<char>& set) {
  return std::string(set.begin(), set.end());
}

TEST(ManPagesTest, FormatWithoutWarnings) {
  std::string groff = image_find_tool("groff");
  if (groff.empty())
    GTEST_SKIP() << "groff is not installed (Debian package groff-base; "
                    "tools/install-deps installs it)";
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.file);
    std::string path = kManDir + "/" + page.file;
    ASSERT_FALSE(read_page(page).empty()) << "missing " << path;
    // -ww turns every warning on; -z formats without output, so whatever
    // groff prints is a warning or an error.
    std::string output;
    int status = image_run_command(
        "LC_ALL=C.UTF-8 " + image_shell_quote(groff) +
            " -ww -man -Tutf8 -z " + image_shell_quote(path),
        &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
  }
}

TEST(ManPagesTest, DocumentTheOptionsOfTheUsageText) {
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.file);
    std::string usage;
    // No arguments: every program prints its usage and exits with its
    // usage error's status.
    int status = image_run_command(
        image_shell_quote(program_path(page)) + " </dev/null", &usage);
    ASSERT_EQ(status, page.usage_status) << usage;
    ASSERT_NE(usage.find("sage"), std::string::npos) << usage;
    EXPECT_EQ(letters(documented_options(read_page(page))),
              letters(usage_options(usage)))
        << "options of the page (left) and of the usage text (right)\n"
        << usage;
  }
}

TEST(ManPagesTest, OrbelPageDescribesEveryCommandOfTheHelp) {
  const Page& page = kPages[0];
  image_temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  // An empty file system is all that help needs.
  std::string image = dir.path() + "/empty.img", output;
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd", 600, &output), 0)
      << output;
  int status = image_run_command(
      "printf 'help\\n' | " + image_shell_quote(program_path(page)) +
          " -u 0 " + image_shell_quote(image) + " 2>/dev/null",
      &output);
  ASSERT_EQ(status, 0) << output;

  size_t start = output.find("Selected commands available");
  ASSERT_NE(start, std::string::npos) << output;
  std::istringstream help(output.substr(start));
  std::string line;
  std::getline(help, line);
  std::vector<std::string> commands = {"help"};
  while (std::getline(help, line) && !line.empty())
    commands.push_back(line.substr(0, line.find_first_of(" \t")));
  ASSERT_GT(commands.size(), 3u) << output;

  // A command is described where a tag of the COMMANDS section (the line
  // after .TP or .TQ) names it in bold: ".B name", ".BI name ...", ".BR name ..." or "\fBname\fP".
  std::vector<std::string> lines = section_lines(read_page(page), "COMMANDS");
  for (const std::string& command : commands) {
    bool found = false;
    for (size_t i = 0; i + 1 < lines.size() && !found; i++) {
      if (lines[i] != ".TP" && lines[i] != ".TQ") continue;
      const std::string& tag = lines[i + 1];
      found = tag == ".B " + command ||
              tag.rfind(".BI " + command + " ", 0) == 0 ||
              tag.rfind(".BR " + command + " ", 0) == 0 ||
              tag.find("\\fB" + command + "\\fP") != std::string::npos;
    }
    EXPECT_TRUE(found) << "orbel.1 has no entry for the command " << command;
  }
}

}  // namespace
