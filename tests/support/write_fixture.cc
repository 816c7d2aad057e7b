/*
 * Makes an mkudffs image, changes it through the library's write path, and reads the outcome back
 * from the image file by two other routes. The order is make, mount, then create, write and sync;
 * mount sets disc, lv and root, which those calls use without checking. walk and extract look at
 * the file on disk, so they see a change only once it has been written out, which is what sync is
 * for. Unmounting frees the volume's nodes and hides its sets, so that the same image can be
 * mounted afresh.
 */
#include "support/write_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/image_udf.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_file_write.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"
#include "udf/disc/udf_disc.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// A linear congruential generator, of which bits 16 to 23 are used. Its lowest byte repeats every
// 256 steps, so with that byte every block would look alike and a misplaced one would go
// unnoticed.
std::vector<uint8_t> pattern(uint64_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

WriteVolume::WriteVolume() : saved_verbose_(udf_verbose) { udf_verbose = 0; }

// Unmounts before the verbosity is restored, so the dismount still runs quietly.
WriteVolume::~WriteVolume() {
  unmount();
  udf_verbose = saved_verbose_;
}

// bs is kept in B, which mount passes on as the block size and walk uses to cut the image into
// blocks. Without mkudffs, path and B stay as they were.
bool WriteVolume::make(const std::string& args, uint32_t bs, uint64_t blocks,
                       std::string* why) {
  if (image_find_tool("mkudffs").empty()) {
    *why = "no mkudffs";
    return false;
  }
  B = bs;
  path = dir.path() + "/vol.img";
  std::string log;
  int rc = image_make_mkudffs(
      path, args + " --blocksize=" + std::to_string(bs), blocks, &log);
  if (rc != 0) *why = "mkudffs failed: " + log;
  return rc == 0;
}

bool WriteVolume::mount(std::string* why, int flags) {
  unmount();
  CaptureStdout();
  CaptureStderr();
  int error = udf_mount_disc(path.c_str(), nullptr, static_cast<int>(B), flags,
                             &disc);
  out = GetCapturedStdout();
  err = GetCapturedStderr();
  if (error || !disc) {
    *why = "mount: " + std::string(strerror(error)) + "\n" + err;
    return false;
  }
  lv = nullptr;
  for (udf_volumeset* s = udf_default_lists()->volumesets; s && !lv;
       s = s->next) {
    // Sets that unmount has marked stay in the list, and must not be picked up again.
    if (s->obsolete) continue;
    for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get())
      if (p->session && p->session->disc == disc && p->logvols) {
        lv = p->logvols.get();
        // Leaves the primaries only; the outer loop then ends because lv is set.
        break;
      }
  }
  // Checked here because create and sync use lv and its first mountpoint without tests of their
  // own. On failure disc stays set, so unmount still cleans up.
  if (!lv || !lv->writable || !lv->mountpoints ||
      !lv->mountpoints->rootdir_node) {
    *why = std::string(lv ? (lv->writable ? "no root directory"
                                          : "the logical volume is read-only")
                          : "no logical volume") +
           "\n" + out + err;
    return false;
  }
  root = lv->mountpoints->rootdir_node;
  return true;
}

// The disc leaves the global list before it is dismounted. The nodes are freed after the dismount,
// which may still have to write them.
void WriteVolume::unmount() {
  if (!disc) return;
  for (udf_discinfo** l = &udf_default_lists()->discs; *l; l = &(*l)->next_disc)
    if (*l == disc) {
      *l = disc->next_disc;
      break;
    }
  CaptureStdout();
  udf_dismount_disc(disc);
  GetCapturedStdout();
  // The nodes stay after a dismount; the tests' ones are freed, so that
  // their buffers do not stay in the default lists' cache.
  if (lv) {
    for (udf_mountpoint* m = lv->mountpoints.get(); m; m = m->logvol_next.get())
      m->rootdir_node = m->streamdir_node = nullptr;
    // bucket is a reference to the head of the chain: each round disposes of the head and relies
    // on dispose_udf_node to unlink it, which brings up the next.
    for (udf_node*& bucket : lv->node_hash)
      for (int guard = 0; bucket && guard < 100000; guard++)
        dispose_udf_node(bucket);
  }
  // The volume tree outlives the dismount, and a later mount of the same
  // image would find its volume set again (same identifiers) and keep
  // the old session.  Forget this disc's sets so a remount reads afresh.
  for (udf_volumeset* s = udf_default_lists()->volumesets; s; s = s->next)
    for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get())
      if (p->session && p->session->disc == disc) {
        s->obsolete = true;
        // Clears the bytes but keeps the length; with the identifiers gone, a later mount has
        // nothing to match this set by.
        std::fill(p->pvd.begin(), p->pvd.end(), 0);
      }
  disc = nullptr;
  lv = nullptr;
  root = nullptr;
}

// The entry block is allocated before the FID is built, as the FID records that block's address.
// Up to the allocation a failure disposes of the node here; once hashed, it is left for unmount to
// free.
udf_node* WriteVolume::create(const std::string& name) {
  udf_node* node = nullptr;
  if (init_udf_node(lv->mountpoints.get(), lv, name.c_str(), &node) != 0)
    return nullptr;
  node->file_type = UDF_ICB_FILETYPE_RANDOMACCESS;
  // Octal mode: a regular file, rw-r--r--.
  node->attr.mode = 0100644;
  node->unique_id = udf_next_unique_id(lv);
  node->attr.ino = node->unique_id;
  if (allocate_udf_node_descriptor(node) != 0) {
    dispose_udf_node(node);
    return nullptr;
  }
  hash_udf_node(node);
  udf_node_mark_dirty(node);

  udf_ad icb;
  icb.len = B;
  icb.lb_num = node->icb_locs.front().lb_num;
  icb.part = node->icb_locs.front().vpart_num;
  // The field has 32 bits, so just the low half of the 64-bit unique ID is recorded.
  icb.imp_unique = static_cast<uint32_t>(node->unique_id);
  // Compression ID 8 of OSTA's CS0 means one byte per character. The name's bytes follow
  // unchanged, so it should be plain ASCII.
  std::vector<uint8_t> encoded{8};
  encoded.insert(encoded.end(), name.begin(), name.end());
  std::vector<uint8_t> fid(B, 0);
  uint32_t len = 0;
  if (udf_put_fid(fid, udf_tag_version(lv->lvd), 0, icb, encoded, 0, &len) !=
      0)
    return nullptr;
  // The buffer began as a whole block; it is cut to the FID's own length before the CRC is set, so
  // that no padding is appended to the directory.
  fid.resize(len);
  udf_set_tag_crc(fid);
  CaptureStdout();
  // Writing at the root's current size appends, which leaves the earlier FIDs in place.
  int error = write(root, root->attr.size, fid, UDF_C_FIDS);
  GetCapturedStdout();
  return error ? nullptr : node;
}

udf_node* WriteVolume::lookup(const std::string& name) {
  udf_node* node = nullptr;
  return udf_lookup_name_in_dir(root, &node, name.c_str()) ? nullptr : node;
}

// The iovec takes a non-const pointer, so the library gets a copy and the caller's bytes stay as
// they are.
int WriteVolume::write(udf_node* node, uint64_t offset,
                       const std::vector<uint8_t>& data, int data_class) {
  std::vector<uint8_t> copy = data;
  udf_iovec seg{copy.data(), copy.size()};
  udf_uio uio;
  uio.uio_iov = &seg;
  uio.uio_iovcnt = 1;
  uio.uio_offset = offset;
  uio.uio_resid = copy.size();
  uio.uio_rw = UDF_UIO_WRITE;
  return udf_write_file_part(node, "test", data_class, &uio);
}

int WriteVolume::read(udf_node* node, uint64_t offset, uint64_t length,
                      std::vector<uint8_t>* data) {
  data->assign(length, 0);
  udf_iovec seg{data->data(), data->size()};
  udf_uio uio;
  uio.uio_iov = &seg;
  uio.uio_iovcnt = 1;
  uio.uio_offset = offset;
  uio.uio_resid = length;
  uio.uio_rw = UDF_UIO_READ;
  return udf_read_file_part(node, "test", 1, &uio);
}

// Goes on after an error so that other nodes still get their turn, and keeps the first error. The
// session caches are flushed last, as writing the nodes may fill them.
int WriteVolume::sync() {
  int first = 0;
  // Writing a node back may dirty no other node, but walk from the head
  // again after each one: the list changes under the walk.
  for (int guard = 0; lv->dirty_nodes && guard < 100000; guard++) {
    udf_node* n = lv->dirty_nodes;
    int error = udf_wait_node_writeout(n);
    if (!first) first = error;
    error = sync_udf_node(n);
    if (!first) first = error;
    if (n->dirty) break;  // left dirty on purpose (an allocation failed)
  }
  udf_sync_logvol_caches(lv);
  return first;
}

// Takes just the block number from the node in memory; what is checked comes from the file.
bool WriteVolume::walk(udf_node* node, walked_file* out, std::string* why) {
  return walk(node->icb_locs.front().lb_num, out, why);
}

bool WriteVolume::walk(uint32_t lb, walked_file* out, std::string* why) {
  image_udf img;
  img.block_size = B;
  if (image_read_file(path, &img.bytes) != 0) {
    *why = "cannot read the image";
    return false;
  }
  if (!image_udf_open(&img, why)) return false;
  std::span<const uint8_t> fe = image_udf_block(img, 0, lb);
  // The location is compared as well, since an entry written to the wrong block would still have a
  // good checksum and CRC.
  if (udf_check_tag_checksum(fe) != 0 || udf_check_tag_crc(fe) != 0 ||
      udf_tag_loc(fe) != lb) {
    *why = "no good entry at block " + std::to_string(lb);
    return false;
  }
  const udf_fentry_layout* l = udf_fentry_layout_of(fe);
  if (!l) {
    *why = "block " + std::to_string(lb) + " holds no file entry";
    return false;
  }
  *out = walked_file{};
  out->tag_id = udf_tag_id(fe);
  out->alloc_type = udf_icb_alloc_type(udf_get_icb_tag(fe).flags);
  out->info_len = get_le64(fe, l->info_len);
  out->lbs_recorded = get_le64(fe, l->lbs_recorded);
  out->l_ad = udf_fentry_l_ad(fe);
  if (out->info_len > img.bytes.size()) {
    *why = "information length beyond the image";
    return false;
  }
  // With embedded allocation the descriptor area holds the file's bytes themselves, so there are
  // no extents to follow.
  if (out->alloc_type == UDF_ICB_INTERN_ALLOC) {
    std::span<const uint8_t> ads = udf_fentry_ads(fe);
    if (ads.size() < out->info_len) {
      *why = "embedded data shorter than the information length";
      return false;
    }
    out->data.assign(ads.begin(), ads.begin() + out->info_len);
    return true;
  }
  std::span<const uint8_t> area = udf_fentry_ads(fe);
  uint64_t total = 0;
  // One round per descriptor area: the entry's own, then each AED. The bound ends a chain of AEDs
  // that leads back to itself without adding data.
  for (int steps = 0; steps < 10000; steps++) {
    udf_ad_cursor cur;
    udf_ad_cursor_init(&cur, area, out->alloc_type, 0);
    udf_ad ad;
    bool next_aed = false;
    while (udf_ad_next(&cur, &ad) == 0) {
      if (ad.len == 0) break;
      // A redirect moves the walk to the AED's area; descriptors after it in the old area are not
      // read.
      if (ad.type == UDF_EXT_REDIRECT) {
        std::span<const uint8_t> aed = image_udf_block(img, ad.part, ad.lb_num);
        if (udf_check_tag_id(aed, TAGID_AED) != 0 ||
            udf_check_tag_crc(aed) != 0 || udf_tag_loc(aed) != ad.lb_num) {
          *why = "no good AED at block " + std::to_string(ad.lb_num);
          return false;
        }
        out->aeds++;
        area = udf_aed_ads(aed);
        next_aed = true;
        break;
      }
      out->extents.push_back(ad);
      // With B = 2048 an extent of 5000 bytes is taken as 2048, 2048 and 904 bytes, from blocks
      // lb_num, lb_num + 1 and lb_num + 2.
      for (uint32_t done = 0; done < ad.len; done += B) {
        uint32_t take = std::min(B, ad.len - done);
        // An extent that is not recorded has no valid bytes on the medium and reads as zeros.
        if (ad.type != UDF_EXT_RECORDED) {
          out->data.insert(out->data.end(), take, 0);
          continue;
        }
        std::span<const uint8_t> b =
            image_udf_block(img, ad.part, ad.lb_num + done / B);
        if (b.empty()) {
          *why = "extent block outside the partition";
          return false;
        }
        out->data.insert(out->data.end(), b.begin(), b.begin() + take);
      }
      total += ad.len;
      // One block of slack allows for a last extent rounded up to whole blocks: for 100 bytes with
      // B = 2048, one extent of 2048 passes and a total of 4096 fails.
      if (total > out->info_len + B) {
        *why = "extents beyond the information length";
        return false;
      }
    }
    if (!next_aed) break;
  }
  if (out->data.size() < out->info_len) {
    *why = "extents cover " + std::to_string(out->data.size()) + " of " +
           std::to_string(out->info_len) + " bytes";
    return false;
  }
  // Drops what the rounded last extent brought in past the end of the file.
  out->data.resize(out->info_len);
  return true;
}

// Each call extracts into a folder with a new number, so a file left by an earlier extraction
// cannot be taken for a fresh one. A nonzero exit status fails, even 7-Zip's 1, which stands for
// warnings.
bool WriteVolume::extract(const std::string& name, std::vector<uint8_t>* data,
                          std::string* why) {
  std::string tool = image_find_tool("7zz");
  if (tool.empty()) {
    *why = "no 7zz";
    return false;
  }
  std::string to = dir.path() + "/x" + std::to_string(extracts_++);
  std::string log;
  int rc = image_run_command(image_shell_quote(tool) + " x -y -o" +
                                 image_shell_quote(to) + " " +
                                 image_shell_quote(path),
                             &log);
  if (rc != 0) {
    *why = "7zz failed: " + log;
    return false;
  }
  if (image_read_file(to + "/" + name, data) != 0) {
    *why = "7zz did not extract " + name + ":\n" + log;
    return false;
  }
  return true;
}
