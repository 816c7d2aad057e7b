// Fault sweeps under the real I/O, SQLite's way: the nth physical sector
// read or written fails (once, or from then on for good), for n = 1, 2,
// ... until a run completes without reaching the fault.  Each run works
// on a fresh copy of a small image and does what the shell's commands do:
// mount, walk and read every file (get); create and write files (put);
// overwrite, truncate, remove and rename; store over a file with the
// shell's put; sync; dismount.  After each run
// nothing has crashed, every operation that failed was reported (a fault
// the library works around, such as an anchor or a descriptor sequence
// it reads elsewhere, needs no message), nothing read without an error
// holds other bytes, and the image mounts again without faults: read-only
// and reported so when its integrity stayed open, with every file that a
// successful sync (or a closed integrity) vouches for intact byte for
// byte, and a closed volume takes one more file without harm to the rest.
//
// Each sweep prints one summary line ("fault sweep: <scenario>: N runs,
// F faults hit, O left open, 0 crashes, all remounts good", or the count
// of bad runs); a crash ends the process before its line, which
// tools/fault-sweep-report (one process per test) counts as such.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbel/put.h"
#include "orbel/shell_state.h"
#include "support/dir_walk.h"
#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "support/write_fixture.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/mount/udf_sync.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/cache/udf_writeback.h"
#include "udf/volume/udf_volume.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A sweep gives up (and fails) when a scenario still reaches its fault
// after this many sectors: the scenarios here transfer far fewer.
constexpr uint64_t SWEEP_MAX_N = 4000;

using file_map = std::map<std::string, std::vector<uint8_t>>;

// What one walk of a mounted tree found: the bytes of every file read
// without error, and the errors met (listing, lookup or read).
struct tree_walk {
  file_map files;
  int errors = 0;
};

// Reads the whole of node in pieces, as get does.
int read_whole(udf_node* node, std::vector<uint8_t>* data) {
  data->assign(node->attr.size, 0);
  for (uint64_t pos = 0; pos < data->size();) {
    uint64_t n = std::min<uint64_t>(16384, data->size() - pos);
    udf_iovec iov{data->data() + pos, static_cast<size_t>(n)};
    udf_uio uio;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = pos;
    uio.uio_resid = n;
    uio.uio_rw = UDF_UIO_READ;
    int error = udf_read_file_part(node, "test data", UDF_C_USERDATA, &uio);
    if (error) return error;
    if (uio.uio_resid != 0) return EIO;
    pos += n;
  }
  return 0;
}

// Walks the tree below `dir` (eight levels at most), reading every file.
void walk_tree(udf_node* dir, tree_walk* walk) {
  dir_walk_tree tree = dir_walk(dir, 8);
  walk->errors += static_cast<int>(tree.list_errors.size());
  for (const dir_walk_item& item : tree.items) {
    if (!item.node) {
      walk->errors++;
      continue;
    }
    if (item.is_dir) continue;
    std::vector<uint8_t> data;
    if (read_whole(item.node, &data))
      walk->errors++;
    else
      walk->files[item.path] = std::move(data);
  }
}

// Runs fn with stdout and stderr captured; stderr is added to *err.
template <typename Fn>
auto captured(std::string* err, Fn fn) {
  CaptureStdout();
  CaptureStderr();
  auto result = fn();
  GetCapturedStdout();
  *err += GetCapturedStderr();
  return result;
}

// The result of one sweep, printed as its summary line.
struct sweep_tally {
  std::string name;
  int runs = 0;
  int faults = 0;  // runs in which the fault fired
  int open = 0;    // remounts that found the integrity open
  int bad = 0;     // runs with a failed check

  void print() const {
    printf("fault sweep: %s: %d runs, %d faults hit, %d left open, "
           "0 crashes, %s\n",
           name.c_str(), runs, faults, open,
           bad ? (std::to_string(bad) + " bad remounts").c_str()
               : "all remounts good");
    fflush(stdout);
  }
};

class FaultSweep : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  }
  void TearDown() override {
    dismount();
    udf_verbose = saved_verbose_;
  }

  // Dismounts v_.  A disc on which anchors were found but no volume set
  // formed (its descriptor sequences could not be read) is named by
  // nothing the library keeps after its close, which leaves the disc
  // record and its sessions to the caller; they are freed here.
  void dismount() {
    udf_discinfo* disc = v_.disc;
    bool orphan = disc && disc->sessions;
    for (udf_volumeset* set = udf_default_lists()->volumesets; set && orphan;
         set = set->next)
      for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get())
        if (p->session && p->session->disc == disc) orphan = false;
    v_.dismount();
    if (!orphan) return;
    while (udf_session* s = disc->sessions) {
      disc->sessions = s->next_session;
      delete s;
    }
    delete disc;
  }

  // A new mkudffs image of `blocks` 2048-byte blocks, its bytes.
  std::vector<uint8_t> mkudffs_image(uint64_t blocks = 3000) {
    std::string path = dir_.path() + "/base" + std::to_string(serial_++);
    std::string log;
    std::vector<uint8_t> bytes;
    EXPECT_EQ(image_make_mkudffs(path, "--media-type=hd --blocksize=2048",
                                 blocks, &log),
              0)
        << log;
    EXPECT_EQ(image_read_file(path, &bytes), 0);
    return bytes;
  }
  // A fresh image file holding `bytes`.
  std::string fresh(const std::vector<uint8_t>& bytes) {
    std::string path = dir_.path() + "/run.img";
    EXPECT_EQ(image_write_file(path, bytes), 0);
    return path;
  }
  int put(udf_node* dir, const std::string& name,
          const std::vector<uint8_t>& data) {
    udf_node* f = nullptr;
    int error = udf_create_file(dir, name.c_str(), nullptr, &f);
    if (!error) error = udf_truncate_node(f, 0);
    // In two pieces, as put's buffer hands them over.
    size_t half = data.size() / 2;
    for (size_t at : {size_t{0}, half}) {
      if (error) break;
      size_t end = at == 0 ? half : data.size();
      if (end == at) continue;
      udf_iovec iov{const_cast<uint8_t*>(data.data()) + at, end - at};
      udf_uio uio;
      uio.uio_iov = &iov;
      uio.uio_iovcnt = 1;
      uio.uio_offset = at;
      uio.uio_resid = end - at;
      uio.uio_rw = UDF_UIO_WRITE;
      error = udf_write_file_part(f, name.c_str(), UDF_C_USERDATA, &uio);
    }
    return error;
  }
  // Mounts the image of `bytes`, puts `files` (paths; "d/x" makes d
  // first), syncs and dismounts: a base image written by our writer.
  std::vector<uint8_t> populated(const std::vector<uint8_t>& bytes,
                                 const file_map& files) {
    std::string path = fresh(bytes);
    EXPECT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
    std::string err;
    for (const auto& [name, data] : files) {
      udf_node* dir = v_.root;
      std::string leaf = name;
      size_t slash = name.find('/');
      if (slash != std::string::npos) {
        std::string d = name.substr(0, slash);
        leaf = name.substr(slash + 1);
        if (volume_lookup(v_.root, d, &dir) != 0) {
          EXPECT_EQ(captured(&err,
                             [&] {
                               return udf_create_directory(v_.root, d.c_str(),
                                                           nullptr, &dir);
                             }),
                    0);
        }
      }
      EXPECT_EQ(captured(&err,
                         [&, &data = data] { return put(dir, leaf, data); }),
                0)
          << name << err;
    }
    dismount();
    std::vector<uint8_t> out;
    EXPECT_EQ(image_read_file(path, &out), 0);
    return out;
  }

  // Mounts `path` without faults and checks what a remount after a run
  // must show: the volume mounts; an open integrity is reported and
  // leaves the volume read-only, a closed one writable.  Reads the files
  // named in `wanted` by looking their paths up, as get does, into *got,
  // and walks the whole tree into *walk.  Returns false when a check
  // failed.
  bool remount(const std::string& path, bool* open,
               const std::set<std::string>& wanted, file_map* got,
               tree_walk* walk) {
    int error = v_.mount(path, 0, 2048);
    EXPECT_EQ(error, 0) << v_.log;
    if (error) {
      dismount();
      return false;
    }
    bool good = true;
    *open = v_.lv->integrity == 0;
    if (*open) {
      good = v_.log.find("marked read-only due to open logical volume") !=
                 std::string::npos &&
             !v_.lv->writable;
      EXPECT_TRUE(good) << v_.log;
    } else {
      EXPECT_TRUE(v_.lv->writable) << v_.log;
      good = v_.lv->writable;
    }
    std::string err;
    captured(&err, [&] {
      for (const std::string& name : wanted) {
        udf_node* node = nullptr;
        std::vector<uint8_t> data;
        if (volume_lookup(v_.root, name, &node) == 0 &&
            read_whole(node, &data) == 0)
          (*got)[name] = std::move(data);
      }
      walk_tree(v_.root, walk);
      return 0;
    });
    dismount();
    return good;
  }

  // On a volume the remount found closed: puts one more file (of
  // `more_bytes`), dismounts, mounts again and checks that `want` and the
  // new file are intact.  The space bitmaps that the closed volume
  // recorded hand out blocks no file holds.  Returns false when a check
  // failed.
  bool writes_on(const std::string& path, const file_map& want,
                 size_t more_bytes = 100000) {
    int error = v_.mount(path, 0, 2048);
    EXPECT_EQ(error, 0) << v_.log;
    if (error) {
      dismount();
      return false;
    }
    std::string err;
    const std::vector<uint8_t> more = volume_pattern(more_bytes, 99);
    error = captured(&err, [&] { return put(v_.root, "more", more); });
    EXPECT_EQ(error, 0) << err;
    dismount();
    error = v_.mount(path, 0, 2048);
    EXPECT_EQ(error, 0) << v_.log;
    bool good = error == 0;
    file_map all = want;
    all["more"] = more;
    if (good) {
      captured(&err, [&] {
        for (const auto& [name, data] : all) {
          udf_node* node = nullptr;
          std::vector<uint8_t> got;
          bool same = volume_lookup(v_.root, name, &node) == 0 &&
                      read_whole(node, &got) == 0 && got == data;
          EXPECT_TRUE(same) << name << " after one more put";
          good = good && same;
        }
        return 0;
      });
    }
    dismount();
    return good;
  }

  // Runs `run(faults, &fired)` for n = 1, 2, ... with the nth sector in
  // `dir` failing in `mode`, until a run does not reach its fault.  `run`
  // sets whether the fault fired and returns false when a check failed.
  void sweep(sweep_tally* tally, udf_fault_dir dir, udf_fault_mode mode,
             const std::function<bool(udf_fault_injector&, bool*)>& run) {
    for (uint64_t n = 1;; n++) {
      ASSERT_LE(n, SWEEP_MAX_N) << tally->name << " still hits its fault";
      SCOPED_TRACE(tally->name + ": failing sector " + std::to_string(n));
      bool fired = false;
      bool good = false;
      {
        udf_fault_injector faults;
        faults.fail_nth(dir, n, mode);
        good = run(faults, &fired);
      }
      tally->runs++;
      if (fired) tally->faults++;
      if (!good) tally->bad++;
      if (!fired) break;
    }
    tally->print();
  }

  image_temp_dir dir_;
  int serial_ = 0;
  test_volume v_;
  int saved_verbose_ = 1;
};

// Whether the messages of a run report a failure.
bool reported(const std::string& err) {
  for (const char* word :
       {"rror", "ailed", "WARNING", "read-only", "While ", "Can't"})
    if (err.find(word) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------------
// (1) Reading: mount, walk, read every file, dismount, with reads
// failing.  Whatever fails, what is read without error is the file's
// bytes, nothing is written to the image (so the image still mounts with
// every file intact), and a fault that fired is reported.
class FaultSweepRead : public FaultSweep {
 protected:
  void read_sweeps(const std::string& name, const std::vector<uint8_t>& image,
                   const file_map& files) {
    // The clean run first: it reads every file.
    {
      std::string path = fresh(image);
      tree_walk walk;
      ASSERT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
      walk_tree(v_.root, &walk);
      dismount();
      ASSERT_EQ(walk.errors, 0);
      ASSERT_TRUE(walk.files == files);
    }
    for (udf_fault_mode mode : {UDF_FAULT_ONCE, UDF_FAULT_PERSISTENT}) {
      sweep_tally tally;
      tally.name = name + (mode == UDF_FAULT_ONCE ? " read once"
                                                  : " read for good");
      sweep(&tally, UDF_FAULT_READ, mode,
            [&](udf_fault_injector& faults, bool* fired) {
              std::string path = fresh(image);
              tree_walk walk, again;
              std::string err;
              int error = v_.mount(path, 0, 2048);
              err += v_.log;
              if (!error)
                captured(&err, [&] {
                  walk_tree(v_.root, &walk);
                  // A read that failed once leaves nothing behind: the
                  // same walk in the same mount finds everything.
                  if (mode == UDF_FAULT_ONCE)
                    walk_tree(v_.root, &again);
                  return 0;
                });
              dismount();
              err += v_.log;
              bool good = true;
              if (!error && mode == UDF_FAULT_ONCE) {
                EXPECT_EQ(again.errors, 0) << err;
                EXPECT_TRUE(again.files == files) << err;
                good = again.errors == 0 && again.files == files;
              }
              for (const auto& [file, data] : walk.files) {
                auto want = files.find(file);
                bool same = want != files.end() && want->second == data;
                EXPECT_TRUE(same) << file << " read wrong";
                good = good && same;
              }
              // A fault the library gets around (another anchor, a
              // reserve sequence) needs no message; one that fails an
              // operation does.
              if (walk.errors > 0) {
                EXPECT_TRUE(reported(err)) << err;
                good = good && reported(err);
              }
              *fired = faults.faults_fired(UDF_FAULT_READ) > 0;
              std::vector<uint8_t> after;
              EXPECT_EQ(image_read_file(path, &after), 0);
              bool unchanged = after == image;
              EXPECT_TRUE(unchanged) << "a read-only walk changed the image";
              return good && unchanged;
            });
      EXPECT_EQ(tally.bad, 0);
    }
  }
};

file_map small_tree() {
  return {{"a.bin", volume_pattern(9000, 1)},
          {"b.txt", volume_pattern(100, 2)},
          {"d/c.bin", volume_pattern(5000, 3)},
          {"empty", {}}};
}

TEST_F(FaultSweepRead, MkudffsImageWrittenByUs) {
  file_map files = small_tree();
  std::vector<uint8_t> image = populated(mkudffs_image(), files);
  read_sweeps("mkudffs", image, files);
}

TEST_F(FaultSweepRead, GenisoimageImage) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  file_map files = small_tree();
  std::string src = dir_.path() + "/src";
  ASSERT_EQ(image_run_command("mkdir -p " + image_shell_quote(src + "/d"),
                              nullptr),
            0);
  for (const auto& [name, data] : files)
    ASSERT_EQ(image_write_file(src + "/" + name, data), 0);
  std::string iso = dir_.path() + "/iso.img", log;
  ASSERT_EQ(image_make_genisoimage(iso, "", src, &log), 0) << log;
  std::vector<uint8_t> image;
  ASSERT_EQ(image_read_file(iso, &image), 0);
  read_sweeps("genisoimage", image, files);
}

// ---------------------------------------------------------------------
// (2), (3) Writing: mount, put a file, sync, make a directory, put files
// in it and at the root, overwrite part of the base image's file, sync,
// dismount; writes failing (once and for good), then reads failing.  A
// file counts as synced when a sync after its put (or overwrite)
// returned success.  The remount shows every synced file intact, and the
// base image's file with its own bytes or the overwrite's; when it finds
// the integrity closed, every put that succeeded is intact too.
class FaultSweepWrite : public FaultSweep {
 protected:
  // What one run did.
  struct write_run {
    file_map put_ok;  // puts that returned success
    file_map synced;  // of those, the ones a later sync vouched for
    bool unmounted = false;  // the mount found no volume to work on
    bool failed = false;     // some operation on it returned an error
    std::vector<std::string> read_back_wrong;  // files read back wrong
    std::string err;      // the messages of the run
  };

  void SetUp() override {
    FaultSweep::SetUp();
    if (IsSkipped()) return;
    old_ = {{"old", volume_pattern(30000, 9)}};
    base_ = populated(mkudffs_image(), old_);
  }

  // One op of a run: its messages kept, its failure noted.
  template <typename Fn>
  int op(write_run* run, Fn fn) {
    int error = captured(&run->err, fn);
    if (error) run->failed = true;
    return error;
  }

  void writing(const std::string& path, write_run* run) {
    const file_map first = {{"a", volume_pattern(20000, 1)}};
    // A file of many blocks, one small enough for its entry, and enough
    // entries in d for its directory data to outgrow one block.
    file_map second = {{"big", volume_pattern(150000, 4)},
                       {"c", volume_pattern(100, 3)},
                       {"d/b", volume_pattern(5000, 2)}};
    for (int i = 0; i < 30; i++) {
      char name[64];
      snprintf(name, sizeof name, "d/entry-with-a-longer-name-%02d", i);
      second[name] = volume_pattern(300, 10 + i);
    }
    int error = v_.mount(path, 0, 2048);
    run->err += v_.log;
    if (error) {
      // The caller sees that: the volume is not there (the shell lists
      // no volume).
      run->unmounted = true;
      dismount();
      return;
    }
    auto sync = [&] {
      if (op(run, [&] { return udf_sync_disc(v_.disc); }) == 0)
        run->synced = run->put_ok;
    };
    for (const auto& [name, data] : first)
      if (op(run, [&, &name = name, &data = data] {
            return put(v_.root, name, data);
          }) == 0)
        run->put_ok[name] = data;
    sync();
    udf_node* d = nullptr;
    int mkdir_error = op(run, [&] {
      return udf_create_directory(v_.root, "d", nullptr, &d);
    });
    for (const auto& [name, data] : second) {
      bool in_d = name.rfind("d/", 0) == 0;
      if (in_d && mkdir_error) continue;
      udf_node* dir = in_d ? d : v_.root;
      std::string leaf = in_d ? name.substr(2) : name;
      if (op(run, [&, &data = data] { return put(dir, leaf, data); }) == 0)
        run->put_ok[name] = data;
    }
    // The base image's file overwritten in part, in place: its first and
    // last blocks touched only in part, so they are read first.
    udf_node* o = nullptr;
    if (op(run, [&] { return volume_lookup(v_.root, "old", &o); }) == 0 &&
        op(run, [&] {
          return volume_write(o, OVERWRITE_AT, overwrite());
        }) == 0)
      run->put_ok["old"] = old_overwritten();
    sync();
    // Read back in the same mount, whatever the syncs did: a file reads
    // as written or fails, never with other bytes.
    captured(&run->err, [&] {
      for (const auto& [name, data] : run->put_ok) {
        udf_node* node = nullptr;
        std::vector<uint8_t> back;
        if (volume_lookup(v_.root, name, &node) == 0 &&
            read_whole(node, &back) == 0 && back != data)
          run->read_back_wrong.push_back(name);
      }
      return 0;
    });
    dismount();
    run->err += v_.log;
  }

  static constexpr uint64_t OVERWRITE_AT = 3000;
  static std::vector<uint8_t> overwrite() { return volume_pattern(5000, 77); }
  std::vector<uint8_t> old_overwritten() const {
    std::vector<uint8_t> v = old_.at("old");
    std::vector<uint8_t> w = overwrite();
    std::copy(w.begin(), w.end(), v.begin() + OVERWRITE_AT);
    return v;
  }
  // Whether every byte of `got` is the old file's or the overwrite's.
  bool old_or_overwritten(const std::vector<uint8_t>& got) const {
    const std::vector<uint8_t>& before = old_.at("old");
    std::vector<uint8_t> after = old_overwritten();
    if (got.size() != before.size()) return false;
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != before[i] && got[i] != after[i]) return false;
    return true;
  }

  // Checks the image of a run by a remount.
  bool check(const std::string& path, const write_run& run, bool fired,
             sweep_tally* tally) {
    bool good = true;
    if (fired && run.failed) {
      EXPECT_TRUE(reported(run.err)) << run.err;
      good = reported(run.err);
    }
    EXPECT_TRUE(run.read_back_wrong.empty())
        << run.read_back_wrong.front() << " read back wrong\n" << run.err;
    good = good && run.read_back_wrong.empty();
    bool open = false;
    std::set<std::string> names;
    for (const file_map* m : {&run.put_ok, static_cast<const file_map*>(&old_)})
      for (const auto& [name, data] : *m) names.insert(name);
    file_map got;
    tree_walk walk;
    if (!remount(path, &open, names, &got, &walk)) return false;
    if (open) tally->open++;
    file_map want = open ? run.synced : run.put_ok;
    // The base image's file, unless vouched for as overwritten, holds
    // its own bytes or those of the overwrite, block by block (the
    // overwrite may have reached some of its blocks).
    if (!want.count("old")) {
      bool mixed = got.count("old") && old_or_overwritten(got["old"]);
      EXPECT_TRUE(mixed) << "old holds other bytes\n" << run.err;
      good = good && mixed;
    }
    for (const auto& [name, data] : want) {
      auto found = got.find(name);
      bool same = found != got.end() && found->second == data;
      EXPECT_TRUE(same) << name << (open ? " (synced)" : " (closed volume)")
                        << " is not intact\n" << run.err;
      good = good && same;
    }
    // A volume recorded closed lists cleanly, with every file it vouches
    // for.  (An open one may not: a listing stops at an entry whose node
    // did not reach the medium.)
    if (!open) {
      EXPECT_EQ(walk.errors, 0);
      for (const auto& [name, data] : want) {
        auto found = walk.files.find(name);
        EXPECT_TRUE(found != walk.files.end() && found->second == data)
            << name;
      }
      good = good && walk.errors == 0;
      file_map kept = want;
      if (!kept.count("old")) kept["old"] = got["old"];
      good = writes_on(path, kept) && good;
    }
    return good;
  }

  void write_sweep(const std::string& name, udf_fault_dir dir,
                   udf_fault_mode mode) {
    sweep_tally tally;
    tally.name = name;
    sweep(&tally, dir, mode, [&](udf_fault_injector& faults, bool* fired_out) {
      std::string path = fresh(base_);
      write_run run;
      writing(path, &run);
      bool fired = *fired_out = faults.faults_fired(dir) > 0;
      faults.reset();  // the remount runs without faults
      if (!fired) {
        // The run that reached no fault did it all.
        EXPECT_FALSE(run.failed || run.unmounted) << run.err;
        EXPECT_EQ(run.synced.size(), 35u);
      }
      return check(path, run, fired, &tally) &&
             (fired || !(run.failed || run.unmounted));
    });
    EXPECT_EQ(tally.bad, 0);
  }

  file_map old_;
  std::vector<uint8_t> base_;
};

TEST_F(FaultSweepWrite, WritesFailOnce) {
  write_sweep("put+sync write once", UDF_FAULT_WRITE, UDF_FAULT_ONCE);
}

TEST_F(FaultSweepWrite, WritesFailForGood) {
  write_sweep("put+sync write for good", UDF_FAULT_WRITE,
              UDF_FAULT_PERSISTENT);
}

TEST_F(FaultSweepWrite, ReadsFailOnce) {
  write_sweep("put+sync read once", UDF_FAULT_READ, UDF_FAULT_ONCE);
}

TEST_F(FaultSweepWrite, ReadsFailForGood) {
  write_sweep("put+sync read for good", UDF_FAULT_READ, UDF_FAULT_PERSISTENT);
}

// ---------------------------------------------------------------------
// (4) Removing and renaming: on a closed volume of five files, remove a,
// rename b to b2, remove d/e and then d, truncate t, sync and dismount,
// with writes failing.  Whatever fails, the remount never finds a file
// with bytes other than its own (t: all or the first 3000), c
// (untouched) is intact, and b's bytes are under b or b2.  When the sync succeeded or the volume is recorded closed, the
// tree is exactly what the operations that succeeded made of it.  Then
// the same with reads failing (mount, lookups, directory reads).
class FaultSweepChange : public FaultSweep {};

TEST_F(FaultSweepChange, RemoveRenameSync) {
  const file_map before = {{"a", volume_pattern(7000, 1)},
                           {"b", volume_pattern(3000, 2)},
                           {"c", volume_pattern(200, 3)},
                           {"d/e", volume_pattern(5000, 4)},
                           {"t", volume_pattern(20000, 5)}};
  const std::vector<uint8_t> t_short(before.at("t").begin(),
                                     before.at("t").begin() + 3000);
  std::vector<uint8_t> base = populated(mkudffs_image(), before);
  for (int i = 0; i < 4; i++) {
    udf_fault_dir dir = i < 2 ? UDF_FAULT_WRITE : UDF_FAULT_READ;
    udf_fault_mode mode = i % 2 ? UDF_FAULT_PERSISTENT : UDF_FAULT_ONCE;
    sweep_tally tally;
    tally.name = std::string("rm+mv+sync ") +
                 (dir == UDF_FAULT_WRITE ? "write" : "read") +
                 (mode == UDF_FAULT_ONCE ? " once" : " for good");
    sweep(&tally, dir, mode,
          [&](udf_fault_injector& faults, bool* fired) {
            std::string path = fresh(base);
            file_map model = before;  // what the successful ops made
            std::string err;
            bool failed = false;
            int synced = -1;
            bool mounted = v_.mount(path, 0, 2048) == 0;
            err += v_.log;
            if (!mounted) dismount();
            if (mounted) {
              auto op = [&](auto fn) {
                int error = captured(&err, fn);
                failed = failed || error;
                return error;
              };
              udf_node *a = nullptr, *b = nullptr, *d = nullptr,
                       *e = nullptr;
              if (op([&] { return volume_lookup(v_.root, "a", &a); }) == 0 &&
                  op([&] { return udf_remove_file(v_.root, a, "a"); }) == 0)
                model.erase("a");
              if (op([&] { return volume_lookup(v_.root, "b", &b); }) == 0 &&
                  op([&] {
                    return udf_rename(v_.root, b, "b", v_.root, nullptr, "b2");
                  }) == 0) {
                model["b2"] = model["b"];
                model.erase("b");
              }
              if (op([&] { return volume_lookup(v_.root, "d", &d); }) == 0 &&
                  op([&] { return volume_lookup(d, "e", &e); }) == 0 &&
                  op([&] { return udf_remove_file(d, e, "e"); }) == 0) {
                model.erase("d/e");
                if (op([&] {
                      return udf_remove_directory(v_.root, d, "d");
                    }) == 0)
                  model.erase("d");
              }
              udf_node* tn = nullptr;
              if (op([&] { return volume_lookup(v_.root, "t", &tn); }) == 0 &&
                  op([&] { return udf_truncate_node(tn, 3000); }) == 0)
                model["t"] = t_short;
              synced = op([&] { return udf_sync_disc(v_.disc); });
              dismount();
              err += v_.log;
            }
            *fired = faults.faults_fired(dir) > 0;
            faults.reset();
            bool good = true;
            if (*fired && failed) {
              EXPECT_TRUE(reported(err)) << err;
              good = reported(err);
            }
            model.erase("d");  // the walk lists files only
            bool open = false;
            std::set<std::string> names = {"a", "b", "b2", "c", "d/e", "t"};
            file_map got;
            tree_walk walk;
            if (!remount(path, &open, names, &got, &walk)) return false;
            if (open) tally.open++;
            const std::map<std::string, std::string> origin = {
                {"a", "a"}, {"b", "b"}, {"b2", "b"}, {"c", "c"},
                {"d/e", "d/e"}, {"t", "t"}};
            for (const auto& [name, data] : got) {
              bool own = data == before.at(origin.at(name)) ||
                         (name == "t" && data == t_short);
              EXPECT_TRUE(own) << name << " holds other bytes";
              good = good && own;
            }
            bool kept = got.count("c") && (got.count("b") || got.count("b2"));
            EXPECT_TRUE(kept) << err;
            good = good && kept;
            if (synced == 0 || !open) {
              EXPECT_TRUE(got == model) << err;
              EXPECT_EQ(walk.errors, 0);
              EXPECT_TRUE(walk.files == model);
              good = good && got == model && walk.errors == 0 &&
                     walk.files == model;
            }
            if (!open) good = writes_on(path, model) && good;
            if (!*fired) {
              EXPECT_TRUE(mounted) << err;
              EXPECT_EQ(synced, 0) << err;
              EXPECT_FALSE(failed) << err;
              good = good && mounted && synced == 0 && !failed;
            }
            return good;
          });
    EXPECT_EQ(tally.bad, 0);
  }
}

// ---------------------------------------------------------------------
// (5) Storing over a file: the shell's put of a new v over a synced v,
// then a sync and the dismount, with writes failing once and for good.
// A put that failed leaves the old v whole on the remount; one that
// succeeded leaves the new v (the switch to it is on the medium before
// the put returns).  When the new contents fit only with the old file's
// room (the tight image), the old v is given up at the moment the room
// runs out: a put that failed after that may leave no v, and says so,
// but never a v with other bytes.  The other file is intact throughout.
class FaultSweepReplace : public FaultSweep {
 protected:
  void TearDown() override {
    FaultSweep::TearDown();
    read_only = saved_read_only_;
    curdir = saved_curdir_;
    curdir_node = saved_node_;
  }

  // Runs the shell's put of `local` as v on the mounted v_; its stderr.
  std::string put_v(const std::string& local) {
    saved_read_only_ = read_only;
    saved_curdir_ = curdir;
    saved_node_ = curdir_node;
    read_only = 0;
    curdir = "/" + v_.root->mountpoint->mount_name;
    curdir_node = v_.root;
    CaptureStdout();
    CaptureStderr();
    shell_put(2, local.c_str(), "v");
    GetCapturedStdout();
    return GetCapturedStderr();
  }

  void replace_sweep(const std::string& name, const std::vector<uint8_t>& base,
                     const file_map& before, const std::vector<uint8_t>& fresh,
                     bool tight) {
    const std::string local = dir_.path() + "/new-v";
    ASSERT_EQ(image_write_file(local, fresh), 0);
    for (udf_fault_mode mode : {UDF_FAULT_ONCE, UDF_FAULT_PERSISTENT}) {
      sweep_tally tally;
      tally.name = name + (mode == UDF_FAULT_ONCE ? " write once"
                                                  : " write for good");
      int gone = 0, kept = 0, stored = 0;
      sweep(&tally, UDF_FAULT_WRITE, mode,
            [&](udf_fault_injector& faults, bool* fired) {
              std::string path = fresh_image(base);
              std::string err;
              bool mounted = v_.mount(path, 0, 2048) == 0;
              err += v_.log;
              if (mounted) {
                err += put_v(local);
                captured(&err, [&] { return udf_sync_disc(v_.disc); });
              }
              dismount();
              err += v_.log;
              *fired = faults.faults_fired(UDF_FAULT_WRITE) > 0;
              faults.reset();
              const bool put_failed =
                  !mounted ||
                  err.find("UDF: Couldn't write file ./v") != std::string::npos;
              const bool said_gone =
                  err.find("UDF: ./v is gone") != std::string::npos;
              bool good = true;
              if (*fired && put_failed) {
                EXPECT_TRUE(reported(err)) << err;
                good = reported(err);
              }
              bool open = false;
              file_map got;
              tree_walk walk;
              if (!remount(path, &open, {"v", "keep"}, &got, &walk))
                return false;
              if (open) tally.open++;
              bool keep = got.count("keep") && got["keep"] == before.at("keep");
              EXPECT_TRUE(keep) << "keep is not intact\n" << err;
              good = good && keep;
              bool v_ok;
              if (!put_failed) {
                stored++;
                v_ok = got.count("v") && got["v"] == fresh;
                EXPECT_TRUE(v_ok) << "the stored v is not the new one\n" << err;
              } else if (!got.count("v")) {
                // Only a tight store that gave the old file up, and said
                // so, may leave no v.
                v_ok = tight && said_gone;
                gone++;
                EXPECT_TRUE(v_ok) << "v is lost\n" << err;
              } else {
                kept++;
                v_ok = got["v"] == before.at("v");
                EXPECT_TRUE(v_ok) << "a failed store changed the old v\n"
                                  << err;
              }
              good = good && v_ok;
              if (!open) {
                file_map kept = {{"keep", before.at("keep")}};
                if (got.count("v")) kept["v"] = got["v"];
                // The tight image keeps 40 KiB beside the files.
                good = writes_on(path, kept, tight ? 20000 : 100000) && good;
              }
              if (!*fired) {
                EXPECT_FALSE(put_failed) << err;
                good = good && !put_failed;
              }
              return good;
            });
      printf("replace sweep: %s: %d stores failed with the old v kept, %d "
             "with it given up, %d stores made\n",
             tally.name.c_str(), kept, gone, stored);
      EXPECT_EQ(tally.bad, 0);
      EXPECT_GT(kept, 0);
      EXPECT_GT(stored, 0);
      if (tight) {
        EXPECT_GT(gone, 0);
      } else {
        EXPECT_EQ(gone, 0);
      }
    }
  }

  std::string fresh_image(const std::vector<uint8_t>& bytes) {
    return fresh(bytes);
  }

  int saved_read_only_ = 1;
  std::string saved_curdir_;
  udf_node* saved_node_ = nullptr;
};

TEST_F(FaultSweepReplace, AStoreOverAFileWithRoomBesideIt) {
  const file_map before = {{"v", volume_pattern(100000, 1)},
                           {"keep", volume_pattern(3000, 2)}};
  std::vector<uint8_t> base = populated(mkudffs_image(), before);
  replace_sweep("put over a file", base, before, volume_pattern(150000, 3),
                false);
}

TEST_F(FaultSweepReplace, AStoreThatNeedsTheOldFilesRoom) {
  const file_map before = {{"v", volume_pattern(120000, 1)},
                           {"keep", volume_pattern(3000, 2)}};
  std::vector<uint8_t> base = populated(mkudffs_image(), before);
  // A filler leaves 40 KiB beside v, where 100000 new bytes do not fit.
  ASSERT_EQ(v_.mount(fresh(base), 0, 2048), 0) << v_.log;
  uint64_t room = v_.lv->free_space;
  dismount();
  ASSERT_GT(room, 200000u);
  base = populated(base, {{"fill", volume_pattern(room - 40960 - 20480, 4)}});
  ASSERT_EQ(v_.mount(fresh(base), 0, 2048), 0) << v_.log;
  ASSERT_LT(v_.lv->free_space, 100000u);
  dismount();
  replace_sweep("put over a file, tight", base, before,
                volume_pattern(100000, 3), true);
}

// ---------------------------------------------------------------------
// Regressions found by the sweeps.

// A space bitmap that could not be read left the volume writable with no
// free space, and the sync at the dismount recorded a new, empty bitmap
// over it and closed the volume: every free block lost for good.  Such a
// volume is now made read-only and never written.  The bitmap is read at
// the first change, so the mount itself reads nothing of it: the change
// that finds it unreadable fails with the read's error, and the volume is
// read-only from then on.
TEST_F(FaultSweep, AnUnreadableSpaceBitmapKeepsTheVolumeReadOnly) {
  std::vector<uint8_t> base =
      populated(mkudffs_image(), {{"a", volume_pattern(9000, 1)}});
  uint64_t sbd = 0;
  for (uint64_t at = 0; at + 2048 <= base.size() && !sbd; at += 2048) {
    std::span<const uint8_t> sector(&base[at], 2048);
    if (udf_check_tag_id(sector, TAGID_SBD) == 0) sbd = at / 2048;
  }
  ASSERT_NE(sbd, 0u);
  uint64_t free_before = 0;
  std::string path = fresh(base);
  ASSERT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
  free_before = v_.lv->free_space;
  dismount();

  {
    udf_fault_injector faults;
    faults.fail_sector(UDF_FAULT_READ, sbd, UDF_FAULT_PERSISTENT);
    ASSERT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
    EXPECT_EQ(faults.faults_fired(UDF_FAULT_READ), 0u);
    EXPECT_TRUE(v_.lv->writable);
    CaptureStdout();
    CaptureStderr();
    int error = put(v_.root, "b", {1, 2, 3});
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_GT(faults.faults_fired(UDF_FAULT_READ), 0u);
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EROFS);
    EXPECT_NE(err.find("While reading in unallocated space bitmap : " +
                       std::string(std::strerror(error))),
              std::string::npos)
        << err;
    EXPECT_NE(out.find("marked read-only due to unreadable space bitmap"),
              std::string::npos)
        << out;
    EXPECT_FALSE(v_.lv->writable);
    EXPECT_FALSE(v_.lv->mountpoints->writable);
    EXPECT_EQ(captured(&err, [&] { return put(v_.root, "c", {1, 2, 3}); }),
              EROFS);
    dismount();
    EXPECT_EQ(faults.sectors_passed(UDF_FAULT_WRITE), 0u);
  }
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(path, &after), 0);
  EXPECT_TRUE(after == base);
  ASSERT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
  EXPECT_TRUE(v_.lv->writable);
  EXPECT_EQ(v_.lv->free_space, free_before);
}

// (2) once more, over two files written in turns, block by block, so
// that their blocks interleave and each needs more extents than its
// entry holds (allocation extent descriptors).  Writes fail once.
TEST_F(FaultSweep, InterleavedFilesWithAedsWritesFailOnce) {
  const std::vector<uint8_t> base = mkudffs_image();
  const uint32_t B = 2048, blocks = 240;
  const file_map files = {{"x", volume_pattern(B * blocks, 1)},
                          {"y", volume_pattern(B * blocks, 2)}};
  sweep_tally tally;
  tally.name = "interleaved write once";
  sweep(&tally, UDF_FAULT_WRITE, UDF_FAULT_ONCE,
        [&](udf_fault_injector& faults, bool* fired) {
          std::string path = fresh(base);
          std::string err;
          bool failed = false;
          int synced = -1;
          EXPECT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
          udf_node *x = nullptr, *y = nullptr;
          captured(&err, [&] {
            failed = udf_create_file(v_.root, "x", nullptr, &x) ||
                     udf_create_file(v_.root, "y", nullptr, &y);
            for (uint32_t i = 0; i < blocks && !failed; i++)
              for (udf_node* n : {x, y}) {
                const std::vector<uint8_t>& all = files.at(n == x ? "x" : "y");
                std::vector<uint8_t> piece(all.begin() + i * B,
                                           all.begin() + (i + 1) * B);
                failed = failed || volume_write(n, uint64_t{i} * B, piece);
                // A writeback pass run to its end after each block, so
                // that the blocks of the two files get their places in
                // turns (the writeback places a file's waiting blocks
                // together).
                if (!failed) udf_bufcache_sync(udf_bufcache_of(v_.lv), "test");
              }
            synced = udf_sync_disc(v_.disc);
            return 0;
          });
          dismount();
          err += v_.log;
          *fired = faults.faults_fired(UDF_FAULT_WRITE) > 0;
          faults.reset();
          bool good = true;
          if (*fired) {
            EXPECT_TRUE(reported(err)) << err;
            good = reported(err);
          }
          bool open = false;
          file_map got;
          tree_walk walk;
          if (!remount(path, &open, {"x", "y"}, &got, &walk)) return false;
          if (open) tally.open++;
          // A sync that succeeded after every write did, or a closed
          // volume after every write did, vouches for both files.
          if ((synced == 0 || !open) && !failed) {
            EXPECT_TRUE(got == files) << err;
            good = good && got == files;
          }
          if (!open) good = writes_on(path, failed ? file_map{} : files) && good;
          if (!*fired) {
            // The run without a fault laid x out over AEDs: the image's
            // own bytes, walked without the library, say so.
            WriteVolume image;
            image.path = path;
            image.B = B;
            walked_file entry;
            std::string why;
            udf_node* n = nullptr;
            EXPECT_EQ(v_.mount(path, 0, 2048), 0) << v_.log;
            uint32_t lb = 0;
            if (v_.root && volume_lookup(v_.root, "x", &n) == 0)
              lb = n->icb_locs.front().lb_num;
            dismount();
            EXPECT_TRUE(image.walk(lb, &entry, &why)) << why;
            EXPECT_GT(entry.aeds, 0u);
            EXPECT_TRUE(entry.data == files.at("x"));
          }
          return good;
        });
  EXPECT_EQ(tally.bad, 0);
}

}  // namespace
