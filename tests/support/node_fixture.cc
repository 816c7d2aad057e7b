// The node-layer test fixture; see node_fixture.h.
#include "support/node_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/image_udf.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/mount/udf_context.h"
#include "udf/volume/udf_vds.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

// Builds synthetic descriptors and places them in an image that is then opened through the
// library. The node_ functions return the bytes; put_block copies them into the fixture's memory,
// and mount writes that memory to the file and opens it, so blocks have to be placed between load
// and mount. build and root need the logical volume that mount finds, and the nodes they create
// stay on the fixture's list until the destructor disposes them.
std::vector<uint8_t> node_fe(uint32_t B, uint32_t lb, const fe_layout& s) {
  std::vector<uint8_t> d(B, 0);
  std::span<uint8_t> b(d);
  const udf_fentry_layout* l = udf_fentry_layout_of(s.tag);
  udf_init_tag(b, s.tag, s.tag == TAGID_FE ? 2 : 3, 7);
  udf_icb_tag icb;
  icb.strategy_type = 4;
  icb.max_entries = s.max_entries;
  icb.file_type = s.file_type;
  icb.flags = static_cast<uint16_t>(s.alloc_type & 3);
  udf_put_icb_tag(b, icb);
  put_le32(b, FE_OFF_UID, 1000);
  put_le32(b, FE_OFF_GID, 100);
  put_le32(b, FE_OFF_PERM, s.perm);
  put_le16(b, FE_OFF_LINK_COUNT, s.link_count);
  put_le64(b, l->info_len, s.info_len);
  put_le64(b, l->unique_id, s.unique_id);
  put_le32(b, l->l_ea, s.l_ea);
  size_t off = l->fixed_size + s.l_ea;
  size_t start = off;
  if (s.alloc_type == UDF_ICB_INTERN_ALLOC) {
    // Bytes that do not fit in the block are dropped, and the real length counts only those
    // written.
    for (uint8_t c : s.embedded)
      if (off < B) d[off++] = c;
  } else {
    for (const udf_ad& a : s.ads) {
      if (s.alloc_type == UDF_ICB_SHORT_ALLOC) {
        udf_put_short_ad(b, off, a);
        off += UDF_SHORT_AD_SIZE;
      } else {
        udf_put_long_ad(b, off, a);
        off += UDF_LONG_AD_SIZE;
      }
    }
  }
  // A test can record a length that differs from what was written. The CRC length follows the
  // recorded one but stops at the end of the block.
  uint32_t l_ad = s.l_ad >= 0 ? static_cast<uint32_t>(s.l_ad)
                              : static_cast<uint32_t>(off - start);
  put_le32(b, l->l_ad, l_ad);
  size_t used = std::min<size_t>(B, start + l_ad);
  udf_set_tag_crc_len(b, static_cast<uint16_t>(used - UDF_TAG_SIZE));
  udf_set_tag_loc(b, lb);
  // Comes last, once the body, the CRC length and the location are final; a later change to the
  // body would make the CRC wrong.
  udf_set_tag_crc(b);
  return d;
}

std::vector<uint8_t> node_aed(uint32_t B, uint32_t lb, int alloc_type,
                              const std::vector<udf_ad>& ads) {
  std::vector<uint8_t> d(B, 0);
  std::span<uint8_t> b(d);
  udf_init_tag(b, TAGID_AED, 2, 7);
  size_t off = AED_FIXED_SIZE;
  // The caller keeps the list short enough for one block.
  for (const udf_ad& a : ads) {
    if (alloc_type == UDF_ICB_SHORT_ALLOC) {
      udf_put_short_ad(b, off, a);
      off += UDF_SHORT_AD_SIZE;
    } else {
      udf_put_long_ad(b, off, a);
      off += UDF_LONG_AD_SIZE;
    }
  }
  put_le32(b, AED_OFF_L_AD, static_cast<uint32_t>(off - AED_FIXED_SIZE));
  udf_set_tag_crc_len(b, static_cast<uint16_t>(off - UDF_TAG_SIZE));
  udf_set_tag_loc(b, lb);
  udf_set_tag_crc(b);
  return d;
}

std::vector<uint8_t> node_ie(uint32_t B, uint32_t lb, const udf_ad& target) {
  std::vector<uint8_t> d(B, 0);
  std::span<uint8_t> b(d);
  udf_init_tag(b, TAGID_IE, 2, 7);
  udf_icb_tag icb;
  icb.strategy_type = 4;
  icb.max_entries = 1;
  icb.file_type = UDF_ICB_FILETYPE_INDIRECT;
  udf_put_icb_tag(b, icb);
  udf_put_long_ad(b, IE_OFF_INDIRECT_ICB, target);
  udf_set_tag_crc_len(b, static_cast<uint16_t>(size_t{IE_SIZE} - UDF_TAG_SIZE));
  udf_set_tag_loc(b, lb);
  udf_set_tag_crc(b);
  return d;
}

std::vector<uint8_t> node_fid(uint8_t characteristics, const udf_ad& icb,
                              const std::string& name, uint16_t l_iu,
                              uint32_t lb) {
  std::vector<uint8_t> encoded;
  if (!name.empty()) {
    encoded.push_back(8);
    encoded.insert(encoded.end(), name.begin(), name.end());
  }
  // The 4 spare bytes leave room for padding to a multiple of 4. For the name "abc" without
  // implementation use, 38 + 4 bytes are padded to 44 in a buffer of 46, and the resize below cuts
  // it to 44.
  std::vector<uint8_t> d(FID_FIXED_SIZE + l_iu + encoded.size() + 4, 0);
  uint32_t len = 0;
  EXPECT_EQ(udf_put_fid(d, 2, characteristics, icb, encoded, l_iu, &len), 0);
  d.resize(len);
  udf_set_tag_loc(d, lb);
  EXPECT_EQ(udf_set_tag_crc(d), 0);
  return d;
}

udf_ad node_extent(uint32_t len, uint32_t lb, uint8_t type) {
  udf_ad a;
  a.len = len;
  a.lb_num = lb;
  a.type = type;
  return a;
}

udf_ad node_icb(uint32_t B, uint32_t lb) {
  udf_ad a;
  a.len = B;
  a.lb_num = lb;
  return a;
}

// udf_verbose is global, so the old value is kept and put back at the end, or later tests would
// run with it changed.
NodeFixture::NodeFixture() : saved_verbose_(udf_verbose) { udf_verbose = 0; }

NodeFixture::~NodeFixture() {
  // The nodes go before the disc whose volume they were created on. A node the test has disposed
  // itself must have been dropped with forget, or it would be disposed twice.
  for (udf_node* n : nodes_) dispose_udf_node(n);
  if (disc) {
    testing::internal::CaptureStdout();  // the access statistics
    udf_close_disc(disc);
    testing::internal::GetCapturedStdout();
  }
  udf_verbose = saved_verbose_;
}

bool NodeFixture::make_mkudffs(std::string* why) {
  if (image_find_tool("mkudffs").empty()) {
    *why = "no mkudffs";
    return false;
  }
  path = dir.path() + "/hd.img";
  std::string log;
  if (image_make_mkudffs(path, "--media-type=hd --blocksize=2048", 4096,
                         &log) != 0) {
    *why = "mkudffs failed: " + log;
    return false;
  }
  return load(path, why);
}

bool NodeFixture::load(const std::string& p, std::string* why) {
  // mount writes to this same path, so an image made elsewhere is overwritten there.
  path = p;
  if (image_read_file(path, &bytes) != 0) {
    *why = "cannot read " + path;
    return false;
  }
  // This walk is used only for the partition's place and size. Its spans end with img, so just the
  // two numbers are kept.
  image_udf img;
  img.bytes = bytes;
  if (!image_udf_open(&img, why)) return false;
  part_start = img.part_start;
  part_blocks = img.part_length;
  return true;
}

void NodeFixture::put_block(uint32_t lb, const std::vector<uint8_t>& data) {
  // With part_start 257, block 3 is image block 260, at byte 532480 for blocks of 2048.
  uint64_t off = (static_cast<uint64_t>(part_start) + lb) * B;
  // A failed assertion returns from this function only: the image stays unchanged and the calling
  // test runs on.
  ASSERT_LE(off + data.size(), bytes.size());
  std::copy(data.begin(), data.end(), bytes.begin() + off);
}

std::vector<uint8_t> NodeFixture::get_block(uint32_t lb) const {
  uint64_t off = (static_cast<uint64_t>(part_start) + lb) * B;
  if (off + B > bytes.size()) return {};
  return std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + B);
}

bool NodeFixture::mount(std::string* why) {
  if (!udf_default_bufcache()) {
    *why = "no buffer cache";
    return false;
  }
  if (image_write_file(path, bytes) != 0) {
    *why = "cannot write " + path;
    return false;
  }
  if (udf_open_disc(path.c_str(), &disc) != 0) {
    *why = "cannot open " + path;
    return false;
  }
  if (udf_read_anchors(disc) != 0 || udf_retrieve_volume_space(disc) != 0) {
    *why = "no volume space";
    return false;
  }
  // The list of volume sets is shared by the whole library, so the session's disc is compared to
  // pick the volume of this image and not that of another open one.
  for (udf_volumeset* s = udf_default_lists()->volumesets; s && !lv;
       s = s->next) {
    udf_pri_vol* p = s->primaries.get();
    if (p && p->session && p->session->disc == disc) lv = p->logvols.get();
  }
  if (!lv) *why = "no logical volume";
  return lv != nullptr;
}

udf_node* NodeFixture::build(uint32_t lb, int* error) {
  udf_node* n = nullptr;
  int e = create_anon_udf_node(lv, {}, node_icb(B, lb), "test", &n);
  if (error) *error = e;
  // Tested on the node and not on the result, so whatever node comes back is disposed in the end.
  if (n) nodes_.push_back(n);
  return n;
}

void NodeFixture::keep(udf_node* node) {
  // A node already on the list is not added again, since the destructor disposes each entry once.
  if (node && std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end())
    nodes_.push_back(node);
}

void NodeFixture::forget(udf_node* node) {
  nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

// Needs a successful mount, as lv is used without a test. If the file set descriptor cannot be
// read, no node is created and *error holds that result.
udf_node* NodeFixture::root(int* error) {
  udf_ad fsd_loc = udf_lvd_fsd_loc(lv->lvd);
  std::vector<uint8_t> fsd;
  int e = udf_read_logvol_descriptor(lv, fsd_loc.part, fsd_loc.lb_num,
                                     "Fileset descriptor", &fsd);
  udf_node* n = nullptr;
  if (!e) e = create_anon_udf_node(lv, {}, udf_fsd_root_icb(fsd), "root", &n);
  if (error) *error = e;
  if (n) {
    hash_udf_node(n);
    nodes_.push_back(n);
  }
  return n;
}
