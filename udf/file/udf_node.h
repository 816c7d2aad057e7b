// The node model: the in-memory form of one file, directory or other
// object of a mounted logical volume (udf_node, below), built from
// its file entry on the medium, from a directory's FID or from nothing;
// the logical volume's node hash and dirty-node list; the conversion
// between a node's attributes and an FE or EFE; and the freeing of nodes.
//
// Building a node walks its ICB hierarchy: indirect entries lead to the
// entry, the entry's allocation descriptors (short_ad or long_ad) give its
// data extents, and continuation descriptors lead to allocation extent
// descriptors with more of them.  Everything there comes from the medium
// and every walk is bounded: at most UDF_NODE_MAX_INDIRECT indirect
// entries, at most UDF_NODE_MAX_EMPTY_CONTINUATIONS continuations in a row
// that bring no extent, at most UDF_NODE_MAX_DESCRIPTORS descriptors in
// all, and never a descriptor location twice.  A node's size is its
// information length as recorded whenever its extents, of whatever type,
// cover it; only a size beyond all its extents is corrected.  Its extents
// are then kept covering exactly [0, size), as the data layer expects.
//
// Ownership: a node owns its descriptor locations, extents, embedded data
// and buffers.  Nodes have no reference count; a hashed node lives until
// dispose_udf_node (on removal of its last link, or a failure while it is
// built); nodes still hashed at dismount are not freed.
//
// Locks (platform/threads.h order): bufcache_lock -> alloc_mutex ->
// buf_mutex -> dirty_nodes_mutex.  alloc_mutex guards a node's extents,
// embedded data and allocation fields (GUARDED_BY below); the logical
// volume's
// dirty_nodes_mutex guards its dirty-node list and is taken by the mark
// functions themselves.  The node hash is not locked: lookups and
// insertions happen only in the thread that works on directories.
//
// Results are 0 or an errno value; messages go to stderr (warnings and
// errors) or stdout (notices), and descriptors are dumped at udf_verbose 3.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/clock.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/file/udf_dir_index.h"
#include "udf/ondisc/ecma167.h"
#include "udf/volume/udf_extent_list.h"
#include "udf/volume/udf_volume.h"

// The attributes of a node, as a stat-like record (udf_getattr).  Times
// are seconds and nanoseconds since 1970 UTC.
struct udf_node_attr {
  uint64_t ino = 0;      // the unique id
  uint32_t mode = 0;     // permission bits plus the file-type bits
  uint32_t nlink = 0;    // file link count
  uint32_t uid = 0;
  uint32_t gid = 0;
  udf_timespec atime{};      // access
  udf_timespec mtime{};      // modification
  udf_timespec ctime{};      // attribute change
  udf_timespec birthtime{};  // creation (an FE has none: its mtime)
  uint64_t size = 0;     // information length, bytes
  uint64_t blocks = 0;   // size in 512-byte units, rounded up
  uint32_t blksize = 0;  // the logical block size
};

// One file, directory or other object of a mounted logical volume.  Its
// buffer-cache part (the cached blocks and their lock) is the cache's
// udf_buf_owner; the node answers the cache's questions from its own
// fields.
struct udf_node final : udf_buf_owner {
  udf_log_vol* log_vol = nullptr;  // the logical volume (lb_size, counts)
  uint32_t hash_key = 0;  // lb_num of the node's first descriptor location
  uint8_t file_type = 0;  // ICB file type; UDF_ICB_FILETYPE_RANDOMACCESS
                          // makes its buffers data buffers
  // UDF_ICB_*_ALLOC; INTERN = embedded.  Both threads change it (the
  // writeback when it embeds a file or moves it to blocks), so it is read
  // and written only with alloc_mutex held.
  int alloc_type GUARDED_BY(alloc_mutex) = UDF_ICB_LONG_ALLOC;

  udf_mountpoint* mountpoint = nullptr;  // the file set reached through
  // On the logical volume's dirty-node list.  Guarded by the volume's
  // dirty_nodes_mutex, like dirty_prev and dirty_next.
  bool dirty = false;
  // Size, times, mode and ownership.  Only the program's thread changes
  // them; it writes attr.size (and setattr the whole record) with
  // alloc_mutex held, because the writeback thread reads the size while it
  // places a block, under alloc_mutex.  The program's thread reads its
  // own record without a lock.  (Growing and shrinking hold bufcache_lock
  // too, for the buffers they change; that lock does not guard the size.)
  udf_node_attr attr;
  // Every descriptor location read or allocated for the node, in order:
  // its FE or EFE (or the indirect entries leading to it), then its AEDs.
  // Entries have type UDF_EXT_RECORDED.
  udf_alloc_list icb_locs;
  uint8_t fid_characteristics = 0;  // of the FID it was found through
  uint16_t tag_serial = 0;          // of the FE/EFE read; 1 for new nodes
  uint16_t fid_version = 0;         // of the FID it was found through
  uint16_t icb_flags = 0;           // ICB tag flags as read
  uint16_t link_count = 0;
  uint64_t unique_id = 0;
  // Holds a program keeps on the node (open files, udf_hold_node): a node
  // that loses its last link while held stays, named by nothing, until
  // the last hold is given back (udf_release_node).
  uint32_t holds = 0;

  // Guards `extents`, the embedded data and alloc_type / ad_size.  Taken
  // after bufcache_lock and before buf_mutex.
  udf_mutex alloc_mutex ACQUIRED_BEFORE(buf_mutex);
  udf_lock_desc alloc_mutex_desc;
  // The file's data when it is embedded in its entry (alloc_type
  // UDF_ICB_INTERN_ALLOC): embedded_length bytes of data (at least that
  // many held), in an entry with room for embedded_capacity, which is set
  // when the node is built and not changed.
  std::vector<uint8_t> embedded_data GUARDED_BY(alloc_mutex);
  uint32_t embedded_length GUARDED_BY(alloc_mutex) = 0;
  uint32_t embedded_capacity = 0;
  int ad_size GUARDED_BY(alloc_mutex) = 0;  // 8 short_ad, 16 long_ad, else 0
  // Data extents in file order, covering the size.
  udf_alloc_list extents GUARDED_BY(alloc_mutex);

  udf_node* dirty_prev = nullptr;  // in the dirty-node list
  udf_node* dirty_next = nullptr;
  udf_node* hash_next = nullptr;   // in its node-hash bucket

  // A directory's entry index, or none yet (udf_dir_modify.cc).
  std::unique_ptr<udf_dir_index> dir_index;

  // The answers to the buffer cache (udf_buf_owner).
  udf_bufcache* buf_cache() const override {
    return log_vol ? udf_bufcache_of(log_vol) : nullptr;
  }
  uint32_t buf_hash_key() const override { return hash_key; }
  udf_buf_kind buf_kind() const override {
    return file_type == UDF_ICB_FILETYPE_RANDOMACCESS ? UDF_BUF_DATA
                                                      : UDF_BUF_METADATA;
  }
  bool buf_has_volume() const override { return log_vol != nullptr; }
  uint32_t buf_block_size() const override { return log_vol->lb_size; }
  std::atomic<uint64_t>& buf_awaiting_space() const override {
    return log_vol->await_alloc_space;
  }
  std::atomic<uint64_t>* buf_awaiting_metadata_space() const override {
    return file_type == UDF_ICB_FILETYPE_DIRECTORY ||
                   file_type == UDF_ICB_FILETYPE_STREAMDIR
               ? &log_vol->await_meta_space
               : nullptr;
  }
  // Asked by udf_bufcache_mark_dirty, whose callers hold alloc_mutex.
  bool buf_embedded() const override REQUIRES(alloc_mutex) {
    return alloc_type == UDF_ICB_INTERN_ALLOC;
  }
};

// The node that owns a buffer of the buffer cache (every owner is a node).
// REQUIRES: bufcache_lock held.
inline udf_node* udf_buf_node(const udf_buf* buf)
    REQUIRES(udf_bufcache_mutex()) {
  return static_cast<udf_node*>(buf->owner);
}

// Bounds of the walk over a node's ICB hierarchy.
enum : int {
  // Indirect entries followed while building one node.
  UDF_NODE_MAX_INDIRECT = 1024,
  // Consecutive descriptors whose allocation descriptors end in a
  // continuation without a single data extent before it.
  UDF_NODE_MAX_EMPTY_CONTINUATIONS = 16,
  // Descriptors (entries, indirect entries, AEDs) read for one node.
  UDF_NODE_MAX_DESCRIPTORS = 8192,
};

// Type bits of udf_node_attr::mode, and the set-user-ID, set-group-ID
// and sticky bits (kept in the ICB tag's flags on the medium).
enum : uint32_t {
  UDF_MODE_DIR = 0040000,
  UDF_MODE_REG = 0100000,
  UDF_MODE_LNK = 0120000,
  UDF_MODE_TYPE_MASK = 0170000,
  UDF_MODE_SETUID = 0004000,
  UDF_MODE_SETGID = 0002000,
  UDF_MODE_STICKY = 0001000,
};

// The texts udf_node_alloc_guard notes in alloc_mutex's description.
inline constexpr udf_lock_texts UDF_ALLOC_MUTEX_TEXTS = {
    "locked as &udf_node->alloc_mutex", "unlocked as &udf_node->alloc_mutex"};

// Holds node->alloc_mutex for its lifetime (unlock() and lock() release
// and take it again in between), noting each operation and the caller's
// source file and line in its description ("&udf_node->alloc_mutex").
// REQUIRES: bufcache_lock, when the caller needs it too, taken first; the
// node's buf_mutex not held.
class SCOPED_CAPABILITY udf_node_alloc_guard {
 public:
  explicit udf_node_alloc_guard(udf_node* node,
                                const char* file = __builtin_FILE(),
                                int line = __builtin_LINE())
      ACQUIRE(node->alloc_mutex)
      : g_(node->alloc_mutex, &node->alloc_mutex_desc,
           &UDF_ALLOC_MUTEX_TEXTS, file, line) {}
  ~udf_node_alloc_guard() RELEASE() {}
  void unlock(const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) RELEASE() {
    g_.unlock(file, line);
  }
  void lock(const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) ACQUIRE() {
    g_.lock(file, line);
  }

 private:
  udf_mutex_guard g_;
};

// A new empty node of log_vol in *out, owned by the caller: allocation
// type long_ad (ad_size 16), tag serial 1, ICB flags 3, link count 1,
// unique id 0, embedded_capacity lb_size - 177 when the LVD's descriptor
// version is 2 and lb_size - 217 otherwise, no locations, extents or
// buffers, mutexes initialised, attr.blksize lb_size.  `name` is for
// messages and may be null.  Returns 0, EINVAL without a logical volume,
// or ENOMEM (*out null).
int init_udf_node(udf_mountpoint* mountpoint, udf_log_vol* log_vol,
                  const char* name, udf_node** out);

// Builds the node whose ICB is `icb` (a long_ad: length, lb_num,
// partition reference) from the medium of log_vol.  `first_desc`, when
// not empty, is the descriptor at the ICB already read by the caller (the
// caller keeps it); otherwise it is read here.  The first descriptor must
// be an FE, EFE or indirect entry; the walk then follows indirect entries,
// the entry's maximum number of entries and continuation descriptors,
// collecting every descriptor location in icb_locs and every non-empty
// extent in `extents`, or the embedded data.  `name` names the file in
// messages (may be null).
// Returns 0 with the new node in *out (not hashed, no mountpoint: the
// caller hashes it), or with *out null: ENOENT for an all-zero ICB, the
// read error of the first descriptor, EFAULT for a first descriptor of the
// wrong kind ("UDF: bad udf_node for %s; got a %d tag") or a descriptor
// of a foreign kind in the chain, EIO for a chain beyond its bounds or
// that loops, and for embedded data larger than its entry's room or than
// the entry holds, ENOMEM.  A later descriptor that cannot be read, or a
// block after an entry (maximum entries above 1) that holds no entry,
// ends the walk without an error.
// REQUIRES: log_vol mounted (its tree stays alive); no lock held.
int create_anon_udf_node(udf_log_vol* log_vol,
                         std::span<const uint8_t> first_desc,
                         const udf_ad& icb, const char* name, udf_node** out);

// The node of the FID `fid` (a whole FID as read) in directory `dir`:
// from dir's logical volume's node hash when a node with the same first
// descriptor location (lb_num and partition reference) is there (its FID
// fields are left as they are), else newly built with
// create_anon_udf_node, given dir's mountpoint, the FID's file version and
// characteristics, and hashed.  Returns 0 with *out, or the build's error
// with *out null.
// REQUIRES: called from the thread that works on directories; no lock
// held.
int udf_node_for_fid(udf_node* dir, std::span<const uint8_t> fid,
                     udf_node** out);

// The hashed node of log_vol whose first descriptor location is block
// `lb_num` of partition reference `vpart_num`, or null.
udf_node* udf_lookup_hashed_node(udf_log_vol* log_vol, uint16_t vpart_num,
                                 uint32_t lb_num);

// Every node in log_vol's node hash, in no particular order.
std::vector<udf_node*> udf_hashed_nodes(const udf_log_vol* log_vol);

// Sets hash_key from the node's first descriptor location and inserts the
// node at the head of its bucket.  A node without a location is not
// hashed.
void hash_udf_node(udf_node* node);

// Takes node out of its bucket, if it is hashed.
void unhash_udf_node(udf_node* node);

// Puts node on its logical volume's dirty-node list, if it is not on it:
// before the first node whose first-location lb_num is greater than its
// own (0 for a node without a location), at the end when there is none.
// Takes dirty_nodes_mutex.
void udf_node_mark_dirty(udf_node* node);
// Takes node off the dirty-node list, if it is on it.  Takes
// dirty_nodes_mutex.
void udf_node_unmark_dirty(udf_node* node);

// The logical volume's next unique id, advancing its counter: the low 32
// bits never take the reserved values 0 to 15 (a low word of 15 or less
// after the increment becomes itself OR 16).
// REQUIRES: one thread allocates ids at a time.
uint64_t udf_next_unique_id(udf_log_vol* log_vol);

// Fills node from an FE or EFE: file type, tag serial, ICB flags, link
// count, unique id, and the attribute record (mode from the permissions,
// with the set-user-ID, set-group-ID and sticky bits from the ICB flags,
// and the directory type bit for file types 4 and 13, the symbolic-link
// one for type 12 and the regular one for all others; uid, gid, times,
// size, blocks, block size; the creation time of an FE is its
// modification time).  Any other descriptor
// prints "udf_node_set_file_info : help! i can't be here!!! i got a %d
// tag" on stderr, is dumped, and leaves the node as it is.
void udf_node_set_file_info(udf_node* node, std::span<const uint8_t> desc);

// Copies node's attributes into the FE or EFE being built in `desc`
// (its tag identifier decides the layout): uid, gid, permissions, link
// count, information length, access, modification and attribute times,
// for an EFE also the creation time and the object size (= information
// length), and the unique id.  Returns 0, or EINVAL for another
// descriptor.
int udf_node_put_file_info(const udf_node* node, std::span<uint8_t> desc);

// Copies node's attribute record into *attr, with the link count from
// link_count and blocks recomputed from the size.  Returns 0, or EINVAL
// without a node or output.
int udf_getattr(udf_node* node, udf_node_attr* attr);

// Replaces node's attribute record by *attr but for its size, blocks,
// block size and number, which stay the node's own (a length changes
// with udf_truncate_node), and for the file-type bits of the mode, sets
// its change time to now and marks the node dirty.  The logical volume's
// integrity is opened first (udf_open_logvol), so that the change is
// recorded by the next sync.  Returns 0, ENOENT without a node, EINVAL
// without a record, EROFS on a logical volume that is not writable, or
// the error of opening the integrity (nothing changed then).
int udf_setattr(udf_node* node, const udf_node_attr* attr);

// Frees node: takes it off the dirty-node list, frees its buffers (taking
// them out of the buffer cache), its embedded data, locations and
// extents, takes it out of the node hash, and deletes it.  Null is
// ignored.
// REQUIRES: no lock held (takes bufcache_lock, alloc_mutex and buf_mutex
// in that order); nothing refers to the node afterwards.
void dispose_udf_node(udf_node* node);

// Frees node (as dispose_udf_node) when nothing of it waits to reach the
// medium: it is not on the dirty-node list and none of its buffers is
// dirty, awaits a place or is being written out.  Such a node holds nothing the medium does not
// (its in-memory access time aside), and a later look-up builds it again
// from there; a caller done with the nodes of a large tree frees them as
// it goes, so that memory does not grow with the tree.  Returns true when
// the node was freed, false (nothing changed) otherwise or for null.
// REQUIRES: no lock held; called from the thread that works on
// directories (the only one that dirties nodes and buffers); nothing
// refers to the node afterwards when it is freed.
bool udf_release_clean_node(udf_node* node);
