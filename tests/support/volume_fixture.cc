/*
 * Mounts images through the library, catches what it prints, and resolves, reads and writes files
 * by path; an extraction with 7-Zip gives an outside view of the bytes. A mount fills disc, lv and
 * root from the library's process-wide lists, and the path and data helpers work on nodes reached
 * from that root. A dismount lets the library finish with the disc first, then unlinks its records
 * from those lists and disposes of its nodes. Node pointers got during a mount are therefore dead
 * after the dismount.
 */
#include "support/volume_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "support/image_tools.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_file_write.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/volume/udf_volume.h"

// A set is matched by the disc of its first primary. A match without a logical volume leaves *lv
// null, so the search goes on and a later match may replace *part.
void volume_of_disc(udf_discinfo* disc, udf_log_vol** lv,
                    udf_partition** part) {
  *lv = nullptr;
  *part = nullptr;
  for (udf_volumeset* s = udf_default_lists()->volumesets; s && !*lv;
       s = s->next) {
    udf_pri_vol* p = s->primaries.get();
    if (p && p->session && p->session->disc == disc) {
      *lv = p->logvols.get();
      *part = s->partitions.get();
    }
  }
}

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Volume sets taken out of udf_default_lists()->volumesets.  The library never
// frees a volume tree; keeping them here keeps them reachable, as they would be
// from the library's list (also at exit, when leaks are looked for: the
// list is never destroyed).
std::vector<udf_volumeset*>* const forgotten_sets =
    new std::vector<udf_volumeset*>;

// Takes every volume set read from `disc` out of
// udf_default_lists()->volumesets, and their mountpoints out of
// udf_default_lists()->mountpoints.  The records stay allocated.
void forget_disc(udf_discinfo* disc) {
  // s points at the link, not at the set, so the head of the list is removed like any other. After
  // a removal s stays where it is, as *s is already the next set.
  for (udf_volumeset** s = &udf_default_lists()->volumesets; *s;) {
    bool ours = false;
    for (udf_pri_vol* p = (*s)->primaries.get(); p; p = p->next.get())
      ours = ours || (p->session && p->session->disc == disc);
    if (!ours) {
      s = &(*s)->next;
      continue;
    }
    udf_volumeset* set = *s;
    *s = set->next;
    // Cut, so that a kept set does not lead back into the live list.
    set->next = nullptr;
    forgotten_sets->push_back(set);
    // Its nodes go, and with them their buffers, so that the process-wide
    // buffer cache holds nothing of a disc that is gone.
    std::set<udf_node*> nodes;
    for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get())
      for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get()) {
        // A node can be met both in its hash chain and through a mountpoint or a mapping; the
        // std::set keeps it once, so it is disposed of once. Collecting before disposing also
        // keeps this walk from reading hash_next of a freed node.
        for (udf_node* n : lv->node_hash)
          for (; n; n = n->hash_next) nodes.insert(n);
        for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
             mp = mp->logvol_next.get()) {
          if (mp->rootdir_node) nodes.insert(mp->rootdir_node);
          if (mp->streamdir_node) nodes.insert(mp->streamdir_node);
          // The mountpoint record stays allocated, so it must not keep pointers to the nodes freed
          // below.
          mp->rootdir_node = mp->streamdir_node = nullptr;
        }
        for (udf_part_mapping* m = lv->part_mappings.get(); m;
             m = m->next.get()) {
          if (m->vat_node) nodes.insert(m->vat_node);
          m->vat_node = nullptr;
        }
      }
    for (udf_node* n : nodes) dispose_udf_node(n);
    // Mountpoints hang in two lists: the volume's own, by logvol_next, and the global one, by
    // next. The global one is relinked here; the volume's own stays with the kept tree.
    for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get())
      for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get())
        for (udf_mountpoint** m = &udf_default_lists()->mountpoints; *m;) {
          if ((*m)->log_vol == lv)
            *m = (*m)->next;
          else
            m = &(*m)->next;
        }
  }
  for (udf_discinfo** d = &udf_default_lists()->discs; *d; d = &(*d)->next_disc)
    if (*d == disc) {
      *d = disc->next_disc;
      // Needed, not just quicker: if disc was last, *d is now null and the loop's step would go
      // through it.
      break;
    }
}

}  // namespace

// Each stream can have one capture at a time in GoogleTest, so both are ended before the first
// return that follows them.
int test_volume::mount(const std::string& path, int flags, int block_size) {
  dismount();
  CaptureStdout();
  CaptureStderr();
  int error =
      udf_mount_disc(path.c_str(), nullptr, block_size, flags, &disc);
  log = GetCapturedStdout();
  log += GetCapturedStderr();
  if (error) return error;
  // The list is shared by the process, so a mountpoint counts only when its primary's session is
  // on the disc just mounted.
  for (udf_mountpoint* mp = udf_default_lists()->mountpoints; mp;
       mp = mp->next) {
    udf_log_vol* l = mp->log_vol;
    if (l && l->primary && l->primary->session &&
        l->primary->session->disc == disc && mp->rootdir_node) {
      lv = l;
      root = mp->rootdir_node;
      return 0;
    }
  }
  // disc stays set here, so the next dismount, or the destructor, still releases it.
  return ENOENT;
}

// disc is null after the first call, so the destructor may follow an explicit dismount. The log is
// replaced, not added to.
void test_volume::dismount() {
  if (!disc) return;
  CaptureStdout();
  CaptureStderr();
  udf_dismount_disc(disc);
  log = GetCapturedStdout();
  log += GetCapturedStderr();
  forget_disc(disc);
  disc = nullptr;
  lv = nullptr;
  root = nullptr;
}

// For "tree/sub" the first round takes "tree" and moves pos to 5, the second takes "sub" and sets
// pos to 8, the path's size, which ends the loop. A leading slash would give an empty first name,
// which is looked up like the others. On a lookup error *node is left untouched.
int volume_lookup(udf_node* root, const std::string& path, udf_node** node) {
  udf_node* at = root;
  size_t pos = 0;
  while (at && pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string name = path.substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    udf_node* next = nullptr;
    int error = udf_lookup_name_in_dir(at, &next, name.c_str());
    if (error) return error;
    at = next;
    pos = slash == std::string::npos ? path.size() : slash + 1;
  }
  *node = at;
  return at ? 0 : ENOENT;
}

int volume_write(udf_node* node, uint64_t offset,
                 const std::vector<uint8_t>& data) {
  udf_iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = offset;
  uio.uio_resid = data.size();
  uio.uio_rw = UDF_UIO_WRITE;
  return udf_write_file_part(node, "test data", UDF_C_USERDATA, &uio);
}

// The length comes from the node in memory. After a failed read *data still has that length, with
// zeros where nothing arrived.
int volume_read(udf_node* node, std::vector<uint8_t>* data) {
  data->assign(node->attr.size, 0);
  if (data->empty()) return 0;
  udf_iovec iov{data->data(), data->size()};
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = 0;
  uio.uio_resid = data->size();
  uio.uio_rw = UDF_UIO_READ;
  return udf_read_file_part(node, "test data", UDF_C_USERDATA, &uio);
}

// A xorshift generator. The + 1 makes seed 0 start at 1, since from 0 it would stay at 0; x is
// then 0x42021 after one round and the first byte is 0x21. A shorter result is a prefix of a
// longer one with the same seed.
std::vector<uint8_t> volume_pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

int sevenzip_extract(const std::string& image, const std::string& dir,
                     std::map<std::string, std::vector<uint8_t>>* files,
                     std::vector<std::string>* dirs, std::string* log) {
  namespace fs = std::filesystem;
  files->clear();
  dirs->clear();
  std::string tool = image_find_tool("7zz");
  if (tool.empty()) return -1;
  // Counts over the whole process, so two extractions under the same dir do not mix their files.
  static int serial = 0;
  std::string out = dir + "/7z-" + std::to_string(serial++);
  int status = image_run_command(image_shell_quote(tool) + " x -y -o" +
                                     image_shell_quote(out) + " " +
                                     image_shell_quote(image),
                                 log);
  std::error_code ec;
  // No folder means nothing was extracted; both lists stay empty and the status tells why.
  if (!fs::exists(out, ec)) return status;
  for (auto it = fs::recursive_directory_iterator(out, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), out, ec).generic_string();
    if (it->is_directory(ec)) {
      dirs->push_back(rel);
    } else {
      std::vector<uint8_t> bytes;
      image_read_file(it->path().string(), &bytes);
      (*files)[rel] = std::move(bytes);
    }
  }
  return status;
}
