// Anchors and volume descriptor sequences: see udf_vds.h.

#include "udf/volume/udf_vds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

// ---------------------------------------------------------------------------
// Anchors
// ---------------------------------------------------------------------------

int udf_create_session(udf_discinfo* disc, int row,
                       std::span<const uint8_t> anchor) {
  udf_session* session = new (std::nothrow) udf_session();
  if (!session) return ENOMEM;
  session->disc = disc;
  session->session_num = row;
  std::copy_n(anchor.begin(),
              std::min<size_t>(anchor.size(), UDF_SESSION_ANCHOR_SIZE),
              session->anchor.begin());
  session->session_length =
      static_cast<uint32_t>(disc->session_end[row] - disc->session_start[row]);
  int cache_err = udf_init_session_cache(session);

  if (disc->sessions_tail)
    disc->sessions_tail->next_session = session;
  else
    disc->sessions = session;
  disc->sessions_tail = session;
  disc->num_udf_sessions++;
  if (cache_err == 0) disc->session_is_udf[row] = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Sessions of an image file
// ---------------------------------------------------------------------------

namespace {

// Reads sector `s` of disc into `buf` (one sector); false when it cannot
// be read.
bool read_sector(udf_discinfo* disc, int64_t s, std::vector<uint8_t>& buf) {
  if (s < 0) return false;
  std::fill(buf.begin(), buf.end(), 0);
  return udf_read_physical_sectors(disc, static_cast<uint64_t>(s), 1,
                                   "Session search", buf) == 0;
}

// The partition start (in sectors) of the VAT whose file entry is sector
// `v`, as its tag location (its block in the partition; write-once media
// have blocks of one sector) gives it; -1 when the sector holds no VAT
// file entry.  A VAT is the last sector a session of write-once media
// records.
int64_t vat_partition_start(udf_discinfo* disc, int64_t v,
                            std::vector<uint8_t>& buf) {
  if (!read_sector(disc, v, buf)) return -1;
  if (udf_check_tag_id(buf, TAGID_FE) && udf_check_tag_id(buf, TAGID_EFE))
    return -1;
  if (udf_check_tag_crc(buf)) return -1;
  uint8_t type = udf_get_icb_tag(buf).file_type;
  // The UDF 2.00 VAT has its own file type; the older one is "unknown".
  if (type != UDF_ICB_FILETYPE_VAT && type != UDF_ICB_FILETYPE_UNKNOWN)
    return -1;
  uint32_t block = udf_tag_loc(buf);
  return block <= v ? v - block : -1;
}

}  // namespace

void udf_find_image_sessions(udf_discinfo* disc) {
  if (disc->disc_class != DISC_CLASS_FILE || disc->num_sessions != 1 ||
      disc->sector_size <= 0 || disc->session_start[0] != 0)
    return;
  std::vector<uint8_t> buf;
  try {
    buf.assign(static_cast<size_t>(disc->sector_size), 0);
  } catch (const std::bad_alloc&) {
    return;  // the image is then read as one session, as before
  }
  // From the end of the image backwards: a session ends with its VAT,
  // whose partition starts right after the session's anchor at its sector
  // 256, and the session before it ends where it starts.
  int64_t starts[UDF_MAX_SESSIONS];
  int found = 0;
  int64_t end = disc->session_end[0];
  while (found < UDF_MAX_SESSIONS - 1) {
    int64_t part = vat_partition_start(disc, end - 1, buf);
    if (part < 0) break;
    int64_t anchor = -1;
    for (int64_t a = part - 1;
         a >= 256 && a >= part - UDF_SESSION_ANCHOR_REACH; a--) {
      if (read_sector(disc, a, buf) && !udf_check_tag_id(buf, TAGID_AVDP) &&
          udf_tag_loc(buf) == a) {
        anchor = a;
        break;
      }
    }
    int64_t start = anchor - 256;
    if (anchor < 0 || start <= 0 || start >= end) break;
    starts[found++] = start;
    end = start;
  }
  if (found == 0) return;

  // Rows in disc order: [0, starts[found-1]), ..., [starts[0], end).
  int64_t last_end = disc->session_end[0];
  uint32_t next_writable = disc->next_writable[0];
  uint32_t packet = disc->packet_size[0];
  disc->num_sessions = found + 1;
  for (int row = 0; row <= found; row++) {
    disc->session_start[row] = row == 0 ? 0 : starts[found - row];
    disc->session_end[row] = row == found ? last_end : starts[found - row - 1];
    // Sessions before the last are closed: nothing follows their end.
    disc->next_writable[row] = row == found ? next_writable : 0;
    disc->free_blocks[row] = 0;
    disc->packet_size[row] = packet;
  }
  udf_output(1, UDF_OUT, "UDF image holds %d sessions of write-once media\n",
             found + 1);
}

int udf_read_anchors(udf_discinfo* disc) {
  if (disc->sector_size <= 0) return 0;
  uint32_t ss = static_cast<uint32_t>(disc->sector_size);
  udf_find_image_sessions(disc);
  int rows = std::clamp(disc->num_sessions, 0, static_cast<int>(UDF_MAX_SESSIONS));

  for (int row = 0; row < rows; row++) {
    std::vector<uint8_t> buf;
    try {
      buf.assign(ss, 0);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    int64_t start = disc->session_start[row];
    int64_t end = disc->session_end[row];
    struct {
      int64_t sector;
      const char* message;
    } const tries[] = {
        {end - 1, "Accepting anchor at session end (%d)\n"},
        {end - 257, "Accepting anchor at session end - 256 (%d)\n"},
        {start + 256, "Accepting anchor at session sector 256 (%d)\n"},
        {start + 512, "Accepting anchor at session sector 512 (%d)\n"},
    };
    for (const auto& t : tries) {
      // Only sectors of this session: in a short session, end - 257 would
      // otherwise land in the session before it and could pick up that
      // session's anchor.
      if (t.sector < start || t.sector >= end || t.sector < 0) continue;
      std::fill(buf.begin(), buf.end(), 0);
      if (udf_read_physical_sectors(disc, static_cast<uint64_t>(t.sector), 1,
                                    "Anchor", buf) != 0)
        continue;
      if (udf_check_tag_id(buf, TAGID_AVDP) != 0) continue;
      udf_output(2, UDF_OUT, t.message, static_cast<int>(t.sector));
      int err = udf_create_session(disc, row, buf);
      if (err) return err;
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Volume space
// ---------------------------------------------------------------------------

int udf_retrieve_volume_space(udf_discinfo* disc) {
  udf_output(1, UDF_OUT, "\tretrieving volume space");
  for (udf_session* session = disc->sessions; session;
       session = session->next_session) {
    udf_output(3, UDF_OUT, "Session %d volumes : \n", session->session_num);
    std::span<const uint8_t> anchor(session->anchor);
    int err = udf_process_vds(disc, session, udf_avdp_main_vds(anchor));
    if (err) {
      udf_output(
          0, UDF_OUT,
          "\nError retrieving session %d's volume space; prosessing reserve\n",
          session->session_num);
      // The reserve is the last resort; its own errors leave nothing else
      // to try.
      udf_process_vds(disc, session, udf_avdp_reserve_vds(anchor));
    }
  }
  return 0;
}

// One past the last sector of the disc: the end of its last session row.
static uint64_t disc_end_sector(const udf_discinfo* disc) {
  int64_t end = 0;
  int rows = std::clamp(disc->num_sessions, 0, static_cast<int>(UDF_MAX_SESSIONS));
  for (int row = 0; row < rows; row++)
    end = std::max(end, disc->session_end[row]);
  return static_cast<uint64_t>(end);
}

// True when the extent's sectors all lie on the disc (and so can be
// counted with 32-bit sector numbers, as sequences are).
static bool extent_on_disc(const udf_discinfo* disc, uint32_t ss,
                           udf_extent_ad extent) {
  uint64_t sectors = (static_cast<uint64_t>(extent.len) + ss - 1) / ss;
  uint64_t end = static_cast<uint64_t>(extent.loc) + sectors;
  return end <= disc_end_sector(disc) && end <= uint64_t{UINT32_MAX} + 1;
}

namespace {

// What the walk of a sequence does after a descriptor.
enum vds_step { VDS_NEXT, VDS_FOLLOW, VDS_END };

// Takes the descriptor `desc` read at `sector` of a volume descriptor
// sequence into the volume tree: a PVD starts (or updates) the primary
// volume *primary that the PDs and LVDs after it join; a volume descriptor
// pointer names the extent to go on with (*next, VDS_FOLLOW); a
// terminator ends the sequence (VDS_END); the rest are ignored.  *result
// is the result of the last descriptor taken into the tree.
vds_step take_descriptor(udf_session* session, uint32_t sector,
                         std::vector<uint8_t>&& desc, udf_pri_vol** primary,
                         udf_extent_ad* next, int* result) {
  uint16_t id = udf_tag_id(desc);
  switch (id) {
    case TAGID_PVD:
      *result = udf_add_primary_vol(session, primary, std::move(desc));
      break;
    case TAGID_VDP:
      udf_output(0, UDF_ERR,
                 "UDF : untested volume space extender encountered\n");
      *next = udf_vdp_next_vds(desc);
      *result = 0;
      return VDS_FOLLOW;
    case TAGID_IUVD:
      udf_output(3, UDF_OUT,
                 "\t\t`implementation use volume descriptor' ignored");
      *result = 0;
      break;
    case TAGID_PD:
      if (!*primary) {
        udf_output(0, UDF_ERR,
                   "UDF : partition descriptor at sector %u comes before any "
                   "primary volume descriptor; ignoring\n",
                   sector);
        *result = 0;
        break;
      }
      *result = udf_add_partition(*primary, std::move(desc));
      break;
    case TAGID_LVD: {
      if (!*primary) {
        udf_output(0, UDF_ERR,
                   "UDF : logical volume descriptor at sector %u comes before "
                   "any primary volume descriptor; ignoring\n",
                   sector);
        *result = 0;
        break;
      }
      udf_log_vol* log_vol = nullptr;
      *result = udf_add_logvol(*primary, &log_vol, std::move(desc));
      if (log_vol) udf_logvol_integrity_defaults(log_vol);
      break;
    }
    case TAGID_USD:
      udf_output(1, UDF_OUT, "\t\t`unallocated space descriptor' ignored");
      *result = 0;
      break;
    case TAGID_TD:
      return VDS_END;
    default:
      udf_output(0, UDF_OUT, "XXX Unhandled volume sequence %d; freeing\n", id);
      *result = 0;
      break;
  }
  return VDS_NEXT;
}

// Checks the volume descriptor pointer at `sector` that leads to `next`:
// at most UDF_VDS_MAX_POINTERS in one sequence (*pointers counts them),
// never back to a sector the walk has read (`visited`), never outside the
// disc.  Returns 0 or EIO (reported).
int check_pointer(const udf_discinfo* disc, uint32_t ss, uint32_t sector,
                  const udf_extent_ad& next, int* pointers,
                  const std::unordered_set<uint32_t>& visited) {
  if (++*pointers > UDF_VDS_MAX_POINTERS) {
    udf_output(0, UDF_ERR,
               "UDF : more than %d volume descriptor pointers in one "
               "sequence; ending it\n",
               UDF_VDS_MAX_POINTERS);
    return EIO;
  }
  if (next.len != 0 && visited.count(next.loc)) {
    udf_output(0, UDF_ERR,
               "UDF : volume descriptor pointer at sector %u leads back to "
               "sector %u of its sequence; ending it\n",
               sector, next.loc);
    return EIO;
  }
  if (next.len != 0 && !extent_on_disc(disc, ss, next)) {
    udf_output(0, UDF_ERR,
               "UDF : volume descriptor pointer at sector %u leads to %u "
               "bytes at sector %u outside the disc; ending it\n",
               sector, next.len, next.loc);
    return EIO;
  }
  return 0;
}

}  // namespace

int udf_process_vds(udf_discinfo* disc, udf_session* session,
                    udf_extent_ad extent) {
  if (disc->sector_size <= 0) return EIO;
  uint32_t ss = static_cast<uint32_t>(disc->sector_size);
  // Whole sectors of the current extent still to walk (a length that is
  // not a multiple of the sector size ends inside its last sector).
  uint64_t left = (static_cast<uint64_t>(extent.len) + ss - 1) / ss;
  uint32_t sector = extent.loc;
  if (left && !extent_on_disc(disc, ss, extent)) {
    udf_output(0, UDF_ERR,
               "UDF : volume descriptor sequence of %u bytes at sector %u lies "
               "outside the disc; not read\n",
               extent.len, extent.loc);
    return EIO;
  }

  udf_pri_vol* primary = nullptr;
  int result = 0;
  int pointers = 0;
  int descriptors = 0;
  // Sectors at which descriptors were read: a pointer back to one of them
  // would walk the same descriptors for ever.
  std::unordered_set<uint32_t> visited;

  while (left != 0) {
    if (++descriptors > UDF_VDS_MAX_DESCRIPTORS) {
      udf_output(0, UDF_ERR,
                 "UDF : more than %d descriptors in one volume descriptor "
                 "sequence; ending it\n",
                 UDF_VDS_MAX_DESCRIPTORS);
      return EIO;
    }
    std::vector<uint8_t> desc;
    int err = udf_read_session_descriptor(session, sector, "volume descriptor",
                                          &desc);
    if (err) return err;  // `desc` frees what was read
    visited.insert(sector);
    uint32_t n = static_cast<uint32_t>((desc.size() + ss - 1) / ss);
    if (udf_verbose > 2) udf_dump_descriptor(desc);

    if (n > left) {
      // A descriptor that does not end inside its extent is not part of
      // the sequence: stop at the extent's end.
      udf_output(0, UDF_ERR,
                 "UDF : volume descriptor at sector %u reaches past the end of "
                 "its sequence; ending it\n",
                 sector);
      return EIO;
    }

    udf_extent_ad next;
    vds_step step = take_descriptor(session, sector, std::move(desc), &primary,
                                    &next, &result);
    if (step == VDS_END) return 0;
    if (step == VDS_FOLLOW) {
      err = check_pointer(disc, ss, sector, next, &pointers, visited);
      if (err) return err;
      left = (static_cast<uint64_t>(next.len) + ss - 1) / ss;
      sector = next.loc;
      continue;
    }
    left -= n;
    sector += n;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Merging
// ---------------------------------------------------------------------------

// True when the `len` bytes at `off` of a and b are present in both and
// equal.
static bool same_field(std::span<const uint8_t> a, std::span<const uint8_t> b,
                       size_t off, size_t len) {
  auto fa = udf_desc_field(a, off, len);
  auto fb = udf_desc_field(b, off, len);
  return !fa.empty() && !fb.empty() && std::equal(fa.begin(), fa.end(), fb.begin());
}

// The volume set whose first primary volume has the volume set
// identifier of `pvd`, or null.
static udf_volumeset* find_volumeset(const udf_volume_lists* lists,
                                     std::span<const uint8_t> pvd) {
  for (udf_volumeset* set = lists->volumesets; set; set = set->next) {
    if (set->primaries &&
        same_field(set->primaries->pvd, pvd, PVD_OFF_VOLSET_ID, 128))
      return set;
  }
  return nullptr;
}

int udf_add_primary_vol(udf_session* session, udf_pri_vol** out,
                        std::vector<uint8_t>&& pvd_in) {
  std::vector<uint8_t> pvd = std::move(pvd_in);
  if (!session || !session->disc) return EINVAL;
  try {
    udf_volume_lists* lists = udf_lists_of(session->disc);
    udf_volumeset* set = find_volumeset(lists, pvd);
    if (!set)
      set = udf_link_volumeset(std::make_unique<udf_volumeset>(), lists);

    udf_pri_vol* primary = nullptr;
    for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get()) {
      if (same_field(p->pvd, pvd, PVD_OFF_VOL_ID, 32)) {
        primary = p;
        break;
      }
    }
    if (primary) {
      int old_row = primary->session ? primary->session->session_num : 0;
      if (udf_vds_num(pvd) <= udf_vds_num(primary->pvd) &&
          session->session_num <= old_row) {
        if (out) *out = primary;
        return 0;  // the known PVD is at least as new
      }
    } else {
      primary = udf_append_primary(set, std::make_unique<udf_pri_vol>());
    }
    primary->volumeset = set;
    primary->pvd = std::move(pvd);
    primary->session = session;
    if (out) *out = primary;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The 23 identifier bytes of the regid at `off`, up to the first NUL.
static std::string regid_text(std::span<const uint8_t> desc, size_t off) {
  auto id = udf_desc_field(desc, off + 1, UDF_REGID_ID_SIZE);
  std::string text(id.begin(), id.end());
  return text.substr(0, text.find('\0'));
}

int udf_add_partition(udf_pri_vol* primary, std::vector<uint8_t>&& pd_in) {
  std::vector<uint8_t> pd = std::move(pd_in);
  if (!primary || !primary->volumeset) return EINVAL;
  if (!udf_pd_contents_is_nsr(pd)) {
    udf_output(0, UDF_ERR,
               "Unrecognized partition content type %s encountered; ignoring\n",
               regid_text(pd, PD_OFF_CONTENTS).c_str());
    return 0;
  }
  try {
    udf_volumeset* set = primary->volumeset;
    uint16_t part_num = get_le16(pd, PD_OFF_PART_NUM);
    udf_partition* partition = nullptr;
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get()) {
      if (get_le16(p->pd, PD_OFF_PART_NUM) == part_num) {
        partition = p;
        break;
      }
    }
    if (partition) {
      if (udf_vds_num(pd) < udf_vds_num(partition->pd)) return 0;
    } else {
      partition = udf_push_partition(set, std::make_unique<udf_partition>());
    }
    partition->pd = std::move(pd);
    partition->session = primary->session;
    set->num_partitions = std::max(set->num_partitions, part_num + 1);

    udf_mutex_init(&partition->partition_space_mutex);
    UDF_LOCK_NOTE(&partition->partition_space_mutex_desc, 0,
                  "initialised as &udf_partition->partition_space_mutex");
    {
      udf_partition_space_guard space(partition);
      partition->unalloc_space = 0;
      partition->unalloc_space_bitmap.clear();
      partition->freed_space = 0;
      partition->freed_space_bitmap.clear();
    }

    uint64_t ss = primary->session && primary->session->disc
                      ? static_cast<uint64_t>(primary->session->disc->sector_size)
                      : 0;
    partition->part_offset = get_le32(partition->pd, PD_OFF_START) * ss;
    partition->part_length = get_le32(partition->pd, PD_OFF_LENGTH) * ss;
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// Builds the partition mappings of log_vol from the maps of its LVD.
static void build_mappings(udf_log_vol* log_vol) {
  std::vector<udf_pmap> maps = udf_lvd_partition_maps(log_vol->lvd);
  uint32_t recorded = get_le32(log_vol->lvd, LVD_OFF_NUM_PART_MAPS);
  if (maps.size() < recorded) {
    // The count comes from the medium; only maps that are there can be
    // referred to.
    udf_output(0, UDF_ERR,
               "UDF : logical volume descriptor claims %u partition maps but "
               "holds %zu; using those\n",
               recorded, maps.size());
  }
  log_vol->num_part_mappings = static_cast<int>(maps.size());

  for (const udf_pmap& m : maps) {
    auto mapping = std::make_unique<udf_part_mapping>();
    mapping->type = m.kind;
    mapping->vpart_num = static_cast<int>(m.index);
    mapping->vol_seq_num = m.vol_seq_num;
    mapping->part_num = m.part_num;
    mapping->map = m.bytes;
    if (m.type == UDF_PMAP_TYPE2) {
      if (m.kind == UDF_PART_MAP_BROKEN) {
        udf_output(
            0, UDF_ERR,
            "HELP ... found unsupported type 2 partition mapping id `%s`; "
            "marking broken\n",
            regid_text(m.bytes, PMAP2_OFF_TYPE_ID).c_str());
      }
    }
    udf_push_part_mapping(log_vol, std::move(mapping));
  }

  // Recording roles: a virtual or metadata mapping takes the nodes and
  // directories of its partition, leaving file data to the other mapping.
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m; m = m->next.get()) {
    m->data_part = true;
    m->metadata_part = true;
  }
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m; m = m->next.get()) {
    if (m->type == UDF_PART_MAP_BROKEN) {
      m->data_part = false;
      m->metadata_part = false;
    } else if (m->type == UDF_PART_MAP_VIRTUAL || m->type == UDF_PART_MAP_META) {
      m->data_part = false;
      for (udf_part_mapping* o = log_vol->part_mappings.get(); o; o = o->next.get()) {
        if (o != m && o->part_num == m->part_num) {
          o->metadata_part = false;
          break;
        }
      }
    }
  }
}

int udf_add_logvol(udf_pri_vol* primary, udf_log_vol** out,
                   std::vector<uint8_t>&& lvd_in) {
  std::vector<uint8_t> lvd = std::move(lvd_in);
  if (!primary) return EINVAL;
  try {
    udf_log_vol* log_vol = nullptr;
    for (udf_log_vol* l = primary->logvols.get(); l; l = l->next.get()) {
      if (same_field(l->lvd, lvd, LVD_OFF_LV_ID, 128)) {
        log_vol = l;
        break;
      }
    }
    if (log_vol) {
      if (udf_vds_num(lvd) < udf_vds_num(log_vol->lvd)) return 0;
    } else {
      log_vol = udf_push_logvol(primary, std::make_unique<udf_log_vol>());
    }
    log_vol->primary = primary;
    if (out) *out = log_vol;

    // The mappings point into the LVD they came from: drop them first.
    udf_free_chain(log_vol->part_mappings);
    log_vol->num_part_mappings = 0;
    log_vol->lvd = std::move(lvd);
    log_vol->lb_size = get_le32(log_vol->lvd, LVD_OFF_LB_SIZE);
    udf_discinfo* disc = primary->session ? primary->session->disc : nullptr;
    log_vol->sector_size =
        disc && disc->sector_size > 0 ? static_cast<uint32_t>(disc->sector_size) : 0;
    log_vol->broken = log_vol->sector_size == 0 || log_vol->lb_size == 0 ||
                      log_vol->lb_size % log_vol->sector_size != 0;
    if (log_vol->broken) {
      // Logical blocks are read and written as whole sectors.
      udf_output(
          0, UDF_ERR,
          "UDF : logical block size %u does not fit sectors of %u bytes; "
          "marking logical volume broken\n",
          log_vol->lb_size, log_vol->sector_size);
    } else if (log_vol->lb_size > UDF_MAX_LB_SIZE) {
      log_vol->broken = true;
      udf_output(0, UDF_ERR,
                 "UDF : logical block size %u is larger than %u bytes; marking "
                 "logical volume broken\n",
                 log_vol->lb_size, UDF_MAX_LB_SIZE);
    }
    build_mappings(log_vol);

    udf_mutex_init(&log_vol->dirty_nodes_mutex);
    UDF_LOCK_NOTE(&log_vol->dirty_nodes_mutex_desc, 0,
                  "initialised as &udf_log_vol->dirty_nodes_mutex");
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}
