// The node hash across its growth: nodes hashed by the thousand at keys
// in a row, at strides and at the ends of the block range, in two
// partitions, then looked up and removed in an order unlike the order of
// insertion, each step compared with a map of what must be there.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "udf/file/udf_node.h"
#include "udf/volume/udf_volume.h"

namespace {

using Key = std::pair<uint16_t, uint32_t>;  // partition reference, block

class NodeHashTest : public testing::Test {
 protected:
  udf_node* add(uint16_t vpart, uint32_t lb_num) {
    auto n = std::make_unique<udf_node>();
    n->log_vol = &lv_;
    udf_allocentry loc;
    loc.lb_num = lb_num;
    loc.vpart_num = vpart;
    loc.len = 2048;
    n->icb_locs.push_back(loc);
    hash_udf_node(n.get());
    model_[{vpart, lb_num}] = n.get();
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }
  void remove(udf_node* n) {
    unhash_udf_node(n);
    model_.erase({n->icb_locs.front().vpart_num, n->icb_locs.front().lb_num});
  }
  // Every node of the model is found, nothing else is in the table, and
  // the count matches.
  void expect_matches_model(const char* step) {
    SCOPED_TRACE(step);
    size_t in_table = 0;
    for (udf_node* head : lv_.node_hash)
      for (udf_node* n = head; n; n = n->hash_next) in_table++;
    EXPECT_EQ(in_table, model_.size());
    EXPECT_EQ(lv_.node_hash_count, model_.size());
    // Chains stay short: the table is never fuller than one node a bucket.
    EXPECT_LE(lv_.node_hash_count, lv_.node_hash.size());
    size_t wrong = 0;
    for (const auto& [key, node] : model_)
      if (udf_lookup_hashed_node(&lv_, key.first, key.second) != node) wrong++;
    EXPECT_EQ(wrong, 0u);
  }

  udf_log_vol lv_;
  std::vector<std::unique_ptr<udf_node>> nodes_;
  std::map<Key, udf_node*> model_;
};

TEST_F(NodeHashTest, LookupsAndRemovalsHoldAcrossGrowth) {
  EXPECT_EQ(udf_lookup_hashed_node(&lv_, 0, 0), nullptr);  // no table yet
  struct Run {
    const char* what;
    uint16_t vpart;
    uint32_t first;
    uint32_t stride;
    uint32_t count;
  } runs[] = {
      {"a row", 0, 300, 1, 5000},
      {"every other block", 0, 100000, 2, 3000},
      {"a stride of the old table's size", 0, 200000, 1024, 3000},
      {"a power-of-two stride", 0, 7, 1u << 16, 60},
      {"the same blocks in partition 1", 1, 300, 1, 2000},
      {"the top of the block range", 0, 0xFFFFFFFFu - 99, 1, 100},
      {"block 0", 0, 0, 1, 1},
  };
  size_t added = 0;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    for (uint32_t i = 0; i < r.count; i++) add(r.vpart, r.first + i * r.stride);
    added += r.count;
    expect_matches_model(r.what);
  }
  ASSERT_EQ(model_.size(), added);
  EXPECT_GE(lv_.node_hash.size(), added);

  // Blocks asked for that hold no node, next to ones that do.
  EXPECT_EQ(udf_lookup_hashed_node(&lv_, 0, 299), nullptr);
  EXPECT_EQ(udf_lookup_hashed_node(&lv_, 1, 100000), nullptr);
  EXPECT_EQ(udf_lookup_hashed_node(&lv_, 2, 300), nullptr);

  // Removals: every third node from the newest back, then the nodes of
  // partition 1, each checked against the model; a node taken out twice
  // changes nothing the second time.
  for (size_t i = nodes_.size(); i-- > 0;)
    if (i % 3 == 0) remove(nodes_[i].get());
  expect_matches_model("every third removed");
  for (auto& n : nodes_)
    if (n->icb_locs.front().vpart_num == 1) remove(n.get());
  expect_matches_model("partition 1 removed");
  remove(nodes_[0].get());
  expect_matches_model("one removed again");
  for (size_t i = 0; i < nodes_.size(); i++) {
    const udf_allocentry& loc = nodes_[i]->icb_locs.front();
    if (i % 3 == 0 || loc.vpart_num == 1) {
      EXPECT_EQ(udf_lookup_hashed_node(&lv_, loc.vpart_num, loc.lb_num),
                nullptr);
    }
  }

  // The table takes new nodes again after the removals, and grows on.
  for (uint32_t i = 0; i < 20000; i++) add(2, i);
  expect_matches_model("grown again");
  for (auto& n : nodes_) remove(n.get());
  expect_matches_model("all removed");
  EXPECT_EQ(lv_.node_hash_count, 0u);
}

}  // namespace
