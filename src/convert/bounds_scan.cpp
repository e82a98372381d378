/*
 * Makes one pass over every input point to find the extent of the points to be written, either as
 * stored or after reprojection, and counts them. Each public scan opens its own reader and builds
 * a per-block stage. The stage reads each record's three raw coordinates and widens the block's
 * extent. gather runs that stage on worker threads through BlockReader, takes the blocks in file
 * order, reports progress and checks for cancellation. Scan progress runs from 2 to 12 percent.
 */
#include "convert/bounds_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/cpu_budget.hpp"
#include "convert/input.hpp"
#include "crs/projection.hpp"
#include "las/reader.hpp"
#include "readahead/block_reader.hpp"

namespace tvx::convert {
namespace {

using readahead::BlockReader;
using readahead::DecodedBlock;
using readahead::Extent;

// Errors from opening the file pass through unchanged; only reader errors get the "Failed to open
// input" prefix.
Expected<las::LasReader, std::string> open_for_scan(const std::filesystem::path& input) {
  auto file = open_input_file_boxed(input);
  if (!file) return unexpected(std::move(file.error()));
  auto reader = las::LasReader::open(std::move(file).value());
  if (!reader) return unexpected("Failed to open input: " + reader.error().message);
  return std::move(reader).value();
}

// The events a scan sends for `count` points taken so far: one whenever
// another interval of points is complete, exactly as if counted one by one.
struct ScanProgress {
  const ConversionSink& sink;
  const std::string& file;
  const std::string& message;
  std::uint64_t total;
  std::uint64_t interval;
  std::uint64_t last = 0;

  void reached(std::uint64_t count) {
    // A loop rather than an if, so a block covering several intervals sends one event for each.
    // Example: with interval 1000, last 0 and count 2500, events go out at 1000 and 2000 and last
    // becomes 2000. Counts only grow, so count - last never wraps.
    while (count - last >= interval) {
      last += interval;
      report(sink, file, scan_percent(last, total), last, total, "converting", message);
    }
  }
};

// Runs `stage` over every block of the input and gathers the blocks' extents
// in file order. The points of a block before a read error are taken in, then
// the error ends the scan.
Expected<ScanResult, RunFailure> gather(las::LasReader reader, const BlockReader::Stage& stage,
                                        unsigned workers, const ConversionSink& sink,
                                        const std::string& file, const std::string& message,
                                        std::uint64_t total, std::uint64_t& skipped) {
  BlockReader blocks(std::move(reader), stage, workers);
  ScanProgress progress{sink, file, message, total, scan_interval(total)};
  Extent extent;
  std::uint64_t kept = 0;
  // Reset here, so the caller sees only this scan's count, even when the scan fails.
  skipped = 0;
  while (auto block = blocks.next()) {
    // Asked before the block's counts are taken in, so a cancelled scan reports nothing for that
    // block.
    if (sink.is_cancelled()) return unexpected(RunFailure::cancelled());
    kept += block->kept;
    skipped += block->skipped;
    extent.take(block->extent);
    progress.reached(kept + skipped);
    // Checked after the block's counts and extent are added, so the points read before the error
    // still count.
    if (block->error) {
      return unexpected(RunFailure::failed(
          read_failure(block->first + block->records + 1, total, *block->error)));
    }
  }
  // Asked before every block and once after the last.
  if (sink.is_cancelled()) return unexpected(RunFailure::cancelled());
  // kept leaves out skipped points; the bounds come only from kept points.
  return ScanResult{{extent.min, extent.max}, kept};
}

}  // namespace

std::uint64_t scan_interval(std::uint64_t total) {
  // Example: a total of 50,000 gives 1000, and 1,000,000 gives 10,000. That is about 100 events at
  // most, and never more often than every 1000 points.
  return std::max<std::uint64_t>(1000, total / 100);
}

std::uint32_t scan_percent(std::uint64_t count, std::uint64_t total) {
  // Example: count 2500 of 10,000 gives floor(2.5) = 2, so 4 percent. A total of 0 makes share NaN
  // or infinite; those are clamped below.
  const double share = std::floor(10.0 * static_cast<double>(count) / static_cast<double>(total));
  std::uint32_t whole;
  if (!(share > 0)) {
    whole = 0;
  } else if (share >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    whole = std::numeric_limits<std::uint32_t>::max();
  } else {
    whole = static_cast<std::uint32_t>(share);
  }
  // The 64-bit sum cannot overflow, even when whole is at its uint32 maximum.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull + whole, 12));
}

Expected<ScanResult, RunFailure> scan_bounds(const std::filesystem::path& input,
                                             const ConversionSink& sink, const std::string& file,
                                             std::uint64_t total) {
  const std::string message = "Scanning bounds...";
  // Sent before the reader opens, so the phase is reported even when opening fails.
  report(sink, file, 2, 0, total, "converting", message);
  auto reader = open_for_scan(input);
  if (!reader) return unexpected(RunFailure::failed(std::move(reader.error())));

  // Only the coordinates matter: read straight from the records.
  const las::Transform tx = reader->header().transform_x();
  const las::Transform ty = reader->header().transform_y();
  const las::Transform tz = reader->header().transform_z();
  const std::size_t length = reader->header().point_format.record_length();
  // Copies the transforms and the stride by value and ignores the worker id, because it holds no
  // per-thread state. memcpy takes the first 12 bytes of each record as three int32 values,
  // whatever their alignment.
  auto stage = [=](unsigned, DecodedBlock& block) {
    const std::uint8_t* p = block.raw.data();
    for (std::uint64_t i = 0; i < block.records; ++i, p += length) {
      std::int32_t raw[3];
      std::memcpy(raw, p, sizeof raw);
      block.extent.take(tx.direct(raw[0]), ty.direct(raw[1]), tz.direct(raw[2]));
    }
    // Every record is kept here; none is counted as skipped.
    block.kept = block.records;
    // Emptied once read, so the raw bytes are not carried back to gather.
    block.raw = {};
  };
  std::uint64_t skipped = 0;
  auto result = gather(std::move(reader).value(), stage, scan_decoding_threads(), sink, file,
                       message, total, skipped);
  if (!result) return result;
  // An input without records fails here.
  if (result->kept == 0) return unexpected(RunFailure::failed("File contains no valid points"));
  return result;
}

Expected<ScanResult, RunFailure> scan_reprojected_bounds(const std::filesystem::path& input,
                                                         const ConversionSink& sink,
                                                         const std::string& file,
                                                         std::uint64_t total,
                                                         const Reprojection& reprojection) {
  const std::string message = "Scanning reprojected bounds...";
  report(sink, file, 2, 0, total, "converting", message);
  auto reader = open_for_scan(input);
  if (!reader) return unexpected(RunFailure::failed(std::move(reader.error())));
  // A transformer per decoding thread, one must not be shared: the reader is
  // made with this many threads, and a stage's worker id indexes them.
  const unsigned workers = scan_decoding_threads();
  std::vector<crs::Transformer> transformers;
  // All transformers are made before any block is read, so a failure to create one ends the scan
  // early.
  for (unsigned w = 0; w < workers; ++w) {
    auto transformer = crs::Transformer::create(reprojection.source, reprojection.target);
    if (!transformer) {
      return unexpected(
          RunFailure::failed("Failed to create transformation: " + transformer.error().message));
    }
    transformers.push_back(std::move(transformer).value());
  }

  const las::Transform tx = reader->header().transform_x();
  const las::Transform ty = reader->header().transform_y();
  const las::Transform tz = reader->header().transform_z();
  const std::size_t length = reader->header().point_format.record_length();
  // Captures transformers by reference. It lives in this function, so it outlives gather and the
  // stage.
  auto stage = [&transformers, tx, ty, tz, length](unsigned worker, DecodedBlock& block) {
    crs::Transformer& transformer = transformers[worker];
    const std::uint8_t* p = block.raw.data();
    for (std::uint64_t i = 0; i < block.records; ++i, p += length) {
      std::int32_t raw[3];
      std::memcpy(raw, p, sizeof raw);
      double x = tx.direct(raw[0]), y = ty.direct(raw[1]), z = tz.direct(raw[2]);
      // A point that fails to transform is counted as skipped rather than ending the scan, and it
      // does not widen the extent.
      if (transformer.transform(x, y, z)) {
        ++block.kept;
        block.extent.take(x, y, z);
      } else {
        ++block.skipped;
      }
    }
    block.raw = {};
  };
  std::uint64_t skipped = 0;
  Expected<ScanResult, RunFailure> result = ScanResult{};
  {
    BlockReader::Stage run = stage;
    result = gather(std::move(reader).value(), run, workers, sink, file, message, total, skipped);
  }
  if (!result) return result;
  if (result->kept == 0) {
    // Every point failed reprojection.
    return unexpected(RunFailure::failed("No valid points after reprojection"));
  }
  if (skipped > 0) {
    // Sent at 13, past the scan's range and with zero counts, only when at least one point was
    // kept and some were skipped.
    report(sink, file, 13, 0, 0, "converting",
           "Warning: " + std::to_string(skipped) + " points skipped (transform error)");
  }
  return result;
}

}  // namespace tvx::convert
