/*
 * Writes uncompressed LAS files in one pass. create resets and checks the header, then writes a
 * provisional header block with the VLRs and padding. write and write_raw append fixed-length
 * point records while the header accumulates counts and bounds. close appends the EVLRs and
 * overwrites the header block at offset 0 with the final values; after close every further call
 * fails.
 */
#include "las/writer.hpp"

#include <limits>

namespace tvx::las {

Expected<void, LasError> write_header_and_vlrs(OutputFile& file, const LasHeader& header) {
  auto block = serialize_header(header);
  if (!block) return unexpected(block.error());
  std::vector<std::uint8_t> out = std::move(*block);
  for (const auto& vlr : header.vlrs) {
    // Copied so the flag can be forced: every record in this list gets the 54-byte header, however
    // it was read.
    Vlr v = vlr;
    v.extended = false;
    auto bytes = serialize_vlr(v);
    if (!bytes) return unexpected(bytes.error());
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  // Padding goes after the last VLR, before the point records that later writes append.
  out.insert(out.end(), header.vlr_padding.begin(), header.vlr_padding.end());
  if (auto r = file.write(out); !r) return unexpected(LasError{r.error()});
  return {};
}

Expected<void, LasError> write_evlrs(OutputFile& file, const std::vector<Vlr>& evlrs) {
  for (const auto& evlr : evlrs) {
    Vlr v = evlr;
    v.extended = true;
    auto bytes = serialize_vlr(v);
    if (!bytes) return unexpected(bytes.error());
    if (auto r = file.write(*bytes); !r) return unexpected(LasError{r.error()});
  }
  return {};
}

Expected<LasWriter, LasError> LasWriter::create(const std::string& path, LasHeader header) {
  if (header.point_format.compressed) {
    return unexpected(LasError{"the plain LAS writer cannot write compressed point data"});
  }
  // Counts are zeroed and bounds set to an inverted box (minimum +inf, maximum -inf), so the final
  // values come only from points written through this writer.
  header.number_of_points = 0;
  header.number_of_points_by_return = {};
  header.legacy_number_of_points = 0;
  header.legacy_number_of_points_by_return = {};
  header.start_of_first_evlr = 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  header.bounds = {{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
  // Check the header before creating anything.
  if (auto raw = header.to_raw(); !raw) return unexpected(raw.error());
  auto file = OutputFile::create(path);
  if (!file) return unexpected(LasError{file.error()});
  LasWriter w;
  w.file_ = std::move(*file);
  w.header_ = std::move(header);
  // One record-length buffer, reused by write to encode each point.
  w.record_.resize(w.header_.point_format.record_length());
  if (auto r = write_header_and_vlrs(w.file_, w.header_); !r) return unexpected(r.error());
  // closed_ is true until here, so if an earlier step returns an error the discarded writer's
  // destructor does not try to close it.
  w.closed_ = false;
  return w;
}

LasWriter::~LasWriter() {
  // Any error from this close is dropped; call close directly to see it.
  if (!closed_) (void)close();
}

Expected<void, LasError> LasWriter::write(const Point& point) {
  if (closed_) return unexpected(LasError{"the writer is closed"});
  // The point is counted only after it has been encoded and written, so a failed point leaves
  // counts and bounds unchanged.
  if (auto r = point_to_raw(point, header_, record_.data()); !r) return r;
  if (auto r = file_.write(record_); !r) return unexpected(LasError{r.error()});
  header_.add_point(point);
  return {};
}

Expected<void, LasError> LasWriter::write_raw(const std::uint8_t* record) {
  if (closed_) return unexpected(LasError{"the writer is closed"});
  const std::span<const std::uint8_t> bytes(record, header_.point_format.record_length());
  // Decoding yields the Point that add_point needs; a record that cannot be decoded is refused
  // before anything is written.
  auto point = point_from_raw(bytes, header_);
  if (!point) return unexpected(point.error());
  if (auto r = file_.write(bytes); !r) return unexpected(LasError{r.error()});
  header_.add_point(*point);
  return {};
}

Expected<void, LasError> LasWriter::close() {
  if (closed_) return unexpected(LasError{"the writer is closed"});
  // Marked closed first, so a failure below still leaves the writer closed and the destructor does
  // not retry.
  closed_ = true;
  // With no points the infinite starting bounds are replaced by default bounds before
  // serialisation.
  if (header_.number_of_points == 0) header_.bounds = {};
  if (!header_.evlrs.empty()) {
    // The position is just past the last point record, where the EVLRs begin.
    header_.start_of_first_evlr = file_.position();
    if (auto r = write_evlrs(file_, header_.evlrs); !r) return r;
  }
  auto block = serialize_header(header_);
  if (!block) return unexpected(block.error());
  // Rewrites the block at offset 0 with the final counts, bounds and EVLR start.
  if (auto r = file_.write_at(0, *block); !r) return unexpected(LasError{r.error()});
  auto raw = header_.to_raw();
  header_.header_size = raw->header_size;
  header_.offset_to_point_data = raw->offset_to_point_data;
  file_.close();
  return {};
}

}  // namespace tvx::las
