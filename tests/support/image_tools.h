// Test helpers around images made by independent tools (udftools'
// mkudffs, genisoimage) and around running commands.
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
#include <string>
#include <vector>

// The full path of program `name` found on PATH or in /usr/sbin, /sbin,
// /usr/local/sbin (mkudffs lives there and PATH often lacks them); empty
// when there is none.
std::string image_find_tool(const std::string& name);

// `s` quoted for /bin/sh.
std::string image_shell_quote(const std::string& s);

// Runs `command` with /bin/sh -c, its standard output and error captured
// together into *output (when not null).  Returns the exit status, or -1
// when the command could not be run or was killed by a signal.
int image_run_command(const std::string& command, std::string* output);

// Makes a new UDF image file at `path` (which must not exist yet):
// mkudffs --new-file <args> <path> <blocks>.  Returns 0 or the tool's
// exit status (-1 when mkudffs is missing); *log gets its output.
int image_make_mkudffs(const std::string& path, const std::string& args,
                       uint64_t blocks, std::string* log);

// Makes an ISO 9660 image with a UDF bridge of directory `source_dir`:
// genisoimage -quiet -udf <args> -o <path> <source_dir>.  Returns as
// image_make_mkudffs.
int image_make_genisoimage(const std::string& path, const std::string& args,
                           const std::string& source_dir, std::string* log);

// Reads a whole file.  0, or the errno of the failure.
int image_read_file(const std::string& path, std::vector<uint8_t>* bytes);
// Writes `bytes` as the whole file (created or truncated).  0 or errno.
int image_write_file(const std::string& path,
                     const std::vector<uint8_t>& bytes);

// A fresh directory under /tmp, removed with everything in it when the
// object goes away.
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
