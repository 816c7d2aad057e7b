// Extent lists; see udf_extent_list.h.
#include "udf/volume/udf_extent_list.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

// Range work on extent lists rests on one step: udf_split_extent_list puts a boundary at a byte
// offset, and lengthens the list when the offset lies past its end. udf_split_extent_range takes
// that step for both ends, then walks the list to find the extents between them; marking, querying
// and taking used blocks go through it and then read or set the types. So even the query can
// change the list. Splits leave neighbours apart until udf_merge_extents joins them, which
// udf_extent_list_take_used does once at its end.
uint64_t udf_extent_list_length(const udf_alloc_list& list) {
  uint64_t total = 0;
  for (const udf_allocentry& e : list) total += e.len;
  return total;
}

namespace {

bool can_merge(const udf_allocentry& a, const udf_allocentry& b,
                      uint32_t lb_size) {
  if (a.type == UDF_EXT_ALLOCATED || a.type != b.type) return false;
  if (uint64_t{a.len} + b.len > UDF_EXT_LEN_MASK) return false;
  if (a.type == UDF_EXT_RECORDED) {
    if (a.vpart_num != b.vpart_num) return false;
    // Compared in bytes, so a recorded extent ending inside a block has no successor to merge
    // with. With 2048-byte blocks, block 10 and 4096 bytes reach 24576, the start of block 12;
    // 3000 bytes reach no block start.
    if (uint64_t{a.lb_num} * lb_size + a.len != uint64_t{b.lb_num} * lb_size)
      return false;
  }
  return true;
}

}  // namespace

int udf_merge_extents(udf_alloc_list* list, uint32_t lb_size) {
  if (!udf_extent_block_size_ok(lb_size)) return EINVAL;
  // Every step either erases an extent or moves on, so the walk ends.
  auto it = list->begin();
  while (it != list->end()) {
    if (it->len == 0) {
      it = list->erase(it);
      continue;
    }
    auto next = std::next(it);
    if (next == list->end()) break;
    if (next->len == 0) {
      list->erase(next);
    } else if (can_merge(*it, *next, lb_size)) {
      // `it` stays on the grown extent, so a run of mergeable extents collapses into it one by
      // one.
      it->len += next->len;
      list->erase(next);
    } else {
      it = next;
    }
  }
  return 0;
}

int udf_split_extent_list(udf_alloc_list* list, uint32_t lb_size,
                          uint64_t offset) {
  if (!udf_extent_block_size_ok(lb_size)) return EINVAL;

  uint64_t pos = 0;
  for (auto it = list->begin(); it != list->end(); ++it) {
    uint64_t end = pos + it->len;
    if (offset < end) {
      // A boundary only at a block boundary of this extent.
      uint64_t head = (offset - pos) / lb_size * lb_size;
      // The offset lies in the extent's first block; a split here would leave a zero-length head.
      if (head == 0) return 0;
      // With 2048-byte blocks, offset 5000 in an 8192-byte extent at position 0 gives head 4096;
      // the rest gets 4096 bytes and an lb_num 2 higher.
      udf_allocentry rest = *it;
      rest.len = static_cast<uint32_t>(it->len - head);
      rest.lb_num = static_cast<uint32_t>(it->lb_num + head / lb_size);
      try {
        // Inserted before the head is shortened: if the allocation fails, the list still covers
        // what it did.
        list->insert(std::next(it), rest);
      } catch (const std::bad_alloc&) {
        return ENOMEM;
      }
      it->len = static_cast<uint32_t>(head);
      return 0;
    }
    pos = end;
  }
  if (offset == pos) return 0;

  // Growing: the offset may come from a recorded file length, so it is
  // bounded before extents are made for it.
  if (offset / lb_size > UINT32_MAX) return EINVAL;
  uint64_t grow = 0;
  if (!list->empty()) {
    uint32_t last = list->back().len;
    uint64_t up = (uint64_t{last} + lb_size - 1) / lb_size * lb_size;
    // A last extent of 3000 bytes with 2048-byte blocks grows by 1096 to 4096, or by less if
    // offset comes first.
    grow = std::min(up - last, offset - pos);
    // Rounding a length near UDF_EXT_LEN_MASK up to a block can pass the mask; such an extent
    // stays as it is and free extents start right behind it.
    if (last + grow > UDF_EXT_LEN_MASK) grow = 0;
  }
  uint64_t at = pos + grow;
  // The new extents are built aside and the last one is lengthened only after the loop, so ENOMEM
  // leaves the list untouched; the splice allocates nothing.
  udf_alloc_list tail;
  try {
    while (at < offset) {
      uint32_t len =
          static_cast<uint32_t>(std::min<uint64_t>(offset - at,
                                                   udf_extent_max_len(lb_size)));
      tail.push_back({len, 0, 0, UDF_EXT_FREE});
      at += len;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (grow) list->back().len += static_cast<uint32_t>(grow);
  list->splice(list->end(), tail);
  return 0;
}

int udf_split_extent_range(udf_alloc_list* list, uint32_t lb_size,
                           uint64_t start, uint64_t len,
                           udf_alloc_list::iterator* first,
                           udf_alloc_list::iterator* end) {
  *first = *end = list->end();
  if (len > UINT64_MAX - start) return EINVAL;
  uint64_t stop = start + len;
  int error = udf_split_extent_list(list, lb_size, start);
  // The first split stays in the list even when this one fails.
  if (!error) error = udf_split_extent_list(list, lb_size, stop);
  if (error) return error;

  uint64_t pos = 0;
  auto it = list->begin();
  for (; it != list->end(); ++it) {
    pos += it->len;
    // Strictly greater, so extents that end at start, zero-length ones included, are passed over.
    if (pos > start) break;
  }
  *first = *end = it;
  if (it == list->end() || len == 0) return 0;
  // `pos` is the end of *first; take it and every following extent that
  // ends inside the range.
  ++it;
  // A stop inside a block has no boundary of its own: for bytes 0 to 5000 of a 16384-byte extent
  // with 2048-byte blocks, the cut falls at 4096 and the remainder, ending past stop, is left out.
  while (it != list->end() && pos + it->len <= stop) {
    pos += it->len;
    ++it;
  }
  *end = it;
  return 0;
}

int udf_mark_extent_range(udf_alloc_list* list, uint32_t lb_size,
                          uint64_t start, uint64_t len, uint8_t type,
                          udf_alloc_list::iterator* first,
                          udf_alloc_list::iterator* end) {
  udf_alloc_list::iterator from, to;
  int error = udf_split_extent_range(list, lb_size, start, len, &from, &to);
  // After a failed split both iterators are list->end(), so nothing is marked.
  for (auto it = from; it != to; ++it) it->type = type;
  if (first) *first = from;
  if (end) *end = to;
  return error;
}

int udf_extent_range_allocated(udf_alloc_list* list, uint32_t lb_size,
                               uint64_t start, uint64_t end, int* allocated) {
  *allocated = 0;
  // An end at or before start becomes an empty range, for which all_of yields 1.
  uint64_t len = end > start ? end - start : 0;
  udf_alloc_list::iterator from, to;
  int error = udf_split_extent_range(list, lb_size, start, len, &from, &to);
  if (error) return error;
  *allocated = std::all_of(from, to, [](const udf_allocentry& e) {
    return e.type == UDF_EXT_RECORDED || e.type == UDF_EXT_ALLOCATED;
  });
  return 0;
}

uint64_t udf_extent_list_take_used(udf_alloc_list* list, uint32_t lb_size,
                                   const std::map<uint32_t, uint64_t>& used,
                                   int* error) {
  const uint64_t list_blocks = udf_extent_list_length(*list) / lb_size;
  uint64_t taken = 0;
  for (const auto& [first, end] : used) {
    // The map is ordered by first block, so every later run also starts beyond the list.
    if (first >= list_blocks) break;
    uint64_t stop = std::min(end, list_blocks);
    udf_alloc_list::iterator from, to;
    *error = udf_split_extent_range(list, lb_size, uint64_t{first} * lb_size,
                                    (stop - first) * lb_size, &from, &to);
    if (*error) return taken;
    for (auto it = from; it != to; ++it) {
      // Blocks already in use or held back keep their type and are not counted. In a free list of
      // 100 blocks, runs 10 to 20 and 90 to 120 give 20.
      if (it->type != UDF_EXT_FREE) continue;
      taken += it->len / lb_size;
      it->type = UDF_EXT_RECORDED;
    }
  }
  udf_merge_extents(list, lb_size);
  return taken;
}

uint64_t udf_extent_list_free_bytes(const udf_alloc_list& list) {
  uint64_t n = 0;
  for (const udf_allocentry& e : list)
    if (e.type == UDF_EXT_FREE) n += e.len;
  return n;
}
