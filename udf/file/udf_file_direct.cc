// File data: runs of whole blocks written straight from the writer's
// memory to the medium; see udf_file_write.h.
#include "udf/file/udf_file_write_internal.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <span>
#include <vector>

#include "udf/cache/udf_bufcache.h"
#include "udf/disc/udf_data_class.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"

namespace {

// Moves the start of the recorded extent `run` into the extent before it
// while that one is recorded, ends where `run` begins on the medium and
// is shorter than the longest extent: a stream written run by run then
// fills every extent to the limit, as one written block by block does
// (udf_merge_extents joins two extents only when their sum fits).
// REQUIRES: the node's alloc_mutex held; `run` is in `list`.
void fill_previous_extent(udf_alloc_list* list, udf_alloc_list::iterator run,
                          uint32_t B) {
  if (run == list->begin()) return;
  udf_allocentry& prev = *std::prev(run);
  const uint32_t longest = UDF_EXT_LEN_MASK / B * B;
  if (prev.type != UDF_EXT_RECORDED || prev.vpart_num != run->vpart_num ||
      prev.len % B != 0 || prev.len >= longest ||
      uint64_t{prev.lb_num} * B + prev.len != uint64_t{run->lb_num} * B)
    return;
  uint32_t take = std::min(longest - prev.len, run->len / B * B);
  prev.len += take;
  run->len -= take;
  run->lb_num += take / B;
}

}  // namespace

uint32_t udf_file_direct_run_blocks(udf_node* node, udf_uio* uio,
                                    uint32_t block, uint32_t B,
                                    uint32_t* tail) {
  *tail = 0;
  if (udf_bufcache_kind(node) != UDF_BUF_DATA) return 0;
  {
    udf_node_alloc_guard alloc(node);
    if (node->alloc_type == UDF_ICB_INTERN_ALLOC) return 0;
  }
  // A drive that takes only whole packets gets them from the session's
  // write line, which the writeback fills in order: writing around it
  // would only turn every run into packets read and written again.  A
  // sequential disc places blocks through its VAT, which the writeback
  // answers for.
  const udf_log_vol* lv = node->log_vol;
  const udf_session* session = lv->primary ? lv->primary->session : nullptr;
  if (!session || !session->disc || session->disc->strict_overwrite ||
      session->disc->sequential)
    return 0;
  while (uio->uio_iovcnt > 0 && uio->uio_iov->iov_len == 0) {
    uio->uio_iov++;
    uio->uio_iovcnt--;
  }
  if (uio->uio_iovcnt <= 0 ||
      reinterpret_cast<uintptr_t>(uio->uio_iov->iov_base) % 4 != 0)
    return 0;
  uint64_t bytes = std::min<uint64_t>(
      {uio->uio_iov->iov_len, uio->uio_resid, DIRECT_RUN_MAX_BYTES});
  uint64_t n = std::min<uint64_t>(bytes / B, uint64_t{UINT32_MAX} - block + 1);
  if (n * B < DIRECT_RUN_MIN_BYTES) return 0;
  // The end of the file in the block after the whole ones, held by the
  // same segment: the bytes after it in that block are zeros.
  const uint64_t rest = uio->uio_resid - n * B;
  uint32_t end_bytes = 0;
  if (rest > 0 && rest < B && uio->uio_iov->iov_len >= uio->uio_resid &&
      uio->uio_offset + uio->uio_resid == node->attr.size &&
      n < uint64_t{UINT32_MAX} - block + 1)
    end_bytes = static_cast<uint32_t>(rest);
  const uint64_t whole = n;
  if (end_bytes) n++;
  bool has_bufs;
  {
    udf_node_buf_guard buf_lock(node);
    has_bufs = node->bufs != nullptr;
  }
  if (has_bufs) {
    for (uint64_t i = 0; i < n; i++) {
      udf_buf* there = nullptr;
      udf_bufcache_lookup_buf(node, static_cast<uint32_t>(block + i), &there);
      if (there) {
        n = i;
        break;
      }
    }
    if (n * B < DIRECT_RUN_MIN_BYTES) return 0;
  }
  // The file's bytes in those blocks: the range never reaches past the
  // file's end, which the extents end at.
  const bool with_end = n > whole;
  const uint64_t range = std::min(n, whole) * B + (with_end ? end_bytes : 0);
  uint64_t free_bytes = 0;
  {
    udf_node_alloc_guard alloc(node);
    udf_alloc_list::iterator first, last;
    if (udf_split_extent_range(&node->extents, B, uint64_t{block} * B, range,
                               &first, &last) == 0) {
      for (auto it = first; it != last && it->type == UDF_EXT_FREE; ++it)
        free_bytes += it->len;
    }
  }
  if (with_end && free_bytes == range)
    *tail = end_bytes;
  else
    n = std::min({n, whole, free_bytes / B});
  return n * B < DIRECT_RUN_MIN_BYTES ? 0 : static_cast<uint32_t>(n);
}

int udf_file_write_direct_run(udf_node* node, udf_uio* uio, uint32_t block,
                              uint32_t run, uint32_t tail, bool* direct_ok) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  // The run is placed at once, so the descriptors it may need are asked
  // for with it (buffered blocks have theirs kept while they wait).
  if (!udf_space_available(
          lv, UDF_ALLOC_KIND_DATA,
          (uint64_t{run} + udf_aed_reserve_blocks(B, run)) * B)) {
    *direct_ok = false;
    return 0;
  }
  // Allocated under bufcache_lock, as the writeback allocates: the
  // volume's allocation cursors are not locked otherwise.
  uint16_t vpart = 0;
  uint32_t lb = 0, got = 0;
  if (udf_allocate_buf_lbs(node, run, &vpart, &lb, &got) != 0 || got == 0) {
    *direct_ok = false;
    return 0;
  }
  const uint64_t start = uint64_t{block} * B;
  const bool with_end = tail != 0 && got == run;
  const uint32_t whole = with_end ? got - 1 : got;
  // The file's bytes in the blocks taken.
  const uint64_t len = uint64_t{whole} * B + (with_end ? tail : 0);
  const uint8_t* from = static_cast<const uint8_t*>(uio->uio_iov->iov_base);
  std::vector<uint8_t> end_block;
  if (with_end) {
    try {
      end_block.assign(B, 0);
    } catch (const std::bad_alloc&) {
      udf_release_lbs(lv, vpart, lb, uint64_t{got} * B);
      return ENOMEM;
    }
    std::copy_n(from + uint64_t{whole} * B, tail, end_block.begin());
  }

  const udf_wrcallback cb = udf_logvol_wrcallback(lv);
  int error = 0;
  {
    udf_bufcache_unlocked unlocked(node);
    if (whole > 0)
      error = write_logvol_sectors(
          lv, vpart, lb, whole, "File contents",
          std::span<const uint8_t>(from,
                                   static_cast<size_t>(uint64_t{whole} * B)),
          UDF_C_USERDATA, &cb);
    if (!error && with_end)
      error = write_logvol_sectors(lv, vpart, lb + whole, 1, "File contents",
                                   end_block, UDF_C_USERDATA, &cb);
  }

  if (!error) {
    // Only this thread makes buffers or places blocks of these file
    // blocks, so the range is still free; the writeback may have split or
    // merged the list meanwhile, so it is looked up afresh.
    udf_node_alloc_guard alloc(node);
    udf_alloc_list::iterator first, last;
    error = udf_split_extent_range(&node->extents, B, start, len, &first,
                                   &last);
    if (!error && first == last) error = EIO;
    if (!error) {
      first->len = static_cast<uint32_t>(len);
      node->extents.erase(std::next(first), last);
      first->lb_num = lb;
      first->vpart_num = vpart;
      first->type = UDF_EXT_RECORDED;
      fill_previous_extent(&node->extents, first, B);
      udf_merge_extents(&node->extents, B);
      // As at writeback: the descriptors that record the run take their
      // room now; a failure is the node writeout's to report.
      (void)udf_node_claim_aed_locations(node);
    }
  }
  if (error) {
    udf_release_lbs(lv, vpart, lb, uint64_t{got} * B);
    return error;
  }
  udf_uio_skip(uio, len);
  return 0;
}
