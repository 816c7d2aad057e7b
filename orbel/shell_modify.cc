// The commands that change names and lengths; see shell_modify.h.
#include "orbel/shell_modify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "orbel/shell_error.h"
#include "orbel/shell_path.h"
#include "orbel/shell_state.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "udf/volume/udf_volume.h"

namespace {

// A typed name made absolute: its normalised path without a trailing "/"
// (so that "dir/" names dir), its leaf, the path of its parent, and
// whether it must name a directory (it was typed with a trailing "/", or
// ends in "." or "..").
struct named {
  std::string path;
  std::string leaf;
  std::string parent;
  bool dir_only = false;
};

// `path` without the one trailing "/" that normalising leaves after a
// name ending in "/", "." or ".."; "/" itself stays.
std::string without_slash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Joins and normalises `name` against curdir into *n.  Returns 0 or
// ENAMETOOLONG.
int name_of(const char* name, named* n) {
  std::string path;
  int error = shell_join_path(curdir, name, &path);
  if (error) return error;
  n->dir_only = path.size() > 1 && path.back() == '/';
  n->path = without_slash(path);
  n->leaf = n->path.substr(n->path.rfind('/') + 1);
  std::string parent;
  error = shell_join_path(curdir, n->path + "/..", &parent);
  if (error) return error;
  n->parent = without_slash(parent);
  return 0;
}

// Resolves the name `n`; one that must name a directory and does not
// gives ENOTDIR.  Returns 0 with *node (null for the top level) or the
// error with *node null.
int resolve_named(const named& n, udf_node** node) {
  return shell_resolve(n.dir_only ? n.path + "/" : n.path, node);
}

// True when `path` is curdir or a directory above it.
bool holds_curdir(const std::string& path) {
  std::string cur = without_slash(curdir);
  return cur == path ||
         (cur.size() > path.size() && cur.compare(0, path.size(), path) == 0 &&
          cur[path.size()] == '/');
}

// Parses a length: all of `text` a decimal number of bytes.  Returns 0
// with *length, or EINVAL.
int parse_length(const char* text, uint64_t* length) {
  if (text[0] < '0' || text[0] > '9') return EINVAL;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || *end != '\0') return errno ? errno : EINVAL;
  *length = v;
  return 0;
}

// Removes directory `dir`, named `name` in `holder` and found at `path`,
// with everything in it, printing a line per entry removed.  `above`
// holds the directories being removed around it, so that a directory
// that contains itself on a damaged disc ends the walk.  Returns 0 or
// the first error.
int remove_tree(udf_node* holder, udf_node* dir, const std::string& name,
                const std::string& path, std::set<udf_node*>* above) {
  if (!dir) return ENOENT;
  udf_node_attr attr;
  int error = shell_getattr(dir, &attr);
  if (error) return error;
  if (!shell_is_dir(attr.mode)) return ENOTDIR;
  if (!above->insert(dir).second) return ELOOP;

  int walk_error = 0;
  error = shell_walk_dir(dir, [&](const udf_dirent& dirent) {
    const char* child_name = dirent.d_name;
    if (strcmp(child_name, ".") == 0 || strcmp(child_name, "..") == 0)
      return true;
    udf_node* child = nullptr;
    udf_node_attr child_attr;
    walk_error = shell_lookup(dir, &child, child_name);
    if (!walk_error && !child) walk_error = ENOENT;
    if (!walk_error) walk_error = shell_getattr(child, &child_attr);
    if (walk_error) return false;
    if (!shell_is_dir(child_attr.mode)) {
      walk_error = udf_remove_file(dir, child, child_name);
      if (!walk_error) printf("rm %s/%s\n", path.c_str(), child_name);
    } else {
      std::string child_path = path + "/" + child_name;
      // Deeper than any path the shell can name: a damaged disc.
      if (child_path.size() > SHELL_PATH_MAX)
        walk_error = ENAMETOOLONG;
      else
        walk_error = remove_tree(dir, child, child_name, child_path, above);
    }
    return walk_error == 0;
  });
  above->erase(dir);
  if (!error) error = walk_error;
  if (error) return error;

  error = udf_remove_directory(holder, dir, name.c_str());
  if (!error)
    printf("rmdir %s/%s\n", path.substr(0, path.rfind('/')).c_str(),
           name.c_str());
  return error;
}

// One name of rm.  Returns false when the command stops.
bool remove_one(const char* word) {
  named n;
  udf_node* node = nullptr;
  int error = name_of(word, &n);
  // "file/" names a directory that is not there.
  if (!error) error = resolve_named(n, &node);
  // The top level holds only the file sets; it cannot be removed.
  if (!error && !node) error = EPERM;
  if (error) {
    shell_error("rm %s : %s\n", n.path.empty() ? word : n.path.c_str(),
                strerror(error));
    return false;
  }
  udf_node* parent = nullptr;
  error = shell_resolve(n.parent, &parent);
  // A file set's root has the top level above it.
  if (!error && !parent) error = EPERM;
  if (error) {
    shell_error("rm %s : parent lookup failed : %s\n", n.path.c_str(),
                strerror(error));
    return false;
  }

  udf_node_attr attr;
  error = shell_getattr(node, &attr);
  if (!error && !shell_is_dir(attr.mode)) {
    error = udf_remove_file(parent, node, n.leaf.c_str());
    if (!error) printf("rm %s/%s\n", n.parent.c_str(), n.leaf.c_str());
  } else if (!error) {
    // The current directory's node would be gone under the shell.
    if (holds_curdir(n.path)) {
      error = EBUSY;
    } else {
      std::set<udf_node*> above;
      error = remove_tree(parent, node, n.leaf, n.path, &above);
    }
  }
  if (error) {
    shell_error("While removing file/dir : %s\n", strerror(error));
    return false;
  }
  return true;
}

}  // namespace

void shell_trunc(int nargs, const char* name, const char* length_text) {
  if (nargs != 2) {
    shell_error("Syntax: trunc file length\n");
    return;
  }
  uint64_t length = 0;
  int length_error = parse_length(length_text, &length);

  std::string path;
  udf_node* node = nullptr;
  udf_node_attr attr;
  int error = shell_join_path(curdir, name, &path);
  if (!error) error = shell_resolve(path, &node);
  // The top level is a directory too.
  if (!error && (!node || shell_getattr(node, &attr) != 0 ||
                 shell_is_dir(attr.mode)))
    error = EISDIR;
  if (error) {
    shell_error("Can only truncate existing file! : %s\n", strerror(error));
    return;
  }
  // A mistyped length would otherwise empty the file.
  error = length_error ? length_error : udf_truncate_node(node, length);
  if (error)
    shell_error("Can't truncate file %s to %s : %s\n", name, length_text,
                strerror(error));
}

void shell_mkdir(int nargs, const char* name) {
  if (nargs != 1) {
    shell_error("Syntax: mkdir dir\n");
    return;
  }
  named n;
  udf_node* parent = nullptr;
  int error = name_of(name, &n);
  if (!error) error = shell_resolve(n.parent, &parent);
  // The top level holds only the file sets.
  if (!error && (!parent || n.leaf.empty())) error = EPERM;
  if (error) {
    shell_error("Can't determine directory the new directory needs to be "
                "created in : %s\n",
                strerror(error));
    return;
  }
  udf_node_attr attr;
  attr.mode = 0x41ED;
  attr.uid = 0xFFFFFFFF;
  attr.gid = 0xFFFFFFFF;
  udf_node* made = nullptr;
  error = udf_create_directory(parent, n.leaf.c_str(), &attr, &made);
  if (error)
    shell_error("Can't create directory %s : %s\n", name, strerror(error));
}

void shell_rm(int nargs, char** names) {
  if (nargs < 1) {
    shell_error("Syntax: rm (file | dir)*\n");
    return;
  }
  for (int i = 0; i < nargs; i++)
    if (!remove_one(names[i])) return;
}

void shell_mv(int nargs, const char* source, const char* dest) {
  if (nargs != 2) {
    shell_error("Syntax: mv source destination\n");
    return;
  }
  named from, to;
  udf_node *node = nullptr, *from_dir = nullptr;
  int error = name_of(source, &from);
  // "name/" must be a directory.
  if (!error) error = resolve_named(from, &node);
  if (!error && !node) error = EPERM;
  if (error) {
    shell_error("Can't find file/dir to be renamed : %s\n", strerror(error));
    return;
  }
  error = shell_resolve(from.parent, &from_dir);
  if (!error && !from_dir) error = EPERM;
  if (error) {
    shell_error("Can't determine rootdir of renamed file? : %s\n",
                strerror(error));
    return;
  }
  udf_node *dest_node = nullptr, *to_dir = nullptr;
  error = name_of(dest, &to);
  if (!error) error = shell_resolve(to.parent, &to_dir);
  if (!error && !to_dir) error = EPERM;
  if (error) {
    shell_error("Can't determine rootdir of destination : %s\n",
                strerror(error));
    return;
  }
  // A destination that does not exist is what a rename usually asks for;
  // "name/" then asks that the source be a directory, and one that exists
  // must be one.  An existing directory takes the source in under its own
  // name, as mv(1) moves it there.
  error = resolve_named(to, &dest_node);
  udf_node_attr dest_attr;
  if (!error && dest_node && dest_node != node &&
      shell_getattr(dest_node, &dest_attr) == 0 &&
      shell_is_dir(dest_attr.mode)) {
    to.parent = to.path;
    to.path = to.path + "/" + from.leaf;
    to.leaf = from.leaf;
    to.dir_only = false;
    to_dir = dest_node;
    dest_node = nullptr;
    error = to.path.size() > SHELL_PATH_MAX ? ENAMETOOLONG
                                            : resolve_named(to, &dest_node);
  }
  if (error == ENOENT) {
    error = 0;
    udf_node_attr attr;
    if (to.dir_only) {
      error = shell_getattr(node, &attr);
      if (!error && !shell_is_dir(attr.mode)) error = ENOTDIR;
    }
  }
  if (!error)
    error = udf_rename(from_dir, node, from.leaf.c_str(), to_dir, dest_node,
                       to.leaf.c_str());
  if (error) {
    shell_error("Can't move file or directory: %s\n", strerror(error));
    return;
  }
  // The current directory moved with it: its path follows the new name.
  if (holds_curdir(from.path))
    curdir = to.path + without_slash(curdir).substr(from.path.size());
}

void shell_sync(int) {
  for (udf_discinfo* disc = shell_lists->discs; disc; disc = disc->next_disc) {
    int error = udf_sync_disc(disc);
    if (error)
      shell_error("sync of %s : %s\n", disc->device.name.c_str(),
                  strerror(error));
  }
}
