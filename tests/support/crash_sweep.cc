#include "support/crash_sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/dir_walk.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"

namespace {

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";

// Shell runs going at the same time.
constexpr unsigned kParallelRuns = 8;

// Directory levels a walk of a judged image descends at most: the script
// nests three, and a damaged directory must not lead anywhere deeper.
constexpr int kMaxDepth = 8;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads every file reachable from `dir`; the files read without error go
// to *files by path, the directories to *dirs.  Errors are allowed (an
// open image may hold entries whose node never reached the medium); a
// crash or a hang is not.
void walk(udf_node* dir, std::map<std::string, std::vector<uint8_t>>* files,
          std::set<std::string>* dirs) {
  for (const dir_walk_item& item : dir_walk(dir, kMaxDepth).items) {
    if (!item.node) continue;
    if (item.is_dir) {
      dirs->insert(item.path);
      continue;
    }
    std::vector<uint8_t> data;
    if (volume_read(item.node, &data) == 0)
      (*files)[item.path] = std::move(data);
  }
}

// The bytes of a local file; empty when it cannot be read.
std::vector<uint8_t> local_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (image_read_file(path, &bytes)) bytes.clear();
  return bytes;
}

// 7-Zip's verdict on an image: its exit status and the lines it gives
// under ERRORS: and WARNINGS: (so two verdicts compare without the
// sizes and times around them).
struct sevenzip_test {
  int status = -1;
  std::string complaints;
};
sevenzip_test sevenzip_check(const std::string& image) {
  sevenzip_test t;
  std::string out;
  t.status = image_run_command(image_shell_quote(image_find_tool("7zz")) +
                                   " t " + image_shell_quote(image),
                               &out);
  std::istringstream lines(out);
  std::set<std::string> seen;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "ERRORS:" || line == "WARNINGS:") {
      inside = true;
      continue;
    }
    if (line.empty() || line == "--" || line.find(" = ") != std::string::npos)
      inside = false;
    else if (inside && seen.insert(line).second)
      t.complaints += line + "\n";
  }
  return t;
}

// A file of the file set: the first `length` bytes of a local file.
struct set_file {
  std::string source;
  uint64_t length = UINT64_MAX;
};
// The files of the file set by path, and those removed from it.
struct file_set {
  std::map<std::string, set_file> files;
  std::set<std::string> gone;
};

// Changes `set` as `step` does.
void apply(const crash_step& step, file_set* set) {
  for (const auto& [path, source] : step.stores) {
    set->files[path] = set_file{source};
    set->gone.erase(path);
  }
  for (const std::string& path : step.removes) {
    set->files.erase(path);
    set->gone.insert(path);
  }
  for (const auto& [from, to] : step.renames) {
    auto it = set->files.find(from);
    if (it == set->files.end()) continue;
    set->files[to] = it->second;
    set->files.erase(from);
    set->gone.insert(from);
    set->gone.erase(to);
  }
  for (const auto& [path, length] : step.truncates) {
    auto it = set->files.find(path);
    if (it != set->files.end())
      it->second.length = std::min(it->second.length, length);
  }
}

}  // namespace

struct crash_sweep::shell_run {
  uint64_t kill_at = 0;
  std::string dir;
  program_process process;
  bool started = false;
};

bool crash_sweep::prepare(const crash_config& config, std::string* why) {
  config_ = config;
  if (dir_.path().empty()) {
    *why = "no temporary directory";
    return false;
  }
  root_ = dir_.path();
  if (image_find_tool("7zz").empty() || image_find_tool("udfinfo").empty()) {
    *why = "7zz or udfinfo missing";
    return false;
  }

  image_ = root_ + "/base.img";
  std::string log;
  std::string bs = std::to_string(config.block_size);
  int status;
  if (config.mekstow) {
    status = image_make_mekstow(image_, "-L vol -b " + bs, config.blocks, &log);
  } else {
    if (image_find_tool("mkudffs").empty()) {
      *why = "mkudffs missing";
      return false;
    }
    status = image_make_mkudffs(image_, "--media-type=hd --blocksize=" + bs,
                                config.blocks, &log);
  }
  if (status != 0) {
    *why = "making the image failed: " + log;
    return false;
  }

  // The local tree: files of no byte, one byte, one block, several blocks
  // and a few hundred KiB, in nested directories; a second tree like it
  // with other bytes; single files.
  const uint32_t b = config.block_size;
  struct local_file {
    std::string path;
    size_t size;
  };
  // The free space of the image as made, for the filler of the tight
  // script.
  uint64_t room = 0;
  if (config.script == CRASH_SCRIPT_REPLACE_TIGHT) {
    test_volume made;
    if (made.mount(image_, 0, static_cast<int>(config.block_size))) {
      *why = "the image does not mount: " + made.log;
      return false;
    }
    room = made.lv->free_space;
  }
  // The tight script's files: v of 600 KiB and 500 KiB in turn, with 200
  // KiB left beside it (and a little for the entries and the reserve).
  const size_t tight_big = 600 * 1024 + 3, tight_small = 500 * 1024 + 5;
  const size_t tight_left = 200 * 1024 + 64 * 1024;
  if (config.script == CRASH_SCRIPT_REPLACE_TIGHT &&
      room < tight_big + tight_left + 3 * b + 65536) {
    *why = "the image is too small for the tight script";
    return false;
  }
  std::vector<local_file> files;
  if (config.script == CRASH_SCRIPT_REPLACE) {
    files = {{"r1/v", 300 * 1024 + 3}, {"r1/w", 5 * b + 7},
             {"r2/v", 500 * 1024 + 7}, {"r3/v", 2 * b + 1},
             {"r3/w", 200 * 1024 + 5}, {"r4/v", 1}};
  } else if (config.script == CRASH_SCRIPT_REPLACE_TIGHT) {
    files = {{"t1/v", tight_big}, {"t2/v", tight_small}, {"keep", 3 * b},
             {"fill", static_cast<size_t>(room - tight_big - tight_left -
                                          3 * b)}};
  } else {
    files = {
      {"tree/empty", 0},
      {"tree/one", 1},
      {"tree/block", b},
      {"tree/sub/several", 5 * b + 7},
      {"tree/sub/deeper/big", 300 * 1024 + 3},
      {"tree2/empty", 0},
      {"tree2/one", 1},
      {"tree2/block", b},
      {"tree2/sub/several", 3 * b + 1},
      {"tree2/sub/deeper/big", 200 * 1024 + 5},
      {"lone", 2 * b + 100},
      {"m1", 100},
      {"m2", 4 * b},
    };
    // A directory of small files, whose entries need several blocks and
    // whose contents fit in their entries.
    for (int i = 0; i < 24; i++) {
      char name[16];
      snprintf(name, sizeof name, "many/f%02d", i);
      files.push_back({name, static_cast<size_t>(i * 37 % 200 + 1)});
    }
  }
  uint32_t seed = 1;
  for (const local_file& f : files) {
    std::filesystem::path p = root_ + "/" + f.path;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (image_write_file(p.string(), volume_pattern(f.size, seed++))) {
      *why = "cannot write " + p.string();
      return false;
    }
  }

  // The file set's directory name under the shell's root.
  std::string out;
  fileset_ = image_fileset_name(image_, root_, "-b " + bs, &out);
  if (fileset_.empty()) {
    *why = "the shell lists no file set: " + out;
    return false;
  }

  auto tree = [&](const std::string& top) {
    std::map<std::string, std::string> m;
    for (const local_file& f : files)
      if (f.path.compare(0, top.size() + 1, top + "/") == 0)
        m[f.path] = root_ + "/" + f.path;
    return m;
  };
  auto one = [&](const std::string& remote, const std::string& local) {
    return std::map<std::string, std::string>{{remote, root_ + "/" + local}};
  };
  auto both = [](std::map<std::string, std::string> a,
                 const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  auto step = [](const std::string& line) {
    crash_step s;
    s.line = line;
    return s;
  };
  auto store = [&](const std::string& line,
                   const std::map<std::string, std::string>& files) {
    crash_step s = step(line);
    s.stores = files;
    return s;
  };
  auto remove = [&](const std::string& line, const std::string& file) {
    crash_step s = step(line);
    s.removes = {file};
    return s;
  };
  auto rename = [&](const std::string& from, const std::string& to) {
    crash_step s = step("mv " + from + " " + to);
    s.renames[from] = to;
    return s;
  };
  auto cut = [&](const std::string& file, uint64_t length) {
    crash_step s = step("trunc " + file + " " + std::to_string(length));
    s.truncates[file] = length;
    return s;
  };
  auto sync = [&](const std::string& line = "sync") {
    crash_step s = step(line);
    s.syncs = true;
    return s;
  };
  auto over = [&](const std::string& line, const std::string& remote,
                  const std::string& local) {
    crash_step s = store(line, one(remote, local));
    s.may_give_up = {remote};
    return s;
  };
  if (config.script == CRASH_SCRIPT_REPLACE) {
    steps_ = {
        step("cd \"" + fileset_ + "\""),
        store("put r1/v", one("v", "r1/v")),
        store("put r1/w", one("w", "r1/w")),
        sync(),
        store("put r2/v", one("v", "r2/v")),
        sync(),
        store("mput r3/v r3/w", both(one("v", "r3/v"), one("w", "r3/w"))),
        sync(),
        store("put r4/v", one("v", "r4/v")),
        sync(),
        store("put r1/w", one("w", "r1/w")),
    };
  } else if (config.script == CRASH_SCRIPT_REPLACE_TIGHT) {
    steps_ = {
        step("cd \"" + fileset_ + "\""),
        store("put fill", one("fill", "fill")),
        sync(),
        store("put keep", one("keep", "keep")),
        sync(),
        store("put t1/v", one("v", "t1/v")),
        sync(),
        over("put t2/v", "v", "t2/v"),
        sync(),
        over("put t1/v", "v", "t1/v"),
    };
  } else {
    steps_ = {
      step("cd \"" + fileset_ + "\""),
      store("put tree", tree("tree")),
      sync(),
      store("put tree2", tree("tree2")),
      store("put lone", one("lone", "lone")),
      store("put many", tree("many")),
      sync(),
      store("mput m1 m2", both(one("m1", "m1"), one("m2", "m2"))),
      remove("rm tree/sub/several", "tree/sub/several"),
      sync(),
      store("put m2 lone", one("lone", "m2")),
      rename("many/f03", "many/renamed"),
      cut("tree2/sub/several", 100),
      remove("rm tree2/sub/deeper", "tree2/sub/deeper/big"),
      sync(),
      rename("m1", "m1b"),
      store("put tree/sub/deeper/big big2", one("big2", "tree/sub/deeper/big")),
    };
  }
  for (uint32_t i = 0; i < config.extra_syncs; i++) {
    std::string name = "c" + std::to_string(i);
    steps_.push_back(store("put m2 " + name, one(name, "m2")));
    steps_.push_back(sync());
  }
  steps_.push_back(sync("quit"));
  std::string text;
  for (const crash_step& s : steps_) text += s.line + "\n";
  if (image_write_file(root_ + "/script",
                       std::vector<uint8_t>(text.begin(), text.end()))) {
    *why = "cannot write the script";
    return false;
  }

  // What 7-Zip says of the image as made, the measure for every closed
  // image later (mekstow's images draw complaints of their own).
  sevenzip_test made = sevenzip_check(image_);
  baseline_7z_status_ = made.status;
  baseline_7z_complaints_ = made.complaints;
  return true;
}

bool crash_sweep::start(uint64_t kill_at, const std::string& dir,
                        program_process* process) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::copy_file(image_, dir + "/img",
                                  std::filesystem::copy_options::overwrite_existing,
                                  ec))
    return false;
  std::string image = dir + "/img";
  program_run_options options;
  options.input_file = root_ + "/script";
  options.dir = root_;
  options.env = {"LD_PRELOAD=" + program_preload(KILL_PRELOAD_PATH),
                 "UDF_KILL_IMAGE=" + image, "UDF_KILL_LOG=" + dir + "/log",
                 "UDF_KILL_AT=" + std::to_string(kill_at)};
  if (config_.torn_sector)
    options.env.push_back("UDF_KILL_TORN=" +
                          std::to_string(config_.torn_sector));
  return process->start({kOrbel, "-W", "-u", "0", "-b",
                         std::to_string(config_.block_size), image},
                        options) == 0;
}

uint64_t crash_sweep::dry_run_writes(crash_verdict* verdict) {
  *verdict = run({0}).front();
  return verdict->problems.empty() ? verdict->writes : 0;
}

std::vector<crash_verdict> crash_sweep::run(
    const std::vector<uint64_t>& kill_points) {
  std::vector<crash_verdict> verdicts;
  for (size_t first = 0; first < kill_points.size(); first += kParallelRuns) {
    size_t end = std::min(kill_points.size(), first + kParallelRuns);
    std::vector<shell_run> runs(end - first);
    for (size_t i = first; i < end; i++) {
      shell_run& r = runs[i - first];
      r.kill_at = kill_points[i];
      r.dir = root_ + "/run" + std::to_string(i);
      r.started = start(r.kill_at, r.dir, &r.process);
    }
    for (shell_run& r : runs) {
      crash_verdict v;
      if (!r.started) {
        v.kill_at = r.kill_at;
        v.problems.push_back("the shell could not be started");
      } else {
        v = judge(r.kill_at, r.dir, r.process.wait());
      }
      std::error_code ec;
      if (v.problems.empty()) std::filesystem::remove_all(r.dir, ec);
      verdicts.push_back(std::move(v));
    }
  }
  return verdicts;
}

crash_verdict crash_sweep::judge(uint64_t kill_at, const std::string& dir,
                                 const program_run_result& shell) {
  crash_verdict v;
  v.kill_at = kill_at;
  auto problem = [&](const std::string& text) { v.problems.push_back(text); };

  // Which lines had run to their end, and how many writes each left.
  std::vector<uint64_t> input_writes;  // by input line
  bool exited = false;
  uint64_t exit_writes = 0;
  std::istringstream log(slurp(dir + "/log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string what;
    uint64_t a = 0, b = 0;
    words >> what >> a;
    if (what == "input" && words >> b && a == input_writes.size())
      input_writes.push_back(b);
    else if ((what == "kill" || what == "torn") && a == kill_at)
      v.killed = true, v.torn = what == "torn";
    else if (what == "exit")
      exited = true, exit_writes = a;
  }
  if (v.killed) {
    if (shell.signal != SIGKILL)
      problem("the kill was logged but the shell did not die of it");
  } else if (!exited || shell.status != 0) {
    problem("the shell failed or crashed: " + shell.err);
    return v;
  }
  if (input_writes.empty()) {
    problem("the shell read no line");
    return v;
  }
  v.writes = v.killed ? kill_at - 1 : exit_writes;

  // Lines before `done` had ended; the one at `done` was under way.
  size_t done = v.killed ? input_writes.size() - 1 : steps_.size();
  int synced = -1;  // the last sync (or quit) that had ended
  for (size_t i = 0; i < done && i < steps_.size(); i++)
    if (steps_[i].syncs) synced = static_cast<int>(i);
  uint64_t synced_writes =
      synced < 0 ? input_writes[0]
      : static_cast<size_t>(synced) + 1 < input_writes.size()
          ? input_writes[synced + 1]
          : exit_writes;
  bool changed = v.writes > synced_writes;

  test_volume mounted;
  std::string image = dir + "/img";
  int error = mounted.mount(image, UDF_MNT_RDONLY,
                            static_cast<int>(config_.block_size));
  if (error) {
    problem("the image does not mount (" + std::string(strerror(error)) +
            "): " + mounted.log);
    return v;
  }
  v.mounted = true;
  v.closed = mounted.lv->integrity == UDF_INTEGRITY_CLOSED;
  // What the library says about damaged entries of an open image is not
  // looked at; what it reads is.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  // The sync that vouches for the image: the last one ended, or one under
  // way that got as far as its closed integrity descriptor.
  int vouch = synced;
  // Opening the integrity writes the terminator that its LVID then goes
  // over: an image killed between the two is unchanged and still closed.
  bool opening = v.writes == synced_writes + 1;
  if (changed && v.closed && !opening) {
    if (done < steps_.size() && steps_[done].syncs)
      vouch = static_cast<int>(done);
    else
      problem("closed although \"" + steps_[done].line +
              "\" was changing the volume");
  }
  if (!changed && !v.closed)
    problem("open although nothing was written since the last sync");

  // The file set as the lines before the vouching sync left it, and as
  // it would be if every line since (the one under way included) had
  // reached the medium.
  file_set expected, after;
  for (int i = 0; i < vouch; i++) apply(steps_[i], &expected);
  after = expected;
  std::map<std::string, std::string> renaming;  // old path -> new path
  std::set<std::string> giving_up;  // stored over, perhaps given up
  for (size_t i = vouch < 0 ? 0 : vouch; i <= done && i < steps_.size();
       i++) {
    apply(steps_[i], &after);
    renaming.insert(steps_[i].renames.begin(), steps_[i].renames.end());
    giving_up.insert(steps_[i].may_give_up.begin(),
                     steps_[i].may_give_up.end());
  }
  // The bytes of `path` in `set`, or nullptr when it holds no such file.
  std::map<std::string, std::vector<uint8_t>> contents;
  auto bytes_in = [&](const file_set& set,
                      const std::string& path) -> const std::vector<uint8_t>* {
    auto it = set.files.find(path);
    if (it == set.files.end()) return nullptr;
    std::string key = it->second.source + "\n" +
                      std::to_string(it->second.length);
    if (!contents.count(key)) {
      std::vector<uint8_t> b = local_bytes(it->second.source);
      if (b.size() > it->second.length) b.resize(it->second.length);
      contents[key] = std::move(b);
    }
    return &contents[key];
  };
  // Reads `path` from the image: 0 with *data, or the error.
  auto read = [&](const std::string& path, std::vector<uint8_t>* data) {
    udf_node* node = nullptr;
    int e = volume_lookup(mounted.root, path, &node);
    return e ? e : volume_read(node, data);
  };

  for (const auto& [path, file] : expected.files) {
    v.files_checked++;
    const std::vector<uint8_t>* before = bytes_in(expected, path);
    const std::vector<uint8_t>* later = bytes_in(after, path);
    const bool replacing = later && *later != *before;
    std::vector<uint8_t> data;
    error = read(path, &data);
    if (error == ENOENT && giving_up.count(path)) {
      // Given up for its room by a store that was under way.
      v.given_up++;
      continue;
    }
    if (error == ENOENT && !later) {
      // Removed or renamed since: a renamed file must be under its new
      // name then.
      auto to = renaming.find(path);
      if (to == renaming.end()) continue;
      error = read(to->second, &data);
      if (!error && data == *before) continue;
      v.files_lost++;
      problem("synced file " + path + " is under neither name");
      continue;
    }
    if (error) {
      v.files_lost++;
      problem("synced file " + path + " cannot be read: " + strerror(error));
    } else if (data != *before && !(later && data == *later)) {
      v.files_lost++;
      problem("synced file " + path + " holds other bytes");
    } else if (replacing) {
      (data == *before ? v.replaced_old : v.replaced_new)++;
    }
  }
  for (const std::string& path : expected.gone) {
    v.files_checked++;
    udf_node* node = nullptr;
    if (volume_lookup(mounted.root, path, &node) != ENOENT) {
      v.files_lost++;
      problem("file " + path + " removed before a sync is still there");
    }
  }
  std::map<std::string, std::vector<uint8_t>> found;
  std::set<std::string> found_dirs;
  walk(mounted.root, &found, &found_dirs);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  mounted.dismount();

  // Asked for a writable mount, the library keeps an open volume
  // read-only (and says so): nothing may be written over what the crash
  // left until it has been looked at.
  if (!v.closed) {
    error = mounted.mount(image, 0, static_cast<int>(config_.block_size));
    if (error || mounted.lv->writable ||
        mounted.log.find("marked read-only due to open logical volume") ==
            std::string::npos)
      problem("an open image mounts writable: " + mounted.log);
    mounted.dismount();
  }

  // udfinfo reads the integrity as we do, open or closed.
  image_udfinfo_report info = image_udfinfo(image);
  if (info.status != 0 ||
      info["integrity"] != (v.closed ? "closed" : "opened")) {
    v.tool_failures++;
    problem(std::string("udfinfo does not find it ") +
            (v.closed ? "closed: " : "open: ") + info.text);
  }
  // The newest LVID counts the files and directories (the root too) of
  // the file set it vouches for: a closed one those on the image, an open
  // one those of the last sync, when it was written.  A reader that ends
  // on a stale LVID finds other counts.
  size_t want_files = found.size(), want_dirs = found_dirs.size() + 1;
  if (!v.closed) {
    std::set<std::string> parents;
    for (const auto& [path, file] : expected.files)
      for (size_t at = path.find('/'); at != std::string::npos;
           at = path.find('/', at + 1))
        parents.insert(path.substr(0, at));
    want_files = expected.files.size();
    want_dirs = parents.size() + 1;
  }
  auto value = [&](const std::string& key) { return info[key]; };
  if (value("numfiles") != std::to_string(want_files) ||
      value("numdirs") != std::to_string(want_dirs)) {
    v.tool_failures++;
    problem("the integrity descriptor counts " + value("numfiles") +
            " files and " + value("numdirs") + " directories, not " +
            std::to_string(want_files) + " and " +
            std::to_string(want_dirs));
  }
  if (!v.closed) return v;

  // A closed image claims to be whole: exactly the vouched-for files, and
  // the independent readers agree.
  auto compare = [&](const std::map<std::string, std::vector<uint8_t>>& files,
                     const std::string& who) -> bool {
    bool same = files.size() == expected.files.size();
    for (const auto& [path, file] : expected.files) {
      auto it = files.find(path);
      same = same && it != files.end() && it->second == *bytes_in(expected, path);
    }
    if (!same)
      problem(who + " finds other files than the " +
              std::to_string(expected.files.size()) + " synced (" +
              std::to_string(files.size()) + " found)");
    return same;
  };
  compare(found, "the library");

  sevenzip_test t = sevenzip_check(image);
  std::map<std::string, std::vector<uint8_t>> extracted;
  std::vector<std::string> dirs;
  std::string sevenzip_log;
  int x = sevenzip_extract(image, dir, &extracted, &dirs, &sevenzip_log);
  // What 7-Zip says of the image as made, or nothing at all: mekstow's
  // complaint about the space after its last structure goes once files
  // fill that space.
  const bool clean = t.status == 0 && t.complaints.empty() && x == 0;
  if (!clean && (t.status != baseline_7z_status_ ||
                 t.complaints != baseline_7z_complaints_ ||
                 x != baseline_7z_status_)) {
    v.tool_failures++;
    problem("7-Zip's test gives " + std::to_string(t.status) + " (" +
            t.complaints + "), its extraction " + std::to_string(x) +
            "; the image as made gave " + std::to_string(baseline_7z_status_) +
            " (" + baseline_7z_complaints_ + ")");
  } else if (!compare(extracted, "7-Zip")) {
    v.tool_failures++;
  }
  return v;
}
