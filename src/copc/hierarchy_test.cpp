#include "copc/hierarchy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/little_endian.hpp"
#include "common/test_files.hpp"
#include "copc/reader.hpp"
#include "copc/test_support.hpp"

namespace tvx::copc {
namespace {

using testing::temp_path;
using tvx::testing::fixture;
using tvx::testing::slurp;

Hierarchy table_of(const std::vector<Entry>& entries) {
  Hierarchy h;
  for (const Entry& e : entries) h.emplace(e.key, e);
  return h;
}

Entry chunk(std::int32_t x, std::uint64_t offset, std::int32_t size, std::int32_t count = 10) {
  return Entry{{1, x, 0, 0}, offset, size, count};
}

// The chunks may share no byte with one another, the header and VLRs, the EVLRs or
// a page; the parts themselves may overlap (pages lie inside the hierarchy record).
TEST(HierarchyChunks, SharedBytesAreRefusedNamingBoth) {
  RecordLayout layout;
  layout.header_and_vlrs = {0, 100};
  layout.evlrs = {1000, 200};
  layout.root_page = {1060, 64};
  const std::vector<ByteRange> pages = {layout.root_page, {2000, 64}};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"chunks that only touch, empty nodes anywhere",
       {chunk(0, 100, 100), chunk(1, 200, 100), chunk(2, 1200, 100), chunk(3, 1300, 700),
        chunk(4, 0, 0, 0), chunk(5, 150, 100, 0), chunk(6, 1000, 0, 5)},
       std::nullopt},
      {"one chunk inside another, a third after both",
       {chunk(0, 100, 800), chunk(1, 300, 100), chunk(2, 900, 50)},
       "the chunks of hierarchy entries 1-0-0-0 and 1-1-0-0 overlap"},
      {"two entries on one chunk",
       {chunk(7, 400, 100), chunk(3, 400, 100), chunk(5, 500, 10)},
       "the chunks of hierarchy entries 1-3-0-0 and 1-7-0-0 overlap"},
      {"the last byte of the header",
       {chunk(2, 99, 50)},
       "the chunk of hierarchy entry 1-2-0-0 overlaps the LAS header and VLRs"},
      {"the first byte of the EVLRs",
       {chunk(2, 950, 51)},
       "the chunk of hierarchy entry 1-2-0-0 overlaps the EVLRs"},
      {"a page outside the records",
       {chunk(2, 1990, 11)},
       "the chunk of hierarchy entry 1-2-0-0 overlaps the hierarchy page at offset 2000 (64 "
       "bytes)"},
      {"a page inside a chunk",
       {chunk(2, 1950, 200)},
       "the chunk of hierarchy entry 1-2-0-0 overlaps the hierarchy page at offset 2000 (64 "
       "bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_chunks(table_of(c.entries), pages, layout, 4000, 1000);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), *c.error);
  }
}

// simple.copc.laz: 65 entries in one root page, its hierarchy record the last
// bytes of the file, its COPC info the first VLR.
struct Simple {
  std::vector<std::uint8_t> bytes;
  std::uint64_t root_at = 0;
  std::vector<Entry> root;
  std::size_t info_at = 0;

  Simple() : bytes(slurp(fixture("copc/simple.copc.laz"))) {
    auto reader = CopcReader::open(fixture("copc/simple.copc.laz")).value();
    root_at = reader.copc_info().root_hier_offset;
    for (std::uint64_t at = 0; at < reader.copc_info().root_hier_size; at += kEntrySize) {
      root.push_back(decode_entry(bytes.data() + root_at + at));
    }
    info_at = reader.header().header_size + las::kVlrHeaderSize;
    EXPECT_EQ(reader.header().start_of_first_evlr + reader.header().evlrs.at(0).file_size(),
              bytes.size());
  }

  Entry& at(const VoxelKey& key) {
    for (Entry& e : root) {
      if (e.key == key) return e;
    }
    throw std::out_of_range("no such entry");
  }

  // Where the data of an appended hierarchy record will start.
  std::uint64_t next_record_data() const { return bytes.size() + las::kEvlrHeaderSize; }

  // Appends a hierarchy record whose data is `root` then `tail`; the reader takes
  // it over the file's own, which comes first.
  void append_hierarchy(const std::vector<Entry>& new_root, const std::vector<Entry>& tail) {
    const std::uint64_t data_at = next_record_data();
    std::vector<std::uint8_t> record(las::kEvlrHeaderSize + (new_root.size() + tail.size()) * 32);
    std::memcpy(record.data() + 2, "copc", 4);
    store_le<std::uint16_t>(record.data() + 18, 1000);
    store_le<std::uint64_t>(record.data() + 20, record.size() - las::kEvlrHeaderSize);
    std::uint8_t* out = record.data() + las::kEvlrHeaderSize;
    for (const auto* list : {&new_root, &tail}) {
      for (const Entry& e : *list) {
        encode_entry(e, out);
        out += kEntrySize;
      }
    }
    bytes.insert(bytes.end(), record.begin(), record.end());
    store_le<std::uint32_t>(bytes.data() + 243, load_le<std::uint32_t>(bytes.data() + 243) + 1);
    store_le<std::uint64_t>(bytes.data() + info_at + 40, data_at);
    store_le<std::uint64_t>(bytes.data() + info_at + 48, new_root.size() * kEntrySize);
  }

  // The file with its own root page replaced by `root`.
  std::string write(const std::string& name) {
    for (std::size_t i = 0; i < root.size(); ++i) {
      encode_entry(root[i], bytes.data() + root_at + i * kEntrySize);
    }
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

constexpr VoxelKey kRoot{0, 0, 0, 0};

// N child pages listed by the root page over one appended block of N zero-count
// entries, page j starting 32 * j bytes into the block (or, `touching`, each
// page one entry of its own), in the record appended after the root page.
std::string pages_over_block(Simple& s, std::size_t n, bool touching, const std::string& name) {
  const std::uint64_t block_at = s.next_record_data() + (s.root.size() + n) * kEntrySize;
  std::vector<Entry> root = s.root;
  std::vector<Entry> block;
  for (std::size_t j = 0; j < n; ++j) {
    const auto size = static_cast<std::int32_t>(touching ? 1 : n - j) * 32;
    root.push_back(Entry{{0, 0, 0, 0}, block_at + j * kEntrySize, size, -1});
    block.push_back(Entry{{30, static_cast<std::int32_t>(j), 0, 0}, 0, 0, 0});
  }
  s.append_hierarchy(root, block);
  return s.write(name);
}

// Chunks that share bytes would be read twice (duplicated points, another
// node's lost) and pages that share bytes would make opening quadratic: both
// are refused at open, naming what overlaps.
TEST(HierarchyFiles, OverlapsAreRefusedAtOpen) {
  struct Case {
    const char* name;
    std::string path;
    CopcError::Kind kind;
    std::string error;
  };
  std::vector<Case> cases;
  {
    // A node's points decode from a bigger node's chunk: before, the file
    // opened and read that chunk's first 16 points twice, the node's own never.
    Simple s;
    const Entry big = s.at({1, 0, 0, 0});
    Entry& small = s.at({2, 0, 0, 0});
    ASSERT_GE(big.point_count, small.point_count);
    small.offset = big.offset;
    small.byte_size = big.byte_size;
    cases.push_back({"two entries on one chunk", s.write("two_on_one.copc.laz"),
                     CopcError::Kind::OverlappingEntries,
                     "the chunks of hierarchy entries 1-0-0-0 and 2-0-0-0 overlap"});
  }
  {
    Simple s;
    ASSERT_EQ(s.at(kRoot).offset + static_cast<std::uint64_t>(s.at(kRoot).byte_size),
              s.at({1, 0, 0, 0}).offset);
    s.at(kRoot).byte_size += 1;
    cases.push_back({"one byte into the next chunk", s.write("one_byte.copc.laz"),
                     CopcError::Kind::OverlappingEntries,
                     "the chunks of hierarchy entries 0-0-0-0 and 1-0-0-0 overlap"});
  }
  {
    Simple s;
    s.at({1, 0, 0, 0}).offset = 100;
    cases.push_back({"chunk in the header", s.write("in_header.copc.laz"),
                     CopcError::Kind::EntryOverlapsRecords,
                     "the chunk of hierarchy entry 1-0-0-0 overlaps the LAS header and VLRs"});
  }
  {
    Simple s;
    s.at({1, 0, 0, 0}).offset = s.root_at - 70;
    s.at({1, 0, 0, 0}).byte_size = 20;
    cases.push_back({"chunk over the hierarchy record", s.write("in_evlr.copc.laz"),
                     CopcError::Kind::EntryOverlapsRecords,
                     "the chunk of hierarchy entry 1-0-0-0 overlaps the EVLRs"});
  }
  {
    // A child page over the root page's second and third entries.
    Simple s;
    s.root.back() = Entry{{0, 0, 0, 0}, s.root_at + 32, 64, -1};
    cases.push_back({"page over the root page", s.write("over_root.copc.laz"),
                     CopcError::Kind::OverlappingHierarchyPages,
                     "the hierarchy pages at offset " + std::to_string(s.root_at) +
                         " (2080 bytes) and at offset " + std::to_string(s.root_at + 32) +
                         " (64 bytes) overlap"});
  }
  {
    // The last page listed is read first: the smallest, then the one before it.
    Simple s;
    const std::string path = pages_over_block(s, 300, false, "pages_over_block.copc.laz");
    const std::uint64_t end = s.bytes.size();
    cases.push_back({"300 pages over one block", path, CopcError::Kind::OverlappingHierarchyPages,
                     "the hierarchy pages at offset " + std::to_string(end - 32) +
                         " (32 bytes) and at offset " + std::to_string(end - 64) +
                         " (64 bytes) overlap"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CopcReader::open(c.path);
    ASSERT_FALSE(r) << "opened";
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Pages side by side in one block are whole: every entry of theirs is read.
  Simple s;
  auto touching = CopcReader::open(pages_over_block(s, 300, true, "pages_side_by_side.copc.laz"));
  ASSERT_TRUE(touching) << touching.error().message();
  EXPECT_EQ(touching->hierarchy().size(), 65u + 300u);
}

}  // namespace
}  // namespace tvx::copc
