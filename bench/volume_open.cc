// volume_open: how long it takes from nothing to a read volume space.
//
// Times, on one image file, the steps a mount takes before it reads any
// logical volume: opening and classifying the image (udf_open_disc), the
// anchor search of every session (udf_read_anchors) and the reading of
// the volume descriptor sequences into the volume tree
// (udf_retrieve_volume_space).  Without an image argument it makes a
// sparse 4 GiB hard-disc image with mkudffs in a temporary directory.
//
//   volume_open [-n runs] [image]
//
// Prints the fastest, median and slowest run in milliseconds.  Each run
// opens the image afresh; the operating system's page cache is warm after
// the first, which is what a user opening the same disc again sees.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_vds.h"
#include "platform/output.h"

namespace {

// Makes a sparse 4 GiB image (2^21 sectors of 2048 bytes) in a new
// temporary directory; returns its path, empty on failure.
std::string make_image(std::string* dir) {
  char tmpl[] = "/tmp/volume_open.XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  *dir = tmpl;
  std::string path = *dir + "/hd4g.img";
  std::string cmd = "PATH=\"$PATH:/usr/sbin:/sbin\" mkudffs --new-file "
                    "--media-type=hd --blocksize=2048 --label=Bench '" +
                    path + "' 2097152 >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return "";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  udf_output_install(udf_output_stdio());
  int runs = 20;
  int opt;
  while ((opt = getopt(argc, argv, "n:")) != -1) {
    if (opt == 'n') {
      runs = atoi(optarg);
    } else {
      fprintf(stderr, "usage: volume_open [-n runs] [image]\n");
      return 1;
    }
  }
  if (runs < 1) runs = 1;

  std::string dir, image;
  if (optind < argc) {
    image = argv[optind];
  } else {
    image = make_image(&dir);
    if (image.empty()) {
      fprintf(stderr, "volume_open: cannot make an image with mkudffs\n");
      return 1;
    }
  }

  udf_verbose = 0;
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    udf_discinfo* disc = nullptr;
    if (udf_open_disc(image.c_str(), &disc) != 0) {
      fprintf(stderr, "volume_open: cannot open %s\n", image.c_str());
      return 1;
    }
    udf_read_anchors(disc);
    udf_retrieve_volume_space(disc);
    auto end = std::chrono::steady_clock::now();
    if (!disc->sessions) {
      fprintf(stderr, "volume_open: no UDF session on %s\n", image.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    // The volume tree keeps the disc record; only the descriptor is
    // closed.  Its statistics are not part of the measurement.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    udf_close_disc(disc);
    fflush(stdout);
    if (saved >= 0) dup2(saved, STDOUT_FILENO);
    if (null_fd >= 0) close(null_fd);
    if (saved >= 0) close(saved);
  }
  if (!dir.empty()) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "volume_open: cannot remove %s\n", dir.c_str());
  }

  std::sort(ms.begin(), ms.end());
  printf("open + anchors + volume space on %s, %d runs: fastest %.3f ms, "
         "median %.3f ms, slowest %.3f ms\n",
         optind < argc ? image.c_str() : "a sparse 4 GiB mkudffs image", runs,
         ms.front(), ms[ms.size() / 2], ms.back());
  return 0;
}
