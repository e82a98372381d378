#pragma once
// The one error type of the COPC reader and writer. Other subsystems only read the
// message, so every text here is part of the behaviour.

#include <array>
#include <cstdint>
#include <string>

#include "copc/records.hpp"

namespace tvx::copc {

// The attributes of a point format as the debug text of PointAttributesDoNotMatch shows them.
struct FormatAttributes {
  bool has_gps_time = false;
  bool has_color = false;
  bool is_extended = false;
  bool has_waveform = false;
  bool has_nir = false;
  std::uint16_t extra_bytes = 0;
  bool is_compressed = false;
};

// "Format { has_gps_time: true, ..., extra_bytes: 2, is_compressed: true }"
std::string debug_text(const FormatAttributes& f);

class PointError {
 public:
  enum class Kind { PointAttributesDoNotMatch, PointNotInBounds };

  static PointError attributes_do_not_match(FormatAttributes format) {
    return PointError(Kind::PointAttributesDoNotMatch, format);
  }
  static PointError not_in_bounds() { return PointError(Kind::PointNotInBounds, {}); }

  Kind kind() const { return kind_; }
  const FormatAttributes& format() const { return format_; }
  std::string message() const;

 private:
  PointError(Kind kind, FormatAttributes format) : kind_(kind), format_(format) {}
  Kind kind_;
  FormatAttributes format_;
};

class CopcError {
 public:
  enum class Kind {
    WriterClosed,
    NoPointsAdded,
    LasError,
    LazError,
    InvalidExtension,
    InvalidResolution,
    Io,
    CopcInfoVlrNotFound,
    EptHierarchyVlrNotFound,
    LaszipVlrNotFound,
    EmptyPointIterator,
    PointNotAdded,
    InvalidBounds,
    InvalidPoint,
    InvalidNodeSize,
    CrsReadError,
    UnknownEpsgCode,
    // A damaged hierarchy: two pages share bytes, a chunk shares bytes with
    // another chunk, or with a part of the file that is not point data.
    OverlappingHierarchyPages,
    OverlappingEntries,
    EntryOverlapsRecords,
  };

  // What a chunk may not share bytes with besides other chunks.
  enum class FilePart { HeaderAndVlrs, Evlrs, HierarchyPage };

  CopcError() = default;
  // Variants without payload.
  explicit CopcError(Kind kind) : kind_(kind) {}

  // Variants wrapping another layer's error keep that error's message unchanged.
  static CopcError las(std::string message) {
    return CopcError(Kind::LasError, std::move(message));
  }
  static CopcError laz(std::string message) {
    return CopcError(Kind::LazError, std::move(message));
  }
  static CopcError io(std::string message) { return CopcError(Kind::Io, std::move(message)); }
  static CopcError crs(std::string message) {
    return CopcError(Kind::CrsReadError, std::move(message));
  }
  static CopcError unexpected_eof() { return io("failed to fill whole buffer"); }
  static CopcError invalid_resolution(double resolution);
  static CopcError invalid_bounds(const Bounds& bounds);
  static CopcError invalid_point(PointError error);
  static CopcError overlapping_hierarchy_pages(ByteRange first, ByteRange second);
  static CopcError overlapping_entries(const VoxelKey& first, const VoxelKey& second);
  // `part_range` locates a hierarchy page; the other parts are named alone.
  static CopcError entry_overlaps_records(const VoxelKey& key, FilePart part,
                                          ByteRange part_range = {});

  Kind kind() const { return kind_; }
  const PointError& point_error() const { return point_; }
  // A point outside the root cube was left out (InvalidPoint holding
  // PointNotInBounds): the one point error a caller may pass over as a warning.
  bool is_point_not_in_bounds() const {
    return kind_ == Kind::InvalidPoint && point_.kind() == PointError::Kind::PointNotInBounds;
  }

  // The display text.
  std::string message() const;

 private:
  CopcError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_ = Kind::Io;
  std::string inner_;
  double resolution_ = 0.0;
  Bounds bounds_;
  PointError point_ = PointError::not_in_bounds();
  // What the overlap variants name in their message: the entries (the first
  // only, for EntryOverlapsRecords), the pages, and the part of the file.
  std::array<VoxelKey, 2> keys_{};
  std::array<ByteRange, 2> ranges_{};
  FilePart part_ = FilePart::HeaderAndVlrs;
};

}  // namespace tvx::copc
