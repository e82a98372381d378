#include "laz/laz_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/little_endian.hpp"

namespace tvx::laz {

namespace {

LazError err(std::string text) { return LazError{std::move(text)}; }

// Number of layers each item writes in a layered chunk.
uint64_t layer_count(const LazItem& item) {
  switch (item.type) {
    case ItemType::Point14:
      return 9;
    case ItemType::RgbNir14:
      return 2;
    case ItemType::Byte14:
      return item.size;
    default:
      return 1;
  }
}

// A layered chunk tells its own size: raw first record, point count, layer
// sizes, layers. Needed to step over chunks when there is no table.
Expected<uint64_t, LazError> layered_chunk_size(const InputFile& file, uint64_t offset,
                                                uint64_t limit, const LazVlr& vlr) {
  uint64_t layers = 0;
  for (const auto& item : vlr.items) layers += layer_count(item);
  const uint64_t head = vlr.record_length() + 4 + 4 * layers;
  if (limit < offset || limit - offset < head) {
    return unexpected(err("chunk at " + std::to_string(offset) + " ends inside its header"));
  }
  std::vector<uint8_t> sizes(4 * layers);
  if (auto r = file.read_exact(offset + vlr.record_length() + 4, sizes); !r) {
    return unexpected(err("cannot read the chunk at " + std::to_string(offset) + ": " + r.error()));
  }
  uint64_t total = head;
  for (uint64_t i = 0; i < layers; ++i) {
    uint32_t n;
    std::memcpy(&n, sizes.data() + 4 * i, 4);
    total += n;
  }
  if (total > limit - offset) {
    return unexpected(err("chunk at " + std::to_string(offset) + " runs past the point data"));
  }
  return total;
}

// Points held by `count` fixed-size chunks, saturating.
uint64_t points_in_chunks(uint64_t count, uint64_t chunk_size) {
  if (chunk_size != 0 && count > UINT64_MAX / chunk_size) return UINT64_MAX;
  return count * chunk_size;
}

// The header's count ends in the fixed-size layered chunk of `bytes` bytes at
// `offset`, which follows `first` points and is left `points` of them. The
// chunk states its own count behind its first record: more than that, and no
// more than a chunk can hold, means the header announces fewer points than the
// file holds. A chunk too short to state a count is the decoder's to refuse.
Expected<void, LazError> check_layered_end(const InputFile& file, uint64_t offset, uint64_t bytes,
                                           const LazVlr& vlr, uint64_t first, uint64_t points) {
  uint8_t word[4];
  if (bytes < vlr.record_length() + sizeof word ||
      !file.read_exact(offset + vlr.record_length(), word)) {
    return {};
  }
  const uint64_t stated = load_le<uint32_t>(word);
  if (stated <= vlr.chunk_size && stated > points) {
    return unexpected(err("the header announces " + std::to_string(first + points) +
                          " points, the chunks hold " + std::to_string(first + stated)));
  }
  return {};
}

// What a table of fixed-size chunks says of the header's count. Every chunk but
// the last holds the chunk size and the last at least one point, so a count
// that leaves whole chunks unread contradicts the file. A layered chunk also
// states its own count: when the last one states more points than the header
// leaves for it, and no more than a chunk can hold, the header announces fewer
// points than the file holds.
Expected<void, LazError> check_fixed_table_count(const InputFile& file, const ChunkLayout& layout,
                                                 const LazVlr& vlr, uint64_t point_count) {
  if (layout.entries.empty()) return {};
  const uint64_t before_last = points_in_chunks(layout.entries.size() - 1, vlr.chunk_size);
  if (point_count <= before_last) {
    return unexpected(err("the header announces " + std::to_string(point_count) +
                          " points, the chunks hold at least " + std::to_string(before_last + 1)));
  }
  if (vlr.compressor != kCompressorLayeredChunked) return {};
  // The table's chunks tile the point data up to its end.
  const uint64_t last_bytes = layout.entries.back().byte_count;
  return check_layered_end(file, layout.chunks_end - last_bytes, last_bytes, vlr, before_last,
                           point_count - before_last);
}

// The header's last point came from `chunk` (see ChunkSpan::check_count).
Expected<void, LazError> check_header_end(ChunkReader& chunk, uint64_t chunk_bytes, uint64_t first,
                                          uint64_t points) {
  const uint64_t used = chunk.bytes_used();
  if (used == 0 || used >= chunk_bytes) return {};
  const uint64_t held = chunk.records_in_chunk();
  return unexpected(err("the header announces " + std::to_string(first + points) +
                        " points, the chunks hold " +
                        (held > points ? std::to_string(first + held) : std::string("more"))));
}

}  // namespace

Expected<ChunkReader, LazError> ChunkReader::create(const LazVlr& vlr) {
  auto d = RecordDecoder::create(vlr);
  if (!d) return unexpected(d.error());
  ChunkReader r;
  r.decoder_ = std::move(*d);
  r.record_length_ = vlr.record_length();
  r.chunk_size_ = vlr.chunk_size;
  return r;
}

uint64_t ChunkReader::records_in_chunk() {
  left_ = 0;
  if (!decoder_->start_chunk(buffer_, chunk_size_)) return 0;
  std::vector<uint8_t> record(record_length_);
  for (uint64_t n = 1; n <= chunk_size_; ++n) {
    if (!decoder_->decode(record.data())) return 0;
    const uint64_t used = decoder_->bytes_used();
    if (used == buffer_.size()) return n;
    if (used > buffer_.size()) return 0;
  }
  return 0;
}

Expected<void, LazError> ChunkReader::start(const InputFile& file, uint64_t offset,
                                            uint64_t byte_count, uint64_t point_count) {
  left_ = 0;
  if (offset > file.size() || byte_count > file.size() - offset) {
    return unexpected(err("chunk at " + std::to_string(offset) + " of " +
                          std::to_string(byte_count) + " bytes runs past the end of the file (" +
                          std::to_string(file.size()) + " bytes)"));
  }
  buffer_.resize(byte_count);
  if (auto r = file.read_exact(offset, buffer_); !r) {
    return unexpected(err("cannot read the chunk at " + std::to_string(offset) + ": " + r.error()));
  }
  if (auto r = decoder_->start_chunk(buffer_, point_count); !r) return r;
  left_ = point_count;
  return {};
}

Expected<void, LazError> ChunkReader::start(std::span<const uint8_t> bytes, uint64_t point_count) {
  left_ = 0;
  buffer_.assign(bytes.begin(), bytes.end());
  if (auto r = decoder_->start_chunk(buffer_, point_count); !r) return r;
  left_ = point_count;
  return {};
}

Expected<void, LazError> ChunkReader::read(uint8_t* record) {
  if (left_ == 0) return unexpected(err("the chunk holds no more points"));
  auto r = decoder_->decode(record);
  if (!r) {
    left_ = 0;
    return r;
  }
  --left_;
  return {};
}

Expected<LazPointReader, LazError> LazPointReader::open(const InputFile& file,
                                                        uint64_t offset_to_point_data,
                                                        uint64_t point_count, const LazVlr& vlr) {
  auto chunk = ChunkReader::create(vlr);
  if (!chunk) return unexpected(chunk.error());
  LazPointReader reader(file, std::move(*chunk));
  reader.vlr_ = vlr;
  reader.points_left_ = point_count;
  reader.point_count_ = point_count;
  if (offset_to_point_data > file.size()) {
    return unexpected(err("point data offset lies past the end of the file"));
  }
  if (vlr.compressor == kCompressorPointwise) {
    // One stream for all points, no chunk table.
    reader.layout_.chunks_start = offset_to_point_data;
    reader.layout_.chunks_end = file.size();
  } else if (point_count == 0) {
    reader.layout_.chunks_start = offset_to_point_data;
    reader.layout_.chunks_end = offset_to_point_data;
  } else {
    auto layout = read_chunk_layout(file, offset_to_point_data, vlr.variable_chunks());
    if (!layout) return unexpected(layout.error());
    reader.layout_ = std::move(*layout);
    if (reader.layout_.has_table) {
      uint64_t capacity = 0;
      for (const auto& e : reader.layout_.entries) {
        capacity += vlr.variable_chunks() ? e.point_count : vlr.chunk_size;
      }
      if (!vlr.variable_chunks() && capacity < point_count) {
        reader.last_chunk_count_unknown_ = true;
      }
      if (vlr.variable_chunks() && capacity != point_count) {
        return unexpected(err("the header announces " + std::to_string(point_count) +
                              " points, the chunks hold " + std::to_string(capacity)));
      }
      if (!vlr.variable_chunks()) {
        if (auto r = check_fixed_table_count(file, reader.layout_, vlr, point_count); !r) {
          return unexpected(r.error());
        }
      }
    }
  }
  reader.next_offset_ = reader.layout_.chunks_start;
  return reader;
}

Expected<void, LazError> LazPointReader::next_chunk() {
  loaded_ = false;
  const uint64_t index = chunk_index_;
  // Where the previous chunk ended, when decoding tells: it must be where the
  // next chunk begins.
  if (index > 0 && layout_.has_table && vlr_.compressor != kCompressorLayeredChunked &&
      chunk_.bytes_used() != 0 && chunk_.bytes_used() != chunk_bytes_) {
    return unexpected(err("chunk " + std::to_string(index - 1) + " is corrupt"));
  }
  uint64_t offset;
  uint64_t bytes;
  uint64_t points;
  if (vlr_.compressor == kCompressorPointwise) {
    if (index > 0)
      return unexpected(err("the point data holds fewer points than the header counts"));
    offset = layout_.chunks_start;
    bytes = layout_.chunks_end - offset;
    points = points_left_;
  } else if (layout_.has_table) {
    if (index >= layout_.entries.size()) {
      return unexpected(err("the chunk table lists " + std::to_string(layout_.entries.size()) +
                            " chunks, fewer than the header's point count needs"));
    }
    offset = index == 0 ? layout_.chunks_start : chunk_offset_ + chunk_bytes_;
    bytes = layout_.entries[index].byte_count;
    points = vlr_.variable_chunks() ? layout_.entries[index].point_count
                                    : std::min<uint64_t>(vlr_.chunk_size, points_left_);
  } else {
    // No table: the chunk starts where the previous one ended.
    if (index > 0) {
      if (vlr_.compressor == kCompressorLayeredChunked) {
        next_offset_ = chunk_offset_ + chunk_bytes_;
      } else {
        if (chunk_.bytes_used() == 0) return unexpected(err("cannot find the next chunk"));
        next_offset_ = chunk_offset_ + chunk_.bytes_used();
      }
    }
    offset = next_offset_;
    points = std::min<uint64_t>(vlr_.chunk_size, points_left_);
    if (offset >= layout_.chunks_end) {
      return unexpected(err("the point data ends before the header's point count is reached"));
    }
    if (vlr_.compressor == kCompressorLayeredChunked) {
      auto size = layered_chunk_size(*file_, offset, layout_.chunks_end, vlr_);
      if (!size) return unexpected(size.error());
      bytes = *size;
    } else {
      // The chunk's end is found by decoding it; load a window that a chunk of
      // this many points cannot exceed, bounded by the file.
      const uint64_t estimate = points * (2 * vlr_.record_length() + 16) + 4096;
      bytes = std::min(estimate, layout_.chunks_end - offset);
    }
  }
  if (points == 0) return unexpected(err("chunk " + std::to_string(index) + " holds no points"));
  // With a table this was settled at open.
  if (!layout_.has_table && points == points_left_ &&
      vlr_.compressor == kCompressorLayeredChunked && !vlr_.variable_chunks()) {
    const uint64_t first = point_count_ - points_left_;
    if (auto r = check_layered_end(*file_, offset, bytes, vlr_, first, points); !r) return r;
  }
  if (auto r = chunk_.start(*file_, offset, bytes, points); !r) return r;
  chunk_offset_ = offset;
  chunk_bytes_ = bytes;
  ++chunk_index_;
  loaded_ = true;
  return {};
}

std::vector<ChunkSpan> LazPointReader::independent_chunks() const {
  std::vector<ChunkSpan> spans;
  if (vlr_.compressor == kCompressorPointwise || !layout_.has_table || last_chunk_count_unknown_ ||
      loaded_ || chunk_index_ != 0) {
    return spans;
  }
  uint64_t offset = layout_.chunks_start;
  uint64_t left = points_left_;
  uint64_t first = 0;
  for (const auto& e : layout_.entries) {
    if (left == 0) break;
    const uint64_t points =
        vlr_.variable_chunks() ? e.point_count : std::min<uint64_t>(vlr_.chunk_size, left);
    // An empty chunk is the sequential reader's error to give.
    if (points == 0 || points > left) return {};
    spans.push_back({offset, e.byte_count, points, false, false, first});
    offset += e.byte_count;
    left -= points;
    first += points;
  }
  if (left != 0) return {};
  if (vlr_.compressor != kCompressorLayeredChunked) {
    for (size_t i = 0; i + 1 < spans.size(); ++i) spans[i].check_end = true;
    if (!vlr_.variable_chunks() && spans.size() == layout_.entries.size()) {
      spans.back().check_count = true;
    }
  }
  return spans;
}

Expected<void, LazError> decode_chunk(ChunkReader& reader, const InputFile& file,
                                      const ChunkSpan& span, size_t index,
                                      std::vector<uint8_t>& out) {
  const size_t length = reader.record_length();
  // The count comes from the file (a chunk size or a table entry, up to 2^32):
  // room for the records grows as they are decoded instead of being taken for
  // the count up front, so a damaged count fails on its data, not on memory.
  // A chunk of the usual size still fits in the first block.
  constexpr uint64_t kFirstRoom = uint64_t{1} << 16;
  uint64_t room = std::min(span.points, kFirstRoom);
  out.resize(room * length);
  uint64_t done = 0;
  auto fail = [&](LazError e) -> Expected<void, LazError> {
    out.resize(done * length);
    return unexpected(std::move(e));
  };
  if (auto r = reader.start(file, span.offset, span.bytes, span.points); !r) return fail(r.error());
  for (; done < span.points; ++done) {
    if (done == room) {
      room = std::min(span.points, room * 2);
      out.resize(room * length);
    }
    if (auto r = reader.read(out.data() + done * length); !r) return fail(r.error());
  }
  if (span.check_end && reader.bytes_used() != 0 && reader.bytes_used() != span.bytes) {
    return unexpected(err("chunk " + std::to_string(index) + " is corrupt"));
  }
  if (span.check_count) {
    if (auto r = check_header_end(reader, span.bytes, span.first, span.points); !r) {
      // The header's last point is the one that fails, as when read in sequence.
      done = span.points - 1;
      return fail(r.error());
    }
  }
  return {};
}

Expected<void, LazError> LazPointReader::read(uint8_t* record) {
  if (points_left_ == 0) return unexpected(err("no points left"));
  // Past the last tabled chunk's final byte there are no more points, whatever
  // the header says; decoding on would invent one from the bytes behind it.
  if (last_chunk_count_unknown_ && loaded_ && chunk_index_ == layout_.entries.size() &&
      chunk_.bytes_used() >= chunk_bytes_) {
    points_left_ = 0;
    return unexpected(err("the point data holds fewer points than the header counts"));
  }
  if (!loaded_ || chunk_.points_left() == 0) {
    if (auto r = next_chunk(); !r) {
      points_left_ = 0;
      return r;
    }
  }
  if (auto r = chunk_.read(record); !r) {
    points_left_ = 0;
    return r;
  }
  --points_left_;
  if (points_left_ == 0 && ends_in_last_fixed_pointwise_chunk()) {
    const uint64_t first = (chunk_index_ - 1) * uint64_t{vlr_.chunk_size};
    if (auto r = check_header_end(chunk_, chunk_bytes_, first, point_count_ - first); !r) return r;
  }
  if (points_left_ == 0 && reads_pointwise_chunks_in_sequence()) return check_sequence_end();
  return {};
}

bool LazPointReader::reads_pointwise_chunks_in_sequence() const {
  return vlr_.compressor == kCompressorPointwiseChunked && !layout_.has_table;
}

Expected<void, LazError> LazPointReader::check_sequence_end() {
  // The point data offset field precedes the chunks.
  const uint64_t offset_field = layout_.chunks_start - 8;
  const uint64_t end = chunk_offset_ + chunk_.bytes_used();
  if (chunks_end_at(*file_, offset_field, end, chunk_index_)) return {};
  // Decoding on to find how many points the chunk holds would prove nothing:
  // the position of a decoder fed the wrong bytes passes every byte.
  return unexpected(err("the point data does not end where chunk " +
                        std::to_string(chunk_index_ - 1) + " ends (at byte " + std::to_string(end) +
                        "): the file is damaged, or holds more points than its header counts"));
}

bool LazPointReader::ends_in_last_fixed_pointwise_chunk() const {
  return vlr_.compressor == kCompressorPointwiseChunked && !vlr_.variable_chunks() &&
         layout_.has_table && !last_chunk_count_unknown_ && chunk_index_ == layout_.entries.size();
}

}  // namespace tvx::laz
