// Volume-set summary, disc session list and directory-tree dumps; see
// udf_dump_tree.h.
#include "udf/file/udf_dump_tree.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_verbose.h"
#include "udf/volume/udf_volume.h"

using bytes = std::span<const uint8_t>;

namespace {

// The identifier text of the regid at `off` of `desc`: its 23 identifier
// bytes up to the first zero byte (regids are not zero-terminated on the
// medium).
std::string regid_text(bytes desc, size_t off) {
  bytes id = udf_subspan(desc, off + REGID_OFF_ID, UDF_REGID_ID_SIZE);
  if (id.size() < UDF_REGID_ID_SIZE) return {};
  const void* nul = std::memchr(id.data(), 0, id.size());
  size_t n = nul ? static_cast<const uint8_t*>(nul) - id.data() : id.size();
  return std::string(reinterpret_cast<const char*>(id.data()), n);
}

const char* mapping_type_name(int type) {
  switch (type) {
    case UDF_PART_MAP_BROKEN:
      return "bad partition";
    case UDF_PART_MAP_PHYS:
      return "direct";
    case UDF_PART_MAP_VIRTUAL:
      return "virtual partition";
    case UDF_PART_MAP_SPARABLE:
      return "sparable";
    case UDF_PART_MAP_META:
      return "metadata only";
  }
  return "unknown";
}

void dump_logvol(const udf_log_vol* lv, FILE* out) {
  bytes lvd = lv->lvd;
  std::fputs("\t\tcontains logical volume ", out);
  udf_dump_dstring(nullptr, udf_subspan(lvd, LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                   udf_subspan(lvd, LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE),
                   out);
  std::fputc('\n', out);
  if (lv->broken) {
    std::fputs("\t\t\tBROKEN\n", out);
    return;
  }
  for (const udf_part_mapping* m = lv->part_mappings.get(); m;
       m = m->next.get()) {
    std::fprintf(out, "\t\t\tmapping %d on %d as %s recording", m->vpart_num,
                 m->part_num, mapping_type_name(m->type));
    if (m->data_part) std::fputs(" data", out);
    if (m->metadata_part) std::fputs(" metadata", out);
    if (!m->data_part && !m->metadata_part) std::fputs(" nothing", out);
    std::fputc('\n', out);
  }
}

void dump_volumeset(const udf_volumeset* set, FILE* out) {
  bytes first_pvd = set->primaries->pvd;
  bytes charset = udf_subspan(first_pvd, PVD_OFF_DESC_CHARSET,
                              UDF_CHARSPEC_SIZE);
  int max_vol = get_le16(first_pvd, PVD_OFF_MAX_VOL_SEQ_NUM);
  std::fputs("Volume set ", out);
  udf_dump_dstring(nullptr,
                   udf_subspan(first_pvd, PVD_OFF_VOLSET_ID,
                               PVD_VOLSET_ID_SIZE),
                   charset, out);
  std::fprintf(out, " (%d volume%s) ", max_vol, max_vol > 1 ? "s" : "");
  std::fprintf(out, "with %d partition%s\n", set->num_partitions,
               set->num_partitions == 1 ? "" : "s");

  for (int num = 0; num < set->num_partitions; num++) {
    const udf_partition* found = nullptr;
    for (const udf_partition* p = set->partitions.get(); p && !found;
         p = p->next.get())
      if (get_le16(p->pd, PD_OFF_PART_NUM) == num) found = p;
    if (!found) {
      std::fprintf(out, "\tUnknown partition %d [unknown]\n", num);
      continue;
    }
    const udf_session* s = found->session;
    std::fprintf(out,
                 "\tPartition number %d at device `%s' session %d from "
                 "sector %d(+%d) for %d sectors\n",
                 num, s && s->disc ? s->disc->device.name.c_str() : "",
                 s ? s->session_num : 0,
                 static_cast<int>(get_le32(found->pd, PD_OFF_START)), 0,
                 static_cast<int>(get_le32(found->pd, PD_OFF_LENGTH)));
  }

  for (const udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
    bytes pvd = pv->pvd;
    std::fputs("\tPrimary volume ", out);
    udf_dump_dstring(nullptr, udf_subspan(pvd, PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE),
                     udf_subspan(pvd, PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE),
                     out);
    std::fprintf(out, " (part %d/%d) ", get_le16(pvd, PVD_OFF_VOL_SEQ_NUM),
                 max_vol);
    std::fprintf(out, "created by implementator `%s' ",
                 regid_text(pvd, PVD_OFF_IMPL_ID).c_str());
    std::string app = regid_text(pvd, PVD_OFF_APP_ID);
    if (!app.empty()) std::fprintf(out, "by/for application `%s' ", app.c_str());
    std::fputc('\n', out);
    for (const udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get())
      dump_logvol(lv, out);
    std::fputc('\n', out);
  }
}

// Bytes of directory records read at a time.
constexpr size_t kDirBufferSize = 16384;

// One directory being listed, and the ones above it.
struct dir_walk {
  const udf_node* node;
  const dir_walk* parent;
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
// made listing a directory quadratic in its size.
class entry_nodes {
 public:
  explicit entry_nodes(udf_node* dir) : dir_(dir) {}

  // The node of `name`, null when the walk ends (the directory's end or a
  // FID that cannot be read) without it.
  udf_node* find(const std::string& name) {
    if (name == ".") return dir_;
    for (;;) {
      auto it = nodes_.find(name);
      if (it != nodes_.end()) return it->second;
      if (done_) return nullptr;
      step();
    }
  }

 private:
  // Reads the next FID; udf_read_fid advances at least a FID's fixed
  // part, so the walk ends with the directory's data.
  void step() {
    if (pos_ >= dir_->attr.size) {
      done_ = true;
      return;
    }
    udf_dirent d;
    udf_node* found = nullptr;
    if (udf_read_fid(dir_, &pos_, &fid_buf_, &d, &found)) {
      done_ = true;
      return;
    }
    if (found) nodes_.emplace(d.d_name, found);
  }

  udf_node* dir_;
  uint64_t pos_ = 0;
  bool done_ = false;
  std::vector<uint8_t> fid_buf_;
  std::unordered_map<std::string, udf_node*> nodes_;
};

void dump_tree(udf_node* node, const std::string& path, bool recurse,
               const dir_walk* above, std::set<const udf_node*>* listed,
               FILE* out) {
  if (!node) return;
  if (!recurse || !udf_file_type_is_dir(node->file_type)) {
    std::fprintf(out, "%s\n", path.c_str());
    return;
  }
  if (being_listed(above, node)) {
    std::fprintf(stderr, "Directory %s is listed already above it; not "
                         "entered again\n", path.c_str());
    return;
  }
  // `listed` holds every directory the whole walk has entered.  One that
  // two FIDs name (damage: only files may have more than one link) is
  // listed once, or a chain of such directories would be listed a power
  // of two times.
  if (!listed->insert(node).second) {
    std::fprintf(stderr, "Directory %s was listed already under another "
                         "name; not entered again\n", path.c_str());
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
      std::fprintf(stderr,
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
        std::fprintf(stderr, "Path of entry `%s' below %s does not fit in %d "
                             "bytes; left out\n",
                     name, path.c_str(), static_cast<int>(UDF_DUMP_PATH_MAX));
        continue;
      }
      std::string child = path + "/" + name;
      udf_node* child_node = entries.find(name);
      bool descend = std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
      dump_tree(child_node, child, descend, &here, listed, out);
    }
    // A read that neither ends the directory nor moves on would repeat
    // for ever.
    if (eof || (records == 0 && uio.uio_offset == cookie)) break;
  }
}

}  // namespace

void udf_dump_dir_tree(udf_node* node, const char* path, bool recurse,
                       FILE* out) {
  std::string start = path ? path : "";
  if (start.size() >= UDF_DUMP_PATH_MAX) {
    std::fprintf(stderr, "Path %.40s... does not fit in %d bytes; left out\n",
                 start.c_str(), static_cast<int>(UDF_DUMP_PATH_MAX));
    return;
  }
  std::set<const udf_node*> listed;
  dump_tree(node, start, recurse, nullptr, &listed, out);
}

void udf_dump_mountpoint(const udf_mountpoint* mountpoint, FILE* out) {
  if (!mountpoint) return;
  std::fputs("\n\nRoot dir dump\n", out);
  if (mountpoint->rootdir_node)
    udf_dump_dir_tree(mountpoint->rootdir_node, ":Rootdir", true, out);
  std::fputs("\n\nStreamdir dump\n", out);
  if (mountpoint->streamdir_node)
    udf_dump_dir_tree(mountpoint->streamdir_node, ":Streamdir", true, out);
}

void udf_dump_volumesets(FILE* out) {
  std::fputs("UDF volume sets marked alive :\n", out);
  for (const udf_volumeset* set = udf_volumesets; set; set = set->next) {
    if (set->obsolete || !set->primaries) continue;
    dump_volumeset(set, out);
  }
  std::fputc('\n', out);
}

void udf_dump_disc(const udf_discinfo* disc, FILE* out) {
  if (!disc) return;
  std::fprintf(out, "\nUDF Dump of disc in device %s\n",
               disc->device.name.c_str());
  std::fputs("UDF sessions : ", out);
  int rows = disc->num_sessions;
  if (rows > UDF_MAX_SESSIONS) rows = UDF_MAX_SESSIONS;
  if (rows < 0) rows = 0;
  for (int row = 0; row < rows; row++)
    std::fputs(disc->session_is_udf[row] ? "Yes " : "No ", out);
  std::fputs("\n\n", out);
  if (udf_verbose <= 1) return;
  for (const udf_session* s = disc->sessions; s; s = s->next_session) {
    int row = s->session_num;
    int64_t start =
        row >= 0 && row < UDF_MAX_SESSIONS ? disc->session_start[row] : 0;
    std::fprintf(out, "UDF session %d (lba %d + %d sectors) anchor dump : \n",
                 row, static_cast<int>(start),
                 static_cast<int>(s->session_length));
    udf_dump_descriptor(s->anchor, out);
  }
}
