// Directory-tree dumps; see udf_dump_tree.h.
#include "udf/file/udf_dump_tree.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_endian.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

using bytes = std::span<const uint8_t>;

namespace {

// Bytes of directory records read at a time.
constexpr size_t kDirBufferSize = 16384;

// One directory being listed, and the ones above it.
struct dir_walk {
  const udf_node* node;
  const dir_walk* parent;
};

// A node by its first descriptor location, which stays the same when the
// node is freed and built again.
using node_key = std::pair<uint16_t, uint32_t>;

node_key key_of(const udf_node* node) {
  if (node->icb_locs.empty()) return {0, 0};
  return {node->icb_locs.front().vpart_num, node->icb_locs.front().lb_num};
}

// What the whole walk keeps: the directories it has entered (by location,
// as their nodes may be freed and built again), and the nodes that were
// built before it started, which stay (their callers may hold them);
// every other node is one the walk built, and it frees each once it is
// done with it.
struct tree_walk {
  std::set<node_key> listed;
  std::unordered_set<const udf_node*> kept;
};

bool being_listed(const dir_walk* walk, const udf_node* node) {
  for (; walk; walk = walk->parent)
    if (walk->node == node) return true;
  return false;
}

// The nodes of one directory's entries by name, as udf_lookup_name_in_dir
// finds them: "." is the directory itself, any other name the node of the
// first entry of that name that is not deleted.  One walk over the FIDs
// fills the table, going on only as far as the name asked for, so a
// listing that asks for its records in order reads each FID twice in all
// (once listing, once here) and never reads past the record it shows.  A
// lookup per record read the directory from its start each time, which
// made listing a directory quadratic in its size.  The table keeps where
// each name's FID lies and where the entry it names lies, not the node: a
// node the listing has freed is built again from its FID.
class entry_nodes {
 public:
  explicit entry_nodes(udf_node* dir) : dir_(dir) {}

  // The node of `name`, null when the walk ends (the directory's end or a
  // FID that cannot be read) without it, or when its node cannot be
  // built.
  udf_node* find(const std::string& name) {
    if (name == ".") return dir_;
    for (;;) {
      auto it = entries_.find(name);
      if (it != entries_.end()) return node_of(it->second);
      if (done_) return nullptr;
      step();
    }
  }

 private:
  struct entry {
    uint64_t pos;  // of its FID
    node_key icb;  // the node's first descriptor location
  };

  // The hashed node of `e`, else built from its FID again.
  udf_node* node_of(const entry& e) {
    udf_node* node =
        udf_lookup_hashed_node(dir_->log_vol, e.icb.first, e.icb.second);
    if (node) return node;
    uint64_t pos = e.pos;
    udf_dirent d;
    if (udf_read_fid(dir_, &pos, &fid_buf_, &d, &node)) return nullptr;
    return node;
  }

  // Reads the next FID; udf_read_fid advances at least a FID's fixed
  // part, so the walk ends with the directory's data.  Its node is not
  // built here: the listing built it already.
  void step() {
    if (pos_ >= dir_->attr.size) {
      done_ = true;
      return;
    }
    udf_dirent d;
    const uint64_t at = pos_;
    if (udf_read_fid(dir_, &pos_, &fid_buf_, &d, nullptr)) {
      done_ = true;
      return;
    }
    if (udf_fid_characteristics(fid_buf_) & UDF_FID_DELETED) return;
    const udf_ad icb = udf_fid_icb(fid_buf_);
    entries_.emplace(d.d_name, entry{at, {icb.part, icb.lb_num}});
  }

  udf_node* dir_;
  uint64_t pos_ = 0;
  bool done_ = false;
  std::vector<uint8_t> fid_buf_;
  std::unordered_map<std::string, entry> entries_;
};

void dump_tree(udf_node* node, const std::string& path, bool recurse,
               const dir_walk* above, tree_walk* walk,
               const udf_output_sink* out) {
  if (!node) return;
  if (!recurse || !udf_file_type_is_dir(node->file_type)) {
    udf_output_to(out, 0, UDF_OUT, "%s\n", path.c_str());
    return;
  }
  if (being_listed(above, node)) {
    udf_output(0, UDF_ERR,
               "Directory %s is listed already above it; not "
               "entered again\n",
               path.c_str());
    return;
  }
  // `listed` holds every directory the whole walk has entered.  One that
  // two FIDs name (damage: only files may have more than one link) is
  // listed once, or a chain of such directories would be listed a power
  // of two times.
  if (!walk->listed.insert(key_of(node)).second) {
    udf_output(0, UDF_ERR,
               "Directory %s was listed already under another "
               "name; not entered again\n",
               path.c_str());
    return;
  }
  dir_walk here{node, above};
  entry_nodes entries(node);
  std::vector<uint8_t> buf(kDirBufferSize);
  udf_iovec seg;
  udf_uio uio;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_READ;
  for (;;) {
    seg.iov_base = buf.data();
    seg.iov_len = buf.size();
    uio.uio_iov = &seg;
    uio.uio_iovcnt = 1;
    uio.uio_resid = buf.size();
    uint64_t cookie = uio.uio_offset;
    int eof = 0;
    int error = udf_readdir(node, &uio, &eof);
    if (error) {
      udf_output(0, UDF_ERR,
                 "While reading in dirbuffer for dumping file entry node "
                 ": %s\n",
                 std::strerror(error));
      return;
    }
    size_t records = (buf.size() - uio.uio_resid) / UDF_DIRENT_SIZE;
    for (size_t i = 0; i < records; i++) {
      udf_dirent dirent;
      std::memcpy(&dirent, buf.data() + i * UDF_DIRENT_SIZE, UDF_DIRENT_SIZE);
      dirent.d_name[sizeof(dirent.d_name) - 1] = 0;
      const char* name = dirent.d_name;
      if (path.size() + 1 + std::strlen(name) >= UDF_DUMP_PATH_MAX) {
        udf_output(0, UDF_ERR,
                   "Path of entry `%s' below %s does not fit in %d "
                   "bytes; left out\n",
                   name, path.c_str(), static_cast<int>(UDF_DUMP_PATH_MAX));
        continue;
      }
      std::string child = path + "/" + name;
      udf_node* child_node = entries.find(name);
      bool descend = std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
      dump_tree(child_node, child, descend, &here, walk, out);
      // Done with it: a node the walk built goes, so that the listing of
      // a large tree holds the nodes of one path through it, not of the
      // whole tree.  Directories above and the nodes that were there
      // before stay.
      if (child_node && descend && !walk->kept.count(child_node) &&
          !being_listed(&here, child_node))
        udf_release_clean_node(child_node);
    }
    // A read that neither ends the directory nor moves on would repeat
    // for ever.
    if (eof || (records == 0 && uio.uio_offset == cookie)) break;
  }
}

}  // namespace

void udf_dump_dir_tree(udf_node* node, const char* path, bool recurse,
                       const udf_output_sink* out) {
  std::string start = path ? path : "";
  if (start.size() >= UDF_DUMP_PATH_MAX) {
    udf_output(0, UDF_ERR, "Path %.40s... does not fit in %d bytes; left out\n",
               start.c_str(), static_cast<int>(UDF_DUMP_PATH_MAX));
    return;
  }
  tree_walk walk;
  if (node)
    for (const udf_node* n : udf_hashed_nodes(node->log_vol))
      walk.kept.insert(n);
  dump_tree(node, start, recurse, nullptr, &walk, out);
}

void udf_dump_mountpoint(const udf_mountpoint* mountpoint,
                         const udf_output_sink* out) {
  if (!mountpoint) return;
  udf_output_to(out, 0, UDF_OUT, "%s", "\n\nRoot dir dump\n");
  if (mountpoint->rootdir_node)
    udf_dump_dir_tree(mountpoint->rootdir_node, ":Rootdir", true, out);
  udf_output_to(out, 0, UDF_OUT, "%s", "\n\nStreamdir dump\n");
  if (mountpoint->streamdir_node)
    udf_dump_dir_tree(mountpoint->streamdir_node, ":Streamdir", true, out);
}
