// File data: the uio transfers and the read side of the buffer-cache path.
#include "udf/file/udf_file.h"
#include "platform/output.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "udf/disc/udf_data_class.h"
#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "udf/cache/udf_bufcache.h"

int udf_uiomove(void* mem, size_t n, udf_uio* uio) {
  uint8_t* p = static_cast<uint8_t*>(mem);
  while (n > 0 && uio->uio_resid > 0 && uio->uio_iovcnt > 0) {
    udf_iovec* iov = uio->uio_iov;
    if (iov->iov_len == 0) {
      uio->uio_iov++;
      uio->uio_iovcnt--;
      continue;
    }
    size_t cnt = std::min(n, iov->iov_len);
    if (cnt > uio->uio_resid) cnt = static_cast<size_t>(uio->uio_resid);
    uint8_t* seg = static_cast<uint8_t*>(iov->iov_base);
    if (uio->uio_rw == UDF_UIO_READ)
      memcpy(seg, p, cnt);
    else
      memcpy(p, seg, cnt);
    iov->iov_base = seg + cnt;
    iov->iov_len -= cnt;
    uio->uio_resid -= cnt;
    uio->uio_offset += cnt;
    p += cnt;
    n -= cnt;
  }
  return 0;
}

namespace {

// The extent of node holding byte `byte` of the file, copied into *ext
// with its first byte's position in *start; false when the extents end
// before it.
// REQUIRES: the node's alloc_mutex held.
bool extent_at(const udf_node* node, uint64_t byte, udf_allocentry* ext,
               uint64_t* start) REQUIRES(node->alloc_mutex) {
  uint64_t pos = 0;
  for (const udf_allocentry& e : node->extents) {
    if (pos + e.len > byte) {
      *ext = e;
      *start = pos;
      return true;
    }
    pos += e.len;
  }
  return false;
}

}  // namespace

void udf_uio_skip(udf_uio* uio, uint64_t n) {
  udf_iovec* iov = uio->uio_iov;
  iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
  iov->iov_len -= static_cast<size_t>(n);
  uio->uio_resid -= n;
  uio->uio_offset += n;
}

int udf_read_file_block(udf_node* node, const char* what, uint32_t file_block,
                        int data_class, udf_buf** out) {
  *out = nullptr;
  if (!node || !node->log_vol) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  udf_buf* buf = nullptr;
  int error = udf_bufcache_get_buf(node, &buf);
  if (error) return error;
  auto drop = [&](int e) REQUIRES(udf_bufcache_mutex()) {
    udf_bufcache_free_buf(buf);
    return e;
  };

  udf_node_alloc_guard alloc(node);
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    // Embedded data is block 0 and nothing else: another block number
    // lies beyond the data (and must not give a second buffer of
    // block 0).
    if (file_block != 0) {
      alloc.unlock();
      return drop(EIO);
    }
    uint32_t n = std::min<uint32_t>(
        {node->embedded_length, B,
         static_cast<uint32_t>(node->embedded_data.size())});
    std::copy(node->embedded_data.begin(), node->embedded_data.begin() + n,
              buf->data.begin());
    buf->file_block = 0;
    buf->valid = n;
    alloc.unlock();
    udf_node_buf_guard buf_lock(node);
    udf_bufcache_attach_buf(node, buf);
    *out = buf;
    return 0;
  }

  const uint64_t block_pos = static_cast<uint64_t>(file_block) * B;
  uint64_t pos = 0;
  udf_allocentry ext;
  const bool found = extent_at(node, block_pos, &ext, &pos);
  alloc.unlock();
  if (!found) return drop(EIO);

  const uint64_t ext_end = pos + ext.len;
  buf->file_block = file_block;
  buf->valid = static_cast<uint32_t>(std::min<uint64_t>(B, ext_end - block_pos));
  switch (ext.type) {
    case UDF_EXT_ALLOCATED:
    case UDF_EXT_FREE:
      break;  // not recorded: reads as zeros
    case UDF_EXT_RECORDED: {
      uint64_t lb = ext.lb_num + (block_pos - pos) / B;
      uint64_t left = (ext_end - block_pos + B - 1) / B;
      if (lb > UINT32_MAX) return drop(EIO);
      error = read_logvol_sector(lv, ext.vpart_num, static_cast<uint32_t>(lb),
                                 what, buf->data,
                                 static_cast<uint32_t>(left), data_class);
      if (error) {
        udf_output(0, UDF_ERR, "\tgot error from read_logvol_sector : %s\n",
                   strerror(error));
        return drop(error);
      }
      break;
    }
    default:
      udf_output(0, UDF_ERR, "Got an redirect flag, can't happen\n");
      return drop(EIO);
  }
  udf_node_buf_guard buf_lock(node);
  udf_bufcache_attach_buf(node, buf);
  *out = buf;
  return 0;
}

namespace {

// The most bytes one direct run moves.  The session's lock is held across
// its medium read, and the writeback thread may be waiting for it.
constexpr uint64_t DIRECT_RUN_BYTES = uint64_t{1} << 20;

// True when the uio, at a block boundary, asks for at least one whole
// block of file contents and its current segment can take it directly:
// the physical reader fills only memory on a 4-byte boundary.
bool direct_run_possible(const udf_uio* uio, int data_class, uint32_t B) {
  if (data_class != UDF_C_USERDATA || uio->uio_offset % B != 0 ||
      uio->uio_resid < B || uio->uio_iovcnt <= 0)
    return false;
  const udf_iovec* iov = uio->uio_iov;
  return iov->iov_len >= B &&
         reinterpret_cast<uintptr_t>(iov->iov_base) % 4 == 0;
}

// The run of file data from file block `block` on that can move without
// buffers: bytes of the one extent holding that block, from the block's
// start, in blocks the node has no buffer for (a buffer may be newer than
// the medium; the run ends before the first cached block), at most `max`
// bytes.  Whole blocks but where the extent ends inside the last one.
// *ext gets the extent and, for a recorded one, *lb the run's first block
// on the medium.  0 when the first block is cached, lies beyond the
// extents, the node is embedded, or the extent is of another type than
// recorded or not recorded.
// REQUIRES: no lock held; block fits 32 bits.  Only this thread makes
// buffers of the node: a block found without one stays so while it is
// moved.
uint64_t uncached_run(udf_node* node, uint64_t block, uint64_t max,
                      udf_allocentry* ext, uint64_t* lb) {
  const uint32_t B = node->log_vol->lb_size;
  *lb = 0;
  udf_bufcache_guard lock(node);
  udf_buf* cached = nullptr;
  udf_bufcache_lookup_buf(node, static_cast<uint32_t>(block), &cached);
  if (cached) return 0;
  const uint64_t block_pos = block * B;
  uint64_t pos = 0;
  bool found;
  {
    udf_node_alloc_guard alloc(node);
    found = node->alloc_type != UDF_ICB_INTERN_ALLOC &&
            extent_at(node, block_pos, ext, &pos);
  }
  if (!found) return 0;
  uint64_t bytes = std::min(max, pos + ext->len - block_pos);
  uint64_t n = std::min<uint64_t>((bytes + B - 1) / B,
                                  uint64_t{UINT32_MAX} - block + 1);
  switch (ext->type) {
    case UDF_EXT_RECORDED:
      *lb = ext->lb_num + (block_pos - pos) / B;
      n = *lb > UINT32_MAX ? 0 : std::min<uint64_t>(n, UINT32_MAX - *lb + 1);
      break;
    case UDF_EXT_ALLOCATED:
    case UDF_EXT_FREE:
      break;
    default:
      n = 0;
  }
  // Attaching needs bufcache_lock, held here, so the node's list cannot
  // change meanwhile.
  bool has_bufs;
  {
    udf_node_buf_guard buf_lock(node);
    has_bufs = node->bufs != nullptr;
  }
  if (has_bufs) {
    for (uint64_t i = 1; i < n; i++) {
      udf_bufcache_lookup_buf(node, static_cast<uint32_t>(block + i),
                              &cached);
      if (cached) {
        n = i;
        break;
      }
    }
  }
  return std::min(bytes, n * B);
}

// Moves whole blocks from file block `block` on straight into the uio's
// current segment, without buffers: an uncached_run of whole blocks, at
// most as many as the residual, the segment and DIRECT_RUN_BYTES hold.  A
// recorded extent is read with read_logvol_run, an extent that is not
// recorded gives zeros.  Sets *moved to whether anything was moved;
// nothing is when the run holds no whole block: such a block takes the
// buffer path.  Returns 0, or a read error (reported as the buffer path
// reports it, the blocks before the failed one moved).
// REQUIRES: no lock held; direct_run_possible(uio, ...); block fits 32
// bits.
int read_direct_run(udf_node* node, const char* what, uint64_t block,
                    udf_uio* uio, bool* moved) {
  *moved = false;
  udf_log_vol* lv = node->log_vol;
  const uint32_t B = lv->lb_size;
  const uint64_t max = std::min({uio->uio_resid,
                                 static_cast<uint64_t>(uio->uio_iov->iov_len),
                                 DIRECT_RUN_BYTES}) /
                       B * B;
  udf_allocentry ext;
  uint64_t lb = 0;
  const uint64_t n = uncached_run(node, block, max, &ext, &lb) / B;
  if (n == 0) return 0;

  const size_t bytes = static_cast<size_t>(n * B);
  uint8_t* dest = static_cast<uint8_t*>(uio->uio_iov->iov_base);
  if (ext.type == UDF_EXT_RECORDED) {
    uint32_t done = 0;
    int error = read_logvol_run(lv, ext.vpart_num, static_cast<uint32_t>(lb),
                                static_cast<uint32_t>(n), what,
                                std::span<uint8_t>(dest, bytes), &done);
    if (error) {
      udf_uio_skip(uio, static_cast<size_t>(done) * B);
      udf_output(0, UDF_ERR, "\tgot error from read_logvol_sector : %s\n",
                 strerror(error));
      return error;
    }
  } else {
    memset(dest, 0, bytes);
  }
  udf_uio_skip(uio, bytes);
  *moved = true;
  return 0;
}

}  // namespace

int udf_read_file_part(udf_node* node, const char* what, int data_class,
                       udf_uio* uio) {
  if (!node || !node->log_vol || !uio || !node->buf_cache()) return EINVAL;
  const uint32_t B = node->log_vol->lb_size;
  if (B == 0) return EINVAL;
  udf_clock_now(&node->attr.atime);
  if (node->attr.size == 0) return uio->uio_resid ? EIO : 0;
  if (uio->uio_resid == 0) return 0;

  for (;;) {
    uint64_t block = uio->uio_offset / B;
    uint32_t in_block = static_cast<uint32_t>(uio->uio_offset % B);
    if (block > UINT32_MAX) return EINVAL;
    if (direct_run_possible(uio, data_class, B)) {
      bool moved = false;
      int error = read_direct_run(node, what, block, uio, &moved);
      if (error) return error;
      if (uio->uio_resid == 0) return 0;
      if (moved) continue;
    }
    uint64_t before = uio->uio_resid;
    bool short_buf;
    {
      udf_bufcache_guard lock(node);
      udf_buf* buf = nullptr;
      udf_bufcache_lookup_buf(node, static_cast<uint32_t>(block), &buf);
      if (!buf) {
        int error = udf_read_file_block(
            node, what, static_cast<uint32_t>(block), data_class, &buf);
        if (error) return error;
      }
      uint64_t avail = buf->valid > in_block ? buf->valid - in_block : 0;
      udf_uiomove(buf->data.data() + in_block,
                  static_cast<size_t>(std::min(before, avail)), uio);
      short_buf = buf->valid < B;
    }
    if (uio->uio_resid == 0) return 0;
    if (short_buf) break;
    // The segments ran out before the residual did.
    if (uio->uio_resid == before) return EINVAL;
  }
  udf_output(
      0, UDF_ERR,
      "UDF: WARNING file is truncated; missing %d bytes while reading %s\n",
      static_cast<int>(std::min<uint64_t>(uio->uio_resid, INT32_MAX)),
      what ? what : "");
  return EIO;
}

int udf_read_file_bytes(udf_node* node, const char* what, int data_class,
                        uint64_t pos, std::span<uint8_t> out,
                        uint64_t* moved) {
  udf_iovec iov{out.data(), out.size()};
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = pos;
  uio.uio_resid = out.size();
  uio.uio_rw = UDF_UIO_READ;
  int error = udf_read_file_part(node, what, data_class, &uio);
  if (moved) *moved = out.size() - uio.uio_resid;
  return error;
}

int udf_file_image_range(udf_node* node, uint64_t pos, uint64_t length,
                         udf_image_range* range) {
  if (!range) return EINVAL;
  *range = udf_image_range();
  if (!node || !node->log_vol || !node->buf_cache()) return EINVAL;
  udf_log_vol* lv = node->log_vol;
  const uint64_t B = lv->lb_size;
  if (B == 0) return EINVAL;
  const uint64_t size = node->attr.size;
  if (pos >= size || length == 0) return ENOENT;
  length = std::min(length, size - pos);
  const uint64_t block = pos / B;
  if (block > UINT32_MAX) return ENOENT;

  udf_allocentry ext;
  uint64_t ext_start = 0;
  {
    udf_bufcache_guard lock(node);
    bool found;
    {
      udf_node_alloc_guard alloc(node);
      found = node->alloc_type != UDF_ICB_INTERN_ALLOC &&
              extent_at(node, pos, &ext, &ext_start);
    }
    // An extent other than the last one ends on a block boundary, so the
    // one holding `pos` starts on one; one that does not (a damaged
    // record) takes the library's read.
    if (!found || ext.type != UDF_EXT_RECORDED || ext_start % B != 0)
      return ENOENT;
    length = std::min(length, ext_start + ext.len - pos);
    // The range ends before the first block with a buffer.  Buffers are
    // attached under bufcache_lock, held here.
    bool has_bufs;
    {
      udf_node_buf_guard buf_lock(node);
      has_bufs = node->bufs != nullptr;
    }
    if (has_bufs) {
      const uint64_t last = std::min<uint64_t>((pos + length - 1) / B,
                                               UINT32_MAX);
      for (uint64_t b = block; b <= last; b++) {
        udf_buf* cached = nullptr;
        udf_bufcache_lookup_buf(node, static_cast<uint32_t>(b), &cached);
        if (!cached) continue;
        if (b == block) return ENOENT;
        length = b * B - pos;
        break;
      }
    }
  }

  const uint64_t lb = ext.lb_num + (block * B - ext_start) / B;
  const uint64_t blocks = (pos + length - 1) / B - block + 1;
  if (lb > UINT32_MAX || blocks > UINT32_MAX) return ENOENT;
  udf_discinfo* disc = nullptr;
  uint64_t address = 0;
  uint32_t plain = 0;
  if (udf_logvol_medium_run(lv, ext.vpart_num, static_cast<uint32_t>(lb),
                            static_cast<uint32_t>(blocks), &disc, &address,
                            &plain) != 0)
    return ENOENT;
  length = std::min(length, (block + plain) * B - pos);
  if (!disc || disc->disc_class != DISC_CLASS_FILE || disc->device.fd < 0 ||
      disc->env->io_hook || disc->sector_size <= 0 ||
      static_cast<uint32_t>(disc->sector_size) != lv->sector_size)
    return ENOENT;
  struct stat st;
  const uint64_t offset = address + (pos - block * B);
  if (fstat(disc->device.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < offset + length)
    return ENOENT;
  range->fd = disc->device.fd;
  range->offset = offset;
  range->length = length;
  return 0;
}

int udf_copy_file_part_to_fd(udf_node* node, uint64_t offset, uint64_t len,
                             int out_fd, uint64_t* moved) {
  *moved = 0;
  if (!node || !node->log_vol || node->log_vol->lb_size == 0 ||
      !node->buf_cache())
    return EINVAL;
  const uint32_t B = node->log_vol->lb_size;
  const uint64_t size = node->attr.size;
  len = offset < size ? std::min(len, size - offset) : 0;
  if (len == 0) return 0;
  if (offset % B != 0) return EINVAL;
  udf_clock_now(&node->attr.atime);
  while (*moved < len) {
    const uint64_t at = offset + *moved;
    const uint64_t block = at / B;
    if (block > UINT32_MAX) return 0;
    // Whole blocks but at the file's end, so that the next run starts on
    // a block boundary.
    uint64_t max = std::min(len - *moved, DIRECT_RUN_BYTES);
    if (at + max < size) max = max / B * B;
    if (max == 0) return 0;
    udf_allocentry ext;
    uint64_t lb = 0;
    uint64_t run = uncached_run(node, block, max, &ext, &lb);
    // An extent that ends inside a block before the file's end (only on a
    // damaged medium) leaves that block to the buffer path.
    if (at + run < size) run = run / B * B;
    if (run == 0 || ext.type != UDF_EXT_RECORDED) return 0;
    uint64_t done = 0;
    int error = copy_logvol_run_to_fd(node->log_vol, ext.vpart_num,
                                      static_cast<uint32_t>(lb), run, out_fd,
                                      offset + *moved, &done);
    // Whole blocks only, but for the end of the file.
    *moved += done == run ? run : done / B * B;
    // Newer sectors in the write line: the buffer path reads them.
    if (error == EBUSY) return 0;
    if (error) return error;
  }
  return 0;
}

int udf_unrecorded_ranges(udf_node* node, std::vector<udf_byte_range>* out) {
  if (!out) return EINVAL;
  out->clear();
  if (!node || !node->log_vol || node->log_vol->lb_size == 0) return EINVAL;
  const uint64_t B = node->log_vol->lb_size;
  std::vector<uint64_t> cached;
  {
    udf_bufcache_guard lock(node);
    udf_node_alloc_guard alloc(node);
    udf_node_buf_guard buf_lock(node);
    const uint64_t size = node->attr.size;
    if (node->alloc_type != UDF_ICB_INTERN_ALLOC) {
      uint64_t pos = 0;
      for (const udf_allocentry& e : node->extents) {
        if (pos >= size) break;
        uint64_t end = std::min<uint64_t>(pos + e.len, size);
        if (e.type != UDF_EXT_RECORDED && end > pos) {
          if (!out->empty() && out->back().start + out->back().length == pos)
            out->back().length += end - pos;
          else
            out->push_back({pos, end - pos});
        }
        pos += e.len;
      }
    }
    if (!out->empty()) {
      for (udf_buf* b = node->bufs; b; b = b->node_link.next)
        cached.push_back(b->file_block);
    }
  }
  if (cached.empty()) return 0;

  // Each cached block is cut out of the range that holds it.  Ranges and
  // blocks are both in file order, and extents (so ranges) begin and end
  // on block boundaries, so one pass does it.
  std::sort(cached.begin(), cached.end());
  std::vector<udf_byte_range> ranges;
  ranges.swap(*out);
  size_t c = 0;
  for (udf_byte_range r : ranges) {
    uint64_t end = r.start + r.length;
    while (c < cached.size() && (cached[c] + 1) * B <= r.start) c++;
    uint64_t from = r.start;
    for (; c < cached.size() && cached[c] * B < end; c++) {
      uint64_t block_start = cached[c] * B;
      if (block_start > from) out->push_back({from, block_start - from});
      from = std::max(from, block_start + B);
    }
    if (from < end) out->push_back({from, end - from});
  }
  return 0;
}
