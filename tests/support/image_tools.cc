// Test helpers around independent image tools; see image_tools.h.
#include "support/image_tools.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

std::string image_find_tool(const std::string& name) {
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

std::string image_shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

int image_run_command(const std::string& command, std::string* output) {
  std::string full = "exec 2>&1; " + command;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int image_make_mkudffs(const std::string& path, const std::string& args,
                       uint64_t blocks, std::string* log) {
  std::string tool = image_find_tool("mkudffs");
  if (tool.empty()) {
    if (log) *log = "mkudffs not found";
    return -1;
  }
  return image_run_command(image_shell_quote(tool) + " --new-file " + args +
                               " " + image_shell_quote(path) + " " +
                               std::to_string(blocks),
                           log);
}

int image_make_genisoimage(const std::string& path, const std::string& args,
                           const std::string& source_dir, std::string* log) {
  std::string tool = image_find_tool("genisoimage");
  if (tool.empty()) {
    if (log) *log = "genisoimage not found";
    return -1;
  }
  return image_run_command(image_shell_quote(tool) + " -quiet -udf " + args +
                               " -o " + image_shell_quote(path) + " " +
                               image_shell_quote(source_dir),
                           log);
}

int image_read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), buf, buf + n);
  }
  close(fd);
  return 0;
}

int image_write_file(const std::string& path,
                     const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 ? 0 : errno;
}

image_temp_dir::image_temp_dir() {
  char tmpl[] = "/tmp/udf_image.XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

static int remove_entry(const char* path, const struct stat*, int,
                        struct FTW*) {
  return remove(path);
}

image_temp_dir::~image_temp_dir() {
  if (!path_.empty())
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
