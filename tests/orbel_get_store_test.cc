// How get stores what it copies, on images the library writes itself (so
// that the test chooses where entries and data lie): a tree on an image
// cut short is copied past the entries that cannot be read, files with
// unrecorded extents become sparse files, and a copy that is interrupted
// (Ctrl-C through the transfer's seam, or a signal to the program) or
// killed never leaves a part of a file under its name.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orbel/get.h"
#include "orbel/shell_state.h"
#include "support/image_tools.h"
#include "support/image_udf.h"
#include "support/write_fixture.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";

std::string text_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (image_read_file(path, &bytes) != 0) return "";
  return std::string(bytes.begin(), bytes.end());
}

// The names in directory `dir` (not "." and ".."); empty when it cannot
// be read.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

class OrbelGetStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    work_ = dir_.path() + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  }

  // Makes and mounts a writable mkudffs image of 8000 blocks; false (with
  // the reason in *why) when mkudffs is missing or the mount fails.
  bool make_volume(std::string* why) {
    return v_.make("--media-type=hd --udfrev=2.01", 2048, 8000, why) &&
           v_.mount(why);
  }

  // A file `name` in the root with `data`, written out at once.
  udf_node* add_file(const std::string& name,
                     const std::vector<uint8_t>& data) {
    udf_node* node = v_.create(name);
    EXPECT_NE(node, nullptr) << name;
    if (!node) return nullptr;
    EXPECT_EQ(v_.write(node, 0, data), 0) << name;
    EXPECT_EQ(v_.sync(), 0);
    return node;
  }

  // Runs `script` with /bin/sh in the work directory, `input` on its
  // standard input; ORBEL in it stands for the program with -u 0 on the
  // image.  Returns what the script printed and its status.
  program_run_result run_script(const std::string& input,
                                const std::string& script) {
    std::string orbel = image_shell_quote(kOrbel) + " -u 0 " +
                        image_shell_quote(v_.path);
    std::string cmd = script;
    for (size_t at; (at = cmd.find("ORBEL")) != std::string::npos;)
      cmd.replace(at, 5, orbel);
    program_run_options options;
    options.input = input;
    options.dir = work_;
    return program_run_shell(cmd, options);
  }

  // The exit status of a script in which a command fails: 1 where the
  // shell turns recorded failures into its status, else 0.
  int failure_status() {
    return run_script("get nothing\n", "ORBEL").status;
  }

  image_temp_dir dir_;
  std::string work_;
  WriteVolume v_;
};

// A tree on an image cut short in the middle of its file data, two of
// whose file entries are damaged: every file that can still be read is
// copied, each that cannot is reported and leaves nothing; ls lists what
// it can.
TEST_F(OrbelGetStoreTest, ATreeIsCopiedPastWhatCannotBeRead) {
  std::string why;
  if (!make_volume(&why)) GTEST_SKIP() << why;
  const int kFiles = 10;
  std::vector<udf_node*> nodes;
  for (int i = 0; i < kFiles; i++)
    nodes.push_back(add_file("f" + std::to_string(i), pattern(100000, i)));
  const std::string fs = v_.lv->mountpoints->mount_name;

  // Where each file's entry and data lie in the image.
  struct place {
    uint64_t entry_end = 0, data_end = 0;
  };
  std::vector<place> places;
  image_udf img;
  ASSERT_EQ(image_read_file(v_.path, &img.bytes), 0);
  ASSERT_TRUE(image_udf_open(&img, &why)) << why;
  for (udf_node* node : nodes) {
    walked_file w;
    ASSERT_TRUE(v_.walk(node, &w, &why)) << why;
    place p;
    p.entry_end =
        (uint64_t{img.part_start} + node->icb_locs.front().lb_num + 1) * 2048;
    for (const udf_ad& ad : w.extents)
      p.data_end = std::max<uint64_t>(
          p.data_end, (uint64_t{img.part_start} + ad.lb_num) * 2048 + ad.len);
    places.push_back(p);
  }
  v_.unmount();

  // The entries of f1 and f3 damaged (their tag checksums), and the image
  // cut in the middle of the data of the file whose data ends in the
  // middle of the image.
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(v_.path, &bytes), 0);
  const std::set<std::string> unlisted = {"f1", "f3"};
  for (int i : {1, 3}) bytes[places[i].entry_end - 2048 + 4] ^= 0x55;
  std::vector<uint64_t> ends;
  for (const place& p : places) ends.push_back(p.data_end);
  std::sort(ends.begin(), ends.end());
  const uint64_t cut = ends[kFiles / 2] - 50000;
  bytes.resize(cut);
  ASSERT_EQ(image_write_file(v_.path, bytes), 0);
  std::set<std::string> readable;
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f" + std::to_string(i);
    if (places[i].data_end <= cut && !unlisted.count(name))
      readable.insert(name);
  }
  // The fixture must show all three kinds: files to copy, entries that
  // cannot be read, files whose data ends early.
  ASSERT_GE(readable.size(), 2u);
  ASSERT_LT(readable.size() + unlisted.size(), size_t{kFiles});

  program_run_result r =
      run_script("get \"/" + fs + "\" t\nls \"/" + fs + "\"\n", "ORBEL");
  EXPECT_EQ(r.status, failure_status()) << r.err;
  EXPECT_EQ(names_in(work_ + "/t"), readable) << r.out << r.err;
  for (const std::string& name : readable) {
    std::vector<uint8_t> want = pattern(100000, std::stoi(name.substr(1)));
    EXPECT_TRUE(text_of(work_ + "/t/" + name) ==
                std::string(want.begin(), want.end()))
        << name;
  }
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f" + std::to_string(i);
    SCOPED_TRACE(name);
    // An entry that cannot be read is reported by the copy and by the
    // listing; a file whose data ends early fails and leaves nothing.
    if (!readable.count(name) && !unlisted.count(name)) {
      EXPECT_NE(r.err.find("t/" + name + " not stored : Bad address\n"),
                std::string::npos)
          << r.err;
    }
    if (unlisted.count(name)) {
      EXPECT_NE(r.err.find("Skipping /" + fs + "/" + name + " : "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("\n" + name + " : "), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("  " + name + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("  100000  " + name + "\n"), std::string::npos)
          << r.out;
    }
  }
}

// 100 GiB of extents that are not recorded around one recorded block, on
// an image of 16 MB, copied into a file system of 16 MiB: the copy is a
// sparse file of the whole size, the block in its place.
TEST_F(OrbelGetStoreTest, UnrecordedExtentsBecomeHoles) {
  std::string why;
  if (!make_volume(&why)) GTEST_SKIP() << why;
  std::string small = dir_.path() + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (image_run_command("unshare -m sh -c 'mount -t tmpfs -o size=16m tmpfs " +
                            image_shell_quote(small) + "'",
                        nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace for a small file system";

  const uint64_t kSize = uint64_t{100} << 30;
  const uint64_t kBlockAt = uint64_t{50} << 30;
  udf_node* node = v_.create("sparse");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(udf_truncate_node(node, kSize), 0);
  std::vector<uint8_t> block = pattern(2048, 7);
  ASSERT_EQ(v_.write(node, kBlockAt, block), 0);
  ASSERT_EQ(v_.sync(), 0);
  ASSERT_GE(node->extents.size(), 100u);
  const std::string fs = v_.lv->mountpoints->mount_name;
  v_.unmount();

  // The copy is looked at inside the namespace that holds it.
  std::string seen = dir_.path() + "/seen", got = dir_.path() + "/block",
              zero = dir_.path() + "/zero";
  program_run_result r = run_script(
      "get \"/" + fs + "/sparse\"\n",
      "unshare -m sh -c 'mount -t tmpfs -o size=16m tmpfs " +
          image_shell_quote(small) + " && cd " + image_shell_quote(small) +
          " && ORBEL; s=$?; stat -c \"%s %b\" sparse > " + seen +
          "; dd if=sparse of=" + got + " bs=2048 count=1 skip=" +
          std::to_string(kBlockAt / 2048) +
          " 2>/dev/null; dd if=sparse of=" + zero +
          " bs=2048 count=1 skip=1000 2>/dev/null; exit $s'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  unsigned long long size = 0, blocks = ~0ULL;
  ASSERT_EQ(sscanf(text_of(seen).c_str(), "%llu %llu", &size, &blocks), 2)
      << r.out << r.err;
  EXPECT_EQ(size, kSize);
  EXPECT_LT(blocks * 512, 1u << 20);
  EXPECT_EQ(text_of(got), std::string(block.begin(), block.end()));
  EXPECT_EQ(text_of(zero), std::string(2048, '\0'));
}

// Ctrl-C as the shell's handler reports it, arriving after the first
// piece of a file: the file is dropped (an earlier copy under its name
// stays), the flag is cleared, and an mget takes no further name.
TEST_F(OrbelGetStoreTest, CtrlCDropsThePartlyCopiedFileAndStopsTheCommand) {
  std::string why;
  if (!make_volume(&why)) GTEST_SKIP() << why;
  const std::vector<uint8_t> data = pattern(4 * SHELL_COPY_BUF_SIZE, 3);
  add_file("big", data);
  add_file("small", pattern(10, 4));
  const std::string fs = v_.lv->mountpoints->mount_name;

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(work_.c_str()), 0);
  std::string saved_curdir = curdir;
  udf_node* saved_node = curdir_node;
  curdir = "/" + fs;
  curdir_node = v_.root;
  static int pieces;
  shell_get_piece_hook = [](const std::string&, uint64_t) {
    if (++pieces == 1) shell_interrupted = 1;
  };

  struct Case {
    const char* what;
    bool earlier;  // an earlier copy of big is there
    bool mget;
  } cases[] = {
      {"get", false, false},
      {"get over an earlier copy", true, false},
      {"mget big small", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pieces = 0;
    if (c.earlier) {
      ASSERT_EQ(image_write_file(work_ + "/big", {'o', 'l', 'd'}), 0);
    }
    CaptureStdout();
    CaptureStderr();
    if (c.mget) {
      char big[] = "big", small[] = "small";
      char* names[] = {big, small};
      shell_mget(2, names);
    } else {
      shell_get(1, "big", "");
    }
    std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_EQ(shell_interrupted, 0);
    EXPECT_TRUE(shell_had_failure());
    EXPECT_EQ(pieces, 1);
    EXPECT_NE(out.find(" interrupted\n"), std::string::npos) << out;
    EXPECT_EQ(err, std::string(c.mget ? "mget" : "get") + " interrupted\n");
    // Nothing is left but an earlier copy, as it was.
    if (c.earlier) {
      EXPECT_EQ(names_in(work_), std::set<std::string>{"big"});
      EXPECT_EQ(text_of(work_ + "/big"), "old");
      ASSERT_EQ(unlink((work_ + "/big").c_str()), 0);
    } else {
      EXPECT_TRUE(names_in(work_).empty());
    }
    if (c.mget) {
      EXPECT_EQ(out.find("small"), std::string::npos) << out;
    }
  }

  // Without Ctrl-C the same copy is whole.
  shell_get_piece_hook = nullptr;
  CaptureStdout();
  shell_get(1, "big", "");
  GetCapturedStdout();
  EXPECT_TRUE(text_of(work_ + "/big") ==
              std::string(data.begin(), data.end()));

  curdir = saved_curdir;
  curdir_node = saved_node;
  ASSERT_EQ(chdir(cwd), 0);
}

// The program is stopped by a signal while it is about to finish a file:
// all of its data is in the temporary file, and it waits to print its
// last progress line into a full pipe.  Killed, it leaves an earlier copy
// under the name as it was, and in a directory it made nothing at all
// (the file has no name there until it is complete); interrupted (where
// the shell catches SIGINT), it also removes the temporary file and goes
// on to its end.
TEST_F(OrbelGetStoreTest, ASignalDuringACopyLeavesTheEarlierFile) {
  std::string why;
  if (!make_volume(&why)) GTEST_SKIP() << why;
  const uint64_t kSize = 1 << 20;
  add_file("big", pattern(kSize, 5));
  udf_node_attr dir_attr;
  dir_attr.mode = S_IFDIR | 0755;
  udf_node* d = nullptr;
  ASSERT_EQ(udf_create_directory(v_.root, "d", &dir_attr, &d), 0);
  udf_node_attr file_attr;
  file_attr.mode = S_IFREG | 0644;
  udf_node* in_d = nullptr;
  ASSERT_EQ(udf_create_file(d, "big", &file_attr, &in_d), 0);
  ASSERT_EQ(v_.write(in_d, 0, pattern(kSize, 6)), 0);
  ASSERT_EQ(v_.sync(), 0);
  const std::string fs = v_.lv->mountpoints->mount_name;
  v_.unmount();
  std::string input = dir_.path() + "/input";
  ASSERT_EQ(image_write_file(input, {}), 0);

  // Runs the program with `commands` and its output into a pipe of one
  // page, and returns the pipe's read end (-1 on failure) with its pid.
  auto start = [&](const std::string& commands, size_t fill, pid_t* pid) {
    std::vector<uint8_t> in(commands.begin(), commands.end());
    EXPECT_EQ(image_write_file(input, in), 0);
    int p[2];
    if (pipe(p) != 0) return -1;
    EXPECT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    std::string junk(fill, 'j');
    EXPECT_EQ(write(p[1], junk.data(), junk.size()),
              static_cast<ssize_t>(junk.size()));
    *pid = fork();
    if (*pid == 0) {
      int fd = open(input.c_str(), O_RDONLY);
      int err = open((dir_.path() + "/err").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || err < 0 || dup2(fd, 0) < 0 || dup2(p[1], 1) < 0 ||
          dup2(err, 2) < 0 || chdir(work_.c_str()) != 0)
        _exit(127);
      close(p[0]);
      execl(kOrbel.c_str(), "orbel", "-u", "0", v_.path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    return p[0];
  };
  auto drain = [](int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
  };

  // What the program prints up to its first prompt, which the pipe is
  // filled to leave less room after than a progress line takes.
  pid_t pid;
  int fd = start("", 0, &pid);
  ASSERT_GE(fd, 0);
  std::string out = drain(fd);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  size_t prompt = out.find("UDF> ");
  ASSERT_NE(prompt, std::string::npos);
  ASSERT_LT(prompt + 5 + 20, 4096u);
  const size_t fill = 4096 - (prompt + 5) - 20;

  {
    SCOPED_TRACE("killed in a directory it made");
    fd = start("get \"/" + fs + "/d\"\n", fill, &pid);
    ASSERT_GE(fd, 0);
    // Waits for the program's file under work/d to hold all the data.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool complete = false;
    for (int tries = 0; tries < 2000 && !complete; tries++) {
      for (const std::string& name : names_in(fds)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + name).c_str(), target,
                             sizeof(target) - 1);
        struct stat st;
        if (n > 0 &&
            std::string(target, static_cast<size_t>(n))
                    .rfind(work_ + "/d/", 0) == 0 &&
            stat((fds + "/" + name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == kSize)
          complete = true;
      }
      if (!complete)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(complete) << "no complete file";
    kill(pid, SIGKILL);
    drain(fd);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Where the file system cannot make a file without a name, a
    // temporary name is left, but not the file's own.
    int unnamed = open(work_.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed >= 0) {
      close(unnamed);
      EXPECT_TRUE(names_in(work_ + "/d").empty());
    } else {
      EXPECT_EQ(names_in(work_ + "/d").count("big"), 0u);
    }
    ASSERT_EQ(image_run_command("rm -rf " + image_shell_quote(work_ + "/d"),
                                nullptr),
              0);
  }

  for (int sig : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_EQ(image_write_file(work_ + "/big", {'o', 'l', 'd'}), 0);
    fd = start("get \"/" + fs + "/big\"\n", fill, &pid);
    ASSERT_GE(fd, 0);
    // Waits for the temporary file to hold all the data.
    std::string temporary;
    for (int tries = 0; tries < 2000 && temporary.empty(); tries++) {
      for (const std::string& name : names_in(work_)) {
        struct stat st;
        if (name != "big" &&
            stat((work_ + "/" + name).c_str(), &st) == 0 &&
            static_cast<uint64_t>(st.st_size) == kSize)
          temporary = name;
      }
      if (temporary.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(temporary.empty()) << "no complete temporary file";
    EXPECT_EQ(text_of(work_ + "/big"), "old");
    kill(pid, sig);
    out = drain(fd);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An earlier copy is never touched by a copy that did not end.
    EXPECT_EQ(text_of(work_ + "/big"), "old");
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
      for (const std::string& name : names_in(work_))
        if (name != "big") unlink((work_ + "/" + name).c_str());
      continue;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      GTEST_SKIP() << "this shell does not catch SIGINT";
    EXPECT_EQ(names_in(work_), std::set<std::string>{"big"});
    EXPECT_NE(out.find(" interrupted\n"), std::string::npos) << out;
    EXPECT_EQ(text_of(dir_.path() + "/err"), "get interrupted\n");
  }
}

// A tree is copied into directories this command makes, where nothing
// stands in a file's place unless another process put it there while the
// file was being copied: the rename at the end then finds it, and only a
// regular file is replaced; a link or a directory stays, the file is
// reported, and no temporary file is left.
TEST_F(OrbelGetStoreTest, AnEntryMadeInAFilesPlaceMeanwhileIsLookedAt) {
  std::string why;
  if (!make_volume(&why)) GTEST_SKIP() << why;
  udf_node_attr dir_attr;
  dir_attr.mode = S_IFDIR | 0755;
  udf_node* d = nullptr;
  ASSERT_EQ(udf_create_directory(v_.root, "d", &dir_attr, &d), 0);
  udf_node_attr file_attr;
  file_attr.mode = S_IFREG | 0644;
  udf_node* big = nullptr;
  ASSERT_EQ(udf_create_file(d, "big", &file_attr, &big), 0);
  const std::vector<uint8_t> data = pattern(2 * SHELL_COPY_BUF_SIZE, 6);
  ASSERT_EQ(v_.write(big, 0, data), 0);
  ASSERT_EQ(v_.sync(), 0);
  const std::string fs = v_.lv->mountpoints->mount_name;
  const std::string victim = dir_.path() + "/victim";
  ASSERT_EQ(image_write_file(victim, {'k', 'e', 'e', 'p'}), 0);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(work_.c_str()), 0);
  std::string saved_curdir = curdir;
  udf_node* saved_node = curdir_node;
  curdir = "/" + fs;
  curdir_node = v_.root;

  enum Kind { kLink, kDir, kFile };
  struct Case {
    const char* what;
    Kind kind;
    const char* error;  // null: the copy replaces it
  } cases[] = {
      {"symbolic link", kLink, "File exists"},
      {"directory", kDir, "Is a directory"},
      {"regular file", kFile, nullptr},
  };
  static Kind kind;
  static std::string victim_path;
  victim_path = victim;
  shell_get_piece_hook = [](const std::string& path, uint64_t done) {
    if (done != SHELL_COPY_BUF_SIZE || path != "d/big") return;
    if (kind == kLink) {
      EXPECT_EQ(symlink(victim_path.c_str(), "d/big"), 0);
    } else if (kind == kDir) {
      EXPECT_EQ(mkdir("d/big", 0755), 0);
    } else {
      EXPECT_EQ(image_write_file("d/big", {'o', 'l', 'd'}), 0);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kind = c.kind;
    ASSERT_EQ(image_run_command("rm -rf " + image_shell_quote(work_ + "/d"),
                                nullptr),
              0);
    CaptureStdout();
    CaptureStderr();
    shell_get(1, "d", "");
    std::string out = GetCapturedStdout(), err = GetCapturedStderr();
    EXPECT_EQ(names_in(work_ + "/d"), std::set<std::string>{"big"}) << err;
    struct stat st;
    ASSERT_EQ(lstat((work_ + "/d/big").c_str(), &st), 0);
    if (c.error) {
      EXPECT_EQ(err, std::string("While storing file d/big : ") + c.error +
                         "\nd/big not stored : " + c.error + "\n");
      EXPECT_NE(out.find(" failed\n"), std::string::npos) << out;
      EXPECT_EQ(S_ISLNK(st.st_mode), c.kind == kLink);
      EXPECT_EQ(S_ISDIR(st.st_mode), c.kind == kDir);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(text_of(work_ + "/d/big") ==
                  std::string(data.begin(), data.end()));
    }
    EXPECT_EQ(text_of(victim), "keep");
  }
  shell_get_piece_hook = nullptr;
  curdir = saved_curdir;
  curdir_node = saved_node;
  ASSERT_EQ(chdir(cwd), 0);
}

// Files in one directory with owners and groups that differ from file to
// file, copied into a directory whose set-group-ID bit gives new files
// its group: each file ends with its recorded owner and group, whichever
// of them the first file of the directory shared with what a new file
// gets.
TEST_F(OrbelGetStoreTest, EveryFileGetsItsRecordedOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  std::string why;
  if (!make_volume(&why)) GTEST_SKIP() << why;
  const gid_t kDirGroup = 4321;
  udf_node_attr dir_attr;
  dir_attr.mode = S_IFDIR | 0755;
  dir_attr.gid = kDirGroup;
  udf_node* d = nullptr;
  ASSERT_EQ(udf_create_directory(v_.root, "d", &dir_attr, &d), 0);
  struct Owner {
    const char* name;
    uid_t uid;
    gid_t gid;
  } owners[] = {
      {"a", 0, kDirGroup},     // what a new file gets
      {"b", 0, 0},             // the process's group, not the directory's
      {"c", 1234, kDirGroup},  // another owner only
      {"e", 1234, 5678},       // both differ
      {"f", 0, kDirGroup},
  };
  for (const Owner& o : owners) {
    udf_node_attr attr;
    attr.mode = S_IFREG | 0644;
    attr.uid = o.uid;
    attr.gid = o.gid;
    udf_node* node = nullptr;
    ASSERT_EQ(udf_create_file(d, o.name, &attr, &node), 0) << o.name;
    ASSERT_EQ(v_.write(node, 0, pattern(10, 1)), 0);
  }
  ASSERT_EQ(v_.sync(), 0);
  const std::string fs = v_.lv->mountpoints->mount_name;
  v_.unmount();

  const std::string t = work_ + "/t";
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(chown(t.c_str(), 0, kDirGroup), 0);
  ASSERT_EQ(chmod(t.c_str(), 02755), 0);
  program_run_result r = run_script("get \"/" + fs + "/d\" t\n", "ORBEL");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const Owner& o : owners) {
    struct stat st;
    ASSERT_EQ(stat((t + "/d/" + o.name).c_str(), &st), 0) << o.name;
    EXPECT_EQ(st.st_uid, o.uid) << o.name;
    EXPECT_EQ(st.st_gid, o.gid) << o.name;
  }
}

}  // namespace

namespace {

// The progress line of files of every shape of name and state, byte for
// byte as the shell has always printed it (no time has passed, so the
// rates are unknown; an estimate from before is shown).
TEST(ShellProgressTest, TheLineKeepsItsColumns) {
  const std::string long_name = "dir/" + std::string(50, 'x') + "/tail.bin";
  struct row {
    std::string path;
    uint64_t offset, size, estimate;
    std::string line;
  } rows[] = {
      {"a.txt", 0, 100, 0,
       "\ra.txt                                                    0 / "
       "         100 bytes (  0%)    --- KB/s (   --- KB/s) ETA ---"},
      {"a.txt", 0, 0, 0,
       "\ra.txt                                                    0 / "
       "           0 bytes    --- KB/s (   --- KB/s) ETA ---"},
      {long_name, 0, 1234567, 3723,
       "\r..." + long_name.substr(long_name.size() - 42) +
           "            0 /      1234567 bytes (  0%)    --- KB/s (   --- "
           "KB/s) ETA 01:02:03"},
      {"b", 0, 5, 360000 + 59,
       "\rb                                                        0 / "
       "           5 bytes (  0%)    --- KB/s (   --- KB/s) ETA 100:00:59"},
      // Done a millisecond after the start, the rates shown in units so
      // large that they read 0.
      {"c", 1000000, 1000000, 0,
       "\rc                                                  1000000 / "
       "     1000000 bytes (100%)      0 KB/s (     0 KB/s) ETA ---"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    shell_progress p;
    const bool done = r.offset > 0;
    // Ahead of the clock (nothing known yet), or a millisecond behind.
    const uint64_t now = shell_transfer_clock();
    p.start = p.last_time = done ? now - 1000 : now + 10000000;
    p.estimate = r.estimate;
    CaptureStdout();
    shell_print_progress(&p, r.path, r.offset, r.size,
                         done ? uint64_t{1} << 50 : 1000);
    fflush(stdout);
    EXPECT_EQ(GetCapturedStdout(), r.line);
  }
}

}  // namespace
