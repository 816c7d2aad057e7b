// Logical-volume sector and descriptor I/O: see udf_logvol_io.h.

#include "udf/volume/udf_logvol_io.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "udf/disc/udf_disc.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"

// The largest descriptor read by logical block, in bytes.  Space bitmaps
// are the biggest (one bit per block: 128 MiB covers 2^30 blocks); a size
// above this comes from a damaged count field.
static constexpr uint64_t UDF_MAX_LOGVOL_DESCRIPTOR_SIZE = 1u << 28;

// The block and sector sizes of log_vol when blocks are whole sectors,
// else false: nothing can be transferred then.
static bool block_geometry(const udf_log_vol* log_vol, uint32_t* lb_size,
                           uint32_t* sector_size) {
  *lb_size = log_vol->lb_size;
  *sector_size = log_vol->sector_size;
  return *sector_size != 0 && *lb_size != 0 && *lb_size % *sector_size == 0;
}

// The translations a write goes through: the mapping's own, and for a
// metadata mapping whose metadata is duplicated also the mirror copy's.
// The list ends at the first null.
using translate_fn = int(const udf_log_vol*, const udf_part_mapping*,
                         const udf_partition*, uint64_t, uint64_t*,
                         uint64_t*);
static std::array<translate_fn*, 2> copies_of(const udf_part_mapping* mapping) {
  bool mirrored = mapping->type == UDF_PART_MAP_META &&
                  mapping->meta_mirror_count.load() != 0;
  return {&udf_translate_vpart_offset,
          mirrored ? &udf_translate_meta_mirror_offset : nullptr};
}

// Where transfers through mapping `vpart_num` of log_vol go: the mapping,
// its partition (which lies on a session) and the block and sector
// sizes.  Returns 0; the error of the partition reference; EFAULT when
// blocks are not whole sectors or the partition has no session.
static int transfer_target(udf_log_vol* log_vol, int vpart_num,
                           udf_part_mapping** mapping,
                           udf_partition** partition, uint32_t* lb_size,
                           uint32_t* sector_size) {
  int err = udf_logvol_vpart_to_partition(log_vol, vpart_num, mapping,
                                          partition);
  if (err) return err;
  if (!block_geometry(log_vol, lb_size, sector_size) || !(*partition)->session)
    return EFAULT;
  return 0;
}

int read_logvol_sector(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                       const char* what, std::span<uint8_t> buffer,
                       uint32_t count, int /*data_class*/) {
  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  uint32_t lb_size, ss;
  int err = transfer_target(log_vol, vpart_num, &mapping, &partition,
                            &lb_size, &ss);
  if (err) return err;
  if (buffer.size() < lb_size) return EINVAL;

  uint64_t offset = static_cast<uint64_t>(lb_num) * lb_size;
  uint64_t wanted = static_cast<uint64_t>(std::max<uint32_t>(count, 1)) * lb_size;
  for (uint32_t pos = 0; pos < lb_size; pos += ss) {
    uint64_t address, contiguous;
    if (udf_translate_vpart_offset(log_vol, mapping, partition, offset,
                                   &address, &contiguous) != 0)
      return EFAULT;
    // Translations of whole-sector offsets in whole-sector blocks land on
    // sector boundaries; anything else would not fit the buffer.
    if (address % ss != 0) return EFAULT;
    uint64_t ahead = (std::min(wanted, contiguous) + ss - 1) / ss;
    uint32_t readahead = static_cast<uint32_t>(
        std::clamp<uint64_t>(ahead, 1, UDF_SESSION_LINE_SECTORS));
    if (udf_read_session_sector(partition->session, address / ss, what,
                                buffer.subspan(pos, ss), readahead) != 0)
      return EFAULT;
    offset += ss;
    // The hint counts what is still wanted from the next sector on.
    wanted -= std::min<uint64_t>(wanted, ss);
  }
  return 0;
}

int read_logvol_run(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                    uint32_t count, const char* what,
                    std::span<uint8_t> buffer, uint32_t* done) {
  *done = 0;
  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  uint32_t lb_size, ss;
  int err = transfer_target(log_vol, vpart_num, &mapping, &partition,
                            &lb_size, &ss);
  if (err) return err;
  const uint64_t total = static_cast<uint64_t>(count) * lb_size;
  if (buffer.size() < total ||
      (count > 0 && static_cast<uint64_t>(lb_num) + count - 1 > UINT32_MAX))
    return EINVAL;

  const uint64_t first = static_cast<uint64_t>(lb_num) * lb_size;
  uint64_t pos = 0;
  while (pos < total) {
    uint64_t address, contiguous;
    if (udf_translate_vpart_offset(log_vol, mapping, partition, first + pos,
                                   &address, &contiguous) != 0 ||
        address % ss != 0) {
      *done = static_cast<uint32_t>(pos / lb_size);
      return EFAULT;
    }
    // Whole sectors only; a translation always leaves at least the sector
    // it lands on.
    uint64_t piece = std::min(total - pos, contiguous / ss * ss);
    piece = std::clamp<uint64_t>(piece, ss, uint64_t{UINT32_MAX} * ss);
    if (udf_read_session_sectors(partition->session, address / ss,
                                 static_cast<uint32_t>(piece / ss), what,
                                 buffer.subspan(static_cast<size_t>(pos),
                                                static_cast<size_t>(piece))) !=
        0)
      break;
    pos += piece;
  }
  if (pos >= total) {
    *done = count;
    return 0;
  }

  // A medium read failed: the rest goes block by block through the read
  // line, as single blocks are read.
  for (uint32_t i = static_cast<uint32_t>(pos / lb_size); i < count; i++) {
    err = read_logvol_sector(
        log_vol, vpart_num, lb_num + i, what,
        buffer.subspan(static_cast<size_t>(i) * lb_size, lb_size), count - i,
        UDF_C_USERDATA);
    if (err) {
      *done = i;
      return err;
    }
  }
  *done = count;
  return 0;
}

int udf_logvol_medium_run(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                          uint32_t count, udf_discinfo** disc,
                          uint64_t* address, uint32_t* blocks) {
  *disc = nullptr;
  *address = 0;
  *blocks = 0;
  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  uint32_t lb_size, ss;
  int err = transfer_target(log_vol, vpart_num, &mapping, &partition,
                            &lb_size, &ss);
  if (err) return err;
  if (count == 0 || static_cast<uint64_t>(lb_num) + count - 1 > UINT32_MAX)
    return EINVAL;
  uint64_t at, contiguous;
  if (udf_translate_vpart_offset(log_vol, mapping, partition,
                                 static_cast<uint64_t>(lb_num) * lb_size, &at,
                                 &contiguous) != 0 ||
      at % ss != 0)
    return EFAULT;
  // Whole blocks only, as far as they lie together.
  const uint64_t together =
      std::min<uint64_t>(count, contiguous / lb_size) * lb_size;
  if (together == 0) return EFAULT;
  const uint32_t sectors = udf_session_sectors_before_line(
      partition->session, at / ss, static_cast<uint32_t>(together / ss));
  const uint32_t n = static_cast<uint32_t>(
      static_cast<uint64_t>(sectors) * ss / lb_size);
  if (n == 0) return ENOENT;
  *disc = partition->session->disc;
  *address = at;
  *blocks = n;
  return 0;
}

int copy_logvol_run_to_fd(udf_log_vol* log_vol, int vpart_num,
                          uint32_t lb_num, uint64_t bytes, int out_fd,
                          uint64_t out_offset, uint64_t* copied) {
  *copied = 0;
  if (!log_vol || log_vol->lb_size == 0) return EINVAL;
  const uint32_t lb_size = log_vol->lb_size;
  if (bytes > 0 &&
      static_cast<uint64_t>(lb_num) + (bytes - 1) / lb_size > UINT32_MAX)
    return EINVAL;
  while (*copied < bytes) {
    // *copied is whole blocks here: every piece but the last is.
    const uint64_t left = bytes - *copied;
    const uint64_t wanted = std::min<uint64_t>((left + lb_size - 1) / lb_size,
                                               UINT32_MAX);
    udf_discinfo* disc = nullptr;
    uint64_t address = 0;
    uint32_t blocks = 0;
    int err = udf_logvol_medium_run(
        log_vol, vpart_num, lb_num + static_cast<uint32_t>(*copied / lb_size),
        static_cast<uint32_t>(wanted), &disc, &address, &blocks);
    if (err == ENOENT) return EBUSY;  // newer sectors in the write line
    if (err) return err;
    const uint64_t ss = static_cast<uint64_t>(disc->sector_size);
    const uint64_t piece =
        std::min(left, static_cast<uint64_t>(blocks) * lb_size);
    uint64_t done = 0;
    err = udf_copy_physical_to_fd(disc, address / ss, piece, out_fd,
                                  out_offset + *copied, &done);
    // Only whole blocks count as copied but at the end: the caller goes
    // on from a block boundary.
    *copied += err ? done / lb_size * lb_size : done;
    if (err) return err;
  }
  return 0;
}

// Re-stamps the FIDs of `block` that follow one another from `start` and
// whose tags end at or before `end`: tag_loc = lb_num, tag checksum redone.
// Returns the number of FIDs re-stamped.  Stops at the first tag that is
// not a FID's, so padding and other data after the last FID stay as
// they are.
static int restamp_fids(std::span<uint8_t> block, uint64_t start, uint64_t end,
                        uint32_t lb_num) {
  end = std::min<uint64_t>(end, block.size());
  int stamped = 0;
  uint64_t pos = start;
  while (pos + UDF_TAG_SIZE <= end) {
    std::span<uint8_t> fid = block.subspan(static_cast<size_t>(pos));
    if (udf_tag_id(fid) != TAGID_FID) break;
    udf_set_tag_loc(fid, lb_num);
    udf_set_tag_checksum(fid);
    stamped++;
    uint64_t size = udf_descriptor_size(fid, static_cast<uint32_t>(block.size()));
    if (size == 0) break;
    pos += size;
  }
  return stamped;
}

// Re-stamps the FIDs of a block about to be written as `data_class`.
static void restamp_block(std::span<uint8_t> block, int data_class,
                          uint32_t lb_num) {
  if (data_class == UDF_C_FIDS) {
    uint32_t offset = 0;
    bool found = false;
    udf_find_fid_tag(block, &offset, static_cast<uint32_t>(block.size()), &found);
    if (found) restamp_fids(block, offset, block.size(), lb_num);
    return;
  }
  if (data_class != UDF_C_NODE) return;

  uint16_t id = udf_tag_id(block);
  if (id != TAGID_FE && id != TAGID_EFE) return;
  udf_icb_tag icb = udf_get_icb_tag(block);
  if (udf_icb_alloc_type(icb.flags) != UDF_ICB_INTERN_ALLOC) return;
  if (icb.file_type != UDF_ICB_FILETYPE_DIRECTORY &&
      icb.file_type != UDF_ICB_FILETYPE_STREAMDIR)
    return;
  bool fe = id == TAGID_FE;
  size_t fixed = fe ? size_t{FE_FIXED_SIZE} : size_t{EFE_FIXED_SIZE};
  size_t info_len_off = fe ? size_t{FE_OFF_INFO_LEN} : size_t{EFE_OFF_INFO_LEN};
  uint64_t start = fixed + static_cast<uint64_t>(udf_fentry_l_ea(block));
  uint64_t length = static_cast<uint32_t>(get_le64(block, info_len_off));
  // The embedded FIDs are covered by the FE's CRC: redo it (the whole
  // block is re-stamped before any of its sectors goes out, so once is
  // enough).
  if (restamp_fids(block, start, start + length, lb_num) > 0)
    udf_set_tag_crc(block);
}

int write_logvol_sector(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                        const char* what, std::span<uint8_t> buffer,
                        int data_class, const udf_wrcallback* callback) {
  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  uint32_t lb_size, ss;
  int err = transfer_target(log_vol, vpart_num, &mapping, &partition,
                            &lb_size, &ss);
  if (err) return err;
  if (buffer.size() < lb_size) return EINVAL;
  std::span<uint8_t> block = buffer.first(lb_size);

  restamp_block(block, data_class, lb_num);

  for (translate_fn* translate : copies_of(mapping)) {
    if (!translate) break;
    uint64_t offset = static_cast<uint64_t>(lb_num) * lb_size;
    for (uint32_t pos = 0; pos < lb_size; pos += ss) {
      uint64_t address, contiguous;
      if (translate(log_vol, mapping, partition, offset, &address,
                    &contiguous) != 0 ||
          address % ss != 0)
        return EFAULT;
      err = udf_write_session_sector(partition->session, address / ss, what,
                                     block.subspan(pos, ss), data_class,
                                     callback);
      if (err) return err;
      offset += ss;
    }
  }
  return 0;
}

int udf_read_logvol_descriptor(udf_log_vol* log_vol, int vpart_num,
                               uint32_t lb_num, const char* what,
                               std::vector<uint8_t>* descriptor) {
  descriptor->clear();
  udf_partition* partition = nullptr;
  int err = udf_logvol_vpart_to_partition(log_vol, vpart_num, nullptr,
                                          &partition);
  if (err) return err;
  uint32_t lb_size, ss;
  if (!block_geometry(log_vol, &lb_size, &ss)) return EFAULT;

  // No descriptor reaches past the end of its partition.
  uint64_t start = static_cast<uint64_t>(lb_num) * lb_size;
  uint64_t room = partition->part_length > start ? partition->part_length - start : 0;
  return udf_read_descriptor_blocks(
      lb_size, std::min(room, UDF_MAX_LOGVOL_DESCRIPTOR_SIZE), lb_num, what,
      [&](uint32_t index, uint32_t readahead, std::span<uint8_t> dest) {
        if (index > UINT32_MAX - lb_num) return EFAULT;
        return read_logvol_sector(log_vol, vpart_num, lb_num + index, what,
                                  dest, readahead, UDF_C_DSCR);
      },
      descriptor);
}

// Prepares a descriptor of `descriptor` for writing in blocks of `block`
// bytes at `loc`: the number of blocks in *n, the written record in
// *record, the data class in *data_class; sets tag_loc, CRC and checksum.
// EINVAL (nothing changed) when the buffer holds no tag, does not reach
// into every block, or its CRC length runs past it.
static int prepare_descriptor(std::span<uint8_t> descriptor, uint32_t block,
                              uint32_t loc, const udf_wrcallback* callback,
                              uint64_t* n, udf_wrcallback* record,
                              int* data_class) {
  if (descriptor.size() < UDF_TAG_SIZE || block == 0) return EINVAL;
  *n = (udf_descriptor_size(descriptor, block) + block - 1) / block;
  if (*n > 0 && (*n - 1) * block >= descriptor.size()) return EINVAL;
  if (UDF_TAG_SIZE + udf_tag_crc_len(descriptor) > descriptor.size())
    return EINVAL;
  *record = callback ? *callback : udf_wrcallback{};
  record->flags |= UDF_WRCALLBACK_FLAG_DESCRIPTOR;
  uint16_t id = udf_tag_id(descriptor);
  *data_class = (id == TAGID_FE || id == TAGID_EFE) ? UDF_C_NODE : UDF_C_DSCR;
  udf_set_tag_loc(descriptor, loc);
  return udf_set_tag_crc(descriptor);
}

// Block i of a descriptor: a view into the caller's buffer when it holds
// the whole block, else a zero-padded copy in `padded`.
static std::span<uint8_t> descriptor_block(std::span<uint8_t> descriptor,
                                           uint64_t i, uint32_t block,
                                           std::vector<uint8_t>* padded) {
  std::span<uint8_t> part = udf_subspan(descriptor, static_cast<size_t>(i * block), block);
  if (part.size() == block) return part;
  padded->assign(block, 0);
  std::copy(part.begin(), part.end(), padded->begin());
  return *padded;
}

int udf_write_logvol_descriptor(udf_log_vol* log_vol, int vpart_num,
                                uint32_t lb_num, const char* what,
                                std::span<uint8_t> descriptor,
                                const udf_wrcallback* callback) {
  uint32_t lb_size, ss;
  if (!block_geometry(log_vol, &lb_size, &ss)) return EFAULT;
  uint64_t n;
  udf_wrcallback record;
  int data_class;
  int err = prepare_descriptor(descriptor, lb_size, lb_num, callback, &n,
                               &record, &data_class);
  if (err) return err;
  if (n > static_cast<uint64_t>(UINT32_MAX) - lb_num) return EFAULT;

  std::vector<uint8_t> padded;
  for (uint64_t i = 0; i < n; i++) {
    std::span<uint8_t> block = descriptor_block(descriptor, i, lb_size, &padded);
    err = write_logvol_sector(log_vol, vpart_num,
                              lb_num + static_cast<uint32_t>(i), what, block,
                              data_class, &record);
    if (err) return err;
  }
  return 0;
}

int udf_write_partition_descriptor(udf_partition* partition, uint32_t lb_num,
                                   const char* what,
                                   std::span<uint8_t> descriptor,
                                   const udf_wrcallback* callback) {
  udf_session* session = partition->session;
  if (!session || !session->disc || session->disc->sector_size <= 0)
    return EFAULT;
  uint32_t ss = static_cast<uint32_t>(session->disc->sector_size);
  uint64_t part_start = get_le32(partition->pd, PD_OFF_START);
  uint64_t part_sectors = get_le32(partition->pd, PD_OFF_LENGTH);

  uint64_t n;
  udf_wrcallback record;
  int data_class;
  if (descriptor.size() >= UDF_TAG_SIZE) {
    // Refuse before the descriptor is changed.
    uint64_t sectors = (udf_descriptor_size(descriptor, ss) + ss - 1) / ss;
    if (lb_num + sectors > part_sectors) return EFAULT;
  }
  int err = prepare_descriptor(descriptor, ss, lb_num, callback, &n, &record,
                               &data_class);
  if (err) return err;

  std::vector<uint8_t> padded;
  for (uint64_t i = 0; i < n; i++) {
    std::span<uint8_t> block = descriptor_block(descriptor, i, ss, &padded);
    err = udf_write_session_sector(session, part_start + lb_num + i, what,
                                   block, data_class, &record);
    if (err) return err;
  }
  return 0;
}

int udf_sync_logvol_caches(udf_log_vol* log_vol) {
  udf_volumeset* set =
      log_vol->primary ? log_vol->primary->volumeset : nullptr;
  if (!set) return 0;
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m; m = m->next.get()) {
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get()) {
      if (get_le16(p->pd, PD_OFF_PART_NUM) == m->part_num && p->session)
        udf_sync_session_cache(p->session);
    }
  }
  return 0;
}

int write_logvol_sectors(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                         uint32_t count, const char* what,
                         std::span<const uint8_t> buffer, int data_class,
                         const udf_wrcallback* callback) {
  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  uint32_t lb_size, ss;
  int err = transfer_target(log_vol, vpart_num, &mapping, &partition,
                            &lb_size, &ss);
  if (err) return err;
  if (count == 0) return 0;
  if (count - 1 > UINT32_MAX - lb_num) return EINVAL;
  const uint64_t bytes = static_cast<uint64_t>(count) * lb_size;
  if (buffer.size() < bytes) return EINVAL;

  for (translate_fn* translate : copies_of(mapping)) {
    if (!translate) break;
    uint64_t offset = static_cast<uint64_t>(lb_num) * lb_size;
    uint64_t done = 0;
    while (done < bytes) {
      uint64_t address, contiguous;
      if (translate(log_vol, mapping, partition, offset, &address,
                    &contiguous) != 0 ||
          address % ss != 0)
        return EFAULT;
      // Whole sectors that follow one another, at least the one translated.
      uint64_t piece =
          std::min({bytes - done, contiguous, uint64_t{1} << 30}) / ss * ss;
      if (piece == 0) piece = ss;
      err = udf_write_session_sectors(
          partition->session, address / ss, static_cast<uint32_t>(piece / ss),
          what, buffer.subspan(static_cast<size_t>(done), piece), data_class,
          callback);
      if (err) return err;
      offset += piece;
      done += piece;
    }
  }
  return 0;
}
