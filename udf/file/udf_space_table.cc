// Space tables: see udf_space_table.h.
#include "udf/file/udf_space_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_free_space.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

// Holds a partition's partition_space_mutex and keeps its description.
using space_lock = udf_partition_space_guard;

// Reads the table's entry and follows its AEDs, collecting the extents it
// lists and the AED blocks.  Returns 0 or the error (reported by the
// caller).
int read_table(udf_log_vol* lv, int vpart, uint32_t lb, const char* what,
               std::vector<uint8_t>* use, std::vector<udf_ad>* extents,
               std::vector<uint32_t>* aeds) {
  int error = udf_read_logvol_descriptor(lv, vpart, lb, what, use);
  if (!error) error = udf_check_tag_id(*use, TAGID_USE);
  if (error) return error;
  int type = udf_icb_alloc_type(udf_get_icb_tag(*use).flags);
  // Only short and long descriptors can list extents here; any other allocation type is refused
  // before the area is parsed.
  if (type != UDF_ICB_SHORT_ALLOC && type != UDF_ICB_LONG_ALLOC)
    return EINVAL;

  std::vector<uint8_t> aed;
  std::span<const uint8_t> area = udf_use_ads(*use);
  // Starts with the entry's own block, so a chain leading back to the entry is caught as a loop
  // like one leading back to an AED.
  std::set<uint32_t> chain{lb};
  for (int n = 0;; n++) {
    udf_ad_cursor cur;
    udf_ad_cursor_init(&cur, area, type, static_cast<uint16_t>(vpart));
    udf_ad ad;
    bool more = false;
    while (udf_ad_next(&cur, &ad) == 0) {
      // A continuation ends this descriptor's list, and anything recorded behind it is ignored. ad
      // keeps the continuation's location for the code after the loop.
      if (ad.type == UDF_EXT_REDIRECT) {
        more = true;
        break;
      }
      // Extents of another partition are no free space of this one.
      if (ad.len != 0 && ad.part == vpart) extents->push_back(ad);
    }
    if (!more) return 0;
    if (n >= UDF_NODE_MAX_DESCRIPTORS || ad.part != vpart ||
        !chain.insert(ad.lb_num).second)
      return EIO;  // a loop, or a chain beyond any table's
    error = udf_read_logvol_descriptor(lv, vpart, ad.lb_num, what, &aed);
    if (!error) error = udf_check_tag_id(aed, TAGID_AED);
    if (error) return error;
    aeds->push_back(ad.lb_num);
    // area is a view into aed, so it must be taken again after each read into that buffer.
    area = udf_aed_ads(aed);
  }
}

// The free extents of `list`, in whole blocks, none longer than an
// extent may be.
std::vector<udf_ad> free_extents(const udf_alloc_list& list, uint32_t B) {
  std::vector<udf_ad> out;
  // The largest whole number of blocks whose byte length fits the length field. With 30 length
  // bits and 2048-byte blocks that is 524287 blocks, or 1073739776 bytes.
  const uint64_t max = UDF_EXT_LEN_MASK / B * B;
  // Positions come from adding up the lengths, not from the entries' block numbers. The list must
  // therefore cover the partition from block 0 without gaps, used runs included, as
  // udf_extents_to_freelist builds it.
  uint64_t pos = 0;
  for (const udf_allocentry& e : list) {
    uint64_t here = pos;
    pos += e.len;
    if (e.type != UDF_EXT_FREE) continue;
    // A tail shorter than a block is dropped: a free run of five blocks and 100 bytes gives an
    // extent of five blocks.
    for (uint64_t at = here; at + B <= here + e.len;) {
      uint64_t len = std::min(max, (here + e.len - at) / B * B);
      udf_ad ad;
      ad.len = static_cast<uint32_t>(len);
      ad.lb_num = static_cast<uint32_t>(at / B);
      ad.type = UDF_EXT_ALLOCATED;
      out.push_back(ad);
      at += len;
    }
  }
  return out;
}

// AEDs a table of `extents` needs: none while the entry holds them all;
// else the entry and every AED but the last give their last descriptor
// to the continuation.
size_t aeds_needed(size_t extents, size_t in_entry, size_t in_aed) {
  if (extents <= in_entry) return 0;
  // An entry without room for a continuation, or an AED that could hold nothing besides one,
  // cannot form a chain. With in_aed of 1 the loop below would never get smaller.
  if (in_entry < 1 || in_aed < 2) return SIZE_MAX;
  // With room for 10 in the entry and 20 in an AED, 30 extents leave 30 - 9 = 21. That is more
  // than 20, so the first AED takes 19 and a second holds the last 2: the result is 2.
  size_t left = extents - (in_entry - 1);
  size_t n = 1;
  while (left > in_aed) {
    left -= in_aed - 1;
    n++;
  }
  return n;
}

// Takes the first free block of the partition's list for an AED of the
// table; false when none is free.
// REQUIRES: partition_space_mutex held.
bool take_block(udf_log_vol* lv, udf_partition* p, uint32_t* lb)
    REQUIRES(p->partition_space_mutex) {
  const uint32_t B = lv->lb_size;
  uint64_t pos = 0;
  for (const udf_allocentry& e : p->unalloc_space_list) {
    if (e.type == UDF_EXT_FREE && e.len >= B && pos % B == 0) {
      // Marking may split the entry being visited, so both outcomes return at once and the loop
      // never goes on over a changed list.
      if (udf_mark_extent_range(&p->unalloc_space_list, B, pos, B,
                                UDF_EXT_RECORDED, nullptr, nullptr))
        return false;
      *lb = static_cast<uint32_t>(pos / B);
      p->unalloc_space = p->unalloc_space > B ? p->unalloc_space - B : 0;
      uint64_t old = lv->free_space.load();
      // The volume's total is shared by its partitions while only this partition's lock is held,
      // hence the atomic update. A failed exchange reloads old, so the clamp at zero is worked out
      // again.
      while (!lv->free_space.compare_exchange_weak(old, old > B ? old - B : 0)) {
      }
      return true;
    }
    pos += e.len;
  }
  return false;
}

// A new entry or AED of `size` bytes, its tag and CRC length set.
std::vector<uint8_t> new_descriptor(uint16_t id, uint16_t version,
                                    uint16_t serial, size_t size) {
  std::vector<uint8_t> d(size, 0);
  udf_init_tag(d, id, version, serial);
  // The CRC length covers everything behind the tag, so size must already be the descriptor's
  // final length.
  udf_set_tag_crc_len(d, static_cast<uint16_t>(size - UDF_TAG_SIZE));
  return d;
}

}  // namespace

int udf_extents_to_freelist(udf_alloc_list* list,
                            std::vector<udf_ad> extents, uint32_t B,
                            uint64_t part_blocks, uint64_t* free_bytes) {
  list->clear();
  *free_bytes = 0;
  // A block larger than the longest extent would make run_max zero, and emit would then never
  // advance.
  if (B == 0 || B > UDF_EXT_LEN_MASK) return EINVAL;
  // Block numbers have 32 bits; the clip keeps emit's casts from cutting one off.
  part_blocks = std::min<uint64_t>(part_blocks, uint64_t{UINT32_MAX} + 1);
  std::sort(extents.begin(), extents.end(),
            [](const udf_ad& a, const udf_ad& b) { return a.lb_num < b.lb_num; });
  const uint64_t run_max = UDF_EXT_LEN_MASK / B;
  try {
    // Appends blocks [from, to) as runs no longer than an extent may be; an empty range adds
    // nothing.
    auto emit = [&](uint64_t from, uint64_t to, uint8_t type) {
      while (from < to) {
        uint64_t n = std::min(run_max, to - from);
        list->push_back({static_cast<uint32_t>(n * B),
                         static_cast<uint32_t>(from), 0, type});
        from += n;
      }
    };
    uint64_t at = 0, free_blocks = 0;
    for (const udf_ad& e : extents) {
      // at is the first block not yet described, so an overlap counts once. Free extents of blocks
      // 10-14 and 12-17 give used 0-9, free 10-14, then free 15-17: 8 free blocks, not 11.
      uint64_t first = std::max<uint64_t>(e.lb_num, at);
      uint64_t end = std::min<uint64_t>(
          part_blocks, uint64_t{e.lb_num} + (uint64_t{e.len} + B - 1) / B);
      // Drops an extent that is empty, lies wholly inside earlier ones or starts beyond the
      // partition; at stays where it is.
      if (first >= end) continue;
      emit(at, first, UDF_EXT_RECORDED);
      emit(first, end, UDF_EXT_FREE);
      free_blocks += end - first;
      at = end;
    }
    // The used tail is listed as well, because free_extents and take_block find blocks by summing
    // lengths.
    emit(at, part_blocks, UDF_EXT_RECORDED);
    udf_merge_extents(list, B);
    *free_bytes = free_blocks * B;
  } catch (const std::bad_alloc&) {
    list->clear();
    return ENOMEM;
  }
  return 0;
}

int udf_load_space_table(udf_log_vol* lv, int vpart, udf_partition* p,
                         const udf_ad& ad, bool freed) {
  const char* what = freed ? "Freed space table" : "Unallocated space table";
  std::vector<uint8_t> use;
  std::vector<udf_ad> extents;
  std::vector<uint32_t> aeds;
  // Everything is read into locals and moved into the partition only once it has all succeeded, so
  // a table that fails leaves the partition's lists and kept entry alone.
  int error = read_table(lv, vpart, ad.lb_num, what, &use, &extents, &aeds);
  uint64_t bytes = 0;
  udf_alloc_list list;
  if (!error) {
    if (udf_verbose > 2) {
      udf_output(3, UDF_OUT,
                 freed ? "\tFreed space table\n" : "\tUnalloced space table\n");
      udf_dump_descriptor(use);
    }
    // part_length is in bytes. A zero block size gives zero blocks here and is then refused with
    // EINVAL by udf_extents_to_freelist.
    uint64_t part_blocks = lv->lb_size ? p->part_length / lv->lb_size : 0;
    error = udf_extents_to_freelist(&list, std::move(extents), lv->lb_size,
                                    part_blocks, &bytes);
  }
  if (error) {
    udf_output(0, UDF_ERR,
               freed ? "While reading in freed space table : %s\n"
                     : "While reading in unallocated space table : %s\n",
               strerror(error));
    // Announced only on the change to read-only, so a second unreadable table does not repeat it.
    if (lv->writable)
      udf_output(
          0, UDF_OUT,
          "\t\t\t*** marked read-only due to unreadable space table ***\n");
    lv->writable = false;
    for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
         mp = mp->logvol_next.get())
      mp->writable = false;
    return error;
  }
  udf_output(2, UDF_OUT,
             freed ? "\t\tPhysical partition's freed space : %llu\n"
                   : "\t\tPhysical partition's unallocated space : %llu\n",
             static_cast<unsigned long long>(bytes));
  space_lock lock(p);
  (freed ? p->freed_space_list : p->unalloc_space_list) = std::move(list);
  (freed ? p->freed_space : p->unalloc_space) = bytes;
  (freed ? p->freed_space_table : p->unalloc_space_table) = std::move(use);
  (freed ? p->freed_table_aeds : p->unalloc_table_aeds) = std::move(aeds);
  return 0;
}

void udf_adopt_freed_space(udf_partition* p) {
  // A single unallocated table or bitmap is enough to leave the partition as it is, even if it
  // lists nothing free.
  if (udf_pd_space(p->pd, PD_OFF_UNALLOC_TABLE).len ||
      udf_pd_space(p->pd, PD_OFF_UNALLOC_BITMAP).len)
    return;
  if (!udf_pd_space(p->pd, PD_OFF_FREED_TABLE).len &&
      !udf_pd_space(p->pd, PD_OFF_FREED_BITMAP).len)
    return;
  space_lock lock(p);
  p->unalloc_space_list = std::move(p->freed_space_list);
  // A moved-from list has no guaranteed contents, so it is emptied explicitly.
  p->freed_space_list.clear();
  p->unalloc_space = p->freed_space;
  p->freed_space = 0;
  p->free_space_is_freed = true;
}

int udf_write_space_table(udf_log_vol* lv, int vpart, udf_partition* p,
                          const udf_ad& ad, bool freed) {
  // Freed space that was not adopted has not changed, so its table stands. When it was adopted,
  // the space sits in unalloc_space_list, which is why that list is the one written in both cases.
  if (freed && !p->free_space_is_freed) return 0;
  const uint32_t B = lv->lb_size;
  if (B < UDF_TAG_SIZE * 4) return EINVAL;
  std::vector<uint8_t>& kept =
      freed ? p->freed_space_table : p->unalloc_space_table;
  std::vector<uint32_t>& chain =
      freed ? p->freed_table_aeds : p->unalloc_table_aeds;

  // The new table keeps the descriptor form, version and serial of the entry read at mount.
  // Without one it uses short descriptors, the partition descriptor's version and serial 1.
  int type = kept.empty() ? UDF_ICB_SHORT_ALLOC
                          : udf_icb_alloc_type(udf_get_icb_tag(kept).flags);
  if (type != UDF_ICB_LONG_ALLOC) type = UDF_ICB_SHORT_ALLOC;
  const size_t adsz = udf_ad_size(type);
  // With 2048-byte blocks and 8-byte short descriptors the entry holds (2048 - 40) / 8 = 251 and
  // an AED (2048 - 24) / 8 = 253.
  const size_t in_entry = (B - USE_FIXED_SIZE) / adsz;
  const size_t in_aed = (B - AED_FIXED_SIZE) / adsz;
  const uint16_t version =
      kept.empty() ? udf_tag_version(p->pd) : udf_tag_version(kept);
  const uint16_t serial = kept.empty() ? 1 : udf_tag_serial(kept);

  std::vector<udf_ad> extents;
  {
    space_lock lock(p);
    // Joining neighbours first keeps the extent count, and with it the number of AEDs, down.
    udf_merge_extents(&p->unalloc_space_list, B);
    // Each block taken for an AED may split a free extent: recount until
    // the chain is long enough (it only grows, so this ends).
    for (;;) {
      // Taken anew on each pass: a block just given to an AED is no longer free and must not be
      // listed.
      extents = free_extents(p->unalloc_space_list, B);
      size_t need = aeds_needed(extents.size(), in_entry, in_aed);
      if (need <= chain.size()) break;
      uint32_t lb = 0;
      if (need == SIZE_MAX || !take_block(lv, p, &lb)) {
        udf_output(0, UDF_ERR,
                   "UDF: no block free for the space table's "
                   "allocation extent descriptors\n");
        return ENOSPC;
      }
      // chain is the partition's own vector, so a block taken here stays with the table for the
      // next sync even if this one fails later.
      chain.push_back(lb);
    }
  }

  // The entry, then each AED, filled in order; each but the last ends in
  // the continuation to the next.  AEDs the table no longer needs stay
  // in the chain, empty, so that no block of it changes hands.
  std::vector<std::vector<uint8_t>> descs;
  size_t next = 0;
  for (size_t d = 0; d <= chain.size(); d++) {
    const bool entry = d == 0;
    const size_t room = entry ? in_entry : in_aed;
    const bool last = d == chain.size();
    // Every descriptor but the last keeps one slot for its continuation. In the 2048-byte case 300
    // extents put 250 in the entry and 50 in one AED; further AEDs take 0.
    size_t take = std::min(extents.size() - next, last ? room : room - 1);
    size_t l_ad = (take + (last ? 0 : 1)) * adsz;
    size_t fixed = entry ? size_t{USE_FIXED_SIZE} : size_t{AED_FIXED_SIZE};
    std::vector<uint8_t> desc = new_descriptor(
        entry ? TAGID_USE : TAGID_AED, version, serial, fixed + l_ad);
    std::span<uint8_t> s(desc);
    if (entry) {
      udf_icb_tag icb;
      icb.strategy_type = UDF_ICB_STRATEGY_4;
      icb.max_entries = 1;
      icb.file_type = UDF_ICB_FILETYPE_UNALLOC_SPACE;
      icb.flags = static_cast<uint16_t>(type);
      udf_put_icb_tag(s, icb);
      put_le32(s, USE_OFF_L_AD, static_cast<uint32_t>(l_ad));
    } else {
      put_le32(s, AED_OFF_PREV_AED, 0);
      put_le32(s, AED_OFF_L_AD, static_cast<uint32_t>(l_ad));
    }
    std::span<uint8_t> area = s.subspan(fixed);
    size_t off = 0;
    for (size_t i = 0; i < take; i++, next++) {
      udf_ad e = extents[next];
      // free_extents leaves the partition unset, and long descriptors record it.
      e.part = static_cast<uint16_t>(vpart);
      off += udf_put_alloc_desc(area, off, type, e);
    }
    if (!last) {
      udf_ad cont;
      cont.len = B;
      cont.type = UDF_EXT_REDIRECT;
      // Descriptor d itself lies at chain[d - 1], or at the table's place for the entry, so
      // chain[d] is the block of the one after it.
      cont.lb_num = chain[d];
      cont.part = static_cast<uint16_t>(vpart);
      // udf_put_alloc_desc records what a file's extents need; the
      // continuation is written as it is.
      std::span<uint8_t> at = area.subspan(off, adsz);
      put_le32(at, 0, udf_ad_length_word(cont));
      put_le32(at, 4, cont.lb_num);
      if (type == UDF_ICB_LONG_ALLOC) put_le16(at, 8, cont.part);
    }
    descs.push_back(std::move(desc));
  }

  udf_wrcallback record = udf_logvol_wrcallback(lv);
  record.function = udf_space_table_written;
  const char* what = freed ? "Freed space table" : "Unallocated space table";
  // The AEDs before the entry that leads to them.
  for (size_t d = descs.size(); d-- > 0;) {
    uint32_t lb = d == 0 ? ad.lb_num : chain[d - 1];
    int error =
        udf_write_logvol_descriptor(lv, vpart, lb, what, descs[d], &record);
    if (error) return error;
  }
  // Replaced only after every write has returned without error; the next sync takes its descriptor
  // form, version and serial from here.
  kept = std::move(descs[0]);
  return 0;
}
