// Test helpers around independent image tools; see image_tools.h.
#include "support/image_tools.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

// Directories on PATH win over the fixed ones added after them, as the first match is returned.
std::string image_find_tool(const std::string& name) {
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry, which a shell takes as the current directory, is skipped. One arises here
    // when PATH is unset, from the leading colon.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

int image_make_mkudffs(const std::string& path, const std::string& args,
                       uint64_t blocks, std::string* log) {
  std::string tool = image_find_tool("mkudffs");
  if (tool.empty()) {
    if (log) *log = "mkudffs not found";
    return -1;
  }
  // The args go to the shell as they stand, so they may hold several options and a caller must
  // quote what needs it. The tool and image paths are quoted here.
  return image_run_command(image_shell_quote(tool) + " " + args +
                               " --new-file " + image_shell_quote(path) + " " +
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

// Runs the formatter from the build tree, so there is no lookup on PATH.
int image_make_mekstow(const std::string& path, const std::string& args,
                       uint64_t blocks, std::string* log) {
  return image_run_command(
      image_shell_quote(PROGRAMS_BINARY_DIR "/mekstow/mekstow") + " " + args +
          " -s " + std::to_string(blocks) + " " + image_shell_quote(path),
      log);
}

bool image_have_pycdlib() {
  // Uses the same interpreter as image_make_pycdlib, so that the answer holds for the python that
  // will run the script.
  return program_run({"/usr/bin/python3", "-c", "import pycdlib"}).status == 0;
}

int image_make_pycdlib(const std::string& path, const std::string& body,
                       std::string* log,
                       const std::vector<std::string>& args) {
  if (!image_have_pycdlib()) {
    if (log) *log = "pycdlib not found";
    return -1;
  }
  // The script comes on the standard input; the image path is argv[1].
  program_run_options options;
  // The body is joined in at top level, so its statements must start without indentation. The
  // newline before iso.write lets it end without one.
  options.input = "import io, os, sys, pycdlib\n"
                  "iso = pycdlib.PyCdlib()\n" +
                  body + "\niso.write(sys.argv[1])\n";
  // A python traceback goes to the error output; merging puts it into the log.
  options.merge_err = true;
  // The "-" makes python read the script from standard input and becomes argv[0], which puts the
  // path at argv[1].
  std::vector<std::string> argv = {"/usr/bin/python3", "-", path};
  argv.insert(argv.end(), args.begin(), args.end());
  program_run_result r = program_run(argv, options);
  if (log) *log = r.out;
  return r.status;
}

// The script keeps a map from each directory's relative path to its ISO 9660 path. For a source
// holding just a/x, 'a/' maps to /D1 and the file becomes /D1/F2.;1, with /a/x on the UDF side.
// The walk is top-down, so a parent is in the map before its children, and sorting dirs in place
// also fixes the order in which os.walk descends.
int image_make_pycdlib_tree(const std::string& path,
                            const std::string& source_dir, std::string* log,
                            const std::string& new_args) {
  // Directories D<n> and files F<n> on the ISO 9660 side, numbered in the
  // order of a sorted walk; the UDF side has the real names.
  return image_make_pycdlib(
      path,
      "iso.new(" + new_args + ")\n"
      "src = sys.argv[2]\n"
      "iso_dir = {'': ''}\n"
      "n = 0\n"
      "for top, dirs, files in os.walk(src):\n"
      "    dirs.sort()\n"
      "    rel = os.path.relpath(top, src)\n"
      "    rel = '' if rel == '.' else rel + '/'\n"
      "    for d in dirs:\n"
      "        n += 1\n"
      "        iso_dir[rel + d + '/'] = iso_dir[rel] + '/D%d' % n\n"
      "        iso.add_directory(iso_dir[rel + d + '/'],"
      " udf_path='/' + rel + d)\n"
      "    for f in sorted(files):\n"
      "        n += 1\n"
      "        data = open(os.path.join(top, f), 'rb').read()\n"
      "        iso.add_fp(io.BytesIO(data), len(data),"
      " iso_dir[rel] + '/F%d.;1' % n, udf_path='/' + rel + f)\n",
      log, {source_dir});
}

// Looks up with find because the map's own operator[] would insert the key and cannot be used on a
// const object. A missing key and an empty value look the same to the caller.
std::string image_udfinfo_report::operator[](const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

image_udfinfo_report image_udfinfo(const std::string& image,
                                   const std::string& options) {
  image_udfinfo_report report;
  std::string tool = image_find_tool("udfinfo");
  if (tool.empty()) {
    report.text = "udfinfo not found";
    return report;
  }
  program_run_result r = program_run_shell(
      image_shell_quote(tool) + " " + options + " " + image_shell_quote(image));
  report.status = r.status;
  report.text = r.out + r.err;
  // Values come from standard output alone, so an error message with an equals sign cannot pass
  // for a key.
  report.values = image_udfinfo_values(r.out);
  return report;
}

std::map<std::string, std::string> image_udfinfo_values(
    const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so "a=b=c" gives key "a" and value "b=c". Lines without one
    // are dropped, and emplace leaves an earlier value of the same key in place.
    size_t eq = line.find('=');
    if (eq != std::string::npos)
      values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

// Takes the lines after the heading for as long as they begin with 'd' or '-', so the first other
// line, such as a prompt, ends the list. Without the heading the result is empty.
std::vector<std::string> image_filesets(const std::string& orbel_output) {
  const std::string head = "Directory listing of /\n";
  std::vector<std::string> names;
  size_t pos = orbel_output.find(head);
  if (pos == std::string::npos) return names;
  pos += head.size();
  while (pos < orbel_output.size() &&
         (orbel_output[pos] == 'd' || orbel_output[pos] == '-')) {
    size_t end = orbel_output.find('\n', pos);
    if (end == std::string::npos) end = orbel_output.size();
    // The name starts at offset 40: a line of 47 characters gives a name of 7. A line of 40 or
    // fewer has no name and is passed over.
    if (end - pos > 40)
      names.push_back(orbel_output.substr(pos + 40, end - pos - 40));
    pos = end + 1;
  }
  return names;
}

std::string image_fileset_name(const std::string& image,
                               const std::string& dir,
                               const std::string& options,
                               std::string* output) {
  program_run_result r = program_run_args(
      PROGRAMS_BINARY_DIR "/orbel/orbel",
      "-u 0 " + options + " " + image_shell_quote(image), "", dir);
  if (output) *output = r.out + r.err;
  // Parsed from standard output alone, while the caller's text holds the errors too.
  std::vector<std::string> names = image_filesets(r.out);
  return names.empty() ? "" : names.front();
}

// The vector is emptied first, so old contents do not survive a failed open. After a read error it
// holds the bytes read up to then.
int image_read_file(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may change errno.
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
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so its result counts as well.
  return close(fd) == 0 ? 0 : errno;
}

image_temp_dir::image_temp_dir() {
  char tmpl[] = "/tmp/udf_image.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  char real[PATH_MAX];
  // Resolves links such as a symbolic /tmp; if that fails, the unresolved path is kept so that the
  // directory can still be removed.
  path_ = realpath(tmpl, real) ? real : tmpl;
}

// Called by nftw for an entry of the tree; a nonzero result from remove() ends the walk.
static int remove_entry(const char* path, const struct stat*, int,
                        struct FTW*) {
  return remove(path);
}

image_temp_dir::~image_temp_dir() {
  // FTW_DEPTH visits a directory after its contents, as remove() needs it empty. FTW_PHYS does not
  // follow symbolic links, so a link is removed and its target is left alone.
  if (!path_.empty())
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
