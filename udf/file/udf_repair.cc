// Repairs of recorded structures in place: see udf_repair.h.
#include "udf/file/udf_repair.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_space_table.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"

namespace {

// Changes entries, directory FIDs, extent chains, free-space lists and volume descriptor sequences
// of a UDF volume. The patch and extent functions read a descriptor into memory, check it, change
// the copy and write it through the logical volume's write-callback record. Extent copying goes
// through the node's extent list and the space allocator instead, leaving the entry to the node's
// writeout. The free-space functions share one walk over the partitions, which edits each
// unallocated list under its mutex and then derives the counters from the lists. For a partition
// with no readable list, a full free list is built before the used blocks are taken out of it.
constexpr const char WHAT[] = "udfck repair";

// Blocks to copy at a time when a file gets its own copy of blocks.
constexpr uint32_t COPY_BLOCKS = 256;

// The blocks partition reference `vpart` addresses (as the tree walk
// counts them); *known false for a reference the volume cannot walk.
uint64_t partition_blocks(udf_log_vol* lv, uint16_t vpart, bool* known) {
  *known = false;
  // A virtual partition is bounded by the entries of its VAT, not by the length of the partition
  // beneath, since its block numbers index that table.
  udf_part_mapping* m = nullptr;
  udf_partition* p = nullptr;
  if (udf_logvol_vpart_to_partition(lv, vpart, &m, &p) || !m || !p) return 0;
  switch (m->type) {
    case UDF_PART_MAP_PHYS:
    case UDF_PART_MAP_SPARABLE:
      *known = true;
      return p->part_length / lv->lb_size;
    case UDF_PART_MAP_VIRTUAL:
      *known = true;
      return m->vat_entries;
  }
  return 0;
}

// Reads the sound FE or EFE (or, with `aed`, AED) recorded for block lb.
int read_sound(udf_log_vol* lv, uint16_t vpart, uint32_t lb, bool aed,
               std::vector<uint8_t>* desc) {
  int error = udf_read_logvol_descriptor(lv, vpart, lb, WHAT, desc);
  if (error) return error == EINVAL ? EINVAL : error;
  uint16_t id = udf_tag_id(*desc);
  bool right = aed ? id == TAGID_AED : (id == TAGID_FE || id == TAGID_EFE);
  if (!right || udf_tag_loc(*desc) != lb) return EINVAL;
  if (!aed && !udf_fentry_fits(*desc)) return EINVAL;
  return 0;
}

// Callers change bytes of desc without caring for its tag: the descriptor writer sets location,
// CRC and checksum again.
int write_desc(udf_log_vol* lv, uint16_t vpart, uint32_t lb,
               std::vector<uint8_t>& desc) {
  udf_wrcallback record = udf_logvol_wrcallback(lv);
  return udf_write_logvol_descriptor(lv, vpart, lb, WHAT, desc, &record);
}

// True when the FID at the start of `fid` is whole and sound.
bool sound_fid(std::span<const uint8_t> fid, uint32_t* length) {
  // The order matters: the fixed part must be there and its checksum right before the length
  // fields are used, and the length must fit the span before the CRC is taken over it. *length can
  // be set even when the result is false.
  if (fid.size() < FID_FIXED_SIZE || udf_tag_id(fid) != TAGID_FID ||
      udf_check_tag_checksum(fid))
    return false;
  *length = udf_fid_length(udf_fid_l_iu(fid), udf_fid_l_fi(fid));
  return *length <= fid.size() && udf_check_tag_crc(fid.first(*length)) == 0;
}

// The mapping types whose blocks are accounted for in the partition's own unalloc_space_list;
// each_list and udf_repair_new_free_list leave other mappings alone.
bool served(const udf_part_mapping* m) {
  return m->type == UDF_PART_MAP_PHYS || m->type == UDF_PART_MAP_SPARABLE;
}

// Runs `change` on the unallocated list of every physical and sparable
// partition of lv, with the blocks `used` says for its mapping, under its
// mutex, and sets the free-space counters from the lists afterwards.
int each_list(udf_log_vol* lv,
              const std::map<uint16_t, std::map<uint32_t, uint64_t>>& used,
              const std::function<int(udf_alloc_list*,
                                      const std::map<uint32_t, uint64_t>&)>&
                  change) {
  // Stands in for a mapping that `used` does not mention, so its list is still visited, with no
  // block in use.
  static const std::map<uint32_t, uint64_t> none;
  // A set, so that a partition reached through two mappings adds its free bytes to the total once.
  std::set<udf_partition*> partitions;
  int result = 0;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (!served(m)) continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &p) || !p)
      continue;
    partitions.insert(p);
    auto it = used.find(static_cast<uint16_t>(m->vpart_num));
    int error;
    {
      udf_partition_space_guard space(p);
      error = change(&p->unalloc_space_list,
                     it == used.end() ? none : it->second);
      // Counted from the list even after an error, so that the counter agrees with whatever
      // `change` left there.
      p->unalloc_space = udf_extent_list_free_bytes(p->unalloc_space_list);
    }
    // The first error is the one returned; the remaining partitions are still worked on.
    if (error && !result) result = error;
  }
  uint64_t total = 0;
  for (udf_partition* p : partitions) {
    udf_partition_space_guard space(p);
    total += p->unalloc_space;
  }
  lv->free_space = total;
  return result;
}

}  // namespace

// The patch works on a copy in memory, so nothing changes on the volume when the entry fails its
// checks. The result of the patch is not checked again before it is written.
int udf_repair_patch_entry(udf_log_vol* lv, uint16_t vpart, uint32_t lb,
                           const std::function<void(std::span<uint8_t>)>& patch) {
  std::vector<uint8_t> desc;
  int error = read_sound(lv, vpart, lb, false, &desc);
  if (error) return error;
  patch(desc);
  return write_desc(lv, vpart, lb, desc);
}

int udf_repair_patch_fid(udf_log_vol* lv, const udf_repair_dir& dir,
                         uint64_t pos,
                         const std::function<void(std::span<uint8_t>)>& patch) {
  const uint32_t B = lv->lb_size;
  if (dir.extents.empty()) {
    // Embedded in the entry: the FID is changed there, and the entry's
    // own CRC set again when it is written.
    std::vector<uint8_t> desc;
    int error = read_sound(lv, dir.vpart_num, dir.lb_num, false, &desc);
    if (error) return error;
    const udf_fentry_layout* l = udf_fentry_layout_of(desc);
    // Embedded FIDs lie in the allocation descriptor area, which follows the fixed part and the
    // extended attributes; pos counts from there.
    size_t start = l->fixed_size + udf_fentry_l_ea(desc);
    size_t room = udf_fentry_l_ad(desc);
    // Also keeps room - pos below from wrapping around.
    if (pos >= room) return EINVAL;
    std::span<uint8_t> fid =
        udf_subspan(std::span<uint8_t>(desc), start + pos, room - pos);
    uint32_t length = 0;
    if (!sound_fid(fid, &length)) return EINVAL;
    patch(fid.first(length));
    // Two CRCs cover these bytes: the FID's own is set here, the entry's in write_desc. The FID's
    // must come first, because the entry's is taken over it.
    if (udf_set_tag_crc(fid.first(length))) return EINVAL;
    return write_desc(lv, dir.vpart_num, dir.lb_num, desc);
  }

  // The block holding byte `p` of the data, and the byte in it; false
  // when the byte lies beyond the data or in an extent not recorded.
  struct place {
    uint16_t vpart = 0;
    uint32_t lb = 0;
    uint32_t in_block = 0;
  };
  // Walks the extents with `start` as the data offset of the current one. With 2048-byte blocks
  // and extents of 2048 bytes at block 50 and 4096 at block 90, byte 4500 is 2452 into the second
  // extent: block 91, byte 404.
  auto locate = [&](uint64_t p, place* where) {
    uint64_t start = 0;
    for (const udf_walk_extent& e : dir.extents) {
      if (p < start + e.len) {
        if (e.type != UDF_EXT_RECORDED) return false;
        uint64_t rel = p - start;
        where->vpart = e.vpart_num;
        where->lb = static_cast<uint32_t>(e.lb_num + rel / B);
        where->in_block = static_cast<uint32_t>(rel % B);
        return true;
      }
      start += e.len;
    }
    return false;
  };
  std::vector<place> blocks(1);
  if (!locate(pos, &blocks[0])) return EINVAL;
  const uint32_t in_block = blocks[0].in_block;
  place second;
  // The following block is looked up by data offset, as it may lie in another extent. For pos 4000
  // and 2048-byte blocks, in_block is 1952 and the lookup is at 4096. Finding none is no error
  // here: a FID that needs the missing block fails sound_fid for its length.
  if (locate(pos - in_block + B, &second)) blocks.push_back(second);
  std::vector<uint8_t> buf(size_t{2} * B, 0);
  for (size_t i = 0; i < blocks.size(); i++) {
    int error = read_logvol_sector(lv, blocks[i].vpart, blocks[i].lb, WHAT,
                                   std::span<uint8_t>(buf).subspan(i * B, B),
                                   1, UDF_C_FIDS);
    if (error) return error;
  }
  std::span<uint8_t> fid = std::span<uint8_t>(buf).subspan(
      in_block, blocks.size() * B - in_block);
  uint32_t length = 0;
  if (!sound_fid(fid, &length)) return EINVAL;
  patch(fid.first(length));
  if (udf_set_tag_crc(fid.first(length))) return EINVAL;
  udf_wrcallback record = udf_logvol_wrcallback(lv);
  // Only blocks the FID reaches are written back. From byte 1952 of a 2048-byte block, a FID of 60
  // bytes ends at 2012 and touches one block, one of 120 bytes ends at 2072 and touches two.
  size_t touched = in_block + length > B ? 2 : 1;
  for (size_t i = 0; i < touched && i < blocks.size(); i++) {
    int error = write_logvol_sector(lv, blocks[i].vpart, blocks[i].lb, WHAT,
                                    std::span<uint8_t>(buf).subspan(i * B, B),
                                    UDF_C_FIDS, &record);
    if (error) return error;
  }
  return 0;
}

int udf_repair_fix_extents(udf_log_vol* lv, uint16_t vpart, uint32_t lb,
                           bool cut, uint16_t cut_vpart, uint32_t cut_lb,
                           udf_repair_extents* out) {
  udf_repair_extents local;
  // Lets the rest fill in *out without testing for null.
  if (!out) out = &local;
  *out = udf_repair_extents();
  const uint32_t B = lv->lb_size;

  // A descriptor of the chain kept in memory. Nothing is written until the whole chain is walked,
  // so an AED that cannot be read leaves the medium as it was.
  struct held {
    uint16_t vpart;
    uint32_t lb;
    std::vector<uint8_t> bytes;
    bool changed = false;
  };
  std::vector<held> descs(1);
  descs[0].vpart = vpart;
  descs[0].lb = lb;
  int error = read_sound(lv, vpart, lb, false, &descs[0].bytes);
  if (error) return error;
  int type = udf_icb_alloc_type(udf_get_icb_tag(descs[0].bytes).flags);
  // Embedded data has no extents to check; *out stays at its defaults, with covered 0.
  if (type == UDF_ICB_INTERN_ALLOC) return 0;
  if (type != UDF_ICB_SHORT_ALLOC && type != UDF_ICB_LONG_ALLOC) return EINVAL;
  const size_t ad_size = udf_ad_size(type);
  const udf_fentry_layout* layout = udf_fentry_layout_of(descs[0].bytes);

  // The AEDs visited, as partition reference in the high half and block in the low. A chain that
  // comes back to one of them ends in EINVAL instead of looping.
  std::set<uint64_t> chain;
  size_t index = 0;
  size_t area = layout->fixed_size + udf_fentry_l_ea(descs[0].bytes);
  size_t area_len = udf_fentry_l_ad(descs[0].bytes);
  // Short_ads carry no partition reference, so they are read relative to the partition of the
  // descriptor that holds them; it changes with each AED followed.
  uint16_t part = vpart;
  for (;;) {
    // Taken afresh each round: descs may have moved its elements when the last AED was added.
    std::span<uint8_t> bytes(descs[index].bytes);
    std::span<uint8_t> ads = udf_subspan(bytes, area, area_len);
    udf_ad_cursor cur;
    udf_ad_cursor_init(&cur, ads, type, part);
    udf_ad ad;
    bool more = false;
    udf_ad next;
    // `off` is read before udf_ad_next moves the cursor, so `slot` is the descriptor that `ad` was
    // decoded from and can be overwritten in place.
    for (size_t off = cur.off; udf_ad_next(&cur, &ad) == 0; off = cur.off) {
      std::span<uint8_t> slot = ads.subspan(off, ad_size);
      if (ad.type == UDF_EXT_REDIRECT) {
        if (cut && ad.part == cut_vpart && ad.lb_num == cut_lb) {
          // An all-zero descriptor has extent length 0, which ends the allocation descriptors. The
          // AED it led to is not read.
          std::fill(slot.begin(), slot.end(), 0);
          descs[index].changed = true;
          out->cut = true;
        } else {
          next = ad;
          more = true;
        }
        break;
      }
      if (ad.len == 0) continue;
      if (ad.type != UDF_EXT_FREE) {
        bool known;
        uint64_t blocks = partition_blocks(lv, ad.part, &known);
        // One past the last block, with a partial block counted whole: 5000 bytes at block 95 with
        // 2048-byte blocks take 3 blocks and end at 98, too far for a partition of 97. The sum is
        // 64 bits wide so that a large lb_num cannot wrap back into range.
        uint64_t end = uint64_t{ad.lb_num} + (uint64_t{ad.len} + B - 1) / B;
        if (!known || end > blocks) {
          udf_ad hole = ad;
          hole.type = UDF_EXT_FREE;
          hole.lb_num = 0;
          if (ad_size == UDF_SHORT_AD_SIZE) {
            udf_put_short_ad(slot, 0, hole);
          } else {
            // Keeps the partition reference as recorded; only type and location change, and the
            // length stays so that later extents keep their file offsets.
            hole.part = get_le16(slot, LONG_AD_OFF_PART);
            udf_put_long_ad(slot, 0, hole);
          }
          descs[index].changed = true;
          out->dropped++;
        }
      }
      // Holes count too, those made just above included: they cover file bytes even though no
      // block stands behind them.
      out->covered += ad.len;
    }
    if (!more) break;
    if (descs.size() > UDF_NODE_MAX_DESCRIPTORS ||
        !chain.insert((uint64_t{next.part} << 32) | next.lb_num).second)
      return EINVAL;
    held aed;
    aed.vpart = next.part;
    aed.lb = next.lb_num;
    error = read_sound(lv, next.part, next.lb_num, true, &aed.bytes);
    if (error) return EINVAL;
    descs.push_back(std::move(aed));
    index = descs.size() - 1;
    area = AED_FIXED_SIZE;
    area_len = udf_aed_l_ad(descs[index].bytes);
    part = next.part;
  }

  std::span<uint8_t> entry(descs[0].bytes);
  uint64_t info_len = get_le64(entry, layout->info_len);
  if (info_len > out->covered) {
    put_le64(entry, layout->info_len, out->covered);
    // layout->object_size is 0 for an entry without that field. An object size that differed from
    // the information length is left as it is.
    if (layout->object_size &&
        get_le64(entry, layout->object_size) == info_len)
      put_le64(entry, layout->object_size, out->covered);
    descs[0].changed = true;
    out->length_cut = true;
  }
  // From the end of the chain back to the entry at index 0, so a failed AED write returns before
  // the entry's new length is recorded.
  for (size_t i = descs.size(); i-- > 0;) {
    if (!descs[i].changed) continue;
    error = write_desc(lv, descs[i].vpart, descs[i].lb, descs[i].bytes);
    if (error) return error;
  }
  return 0;
}

int udf_repair_unshare(udf_node* node, uint16_t vpart, uint32_t lb,
                       uint32_t num) {
  udf_log_vol* lv = node->log_vol;
  if (!lv || lv->lb_size == 0) return EINVAL;
  const uint32_t B = lv->lb_size;
  udf_node_alloc_guard alloc(node);
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) return EINVAL;
  // The byte ranges of the file that lie in the shared blocks.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t at = 0;
  const uint64_t first = lb, last = uint64_t{lb} + num;
  for (const udf_allocentry& e : node->extents) {
    if (e.type != UDF_EXT_FREE && e.vpart_num == vpart && e.len > 0) {
      // Example with 2048-byte blocks, shared blocks 100 to 103, and an extent of 9000 bytes at
      // block 98 and file offset 4096: it ends before block 103, so from is 100 and to is 103. The
      // range starts at 8192 and is capped at the extent's end, 13096, giving 4904 bytes.
      uint64_t e_end = e.lb_num + (uint64_t{e.len} + B - 1) / B;
      uint64_t from = std::max<uint64_t>(first, e.lb_num);
      uint64_t to = std::min(last, e_end);
      if (from < to) {
        uint64_t start = at + (from - e.lb_num) * B;
        uint64_t end = std::min<uint64_t>(at + e.len, at + (to - e.lb_num) * B);
        ranges.emplace_back(start, end - start);
      }
    }
    // Holes and extents elsewhere advance the file offset as well.
    at += e.len;
  }
  int error = 0;
  std::vector<uint8_t> buf;
  udf_wrcallback record = udf_logvol_wrcallback(lv);
  for (const auto& [start, len] : ranges) {
    udf_alloc_list::iterator it, end;
    error = udf_split_extent_range(&node->extents, B, start, len, &it, &end);
    if (error) break;
    uint64_t pos = start;
    for (; it != end && !error; ++it) {
      uint32_t need = static_cast<uint32_t>((uint64_t{it->len} + B - 1) / B);
      uint16_t new_vpart = 0;
      uint32_t new_lb = 0, got = 0;
      error = udf_allocate_lbs(lv, UDF_ALLOC_KIND_DATA, need, "udfck copy",
                               &new_vpart, &new_lb, &got);
      if (error) break;
      if (got < need) {
        // Fewer blocks in a row than the extent holds: the rest is the
        // next extent of the loop.
        error = udf_split_extent_list(&node->extents, B, pos + uint64_t{got} * B);
        if (error) {
          // No extent names these blocks yet, so they would stay marked in use with no owner.
          udf_release_lbs(lv, new_vpart, new_lb, uint64_t{got} * B);
          break;
        }
      }
      // An extent allocated but not recorded gets new blocks of its own, but has no contents to
      // copy.
      if (it->type == UDF_EXT_RECORDED) {
        for (uint32_t done = 0; done < got && !error;) {
          uint32_t n = std::min(COPY_BLOCKS, got - done);
          buf.assign(size_t{n} * B, 0);
          uint32_t read = 0;
          error = read_logvol_run(lv, it->vpart_num, it->lb_num + done, n,
                                  WHAT, buf, &read);
          if (!error)
            error = write_logvol_sectors(lv, new_vpart, new_lb + done, n, WHAT,
                                         buf, UDF_C_USERDATA, &record);
          done += n;
        }
        if (error) {
          udf_release_lbs(lv, new_vpart, new_lb, uint64_t{got} * B);
          break;
        }
      }
      // The extent is switched over only after its copy succeeded; until then it names the old
      // blocks.
      it->vpart_num = new_vpart;
      it->lb_num = new_lb;
      pos += it->len;
    }
    if (error) break;
  }
  alloc.unlock();
  // Done after an error as well, because extents handled before it already name their new blocks
  // and must reach the entry.
  if (!ranges.empty()) udf_node_mark_dirty(node);
  return error;
}

int udf_repair_mark_used(
    udf_log_vol* lv,
    const std::map<uint16_t, std::map<uint32_t, uint64_t>>& used,
    uint64_t* taken) {
  uint64_t count = 0;
  const uint32_t B = lv->lb_size;
  int error = each_list(lv, used,
                        [&](udf_alloc_list* list,
                            const std::map<uint32_t, uint64_t>& blocks) {
                          int e = 0;
                          // Adds up over the partitions, as each_list calls this once per mapping
                          // it serves.
                          count +=
                              udf_extent_list_take_used(list, B, blocks, &e);
                          return e;
                        });
  if (taken) *taken = count;
  return error;
}

int udf_repair_set_free_space(
    udf_log_vol* lv,
    const std::map<uint16_t, std::map<uint32_t, uint64_t>>& used,
    uint64_t* freed) {
  uint64_t count = 0;
  const uint32_t B = lv->lb_size;
  int error = each_list(
      lv, used,
      [&](udf_alloc_list* list, const std::map<uint32_t, uint64_t>& blocks) {
        uint64_t in_use = 0;
        // First everything becomes free, including blocks held as allocated, then the used blocks
        // are taken out again. What `used` leaves out is therefore handed out as free space later,
        // which is why it has to be complete.
        for (udf_allocentry& e : *list) {
          if (e.type != UDF_EXT_FREE) {
            in_use += e.len / B;
            e.type = UDF_EXT_FREE;
          }
        }
        int e = 0;
        uint64_t taken = udf_extent_list_take_used(list, B, blocks, &e);
        // A net figure: with 100 blocks in use before and 80 taken again, 20 became free. The test
        // keeps the subtraction from wrapping when `used` takes more than was in use before.
        count += in_use > taken ? in_use - taken : 0;
        return e;
      });
  if (freed) *freed = count;
  return error;
}

int udf_repair_new_free_list(udf_log_vol* lv, uint16_t vpart) {
  udf_part_mapping* m = nullptr;
  udf_partition* p = nullptr;
  if (udf_logvol_vpart_to_partition(lv, vpart, &m, &p) || !m || !p ||
      !served(m) || lv->lb_size == 0)
    return EINVAL;
  const uint32_t B = lv->lb_size;
  const uint64_t blocks = p->part_length / B;
  // Free extents of at most the whole blocks an extent's length holds.
  const uint64_t step = UDF_EXT_LEN_MASK / B;
  std::vector<udf_ad> free_extents;
  for (uint64_t at = 0; at < blocks; at += step) {
    udf_ad ad;
    ad.lb_num = static_cast<uint32_t>(at);
    ad.len = static_cast<uint32_t>(std::min(step, blocks - at) * B);
    free_extents.push_back(ad);
  }
  udf_partition_space_guard space(p);
  uint64_t bytes = 0;
  int error = udf_extents_to_freelist(&p->unalloc_space_list,
                                      std::move(free_extents), B, blocks,
                                      &bytes);
  // Only the partition's counter is set here; the volume's free_space follows when each_list next
  // adds up the partitions.
  p->unalloc_space = bytes;
  return error;
}

int udf_repair_write_sequence(udf_session* session, udf_extent_ad extent,
                              std::vector<std::vector<uint8_t>> descs) {
  if (!session || !session->disc || session->disc->sector_size <= 0)
    return EINVAL;
  const uint32_t ss = static_cast<uint32_t>(session->disc->sector_size);
  const uint64_t room = extent.len / ss;
  // The whole sequence is measured before the first write, so one that does not fit leaves the
  // extent untouched. Each descriptor takes at least one sector.
  uint64_t need = 0;
  for (const std::vector<uint8_t>& d : descs) {
    if (d.size() < UDF_TAG_SIZE) return EINVAL;
    need += std::max<uint64_t>(1, (udf_descriptor_size(d, ss) + ss - 1) / ss);
  }
  if (need > room) return ENOSPC;
  uint64_t sector = extent.loc;
  // The terminator takes the tag version of the first descriptor, to match the sequence it ends.
  uint16_t version = descs.empty() ? 2 : udf_tag_version(descs[0]);
  for (std::vector<uint8_t>& d : descs) {
    uint64_t n = std::max<uint64_t>(1, (udf_descriptor_size(d, ss) + ss - 1) / ss);
    int error = udf_write_session_descriptor(
        session, static_cast<uint32_t>(sector), WHAT, d, nullptr);
    if (error) return error;
    sector += n;
  }
  // In an extent of 16 sectors, 5 one-sector descriptors put the terminator in the sixth. A
  // sequence that fills the extent goes without one.
  if (sector < uint64_t{extent.loc} + room) {
    std::vector<uint8_t> td;
    int error = udf_create_empty_terminator(ss, version, &td);
    if (error) return error;
    error = udf_write_session_descriptor(session, static_cast<uint32_t>(sector),
                                         WHAT, td, nullptr);
    if (error) return error;
  }
  // The order is needed: the cache hands its sectors to the disc first, and only then can the
  // flush take them to the medium.
  int error = udf_sync_session_cache(session);
  if (error) return error;
  return udf_flush_disc(session->disc);
}
