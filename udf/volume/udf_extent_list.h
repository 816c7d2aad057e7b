// Extent lists: the in-memory form of a node's data extents and of a
// partition's free space.
#pragma once

#include <cstdint>
#include <list>

// One extent of a node's data or of a partition's free space.  `type` is
// the extent type of ECMA-167 4/14.14.1.1 (UDF_EXT_* of udf_tag.h):
// recorded and allocated (in free-space lists: in use), allocated but not
// recorded, or neither (in free-space lists: free); UDF_EXT_REDIRECT is
// never stored.  `len` is at most UDF_EXT_LEN_MASK (0x3FFFFFFF) bytes.
struct udf_allocentry {
  uint32_t len = 0;        // bytes
  uint32_t lb_num = 0;     // first logical block within the partition
  uint16_t vpart_num = 0;  // partition reference
  uint8_t type = 0;        // UDF_EXT_RECORDED, _ALLOCATED or _FREE
};

// An extent list, in order: the byte position of an extent is the sum of
// the lengths before it.  Owns its entries.
using udf_alloc_list = std::list<udf_allocentry>;
