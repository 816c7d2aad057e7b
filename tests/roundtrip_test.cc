// Round trips through the whole write path: files and directories are
// created, written, grown, shrunk, renamed and removed through the library
// on images made by mkudffs, the disc is dismounted (which syncs it), and
// then the independent tools judge the image — udfinfo its integrity and
// counts, 7-Zip (which checks every tag checksum and CRC, FID lengths and
// padding) the bytes of every file — and a fresh mount reads everything
// back byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/file/udf_file_write.h"
#include "udf/volume/udf_integrity.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "platform/output.h"

namespace {

using files_map = std::map<std::string, std::vector<uint8_t>>;

struct layout_case {
  const char* args;  // mkudffs options
  uint32_t block_size;
  uint64_t blocks;
};

class RoundTrip : public testing::TestWithParam<layout_case> {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    const layout_case& c = GetParam();
    path_ = dir_.path() + "/vol.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path_,
                                 std::string(c.args) + " --blocksize=" +
                                     std::to_string(c.block_size),
                                 c.blocks, &log),
              0)
        << log;
  }
  void TearDown() override { udf_verbose = saved_verbose_; }

  void mount() {
    ASSERT_EQ(v_.mount(path_, 0, static_cast<int>(GetParam().block_size)), 0)
        << v_.log;
    ASSERT_TRUE(v_.lv->writable) << v_.log;
    // Open the integrity here, so that its message does not come with the
    // first change.
    testing::internal::CaptureStdout();
    int error = udf_open_logvol(v_.lv);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, 0) << out;
    EXPECT_NE(out.find("Opening logical volume"), std::string::npos) << out;
  }

  udf_node* node(const std::string& p) {
    udf_node* n = nullptr;
    EXPECT_EQ(volume_lookup(v_.root, p, &n), 0) << p;
    return n;
  }
  udf_node* dir_of(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? v_.root : node(p.substr(0, slash));
  }
  static std::string base(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }

  // Creates `p` with `data`, and records it as expected.
  void put(const std::string& p, const std::vector<uint8_t>& data) {
    udf_node* f = nullptr;
    ASSERT_EQ(udf_create_file(dir_of(p), base(p).c_str(), nullptr, &f), 0)
        << p;
    ASSERT_EQ(volume_write(f, 0, data), 0) << p;
    files_[p] = data;
  }
  void mkdir(const std::string& p) {
    udf_node* d = nullptr;
    ASSERT_EQ(udf_create_directory(dir_of(p), base(p).c_str(), nullptr, &d),
              0)
        << p;
    dirs_.insert(p);
  }
  void rm(const std::string& p) {
    ASSERT_EQ(udf_remove_file(dir_of(p), node(p), base(p).c_str()), 0) << p;
    files_.erase(p);
  }
  void rmdir(const std::string& p) {
    ASSERT_EQ(udf_remove_directory(dir_of(p), node(p), base(p).c_str()), 0)
        << p;
    dirs_.erase(p);
  }
  void mv(const std::string& from, const std::string& to) {
    udf_node* target = nullptr;
    volume_lookup(v_.root, to, &target);
    ASSERT_EQ(udf_rename(dir_of(from), node(from), base(from).c_str(),
                         dir_of(to), target, base(to).c_str()),
              0);
    files_[to] = files_[from];
    files_.erase(from);
  }
  void write_at(const std::string& p, uint64_t off,
                const std::vector<uint8_t>& data) {
    ASSERT_EQ(volume_write(node(p), off, data), 0) << p;
    std::vector<uint8_t>& f = files_[p];
    if (f.size() < off + data.size()) f.resize(off + data.size(), 0);
    std::copy(data.begin(), data.end(), f.begin() + static_cast<long>(off));
  }
  void truncate(const std::string& p, uint64_t len) {
    ASSERT_EQ(udf_truncate_node(node(p), len), 0) << p;
    files_[p].resize(len, 0);
  }

  // Dismounts, lets udfinfo and 7-Zip judge the image, and mounts again
  // to read every file back.
  void check_image(const char* when) {
    SCOPED_TRACE(when);
    v_.dismount();
    EXPECT_EQ(v_.log.find("rror"), std::string::npos) << v_.log;
    if (!image_find_tool("udfinfo").empty()) {
      EXPECT_EQ(image_udfinfo(path_)["integrity"], "closed");
      EXPECT_EQ(image_udfinfo(path_)["numfiles"],
                std::to_string(files_.size()));
      EXPECT_EQ(image_udfinfo(path_)["numdirs"],
                std::to_string(dirs_.size() + 1));
    }
    files_map got;
    std::vector<std::string> got_dirs;
    std::string log;
    int status = sevenzip_extract(path_, dir_.path(), &got, &got_dirs, &log);
    if (status != -1) {
      // 7-Zip extracts no file with extents that are not recorded (a
      // sparse file is valid UDF): its only complaint may be about those.
      size_t errors = 0;
      for (size_t at = log.find("ERROR: "); at != std::string::npos;
           at = log.find("ERROR: ", at + 1)) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        bool sparse = false;
        for (const std::string& s : sparse_)
          sparse = sparse || line == "ERROR: Unsupported Method : " + s;
        EXPECT_TRUE(sparse) << log;
        errors++;
      }
      if (errors == 0) {
        EXPECT_EQ(status, 0) << log;
      }
      EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
      EXPECT_EQ(std::set<std::string>(got_dirs.begin(), got_dirs.end()),
                dirs_);
      for (const auto& [name, bytes] : files_) {
        if (sparse_.count(name)) continue;
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_TRUE(got[name] == bytes) << name << " differs in 7-Zip";
      }
    }
    mount();
    for (const auto& [name, bytes] : files_) {
      std::vector<uint8_t> back;
      udf_node* n = node(name);
      ASSERT_NE(n, nullptr) << name;
      ASSERT_EQ(volume_read(n, &back), 0) << name;
      EXPECT_TRUE(back == bytes) << name << " differs after remount";
    }
    EXPECT_EQ(v_.lv->num_files, files_.size());
    EXPECT_EQ(v_.lv->num_directories, dirs_.size() + 1);
  }

  image_temp_dir dir_;
  std::string path_;
  test_volume v_;
  files_map files_;
  std::set<std::string> dirs_;
  std::set<std::string> sparse_;  // files with unrecorded extents
  int saved_verbose_ = 1;
};

TEST_P(RoundTrip, ChangesSurviveDismountAndIndependentToolsAgree) {
  mount();
  mkdir("docs");
  mkdir("docs/deep");
  mkdir("empty");
  put("small.txt", volume_pattern(100, 1));       // embedded in its entry
  put("medium.bin", volume_pattern(3000, 2));     // two or more blocks
  put("large.bin", volume_pattern(300000, 3));
  put("docs/deep/note", volume_pattern(5000, 4));
  put("gone", volume_pattern(7000, 5));
  put("old name", volume_pattern(1234, 6));
  write_at("medium.bin", 3000, volume_pattern(67000, 7));  // grown
  put("sparse.bin", volume_pattern(3000, 11));
  truncate("sparse.bin", 70000);                  // grown with a hole
  write_at("sparse.bin", 65000, volume_pattern(5000, 12));
  sparse_.insert("sparse.bin");
  truncate("large.bin", 5000);                    // shrunk
  rm("gone");
  mv("old name", "new name");
  rmdir("empty");
  check_image("first mount");

  // Second round on the remounted volume: the tree read back is changed
  // again, including a rename onto an existing file.
  rm("large.bin");
  put("docs/added", volume_pattern(10000, 8));
  write_at("medium.bin", 1000, volume_pattern(2000, 9));
  mv("new name", "small.txt");
  truncate("docs/deep/note", 0);
  // Filling the hole makes every extent recorded.
  write_at("sparse.bin", 0, volume_pattern(70000, 13));
  sparse_.clear();
  mkdir("docs/later");
  put("docs/later/x", volume_pattern(1, 10));
  check_image("second mount");
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, RoundTrip,
    testing::Values(
        layout_case{"--media-type=hd --udfrev=2.01", 512, 8000},
        layout_case{"--media-type=hd --udfrev=1.50", 2048, 3000},
        layout_case{"--media-type=hd --udfrev=1.50", 512, 8000},
        layout_case{"--media-type=dvdram --udfrev=2.01", 2048, 3000},
        layout_case{"--media-type=dvdram --udfrev=1.50", 2048, 3000}),
    [](const testing::TestParamInfo<layout_case>& info) {
      std::string name = info.param.args;
      std::string out;
      for (char ch : name.substr(name.find('=') + 1))
        if (isalnum(static_cast<unsigned char>(ch))) out += ch;
      return out + "_" + std::to_string(info.param.block_size);
    });

}  // namespace
