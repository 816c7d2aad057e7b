// Extracts every file of a UDF image with libudfread, the reader library
// of media players: udfread_extract IMAGE DIR walks every directory from
// the root, makes each under DIR and writes each file's bytes there, so
// that a test can compare the tree with what was stored.  Exit status 0,
// or 1 with a message on stderr for anything libudfread cannot open or
// read.
#include <sys/stat.h>
#include <udfread/udfread.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool extract(udfread* udf, const std::string& path, const std::string& out) {
  UDFDIR* dir = udfread_opendir(udf, path.empty() ? "/" : path.c_str());
  if (!dir) {
    std::fprintf(stderr, "cannot open directory /%s\n", path.c_str());
    return false;
  }
  bool ok = true;
  udfread_dirent entry;
  while (udfread_readdir(dir, &entry)) {
    std::string name = entry.d_name;
    if (name == "." || name == "..") continue;
    std::string sub = path + "/" + name;
    std::string target = out + "/" + name;
    if (entry.d_type == UDF_DT_DIR) {
      mkdir(target.c_str(), 0755);
      ok = extract(udf, sub, target) && ok;
      continue;
    }
    UDFFILE* file = udfread_file_open(udf, sub.c_str());
    if (!file) {
      std::fprintf(stderr, "cannot open file %s\n", sub.c_str());
      ok = false;
      continue;
    }
    FILE* f = std::fopen(target.c_str(), "wb");
    std::vector<char> buf(65536);
    ssize_t n;
    int64_t total = 0;
    while (f && (n = udfread_file_read(file, buf.data(), buf.size())) > 0) {
      std::fwrite(buf.data(), 1, static_cast<size_t>(n), f);
      total += n;
    }
    if (!f || total != udfread_file_size(file)) {
      std::fprintf(stderr, "cannot read file %s\n", sub.c_str());
      ok = false;
    }
    if (f) std::fclose(f);
    udfread_file_close(file);
  }
  udfread_closedir(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: udfread_extract IMAGE DIR\n");
    return 1;
  }
  udfread* udf = udfread_init();
  if (!udf || udfread_open(udf, argv[1]) < 0) {
    std::fprintf(stderr, "libudfread cannot open %s\n", argv[1]);
    return 1;
  }
  bool ok = extract(udf, "", argv[2]);
  udfread_close(udf);
  return ok ? 0 : 1;
}
