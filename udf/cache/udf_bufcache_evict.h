// Dropping a file's clean blocks from the buffer cache.
//
// A reader that streams a large file through the cache (the shell copying
// a file off the disc) reads each block once.  Left in the cache, those
// blocks only push the data kind past its limits, so that every further
// allocation wakes the writeback thread for a pass over the whole list.
// Dropping the clean blocks of the piece just copied keeps the cache as
// small as one piece; dirty blocks, blocks awaiting a place on the medium
// and blocks being written stay where they are.
#pragma once

#include "udf/cache/udf_bufcache.h"

// Detaches and frees every buffer of `node` that is clean, has its place
// on the medium and is not being written, then lets allocators waiting
// for released buffers re-test.  Reading the blocks again reads them from
// the medium (or the embedded data).  A null node, or no buffer cache, is
// ignored.
// REQUIRES: no lock held (takes bufcache_lock, then the node's buf_mutex).
void udf_release_file_buffers(udf_buf_owner* node)
    EXCLUDES(udf_bufcache_mutex());
