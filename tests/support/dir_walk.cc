// Directory walks for tests; see dir_walk.h.
#include "support/dir_walk.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "udf/file/udf_dir.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_node.h"

// Lists directories in batches and builds a depth-first walk on that. dir_walk starts with an
// empty set of entered nodes, and walk reads one directory to its end through dir_walk_list before
// it looks up the names and recurses. The set is shared by the whole recursion, so a directory met
// under a second name still gets an item but is not expanded again.
int dir_walk_list(udf_node* dir, std::vector<dir_walk_entry>* entries,
                  size_t records, int* calls, int max_calls) {
  entries->clear();
  std::vector<uint8_t> buf(records * UDF_DIRENT_SIZE);
  uint64_t cookie = 0;
  for (int n = 1; n <= max_calls; n++) {
    udf_iovec seg{buf.data(), buf.size()};
    udf_uio uio;
    uio.uio_iov = &seg;
    uio.uio_iovcnt = 1;
    // Resumes where the previous call stopped; the uio is rebuilt each round because udf_readdir
    // counts uio_resid down.
    uio.uio_offset = cookie;
    uio.uio_resid = buf.size();
    uio.uio_rw = UDF_UIO_READ;
    int eof = 0;
    if (calls) *calls = n;
    if (int error = udf_readdir(dir, &uio, &eof)) return error;
    // With 8 records of room and space for 5 left over, 3 were filled.
    size_t got = (buf.size() - uio.uio_resid) / UDF_DIRENT_SIZE;
    for (size_t i = 0; i < got; i++) {
      udf_dirent d;
      std::memcpy(&d, buf.data() + i * UDF_DIRENT_SIZE, sizeof d);
      entries->push_back({std::string(d.d_name, strnlen(d.d_name,
                                                        sizeof d.d_name)),
                          d.d_type, d.d_fileno, d.d_reclen});
    }
    cookie = uio.uio_offset;
    if (eof) return 0;
  }
  return ELOOP;
}

namespace {

void walk(udf_node* dir, const std::string& prefix, int depth,
          int max_depth, size_t records, std::set<udf_node*>* entered,
          dir_walk_tree* tree) {
  // Marked before listing, so a directory that contains itself ends the recursion here.
  if (!entered->insert(dir).second) return;
  std::vector<dir_walk_entry> entries;
  if (int error = dir_walk_list(dir, &entries, records)) {
    // Drops the trailing slash: "a/b/" is reported as "a/b".
    std::string path =
        prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1);
    tree->list_errors.emplace_back(path, error);
  }
  for (const dir_walk_entry& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    dir_walk_item item;
    item.path = prefix + e.name;
    item.error = udf_lookup_name_in_dir(dir, &item.node, e.name.c_str());
    if (item.error) item.node = nullptr;
    // Keeps the rule that an item without a node carries a nonzero error.
    if (!item.error && !item.node) item.error = ENOENT;
    item.is_dir = item.node && udf_file_type_is_dir(item.node->file_type);
    tree->items.push_back(item);
    if (item.is_dir && depth < max_depth)
      walk(item.node, item.path + "/", depth + 1, max_depth, records,
           entered, tree);
  }
}

}  // namespace

dir_walk_tree dir_walk(udf_node* top, int max_depth, size_t records) {
  dir_walk_tree tree;
  std::set<udf_node*> entered;
  if (top) walk(top, "", 0, max_depth, records, &entered, &tree);
  return tree;
}
