// The node model: building nodes from the medium, the node hash, the
// dirty-node list, attributes, and freeing.
#include "udf/file/udf_node.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"

namespace {

const char ALLOC_MUTEX_INIT[] = "initialised as &udf_node->alloc_mutex";
const char BUF_MUTEX_INIT[] = "initialised as &udf_node->buf_mutex";

const char* name_or_unknown(const char* name) {
  return name ? name : "(unnamed)";
}

// The lb_num the dirty-node list orders a node by.
uint32_t first_lb_num(const udf_node* node) {
  return node->icb_locs.empty() ? 0 : node->icb_locs.front().lb_num;
}

uint16_t lvd_version(const udf_log_vol* log_vol) {
  return udf_tag_version(log_vol->lvd);
}

// Recomputes the 512-byte block count of the attribute record.
void update_blocks(udf_node_attr* attr) {
  attr->blocks = attr->size / 512 + (attr->size % 512 ? 1 : 0);
}

// Keeps the extents covering exactly [0, size): the extent that holds the
// end is shortened, those wholly beyond it are dropped.
// REQUIRES: the extents cover at least `size` bytes.
void trim_extents(udf_alloc_list* extents, uint64_t size) {
  uint64_t pos = 0;
  auto it = extents->begin();
  while (it != extents->end() && pos + it->len <= size) {
    pos += it->len;
    ++it;
  }
  if (it != extents->end() && pos < size) {
    it->len = static_cast<uint32_t>(size - pos);
    ++it;
  }
  extents->erase(it, extents->end());
}

// Where a descriptor of the walk came from: the node's ICB, an explicit
// pointer (an indirect entry or a continuation descriptor), or the block
// after an entry when its ICB tag allows more than one entry.
enum walk_origin { WALK_FIRST, WALK_POINTER, WALK_STEP };

}  // namespace

// Not checked by the thread-safety analysis: the node is new and no other
// thread can reach it yet, so its guarded fields are set without locks.
int init_udf_node(udf_mountpoint* mountpoint, udf_log_vol* log_vol,
                  const char* /*name*/, udf_node** out)
    NO_THREAD_SAFETY_ANALYSIS {
  *out = nullptr;
  if (!log_vol) return EINVAL;
  udf_node* node = new (std::nothrow) udf_node();
  if (!node) return ENOMEM;
  node->mountpoint = mountpoint;
  node->log_vol = log_vol;
  node->alloc_type = UDF_ICB_LONG_ALLOC;
  node->ad_size = UDF_LONG_AD_SIZE;
  node->tag_serial = 1;
  node->icb_flags = 3;
  node->link_count = 1;
  node->unique_id = 0;
  uint16_t kind = lvd_version(log_vol) == 2 ? TAGID_FE : TAGID_EFE;
  node->embedded_capacity = udf_fentry_embedded_room(kind, log_vol->lb_size, 0);
  node->attr.blksize = log_vol->lb_size;
  node->attr.nlink = 1;
  udf_mutex_init(&node->alloc_mutex);
  UDF_LOCK_NOTE(&node->alloc_mutex_desc, 0, ALLOC_MUTEX_INIT);
  udf_mutex_init(&node->buf_mutex);
  UDF_LOCK_NOTE(&node->buf_mutex_desc, 0, BUF_MUTEX_INIT);
  *out = node;
  return 0;
}

void udf_node_set_file_info(udf_node* node, std::span<const uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  if (!l) {
    udf_output(0, UDF_ERR,
               "udf_node_set_file_info : help! i can't be here!!! i got a %d "
               "tag\n",
               udf_tag_id(desc));
    udf_dump_descriptor(desc);
    return;
  }
  udf_icb_tag icb = udf_get_icb_tag(desc);
  node->file_type = icb.file_type;
  node->tag_serial = udf_tag_serial(desc);
  node->icb_flags = icb.flags;
  node->link_count = get_le16(desc, FE_OFF_LINK_COUNT);
  node->unique_id = get_le64(desc, l->unique_id);

  udf_node_attr a;
  a.ino = node->unique_id;
  a.mode = udf_perm_to_mode(get_le32(desc, FE_OFF_PERM)) |
           (udf_file_type_is_dir(icb.file_type)            ? UDF_MODE_DIR
            : icb.file_type == UDF_ICB_FILETYPE_SYMLINK ? UDF_MODE_LNK
                                                        : UDF_MODE_REG);
  if (icb.flags & UDF_ICB_FLAG_SETUID) a.mode |= UDF_MODE_SETUID;
  if (icb.flags & UDF_ICB_FLAG_SETGID) a.mode |= UDF_MODE_SETGID;
  if (icb.flags & UDF_ICB_FLAG_STICKY) a.mode |= UDF_MODE_STICKY;
  a.nlink = node->link_count;
  a.uid = get_le32(desc, FE_OFF_UID);
  a.gid = get_le32(desc, FE_OFF_GID);
  udf_ts_to_timespec(udf_subspan(desc, l->atime, UDF_TIMESTAMP_SIZE), &a.atime);
  udf_ts_to_timespec(udf_subspan(desc, l->mtime, UDF_TIMESTAMP_SIZE), &a.mtime);
  udf_ts_to_timespec(udf_subspan(desc, l->attrtime, UDF_TIMESTAMP_SIZE),
                     &a.ctime);
  if (l->ctime)
    udf_ts_to_timespec(udf_subspan(desc, l->ctime, UDF_TIMESTAMP_SIZE),
                       &a.birthtime);
  else
    a.birthtime = a.mtime;
  a.size = get_le64(desc, l->info_len);
  update_blocks(&a);
  a.blksize = node->log_vol ? node->log_vol->lb_size : 0;
  node->attr = a;
}

int udf_node_put_file_info(const udf_node* node, std::span<uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  if (!node || !l) return EINVAL;
  const udf_node_attr& a = node->attr;
  put_le32(desc, FE_OFF_UID, a.uid);
  put_le32(desc, FE_OFF_GID, a.gid);
  put_le32(desc, FE_OFF_PERM, udf_mode_to_perm(a.mode));
  put_le16(desc, FE_OFF_LINK_COUNT, node->link_count);
  put_le64(desc, l->info_len, a.size);
  if (l->object_size) put_le64(desc, l->object_size, a.size);
  udf_ts_from_timespec(a.atime, udf_subspan(desc, l->atime, UDF_TIMESTAMP_SIZE));
  udf_ts_from_timespec(a.mtime, udf_subspan(desc, l->mtime, UDF_TIMESTAMP_SIZE));
  udf_ts_from_timespec(a.ctime,
                       udf_subspan(desc, l->attrtime, UDF_TIMESTAMP_SIZE));
  if (l->ctime)
    udf_ts_from_timespec(a.birthtime,
                         udf_subspan(desc, l->ctime, UDF_TIMESTAMP_SIZE));
  put_le64(desc, l->unique_id, node->unique_id);
  return 0;
}

namespace {

// One walk over a node's ICB hierarchy: where it stands and what it has
// met so far, for the bounds the node model keeps.
//
// The walk fills a node that create_anon_udf_node has just made and that
// no other thread can reach (not hashed, no buffers): the steps that set
// its guarded fields are not checked by the thread-safety analysis, which
// cannot know the node is not shared yet.
struct icb_walk {
  udf_log_vol* log_vol = nullptr;
  udf_node* node = nullptr;  // the node being built
  const char* what = nullptr;  // its name, for messages
  udf_allocentry cur;  // the location of the descriptor to read next
  walk_origin origin = WALK_FIRST;
  int entries_left = 1;
  int indirects = 0;
  int empty_continuations = 0;
  int descriptors = 0;
  bool have_entry = false;  // the node's attributes come from its first
                            // FE or EFE
  std::set<std::pair<uint16_t, uint32_t>> visited;
};

// Counts the descriptor at w->cur against the walk's bounds: at most
// UDF_NODE_MAX_DESCRIPTORS in all, and never a location twice.  Returns 0
// or EIO (reported).
int count_descriptor(icb_walk* w) {
  if (++w->descriptors > UDF_NODE_MAX_DESCRIPTORS) {
    udf_output(0, UDF_ERR,
               "UDF: ICB hierarchy of %s holds more than %d descriptors; "
               "giving up\n",
               w->what, UDF_NODE_MAX_DESCRIPTORS);
    return EIO;
  }
  if (!w->visited.insert({w->cur.vpart_num, w->cur.lb_num}).second) {
    udf_output(0, UDF_ERR,
               "UDF: ICB hierarchy of %s leads back to lb_num %u of vpart %u; "
               "giving up\n",
               w->what, w->cur.lb_num, w->cur.vpart_num);
    return EIO;
  }
  return 0;
}

// The descriptor at w->cur in *desc: the caller's `first_desc` for the
// node's ICB when it has one, else read into *buf.  A descriptor whose
// CRC fails is delivered all the same; it is not trusted here.  A later
// descriptor that cannot be read ends the walk (*end set); the first one
// fails it with the read's error.
int read_descriptor(icb_walk* w, std::span<const uint8_t> first_desc,
                    std::vector<uint8_t>* buf, std::span<const uint8_t>* desc,
                    bool* end) {
  *end = false;
  if (w->origin == WALK_FIRST && !first_desc.empty()) {
    *desc = first_desc;
  } else {
    int error = udf_read_logvol_descriptor(w->log_vol, w->cur.vpart_num,
                                           w->cur.lb_num, "File entry", buf);
    if (error) {
      if (w->origin == WALK_FIRST) return error;
      *end = true;
      return 0;
    }
    *desc = *buf;
  }
  if (udf_verbose > 2) udf_dump_descriptor(*desc);
  return 0;
}

// An indirect entry: the walk goes on at the ICB it names, as the one
// entry there.  Returns 0 or EIO beyond UDF_NODE_MAX_INDIRECT (reported).
int follow_indirect(icb_walk* w, std::span<const uint8_t> desc,
                    udf_allocentry* next) {
  udf_output(0, UDF_OUT,
             "create_anon_udf_node called with indirect entry; following "
             "chain\n");
  if (++w->indirects > UDF_NODE_MAX_INDIRECT) {
    udf_output(0, UDF_ERR,
               "UDF: more than %d indirect entries lead to %s; giving up\n",
               UDF_NODE_MAX_INDIRECT, w->what);
    return EIO;
  }
  udf_ad target = udf_ie_indirect_icb(desc);
  next->len = target.len;
  next->lb_num = target.lb_num;
  next->vpart_num = target.part;
  w->entries_left = 1;
  return 0;
}

// An FE or EFE (`tag`): the first gives the node its attributes; each
// gives the number of entries of its ICB, its allocation type and its
// allocation descriptors (*ads, *alloc_type).  Embedded data is taken
// into the node at once (*embedded set: the walk is over).  Returns 0, or
// EIO for embedded data larger than the entry's room or than the entry
// holds (reported).
int take_entry(icb_walk* w, std::span<const uint8_t> desc, uint16_t tag,
               std::span<const uint8_t>* ads, int* alloc_type,
               bool* embedded) NO_THREAD_SAFETY_ANALYSIS {
  udf_node* node = w->node;
  *embedded = false;
  w->entries_left = udf_get_icb_tag(desc).max_entries;
  if (!w->have_entry) {
    udf_node_set_file_info(node, desc);
    node->dirty_bufs = 0;
    w->have_entry = true;
  }
  *alloc_type = udf_icb_alloc_type(udf_get_icb_tag(desc).flags);
  node->alloc_type = *alloc_type;
  *ads = udf_fentry_ads(desc);
  if (*alloc_type != UDF_ICB_INTERN_ALLOC) return 0;

  uint64_t length = node->attr.size;
  uint32_t room = udf_fentry_embedded_room(tag, w->log_vol->lb_size,
                                           udf_fentry_l_ea(desc));
  // The data must fit the entry's room and lie in the bytes the entry
  // holds; nothing is copied from beyond them.
  if (length > room || length > ads->size()) {
    udf_output(0, UDF_ERR,
               "UDF: embedded data of %s is %llu bytes, but its entry "
               "holds %zu bytes with room for %u\n",
               w->what, static_cast<unsigned long long>(length), ads->size(),
               room);
    return EIO;
  }
  node->ad_size = 0;
  node->extents.clear();
  node->embedded_capacity = room;
  node->embedded_length = static_cast<uint32_t>(length);
  node->embedded_data.assign(ads->begin(), ads->begin() + length);
  *embedded = true;
  return 0;
}

// The allocation descriptors `ads` of type `alloc_type` of the
// descriptor at w->cur: every non-empty extent is appended to the node's
// extents, and a continuation descriptor sets *next and *continued.
// Returns 0, or EIO after more than UDF_NODE_MAX_EMPTY_CONTINUATIONS
// continuations in a row that brought no extent (reported).
int take_allocation_descs(icb_walk* w, std::span<const uint8_t> ads,
                          int alloc_type, udf_allocentry* next,
                          bool* continued) NO_THREAD_SAFETY_ANALYSIS {
  udf_node* node = w->node;
  node->ad_size = static_cast<int>(udf_ad_size(alloc_type));
  if (node->ad_size == 0) {
    udf_output(0, UDF_ERR, "UDF encountered an unknown allocation type %d\n",
               alloc_type);
    return 0;
  }
  udf_ad_cursor cursor;
  udf_ad_cursor_init(&cursor, ads, alloc_type, w->cur.vpart_num);
  udf_ad ad;
  int added = 0;
  while (udf_ad_next(&cursor, &ad) == 0) {
    if (alloc_type == UDF_ICB_LONG_ALLOC &&
        (ad.imp_flags & UDF_ADIMP_FLAGS_EXTENT_ERASED))
      udf_output(0, UDF_ERR,
                 "UDF: got a `extent erased' flag in a file's long_ad; "
                 "ignoring\n");
    if (ad.type == UDF_EXT_REDIRECT) {
      next->len = ad.len;
      next->lb_num = ad.lb_num;
      next->vpart_num = ad.part;
      udf_output(0, UDF_OUT,
                 "Continuing extent flagged at vpart = %d, lb_num = %d, "
                 "len = %d\n",
                 ad.part, static_cast<int>(ad.lb_num),
                 static_cast<int>(ad.len));
      *continued = true;
      break;
    }
    if (ad.len == 0) continue;
    udf_allocentry e;
    e.len = ad.len;
    e.lb_num = ad.lb_num;
    e.vpart_num = ad.part;
    e.type = ad.type;
    node->extents.push_back(e);
    added++;
  }
  if (*continued && added == 0) {
    if (++w->empty_continuations > UDF_NODE_MAX_EMPTY_CONTINUATIONS) {
      udf_output(0, UDF_ERR,
                 "UDF: more than %d allocation extents of %s in a row hold "
                 "no extent; giving up\n",
                 UDF_NODE_MAX_EMPTY_CONTINUATIONS, w->what);
      return EIO;
    }
  } else if (added) {
    w->empty_continuations = 0;
  }
  return 0;
}

// Takes the descriptor `desc` (tag `tag`) at w->cur into the node: an
// AED's allocation descriptors (only after an entry), an indirect entry's
// pointer, an FE's or EFE's attributes and allocation descriptors or
// embedded data (*embedded set: the walk is over).  A continuation or an
// indirect entry sets *next and *continued.  Returns 0, EFAULT for a
// descriptor of a foreign kind in the chain (reported and dumped), or the
// error of a step.
int take_descriptor(icb_walk* w, std::span<const uint8_t> desc, uint16_t tag,
                    udf_allocentry* next, bool* continued, bool* embedded)
    NO_THREAD_SAFETY_ANALYSIS {
  std::span<const uint8_t> ads;
  int alloc_type = w->node->alloc_type;
  int error = 0;
  switch (tag) {
    case TAGID_AED:
      if (!w->have_entry) {
        udf_output(0, UDF_ERR,
                   "read_file_part_extents: i can't be here! (tag = %d) in "
                   "ICB hiargy of %s\n",
                   tag, w->what);
        udf_dump_descriptor(desc);
        return EFAULT;
      }
      ads = udf_aed_ads(desc);
      break;
    case TAGID_IE:
      error = follow_indirect(w, desc, next);
      if (!error) *continued = true;
      return error;
    case TAGID_FE:
    case TAGID_EFE:
      error = take_entry(w, desc, tag, &ads, &alloc_type, embedded);
      if (error || *embedded) return error;
      break;
    default:
      udf_output(0, UDF_ERR,
                 "read_file_part_extents: i can't be here! (tag = %d) in ICB "
                 "hiargy of %s\n",
                 tag, w->what);
      udf_dump_descriptor(desc);
      return EFAULT;
  }
  return take_allocation_descs(w, ads, alloc_type, next, continued);
}

// The size is the information length whenever the extents, of whatever
// type, cover it: holes, allocated-only tails and rounded last extents
// do not change a file's size.  Only a size beyond them is corrected;
// extents beyond the size are cut to it.  A step of the walk (see
// icb_walk): not checked by the thread-safety analysis.
void fit_size_to_extents(udf_node* node) NO_THREAD_SAFETY_ANALYSIS {
  uint64_t covered = 0;
  for (const udf_allocentry& e : node->extents) covered += e.len;
  if (node->attr.size > covered) {
    udf_output(0, UDF_ERR,
               "UDF: create node length mismatch; stated as %g but calculated "
               "as %g bytes. fixing\n",
               static_cast<double>(node->attr.size),
               static_cast<double>(covered));
    node->attr.size = covered;
    update_blocks(&node->attr);
  } else if (covered > node->attr.size) {
    trim_extents(&node->extents, node->attr.size);
  }
}

}  // namespace

int create_anon_udf_node(udf_log_vol* log_vol,
                         std::span<const uint8_t> first_desc,
                         const udf_ad& icb, const char* name, udf_node** out) {
  *out = nullptr;
  if (!log_vol) return EINVAL;
  if (icb.len == 0 && icb.lb_num == 0 && icb.part == 0) return ENOENT;

  udf_node* node = nullptr;
  int error = init_udf_node(nullptr, log_vol, name, &node);
  if (error) return error;
  auto fail = [&](int e) {
    dispose_udf_node(node);
    return e;
  };

  icb_walk w;
  w.log_vol = log_vol;
  w.node = node;
  w.what = name_or_unknown(name);
  w.cur.len = log_vol->lb_size;
  w.cur.lb_num = icb.lb_num;
  w.cur.vpart_num = icb.part;
  w.cur.type = UDF_EXT_RECORDED;

  for (;;) {
    error = count_descriptor(&w);
    if (error) return fail(error);
    std::vector<uint8_t> read_buf;
    std::span<const uint8_t> desc;
    bool end = false;
    error = read_descriptor(&w, first_desc, &read_buf, &desc, &end);
    if (error) return fail(error);
    if (end) break;

    uint16_t tag = udf_tag_id(desc);
    if (w.origin == WALK_FIRST && tag != TAGID_FE && tag != TAGID_EFE &&
        tag != TAGID_IE) {
      udf_output(0, UDF_ERR, "UDF: bad udf_node for %s; got a %d tag\n", w.what,
                 tag);
      return fail(EFAULT);
    }
    // A block after an entry that holds no entry (unrecorded, or a
    // terminal entry) ends the entries.
    if (w.origin == WALK_STEP && (tag == 0 || tag == TAGID_TE)) break;

    node->icb_locs.push_back(w.cur);
    udf_allocentry next = w.cur;
    bool continued = false;
    bool embedded = false;
    error = take_descriptor(&w, desc, tag, &next, &continued, &embedded);
    if (error) return fail(error);
    if (embedded) {
      *out = node;
      return 0;
    }

    if (continued) {
      w.origin = WALK_POINTER;
    } else {
      next.lb_num = w.cur.lb_num + 1;
      if (--w.entries_left <= 0) break;
      w.origin = WALK_STEP;
    }
    w.cur = next;
  }

  if (!w.have_entry) {
    // Only indirect entries, and the entry they lead to could not be read.
    udf_output(0, UDF_ERR, "UDF: bad udf_node for %s; no file entry found\n",
               w.what);
    return fail(EIO);
  }
  fit_size_to_extents(node);
  *out = node;
  return 0;
}

// The bucket of key in a table of `buckets` buckets (a power of two, at
// least kNodeHashMin): the top bits of a multiplicative hash, so that keys
// at a stride (a node every other block, every fourth) spread as well as
// keys in a row.
static size_t node_hash_bucket(uint32_t key, size_t buckets) {
  const int bits = std::countr_zero(buckets);
  return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >>
                             (64 - bits));
}

namespace {
constexpr size_t kNodeHashMin = 64;  // buckets made for the first node
}  // namespace

// Moves every node of log_vol's hash into a table of `buckets` buckets,
// keeping the order of each chain's nodes that land in one bucket.
static void node_hash_resize(udf_log_vol* log_vol, size_t buckets) {
  std::vector<udf_node*> table(buckets, nullptr);
  std::vector<udf_node**> tails(buckets);
  for (size_t i = 0; i < buckets; i++) tails[i] = &table[i];
  for (udf_node* head : log_vol->node_hash) {
    while (head) {
      udf_node* n = head;
      head = n->hash_next;
      size_t b = node_hash_bucket(n->hash_key, buckets);
      n->hash_next = nullptr;
      *tails[b] = n;
      tails[b] = &n->hash_next;
    }
  }
  log_vol->node_hash = std::move(table);
}

udf_node* udf_lookup_hashed_node(udf_log_vol* log_vol, uint16_t vpart_num,
                                 uint32_t lb_num) {
  if (!log_vol || log_vol->node_hash.empty()) return nullptr;
  for (udf_node* n = log_vol->node_hash[node_hash_bucket(
           lb_num, log_vol->node_hash.size())];
       n; n = n->hash_next) {
    if (n->hash_key != lb_num) continue;
    // The partition reference tells apart nodes of two partitions that
    // sit at the same block number.
    if (!n->icb_locs.empty() && n->icb_locs.front().vpart_num != vpart_num)
      continue;
    return n;
  }
  return nullptr;
}

std::vector<udf_node*> udf_hashed_nodes(const udf_log_vol* log_vol) {
  std::vector<udf_node*> nodes;
  if (!log_vol) return nodes;
  nodes.reserve(log_vol->node_hash_count);
  for (udf_node* head : log_vol->node_hash)
    for (udf_node* n = head; n; n = n->hash_next) nodes.push_back(n);
  return nodes;
}

void hash_udf_node(udf_node* node) {
  if (!node || !node->log_vol || node->icb_locs.empty()) return;
  udf_log_vol* lv = node->log_vol;
  // Doubling when the nodes outnumber the buckets keeps chains short on
  // average whatever the number of nodes; a resize moves each node once
  // per doubling, so an insertion costs a constant amount over time.
  if (lv->node_hash.empty()) {
    node_hash_resize(lv, kNodeHashMin);
  } else if (lv->node_hash_count >= lv->node_hash.size()) {
    node_hash_resize(lv, 2 * lv->node_hash.size());
  }
  node->hash_key = node->icb_locs.front().lb_num;
  udf_node*& head =
      lv->node_hash[node_hash_bucket(node->hash_key, lv->node_hash.size())];
  node->hash_next = head;
  head = node;
  lv->node_hash_count++;
}

void unhash_udf_node(udf_node* node) {
  if (!node || !node->log_vol || node->log_vol->node_hash.empty()) return;
  udf_log_vol* lv = node->log_vol;
  udf_node** p =
      &lv->node_hash[node_hash_bucket(node->hash_key, lv->node_hash.size())];
  while (*p && *p != node) p = &(*p)->hash_next;
  if (*p) {
    *p = node->hash_next;
    lv->node_hash_count--;
  }
  node->hash_next = nullptr;
}

int udf_node_for_fid(udf_node* dir, std::span<const uint8_t> fid,
                     udf_node** out) {
  *out = nullptr;
  if (!dir || !dir->log_vol) return EINVAL;
  udf_log_vol* log_vol = dir->log_vol;
  udf_ad icb = udf_fid_icb(fid);
  udf_node* node = udf_lookup_hashed_node(log_vol, icb.part, icb.lb_num);
  if (node) {
    *out = node;
    return 0;
  }
  if (udf_verbose > 2) udf_dump_descriptor(fid);
  std::string name = udf_decode_name(
      udf_fid_name(fid),
      udf_subspan(std::span<const uint8_t>(log_vol->lvd), LVD_OFF_DESC_CHARSET,
                  UDF_CHARSPEC_SIZE));
  int error = create_anon_udf_node(log_vol, {}, icb, name.c_str(), &node);
  if (error) return error;
  if (!node) {
    udf_output(0, UDF_OUT, "sub_node = NULL? and no error? ");
    return ENOENT;
  }
  node->mountpoint = dir->mountpoint;
  node->fid_version = get_le16(fid, FID_OFF_FILE_VERSION);
  node->fid_characteristics = udf_fid_characteristics(fid);
  hash_udf_node(node);
  *out = node;
  return 0;
}

void udf_node_mark_dirty(udf_node* node) {
  if (!node || !node->log_vol) return;
  udf_log_vol* lv = node->log_vol;
  udf_dirty_nodes_guard dirty(lv);
  if (!node->dirty) {
    uint32_t key = first_lb_num(node);
    // New nodes mostly get rising blocks: when the tail's block is not
    // above the key the node goes last, which is where the walk from the
    // head would put it too (after every node of an equal block).
    udf_node* after = nullptr;
    if (!lv->dirty_nodes_tail || first_lb_num(lv->dirty_nodes_tail) > key) {
      after = lv->dirty_nodes;
      while (after && first_lb_num(after) <= key) after = after->dirty_next;
    }
    // Insert before `after` (at the tail when there is none).
    node->dirty_next = after;
    node->dirty_prev = after ? after->dirty_prev : lv->dirty_nodes_tail;
    if (node->dirty_prev)
      node->dirty_prev->dirty_next = node;
    else
      lv->dirty_nodes = node;
    if (after)
      after->dirty_prev = node;
    else
      lv->dirty_nodes_tail = node;
    node->dirty = true;
  }
}

void udf_node_unmark_dirty(udf_node* node) {
  if (!node || !node->log_vol) return;
  udf_log_vol* lv = node->log_vol;
  udf_dirty_nodes_guard dirty(lv);
  if (node->dirty) {
    if (node->dirty_prev)
      node->dirty_prev->dirty_next = node->dirty_next;
    else
      lv->dirty_nodes = node->dirty_next;
    if (node->dirty_next)
      node->dirty_next->dirty_prev = node->dirty_prev;
    else
      lv->dirty_nodes_tail = node->dirty_prev;
    node->dirty_prev = node->dirty_next = nullptr;
    node->dirty = false;
  }
}

uint64_t udf_next_unique_id(udf_log_vol* log_vol) {
  uint64_t id = log_vol->next_unique_id;
  uint64_t next = id + 1;
  uint32_t low = static_cast<uint32_t>(next);
  if (low <= 15) next |= 16;
  log_vol->next_unique_id = next;
  return id;
}

int udf_getattr(udf_node* node, udf_node_attr* attr) {
  if (!node || !attr) return EINVAL;
  *attr = node->attr;
  attr->nlink = node->link_count;
  update_blocks(attr);
  return 0;
}

int udf_setattr(udf_node* node, const udf_node_attr* attr) {
  if (!node) return ENOENT;
  if (!attr) return EINVAL;
  if (!node->log_vol || !node->log_vol->writable) return EROFS;
  // A closed volume is left alone by the sync: the change must open it.
  int error = udf_open_logvol(node->log_vol);
  if (error) return error;
  {
    // The writeback thread reads the size under alloc_mutex while it
    // places a block of the node.
    udf_node_alloc_guard alloc(node);
    udf_node_attr a = *attr;
    a.mode = (a.mode & ~UDF_MODE_TYPE_MASK) |
             (node->attr.mode & UDF_MODE_TYPE_MASK);
    a.size = node->attr.size;
    a.blocks = node->attr.blocks;
    a.blksize = node->attr.blksize;
    a.ino = node->attr.ino;
    a.nlink = node->attr.nlink;
    node->attr = a;
    udf_clock_now(&node->attr.ctime);
  }
  udf_node_mark_dirty(node);
  return 0;
}

namespace {

// Takes node off the dirty-node list and out of the node hash and frees
// its embedded data, locations and extents.
// REQUIRES: node->alloc_mutex held.
void strip_node(udf_node* node) REQUIRES(node->alloc_mutex) {
  udf_node_unmark_dirty(node);
  node->embedded_data.clear();
  node->embedded_data.shrink_to_fit();
  node->icb_locs.clear();
  node->extents.clear();
  unhash_udf_node(node);
}

}  // namespace

void dispose_udf_node(udf_node* node) {
  if (!node) return;
  udf_bufcache* bc = node->buf_cache();
  if (!bc) {
    // Without a buffer cache the node has no buffers.
    udf_node_alloc_guard alloc(node);
    strip_node(node);
  } else {
    // bufcache_lock comes before the node's locks, as everywhere else:
    // the writeback thread takes them in that order.
    udf_bufcache_guard lock(bc);
    udf_node_alloc_guard alloc(node);
    {
      udf_node_buf_guard buf_lock(node);
      while (node->bufs) {
        udf_buf* buf = node->bufs;
        udf_bufcache_detach_buf(node, buf);
        udf_bufcache_free_buf(buf);
      }
    }
    strip_node(node);
  }
  delete node;
}

bool udf_release_clean_node(udf_node* node) {
  if (!node) return false;
  bool clean = true;
  if (udf_bufcache* bc = node->buf_cache()) {
    udf_bufcache_guard lock(bc);
    udf_node_buf_guard buf_lock(node);
    for (udf_buf* buf = node->bufs; buf && clean; buf = buf->node_link.next)
      clean = !buf->dirty && !buf->awaiting_alloc && !buf->in_writeout;
  } else {
    // Without a buffer cache the node has no buffers.
    udf_node_buf_guard buf_lock(node);
    clean = node->bufs == nullptr;
  }
  if (clean && node->log_vol) {
    udf_dirty_nodes_guard dirty(node->log_vol);
    clean = !node->dirty;
  }
  if (!clean) return false;
  // Only this thread dirties the node or its buffers: what was found
  // clean stays so until it is freed.
  dispose_udf_node(node);
  return true;
}
