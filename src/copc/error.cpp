/*
 * Builds the display text of CopcError and PointError from the kind plus the payload fields each
 * variant sets. Each factory starts from a kind-only error and fills just the fields its message
 * reads, leaving the rest at their defaults. message() then switches on the kind, and the overlap
 * variants read keys_, ranges_ and part_ in slot order. A wording change here changes what every
 * caller reports.
 */
#include "copc/error.hpp"

#include "common/number_format.hpp"

namespace tvx::copc {

namespace {
// Gives the lowercase words debug_text writes for each boolean attribute.
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

// Attributes are written in declaration order. extra_bytes is the only number and is printed in
// decimal, so a value of 2 shows as "extra_bytes: 2".
std::string debug_text(const FormatAttributes& f) {
  return std::string("Format { has_gps_time: ") + flag(f.has_gps_time) +
         ", has_color: " + flag(f.has_color) + ", is_extended: " + flag(f.is_extended) +
         ", has_waveform: " + flag(f.has_waveform) + ", has_nir: " + flag(f.has_nir) +
         ", extra_bytes: " + std::to_string(f.extra_bytes) +
         ", is_compressed: " + flag(f.is_compressed) + " }";
}

std::string PointError::message() const {
  switch (kind_) {
    case Kind::PointAttributesDoNotMatch:
      return "The point attributes of a point in the iterator don't match the header: " +
             debug_text(format_);
    case Kind::PointNotInBounds:
      return "A point in the iterator was not inside the bounds of the header";
  }
  // Reached only when kind_ holds a value that no case names; the caller then gets an empty
  // message.
  return {};
}

CopcError CopcError::invalid_resolution(double resolution) {
  CopcError e(Kind::InvalidResolution);
  e.resolution_ = resolution;
  return e;
}

CopcError CopcError::invalid_bounds(const Bounds& bounds) {
  CopcError e(Kind::InvalidBounds);
  e.bounds_ = bounds;
  return e;
}

CopcError CopcError::invalid_point(PointError error) {
  CopcError e(Kind::InvalidPoint);
  e.point_ = error;
  return e;
}

CopcError CopcError::overlapping_hierarchy_pages(ByteRange first, ByteRange second) {
  CopcError e(Kind::OverlappingHierarchyPages);
  // The first range goes in slot 0, so the message names the pages in the order they were passed.
  e.ranges_ = {first, second};
  return e;
}

CopcError CopcError::overlapping_entries(const VoxelKey& first, const VoxelKey& second) {
  CopcError e(Kind::OverlappingEntries);
  e.keys_ = {first, second};
  return e;
}

CopcError CopcError::entry_overlaps_records(const VoxelKey& key, FilePart part,
                                            ByteRange part_range) {
  CopcError e(Kind::EntryOverlapsRecords);
  // Only slot 0 of keys_ and ranges_ is filled; message() reads only that slot for this kind.
  e.keys_[0] = key;
  e.part_ = part;
  // For HeaderAndVlrs and Evlrs, part_text ignores the range, so the default empty range never
  // shows in the message.
  e.ranges_[0] = part_range;
  return e;
}

namespace {

std::string page_text(const ByteRange& page) {
  return "offset " + std::to_string(page.offset) + " (" + std::to_string(page.size) + " bytes)";
}

// Only a hierarchy page is placed by offset and size. For example, offset 4096 with 64 bytes reads
// "the hierarchy page at offset 4096 (64 bytes)".
std::string part_text(CopcError::FilePart part, const ByteRange& range) {
  switch (part) {
    case CopcError::FilePart::HeaderAndVlrs:
      return "the LAS header and VLRs";
    case CopcError::FilePart::Evlrs:
      return "the EVLRs";
    case CopcError::FilePart::HierarchyPage:
      return "the hierarchy page at " + page_text(range);
  }
  return {};
}

}  // namespace

std::string CopcError::message() const {
  switch (kind_) {
    case Kind::WriterClosed:
      return "This writer has already been closed";
    case Kind::NoPointsAdded:
      return "There are no points added to this file";
    case Kind::LasError:
    case Kind::LazError:
    case Kind::Io:
    case Kind::CrsReadError:
      // The wrapped layer's text passes through as it is, with no prefix added.
      return inner_;
    case Kind::InvalidExtension:
      return "The extension of the file to write does not match .copc.laz";
    case Kind::InvalidResolution:
      return "The requested error is not possible: " + format_display(resolution_);
    case Kind::CopcInfoVlrNotFound:
      return "The source to be read does not contain a COPC info vlr";
    case Kind::EptHierarchyVlrNotFound:
      return "The source to be read does not contain a EPT hierarchy vlr";
    case Kind::LaszipVlrNotFound:
      return "laszip vlr not found";
    case Kind::EmptyPointIterator:
      return "The provided iterator for writing points to copc did not contain any points";
    case Kind::PointNotAdded:
      return "The point could not be added to any node in the octree";
    case Kind::InvalidBounds:
      return "the bounds in the passed in header is not normal: " + debug_text(bounds_);
    case Kind::InvalidPoint:
      // The point error's own kind decides the text, including the format dump for mismatched
      // attributes.
      return point_.message();
    case Kind::InvalidNodeSize:
      return "the set min or max sizes for point in node is invalid";
    case Kind::UnknownEpsgCode:
      return "The EPSG code found in the file is not defined in the EPSG definition table";
    case Kind::OverlappingHierarchyPages:
      return "the hierarchy pages at " + page_text(ranges_[0]) + " and at " +
             page_text(ranges_[1]) + " overlap";
    case Kind::OverlappingEntries:
      return "the chunks of hierarchy entries " + key_text(keys_[0]) + " and " +
             key_text(keys_[1]) + " overlap";
    case Kind::EntryOverlapsRecords:
      return "the chunk of hierarchy entry " + key_text(keys_[0]) + " overlaps " +
             part_text(part_, ranges_[0]);
  }
  return {};
}

}  // namespace tvx::copc
