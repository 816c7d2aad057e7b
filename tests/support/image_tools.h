// Test helpers around images: the makers (udftools' mkudffs, our
// mekstow, genisoimage, pycdlib), udfinfo's report of an image, the file
// set names the shell lists, and files and directories of the test's.
//
// Tests that need a tool look it up with image_find_tool and skip with a
// message when it is missing (tools/install-deps installs them):
//
//   image_temp_dir dir;
//   std::string img = dir.path() + "/hd.img", log;
//   if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
//   ASSERT_EQ(image_make_mkudffs(img, "--media-type=hd", 3000, &log), 0)
//       << log;
//
// Nothing here is thread-safe; every function runs the command to its end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/program_run.h"

// The full path of program `name` found on PATH or in /usr/sbin, /sbin,
// /usr/local/sbin (mkudffs lives there and PATH often lacks them); empty
// when there is none.
std::string image_find_tool(const std::string& name);

// Makes a new UDF image file at `path` (which must not exist yet):
// mkudffs <args> --new-file <path> <blocks>, so that an option that must
// come first (--utf8) may.  Returns 0 or the tool's exit status (-1 when
// mkudffs is missing); *log gets its output.
int image_make_mkudffs(const std::string& path, const std::string& args,
                       uint64_t blocks, std::string* log);

// Makes an ISO 9660 image with a UDF bridge of directory `source_dir`:
// genisoimage -quiet -udf <args> -o <path> <source_dir>.  Returns as
// image_make_mkudffs.
int image_make_genisoimage(const std::string& path, const std::string& args,
                           const std::string& source_dir, std::string* log);

// Makes a new UDF image file at `path` with the formatter built here:
// mekstow <args> -s <blocks> <path>.  Returns its exit status; *log gets
// its output.
int image_make_mekstow(const std::string& path, const std::string& args,
                       uint64_t blocks, std::string* log);

// True when python3 can import pycdlib.
bool image_have_pycdlib();

// Makes an image with pycdlib: /usr/bin/python3 runs `body` after
//   import io, os, sys, pycdlib
//   iso = pycdlib.PyCdlib()
// and then iso.write(path); the body makes the image with iso.new(...)
// and adds to it.  sys.argv[1] is `path`, sys.argv[2:] the `args`.
// Returns python's exit status (-1 without pycdlib); *log gets its
// output.
int image_make_pycdlib(const std::string& path, const std::string& body,
                       std::string* log,
                       const std::vector<std::string>& args = {});

// Makes an image with pycdlib, iso.new(<new_args>), of every file and
// directory below `source_dir`, with their bytes and names (the ISO 9660
// names are made up).  Returns as image_make_pycdlib.
int image_make_pycdlib_tree(const std::string& path,
                            const std::string& source_dir, std::string* log,
                            const std::string& new_args = "udf='2.60'");

// udfinfo's report of an image.
struct image_udfinfo_report {
  int status = -1;   // its exit status; -1 when udfinfo is missing
  std::string text;  // its output and errors, for messages
  std::map<std::string, std::string> values;  // first value of each key

  // The value of `key` ("integrity", "numfiles", ...); empty when none.
  std::string operator[](const std::string& key) const;
};

// Runs udfinfo <options> <image> and parses its output.
image_udfinfo_report image_udfinfo(const std::string& image,
                                   const std::string& options = "");
// The key=value lines of udfinfo's output `text`: the first value of each
// key.
std::map<std::string, std::string> image_udfinfo_values(
    const std::string& text);

// The mount names of the file sets the shell's start-up listing of "/"
// shows in `orbel_output`, in order (the shell's column 40 on).
std::vector<std::string> image_filesets(const std::string& orbel_output);

// The mount name of the first file set of `image` (a path, or a name in
// `dir`), as orbel -u 0 <options> lists it when started in `dir`; empty
// when it lists none.  *output (when not null) gets what it printed.
std::string image_fileset_name(const std::string& image,
                               const std::string& dir,
                               const std::string& options = "",
                               std::string* output = nullptr);

// Reads a whole file.  0, or the errno of the failure.
int image_read_file(const std::string& path, std::vector<uint8_t>* bytes);
// Writes `bytes` as the whole file (created or truncated).  0 or errno.
int image_write_file(const std::string& path,
                     const std::vector<uint8_t>& bytes);

// A fresh directory under /tmp, removed with everything in it when the
// object goes away.  Its path holds no symbolic link, so it is the one a
// program run in it finds as its working directory.
class image_temp_dir {
 public:
  image_temp_dir();
  ~image_temp_dir();
  image_temp_dir(const image_temp_dir&) = delete;
  image_temp_dir& operator=(const image_temp_dir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
