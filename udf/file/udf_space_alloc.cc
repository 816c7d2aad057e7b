// Space allocation: see udf_space_alloc.h.
#include "udf/file/udf_space_alloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <new>

#include "udf/file/udf_meta_alloc.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"
#include "platform/output.h"

namespace {

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The same on a counter that the other thread may change meanwhile.
void atomic_saturating_sub(std::atomic<uint64_t>& a, uint64_t b) {
  uint64_t old = a.load();
  while (!a.compare_exchange_weak(old, saturating_sub(old, b))) {
  }
}

void atomic_saturating_add(std::atomic<uint64_t>& a, uint64_t b) {
  uint64_t old = a.load();
  while (!a.compare_exchange_weak(old, saturating_add(old, b))) {
  }
}

// Holds a partition's partition_space_mutex and keeps its description.
using space_lock = udf_partition_space_guard;

}  // namespace

// ---------------------------------------------------------------------------
// Allocation and release
// ---------------------------------------------------------------------------

static bool is_metadata_kind(int kind) {
  return kind == UDF_ALLOC_KIND_FIDS || kind == UDF_ALLOC_KIND_NODE;
}

static bool kind_ok(int kind) {
  return kind >= UDF_ALLOC_KIND_FSD && kind <= UDF_ALLOC_KIND_NODE;
}

int udf_allocate_from_freelist(udf_partition* partition,
                               uint64_t search_offset, uint32_t lb_size,
                               uint64_t bytes, int kind, uint32_t* lb_num,
                               uint32_t* num_lb) {
  *lb_num = 0;
  *num_lb = 0;
  if (!udf_extent_block_size_ok(lb_size)) return EINVAL;
  const uint64_t boundary = uint64_t{UDF_ALLOC_BOUNDARY_BLOCKS} * lb_size;

  udf_alloc_list& list = partition->unalloc_space_list;
  bool found = false;
  uint64_t start = 0, take = 0;
  uint64_t pos = 0;
  for (const udf_allocentry& e : list) {
    uint64_t here = pos;
    pos += e.len;
    uint64_t w = std::min<uint64_t>(bytes, e.len) / lb_size * lb_size;
    // Only whole free blocks at block positions can be handed out.
    if (w == 0 || e.type != UDF_EXT_FREE || here % lb_size) continue;
    uint64_t skip = 0;
    if (kind == UDF_ALLOC_KIND_DATA) {
      uint64_t from = here + search_offset;
      skip = from < boundary ? boundary - from : 0;
      if (skip > e.len || w > e.len - skip) continue;
    } else if (here + bytes + search_offset > boundary) {
      continue;
    }
    if ((here + skip + w) / lb_size > uint64_t{UINT32_MAX} + 1) continue;
    start = here + skip;
    take = w;
    found = true;
    break;
  }
  if (!found) return ENOSPC;

  int error = udf_mark_extent_range(&list, lb_size, start, take,
                                    UDF_EXT_RECORDED, nullptr, nullptr);
  if (error) return error;
  *lb_num = static_cast<uint32_t>(start / lb_size);
  *num_lb = static_cast<uint32_t>(take / lb_size);
  return 0;
}

// udf_allocate_lbs_on_partition; with `anywhere`, metadata that finds no
// room below the boundary takes the first free run of the partition.
static int allocate_on_partition(udf_log_vol* log_vol, int vpart_num,
                                 uint32_t num_lb, int kind, bool anywhere,
                                 uint32_t* lb_num, uint32_t* num_lb_out) {
  *lb_num = 0;
  *num_lb_out = 0;
  if (!udf_extent_block_size_ok(log_vol->lb_size) || !kind_ok(kind)) return EINVAL;
  const uint32_t lb_size = log_vol->lb_size;
  // The lists are read at the first allocation or release, if nothing
  // needed them before.
  int error = udf_logvol_load_space(log_vol);
  if (error) return error;

  udf_part_mapping* mapping;
  udf_partition* partition;
  error =
      udf_logvol_vpart_to_partition(log_vol, vpart_num, &mapping, &partition);
  if (error) return error;

  switch (mapping->type) {
    case UDF_PART_MAP_PHYS:
    case UDF_PART_MAP_SPARABLE:
      break;
    case UDF_PART_MAP_VIRTUAL:
      udf_output(0, UDF_ERR,
                 "UDF: get lbs from virtual partition mapping not implemented "
                 "yet\n");
      return EBADF;
    case UDF_PART_MAP_META:
      // Only what is placed as metadata goes there; file data goes to the
      // partition beneath.
      if (!is_metadata_kind(kind) && kind != UDF_ALLOC_KIND_FSD) return EBADF;
      return udf_meta_allocate(log_vol, mapping, partition, num_lb, lb_num,
                               num_lb_out);
    default:
      return EBADF;
  }

  space_lock lock(partition);
  udf_merge_extents(&partition->unalloc_space_list, lb_size);
  const uint64_t bytes = uint64_t{num_lb} * lb_size;
  error = ENOSPC;
  for (uint32_t i = 0; i < UDF_ALLOC_ATTEMPTS && error == ENOSPC; i++) {
    uint64_t offset = uint64_t{i} * UDF_ALLOC_STEP_BLOCKS * lb_size;
    error = udf_allocate_from_freelist(partition, offset, lb_size, bytes, kind,
                                       lb_num, num_lb_out);
  }
  if (error == ENOSPC && anywhere && is_metadata_kind(kind)) {
    // With the whole boundary as its search offset the data rule is a
    // first fit from block 0.
    error = udf_allocate_from_freelist(
        partition, uint64_t{UDF_ALLOC_BOUNDARY_BLOCKS} * lb_size, lb_size,
        bytes, UDF_ALLOC_KIND_DATA, lb_num, num_lb_out);
  }
  if (error) return error;
  uint64_t taken = uint64_t{*num_lb_out} * lb_size;
  partition->unalloc_space = saturating_sub(partition->unalloc_space, taken);
  atomic_saturating_sub(log_vol->free_space, taken);
  return 0;
}

int udf_allocate_lbs_on_partition(udf_log_vol* log_vol, int vpart_num,
                                  uint32_t num_lb, int kind, uint32_t* lb_num,
                                  uint32_t* num_lb_out) {
  return allocate_on_partition(log_vol, vpart_num, num_lb, kind, false,
                               lb_num, num_lb_out);
}

// udf_allocate_lbs without its last resort: ENOSPC, with the cursors
// back at 0, when no mapping can serve.
static int allocate_lbs(udf_log_vol* log_vol, int kind, uint32_t num_lb,
                        uint16_t* vpart_num, uint32_t* lb_num,
                        uint32_t* num_lb_out) {
  *vpart_num = 0;
  *lb_num = 0;
  if (num_lb_out) *num_lb_out = 0;
  if (!kind_ok(kind)) return EINVAL;

  const bool metadata = is_metadata_kind(kind);
  int& cursor = metadata ? log_vol->metadata_vpart : log_vol->data_vpart;
  if (cursor < 0) cursor = 0;
  // The cursor only moves up, so at most num_part_mappings mappings are
  // tried.
  for (; cursor < log_vol->num_part_mappings; cursor++) {
    udf_part_mapping* mapping;
    udf_partition* partition;
    if (udf_logvol_vpart_to_partition(log_vol, cursor, &mapping, &partition))
      continue;
    if (!(metadata ? mapping->metadata_part : mapping->data_part)) continue;
    uint32_t lb = 0, count = 0;
    if (udf_allocate_lbs_on_partition(log_vol, cursor, num_lb, kind, &lb,
                                      &count))
      continue;
    *vpart_num = static_cast<uint16_t>(cursor);
    *lb_num = lb;
    if (num_lb_out) *num_lb_out = count;
    return 0;
  }
  if (metadata) {
    // No mapping has metadata room low down.  Free space elsewhere is
    // still free space: the volume's counters promised it, and an entry,
    // a directory block or an allocation extent descriptor refused here
    // would lose a file that was taken as stored.
    for (int v = 0; v < log_vol->num_part_mappings; v++) {
      udf_part_mapping* mapping;
      udf_partition* partition;
      if (udf_logvol_vpart_to_partition(log_vol, v, &mapping, &partition))
        continue;
      // Only the mappings with a placement rule: the others were tried,
      // and reported, above.
      if (!mapping->metadata_part || (mapping->type != UDF_PART_MAP_PHYS &&
                                      mapping->type != UDF_PART_MAP_SPARABLE))
        continue;
      uint32_t lb = 0, count = 0;
      if (allocate_on_partition(log_vol, v, num_lb, kind, true, &lb, &count))
        continue;
      cursor = v;
      *vpart_num = static_cast<uint16_t>(v);
      *lb_num = lb;
      if (num_lb_out) *num_lb_out = count;
      return 0;
    }
  }
  log_vol->data_vpart = 0;
  log_vol->metadata_vpart = 0;
  return ENOSPC;
}

int udf_allocate_lbs(udf_log_vol* log_vol, int kind, uint32_t num_lb,
                     const char* /*purpose*/, uint16_t* vpart_num,
                     uint32_t* lb_num, uint32_t* num_lb_out) {
  int error = allocate_lbs(log_vol, kind, num_lb, vpart_num, lb_num,
                           num_lb_out);
  if (error == ENOSPC && udf_release_held_lbs(log_vol))
    error = allocate_lbs(log_vol, kind, num_lb, vpart_num, lb_num,
                         num_lb_out);
  if (error == ENOSPC) udf_output(0, UDF_ERR, "UDF: logvol discs full ?\n");
  return error;
}

int udf_allocate_buf_lbs(udf_node* node, uint32_t num_lb, uint16_t* vpart_num,
                         uint32_t* lb_num, uint32_t* num_lb_out) {
  *vpart_num = 0;
  *lb_num = 0;
  if (num_lb_out) *num_lb_out = 0;
  if (!node->log_vol) return EINVAL;
  if (node->file_type == UDF_ICB_FILETYPE_DIRECTORY ||
      node->file_type == UDF_ICB_FILETYPE_STREAMDIR)
    return udf_allocate_lbs(node->log_vol, UDF_ALLOC_KIND_FIDS, num_lb,
                            "FID stream", vpart_num, lb_num, num_lb_out);
  return udf_allocate_lbs(node->log_vol, UDF_ALLOC_KIND_DATA, num_lb,
                          "file content", vpart_num, lb_num, num_lb_out);
}

int allocate_udf_node_descriptor(udf_node* node) {
  udf_log_vol* log_vol = node->log_vol;
  if (!log_vol) return EINVAL;
  uint16_t vpart = 0;
  uint32_t lb = 0;
  int error = udf_allocate_lbs(log_vol, UDF_ALLOC_KIND_NODE, 1, "New FID",
                               &vpart, &lb, nullptr);
  if (error) return error;
  try {
    node->icb_locs.push_back({log_vol->lb_size, lb, vpart, UDF_EXT_RECORDED});
  } catch (const std::bad_alloc&) {
    udf_release_lbs(log_vol, vpart, lb, log_vol->lb_size);
    return ENOMEM;
  }
  return 0;
}

uint64_t udf_aed_reserve_blocks(uint32_t lb_size, uint64_t blocks) {
  // As the node writeout fills a descriptor: while more than two long_ads
  // fit, so that one is left for the continuation.
  const uint32_t room = udf_fentry_embedded_room(TAGID_EFE, lb_size, 0);
  if (room <= 2 * UDF_LONG_AD_SIZE) return 0;
  const uint64_t per =
      (room - 2 * UDF_LONG_AD_SIZE + UDF_LONG_AD_SIZE - 1) / UDF_LONG_AD_SIZE;
  return blocks / per + (blocks % per ? 1 : 0);
}

int udf_space_available(udf_log_vol* log_vol, int kind, uint64_t bytes) {
  return udf_space_available_after(log_vol, kind, bytes, 0);
}

// The metadata mapping that takes log_vol's nodes and directories,
// with its partition, or false when the volume has none.
static bool metadata_room_mapping(udf_log_vol* log_vol,
                                  udf_part_mapping** mapping,
                                  udf_partition** partition) {
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m;
       m = m->next.get()) {
    if (m->type != UDF_PART_MAP_META || !m->metadata_part) continue;
    if (udf_logvol_vpart_to_partition(log_vol, m->vpart_num, mapping,
                                      partition))
      continue;
    return true;
  }
  return false;
}

int udf_space_available_after(udf_log_vol* log_vol, int kind, uint64_t bytes,
                              uint64_t freed) {
  const uint64_t awaiting = log_vol->await_alloc_space.load();
  const uint32_t B = log_vol->lb_size;
  // Fragmented free space gives a file as many extents as blocks, and
  // their descriptors are placed with the entries.  Only the bytes
  // waiting for their blocks count: a large request is written, and
  // checked again, block by block, and the buffer cache bounds what
  // waits at a time.
  uint64_t aed_bytes = 0;
  if (udf_extent_block_size_ok(B)) {
    uint64_t aeds =
        udf_aed_reserve_blocks(B, awaiting / B + (awaiting % B != 0));
    aed_bytes = aeds > UINT64_MAX / B ? UINT64_MAX : aeds * B;
  }
  const uint64_t free_space = saturating_add(log_vol->free_space.load(), freed);

  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  if (!metadata_room_mapping(log_vol, &mapping, &partition)) {
    uint64_t need = saturating_add(
        saturating_add(saturating_add(bytes, awaiting), UDF_SPACE_RESERVE),
        aed_bytes);
    return free_space >= need ? 1 : 0;
  }

  // Nodes, directory blocks and descriptors go to the metadata partition,
  // file data to the partition beneath: each is counted against its own
  // free blocks.  What the metadata partition lacks, the metadata file
  // grows by now, from room that data was not promised, so that the sync
  // finds every block it places there.
  const uint64_t meta_awaiting =
      std::min(awaiting, log_vol->await_meta_space.load());
  const bool metadata = is_metadata_kind(kind);
  const uint64_t data_need = saturating_add(
      saturating_add(metadata ? 0 : bytes, awaiting - meta_awaiting),
      UDF_SPACE_RESERVE);
  if (free_space < data_need) return 0;
  const uint64_t meta_need = saturating_add(
      saturating_add(saturating_add(metadata ? bytes : 0, meta_awaiting),
                     aed_bytes),
      UDF_SPACE_RESERVE);
  {
    space_lock lock(partition);
    if (mapping->meta_unalloc_space >= meta_need) return 1;
  }
  return udf_meta_make_room(log_vol, mapping, partition, meta_need,
                            saturating_sub(data_need, freed)) == 0
             ? 1
             : 0;
}

int udf_release_lbs(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                    uint64_t bytes) {
  if (!log_vol) return 0;
  const uint32_t lb_size = log_vol->lb_size;
  if (!udf_extent_block_size_ok(lb_size) || bytes > UINT64_MAX - lb_size) return EINVAL;
  const uint64_t len = (bytes + lb_size - 1) / lb_size * lb_size;
  int error = udf_logvol_load_space(log_vol);
  if (error) return error;

  udf_part_mapping* mapping;
  udf_partition* partition;
  error =
      udf_logvol_vpart_to_partition(log_vol, vpart_num, &mapping, &partition);
  if (error) return error;

  switch (mapping->type) {
    case UDF_PART_MAP_PHYS:
    case UDF_PART_MAP_SPARABLE:
      break;
    case UDF_PART_MAP_META:
      return udf_meta_release(log_vol, mapping, partition, lb_num, len);
    default:
      return 0;
  }
  if (len == 0) return 0;

  space_lock lock(partition);
  udf_alloc_list& list = partition->unalloc_space_list;
  const uint64_t start = uint64_t{lb_num} * lb_size;
  // The extent comes from a node, that is from the medium: freeing past
  // the partition would grow its free list there and hand the blocks out.
  if (len > udf_extent_list_length(list) ||
      start > udf_extent_list_length(list) - len) {
    udf_output(0, UDF_ERR,
               "UDF: blocks %u to %llu to free lie outside their partition; "
               "not freed\n",
               lb_num,
               static_cast<unsigned long long>(lb_num + len / lb_size - 1));
    return EINVAL;
  }
  udf_alloc_list::iterator first, end;
  error = udf_split_extent_range(&list, lb_size, start, len, &first, &end);
  if (error) return error;
  // Only what was in use becomes free space: giving back a block twice
  // must not count it twice.  It is held until the sync (see the header).
  uint64_t freed = 0;
  for (auto it = first; it != end; ++it) {
    if (it->type != UDF_EXT_RECORDED) continue;
    freed += it->len;
    it->type = UDF_EXT_ALLOCATED;
  }
  partition->unalloc_space = saturating_add(partition->unalloc_space, freed);
  atomic_saturating_add(log_vol->free_space, freed);
  return 0;
}

uint64_t udf_releasable_bytes(udf_log_vol* log_vol, int vpart_num,
                              uint32_t lb_num, uint64_t bytes) {
  if (!log_vol) return 0;
  const uint32_t lb_size = log_vol->lb_size;
  if (!udf_extent_block_size_ok(lb_size) || bytes > UINT64_MAX - lb_size) return 0;
  const uint64_t len = (bytes + lb_size - 1) / lb_size * lb_size;
  if (udf_logvol_load_space(log_vol)) return 0;
  udf_part_mapping* mapping;
  udf_partition* partition;
  if (udf_logvol_vpart_to_partition(log_vol, vpart_num, &mapping, &partition))
    return 0;
  if (mapping->type != UDF_PART_MAP_PHYS &&
      mapping->type != UDF_PART_MAP_SPARABLE)
    return 0;
  space_lock lock(partition);
  udf_alloc_list& list = partition->unalloc_space_list;
  const uint64_t start = uint64_t{lb_num} * lb_size, end = start + len;
  const uint64_t list_len = udf_extent_list_length(list);
  if (len > list_len || start > list_len - len) return 0;
  // The overlap of the range with each extent in use, walked without
  // splitting anything.
  uint64_t at = 0, in_use = 0;
  for (const udf_allocentry& e : list) {
    const uint64_t e_end = at + e.len;
    if (e.type == UDF_EXT_RECORDED && e_end > start && at < end)
      in_use += std::min(e_end, end) - std::max(at, start);
    at = e_end;
    if (at >= end) break;
  }
  return in_use;
}

uint64_t udf_release_held_lbs(udf_log_vol* log_vol) {
  if (!log_vol || udf_logvol_load_space(log_vol)) return 0;
  uint64_t released = 0;
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m;
       m = m->next.get()) {
    udf_partition* partition = nullptr;
    if (m->type == UDF_PART_MAP_META &&
        !udf_logvol_vpart_to_partition(log_vol, m->vpart_num, nullptr,
                                       &partition)) {
      released += udf_meta_release_held(m, partition);
      continue;
    }
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    if (udf_logvol_vpart_to_partition(log_vol, m->vpart_num, nullptr,
                                      &partition))
      continue;
    space_lock lock(partition);
    for (udf_allocentry& e : partition->unalloc_space_list) {
      if (e.type != UDF_EXT_ALLOCATED) continue;
      e.type = UDF_EXT_FREE;
      released += e.len;
    }
  }
  return released;
}

int udf_filepart_free_extent(udf_node* node, uint64_t start, uint64_t end) {
  udf_log_vol* log_vol = node->log_vol;
  if (!log_vol) return EINVAL;
  udf_alloc_list* extents = &node->extents;
  end = std::min(end, udf_extent_list_length(*extents));
  if (end <= start) return 0;
  udf_alloc_list::iterator first, last;
  int error = udf_split_extent_range(extents, log_vol->lb_size, start,
                                     end - start, &first, &last);
  if (error) {
    udf_output(0, UDF_ERR, "udf_filepart_free_extent: splitup failed\n");
    return error;
  }
  for (auto it = first; it != last; ++it) {
    if (it->type != UDF_EXT_RECORDED) continue;
    udf_release_lbs(log_vol, it->vpart_num, it->lb_num, it->len);
    it->type = UDF_EXT_FREE;
  }
  return 0;
}
