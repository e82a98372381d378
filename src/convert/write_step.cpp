#include "convert/write_step.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "convert/drawn_points.hpp"
#include "copc/writer.hpp"
#include "las/reader.hpp"

namespace tvx::convert {
namespace {

double snap(const las::Transform& t, double v) {
  auto raw = t.inverse(v);
  // Out of the grid's range: left as is; the writer reports it when storing.
  return raw ? t.direct(*raw) : v;
}

// A PROJ transformer of its own for every thread that transforms points: one
// must not be used by two threads at once, and the write step transforms its
// points on the decoding threads.
class TransformerPerThread {
 public:
  TransformerPerThread(Reprojection reprojection, crs::Transformer first)
      : reprojection_(std::move(reprojection)), shared_(std::move(first)) {}

  bool transform(const OutputGrid& grid, las::Point& point) {
    thread_local Cached cached;
    if (cached.owner != id_) cached = {id_, make()};
    if (cached.transformer != nullptr) return reproject_point(*cached.transformer, grid, point);
    // No transformer of its own could be made: take turns on the first one.
    std::lock_guard lock(shared_mutex_);
    return reproject_point(shared_, grid, point);
  }

 private:
  struct Cached {
    std::uint64_t owner = 0;
    crs::Transformer* transformer = nullptr;
  };

  crs::Transformer* make() {
    auto made = crs::Transformer::create(reprojection_.source, reprojection_.target);
    if (!made) return nullptr;
    std::lock_guard lock(mutex_);
    own_.push_back(std::make_unique<crs::Transformer>(std::move(made).value()));
    return own_.back().get();
  }

  // Told apart by number, not address: a thread's cache may outlive this.
  static inline std::atomic<std::uint64_t> next_id_{1};
  const std::uint64_t id_ = next_id_.fetch_add(1);
  Reprojection reprojection_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<crs::Transformer>> own_;
  std::mutex shared_mutex_;
  crs::Transformer shared_;
};

}  // namespace

bool reproject_point(crs::Transformer& transformer, const OutputGrid& grid, las::Point& point) {
  double x = point.x, y = point.y, z = point.z;
  if (!transformer.transform(x, y, z)) return false;
  point.x = snap(grid.x, x);
  point.y = snap(grid.y, y);
  point.z = snap(grid.z, z);
  return true;
}

Expected<PointTransform, std::string> reprojecting_transform(const Reprojection& reprojection,
                                                             const las::LasHeader& output_header) {
  auto t = crs::Transformer::create(reprojection.source, reprojection.target);
  if (!t) return unexpected("Failed to create transformation: " + t.error().message);
  // std::function needs a copyable callable; the transformers are shared by its copies.
  auto transformers = std::make_shared<TransformerPerThread>(reprojection, std::move(t).value());
  const OutputGrid grid{output_header.transform_x(), output_header.transform_y(),
                        output_header.transform_z()};
  return PointTransform(
      [transformers, grid](las::Point& point) { return transformers->transform(grid, point); });
}

Expected<void, RunFailure> write_copc(InputFile input, las::LasHeader header, std::uint64_t n,
                                      OutputFile output, const ConversionSink& sink,
                                      const std::string& file,
                                      std::optional<PointTransform> transform) {
  auto fail = [](std::string message) {
    return unexpected(RunFailure::failed(std::move(message)));
  };
  auto reader = las::LasReader::open(std::move(input));
  if (!reader) return fail("Failed to open file: " + reader.error().message);
  report(sink, file, 15, 0, n, "converting", std::string("Writing COPC..."));

  // The writer comes first: the decoding threads prepare the points for it.
  // The header tells the points' extent, which may be flat on an axis; the
  // octree's cube gets half a grid step on each side of such an axis.
  const las::LasBounds cube = las::widen_flat_axes(header.bounds, header.scale);
  auto created = copc::CopcWriter::create(std::move(output), std::move(header), cube);
  if (!created) return fail("Failed to create COPC writer: " + created.error().message());
  copc::CopcWriter writer = std::move(created).value();
  writer.set_memory_budget(copc::CopcWriter::kPipelineMemoryBudget);

  ShuffleBuffer shuffle(
      SourcePoints(std::move(reader).value(), sink, std::move(transform), writer.preparer(n)), sink,
      file, n);
  Expected<void, copc::CopcError> written;
  {
    // Points are drawn from the window on a thread of their own while this one
    // places them; the drawing has stopped once this block is left.
    DrawnPoints drawn(shuffle);
    written = writer.write_prepared(drawn, n);
  }

  // What the source met comes first: the writer's outcome over a cut-short
  // stream says nothing about the input. The source keeps the cancel that
  // reached it; the job's flag may read otherwise by now (another run of the
  // same input starts it afresh, and the first to end removes it).
  const SourcePoints& source = shuffle.source();
  if (source.cancelled()) return unexpected(RunFailure::cancelled());
  if (source.failure()) return fail(*source.failure());
  // A writer that stopped at an insertion error left points untaken: its error
  // is the answer then, not the count.
  if (shuffle.handed_out_all() && (source.read() != source.announced() || shuffle.emitted() != n)) {
    return fail("The input changed during the conversion: " + std::to_string(shuffle.emitted()) +
                " points to write, " + std::to_string(n) + " expected");
  }
  // Points outside the cube are left out one by one and the writer goes on;
  // any error that stopped it before the last point fails the step.
  if (!written && (!written.error().is_point_not_in_bounds() || !shuffle.handed_out_all())) {
    return fail("Conversion failed: " + written.error().message());
  }
  if (!shuffle.handed_out_all()) {
    return fail("Conversion failed: the writer stopped after " + std::to_string(shuffle.emitted()) +
                " of " + std::to_string(n) + " points");
  }
  if (!written) {
    report(sink, file, 96, 0, 0, "converting",
           std::string("Warning: some boundary points were skipped (float precision)"));
  }
  return {};
}

}  // namespace tvx::convert
