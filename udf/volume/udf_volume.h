// The volume model: the records of the volume tree, the library's lists
// of volume sets, mountpoints and mounted discs, the helpers that link
// records into the tree, the integrity defaults of a logical volume, and
// the session range with which a user restricts a mount to some sessions
// of a multi-session disc (address translation is udf_translate.h).
//
// A mounted disc is seen as a tree: volume sets made of primary volumes,
// each primary volume carrying its logical volumes, each logical volume its
// partition mappings and its mounted file sets (mountpoints), and each
// volume set its partitions.
//
// A record owns what it lists, as a chain of std::unique_ptr through the
// elements' `next` links, and the descriptors it keeps (zero-filled byte
// buffers of whole sectors or blocks).  Sessions, discs and nodes are only
// referred to.  Nothing of the tree is freed at dismount: the volume sets
// linked into a context's lists stay allocated until the context is torn
// down (udf_context_destroy), so every raw pointer into the tree stays
// valid until then.  The link helpers of this unit keep the lists' order
// and back pointers.
//
// Lists belong to a library context, are built in the program's thread
// before any file operation starts, and are not locked.  Every new element is
// pushed at the head, except a volume set's primary volumes, which keep the
// order in which they were found.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "udf/ondisc/ecma167.h"
#include "udf/volume/udf_extent_list.h"

struct udf_bufcache;  // the cache layer's (udf/cache/udf_bufcache.h)
struct udf_discinfo;
struct udf_session;
struct udf_node;  // the node layer's (udf/file/udf_node.h): referred to only
struct udf_log_vol;
struct udf_pri_vol;
struct udf_volumeset;

// Mount flags handed to udf_mount_disc.
enum : int {
  UDF_MNT_RDONLY = 1,  // mount read-only
  UDF_MNT_FORCE = 2,   // mount writable even when the integrity is open
  // Read the partitions' free space at mount rather than on first need
  // (udf_logvol_load_space): for a program that looks at the lists and
  // the space descriptors as read (the checker).
  UDF_MNT_SPACE = 4,
};

// Frees an owned chain element by element, so that destroying a long chain
// does not recurse once per element.  `link` names the owning link.
template <class T>
void udf_free_chain(std::unique_ptr<T>& head,
                    std::unique_ptr<T> T::*link = &T::next) {
  while (head) head = std::move((*head).*link);
}

// One extent of a metadata file: `count` blocks of the metadata partition
// from block `start` on are blocks lb_num on of the partition reference
// the file is recorded in.
struct udf_meta_extent {
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t lb_num = 0;
};

// The type-specific fields of a metadata partition map, as recorded.
struct udf_meta_params {
  uint32_t file_loc = 0;    // block of the metadata file's entry
  uint32_t mirror_loc = 0;  // block of the mirror file's entry
  uint32_t bitmap_loc = 0;  // block of the bitmap file's entry, or ~0
  uint32_t alloc_unit = 0;  // blocks by which the metadata file grows
  uint16_t align_unit = 0;  // blocks to which its extents are aligned
  bool duplicate = false;   // the mirror holds a copy of every block
};

// Extents a metadata file may have in memory (of each copy).
enum : uint32_t { UDF_META_MAX_EXTENTS = 65536 };

// One partition map of a logical volume's LVD.
struct udf_part_mapping {
  int type = UDF_PART_MAP_BROKEN;  // UDF_PART_MAP_* (udf/ecma167.h)
  uint16_t vol_seq_num = 0;        // volume sequence number from the map
  int vpart_num = 0;      // index of the map in the LVD: the partition
                          // reference of long_ads
  uint16_t part_num = 0;  // partition number from the map
  std::span<const uint8_t> map;  // the map's bytes inside the owner's lvd

  bool data_part = false;      // file data may be recorded through it
  bool metadata_part = false;  // nodes and directories may be recorded

  // Sparable mappings: the UDF sparing table descriptor as read;
  // empty when none was loaded.
  std::vector<uint8_t> sparing_table;

  // Virtual mappings: the VAT.  vat_buf owns the whole VAT file as read;
  // `vat` is its table of little-endian uint32 entries inside vat_buf (from
  // the header length on for the UDF 2.00 form, from the start for the old
  // form).  Translation looks up only entries below vat_entries that lie
  // inside `vat`.
  udf_node* vat_node = nullptr;  // the VAT file's node (the node layer's)
  std::vector<uint8_t> vat_buf;
  std::span<const uint8_t> vat;
  uint32_t vat_entries = 0;
  uint32_t vat_length = 0;  // bytes of the VAT file

  // Metadata mappings: the metadata partition's blocks are the data of
  // the metadata file, whose extents lie in partition reference
  // meta_under (the mapping of the same partition number that is not a
  // metadata one).  meta_extents are the extents of the copy that is read
  // (the main file, or its mirror when the main one cannot be used);
  // meta_mirror_extents those of the copy that every write also goes to
  // (the mirror when the map asks for duplicated metadata and both copies
  // are sound), else empty.  Both are sorted by `start` and do not
  // overlap.  meta_blocks is the size of the metadata partition in blocks.
  udf_meta_params meta;
  //
  // A writable metadata partition grows while the writeback thread
  // translates its blocks: the vectors are reserved for
  // UDF_META_MAX_EXTENTS at load and never reallocated, a new extent is
  // stored before the counts that take it in are raised, and translation
  // reads only the first meta_extent_count (meta_mirror_count) extents and
  // blocks below meta_blocks.
  int meta_under = -1;
  std::atomic<uint32_t> meta_blocks{0};
  std::vector<udf_meta_extent> meta_extents;
  std::vector<udf_meta_extent> meta_mirror_extents;
  std::atomic<uint32_t> meta_extent_count{0};
  std::atomic<uint32_t> meta_mirror_count{0};
  bool meta_read_mirror = false;  // the mirror is what is read
  // Everything writing needs was found sound: every copy of the metadata
  // file, the bitmap file, the allocation and alignment units.
  bool meta_writable = false;
  // The nodes of the metadata file, its mirror and its bitmap file (the
  // node layer's), null for those not read.
  udf_node* meta_node = nullptr;
  udf_node* meta_mirror_node = nullptr;
  udf_node* meta_bitmap_node = nullptr;
  // The metadata file (and its mirror) grew since their entries were
  // last written: the sync writes them with the bitmap.  They stay off
  // the dirty-node list, which is ordered by block and would put every
  // new node of the metadata partition before the mirror's entry.
  std::atomic<bool> meta_files_changed{false};
  // One growth of the metadata file at a time: the program's thread grows
  // it when a room check or a new entry needs blocks, the writeback thread
  // when it places directory blocks, and two growths at once would both
  // append from the same old size.  Taken around a whole growth, after the
  // caller's bufcache_lock and node locks, before the metadata files'
  // alloc_mutex and partition_space_mutex.
  udf_mutex meta_grow_mutex;
  // Free space of the metadata partition, as a partition's: the space
  // bitmap descriptor that is the bitmap file's data, as read, the free
  // blocks in bytes, and its free-extent list (over the metadata
  // partition from block 0).  Guarded by the partition's
  // partition_space_mutex once mounted.
  std::vector<uint8_t> meta_space_bitmap;
  uint64_t meta_unalloc_space = 0;
  udf_alloc_list meta_space_list;

  std::unique_ptr<udf_part_mapping> next;  // in the logical volume's list

  ~udf_part_mapping() { udf_free_chain(next); }
};

// One mounted file set of a logical volume.
struct udf_mountpoint {
  std::string mount_name;  // "volset:primary:logvol:fileset", 8-bit text
  udf_log_vol* log_vol = nullptr;  // owner
  std::vector<uint8_t> fsd;        // the file set descriptor
  udf_node* rootdir_node = nullptr;
  udf_node* streamdir_node = nullptr;
  bool writable = false;  // copy of the logical volume's

  // Linked into two lists: the owner's `mountpoints` (owning) and the
  // context's list of mountpoints (not owning; a mountpoint is never freed
  // while it is linked there).
  udf_mountpoint* next = nullptr;
  std::unique_ptr<udf_mountpoint> logvol_next;

  ~udf_mountpoint() {
    udf_free_chain(logvol_next, &udf_mountpoint::logvol_next);
  }
};

// One logical volume of a primary volume.
struct udf_log_vol {
  bool broken = false;             // cannot be used
  udf_pri_vol* primary = nullptr;  // owner
  std::vector<uint8_t> lvd;        // the newest LVD
  uint32_t lb_size = 0;            // logical block size from the LVD
  uint32_t sector_size = 0;        // the disc's sector size

  // Integrity, from the LVID or the VAT header (or the defaults).
  int integrity = 0;         // 0 open, 1 closed (the LVID integrity type)
  uint16_t lvid_serial = 0;  // tag serial of the last LVID read
  uint16_t min_udf_read = 0;
  uint16_t min_udf_write = 0;
  uint16_t max_udf_write = 0;
  uint32_t num_files = 0;
  uint32_t num_directories = 0;
  uint64_t next_unique_id = 0;

  bool writable = false;  // modifications allowed

  // Sectors of this logical volume (its integrity descriptors, and the
  // data, nodes and space tables of writers that pass the record of
  // udf_logvol_wrcallback, udf_integrity.h) that failed to reach the
  // medium.  Raised by the write callback in whichever thread writes a
  // session's line out; never lowered.  While it is not 0 the logical
  // volume is not recorded closed.
  std::atomic<uint32_t> write_failures{0};

  // Guards the dirty-node list of the node layer.
  udf_mutex dirty_nodes_mutex;
  udf_lock_desc dirty_nodes_mutex_desc;
  // The dirty-node list (udf_node.h): doubly linked through the nodes'
  // dirty_prev/dirty_next, in ascending lb_num of their first descriptor
  // location.  Guarded by dirty_nodes_mutex (the nodes' links too, which
  // the analysis cannot name: they are reached through other nodes).
  udf_node* dirty_nodes GUARDED_BY(dirty_nodes_mutex) = nullptr;
  udf_node* dirty_nodes_tail GUARDED_BY(dirty_nodes_mutex) = nullptr;
  // first, a power of two of them (none before the first node) that
  // doubles when the nodes outnumber them; node_hash_count nodes in all.
  // Not locked: only the thread that works on directories uses it.
  std::vector<udf_node*> node_hash;
  size_t node_hash_count = 0;

  // Space, in bytes.  free_space is changed under the partitions'
  // partition_space_mutex once the volume is mounted, await_alloc_space
  // under bufcache_lock; both are read without a lock (the room checks,
  // the shell's free), by either thread, so each is a single atomic word
  // and changed by atomic read-modify-write (a volume of several
  // partitions changes free_space under different mutexes).
  uint64_t total_space = 0;
  std::atomic<uint64_t> free_space{0};
  std::atomic<uint64_t> await_alloc_space{0};  // dirty blocks that have no
                                               // place yet
  // Of those, the directory blocks, which go to the metadata partition on
  // a volume that has one (the room checks count them against its free
  // blocks, not against the partition beneath).
  std::atomic<uint64_t> await_meta_space{0};
  // The free space of the partitions (their space tables and bitmaps,
  // read by udf/file/udf_free_space.h) is read when something first needs
  // it, not at mount: a read-only mount never does unless a report asks
  // for it, and the bitmap of a large volume is megabytes.  The mount sets
  // space_loader (the reader, of a layer above this one) and space_pending;
  // udf_logvol_load_space runs the reader once, under space_load_mutex,
  // and keeps its result in space_load_error.  space_pending is cleared
  // after the lists and counters are in place, so a thread that finds it
  // clear finds them too.  A volume whose lists were built otherwise (the
  // formatter's) has nothing pending.
  udf_mutex space_load_mutex;
  udf_lock_desc space_load_mutex_desc;
  std::atomic<bool> space_pending{false};
  std::atomic<int> space_load_error{0};
  int (*space_loader)(udf_log_vol*) = nullptr;

  int data_vpart = 0;      // allocation cursor for file data
  int metadata_vpart = 0;  // allocation cursor for nodes and directories

  std::unique_ptr<udf_mountpoint> mountpoints;  // newest first

  int num_part_mappings = 0;  // partition maps in the LVD
  // Pushed at the head as the maps are parsed: runs from the last map to
  // the first.  Each mapping's `map` points into `lvd`.
  std::unique_ptr<udf_part_mapping> part_mappings;

  std::unique_ptr<udf_log_vol> next;  // in the primary volume's list

  ~udf_log_vol() {
    udf_free_chain(part_mappings);
    udf_free_chain(mountpoints, &udf_mountpoint::logvol_next);
    udf_free_chain(next);
  }
};

// One primary volume of a volume set.
struct udf_pri_vol {
  std::vector<uint8_t> pvd;             // the newest PVD
  udf_session* session = nullptr;       // where that PVD was read
  udf_volumeset* volumeset = nullptr;   // owner
  std::unique_ptr<udf_log_vol> logvols;  // newest first
  std::unique_ptr<udf_pri_vol> next;     // in the volume set's primaries

  ~udf_pri_vol() {
    udf_free_chain(logvols);
    udf_free_chain(next);
  }
};

// One partition (per partition number) of a volume set.
struct udf_partition {
  std::vector<uint8_t> pd;         // the newest PD with this number
  udf_session* session = nullptr;  // where that PD was read
  uint64_t part_offset = 0;        // PD start x sector size, bytes
  uint64_t part_length = 0;        // PD length x sector size, bytes

  // Free space of the partition: the counters and the free-extent lists
  // are guarded by partition_space_mutex (either thread allocates and
  // releases blocks).  The kept descriptors, the tables and their AEDs and
  // free_space_is_freed are written once when the free space is read
  // (udf_logvol_load_space, under the logical volume's space_load_mutex)
  // and then only by the sync, and are not locked.  The space
  // bitmap descriptors are kept as read (ECMA-167 4/14.12).
  udf_mutex partition_space_mutex;
  udf_lock_desc partition_space_mutex_desc;
  uint64_t unalloc_space GUARDED_BY(partition_space_mutex) = 0;  // bytes
  std::vector<uint8_t> unalloc_space_bitmap;
  uint64_t freed_space GUARDED_BY(partition_space_mutex) = 0;  // bytes
  std::vector<uint8_t> freed_space_bitmap;
  // The free-extent lists of the two bitmaps (udf_extent_list.h): extents
  // over the partition from block 0, free blocks of type UDF_EXT_FREE.
  udf_alloc_list unalloc_space_list GUARDED_BY(partition_space_mutex);
  udf_alloc_list freed_space_list GUARDED_BY(partition_space_mutex);
  // The space tables (unallocated space entries) as read, and the blocks
  // of the AEDs each goes on in; written back at sync (udf_space_table.h).
  std::vector<uint8_t> unalloc_space_table;
  std::vector<uint32_t> unalloc_table_aeds;
  std::vector<uint8_t> freed_space_table;
  std::vector<uint32_t> freed_table_aeds;
  // The partition records its free space only as freed space (a freed
  // table or bitmap, no unallocated one): unalloc_space_list then holds
  // that space, is allocated from, and goes back there at sync.
  bool free_space_is_freed = false;

  std::unique_ptr<udf_partition> next;  // in the volume set's partitions

  ~udf_partition() { udf_free_chain(next); }
};

// ------------------------------------------------------------------ locks

// The texts the guards below note in the lock descriptions.
inline constexpr udf_lock_texts UDF_PARTITION_SPACE_LOCK_TEXTS = {
    "locked as &udf_partition->partition_space_mutex",
    "unlocked as &udf_partition->partition_space_mutex"};
inline constexpr udf_lock_texts UDF_SPACE_LOAD_LOCK_TEXTS = {
    "locked as &udf_log_vol->space_load_mutex",
    "unlocked as &udf_log_vol->space_load_mutex"};
inline constexpr udf_lock_texts UDF_DIRTY_NODES_LOCK_TEXTS = {
    "locked as &udf_node->udf_log_vol->dirty_nodes_mutex",
    "unlocked as &udf_node->udf_log_vol->dirty_nodes_mutex"};

// Holds a partition's partition_space_mutex for its lifetime, noting each
// operation and the caller's source file and line in its description.
class SCOPED_CAPABILITY udf_partition_space_guard {
 public:
  explicit udf_partition_space_guard(udf_partition* p,
                                     const char* file = __builtin_FILE(),
                                     int line = __builtin_LINE())
      ACQUIRE(p->partition_space_mutex)
      : g_(p->partition_space_mutex, &p->partition_space_mutex_desc,
           &UDF_PARTITION_SPACE_LOCK_TEXTS, file, line) {}
  ~udf_partition_space_guard() RELEASE() {}

 private:
  udf_mutex_guard g_;
};

// The same for a logical volume's dirty_nodes_mutex.
class SCOPED_CAPABILITY udf_dirty_nodes_guard {
 public:
  explicit udf_dirty_nodes_guard(udf_log_vol* lv,
                                 const char* file = __builtin_FILE(),
                                 int line = __builtin_LINE())
      ACQUIRE(lv->dirty_nodes_mutex)
      : g_(lv->dirty_nodes_mutex, &lv->dirty_nodes_mutex_desc,
           &UDF_DIRTY_NODES_LOCK_TEXTS, file, line) {}
  ~udf_dirty_nodes_guard() RELEASE() {}

 private:
  udf_mutex_guard g_;
};

// One volume set: the primary volumes sharing a volume set identifier.
struct udf_volumeset {
  bool obsolete = false;   // superseded by a newer set; skipped by all
  int num_partitions = 0;  // highest partition number of its PDs plus one
  std::unique_ptr<udf_pri_vol> primaries;  // in order found
  udf_pri_vol* primaries_tail = nullptr;
  std::unique_ptr<udf_partition> partitions;  // newest first
  udf_volumeset* next = nullptr;              // in its lists' volumesets

  ~udf_volumeset() {
    udf_free_chain(primaries);
    udf_free_chain(partitions);
  }
};

// The volume layer's part of a library context (udf/mount/udf_context.h):
// its lists, and the buffer cache of their volumes.  A disc reaches the
// lists of its context through its udf_disc_env (volume_env); a disc
// opened or mounted without a context uses udf_default_lists.  The
// context that holds the lists frees what they hold when it is torn down
// (the default lists are never torn down by the library).
struct udf_volume_lists {
  // Every volume set found on the context's discs, newest first (linked
  // through udf_volumeset::next; owned by the lists).
  udf_volumeset* volumesets = nullptr;
  // Every mountpoint of every logical volume, newest first (linked through
  // udf_mountpoint::next; owned by their logical volumes).
  udf_mountpoint* mountpoints = nullptr;
  // Every mounted disc, newest first (linked through
  // udf_discinfo::next_disc; linked by the mount, freed by the context).
  udf_discinfo* discs = nullptr;
  // The buffer cache every node of these volumes keeps its blocks in
  // (udf_bufcache_of), or none yet.  Made and freed with its writeback
  // thread by the layer that installs the file layer's writeout (the
  // context, udf/mount/udf_context.h); never by the lists.
  udf_bufcache* bufcache = nullptr;
};

// The lists of the default context (and of discs outside any context).
udf_volume_lists* udf_default_lists();

// The lists of the context `disc` belongs to; of a logical volume, those
// of the disc its primary volume was read from (the default lists when
// it has none).  REQUIRES: disc != nullptr, log_vol != nullptr.
udf_volume_lists* udf_lists_of(const udf_discinfo* disc);
udf_volume_lists* udf_lists_of(const udf_log_vol* log_vol);

// The buffer cache of a logical volume: that of its lists
// (udf_lists_of), or nullptr when they have none.
// REQUIRES: log_vol != nullptr.
udf_bufcache* udf_bufcache_of(const udf_log_vol* log_vol);

// Pushes `set` at the head of lists->volumesets, which own it from then
// on.  Returns the set.
udf_volumeset* udf_link_volumeset(
    std::unique_ptr<udf_volumeset> set,
    udf_volume_lists* lists = udf_default_lists());

// Appends `primary` at the tail of set's primaries and sets its
// `volumeset`.  The set owns it afterwards; returns it.
udf_pri_vol* udf_append_primary(udf_volumeset* set,
                                std::unique_ptr<udf_pri_vol> primary);

// Pushes `partition` at the head of set's partitions; the set owns it.
udf_partition* udf_push_partition(udf_volumeset* set,
                                  std::unique_ptr<udf_partition> partition);

// Pushes `log_vol` at the head of primary's logvols and sets its
// `primary`; the primary volume owns it.
udf_log_vol* udf_push_logvol(udf_pri_vol* primary,
                             std::unique_ptr<udf_log_vol> log_vol);

// Pushes `mapping` at the head of log_vol's part_mappings (so the list
// runs from the last map parsed to the first); the logical volume owns it.
udf_part_mapping* udf_push_part_mapping(
    udf_log_vol* log_vol, std::unique_ptr<udf_part_mapping> mapping);

// Pushes `mountpoint` at the head of log_vol's mountpoints (which owns it)
// and of the mountpoints of udf_lists_of(log_vol), and sets its `log_vol`.
// REQUIRES: log_vol stays allocated while the mountpoint is linked in the
// lists (true for every tree linked in the same lists' volumesets).
udf_mountpoint* udf_push_mountpoint(
    udf_log_vol* log_vol, std::unique_ptr<udf_mountpoint> mountpoint);

// Reads log_vol's free space when it has not been read yet: runs its
// space_loader once (see space_pending).  The loader reports its own
// failures and makes the volume read-only.  Returns the loader's error,
// then and on every later call, while the volume is read-only; 0 when it
// succeeded, when nothing was pending, and for a volume made writable
// again after the failure (the checker does, once it has built the lists
// anew from the tree).  Either thread may call it.
// REQUIRES: no partition_space_mutex and no session_cache_lock held (the
// loader takes them); bufcache_lock and node locks may be held.
int udf_logvol_load_space(udf_log_vol* log_vol);

// Gives log_vol the integrity defaults used until its integrity sequence
// has been read (and again when it cannot be): open, LVID serial 1, no
// files or directories, next unique ID 16, and UDF revisions by the
// descriptor version of its LVD: 1.02 / 1.50 / 1.50 for version 2,
// 2.01 for all three otherwise.
void udf_logvol_integrity_defaults(udf_log_vol* log_vol);

// Restricts `disc` to the session rows named by `range`, a comma-separated
// list of items "A", "A-B" and "A-" (A to the last row), where the first
// item may also be "-N" (rows 0 to N).  Rows count from 0; rows beyond the
// session table are ignored.  Every udf_session of the disc whose row is
// not named is reported on stderr ("UDF: disabling UDF session %d on
// request"), unlinked from disc->sessions and freed, and its row's
// session_is_udf is cleared; num_udf_sessions is left as it was.
//
// Returns 0 when the text parses, else ENOENT with the message
// "UDF range matching : number expected at ..." or "... ',' expected
// at ..." on stderr, and no session is dropped.  With disc == nullptr the
// text is only checked.  `range` nullptr reads as the empty text.
// REQUIRES: nothing refers to disc's sessions yet (called before the
// volume descriptor sequences are read).
int udf_select_sessions(udf_discinfo* disc, const char* range);

// Keeps only the last complete UDF session of disc: the last of its
// udf_sessions whose anchor names a main or reserve volume descriptor
// sequence lying in that session.  The others are unlinked and freed as
// udf_select_sessions does (silently; at udf_verbose a notice on stdout
// names the session kept), so that one session's anchor, sequences and
// VAT make up the volumes.  Returns the row kept, or -1 when no session
// is complete (then nothing is dropped).  num_udf_sessions is left as it
// was.
// REQUIRES: as udf_select_sessions.
int udf_select_last_session(udf_discinfo* disc);
