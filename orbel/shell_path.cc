// The virtual root and path resolution; see shell_path.h.
#include "orbel/shell_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "orbel/shell_state.h"
#include "udf/file/udf_node.h"
#include "udf/volume/udf_volume.h"

// At the top level a full buffer splits the listing. With 60 file sets and room for 58 records,
// the first call leaves the position at 58 with *eof 0; the second skips 58, fills in the last 2
// and sets *eof.
int shell_readdir(udf_node* dir, udf_uio* uio, int* eof) {
  if (dir) return udf_readdir(dir, uio, eof);

  // The top level: one record per mounted file set, from the one the
  // position names.
  uint64_t index = 0;
  udf_mountpoint* mp = shell_lists->mountpoints;
  while (mp && index < uio->uio_offset) {
    mp = mp->next;
    index++;
  }
  for (; mp && uio->uio_resid >= UDF_DIRENT_SIZE; mp = mp->next) {
    udf_dirent dirent;
    dirent.d_reclen = UDF_DIRENT_SIZE;
    dirent.d_type = UDF_DT_DIR;
    // A mount name too long for d_name is cut to fit, and the record's name still ends in NUL.
    snprintf(dirent.d_name, sizeof(dirent.d_name), "%s",
             mp->mount_name.c_str());
    uint64_t next = uio->uio_offset + 1;
    udf_uiomove(&dirent, UDF_DIRENT_SIZE, uio);
    // udf_uiomove advanced the position by the record's bytes; here the
    // position counts records.
    uio->uio_offset = next;
  }
  *eof = mp == nullptr;
  return 0;
}

int shell_lookup(udf_node* dir, udf_node** found, const char* name) {
  *found = nullptr;
  if (dir) return udf_lookup_name_in_dir(dir, found, name);
  for (udf_mountpoint* mp = shell_lists->mountpoints; mp; mp = mp->next) {
    // shell_readdir lists a file set without a root node all the same, so a name seen in the
    // listing can still give ENOENT here.
    if (mp->rootdir_node && mp->mount_name == name) {
      *found = mp->rootdir_node;
      return 0;
    }
  }
  return ENOENT;
}

int shell_getattr(udf_node* node, udf_node_attr* attr) {
  if (!node) {
    *attr = udf_node_attr();
    attr->mode = SHELL_TOP_MODE;
    return 0;
  }
  int error = udf_getattr(node, attr);
  if (error) fprintf(stderr, "Can't stat file\n");
  return error;
}

bool shell_is_dir(uint32_t mode) { return (mode & UDF_MODE_DIR) != 0; }

int shell_walk_dir(udf_node* dir,
                   const std::function<bool(const udf_dirent&)>& fn) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow)
                                     uint8_t[SHELL_DIRBUF_SIZE]());
  if (!buf) return ENOMEM;

  udf_iovec iov;
  udf_uio uio;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_READ;
  int eof = 0;
  while (!eof) {
    // Each read needs the buffer described afresh, because a transfer uses up the count; only
    // uio_offset carries over from one read to the next.
    iov.iov_base = buf.get();
    iov.iov_len = SHELL_DIRBUF_SIZE;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = SHELL_DIRBUF_SIZE;
    uint64_t start = uio.uio_offset;
    int error = shell_readdir(dir, &uio, &eof);
    if (error) return error;

    size_t filled = SHELL_DIRBUF_SIZE - uio.uio_resid;
    for (size_t pos = 0; pos + UDF_DIRENT_SIZE <= filled;
         pos += UDF_DIRENT_SIZE) {
      udf_dirent dirent;
      // Copying the record out avoids reading it through a pointer that may not be aligned for
      // udf_dirent.
      memcpy(&dirent, buf.get() + pos, UDF_DIRENT_SIZE);
      dirent.d_name[sizeof(dirent.d_name) - 1] = '\0';
      if (!fn(dirent)) return 0;
    }
    if (uio.uio_offset == start) break;
  }
  return 0;
}

namespace {

// Removes "." and ".." components of `path` (absolute, single slashes).
void normalise_dots(std::string& path) {
  // Everything before i is already free of dot components. After an erase i rests on a slash that
  // is tested again, so "/././a" and "/a/b/../../c" reduce fully.
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') {
      i++;
      continue;
    }
    size_t rest = path.size() - i;
    if (path.compare(i, 3, "/./") == 0) {
      path.erase(i + 1, 2);
    } else if (rest == 2 && path.compare(i, 2, "/.") == 0) {
      path.erase(i + 1, 1);
    } else if (path.compare(i, 4, "/../") == 0 ||
               (rest == 3 && path.compare(i, 3, "/..") == 0)) {
      // The slash before the removed part stays. "/a/b/../c" has i = 4 and dots_end = 8; prev is
      // 2, so characters 3 to 7 go and "/a/c" is left. A final "/.." has no slash after it, so
      // "/a/b/.." becomes "/a/".
      size_t dots_end = rest == 3 ? path.size() : i + 4;
      if (i == 0) {
        // ".." under the top: nothing to climb to.
        path.erase(1, dots_end - 1);
      } else {
        size_t prev = path.rfind('/', i - 1);
        path.erase(prev + 1, dots_end - (prev + 1));
        i = prev;
      }
    } else {
      i++;
    }
  }
}

}  // namespace

int shell_join_path(const std::string& cur, const std::string& name,
                    std::string* out, size_t* leaf) {
  std::string joined;
  if (!name.empty() && name[0] == '/')
    joined = name;
  else
    joined = "/" + cur + "/" + name;
  // The limit applies before normalising, so slashes and dot components that would vanish count
  // too: "a" typed at "/" is measured as "///a", 4 characters.
  if (joined.size() > SHELL_PATH_MAX) return ENAMETOOLONG;

  std::string path;
  path.reserve(joined.size());
  // normalise_dots relies on this pass: with a doubled slash, ".." would take away an empty
  // component instead of a name.
  for (char c : joined)
    if (c != '/' || path.empty() || path.back() != '/') path += c;
  normalise_dots(path);

  *out = path;
  if (leaf) *leaf = path.rfind('/') + 1;
  return 0;
}

int shell_resolve(const std::string& path, udf_node** node) {
  *node = nullptr;
  // Starting from null makes shell_lookup match the first component against the mount names. An
  // empty path or "/" never enters the loop and gives the top level.
  udf_node* at = nullptr;
  size_t pos = path.empty() ? 0 : 1;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) {
      std::string component = path.substr(pos, slash - pos);
      udf_node* next = nullptr;
      int error = shell_lookup(at, &next, component.c_str());
      if (error) return error;
      at = next;
    }
    pos = slash + 1;
  }
  // "name/" asks for a directory.
  if (at && path.size() > 1 && path.back() == '/') {
    // Calling udf_getattr directly returns a failure without the message shell_getattr prints.
    udf_node_attr attr;
    int error = udf_getattr(at, &attr);
    if (error) return error;
    if (!shell_is_dir(attr.mode)) return ENOTDIR;
  }
  *node = at;
  return 0;
}
