// Check: a full consistency walk of a store file.
//
// Reads, in the given transaction, every page that the current meta reaches (the tree of every
// bucket, inline buckets, the free list) and reports each inconsistency as one line of text:
// pages of the wrong type, ids past the high-water mark, pages reached twice or both used and
// free, elements off their page, keys out of order or outside their branch's range, pages
// neither used nor free. An empty result means the file is sound. Never fails on damage.
#pragma once

#include <string>
#include <vector>

namespace moxel::storage::engine {

class Tx;

std::vector<std::string> Check(Tx& tx);

}  // namespace moxel::storage::engine
