// Names and labels in UTF-8 against the systems users already have.  The
// built orbel lists and fetches the names of genisoimage and pycdlib
// images as 7-Zip shows them, and finds them when they are typed; what
// its put, mput, mkdir and mv store on mkudffs and mekstow images, 7-Zip
// lists and extracts under the names typed, and orbel's get brings back
// the same; the labels mkudffs and mekstow write from UTF-8 are what
// udfinfo prints and what orbel shows in the file set's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/image_tools.h"

namespace {

namespace fs = std::filesystem;

const std::string kOrbel = PROGRAMS_BINARY_DIR "/orbel/orbel";

// Names of every kind the issue names: Latin-1, CJK, an emoji beyond the
// Basic Multilingual Plane, in a directory of a CJK name.
const char kCafe[] = "café-日本.txt";
const char kY[] = "ÿ.txt";
const char kSmile[] = "smile😀.txt";
const char kDir[] = "目录";
const char kNaive[] = "目录/naïve.txt";

std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string text_of(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Every path under `dir`, relative to it, with a file's bytes, or "/"
// for a directory.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    std::vector<uint8_t> bytes;
    if (it->is_directory())
      t[rel] = "/";
    else if (image_read_file(it->path().string(), &bytes) == 0)
      t[rel] = text_of(bytes);
  }
  return t;
}

class UnicodeNamesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes the files of `files` (path -> bytes, "/" for a directory)
  // under directory `rel`, made here.
  void make_tree(const std::string& rel,
                 const std::map<std::string, std::string>& files) {
    ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0);
    for (const auto& [name, data] : files) {
      std::string p = path(rel + "/" + name);
      if (data == "/")
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << name;
      else
        ASSERT_EQ(image_write_file(p, bytes_of(data)), 0) << name;
    }
  }

  // Runs orbel with `args` in the work directory, `input` on its
  // standard input.
  program_run_result orbel(const std::string& args, const std::string& input) {
    return program_run_args(kOrbel, args, input, root_);
  }

  // The name of the image's first file set, as the virtual root lists it.
  std::string fileset(const std::string& image) {
    std::string out;
    std::string name = image_fileset_name(path(image), root_, "", &out);
    EXPECT_FALSE(name.empty()) << out;
    return name;
  }

  // 7-Zip's paths of the image, as `7zz l -slt` prints them in UTF-8.
  std::set<std::string> seven_zip_paths(const std::string& image) {
    std::string out;
    image_run_command("LC_ALL=C.UTF-8 " + image_find_tool("7zz") +
                          " l -slt -sccUTF-8 " +
                          image_shell_quote(path(image)),
                      &out);
    std::set<std::string> paths;
    size_t at = out.find("\n----------\n");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return paths;
    for (size_t pos = at; (pos = out.find("\nPath = ", pos)) !=
                          std::string::npos;) {
      pos += strlen("\nPath = ");
      paths.insert(out.substr(pos, out.find('\n', pos) - pos));
    }
    return paths;
  }

  // Extracts the image with 7-Zip into `rel` (made here).  7-Zip may
  // complain about a mekstow image's tail (it looks for the closing
  // anchor only near the last structure it read), nothing else.
  void seven_zip_extract(const std::string& image, const std::string& rel) {
    ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0);
    std::string out;
    int status = image_run_command(
        "LC_ALL=C.UTF-8 " + image_find_tool("7zz") + " x -y -sccUTF-8 -o" +
            image_shell_quote(path(rel)) + " " + image_shell_quote(path(image)),
        &out);
    if (status == 2)
      EXPECT_NE(out.find("There are data after the end of archive"),
                std::string::npos)
          << out;
    else
      EXPECT_EQ(status, 0) << out;
  }

  // udfinfo's report of the image, its strings in UTF-8.
  image_udfinfo_report udfinfo(const std::string& image) {
    image_udfinfo_report info = image_udfinfo(path(image), "--utf8");
    EXPECT_EQ(info.status, 0) << info.text;
    return info;
  }

  image_temp_dir dir_;
  std::string root_;
};

// The tree the foreign images are made of, and the local tree stored.
// "cafÃ©.txt" is what "café.txt" becomes when its UTF-8 bytes are taken
// as Latin-1 characters: two names that must stay apart.
const std::map<std::string, std::string> kSource = {
    {kCafe, "cafe\n"},       {kY, "y\n"},
    {kSmile, "smile\n"},     {kDir, "/"},
    {kNaive, "naive\n"},     {"café.txt", "e-acute\n"},
    {"cafÃ©.txt", "A-tilde copyright\n"},
};

TEST_F(UnicodeNamesTest, ForeignImagesReadAs7ZipShowsThem) {
  const bool have_pycdlib = image_have_pycdlib();
  if (image_find_tool("7zz").empty()) GTEST_SKIP() << "no 7zz";
  make_tree("src", kSource);

  std::vector<std::string> images;
  std::string log;
  if (!image_find_tool("genisoimage").empty()) {
    ASSERT_EQ(image_make_genisoimage(path("geniso.img"), "", path("src"),
                                     &log),
              0)
        << log;
    images.push_back("geniso.img");
  }
  if (have_pycdlib) {
    ASSERT_EQ(image_make_pycdlib_tree(path("py.img"), path("src"), &log), 0)
        << log;
    images.push_back("py.img");
  }
  if (images.empty()) GTEST_SKIP() << "neither genisoimage nor pycdlib";

  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    std::string fs = fileset(image);
    ASSERT_FALSE(fs.empty());
    std::string seven = image + ".7z", ours = image + ".ours";
    seven_zip_extract(image, seven);
    // genisoimage writes UCS-2 only: it cuts the emoji and what follows
    // from the name (7-Zip shows "smile" too).  pycdlib keeps it as a
    // surrogate pair.
    const bool pair_kept = image == "py.img";
    // The whole file set, and each name as it is typed.
    program_run_result r = orbel(
        image_shell_quote(path(image)),
        "get \"/" + fs + "\" " + ours + "\ncd \"" + fs + "\"\nls\nget " +
            kCafe + " typed-cafe\n" +
            (pair_kept ? std::string("get ") + kSmile + " typed-smile\n" : "") +
            "get café.txt typed-e\nget cafÃ©.txt typed-a\ncd " + kDir +
            "\nget naïve.txt typed-naive\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> got = tree(path(ours));
    EXPECT_EQ(got, tree(path(seven)));
    EXPECT_NE(r.out.find(std::string("  ") + kCafe + "\n"), std::string::npos)
        << r.out;
    std::vector<uint8_t> typed;
    EXPECT_EQ(image_read_file(path("typed-cafe"), &typed), 0);
    EXPECT_EQ(text_of(typed), "cafe\n");
    EXPECT_EQ(image_read_file(path("typed-naive"), &typed), 0);
    EXPECT_EQ(text_of(typed), "naive\n");
    EXPECT_EQ(image_read_file(path("typed-e"), &typed), 0);
    EXPECT_EQ(text_of(typed), "e-acute\n");
    EXPECT_EQ(image_read_file(path("typed-a"), &typed), 0);
    EXPECT_EQ(text_of(typed), "A-tilde copyright\n");
    if (pair_kept) {
      EXPECT_EQ(got, kSource);
      EXPECT_EQ(image_read_file(path("typed-smile"), &typed), 0);
      EXPECT_EQ(text_of(typed), "smile\n");
    } else {
      EXPECT_EQ(got.count(kCafe), 1u);
      EXPECT_EQ(got.count(kNaive), 1u);
    }
  }
}

// A name of 85 CJK characters is 255 bytes, the longest a host takes.
std::string longest_name() {
  std::string s;
  for (int i = 0; i < 85; i++) s += "日";
  return s;
}

TEST_F(UnicodeNamesTest, NamesStoredByPutRoundTripThrough7ZipAndGet) {
  if (image_find_tool("7zz").empty() || image_find_tool("udfinfo").empty())
    GTEST_SKIP() << "no 7zz or udfinfo";
  std::map<std::string, std::string> local = kSource;
  local[longest_name()] = "long\n";
  make_tree("up", local);
  // Names that cannot be stored: bytes that are no UTF-8, and 130 bytes
  // that take 128 UTF-16 units, one more than an identifier holds.
  const std::string latin1 = "caf\xE9.txt", wide = std::string(127, 'a') + "日";
  ASSERT_EQ(image_write_file(path("up/" + latin1), bytes_of("no\n")), 0);
  ASSERT_EQ(image_write_file(path("up/" + wide), bytes_of("no\n")), 0);

  struct Maker {
    const char* image;
    bool mekstow;
    const char* lvid;
    const char* vid;
  };
  const Maker makers[] = {
      {"mkudffs.img", false, "ÿ", "😀"},
      {"mekstow.img", true, "ÿ😀", "café"},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.image);
    std::string log;
    if (!m.mekstow) {
      if (image_find_tool("mkudffs").empty()) continue;
      // --utf8 must come first.
      ASSERT_EQ(image_make_mkudffs(path(m.image),
                                   "--utf8 --media-type=hd --blocksize=2048"
                                   " --lvid=" + image_shell_quote(m.lvid) +
                                       " --vid=" + image_shell_quote(m.vid),
                                   3000, &log),
                0)
          << log;
    } else {
      ASSERT_EQ(image_make_mekstow(path(m.image),
                                   "-L " + image_shell_quote(m.lvid) + " -P " +
                                       image_shell_quote(m.vid) + " -b 2048",
                                   3000, &log),
                0)
          << log;
    }
    // The labels, as udfinfo prints them and in the file set's name.
    image_udfinfo_report info = udfinfo(m.image);
    EXPECT_EQ(info["lvid"], m.lvid) << info.text;
    EXPECT_EQ(info["vid"], m.vid) << info.text;
    std::string fs = fileset(m.image);
    EXPECT_NE(fs.find(std::string(":") + m.vid + ":" + m.lvid + ":"),
              std::string::npos)
        << fs;

    program_run_result r = orbel("-W " + image_shell_quote(path(m.image)),
                  "cd \"" + fs + "\"\nlcd up\nmput " + kCafe + " " + kY +
                      " " + kSmile + " " + kDir + " " + longest_name() +
                      " café.txt cafÃ©.txt" +
                      "\nmkdir 空\nput " + kY + " tmp\nmv tmp ÿ-2.txt\n"
                      "put " + latin1 + "\nput " + wide + "\n");
    EXPECT_NE(r.err.find(strerror(EILSEQ)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(strerror(ENAMETOOLONG)), std::string::npos)
        << r.err;

    std::map<std::string, std::string> want = local;
    want["空"] = "/";
    want["ÿ-2.txt"] = "y\n";
    std::set<std::string> want_paths;
    for (const auto& [name, data] : want) want_paths.insert(name);
    EXPECT_EQ(seven_zip_paths(m.image), want_paths);
    std::string seven = std::string(m.image) + ".7z";
    seven_zip_extract(m.image, seven);
    EXPECT_EQ(tree(path(seven)), want);

    std::string back = std::string(m.image) + ".back";
    r = orbel(image_shell_quote(path(m.image)),
              "get \"/" + fs + "\" " + back + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path(back)), want);
  }
}

}  // namespace
