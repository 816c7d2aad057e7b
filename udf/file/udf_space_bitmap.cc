// Space bitmaps and free-extent lists; see udf_space_bitmap.h.
#include "udf/file/udf_space_bitmap.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"

namespace {

void print_free_extents(const udf_alloc_list& list, uint32_t lb_size) {
  udf_output(2, UDF_OUT, "\t\tFree space found on this partition");
  int shown = 0;
  for (const udf_allocentry& e : list) {
    if (e.type != UDF_EXT_FREE) continue;
    if (shown++ % 5 == 0) udf_output(2, UDF_OUT, "\n\t\t\t");
    unsigned long long first = e.lb_num;
    unsigned long long last = first + e.len / lb_size - 1;
    udf_output(2, UDF_OUT, "[%08llu - %08llu]   ", first, last);
  }
  udf_output(2, UDF_OUT, "\n");
}

// The 64 bits of `bitmap` from bit 64 * w on, bit b of the bitmap as bit
// b % 64 of the word (the bitmap's order: bit 0 of byte 0 first); bytes
// past the bitmap's end read as 0.
uint64_t bitmap_word(std::span<const uint8_t> bitmap, uint64_t w) {
  uint64_t first = w * 8;
  if (bitmap.size() - first >= 8) {
    uint64_t word;
    std::memcpy(&word, bitmap.data() + first, 8);
    if constexpr (std::endian::native == std::endian::big)
      word = __builtin_bswap64(word);
    return word;
  }
  uint64_t word = 0;
  for (uint64_t i = 0; first + i < bitmap.size(); i++)
    word |= uint64_t{bitmap[first + i]} << (8 * i);
  return word;
}

// The first bit at or after `from` and below `limit` whose value is not
// `value`, or `limit` when there is none.  Whole words of `value` are
// stepped over at once.
// REQUIRES: from <= limit <= 8 * bitmap.size().
uint64_t bitmap_run_end(std::span<const uint8_t> bitmap, uint64_t from,
                        uint64_t limit, bool value) {
  const uint64_t flip = value ? ~uint64_t{0} : 0;
  uint64_t b = from;
  while (b < limit) {
    uint64_t w = b / 64;
    uint64_t other = bitmap_word(bitmap, w) ^ flip;
    other &= ~uint64_t{0} << (b % 64);  // only bits from b on
    if (other) return std::min(limit, w * 64 + std::countr_zero(other));
    b = (w + 1) * 64;
  }
  return limit;
}

}  // namespace

int udf_bitmap_to_freelist(udf_alloc_list* list, std::span<const uint8_t> sbd,
                           uint32_t lb_size, uint64_t part_blocks,
                           uint64_t* free_bytes) {
  list->clear();
  *free_bytes = 0;
  if (!udf_extent_block_size_ok(lb_size)) return EINVAL;

  // Neither the recorded number of bits nor the number of bytes is
  // trusted: only bits that are really there, and only blocks of the
  // partition, are looked at.
  std::span<const uint8_t> bitmap = udf_sbd_bitmap(sbd);
  uint64_t nbits = udf_sbd_num_bits(sbd);
  nbits = std::min({nbits, uint64_t{bitmap.size()} * 8, part_blocks});

  // One pass over the bits, one extent per run of equal bits (split where
  // a run outgrows an extent).  The end of a run is found a word at a
  // time, so a bitmap of long runs costs a step per 64 blocks and one of
  // many short runs no more than its length.
  const uint64_t run_max = udf_extent_max_len(lb_size) / lb_size;
  uint64_t free_blocks = 0;
  try {
    uint64_t b = 0;
    while (b < nbits) {
      bool is_free = udf_bitmap_is_set(bitmap, b);
      uint64_t limit = std::min(nbits, b + run_max);
      uint64_t e = bitmap_run_end(bitmap, b + 1, limit, is_free);
      list->push_back({static_cast<uint32_t>((e - b) * lb_size),
                       static_cast<uint32_t>(b), 0,
                       static_cast<uint8_t>(is_free ? UDF_EXT_FREE
                                                    : UDF_EXT_RECORDED)});
      if (is_free) free_blocks += e - b;
      b = e;
    }
  } catch (const std::bad_alloc&) {
    list->clear();
    return ENOMEM;
  }
  *free_bytes = free_blocks * lb_size;
  if (udf_verbose > 1) print_free_extents(*list, lb_size);
  return 0;
}

int udf_freelist_to_bitmap(udf_alloc_list* list, std::span<uint8_t> sbd,
                           uint32_t lb_size) {
  if (!udf_extent_block_size_ok(lb_size)) return EINVAL;
  udf_merge_extents(list, lb_size);

  std::span<uint8_t> bitmap = udf_sbd_bitmap(sbd);
  uint64_t nbits = std::min<uint64_t>(udf_sbd_num_bits(sbd),
                                      uint64_t{bitmap.size()} * 8);
  uint64_t first = list->empty() ? 0 : list->front().lb_num;

  // Checked before anything is written, so that a list the bitmap cannot
  // hold leaves the bitmap as it was.
  uint64_t end = first;
  for (const udf_allocentry& e : *list) end += e.len / lb_size;
  if (end > nbits) {
    udf_output(0, UDF_ERR,
               "UDF: not enough space writing back space bitmap! HELP!\n");
    return EBADF;
  }

  // Runs are filled a byte at a time between their partial first and last
  // bytes: a partition of millions of blocks is written in microseconds.
  // Every bit lies below `end`, inside the bitmap (checked above).
  uint64_t b = first;
  for (const udf_allocentry& e : *list) {
    bool is_free = e.type == UDF_EXT_FREE;
    uint64_t n = e.len / lb_size;
    for (; n > 0 && b % 8; n--) udf_bitmap_set(bitmap, b++, is_free);
    uint64_t whole = n / 8;
    std::fill_n(bitmap.begin() + static_cast<std::ptrdiff_t>(b / 8), whole,
                static_cast<uint8_t>(is_free ? 0xFF : 0x00));
    b += whole * 8;
    n -= whole * 8;
    for (; n > 0; n--) udf_bitmap_set(bitmap, b++, is_free);
  }
  return 0;
}
