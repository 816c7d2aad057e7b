// The library's shared types: the one header that holds the records
// every layer passes around.
//
// Sections, from the bottom of the stack up:
//   - the opened device and its disc model (disc_device, udf_discinfo);
//   - the UDF session with its sector cache and the write-callback record;
//   - the volume tree and the nodes (added as those layers arrive).
//
// The records are plain structures linked into singly linked lists; the
// functions that work on them live in the unit that owns each section
// (udf_disc.h for the disc model).  Fields start zeroed: a value-initialised
// record (`new udf_discinfo()`) is the "zero-filled" record the units expect.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/threads.h"
#include "udf/ondisc/ecma167.h"

struct udf_session;

// ---------------------------------------------------------------------------
// Device and disc model (udf_disc.h)
// ---------------------------------------------------------------------------

// Disc classes (udf_discinfo::disc_class).  A disc is MMC-controlled when
// its class is neither DISC_CLASS_FILE nor DISC_CLASS_DISC.
enum : int {
  DISC_CLASS_FILE = 0,  // a regular image file
  DISC_CLASS_DISC = 1,  // a block device not driven through MMC
  DISC_CLASS_CD = 2,    // MMC drive with a CD (or unrecognised) profile
  DISC_CLASS_DVD = 4,   // MMC drive with a DVD profile
  DISC_CLASS_MO = 8,    // MMC drive with a magneto-optical profile
  DISC_CLASS_BD = 16,   // MMC drive with a BD profile
};

// Rows of the session table; row i describes the disc's session i + 1.
enum : int { UDF_MAX_SESSIONS = 100 };

// The open device.  Owned by its udf_discinfo.
struct disc_device {
  std::string name;  // device or file name as given to udf_open_disc
  int fd = -1;       // open file descriptor; -1 when closed
  bool read_only = false;  // could only be opened for reading
  // A second descriptor of a block device opened with O_EXCL: the claim a
  // writer holds on the device (udf_lock_disc); -1 when none.
  int claim_fd = -1;
};

// One opened device or image file: what it is, what it can do, its table
// of sessions and the traffic counters.  Created by udf_open_disc, given
// back with udf_close_disc.  All flags are 0/1 integers.
struct udf_discinfo {
  disc_device device;

  int scsi_device_type = 0;  // peripheral device type from INQUIRY, else 0
  int mmc_profile = 0;       // current MMC profile; 0 when none
  int disc_class = DISC_CLASS_FILE;

  // Capability flags.
  int sequential = 0;        // written sequentially (incremental / TAO)
  int recordable = 0;        // can be written at all
  int erasable = 0;          // has erasable sectors
  int blankable = 0;         // can be blanked
  int formattable = 0;       // can be formatted
  int rewritable = 0;        // sectors can be rewritten in place
  int mount_rainier = 0;     // Mount Rainier (MRW) capable
  int packet = 0;            // packet writing in use (blockingnr > 1)
  int strict_overwrite = 0;  // only restricted, block-aligned overwrite

  int blockingnr = 0;           // sectors per writable packet/block
  int sector_size = 0;          // bytes per physical sector
  int imposed_sector_size = 0;  // imposed on an image file; 0 = none
  int link_blocks = 0;          // link sectors between packets
  int disc_state = 0;           // 0 empty, 1 appendable, 2 full, 3 random rw
  int last_session_state = 0;   // 0 empty, 1 incomplete, 2 damaged, 3 closed

  // Statistics of the physical sector I/O.
  int last_was_write = 0;  // the last physical access was a write
  int sectors_read = 0;
  int sectors_written = 0;
  int switches = 0;  // changes of direction between reading and writing

  // Session table: num_sessions valid rows out of UDF_MAX_SESSIONS.
  int num_sessions = 0;
  int num_udf_sessions = 0;  // records in `sessions`
  int session_is_udf[UDF_MAX_SESSIONS] = {};
  int64_t session_start[UDF_MAX_SESSIONS] = {};  // first physical sector
  int64_t session_end[UDF_MAX_SESSIONS] = {};    // one past the last sector
  uint32_t next_writable[UDF_MAX_SESSIONS] = {};
  uint32_t free_blocks[UDF_MAX_SESSIONS] = {};
  uint32_t packet_size[UDF_MAX_SESSIONS] = {};  // in sectors

  // The UDF sessions found on this disc, in creation order (appended at
  // the tail).  They are referred to by the volume tree, which lives until
  // the process ends; see udf_close_disc.
  udf_session* sessions = nullptr;
  udf_session* sessions_tail = nullptr;

  // Next disc in the library's list of mounted discs (udf_discs).
  udf_discinfo* next_disc = nullptr;
};

// ---------------------------------------------------------------------------
// UDF session and its sector cache (udf_readwrite.h)
// ---------------------------------------------------------------------------

struct udf_wrcallback;

// Called when a sector handed to the session cache could not be written:
// function(UDF_WRCALLBACK_EVENT_WRITE_FAILED, the slot's record, the error
// number, the slot's sector data).  It runs with the session's
// session_cache_lock held and must not enter that session's cache again.
typedef void (*udf_wrcallback_fn)(int event, udf_wrcallback* record,
                                  int error, uint8_t* sector_data);

// Event passed to a write-callback function for a failed sector write.
enum : int { UDF_WRCALLBACK_EVENT_WRITE_FAILED = 1 };

// Bit of udf_wrcallback::flags set by the descriptor writers.
enum : uint32_t { UDF_WRCALLBACK_FLAG_DESCRIPTOR = 1 };

// The write-callback record that travels with every written sector: four
// words, the first the function to call (or none), the second and third
// the caller's own, the fourth flags (bit 0 set by the descriptor
// writers).  The session cache keeps a copy per slot of its write line.
struct udf_wrcallback {
  udf_wrcallback_fn function = nullptr;
  uint32_t arg[2] = {};
  uint32_t flags = 0;
};

// Sectors per line of the session cache (the read line and the write
// line), and the mask of a full line.
enum : uint32_t {
  UDF_SESSION_LINE_SECTORS = 32,
  UDF_SESSION_LINE_FULL = 0xFFFFFFFFu,
};

// Bytes of the accepted anchor a session keeps: the tag and the main and
// reserve volume descriptor sequence extents (ECMA-167 3/10.2).
enum : size_t { UDF_SESSION_ANCHOR_SIZE = 32 };

// One UDF session of a disc.  Created by the anchor search (which calls
// udf_init_session_cache), linked into its disc's `sessions` list and
// owned by it.  Sector numbers in the cache are physical sectors of the
// disc; slot i of a line holds the line's start sector + i.
struct udf_session {
  udf_discinfo* disc = nullptr;  // the disc this session lies on
  int session_num = 0;           // row of the disc's session table
  std::array<uint8_t, UDF_SESSION_ANCHOR_SIZE> anchor{};  // accepted AVDP
  uint32_t session_length = 0;   // session_end - session_start of its row
  udf_session* next_session = nullptr;

  // The sector cache.  Every member below is guarded by
  // session_cache_lock, the innermost lock of the library.
  udf_mutex session_cache_lock;
  udf_lock_desc session_cache_lock_desc;

  uint32_t read_line_start = 0;       // sector in slot 0 of the read line
  uint32_t read_line_bits = 0;        // bit i: slot i holds its sector
  std::vector<uint8_t> read_line_buf; // 32 sectors

  uint32_t line_w_start = 0;          // sector of slot 0 of the write line
  uint32_t line_w_bits = 0;           // bit i: slot i holds its sector
  uint32_t line_w_dirty = 0;          // bit i: slot i must still be written
  std::vector<uint8_t> line_w_buf;    // 32 sectors
  udf_wrcallback line_w_callbacks[UDF_SESSION_LINE_SECTORS] = {};
};

// ---------------------------------------------------------------------------
// Extents and extent lists (udf_bmap.h)
// ---------------------------------------------------------------------------
//
// One extent of a node's data or of a partition's free space.  `type` is
// the extent type of ECMA-167 4/14.14.1.1 (UDF_EXT_* of udf_tag.h):
// recorded and allocated (in free-space lists: in use), allocated but not
// recorded, or neither (in free-space lists: free); UDF_EXT_REDIRECT is
// never stored.  `len` is at most UDF_EXT_LEN_MASK (0x3FFFFFFF) bytes.
struct udf_allocentry {
  uint32_t len = 0;        // bytes
  uint32_t lb_num = 0;     // first logical block within the partition
  uint16_t vpart_num = 0;  // partition reference
  uint8_t type = 0;        // UDF_EXT_RECORDED, _ALLOCATED or _FREE
};

// An extent list, in order: the byte position of an extent is the sum of
// the lengths before it.  Owns its entries.
using udf_alloc_list = std::list<udf_allocentry>;

// ---------------------------------------------------------------------------
// Volume tree (udf_volume.h; address translation in udf_translate.h)
// ---------------------------------------------------------------------------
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
// linked into udf_volumesets stay allocated until the process ends, so
// every raw pointer into the tree stays valid.  The link helpers of
// udf_volume.h keep the lists' order and back pointers.

struct udf_node;
struct udf_log_vol;
struct udf_pri_vol;
struct udf_volumeset;

// Buckets of a logical volume's node hash.
enum : int { UDF_NODE_HASH_SIZE = 1024 };

// Mount flags handed to udf_mount_disc.
enum : int {
  UDF_MNT_RDONLY = 1,  // mount read-only
  UDF_MNT_FORCE = 2,   // mount writable even when the integrity is open
};

// Frees an owned chain element by element, so that destroying a long chain
// does not recurse once per element.  `link` names the owning link.
template <class T>
void udf_free_chain(std::unique_ptr<T>& head,
                    std::unique_ptr<T> T::*link = &T::next) {
  while (head) head = std::move((*head).*link);
}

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
  // library's udf_mountpoints (not owning; a mountpoint is never freed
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
  // location.  Guarded by dirty_nodes_mutex.
  udf_node* dirty_nodes = nullptr;
  udf_node* dirty_nodes_tail = nullptr;
  // The node hash (udf_node.h): bucket lb_num % UDF_NODE_HASH_SIZE of a
  // node's first descriptor location, chained through hash_next, newest
  // first.  Not locked: only the thread that works on directories uses it.
  udf_node* node_hash[UDF_NODE_HASH_SIZE] = {};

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

  // Free space of the partition, guarded by partition_space_mutex.  The
  // space bitmap descriptors are kept as read (ECMA-167 4/14.12).
  udf_mutex partition_space_mutex;
  udf_lock_desc partition_space_mutex_desc;
  uint64_t unalloc_space = 0;  // bytes
  std::vector<uint8_t> unalloc_space_bitmap;
  uint64_t freed_space = 0;    // bytes
  std::vector<uint8_t> freed_space_bitmap;
  // The free-extent lists of the two bitmaps (udf_bmap.h): extents over
  // the partition from block 0, free blocks of type UDF_EXT_FREE.
  udf_alloc_list unalloc_space_list;
  udf_alloc_list freed_space_list;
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

// One volume set: the primary volumes sharing a volume set identifier.
struct udf_volumeset {
  bool obsolete = false;   // superseded by a newer set; skipped by all
  int num_partitions = 0;  // highest partition number of its PDs plus one
  std::unique_ptr<udf_pri_vol> primaries;  // in order found
  udf_pri_vol* primaries_tail = nullptr;
  std::unique_ptr<udf_partition> partitions;  // newest first
  udf_volumeset* next = nullptr;              // in udf_volumesets

  ~udf_volumeset() {
    udf_free_chain(primaries);
    udf_free_chain(partitions);
  }
};

// ---------------------------------------------------------------------------
// Nodes: the buffer cache's view (udf_unix.h)
// ---------------------------------------------------------------------------
//
// A node is one file, directory or other object of a mounted logical
// volume.  This block holds the members the buffer cache and its writeback
// thread use; the node model adds its attributes, extents, descriptor
// locations and list links here.

struct udf_buf;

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

// What one walk of a directory's FIDs found, kept with the directory so
// that neither a lookup nor creating an entry needs a walk of its own
// (udf_dir.cc builds it, udf_namei.cc keeps it up to date): the names a
// lookup matches (decoded as a listing shows them, ".." for the parent
// FID) with the position of the first FID of each name, and the deleted
// FIDs by position with their lengths.  It holds while the directory's
// size is `size`; every FID written other than by the insertion and the
// removal that keep it drops it.
struct udf_dir_index {
  uint64_t size = 0;
  bool duplicates = false;  // some name is carried by more than one FID
  std::unordered_map<std::string, uint64_t> names;  // name -> position
  std::map<uint64_t, uint64_t> deleted;             // position -> length
};

struct udf_node {
  udf_log_vol* log_vol = nullptr;  // the logical volume (lb_size, counts)
  uint32_t hash_key = 0;  // lb_num of the node's first descriptor location
  uint8_t file_type = 0;  // ICB file type; UDF_ICB_FILETYPE_RANDOMACCESS
                          // makes its buffers data buffers
  int alloc_type = UDF_ICB_LONG_ALLOC;  // UDF_ICB_*_ALLOC; INTERN = embedded

  // Guards `bufs`.  Taken after bufcache_lock (udf_unix.h).
  udf_mutex buf_mutex;
  udf_lock_desc buf_mutex_desc;
  udf_buf* bufs = nullptr;  // this node's cached blocks, oldest first
  udf_buf* bufs_tail = nullptr;
  // Buffers of this node that are dirty.  Changed by the buffer cache under
  // bufcache_lock; read without locks by the threads that wait for the
  // node's data to reach the medium.
  std::atomic<int> dirty_bufs{0};

  // ----- The node model (udf_node.h) -----
  udf_mountpoint* mountpoint = nullptr;  // the file set reached through
  bool dirty = false;  // on the logical volume's dirty-node list
  udf_node_attr attr;  // size, times, mode and ownership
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

  // Guards `extents`, the embedded data and alloc_type / ad_size.  Taken
  // after bufcache_lock and before buf_mutex.
  udf_mutex alloc_mutex;
  udf_lock_desc alloc_mutex_desc;
  // The file's data when it is embedded in its entry (alloc_type
  // UDF_ICB_INTERN_ALLOC): embedded_capacity bytes, embedded_length used.
  std::vector<uint8_t> embedded_data;
  uint32_t embedded_length = 0;
  uint32_t embedded_capacity = 0;
  int ad_size = 0;          // 8 short_ad, 16 long_ad, else 0
  udf_alloc_list extents;   // data extents in file order, covering the size

  udf_node* dirty_prev = nullptr;  // in the dirty-node list
  udf_node* dirty_next = nullptr;
  udf_node* hash_next = nullptr;   // in its node-hash bucket

  // A directory's entry index, or none yet (udf_namei.cc).
  std::unique_ptr<udf_dir_index> dir_index;
};
