// The formatter; see udf_format.h.
#include "mekstow/udf_format.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "udf/file/udf_space_bitmap.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "platform/clock.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_create.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/mount/udf_mount.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "udf/volume/udf_vds.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

std::atomic<unsigned> write_errors{0};

// The smallest last sector a disc may have (ECMA-167 3/8.4.2.1: an
// anchor at 256 and one at the last sector, with room between them for
// the sequences).
constexpr int64_t kMinLastSector = 577;

// The fixed places of the layout (UDF 2.01 2.2.3: anchors at 256, N - 256
// and N, N being the last sector).
constexpr uint32_t kMainVds = UDF_ANCHOR_SECTOR + 1;
constexpr int64_t kAnchorFromEnd = 257;  // E - 257: the anchor at N - 256
constexpr uint32_t kMinSeqSectors = 32;

const char kFilesetName[] = "fileset";

uint32_t ceil_div(uint64_t a, uint64_t b) {
  return static_cast<uint32_t>((a + b - 1) / b);
}

const udf_wrcallback* format_callback() {
  static const udf_wrcallback cb = {udf_format_write_error, {0, 0}, 0};
  return &cb;
}

// Writes a copy of `desc` at session sector `sector`, so that the caller's
// buffer (often the volume tree's own) keeps its tag as it was.
int write_copy(udf_session* session, uint32_t sector, const char* what,
               const std::vector<uint8_t>& desc) {
  std::vector<uint8_t> copy(desc);
  return udf_write_session_descriptor(session, sector, what, copy,
                                      format_callback());
}

// The disc checks that come before the layout, in their order.  Returns
// 0 or the refusal's error, with its message in *refusal.
int check_disc(const udf_discinfo* disc, const char** refusal) {
  *refusal = nullptr;
  int error = 0;
  if (!disc->recordable) {
    *refusal = "Can't create filingsystem on a non recordable disc\n";
    error = EROFS;
  } else if (disc->sequential) {
    *refusal = "No support yet for creating filingsystem on sequential "
               "recordables\n";
    error = EOPNOTSUPP;
  } else if (!disc->rewritable) {
    *refusal = "No support yet for non-sequential WORM devices\n";
    error = EOPNOTSUPP;
  } else if (disc->disc_state == 0) {
    *refusal = "Disc is empty; please packet-format it before use\n";
    error = EINVAL;
  } else if (disc->disc_state < 0 || disc->disc_state > 3 ||
             disc->disc_state == 1) {
    *refusal = "Disc is not properly formatted; its interrupted at "
               "formatting time\n";
    error = EINVAL;
  } else if (udf_disc_is_mmc(disc) && disc->last_session_state != 3) {
    *refusal = "Disc is marked being not serial, full, but the last "
               "session is not marked closed; Most likely formatting "
               "problem, try formatting it again\n";
    error = EINVAL;
  } else if (disc->num_sessions > 1) {
    *refusal = "Can't handle multiple session rewritable discs yet\n";
    error = EOPNOTSUPP;
  }
  return error;
}

udf_partition* find_partition(udf_pri_vol* primary, uint16_t part_num) {
  for (udf_partition* p = primary->volumeset->partitions.get(); p;
       p = p->next.get())
    if (get_le16(p->pd, PD_OFF_PART_NUM) == part_num) return p;
  return nullptr;
}

// The partition's free space: all of its L blocks free but the first M
// bytes, which hold the unallocated space bitmap.  Returns 0 or ENOMEM.
int mark_partition_space(udf_partition* partition,
                         const udf_format_layout& l) {
  uint32_t ss = l.sector_size;
  uint64_t total = static_cast<uint64_t>(l.part_length) * ss;
  udf_partition_space_guard space(partition);
  udf_alloc_list& list = partition->unalloc_space_list;
  list.clear();
  int error = udf_mark_extent_range(&list, ss, 0, total, UDF_EXT_FREE,
                                    nullptr, nullptr);
  if (!error)
    error = udf_mark_extent_range(&list, ss, 0, l.bitmap_bytes,
                                  UDF_EXT_RECORDED, nullptr, nullptr);
  if (!error) error = udf_merge_extents(&list, ss);
  if (error) return error;
  partition->unalloc_space = total - l.bitmap_bytes;
  return 0;
}

// Sets the UDF revision in the suffix of the identifier at `off`.
void set_revision(std::vector<uint8_t>& desc, size_t off, uint16_t rev) {
  if (udf_fits(desc.size(), off, 2)) put_le16(desc, off, rev);
}

// The root directory of the new file set: an empty directory node with
// its entry block allocated, hashed and dirty, so that the sync writes it.
int make_root(udf_mountpoint* mp, udf_log_vol* lv, udf_node** out) {
  *out = nullptr;
  udf_node* root = nullptr;
  int error = init_udf_node(mp, lv, "Root", &root);
  if (error) return error;
  error = allocate_udf_node_descriptor(root);
  if (error) {
    dispose_udf_node(root);
    return error;
  }
  udf_timespec now{};
  udf_clock_now(&now);
  root->attr.size = 0;
  root->attr.blocks = 0;
  root->attr.blksize = lv->lb_size;
  root->attr.mode = UDF_MODE_DIR | 0777;
  root->file_type = UDF_ICB_FILETYPE_DIRECTORY;
  root->unique_id = 0;
  root->attr.ino = 0;
  root->attr.birthtime = now;
  root->attr.atime = now;
  root->attr.mtime = now;
  root->attr.ctime = now;
  lv->num_directories++;
  hash_udf_node(root);
  udf_node_mark_dirty(root);
  *out = root;
  return 0;
}

}  // namespace

void udf_format_compute_layout(uint32_t sector_size, int64_t session_end,
                               uint32_t packet_size, bool with_logvol,
                               udf_format_layout* l) {
  *l = udf_format_layout{};
  uint32_t ss = sector_size;
  l->sector_size = ss;
  l->session_end = session_end;
  l->vrs_start = ceil_div(VRS_FIRST_SECTOR_BYTE, ss);
  l->vrs_step = ceil_div(VRS_DESCRIPTOR_SIZE, ss);
  // Packet sizes come from the medium or the host's I/O size; a sequence
  // is never shorter than 32 sectors (and never longer than a packet
  // size the layout's 32-bit sector numbers can hold).
  uint64_t p = std::min<uint64_t>(packet_size, 1u << 24);
  l->seq_sectors = static_cast<uint32_t>(std::max<uint64_t>(p, kMinSeqSectors));
  l->main_vds = kMainVds;
  l->integrity_loc = kMainVds + l->seq_sectors;
  l->integrity_sectors =
      with_logvol
          ? static_cast<uint32_t>(std::max<uint64_t>(2 * p, kMinSeqSectors))
          : 0;
  l->part_start = l->integrity_loc + l->integrity_sectors;
  // The reserve sequence at the far end of the volume: in the room
  // between the anchors at E - 257 and E - 1 when it fits, else right
  // before the anchor at E - 257.  The partition ends two sectors before
  // whichever of the two comes first.
  const int64_t anchor = session_end - kAnchorFromEnd;
  int64_t tail = anchor;
  if (l->seq_sectors <= kAnchorFromEnd - 2) {
    l->reserve_vds = static_cast<uint32_t>(std::max<int64_t>(anchor + 1, 0));
  } else {
    tail = anchor - l->seq_sectors;
    l->reserve_vds = static_cast<uint32_t>(std::max<int64_t>(tail, 0));
  }
  l->part_length = tail - 1 - l->part_start;
  uint64_t bits = l->part_length > 0 ? static_cast<uint64_t>(l->part_length)
                                     : 0;
  uint64_t bytes = SBD_FIXED_SIZE + (bits + 7) / 8;
  l->bitmap_bytes = uint64_t{ss} * ((bytes + ss - 1) / ss);
}

bool udf_format_layout_fits(const udf_format_layout& l) {
  if (l.part_length <= 0 || l.session_end - 1 < kMinLastSector ||
      l.session_end > UDF_FORMAT_MAX_SECTORS || l.sector_size == 0)
    return false;
  // A logical volume needs two blocks beside the bitmap: the file set
  // descriptor and the root directory's entry.  Found missing only after
  // the integrity extent was blanked, they would leave the disc changed.
  uint64_t needed = l.bitmap_bytes / l.sector_size;
  if (l.integrity_sectors) needed += 2;
  return static_cast<uint64_t>(l.part_length) >= needed;
}

void udf_format_write_error(int /*event*/, udf_wrcallback* /*record*/,
                            int error, uint8_t* /*sector_data*/) {
  if (!error) return;
  write_errors++;
  std::fprintf(stderr,
               "HELP! got writing error while writing; can't fix yet! (%s)\n",
               std::strerror(error));
}

unsigned udf_format_write_errors() { return write_errors.load(); }

int udf_write_vrs(udf_session* session, int version) {
  uint32_t ss = static_cast<uint32_t>(session->disc->sector_size);
  if (ss == 0) return EINVAL;
  uint32_t k = ceil_div(VRS_DESCRIPTOR_SIZE, ss);
  uint32_t first = ceil_div(VRS_FIRST_SECTOR_BYTE, ss);
  std::vector<uint8_t> buf(ss);  // zeroed: structure type 0
  int result = 0;
  auto write = [&](uint64_t sector, const char* what) {
    int error = udf_write_session_sector(session, sector, what, buf,
                                         UDF_C_DSCR, format_callback());
    if (error && !result) result = error;
  };

  for (uint32_t i = 0; i < 6 * k; i++) write(first + i, "blank VRS");

  auto set_id = [&](const char* id) {
    std::memcpy(buf.data() + VRS_OFF_ID, id, VRS_ID_SIZE);
    buf[VRS_OFF_VERSION] = 1;
  };
  set_id(VRS_ID_BEA01);
  write(first, "VRS BEA01");
  if (version == 2) {
    set_id(VRS_ID_NSR02);
    write(first + k, "VRS NSR02");
  } else {
    set_id(VRS_ID_NSR03);
    write(first + k, "VRS NSR03");
  }
  set_id(VRS_ID_TEA01);
  write(first + 2 * k, "VRS TEA01");
  return result;
}

namespace {

// The new file system while it is built: the descriptors written at the
// end, and where the volume tree holds the others.
struct new_file_system {
  udf_format_layout l;
  uint32_t ss = 0;   // sector size (and block size)
  uint16_t ver = 0;  // descriptor version
  uint16_t rev = 0;  // 0x250 or 0x260 for a metadata partition, else 0
  udf_session* session = nullptr;
  udf_pri_vol* primary = nullptr;
  udf_partition* partition = nullptr;
  udf_log_vol* lv = nullptr;  // none without a logical volume
  std::vector<uint8_t> avdp, usd, iuvd, td, fsd;
};

// Lays the file system out on `disc` in *l.  Returns 0, EINVAL for a disc
// that 32-bit sector numbers cannot address ("Too big a disc ...") or
// ENOSPC for one too small for the layout ("Too small a disc ..."), each
// reported on stderr.
int lay_out(const udf_discinfo* disc, bool with_lv, udf_format_layout* l) {
  const uint32_t ss = static_cast<uint32_t>(std::max(disc->sector_size, 0));
  if (ss < AVDP_SIZE) {
    *l = udf_format_layout{};
  } else {
    udf_format_compute_layout(ss, disc->session_end[0] - disc->session_start[0],
                              disc->packet_size[0], with_lv, l);
  }
  if (l->session_end > UDF_FORMAT_MAX_SECTORS) {
    // Anchors and descriptors address sectors with 32 bits.
    std::fprintf(stderr,
                 "Too big a disc to be formatted with the UDF filingsystem\n");
    return EINVAL;
  }
  if (ss < AVDP_SIZE || disc->session_start[0] != 0 ||
      !udf_format_layout_fits(*l)) {
    std::fprintf(stderr,
                 "Too small a disc to be formatted with the UDF filingsystem\n");
    return ENOSPC;
  }
  return 0;
}

// The one session of the new file system, made from its anchor: the
// disc's session list is emptied first, so that the new anchor makes the
// one session the volume tree refers to.  Returns 0, ENOMEM, or the error
// of making the anchor or the session.
int make_session(udf_discinfo* disc, new_file_system* fs) {
  disc->sessions = nullptr;
  disc->sessions_tail = nullptr;
  disc->num_udf_sessions = 0;
  udf_set_write_parameters(disc, 0);
  int error = udf_create_empty_anchor(fs->ss, fs->ver, fs->l.main_vds,
                                      fs->l.reserve_vds, fs->l.seq_sectors,
                                      &fs->avdp);
  if (error) return error;
  error = udf_create_session(disc, 0, fs->avdp);
  if (error) return error;
  fs->session = disc->sessions_tail;
  if (!disc->session_is_udf[0]) return ENOMEM;  // no sector cache
  return 0;
}

// The primary volume and the partition, merged as a mount would merge
// them (the tree's copies are the ones written at the end), with the
// partition's free space and unallocated space bitmap.  Returns 0,
// EEXIST when the process knows a volume set of the same names already
// (reported), or the error of a descriptor or of the tree.
// Not checked by the thread-safety analysis: it reads the free space of
// the partition it has just built, which no other thread can reach.
int make_partition(new_file_system* fs, const char* volset_name,
                   const char* primary_name, int vol_num, int max_vol_num)
    NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t ss = fs->ss;
  const uint32_t part_len = static_cast<uint32_t>(fs->l.part_length);
  std::vector<uint8_t> pvd, pd;
  int error = udf_create_empty_pvd(ss, fs->ver, 0, volset_name, primary_name,
                                   static_cast<uint16_t>(vol_num),
                                   static_cast<uint16_t>(max_vol_num), &pvd);
  if (!error)
    error = udf_create_empty_pd(ss, fs->ver, 1, 0, UDF_ACCESS_OVERWRITABLE,
                                fs->l.part_start, part_len,
                                static_cast<uint32_t>(fs->l.bitmap_bytes), 0,
                                &pd);
  if (error) return error;
  error = udf_add_primary_vol(fs->session, &fs->primary, std::move(pvd));
  if (error) return error;
  if (!fs->primary || fs->primary->session != fs->session) {
    // A volume set of these names is known to this process already; the
    // merge kept its descriptors instead of the new ones.
    std::fprintf(stderr, "Volume set and primary volume names are in use "
                         "already; not formatting\n");
    return EEXIST;
  }
  error = udf_add_partition(fs->primary, std::move(pd));
  if (error) return error;
  udf_partition* partition = find_partition(fs->primary, 0);
  if (!partition || partition->session != fs->session) return EEXIST;
  fs->partition = partition;

  error = mark_partition_space(partition, fs->l);
  if (error) return error;
  std::printf("Free unallocated space on this volume %llu\n",
              static_cast<unsigned long long>(partition->unalloc_space));
  std::vector<uint8_t> sbd;
  error = udf_create_empty_space_bitmap(ss, fs->ver, part_len, &sbd);
  if (!error)
    error = udf_freelist_to_bitmap(&partition->unalloc_space_list, sbd, ss);
  if (error) return error;
  if (udf_verbose > 2) {
    udf_set_tag_crc(sbd);
    udf_dump_descriptor(sbd);
  }
  partition->unalloc_space_bitmap = std::move(sbd);
  return 0;
}

// Where the metadata partition's files go, in blocks of the physical
// partition.
struct meta_layout {
  uint32_t main_fe = 0, mirror_fe = 0, bitmap_fe = 0;
  uint32_t main_data = 0, mirror_data = 0, bitmap_data = 0;
  uint32_t blocks = 0;         // of the metadata partition
  uint32_t bitmap_blocks = 0;  // of the bitmap file
};

// The units of a new metadata partition: it grows by 32 blocks at a
// time, aligned to 32 blocks (64 KiB of 2048-byte blocks, the error
// correction block of DVD and Blu-ray media).
constexpr uint32_t kMetaAllocUnit = 32;
constexpr uint16_t kMetaAlignUnit = 32;

uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Lays the metadata files out in the physical partition and marks their
// blocks in use: after the space bitmap the entries of the metadata file
// and of the bitmap file, the bitmap file's data (room for a bit per block
// of the whole partition, so that the metadata partition can grow to it),
// the metadata file's data at the next alignment unit; the mirror's entry
// and data at the end of the partition, apart from the main copy.  The
// metadata partition starts at about a hundredth of the partition, whole
// allocation units, at least one.
int lay_out_metadata(new_file_system* fs, meta_layout* ml) {
  const uint32_t ss = fs->ss;
  const uint32_t L = static_cast<uint32_t>(fs->l.part_length);
  const uint32_t first = static_cast<uint32_t>((fs->l.bitmap_bytes + ss - 1) / ss);
  ml->blocks = align_up(std::clamp<uint32_t>(L / 100, kMetaAllocUnit, 1u << 20),
                        kMetaAllocUnit);
  uint64_t sbd_bytes = SBD_FIXED_SIZE + (uint64_t{L} + 7) / 8;
  ml->bitmap_blocks = static_cast<uint32_t>((sbd_bytes + ss - 1) / ss);
  ml->main_fe = first;
  ml->bitmap_fe = first + 1;
  ml->bitmap_data = first + 2;
  ml->main_data = align_up(ml->bitmap_data + ml->bitmap_blocks, kMetaAlignUnit);
  uint64_t end_main = uint64_t{ml->main_data} + ml->blocks;
  if (L < kMetaAlignUnit || end_main + ml->blocks + kMetaAlignUnit + 1 > L) {
    std::fprintf(stderr, "Too small a disc for a metadata partition\n");
    return ENOSPC;
  }
  ml->mirror_data = (L - ml->blocks) / kMetaAlignUnit * kMetaAlignUnit;
  ml->mirror_fe = ml->mirror_data - 1;
  udf_partition* p = fs->partition;
  udf_partition_space_guard space(p);
  auto in_use = [&](uint32_t lb, uint32_t n) {
    return udf_mark_extent_range(&p->unalloc_space_list, ss, uint64_t{lb} * ss,
                                 uint64_t{n} * ss, UDF_EXT_RECORDED, nullptr,
                                 nullptr);
  };
  // The blocks between the bitmap file's data and the alignment unit the
  // metadata file starts on belong to no file: they stay free.
  const uint32_t bitmap_end = ml->bitmap_data + ml->bitmap_blocks;
  int error = in_use(first, bitmap_end - first);
  if (!error) error = in_use(ml->main_data, ml->blocks);
  if (!error) error = in_use(ml->mirror_fe, ml->blocks + 1);
  if (!error) error = udf_merge_extents(&p->unalloc_space_list, ss);
  if (error) return error;
  uint64_t used =
      (uint64_t{bitmap_end} - first + ml->blocks + ml->blocks + 1) * ss;
  p->unalloc_space -= std::min(p->unalloc_space, used);
  return udf_freelist_to_bitmap(&p->unalloc_space_list, p->unalloc_space_bitmap,
                                ss);
}

// Appends the metadata partition map of layout `ml` to the LVD.
int add_metadata_map(std::vector<uint8_t>* lvd, const meta_layout& ml) {
  uint8_t map[PMAP2_SIZE] = {};
  std::span<uint8_t> m(map);
  m[0] = UDF_PMAP_TYPE2;
  m[1] = PMAP2_SIZE;
  udf_set_udf_regid(m.subspan(PMAP2_OFF_TYPE_ID, 32), UDF_ID_METADATA_PART,
                    0x250);
  put_le16(m, PMAP2_OFF_VOL_SEQ_NUM, 1);
  put_le16(m, PMAP2_OFF_PART_NUM, 0);
  put_le32(m, MPMAP_OFF_META_FILE_LOC, ml.main_fe);
  put_le32(m, MPMAP_OFF_META_MIRROR_LOC, ml.mirror_fe);
  put_le32(m, MPMAP_OFF_META_BITMAP_LOC, ml.bitmap_fe);
  put_le32(m, MPMAP_OFF_ALLOC_UNIT, kMetaAllocUnit);
  put_le16(m, MPMAP_OFF_ALIGN_UNIT, kMetaAlignUnit);
  m[MPMAP_OFF_FLAGS] = 1;  // the mirror holds a copy of every block
  return udf_lvd_append_pmap(*lvd, m);
}

// A node for one of the metadata files: entry at `fe`, data `blocks`
// blocks from `data` on, short allocation descriptors, dirty so that the
// dismount's sync writes its entry.
int metadata_file_node(udf_log_vol* lv, uint32_t fe, uint32_t data,
                       uint32_t blocks, uint64_t size, uint8_t type,
                       const char* name, udf_node** out) {
  udf_node* node = nullptr;
  int error = init_udf_node(nullptr, lv, name, &node);
  if (error) return error;
  const uint32_t B = lv->lb_size;
  udf_allocentry loc;
  loc.len = B;
  loc.lb_num = fe;
  loc.vpart_num = 0;
  loc.type = UDF_EXT_RECORDED;
  node->icb_locs.push_back(loc);
  udf_allocentry ext = loc;
  ext.len = blocks * B;
  ext.lb_num = data;
  {
    udf_node_alloc_guard alloc(node);
    node->extents.push_back(ext);
    node->alloc_type = UDF_ICB_SHORT_ALLOC;
    node->ad_size = 8;
  }
  node->file_type = type;
  node->icb_flags = UDF_ICB_SHORT_ALLOC;
  node->attr.size = size;
  node->attr.mode = 0600;
  udf_timespec now{};
  udf_clock_now(&now);
  node->attr.atime = node->attr.mtime = node->attr.ctime =
      node->attr.birthtime = now;
  node->unique_id = 0;
  udf_node_mark_dirty(node);
  *out = node;
  return 0;
}

// The metadata mapping of the new volume as a mount would leave it: its
// files' nodes, extents, free space and bitmap.
int make_metadata_files(new_file_system* fs, const meta_layout& ml) {
  udf_log_vol* lv = fs->lv;
  udf_part_mapping* m = nullptr;
  for (udf_part_mapping* x = lv->part_mappings.get(); x; x = x->next.get())
    if (x->type == UDF_PART_MAP_META) m = x;
  if (!m) return EINVAL;
  const uint32_t B = lv->lb_size;
  m->meta.file_loc = ml.main_fe;
  m->meta.mirror_loc = ml.mirror_fe;
  m->meta.bitmap_loc = ml.bitmap_fe;
  m->meta.alloc_unit = kMetaAllocUnit;
  m->meta.align_unit = kMetaAlignUnit;
  m->meta.duplicate = true;
  m->meta_under = 0;
  try {
    m->meta_extents.reserve(UDF_META_MAX_EXTENTS);
    m->meta_mirror_extents.reserve(UDF_META_MAX_EXTENTS);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  m->meta_extents.push_back({0, ml.blocks, ml.main_data});
  m->meta_mirror_extents.push_back({0, ml.blocks, ml.mirror_data});
  m->meta_extent_count = 1;
  m->meta_mirror_count = 1;
  m->meta_blocks = ml.blocks;
  const uint64_t size = uint64_t{ml.blocks} * B;
  int error = metadata_file_node(lv, ml.main_fe, ml.main_data, ml.blocks, size,
                                 UDF_ICB_FILETYPE_META_MAIN, "metadata file",
                                 &m->meta_node);
  if (!error)
    error = metadata_file_node(lv, ml.mirror_fe, ml.mirror_data, ml.blocks,
                               size, UDF_ICB_FILETYPE_META_MIRROR,
                               "metadata mirror file", &m->meta_mirror_node);
  if (!error)
    error = metadata_file_node(lv, ml.bitmap_fe, ml.bitmap_data,
                               ml.bitmap_blocks, uint64_t{ml.bitmap_blocks} * B,
                               UDF_ICB_FILETYPE_META_BITMAP,
                               "metadata bitmap file", &m->meta_bitmap_node);
  if (error) return error;
  m->meta_space_list.clear();
  error = udf_mark_extent_range(&m->meta_space_list, B, 0, size, UDF_EXT_FREE,
                                nullptr, nullptr);
  if (!error)
    error = udf_create_empty_space_bitmap(B, fs->ver, ml.blocks,
                                          &m->meta_space_bitmap);
  if (error) return error;
  m->meta_unalloc_space = size;
  m->meta_writable = true;
  return 0;
}

// The logical volume `lv_name` with one physical partition map: its
// integrity sequence extent blanked, its IUVD and LVD made and the LVD
// merged into the tree, with the integrity defaults and the partition's
// space.  Returns 0, EEXIST when the merge keeps another logical volume,
// or the error of a descriptor or of the tree.
int make_logvol(new_file_system* fs, const char* lv_name) {
  const uint32_t ss = fs->ss;
  std::vector<uint8_t> zero(ss);
  for (uint32_t i = 0; i < fs->l.integrity_sectors; i++)
    udf_write_session_sector(fs->session, fs->l.integrity_loc + i, "blank",
                             zero, UDF_C_DSCR, format_callback());

  std::vector<uint8_t> lvd;
  int error = udf_create_empty_iuvd(ss, fs->ver, 3, lv_name, &fs->iuvd);
  if (!error)
    error = udf_create_empty_lvd(ss, fs->ver, 4, lv_name, ss,
                                 fs->l.integrity_loc, fs->l.integrity_sectors,
                                 &lvd);
  if (!error) error = udf_add_physical_partition_map(&lvd, 1, 0);
  meta_layout ml;
  if (!error && fs->rev) {
    error = lay_out_metadata(fs, &ml);
    if (!error) error = add_metadata_map(&lvd, ml);
  }
  if (!error) error = udf_add_logvol(fs->primary, &fs->lv, std::move(lvd));
  if (error) return error;
  if (!fs->lv) return EEXIST;
  udf_logvol_integrity_defaults(fs->lv);
  if (fs->rev) {
    fs->lv->min_udf_read = fs->rev;
    fs->lv->min_udf_write = fs->rev;
    fs->lv->max_udf_write = fs->rev;
    error = make_metadata_files(fs, ml);
    if (error) return error;
  }
  fs->lv->total_space =
      uint64_t{static_cast<uint32_t>(fs->l.part_length)} * ss;
  {
    udf_partition_space_guard space(fs->partition);
    fs->lv->free_space = fs->partition->unalloc_space;
  }
  return 0;
}

// The file set of the logical volume: its descriptor's block (low in the
// partition: the first block after the bitmap on a fresh partition), the
// FSD registered as the volume's mountpoint, and the empty root directory
// with its parent FID; the volume is open and writable then, and the UDF
// revisions of the LVD, IUVD and FSD are the volume's.  fs->fsd is the
// FSD to write.  Returns 0, ENOMEM, or the error of an allocation, a
// descriptor or the root (the volume is then left read-only: its
// descriptors were never written, so the dismount must not sync it).
int make_fileset(new_file_system* fs, const char* lv_name) {
  udf_log_vol* lv = fs->lv;
  const uint32_t ss = fs->ss;
  uint16_t fsd_part = 0;
  uint32_t fsd_lb = 0, fsd_blocks = 0;
  int error = 0;
  if (fs->rev) {
    // With a metadata partition the file set descriptor is its first
    // block.
    fsd_part = 1;
    error = udf_allocate_lbs_on_partition(lv, fsd_part, 1, UDF_ALLOC_KIND_FSD,
                                          &fsd_lb, &fsd_blocks);
  } else {
    error = udf_allocate_lbs(lv, UDF_ALLOC_KIND_FSD, 1, "Fileset sequence",
                             &fsd_part, &fsd_lb, &fsd_blocks);
  }
  if (error) return error;
  udf_ad fsd_ext;
  fsd_ext.len = ss * fsd_blocks;
  fsd_ext.lb_num = fsd_lb;
  fsd_ext.part = fsd_part;
  udf_put_long_ad(lv->lvd, LVD_OFF_FSD_LOC, fsd_ext);

  std::vector<uint8_t> fsd;
  error = udf_create_empty_fsd(ss, fs->ver, 0, lv_name, kFilesetName, &fsd);
  if (error) return error;
  udf_register_fsd(lv, std::move(fsd));
  udf_mountpoint* mp = lv->mountpoints.get();
  if (!mp) return ENOMEM;

  udf_node* root = nullptr;
  error = make_root(mp, lv, &root);
  if (error) return error;
  mp->rootdir_node = root;
  const udf_allocentry& root_loc = root->icb_locs.front();
  udf_ad root_icb;
  root_icb.len = ss;
  root_icb.lb_num = root_loc.lb_num;
  root_icb.part = root_loc.vpart_num;
  udf_put_long_ad(mp->fsd, FSD_OFF_ROOT_ICB, root_icb);

  lv->integrity = 0;
  lv->writable = true;
  mp->writable = true;

  // The root's parent FID names the root itself; the link it adds is
  // taken off again, so the root keeps a link count of 1.
  udf_node* parent = nullptr;
  error = udf_create_direntry(root, "..", UDF_ICB_FILETYPE_DIRECTORY,
                              UDF_FID_DIRECTORY | UDF_FID_PARENT, root,
                              nullptr, &parent);
  if (error) {
    lv->writable = false;
    mp->writable = false;
    return error;
  }
  root->link_count--;

  set_revision(lv->lvd, LVD_OFF_UDF_REVISION, lv->min_udf_write);
  set_revision(fs->iuvd, IUVD_OFF_UDF_REVISION, lv->min_udf_write);
  set_revision(mp->fsd, FSD_OFF_UDF_REVISION, lv->min_udf_write);
  fs->fsd = mp->fsd;
  return 0;
}

// Hands everything to the session cache and writes its line out: the
// recognition sequence, the three anchors, the main and reserve sequences
// and, with a logical volume, the file set descriptor.  The write errors
// reach format_callback (the line's too: they have been reported to the
// sectors' callbacks).  Nothing after this writes through the session
// until the dismount's sync, which writes only with a logical volume.
void write_file_system(const new_file_system& fs, int version) {
  udf_session* session = fs.session;
  udf_write_vrs(session, version);
  const uint32_t e = static_cast<uint32_t>(fs.l.session_end);
  write_copy(session, UDF_ANCHOR_SECTOR, "Anchor", fs.avdp);
  write_copy(session, e - 1, "Anchor", fs.avdp);
  write_copy(session, e - static_cast<uint32_t>(kAnchorFromEnd), "Anchor",
             fs.avdp);
  for (uint32_t start : {fs.l.main_vds, fs.l.reserve_vds}) {
    uint32_t s = start;
    write_copy(session, s++, "Primary", fs.primary->pvd);
    write_copy(session, s++, "Partiton", fs.partition->pd);
    write_copy(session, s++, "Unalloc space", fs.usd);
    if (fs.lv) {
      write_copy(session, s++, "Logvol", fs.lv->lvd);
      write_copy(session, s++, "Impl. volume", fs.iuvd);
    }
    write_copy(session, s, "Terminator", fs.td);
  }
  if (fs.lv) {
    udf_ad fsd_ext = udf_get_long_ad(fs.lv->lvd, LVD_OFF_FSD_LOC);
    std::vector<uint8_t> fsd = fs.fsd;
    udf_write_logvol_descriptor(fs.lv, fsd_ext.part, fsd_ext.lb_num,
                                "File set", fsd, format_callback());
  }
  udf_sync_session_cache(session);
}

}  // namespace

int udf_format_disc(udf_discinfo* disc, int version, const char* volset_name,
                    const char* primary_name, const char* lv_name,
                    int vol_num, int max_vol_num) {
  return udf_format_disc_revision(disc, version, 0, volset_name, primary_name,
                                  lv_name, vol_num, max_vol_num);
}

int udf_format_disc_revision(udf_discinfo* disc, int version,
                             uint16_t revision, const char* volset_name,
                             const char* primary_name, const char* lv_name,
                             int vol_num, int max_vol_num) {
  if (revision && (revision != 0x250 && revision != 0x260)) return EINVAL;
  if (revision && version != 3) {
    std::fprintf(stderr, "UDF 2.50 and 2.60 use descriptor version 3\n");
    return EINVAL;
  }
  if (version != 2 && version != 3) {
    std::fprintf(stderr, " UDF upto version 2.50 only supports descriptor "
                         "versions 2 and 3\n");
    return EINVAL;
  }
  const char* refusal = nullptr;
  int error = check_disc(disc, &refusal);
  if (error) {
    std::fputs(refusal, stderr);
    return error;
  }
  std::printf("Creating a filingsystem on a recordable rewritable CD-RW or "
              "DVD+RW/DVD-RW or fixed length file\n");

  const bool with_lv = lv_name != nullptr;
  new_file_system fs;
  error = lay_out(disc, with_lv, &fs.l);
  if (error) return error;
  fs.ss = static_cast<uint32_t>(disc->sector_size);
  fs.ver = static_cast<uint16_t>(version);
  fs.rev = lv_name ? revision : 0;

  error = make_session(disc, &fs);
  if (!error)
    error = make_partition(&fs, volset_name, primary_name, vol_num,
                           max_vol_num);
  if (!error) error = udf_create_empty_usd(fs.ss, fs.ver, 2, &fs.usd);
  if (!error && with_lv) error = make_logvol(&fs, lv_name);
  if (!error) error = udf_create_empty_terminator(fs.ss, fs.ver, &fs.td);
  if (!error && with_lv) error = make_fileset(&fs, lv_name);
  if (error) return error;
  write_file_system(fs, version);
  return 0;
}

namespace {

// The first bytes looked at for an existing file system.
constexpr size_t kProbeBytes = 64 * 1024;

bool bytes_at(std::span<const uint8_t> b, size_t off, const char* text,
              size_t len) {
  return udf_fits(b.size(), off, len) &&
         std::memcmp(b.data() + off, text, len) == 0;
}

// A DOS boot record's partition table: the 0x55AA signature, every entry
// marked bootable or not (a boot record of a file system has code
// there), and at least one entry in use.
bool dos_partition_table(std::span<const uint8_t> b) {
  if (!bytes_at(b, 510, "\x55\xAA", 2)) return false;
  bool used = false;
  for (size_t e = 446; e < 510; e += 16) {
    if (b[e] != 0x00 && b[e] != 0x80) return false;
    if (b[e + 4] != 0) used = true;
  }
  return used;
}

}  // namespace

const char* udf_format_identify(std::span<const uint8_t> head) {
  std::span<const uint8_t> b = head.first(std::min(head.size(), kProbeBytes));
  // The volume recognition sequence: 2048-byte descriptors from 32 KiB
  // on (each in its own sector when sectors are larger).  The NSR
  // descriptor makes it UDF, whatever ISO 9660 descriptors come first.
  for (size_t off = VRS_FIRST_SECTOR_BYTE; off < b.size();
       off += VRS_DESCRIPTOR_SIZE)
    if (bytes_at(b, off + VRS_OFF_ID, VRS_ID_NSR02, VRS_ID_SIZE) ||
        bytes_at(b, off + VRS_OFF_ID, VRS_ID_NSR03, VRS_ID_SIZE))
      return "a UDF file system";
  if (bytes_at(b, VRS_FIRST_SECTOR_BYTE + VRS_OFF_ID, "CD001", 5))
    return "an ISO 9660 file system";
  // The superblock at 1024 with its magic 0xEF53 at 56.
  if (bytes_at(b, 1024 + 56, "\x53\xEF", 2))
    return "an ext2/ext3/ext4 file system";
  if (bytes_at(b, 0, "XFSB", 4)) return "an XFS file system";
  if (bytes_at(b, 0, "LUKS\xBA\xBE", 6)) return "a LUKS encrypted volume";
  // The signature ends the first page, of whatever size.
  for (size_t page = 4096; page <= kProbeBytes; page *= 2)
    if (bytes_at(b, page - 10, "SWAPSPACE2", 10) ||
        bytes_at(b, page - 10, "SWAP-SPACE", 10))
      return "a swap area";
  // Boot sectors: the OEM name at 3, the FAT type at 54 (FAT12/16) or 82
  // (FAT32).
  if (bytes_at(b, 3, "NTFS    ", 8)) return "an NTFS file system";
  if (bytes_at(b, 3, "EXFAT   ", 8)) return "an exFAT file system";
  if (bytes_at(b, 510, "\x55\xAA", 2) &&
      (bytes_at(b, 54, "FAT", 3) || bytes_at(b, 82, "FAT32", 5)))
    return "a FAT file system";
  // The GPT header in the second sector, of 512 or 4096 bytes.
  if (bytes_at(b, 512, "EFI PART", 8) || bytes_at(b, 4096, "EFI PART", 8))
    return "a GPT partition table";
  if (dos_partition_table(b)) return "a DOS partition table";
  return nullptr;
}

bool udf_format_disc_acceptable(const udf_discinfo* disc) {
  const char* refusal = nullptr;
  return check_disc(disc, &refusal) == 0;
}

const char* udf_format_probe_disc(udf_discinfo* disc) {
  const uint32_t ss = static_cast<uint32_t>(std::max(disc->sector_size, 0));
  if (ss == 0) return nullptr;
  // Reads `len` bytes from byte `offset` of the disc into a buffer of
  // whole sectors; what cannot be read stays zero.
  auto read_bytes = [&](uint64_t offset, size_t len,
                        std::vector<uint8_t>* out) {
    uint64_t first = offset / ss;
    uint64_t last = (offset + len - 1) / ss;
    uint32_t count = static_cast<uint32_t>(last - first + 1);
    std::vector<uint8_t> buf(size_t{count} * ss);
    udf_read_physical_sectors(disc, first, count, nullptr, buf);
    size_t skip = static_cast<size_t>(offset - first * ss);
    out->assign(buf.begin() + skip, buf.begin() + skip + len);
  };
  std::vector<uint8_t> bytes;
  read_bytes(0, kProbeBytes, &bytes);
  if (const char* found = udf_format_identify(bytes)) return found;
  for (uint32_t size : {512u, 1024u, 2048u, 4096u}) {
    read_bytes(uint64_t{UDF_ANCHOR_SECTOR} * size, AVDP_SIZE, &bytes);
    if (udf_check_tag_id(bytes, TAGID_AVDP) == 0 &&
        udf_tag_loc(bytes) == UDF_ANCHOR_SECTOR)
      return "a UDF file system";
  }
  return nullptr;
}
