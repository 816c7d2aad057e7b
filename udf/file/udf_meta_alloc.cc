// Space allocation in a metadata partition; see udf_meta_alloc.h.
#include "platform/output.h"
#include "udf/file/udf_meta_alloc.h"

#include <algorithm>
#include <numeric>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "udf/file/udf_node.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"

namespace {

using space_lock = udf_partition_space_guard;

// First fit from block 0 in the metadata partition's free list.
// REQUIRES: the partition's space lock held.
int first_fit(udf_part_mapping* mapping, uint32_t B, uint32_t num_lb,
              uint32_t* lb_num, uint32_t* num_lb_out) {
  udf_alloc_list& list = mapping->meta_space_list;
  udf_merge_extents(&list, B);
  const uint64_t bytes = uint64_t{num_lb} * B;
  uint64_t pos = 0;
  for (const udf_allocentry& e : list) {
    uint64_t here = pos;
    pos += e.len;
    uint64_t w = std::min<uint64_t>(bytes, e.len) / B * B;
    if (w == 0 || e.type != UDF_EXT_FREE || here % B) continue;
    int error = udf_mark_extent_range(&list, B, here, w, UDF_EXT_RECORDED,
                                      nullptr, nullptr);
    if (error) return error;
    *lb_num = static_cast<uint32_t>(here / B);
    *num_lb_out = static_cast<uint32_t>(w / B);
    mapping->meta_unalloc_space -=
        std::min<uint64_t>(mapping->meta_unalloc_space, w);
    return 0;
  }
  return ENOSPC;
}

// The extents a metadata file may have: as many as its entry holds, so
// that it never needs allocation extent descriptors (which would be
// placed in the metadata partition it describes).
size_t max_file_extents(const udf_log_vol* lv, const udf_node* node)
    REQUIRES(node->alloc_mutex) {
  size_t ad = node->ad_size ? static_cast<size_t>(node->ad_size) : 16;
  size_t room = lv->lb_size > EFE_FIXED_SIZE ? lv->lb_size - EFE_FIXED_SIZE : 0;
  return std::min<size_t>(room / ad, UDF_META_MAX_EXTENTS);
}

// Blocks taken from the partition beneath for one copy of the file.
struct piece {
  uint32_t lb_num, count;
};

// Takes the `count` blocks from `lb` on of the partition beneath when
// they are all free.  Returns whether it did.
bool take_at(udf_log_vol* lv, int under, uint32_t lb, uint32_t count) {
  udf_partition* partition = nullptr;
  if (udf_logvol_vpart_to_partition(lv, under, nullptr, &partition))
    return false;
  const uint64_t B = lv->lb_size, start = uint64_t{lb} * B,
                 len = uint64_t{count} * B;
  space_lock lock(partition);
  udf_alloc_list& list = partition->unalloc_space_list;
  const uint64_t total = udf_extent_list_length(list);
  if (len > total || start > total - len) return false;
  uint64_t at = 0;
  for (const udf_allocentry& e : list) {
    if (at + e.len > start && at < start + len && e.type != UDF_EXT_FREE)
      return false;
    at += e.len;
    if (at >= start + len) break;
  }
  if (udf_mark_extent_range(&list, lv->lb_size, start, len, UDF_EXT_RECORDED,
                            nullptr, nullptr))
    return false;
  partition->unalloc_space -= std::min(partition->unalloc_space, len);
  uint64_t old = lv->free_space.load();
  while (!lv->free_space.compare_exchange_weak(old, old > len ? old - len : 0)) {
  }
  return true;
}

// Gives back blocks that take_at took and that nothing has recorded or
// written since: they are free again at once, unlike blocks released with
// udf_release_lbs, which stay held until the sync (a growth that found no
// room for the mirror would otherwise keep the blocks beside the main copy
// from its next attempt, and their room from every allocation, until then).
void untake(udf_log_vol* lv, int under, const std::vector<piece>& pieces) {
  udf_partition* partition = nullptr;
  if (pieces.empty() ||
      udf_logvol_vpart_to_partition(lv, under, nullptr, &partition))
    return;
  const uint64_t B = lv->lb_size;
  space_lock lock(partition);
  for (const piece& p : pieces) {
    const uint64_t len = uint64_t{p.count} * B;
    if (udf_mark_extent_range(&partition->unalloc_space_list, lv->lb_size,
                              uint64_t{p.lb_num} * B, len, UDF_EXT_FREE,
                              nullptr, nullptr))
      continue;
    partition->unalloc_space += len;
    lv->free_space.fetch_add(len);
  }
  udf_merge_extents(&partition->unalloc_space_list, lv->lb_size);
}

// The blocks the metadata file grows by at least, and in whole multiples
// of: whole allocation units that are also whole alignment units.
uint64_t growth_grain(const udf_meta_params& p) {
  return std::lcm(uint64_t{std::max<uint32_t>(p.alloc_unit, 1)},
                  uint64_t{std::max<uint16_t>(p.align_unit, 1)});
}

// The free runs of the partition beneath that start on an `align`-block
// boundary, cut to whole multiples of `grain` blocks, in block order.
std::vector<piece> aligned_free_runs(udf_log_vol* lv, int under,
                                     uint32_t align, uint32_t grain) {
  std::vector<piece> runs;
  udf_partition* partition = nullptr;
  if (udf_logvol_vpart_to_partition(lv, under, nullptr, &partition))
    return runs;
  const uint64_t B = lv->lb_size;
  space_lock lock(partition);
  uint64_t at = 0;  // bytes
  for (const udf_allocentry& e : partition->unalloc_space_list) {
    const uint64_t first = (at + B - 1) / B, end = (at + e.len) / B;
    at += e.len;
    if (e.type != UDF_EXT_FREE) continue;
    const uint64_t from = (first + align - 1) / align * align;
    const uint64_t to = end < from ? from : from + (end - from) / grain * grain;
    if (from < to && to <= UINT32_MAX)
      runs.push_back({static_cast<uint32_t>(from),
                      static_cast<uint32_t>(to - from)});
  }
  return runs;
}

// Takes `unit` blocks from partition reference `under`: right after
// `after` (the block following the copy's last extent) when they are
// free there, so that the copy stays one extent as long as it can
// (readers that expect a metadata file of one extent keep reading it);
// else in pieces that each start on an `align`-block boundary and hold a
// whole multiple of `grain` blocks (as a metadata file's extents must:
// whole allocation units, aligned),
// low in the partition for the main copy (`low`), high for the mirror,
// apart from it.  ENOSPC (nothing kept) when they are not there.
// REQUIRES: unit is a multiple of grain; align >= 1, grain >= 1.
int take_unit(udf_log_vol* lv, int under, uint32_t unit, uint32_t after,
              uint32_t align, uint32_t grain, bool low,
              std::vector<piece>* out) {
  if (after != UINT32_MAX && after % align == 0 &&
      take_at(lv, under, after, unit)) {
    out->push_back({after, unit});
    return 0;
  }
  std::vector<piece> runs = aligned_free_runs(lv, under, align, grain);
  if (!low) std::reverse(runs.begin(), runs.end());
  uint32_t got = 0;
  for (const piece& r : runs) {
    if (got == unit) break;
    const uint32_t n = std::min(r.count, unit - got);
    // The mirror takes the top of a run, the main copy its bottom.
    const uint32_t lb = low ? r.lb_num : r.lb_num + (r.count - n);
    // Another thread may have taken blocks of the run since the list was
    // read: such a run is passed over.
    if (!take_at(lv, under, lb, n)) continue;
    out->push_back({lb, n});
    got += n;
  }
  if (got < unit) {
    untake(lv, under, *out);
    out->clear();
    return ENOSPC;
  }
  return 0;
}

// Appends the pieces to one copy: its node's extents (merged where they
// follow on the medium) and the mapping's extents from block `start` on.
void append_copy(udf_log_vol* lv, udf_node* node, int under,
                 std::vector<udf_meta_extent>& extents,
                 std::atomic<uint32_t>& count, uint32_t start,
                 const std::vector<piece>& pieces) {
  const uint32_t B = lv->lb_size;
  {
    udf_node_alloc_guard alloc(node);
    for (const piece& p : pieces) {
      udf_allocentry e;
      e.len = p.count * B;
      e.lb_num = p.lb_num;
      e.vpart_num = static_cast<uint16_t>(under);
      e.type = UDF_EXT_RECORDED;
      node->extents.push_back(e);
      node->attr.size += uint64_t{p.count} * B;
    }
    udf_merge_extents(&node->extents, B);
  }
  for (const piece& p : pieces) {
    extents.push_back({start, p.count, p.lb_num});
    start += p.count;
    count.store(static_cast<uint32_t>(extents.size()));
  }
}

// The block after the last extent of a copy, or UINT32_MAX.
uint32_t end_of(const std::vector<udf_meta_extent>& extents) {
  if (extents.empty()) return UINT32_MAX;
  uint64_t end = uint64_t{extents.back().lb_num} + extents.back().count;
  return end < UINT32_MAX ? static_cast<uint32_t>(end) : UINT32_MAX;
}

// Grows the metadata file (and its mirror) by `unit` blocks, leaving at
// least `keep` bytes of the volume's free space to what it promised file
// data.  Reports why it cannot when `report`.
int grow_by(udf_log_vol* lv, udf_part_mapping* mapping,
            udf_partition* partition, uint32_t unit, uint64_t keep,
            bool report) {
  const uint32_t B = lv->lb_size;
  const uint32_t old_blocks = mapping->meta_blocks.load();
  if (uint64_t{old_blocks} + unit > UINT32_MAX) return ENOSPC;
  const uint32_t new_blocks = old_blocks + unit;
  const bool mirrored = mapping->meta_mirror_count.load() != 0;
  const uint64_t taken = uint64_t{unit} * B * (mirrored ? 2 : 1);
  if (lv->free_space.load() < keep || lv->free_space.load() - keep < taken)
    return ENOSPC;

  // The bitmap file must hold a bit for every block.
  uint64_t bitmap_room = 0;
  {
    udf_node_alloc_guard alloc(mapping->meta_bitmap_node);
    for (const udf_allocentry& e : mapping->meta_bitmap_node->extents)
      if (e.type == UDF_EXT_RECORDED) bitmap_room += e.len;
  }
  uint64_t sbd_size = SBD_OFF_BITMAP + (uint64_t{new_blocks} + 7) / 8;
  if (sbd_size > bitmap_room ||
      mapping->meta_extents.size() + unit > mapping->meta_extents.capacity() ||
      (mirrored && mapping->meta_mirror_extents.size() + unit >
                       mapping->meta_mirror_extents.capacity())) {
    if (report)
      udf_output(0, UDF_ERR, "UDF: the metadata partition cannot grow further\n");
    return ENOSPC;
  }

  std::vector<piece> main_pieces, mirror_pieces;
  try {
    // The main copy grows low in the partition, beside itself; the mirror
    // high, apart from it.
    // Pieces start on an alignment unit and hold whole allocation units
    // (grow makes `unit` a multiple of both).
    const uint32_t align = std::max<uint32_t>(mapping->meta.align_unit, 1);
    const uint64_t grain = growth_grain(mapping->meta);
    if (grain > unit) return ENOSPC;
    if (take_unit(lv, mapping->meta_under, unit,
                  end_of(mapping->meta_extents), align,
                  static_cast<uint32_t>(grain), true,
                  &main_pieces))
      return ENOSPC;
    if (mirrored &&
        take_unit(lv, mapping->meta_under, unit,
                  end_of(mapping->meta_mirror_extents), align,
                  static_cast<uint32_t>(grain), false,
                  &mirror_pieces)) {
      untake(lv, mapping->meta_under, main_pieces);
      return ENOSPC;
    }
    auto fits = [&](udf_node* node, const std::vector<piece>& add) {
      udf_node_alloc_guard alloc(node);
      return node->extents.size() + add.size() <= max_file_extents(lv, node);
    };
    if (!fits(mapping->meta_node, main_pieces) ||
        (mirrored && !fits(mapping->meta_mirror_node, mirror_pieces))) {
      untake(lv, mapping->meta_under, main_pieces);
      untake(lv, mapping->meta_under, mirror_pieces);
      if (report)
        udf_output(0, UDF_ERR, "UDF: the metadata file has as many extents as its "
                     "entry holds; it cannot grow further\n");
      return ENOSPC;
    }
    append_copy(lv, mapping->meta_node, mapping->meta_under,
                mapping->meta_extents, mapping->meta_extent_count, old_blocks,
                main_pieces);
    if (mirrored)
      append_copy(lv, mapping->meta_mirror_node, mapping->meta_under,
                  mapping->meta_mirror_extents, mapping->meta_mirror_count,
                  old_blocks, mirror_pieces);

    space_lock lock(partition);
    // Extents of a free-space list name their first block: the new ones
    // follow the partition's last.
    udf_allocentry e;
    e.len = unit * B;
    e.lb_num = old_blocks;
    e.type = UDF_EXT_FREE;
    mapping->meta_space_list.push_back(e);
    mapping->meta_unalloc_space += uint64_t{unit} * B;
    std::vector<uint8_t>& sbd = mapping->meta_space_bitmap;
    sbd.resize(static_cast<size_t>(sbd_size), 0);
    put_le32(sbd, SBD_OFF_NUM_BITS, new_blocks);
    put_le32(sbd, SBD_OFF_NUM_BYTES, static_cast<uint32_t>(sbd_size - SBD_OFF_BITMAP));
    mapping->meta_blocks.store(new_blocks);
    mapping->meta_files_changed = true;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

// Grows the metadata file by whole allocation units (aligned), at least
// an eighth of what it holds: its extents (each growth may add some) then
// stay few however large it becomes, since its entry must hold them all.
// When that much is not free, by one unit.  `keep` as grow_by.
int grow(udf_log_vol* lv, udf_part_mapping* mapping, udf_partition* partition,
         uint64_t keep) {
  udf_mutex_guard growing(mapping->meta_grow_mutex);
  const uint64_t grain = growth_grain(mapping->meta);
  auto units = [&](uint64_t blocks) {
    return (blocks + grain - 1) / grain * grain;
  };
  const uint64_t small = grain;
  const uint64_t large =
      units(std::max<uint64_t>(grain, mapping->meta_blocks.load() / 8));
  if (small > UINT32_MAX) return ENOSPC;
  int error = ENOSPC;
  if (large > small && large <= UINT32_MAX)
    error = grow_by(lv, mapping, partition, static_cast<uint32_t>(large),
                    keep, false);
  if (error == ENOSPC)
    error = grow_by(lv, mapping, partition, static_cast<uint32_t>(small), keep,
                    true);
  return error;
}

}  // namespace

int udf_meta_allocate(udf_log_vol* lv, udf_part_mapping* mapping,
                      udf_partition* partition, uint32_t num_lb,
                      uint32_t* lb_num, uint32_t* num_lb_out) {
  *lb_num = 0;
  *num_lb_out = 0;
  if (!mapping->meta_writable || !mapping->meta_node ||
      !mapping->meta_bitmap_node)
    return EROFS;
  const uint32_t B = lv->lb_size;
  // Each growth adds free blocks, so a second search after it finds some.
  for (int attempt = 0; attempt < 2; attempt++) {
    {
      space_lock lock(partition);
      int error = first_fit(mapping, B, num_lb, lb_num, num_lb_out);
      if (error != ENOSPC) return error;
    }
    if (attempt == 0) {
      int error = grow(lv, mapping, partition, 0);
      if (error) return error;
    }
  }
  return ENOSPC;
}

int udf_meta_make_room(udf_log_vol* lv, udf_part_mapping* mapping,
                       udf_partition* partition, uint64_t bytes,
                       uint64_t keep) {
  if (!mapping->meta_writable || !mapping->meta_node ||
      !mapping->meta_bitmap_node)
    return EROFS;
  // Each growth adds at least one allocation unit and takes it from the
  // partition beneath, so the loop ends when it cannot serve any more.
  for (;;) {
    {
      space_lock lock(partition);
      if (mapping->meta_unalloc_space >= bytes) return 0;
    }
    int error = grow(lv, mapping, partition, keep);
    if (error) return error;
  }
}

int udf_meta_release(udf_log_vol* lv, udf_part_mapping* mapping,
                     udf_partition* partition, uint32_t lb_num, uint64_t len) {
  const uint32_t B = lv->lb_size;
  if (len == 0) return 0;
  space_lock lock(partition);
  udf_alloc_list& list = mapping->meta_space_list;
  const uint64_t start = uint64_t{lb_num} * B;
  const uint64_t total = udf_extent_list_length(list);
  if (len > total || start > total - len) {
    udf_output(0, UDF_ERR, "UDF: blocks %u and on to free lie outside the metadata "
                 "partition; not freed\n",
                 lb_num);
    return EINVAL;
  }
  udf_alloc_list::iterator first, end;
  int error = udf_split_extent_range(&list, B, start, len, &first, &end);
  if (error) return error;
  for (auto it = first; it != end; ++it) {
    if (it->type != UDF_EXT_RECORDED) continue;
    mapping->meta_unalloc_space += it->len;
    it->type = UDF_EXT_ALLOCATED;
  }
  return 0;
}

uint64_t udf_meta_release_held(udf_part_mapping* mapping,
                               udf_partition* partition) {
  space_lock lock(partition);
  uint64_t released = 0;
  for (udf_allocentry& e : mapping->meta_space_list) {
    if (e.type != UDF_EXT_ALLOCATED) continue;
    e.type = UDF_EXT_FREE;
    released += e.len;
  }
  return released;
}
