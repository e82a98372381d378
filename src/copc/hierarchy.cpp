#include "copc/hierarchy.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>

namespace tvx::copc {

namespace {

std::string u64(std::uint64_t v) { return std::to_string(v); }

// Position of the data of `record` among `records` laid out back to back from `first`.
std::optional<std::uint64_t> data_position(const std::vector<las::Vlr>& records,
                                           std::uint64_t first, const las::Vlr& record) {
  std::uint64_t at = first;
  for (const las::Vlr& v : records) {
    if (&v == &record) return at + (v.extended ? las::kEvlrHeaderSize : las::kVlrHeaderSize);
    at += v.file_size();
  }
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
  bool seen(std::uint64_t offset) const { return offsets_.contains(offset); }

  // The page already held that shares a byte with `page`, if any.
  std::optional<ByteRange> overlap(const ByteRange& page) const {
    if (page.size == 0) return std::nullopt;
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
    if (page.size > 0) ranges_.emplace(page.offset, page.end());
  }

 private:
  std::unordered_set<std::uint64_t> offsets_;
  std::map<std::uint64_t, std::uint64_t> ranges_;  // offset -> end
};

}  // namespace

RecordLayout record_layout(const las::LasHeader& header, const las::Vlr& hierarchy_record,
                           std::uint64_t root_size) {
  RecordLayout layout;
  layout.header_and_vlrs = {0, header.offset_to_point_data};
  if (!header.evlrs.empty())
    layout.evlrs = {header.start_of_first_evlr, records_size(header.evlrs)};
  auto at = data_position(header.vlrs, header.header_size, hierarchy_record);
  if (!at) at = data_position(header.evlrs, header.start_of_first_evlr, hierarchy_record);
  // The root page is read from the record's data: floor(size / 32) entries of it.
  const std::uint64_t size = std::min<std::uint64_t>(root_size, hierarchy_record.data.size());
  layout.root_page = {at.value_or(0), size - size % kEntrySize};
  return layout;
}

Expected<LoadedHierarchy, CopcError> load_hierarchy(BufferedReader& stream, std::uint64_t start,
                                                    std::uint64_t usable, std::vector<Entry> root,
                                                    ByteRange root_page) {
  LoadedHierarchy out;
  PageSet pages;
  pages.add(root_page);
  out.pages.push_back(root_page);
  std::vector<Entry> stack = std::move(root);
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    if (e.point_count != -1) {
      out.table.insert_or_assign(e.key, e);
      continue;
    }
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
    stack.insert(stack.end(), entries->begin(), entries->end());
  }
  return out;
}

namespace {

// A stretch of the file in the overlap sweep: a chunk (with its entry's key) or
// a part that holds no point data.
struct Span {
  ByteRange range;
  bool chunk = false;
  VoxelKey key;                                           // chunks
  CopcError::FilePart part = CopcError::FilePart::Evlrs;  // parts

  auto order() const {
    return std::tuple(range.offset, range.end(), chunk, key.level, key.x, key.y, key.z);
  }
};

CopcError overlap_error(const Span& earlier, const Span& later) {
  if (earlier.chunk && later.chunk) return CopcError::overlapping_entries(earlier.key, later.key);
  const Span& chunk = earlier.chunk ? earlier : later;
  const Span& part = earlier.chunk ? later : earlier;
  return CopcError::entry_overlaps_records(chunk.key, part.part, part.range);
}

}  // namespace

Expected<void, CopcError> check_chunks(const Hierarchy& table, std::span<const ByteRange> pages,
                                       const RecordLayout& layout, std::uint64_t usable,
                                       std::uint64_t header_points) {
  std::vector<Span> spans;
  std::uint64_t node_points = 0;
  for (const auto& [key, e] : table) {
    if (e.point_count <= 0) continue;
    if (e.byte_size < 0) {
      return unexpected(CopcError::io("hierarchy entry " + key_text(key) +
                                      " has a negative chunk size (" + std::to_string(e.byte_size) +
                                      ")"));
    }
    if (e.offset > usable || static_cast<std::uint64_t>(e.byte_size) > usable - e.offset) {
      return unexpected(
          CopcError::io("hierarchy entry " + key_text(key) + " points past the end of the file"));
    }
    node_points += static_cast<std::uint64_t>(e.point_count);
    if (e.byte_size > 0) {
      spans.push_back(Span{{e.offset, static_cast<std::uint64_t>(e.byte_size)}, true, key, {}});
    }
  }
  if (node_points > header_points) {
    return unexpected(CopcError::io("the hierarchy counts " + u64(node_points) +
                                    " points but the header only " + u64(header_points)));
  }

  auto add_part = [&](const ByteRange& range, CopcError::FilePart part) {
    if (range.size > 0) spans.push_back(Span{range, false, {}, part});
  };
  add_part(layout.header_and_vlrs, CopcError::FilePart::HeaderAndVlrs);
  add_part(layout.evlrs, CopcError::FilePart::Evlrs);
  for (const ByteRange& page : pages) add_part(page, CopcError::FilePart::HierarchyPage);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.order() < b.order(); });

  // Front to back, keeping the chunk and the part reaching furthest so far: a span
  // that starts before either ends shares bytes with it. Parts may overlap one
  // another (the pages lie inside the hierarchy record).
  const Span* chunk_reach = nullptr;
  const Span* part_reach = nullptr;
  for (const Span& s : spans) {
    const std::uint64_t at = s.range.offset;
    if (chunk_reach && chunk_reach->range.end() > at) {
      return unexpected(overlap_error(*chunk_reach, s));
    }
    if (s.chunk && part_reach && part_reach->range.end() > at) {
      return unexpected(overlap_error(*part_reach, s));
    }
    const Span*& reach = s.chunk ? chunk_reach : part_reach;
    if (!reach || reach->range.end() < s.range.end()) reach = &s;
  }
  return {};
}

}  // namespace tvx::copc
