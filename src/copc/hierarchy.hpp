#pragma once
// Loading the octree hierarchy of a COPC file, every page of it, and the checks
// that keep a damaged hierarchy from being read as points: pages that share bytes
// (each byte of the file is read as hierarchy at most once, so opening stays
// linear in the file's size), chunks outside the file, chunks that share bytes
// with one another or with the records and pages, more points than the header
// counts.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/error.hpp"
#include "copc/records.hpp"
#include "las/header.hpp"
#include "las/vlr.hpp"

namespace tvx::copc {

using Hierarchy = std::unordered_map<VoxelKey, Entry, VoxelKeyHash>;

// Where the parts of a file that hold no point data lie, offsets from the file's start.
struct RecordLayout {
  ByteRange header_and_vlrs;  // the LAS header and the VLRs, up to the point data
  ByteRange evlrs;            // the EVLRs read; empty when there are none
  ByteRange root_page;        // the root hierarchy page, the start of the hierarchy record's data
};

// `hierarchy_record` is one of `header`'s records; `root_size` the info's
// root_hier_size.
RecordLayout record_layout(const las::LasHeader& header, const las::Vlr& hierarchy_record,
                           std::uint64_t root_size);

struct LoadedHierarchy {
  Hierarchy table;               // every entry that is not a page, the last handled for a key
  std::vector<ByteRange> pages;  // every page read, the root page first
};

// Walks the pages from the root page's entries. `usable` is the file's size from
// `start`; every child page must lie inside it, be reached once and share no byte
// with another page (the root page included).
Expected<LoadedHierarchy, CopcError> load_hierarchy(BufferedReader& stream, std::uint64_t start,
                                                    std::uint64_t usable, std::vector<Entry> root,
                                                    ByteRange root_page);

// The table's chunks (entries with points): each inside the `usable` bytes, no
// more points in all than the header counts, no two sharing a byte and none
// sharing a byte with the records or the pages. Sorted by offset: O(n log n).
Expected<void, CopcError> check_chunks(const Hierarchy& table, std::span<const ByteRange> pages,
                                       const RecordLayout& layout, std::uint64_t usable,
                                       std::uint64_t header_points);

}  // namespace tvx::copc
