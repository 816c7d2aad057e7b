// file_read: how fast a file comes off a mounted image.
//
// Mounts an image read-only with udf_mount_disc, finds the file by its
// path below the root of the first mounted file set (udf_lookup_name_in_dir
// one component at a time) and reads it to the end in 256 KiB pieces with
// udf_read_file_part, as the shell's get does.  The bytes are dropped.
//
//   file_read image path
//
// Prints one line: the bytes read, the time of the reads alone and the
// time from the start of the mount to the end of the dismount, in
// milliseconds.  The library's own progress output is silenced
// (udf_verbose 0); its closing statistics go to stdout before the line.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_node.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

constexpr size_t kPiece = 256 * 1024;

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  udf_output_install(udf_output_stdio());
  if (argc != 3) {
    std::fprintf(stderr, "usage: file_read image path\n");
    return 1;
  }
  udf_verbose = 0;
  auto start = std::chrono::steady_clock::now();
  udf_discinfo* disc = nullptr;
  int error = udf_mount_disc(argv[1], nullptr, 0, UDF_MNT_RDONLY, &disc);
  if (error || !udf_default_lists()->mountpoints ||
      !udf_default_lists()->mountpoints->rootdir_node) {
    std::fprintf(stderr, "file_read: cannot mount %s : %s\n", argv[1],
                 std::strerror(error ? error : ENOENT));
    return 1;
  }

  udf_node* node = udf_default_lists()->mountpoints->rootdir_node;
  std::string path = argv[2];
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    udf_node* next = nullptr;
    error = udf_lookup_name_in_dir(node, &next, name.c_str());
    if (error) {
      std::fprintf(stderr, "file_read: no %s on %s : %s\n", argv[2], argv[1],
                   std::strerror(error));
      return 1;
    }
    node = next;
  }
  udf_node_attr attr;
  if (udf_getattr(node, &attr)) {
    std::fprintf(stderr, "file_read: cannot stat %s\n", argv[2]);
    return 1;
  }

  std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
  auto read_start = std::chrono::steady_clock::now();
  udf_uio uio;
  udf_iovec iov;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_READ;
  while (uio.uio_offset < attr.size) {
    uint64_t left = attr.size - uio.uio_offset;
    iov.iov_base = buf.get();
    iov.iov_len = kPiece;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = left < kPiece ? left : kPiece;
    error = udf_read_file_part(node, argv[2], UDF_C_USERDATA, &uio);
    if (error) {
      std::fprintf(stderr, "file_read: read of %s failed at %" PRIu64 " : %s\n",
                   argv[2], uio.uio_offset, std::strerror(error));
      return 1;
    }
  }
  auto read_end = std::chrono::steady_clock::now();
  udf_dismount_disc(disc);
  auto end = std::chrono::steady_clock::now();
  std::printf("read %" PRIu64 " bytes: read %.3f ms, mount to dismount "
              "%.3f ms\n",
              static_cast<uint64_t>(uio.uio_offset),
              ms_between(read_start, read_end), ms_between(start, end));
  return 0;
}
