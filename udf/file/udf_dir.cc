// Directory reading and lookup: FIDs read one at a time through the file
// data path, directory listings, name lookup and entry counts.
#include "udf/file/udf_dir.h"
#include "platform/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "udf/disc/udf_data_class.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"

namespace {

// Cuts the name to what d_name can hold and ends it with a zero byte, so a long name is shortened
// rather than refused.
void set_name(udf_dirent* d, const std::string& name) {
  size_t n = std::min(name.size(), sizeof(d->d_name) - 1);
  memcpy(d->d_name, name.data(), n);
  d->d_name[n] = '\0';
}

bool is_directory(const udf_node* node) {
  return (node->attr.mode & UDF_MODE_TYPE_MASK) == UDF_MODE_DIR;
}

}  // namespace

// Returns the name exactly as a listing shows it: ".." for the parent FID, whatever name it
// carries, else the decoded name. It makes the same length cut as set_name, and the trip through
// c_str() drops everything from an embedded zero byte on, so the result equals what d_name later
// yields as a C string.
std::string udf_listed_name(const udf_node* dir,
                            std::span<const uint8_t> fid) {
  std::string name =
      (udf_fid_characteristics(fid) & UDF_FID_PARENT)
          ? std::string("..")
          : udf_decode_name(
                udf_fid_name(fid),
                udf_subspan(std::span<const uint8_t>(dir->log_vol->lvd),
                            LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE));
  name.resize(std::min(name.size(), sizeof(udf_dirent::d_name) - 1));
  return std::string(name.c_str());
}

// Reads the FID at *pos and steps *pos over it. *pos moves only once the FID has passed its
// checks, but before the node is built; callers can therefore tell an unreadable FID (position
// unchanged) from a node that failed (position advanced). A null `node` skips building nodes.
// After success fid_buf still holds the FID, and callers take its characteristics from there.
int udf_read_fid(udf_node* dir, uint64_t* pos, std::vector<uint8_t>* fid_buf,
                 udf_dirent* dirent, udf_node** node) {
  if (node) *node = nullptr;
  *dirent = udf_dirent();
  if (!dir || !dir->log_vol) return EINVAL;
  const uint32_t B = dir->log_vol->lb_size;
  fid_buf->assign(B, 0);
  const uint64_t size = dir->attr.size;
  if (*pos >= size) return EINVAL;

  // The read starts at the FID, not at a block boundary, so a FID straddling two blocks arrives in
  // one piece. Near the end it shrinks: with B 2048, size 2100 and *pos 2000, 100 bytes are
  // wanted.
  uint64_t want = std::min<uint64_t>(B, size - *pos);
  uint64_t read = 0;
  int error = udf_read_file_bytes(
      dir, "file id", UDF_C_FIDS, *pos,
      std::span<uint8_t>(fid_buf->data(), static_cast<size_t>(want)), &read);
  if (error) return error;
  std::span<const uint8_t> got(fid_buf->data(), static_cast<size_t>(read));
  if (got.size() < FID_FIXED_SIZE) return EIO;

  // The tag checksum is tested before the size is computed, and the CRC only after `got` has been
  // cut to that size.
  bool broken = udf_check_tag_checksum(got) != 0;
  uint64_t length = 0;
  if (!broken) {
    // The padded length from L_IU and L_FI: the whole FID must have been
    // read, so its name and implementation use lie inside the data.
    length = udf_descriptor_size(got, B);
    if (length > got.size()) return EIO;
    got = got.first(static_cast<size_t>(length));
    // The CRC must cover nothing beyond the FID itself, and the tag must
    // be a FID's: another descriptor with a good tag is no entry.
    broken = udf_check_tag_crc(got) != 0 || udf_tag_id(got) != TAGID_FID;
  }
  if (broken) {
    udf_output(0, UDF_ERR, "BROKEN DIRECTORY ENTRY\n");
    return EIO;
  }

  uint8_t characteristics = udf_fid_characteristics(got);
  dirent->d_fileno = get_le32(got, FID_OFF_ICB_IMP_UNIQUE);
  dirent->d_reclen = UDF_DIRENT_SIZE;
  dirent->d_type = UDF_DT_UNKNOWN;
  set_name(dirent, udf_listed_name(dir, got));
  // This type and the file number from the FID stand when no node is built; otherwise the node's
  // values replace both below.
  if (characteristics & UDF_FID_DIRECTORY) dirent->d_type = UDF_DT_DIR;
  *pos += length;

  // A deleted FID is a success with *node left null, so callers must test the characteristics or
  // the node.
  if ((characteristics & UDF_FID_DELETED) || !node) return 0;
  error = udf_node_for_fid(dir, got, node);
  if (error) return error;
  dirent->d_fileno = static_cast<uint32_t>((*node)->unique_id);
  dirent->d_type = udf_file_type_to_dirent_type((*node)->file_type);
  return 0;
}

// Fills uio with whole dirents, starting at the cookie in uio_offset. Cookie 0 means nothing has
// been returned yet, 1 means "." is out and the first FID is next, and larger values are byte
// positions of FIDs. If there is room for just one dirent, the first call returns "." and leaves
// cookie 1.
int udf_readdir(udf_node* dir, udf_uio* uio, int* eof) {
  if (eof) *eof = 0;
  if (!dir || !dir->log_vol || !uio || uio->uio_resid < UDF_DIRENT_SIZE)
    return EINVAL;
  std::vector<uint8_t> fid_buf;
  const uint64_t size = dir->attr.size;

  if (uio->uio_offset == 0) {
    udf_dirent dot;
    dot.d_reclen = UDF_DIRENT_SIZE;
    dot.d_type = UDF_DT_DIR;
    set_name(&dot, ".");
    udf_uiomove(&dot, UDF_DIRENT_SIZE, uio);
    uio->uio_offset = 1;
  }
  // Cookie 1 stands for FID position 0 (0 is taken by the start).
  uint64_t pos = uio->uio_offset == 1 ? 0 : uio->uio_offset;
  while (uio->uio_resid >= UDF_DIRENT_SIZE && pos != size) {
    udf_dirent d;
    udf_node* node = nullptr;
    int error = udf_read_fid(dir, &pos, &fid_buf, &d, &node);
    if (error) {
      udf_output(0, UDF_ERR, "Error while reading directory file: %s\n",
                 strerror(error));
      return error;
    }
    if (!(udf_fid_characteristics(fid_buf) & UDF_FID_DELETED))
      udf_uiomove(&d, UDF_DIRENT_SIZE, uio);
    // The cookie is set for deleted FIDs too, so a later call does not read them again.
    uio->uio_offset = pos == 0 ? 1 : pos;
  }
  uio->uio_offset = pos == 0 ? 1 : pos;
  if (eof) *eof = pos == size;
  return 0;
}

// Calls fn for each FID that is not deleted, until fn returns false, which also counts as success.
// An entry whose node could not be built is still handed over, with its error set, and the walk
// goes on behind it.
int udf_walk_dir_entries(udf_node* dir,
                         const std::function<bool(const udf_dir_entry&)>& fn) {
  if (!dir || !dir->log_vol || !fn) return EINVAL;
  if (!is_directory(dir)) return ENOTDIR;
  std::vector<uint8_t> fid_buf;
  uint64_t pos = 0;
  while (pos < dir->attr.size) {
    udf_dir_entry entry;
    entry.pos = pos;
    int error = udf_read_fid(dir, &pos, &fid_buf, &entry.dirent, &entry.node);
    // udf_read_fid steps over a FID it could read before it builds the
    // node: a failure that leaves the position is the FID's own.
    if (error && pos == entry.pos) {
      udf_output(0, UDF_ERR, "Error while reading directory file: %s\n",
                 strerror(error));
      return error;
    }
    if (!error && (udf_fid_characteristics(fid_buf) & UDF_FID_DELETED))
      continue;
    entry.error = error;
    if (!fn(entry)) return 0;
  }
  return 0;
}

// Maps each listed name to the position of its first FID, and each deleted FID's position to its
// length: one from 40 to 84 is stored as deleted[40] = 44. When a FID cannot be read, the names
// gathered so far go to *partial and the directory keeps no index, so the next call walks again.
int udf_build_dir_index(udf_node* dir,
                        std::unique_ptr<udf_dir_index>* partial) {
  if (partial) partial->reset();
  if (!dir || !dir->log_vol) return EINVAL;
  if (!is_directory(dir)) return ENOTDIR;
  // Only the size tells whether the index is current. Code that changes FIDs without changing the
  // directory's size must update or drop the index itself.
  if (dir->dir_index && dir->dir_index->size == dir->attr.size) return 0;
  dir->dir_index.reset();
  auto index = std::make_unique<udf_dir_index>();
  std::vector<uint8_t> fid_buf;
  uint64_t pos = 0;
  while (pos < dir->attr.size) {
    uint64_t start = pos;
    udf_dirent d;
    int error = udf_read_fid(dir, &pos, &fid_buf, &d, nullptr);
    if (error) {
      if (partial) *partial = std::move(index);
      return error;
    }
    if (udf_fid_characteristics(fid_buf) & UDF_FID_DELETED)
      index->deleted[start] = pos - start;
    else if (!index->names.emplace(d.d_name, start).second)
      index->duplicates = true;  // the first FID of a name is its entry
  }
  index->size = dir->attr.size;
  dir->dir_index = std::move(index);
  return 0;
}

// Finds the position through the index, then reads that one FID again to build its node. "." has
// no FID and is answered by the directory itself, while ".." is found under the parent FID's
// listed name.
int udf_lookup_name_in_dir(udf_node* dir, udf_node** found, const char* name) {
  if (!found) return EINVAL;
  *found = nullptr;
  if (!dir || !dir->log_vol || !name) return EINVAL;
  if (!is_directory(dir)) return ENOTDIR;
  if (strcmp(name, ".") == 0) {
    *found = dir;
    return 0;
  }
  // A FID that cannot be read ends the walk; a name met before it is
  // still found, as a walk from the start would have found it.
  std::unique_ptr<udf_dir_index> partial;
  int error = udf_build_dir_index(dir, &partial);
  const udf_dir_index* index = error ? partial.get() : dir->dir_index.get();
  uint64_t pos = 0;
  bool known = false;
  if (index) {
    auto it = index->names.find(name);
    known = it != index->names.end();
    if (known) pos = it->second;
  }
  if (!known) {
    // Absence is certain only after a complete walk; after a broken one the name might lie further
    // on, so the read error is returned instead.
    if (!error) return ENOENT;
    udf_output(0, UDF_ERR, "Error while looking up node by name \"%s\" : %s\n",
               name, strerror(error));
    return error;
  }
  std::vector<uint8_t> fid_buf;
  udf_dirent d;
  udf_node* node = nullptr;
  error = udf_read_fid(dir, &pos, &fid_buf, &d, &node);
  if (!error && !node) error = EIO;  // the FID changed under the index
  if (error) {
    udf_output(0, UDF_ERR, "Error while looking up node by name \"%s\" : %s\n",
               name, strerror(error));
    return error;
  }
  *found = node;
  return 0;
}

// Counts the FIDs that are not deleted, the parent FID only when count_parent is nonzero; "." is
// not counted. Nodes are built on the way, so a node failure ends the count as well, leaving the
// entries counted so far in *count.
int udf_count_dir_entries(udf_node* dir, int count_parent, uint32_t* count) {
  if (!count) return EINVAL;
  *count = 0;
  if (!dir || !dir->log_vol) return EINVAL;
  if (!is_directory(dir)) return ENOTDIR;
  std::vector<uint8_t> fid_buf;
  uint64_t pos = 0;
  while (pos < dir->attr.size) {
    udf_dirent d;
    udf_node* node = nullptr;
    int error = udf_read_fid(dir, &pos, &fid_buf, &d, &node);
    if (error) {
      udf_output(0, UDF_ERR, "Error while counting directory entries : %s\n",
                 strerror(error));
      return error;
    }
    uint8_t c = udf_fid_characteristics(fid_buf);
    if (c & UDF_FID_DELETED) continue;
    if (!(c & UDF_FID_PARENT) || count_parent) (*count)++;
  }
  return 0;
}
