// Node writeout: composing and writing a node's FE or EFE and its AEDs.
#include "udf/file/udf_node_writeout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"
#include "udf/cache/udf_writeback.h"

namespace {

// A dirty node on a volume that may not change: nothing of this library
// dirties one, so the in-memory state cannot be trusted any more.
[[noreturn]] void read_only_dirty_node() {
  udf_output(0, UDF_ERR,
             "encountered a dirty node on a read-only filingsystem!\n");
  exit(1);
}

// Allocation descriptors that one descriptor with `room` bytes of room
// takes from `remaining`: they are added while more than two still fit,
// so that the room left always holds a continuation.
uint64_t ads_in_room(uint32_t room, uint32_t ad_size, uint64_t remaining) {
  if (room <= 2 * ad_size) return 0;
  uint64_t fit = (room - 2 * ad_size + ad_size - 1) / ad_size;
  return std::min(fit, remaining);
}

// Descriptors (the entry and its AEDs) that `count` extents need; 0 when
// the blocks are too small to make progress.
uint64_t descriptors_needed(uint32_t entry_room, uint32_t aed_room,
                            uint32_t ad_size, uint64_t count) {
  uint64_t n = 1;
  uint64_t left = count - ads_in_room(entry_room, ad_size, count);
  if (left == 0) return n;
  uint64_t per_aed = ads_in_room(aed_room, ad_size, UINT64_MAX);
  if (per_aed == 0) return 0;
  // Every AED but the last also carries a continuation.
  return n + (left + per_aed - 1) / per_aed;
}

// Adds the AED locations the extents of node (not embedded unless
// `needed` stays 1) lack and sets *needed to the descriptors they take.
// short_ads name blocks of the entry's partition only, so a node whose
// blocks or AEDs lie elsewhere takes long_ads.  Returns 0, EINVAL for
// blocks too small to hold the descriptors, or the allocation's error
// (the locations claimed so far stay).
// REQUIRES: node->alloc_mutex held; node->icb_locs not empty.
int claim_locations(udf_node* node, uint32_t entry_room, uint32_t aed_room,
                    uint64_t* needed) REQUIRES(node->alloc_mutex) {
  udf_log_vol* lv = node->log_vol;
  const bool embedded = node->alloc_type == UDF_ICB_INTERN_ALLOC;
  *needed = 1;
  // Two passes: a new location on another partition turns short_ads into
  // long_ads, which may need one more.
  for (int pass = 0; pass < 2; pass++) {
    if (!embedded) {
      const uint16_t home = node->icb_locs.front().vpart_num;
      bool foreign = false;
      for (const udf_allocentry& e : node->extents)
        if (e.type != UDF_EXT_FREE && e.vpart_num != home) foreign = true;
      for (const udf_allocentry& loc : node->icb_locs)
        if (loc.vpart_num != home) foreign = true;
      if (foreign) node->alloc_type = UDF_ICB_LONG_ALLOC;
      node->ad_size = node->alloc_type == UDF_ICB_SHORT_ALLOC
                          ? UDF_SHORT_AD_SIZE
                          : UDF_LONG_AD_SIZE;
      *needed = descriptors_needed(entry_room, aed_room, node->ad_size,
                                   node->extents.size());
      if (*needed == 0) return EINVAL;
    }
    while (node->icb_locs.size() < *needed) {
      uint16_t vpart = 0;
      uint32_t lb = 0;
      int error = udf_allocate_lbs(lv, UDF_ALLOC_KIND_NODE, 1,
                                   "allocation extent descriptor", &vpart,
                                   &lb, nullptr);
      if (error) return error;
      udf_allocentry loc;
      loc.len = lv->lb_size;
      loc.lb_num = lb;
      loc.vpart_num = vpart;
      loc.type = UDF_EXT_RECORDED;
      node->icb_locs.push_back(loc);
    }
  }
  return 0;
}

// The entry kind (TAGID_FE or TAGID_EFE) of lv's descriptor version; 0
// for a version this writer does not know.
uint16_t entry_tag_of(const udf_log_vol* lv) {
  const uint16_t version = udf_tag_version(lv->lvd);
  return version == 3 ? TAGID_EFE : version == 2 ? TAGID_FE : 0;
}

// Fills the FE or EFE of node in the zeroed block `d`.
// REQUIRES: node->alloc_mutex held.
void compose_entry(udf_node* node, uint16_t tag_id, uint16_t version,
                   uint32_t B, std::vector<uint8_t>& d)
    REQUIRES(node->alloc_mutex) {
  const udf_fentry_layout* l = udf_fentry_layout_of(tag_id);
  udf_init_tag(d, tag_id, version, node->tag_serial);
  udf_icb_tag icb;
  icb.prior_entries = 0;
  icb.strategy_type = UDF_ICB_STRATEGY_4;
  icb.strategy_param = 0;
  icb.max_entries = 1;
  icb.file_type = node->file_type;
  // The set-user-ID, set-group-ID and sticky bits of the mode live in
  // the flags.
  uint16_t flags = node->icb_flags &
                   ~(UDF_ICB_FLAG_AD_MASK | UDF_ICB_FLAG_SETUID |
                     UDF_ICB_FLAG_SETGID | UDF_ICB_FLAG_STICKY);
  if (node->attr.mode & UDF_MODE_SETUID) flags |= UDF_ICB_FLAG_SETUID;
  if (node->attr.mode & UDF_MODE_SETGID) flags |= UDF_ICB_FLAG_SETGID;
  if (node->attr.mode & UDF_MODE_STICKY) flags |= UDF_ICB_FLAG_STICKY;
  node->icb_flags = static_cast<uint16_t>(flags | node->alloc_type);
  icb.flags = node->icb_flags;
  udf_put_icb_tag(d, icb);
  udf_node_put_file_info(node, d);
  put_le32(d, l->checkpoint, 1);
  udf_set_impl_regid(udf_subspan(std::span<uint8_t>(d), l->impl_id, 32));
  uint64_t recorded = 0;
  if (node->alloc_type != UDF_ICB_INTERN_ALLOC)
    for (const udf_allocentry& e : node->extents)
      if (e.type == UDF_EXT_RECORDED) recorded += (uint64_t{e.len} + B - 1) / B;
  put_le64(d, l->lbs_recorded, recorded);
  put_le32(d, l->l_ea, 0);
}

// The allocation descriptor of one extent of node.
udf_ad ad_of(const udf_node* node, const udf_allocentry& e) {
  udf_ad ad;
  ad.len = e.len;
  ad.type = e.type;
  ad.lb_num = e.lb_num;
  ad.part = e.vpart_num;
  ad.imp_unique = static_cast<uint32_t>(node->unique_id);
  return ad;
}

}  // namespace

int udf_wait_node_writeout(udf_node* node, const char* /*what*/) {
  if (!node || !node->log_vol) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  // The writeback thread marks the node dirty (under dirty_nodes_mutex)
  // when a writeout gives one of its blocks a place.
  bool dirty;
  {
    udf_dirty_nodes_guard dirty_lock(lv);
    dirty = node->dirty;
  }
  if (!dirty) return 0;
  if (!lv->writable) read_only_dirty_node();
  for (int round = 0;
       node->dirty_bufs.load() > 0 && round < UDF_NODE_WRITEOUT_ROUNDS;
       round++) {
    if (round > 0) udf_output(1, UDF_OUT, "(wait on node)");
    udf_bufcache_sync(node->buf_cache(), "Sync node");
    udf_output_flush(UDF_OUT);
  }
  int left = node->dirty_bufs.load();
  if (left > 0) {
    // They failed to be placed or written: the entry will record their
    // blocks as unallocated, which the volume must not vouch for.
    udf_output(0, UDF_ERR,
               "UDF: %d blocks of a file could not be written out\n", left);
    lv->write_failures.fetch_add(static_cast<uint32_t>(left));
    return EIO;
  }
  return 0;
}

int udf_node_claim_aed_locations(udf_node* node) {
  if (!node || !node->log_vol || node->icb_locs.empty() ||
      node->alloc_type == UDF_ICB_INTERN_ALLOC)
    return 0;
  udf_log_vol* lv = node->log_vol;
  const uint16_t tag_id = entry_tag_of(lv);
  if (tag_id == 0) return EBADF;
  const uint32_t B = lv->lb_size;
  const uint32_t fixed =
      static_cast<uint32_t>(udf_fentry_layout_of(tag_id)->fixed_size);
  if (B <= fixed + 1) return EINVAL;
  // Called for every block the writeback places: extents that fit the
  // entry even as long_ads need no AED, and the walk over them is spared.
  if (descriptors_needed(B - fixed - 1, udf_aed_room(B), UDF_LONG_AD_SIZE,
                         node->extents.size()) == 1)
    return 0;
  uint64_t needed = 1;
  return claim_locations(node, B - fixed - 1, udf_aed_room(B), &needed);
}

namespace {

// The entry kind the node is written as, from the volume's (*tag_id on
// entry): data embedded in an FE has 40 bytes more room than in an EFE,
// and both are read on any volume, so embedded data too large for an EFE
// goes into an FE.  An allocation type this writer does not write becomes
// long_ad.  Returns 0, or EIO for embedded data that the node does not
// hold or that fits no entry (reported and counted in write_failures).
// REQUIRES: node->alloc_mutex held.
int fit_entry_kind(udf_node* node, uint16_t* tag_id)
    REQUIRES(node->alloc_mutex) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  const bool embedded = node->alloc_type == UDF_ICB_INTERN_ALLOC;
  if (embedded && node->embedded_length > node->embedded_data.size()) {
    udf_output(0, UDF_ERR, "UDF: embedded data of %u bytes is not held\n",
               node->embedded_length);
    lv->write_failures.fetch_add(1);
    return EIO;
  }
  if (embedded &&
      node->embedded_length > udf_fentry_embedded_room(*tag_id, B, 0)) {
    *tag_id = TAGID_FE;
    if (node->embedded_length > udf_fentry_embedded_room(*tag_id, B, 0)) {
      udf_output(0, UDF_ERR,
                 "UDF: embedded data of %u bytes fits no file entry\n",
                 node->embedded_length);
      lv->write_failures.fetch_add(1);
      return EIO;
    }
  }
  if (!embedded && node->alloc_type != UDF_ICB_SHORT_ALLOC &&
      node->alloc_type != UDF_ICB_LONG_ALLOC) {
    node->alloc_type = UDF_ICB_LONG_ALLOC;
  }
  return 0;
}

// Gives node exactly the descriptor locations its extents need: those it
// lacks are allocated (claim_locations), those it no longer needs given
// back.  *needed is the number of descriptors, the entry included.
// Returns 0, EINVAL for blocks too small for the descriptors, or the
// allocation's error (reported and counted in write_failures).
// REQUIRES: node->alloc_mutex held; node->icb_locs not empty.
int fit_locations(udf_node* node, uint32_t entry_room, uint32_t aed_room,
                  uint64_t* needed) REQUIRES(node->alloc_mutex) {
  udf_log_vol* lv = node->log_vol;
  *needed = 1;
  int error = claim_locations(node, entry_room, aed_room, needed);
  if (error) {
    if (error != EINVAL) {
      udf_output(0, UDF_ERR,
                 "UDF: no room for the allocation extent descriptors of a "
                 "file: %s\n",
                 strerror(error));
      lv->write_failures.fetch_add(1);
    }
    return error;
  }
  while (node->icb_locs.size() > *needed) {
    const udf_allocentry loc = node->icb_locs.back();
    node->icb_locs.pop_back();
    udf_release_lbs(lv, loc.vpart_num, loc.lb_num, lv->lb_size);
  }
  return 0;
}

// The `needed` descriptors of node, each a zeroed block filled: its entry
// (`tag_id`, of `fixed` bytes before the allocation descriptors), then its
// AEDs, each holding allocation descriptors (or the embedded data) while
// they fit its room, the last one a continuation naming the next of
// `locs`.  Dumped at udf_verbose > 2.
// REQUIRES: node->alloc_mutex held; locs holds `needed` locations.
std::vector<std::vector<uint8_t>> compose_descriptors(
    udf_node* node, uint16_t tag_id, uint16_t version, uint32_t fixed,
    uint32_t entry_room, uint32_t aed_room, uint64_t needed,
    const std::vector<udf_allocentry>& locs) REQUIRES(node->alloc_mutex) {
  const uint32_t B = node->log_vol->lb_size;
  const bool embedded = node->alloc_type == UDF_ICB_INTERN_ALLOC;
  std::vector<std::vector<uint8_t>> descs(needed, std::vector<uint8_t>(B, 0));
  auto ext = node->extents.begin();
  for (uint64_t i = 0; i < needed; i++) {
    std::vector<uint8_t>& d = descs[i];
    size_t area, l_ad_off;
    uint32_t room;
    if (i == 0) {
      compose_entry(node, tag_id, version, B, d);
      const udf_fentry_layout* l = udf_fentry_layout_of(tag_id);
      area = fixed;
      l_ad_off = l->l_ad;
      room = entry_room;
    } else {
      udf_init_tag(d, TAGID_AED, version, node->tag_serial);
      put_le32(d, AED_OFF_PREV_AED, 0);
      area = AED_OFF_ADS;
      l_ad_off = AED_OFF_L_AD;
      room = aed_room;
    }
    std::span<uint8_t> ads = std::span<uint8_t>(d).subspan(area, room);
    uint32_t used = 0;
    if (embedded) {
      std::copy_n(node->embedded_data.begin(), node->embedded_length,
                  ads.begin());
      used = node->embedded_length;
    } else {
      const uint32_t ad = static_cast<uint32_t>(node->ad_size);
      uint64_t take =
          ads_in_room(room, ad, static_cast<uint64_t>(
                                    std::distance(ext, node->extents.end())));
      for (uint64_t k = 0; k < take; k++, ++ext)
        used += static_cast<uint32_t>(
            udf_put_alloc_desc(ads, used, node->alloc_type, ad_of(node, *ext)));
      if (ext != node->extents.end() && i + 1 < needed) {
        udf_ad next;
        next.len = B;
        next.type = UDF_EXT_REDIRECT;
        next.lb_num = locs[i + 1].lb_num;
        next.part = locs[i + 1].vpart_num;
        next.imp_unique = static_cast<uint32_t>(node->unique_id);
        used += static_cast<uint32_t>(
            udf_put_alloc_desc(ads, used, node->alloc_type, next));
      }
    }
    put_le32(d, l_ad_off, used);
    udf_set_tag_crc_len(d, static_cast<uint16_t>(area + used - 16));
    if (udf_verbose > 2) {
      udf_set_tag_crc(d);
      udf_dump_descriptor(d);
    }
  }
  return descs;
}

// Writes descs[i] at locs[i], each with the logical volume's
// write-callback record; a failure does not stop the others.  Returns 0 or
// the first error (each reported and counted in write_failures).
int write_descriptors(udf_log_vol* lv, const std::vector<udf_allocentry>& locs,
                      std::vector<std::vector<uint8_t>>& descs) {
  int write_error = 0;
  const udf_wrcallback cb = udf_logvol_wrcallback(lv);
  for (size_t i = 0; i < descs.size(); i++) {
    int error = udf_write_logvol_descriptor(
        lv, locs[i].vpart_num, locs[i].lb_num,
        i == 0 ? "UDF sync: File descriptor" : "UDF sync: allocation extent",
        descs[i], &cb);
    if (error) {
      udf_output(0, UDF_ERR, "UDF: can't write %s at block %u: %s\n",
                 i == 0 ? "a file entry" : "an allocation extent descriptor",
                 locs[i].lb_num, strerror(error));
      lv->write_failures.fetch_add(1);
      if (!write_error) write_error = error;
    }
  }
  return write_error;
}

}  // namespace

int sync_udf_node(udf_node* node, const char* what) {
  if (!node || !node->log_vol) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  if (!lv->writable) read_only_dirty_node();
  const int wait_error = udf_wait_node_writeout(node, what);

  const uint32_t B = lv->lb_size;
  const uint16_t version = udf_tag_version(lv->lvd);
  uint16_t tag_id = entry_tag_of(lv);
  if (tag_id == 0) {
    udf_output(0, UDF_OUT, "UDF: i dont know this descriptor version %d\n",
               version);
    return EBADF;
  }
  if (node->icb_locs.empty()) {
    udf_output(0, UDF_OUT,
               "UDF: XXX no allocation of file descriptor entry yet in "
               "sync_udf_node\n");
    return ENOENT;
  }

  udf_node_alloc_guard alloc(node);
  udf_merge_extents(&node->extents, B);
  int error = fit_entry_kind(node, &tag_id);
  if (error) return error;
  const uint32_t fixed = static_cast<uint32_t>(
      udf_fentry_layout_of(tag_id)->fixed_size);
  const uint32_t entry_room = B - fixed - 1;
  const uint32_t aed_room = udf_aed_room(B);
  uint64_t needed = 1;
  error = fit_locations(node, entry_room, aed_room, &needed);
  if (error) return error;

  std::vector<udf_allocentry> locs(node->icb_locs.begin(),
                                   node->icb_locs.end());
  std::vector<std::vector<uint8_t>> descs = compose_descriptors(
      node, tag_id, version, fixed, entry_room, aed_room, needed, locs);
  const int write_error = write_descriptors(lv, locs, descs);
  alloc.unlock();
  udf_node_unmark_dirty(node);
  return wait_error ? wait_error : write_error;
}

int udf_write_out_node(udf_node* node, bool* released) {
  if (released) *released = false;
  if (!node || !node->log_vol) return EINVAL;
  udf_bufcache_write_owner(node);
  bool dirty;
  {
    udf_dirty_nodes_guard dirty_lock(node->log_vol);
    dirty = node->dirty;
  }
  if (dirty) {
    int error = sync_udf_node(node, "Write out node");
    if (error) return error;
  }
  if (node->holds == 0 && udf_release_clean_node(node) && released)
    *released = true;
  return 0;
}
