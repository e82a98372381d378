/*
 * Places and checks the byte ranges of a COPC hierarchy. record_layout locates the header with its
 * VLRs, the EVLRs and the root page. load_hierarchy walks pages depth first from the root entries,
 * collecting node entries into a table and the pages it read into a list. check_chunks takes that
 * table, the page list and the layout, then sweeps chunks and non-point parts in offset order to
 * find any two that share bytes.
 */
#include "copc/hierarchy.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>

namespace tvx::copc {

namespace {

std::string u64(std::uint64_t v) { return std::to_string(v); }

// Position of the data of `record` among `records` laid out back to back from `first`.
std::optional<std::uint64_t> data_position(const std::vector<las::Vlr>& records,
                                           std::uint64_t first, const las::Vlr& record) {
  // The cursor advances by each record's full file size, and the match is by address, so `record`
  // must be an element of `records` itself. For example, if the first record is 100 bytes, the
  // second record's data lies at first + 100 + its header size.
  std::uint64_t at = first;
  for (const las::Vlr& v : records) {
    if (&v == &record) return at + (v.extended ? las::kEvlrHeaderSize : las::kVlrHeaderSize);
    at += v.file_size();
  }
  // nullopt when the record is not in this list; record_layout then searches the EVLRs.
  return std::nullopt;
}

std::uint64_t records_size(const std::vector<las::Vlr>& records) {
  std::uint64_t n = 0;
  for (const las::Vlr& v : records) n += v.file_size();
  return n;
}

// The non-empty pages read so far, by offset, with the offsets of every page
// (empty ones too) to tell a page reached twice.
class PageSet {
 public:
  // offsets_ also holds zero-size pages, so an empty page reached twice is still caught, while
  // ranges_ holds only non-empty pages.
  bool seen(std::uint64_t offset) const { return offsets_.contains(offset); }

  // The page already held that shares a byte with `page`, if any.
  std::optional<ByteRange> overlap(const ByteRange& page) const {
    if (page.size == 0) return std::nullopt;
    // Held pages never overlap one another, because each is checked before it is added. So only
    // the first page starting after page.offset and its predecessor can share bytes. For example,
    // with [100,164) held, a page {150,32} finds no next page, but its predecessor ends at 164,
    // past 150.
    auto next = ranges_.upper_bound(page.offset);
    if (next != ranges_.end() && next->first < page.end()) {
      return ByteRange{next->first, next->second - next->first};
    }
    if (next != ranges_.begin()) {
      const auto prev = std::prev(next);
      if (prev->second > page.offset) return ByteRange{prev->first, prev->second - prev->first};
    }
    return std::nullopt;
  }

  void add(const ByteRange& page) {
    offsets_.insert(page.offset);
    // emplace keeps an existing key, so callers rely on seen() to reject a repeated offset first.
    if (page.size > 0) ranges_.emplace(page.offset, page.end());
  }

 private:
  std::unordered_set<std::uint64_t> offsets_;
  std::map<std::uint64_t, std::uint64_t> ranges_;  // offset -> end
};

}  // namespace

RecordLayout record_layout(const las::LasHeader& header, const las::Vlr& hierarchy_record,
                           std::uint64_t root_size) {
  // A record found in neither list leaves the root page at offset 0.
  RecordLayout layout;
  layout.header_and_vlrs = {0, header.offset_to_point_data};
  if (!header.evlrs.empty())
    layout.evlrs = {header.start_of_first_evlr, records_size(header.evlrs)};
  auto at = data_position(header.vlrs, header.header_size, hierarchy_record);
  if (!at) at = data_position(header.evlrs, header.start_of_first_evlr, hierarchy_record);
  // The root page is read from the record's data: floor(size / 32) entries of it.
  const std::uint64_t size = std::min<std::uint64_t>(root_size, hierarchy_record.data.size());
  // Clamping to the record's data size keeps the root page from claiming bytes the record does not
  // hold.
  layout.root_page = {at.value_or(0), size - size % kEntrySize};
  return layout;
}

Expected<LoadedHierarchy, CopcError> load_hierarchy(BufferedReader& stream, std::uint64_t start,
                                                    std::uint64_t usable, std::vector<Entry> root,
                                                    ByteRange root_page) {
  LoadedHierarchy out;
  PageSet pages;
  // The root page is registered first, so a child pointing back at its offset counts as reached
  // twice.
  pages.add(root_page);
  out.pages.push_back(root_page);
  std::vector<Entry> stack = std::move(root);
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    // Every point_count other than -1 is a node entry. A key seen again replaces the earlier
    // entry, so the entry popped last wins.
    if (e.point_count != -1) {
      out.table.insert_or_assign(e.key, e);
      continue;
    }
    // Checked before the cast below, so a negative size cannot wrap to a huge unsigned one.
    if (e.byte_size < 0) {
      return unexpected(CopcError::io("hierarchy page at offset " + u64(e.offset) +
                                      " has a negative size (" + std::to_string(e.byte_size) +
                                      ")"));
    }
    if (pages.seen(e.offset)) {
      return unexpected(CopcError::io("hierarchy page at offset " + u64(e.offset) +
                                      " is referred to more than once"));
    }
    const ByteRange page{e.offset, static_cast<std::uint64_t>(e.byte_size)};
    // Written as size > usable - offset so that offset + size cannot overflow. For example, with
    // usable 1000, offset 990 and size 20, the check fails because 20 > 10.
    if (page.offset > usable || page.size > usable - page.offset) {
      return unexpected(CopcError::unexpected_eof());
    }
    if (auto other = pages.overlap(page)) {
      return unexpected(CopcError::overlapping_hierarchy_pages(*other, page));
    }
    pages.add(page);
    out.pages.push_back(page);
    stream.seek(start + page.offset);
    auto entries = HierarchyPage::read_from(stream, page.size);
    if (!entries) return unexpected(entries.error());
    // Children go on top of the stack, so a page's last entry is handled first and its subpages
    // are read before its siblings.
    stack.insert(stack.end(), entries->begin(), entries->end());
  }
  return out;
}

namespace {

// A part of the file that holds no point data.
struct Part {
  ByteRange range;
  CopcError::FilePart kind;
};

ByteRange chunk_range(const Entry& e) {
  return {e.offset, static_cast<std::uint64_t>(e.byte_size)};
}

}  // namespace

Expected<void, CopcError> check_chunks(const Hierarchy& table, std::span<const ByteRange> pages,
                                       const RecordLayout& layout, std::uint64_t usable,
                                       std::uint64_t header_points) {
  // The chunks by reference: a table of many thousand nodes is sorted without
  // copying its entries.
  std::vector<const Entry*> chunks;
  chunks.reserve(table.size());
  std::uint64_t node_points = 0;
  for (const auto& [key, e] : table) {
    // Nodes with no points are skipped. Zero-byte chunks still count toward the points but take no
    // place in the sweep.
    if (e.point_count <= 0) continue;
    if (e.byte_size < 0) {
      return unexpected(CopcError::io("hierarchy entry " + key_text(key) +
                                      " has a negative chunk size (" + std::to_string(e.byte_size) +
                                      ")"));
    }
    // Same overflow-free bound as for pages.
    if (e.offset > usable || static_cast<std::uint64_t>(e.byte_size) > usable - e.offset) {
      return unexpected(
          CopcError::io("hierarchy entry " + key_text(key) + " points past the end of the file"));
    }
    node_points += static_cast<std::uint64_t>(e.point_count);
    if (e.byte_size > 0) chunks.push_back(&e);
  }
  // The sum can only fall short of the header's count, never exceed it.
  if (node_points > header_points) {
    return unexpected(CopcError::io("the hierarchy counts " + u64(node_points) +
                                    " points but the header only " + u64(header_points)));
  }
  // Ties on offset are broken by size and key, so the same file always reports the same pair.
  std::sort(chunks.begin(), chunks.end(), [](const Entry* a, const Entry* b) {
    return std::tuple(a->offset, a->byte_size, a->key.level, a->key.x, a->key.y, a->key.z) <
           std::tuple(b->offset, b->byte_size, b->key.level, b->key.x, b->key.y, b->key.z);
  });

  std::vector<Part> parts;
  auto add_part = [&](const ByteRange& range, CopcError::FilePart kind) {
    if (range.size > 0) parts.push_back(Part{range, kind});
  };
  add_part(layout.header_and_vlrs, CopcError::FilePart::HeaderAndVlrs);
  add_part(layout.evlrs, CopcError::FilePart::Evlrs);
  for (const ByteRange& page : pages) add_part(page, CopcError::FilePart::HierarchyPage);
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    return std::pair(a.range.offset, a.range.end()) < std::pair(b.range.offset, b.range.end());
  });

  // Both lists front to back at once (a part before a chunk at the same offset),
  // keeping the chunk and the part reaching furthest so far: whatever starts
  // before either ends shares bytes with it. Parts may overlap one another (the
  // pages lie inside the hierarchy record).
  const Entry* chunk_reach = nullptr;
  const Part* part_reach = nullptr;
  auto take_part = [&](const Part& part) -> Expected<void, CopcError> {
    // A part starting before the furthest chunk end shares bytes with that chunk.
    if (chunk_reach && chunk_range(*chunk_reach).end() > part.range.offset) {
      return unexpected(CopcError::entry_overlaps_records(chunk_reach->key, part.kind, part.range));
    }
    // Only the part reaching furthest matters, since any later start below its end overlaps it.
    if (!part_reach || part_reach->range.end() < part.range.end()) part_reach = &part;
    return {};
  };
  auto part = parts.begin();
  for (const Entry* chunk : chunks) {
    // Parts at or before the chunk's offset are taken first. With the header at [0,375), a chunk
    // at 300 is caught because 375 > 300, while a chunk at 375 passes.
    for (; part != parts.end() && part->range.offset <= chunk->offset; ++part) {
      if (auto ok = take_part(*part); !ok) return ok;
    }
    // Chunks are in offset order, so any earlier chunk reaching past this start overlaps it. For
    // example, A at [1000,1200) and B at 1150 yields overlapping_entries(A, B).
    if (chunk_reach && chunk_range(*chunk_reach).end() > chunk->offset) {
      return unexpected(CopcError::overlapping_entries(chunk_reach->key, chunk->key));
    }
    if (part_reach && part_reach->range.end() > chunk->offset) {
      return unexpected(
          CopcError::entry_overlaps_records(chunk->key, part_reach->kind, part_reach->range));
    }
    // A short chunk after a long one does not shorten the long one's reach.
    if (!chunk_reach || chunk_range(*chunk_reach).end() < chunk_range(*chunk).end()) {
      chunk_reach = chunk;
    }
  }
  // Parts after the last chunk are still tested against the furthest chunk end.
  for (; part != parts.end(); ++part) {
    if (auto ok = take_part(*part); !ok) return ok;
  }
  return {};
}

}  // namespace tvx::copc
