#include "convert/write_step.hpp"

#include <memory>

#include "copc/writer.hpp"
#include "las/reader.hpp"

namespace tvx::convert {
namespace {

bool is_bounds_message(const std::string& m) {
  return m.find("not inside the bounds") != std::string::npos ||
         m.find("NotInBounds") != std::string::npos ||
         m.find("PointNotInBounds") != std::string::npos;
}

double snap(const las::Transform& t, double v) {
  auto raw = t.inverse(v);
  // Out of the grid's range: left as is; the writer reports it when storing.
  return raw ? t.direct(*raw) : v;
}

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
  // std::function needs a copyable callable; the transformer is shared by its copies.
  auto transformer = std::make_shared<crs::Transformer>(std::move(t).value());
  const OutputGrid grid{output_header.transform_x(), output_header.transform_y(),
                        output_header.transform_z()};
  return PointTransform([transformer, grid](las::Point& point) {
    return reproject_point(*transformer, grid, point);
  });
}

Expected<void, std::string> write_copc(InputFile input, las::LasHeader header, std::uint64_t n,
                                       OutputFile output, const ConversionSink& sink,
                                       const std::string& file,
                                       std::optional<PointTransform> transform) {
  auto reader = las::LasReader::open(std::move(input));
  if (!reader) return unexpected("Failed to open file: " + reader.error().message);
  report(sink, file, 15, 0, n, "converting", std::string("Writing COPC..."));

  ShuffleBuffer shuffle(SourcePoints(std::move(reader).value(), sink, std::move(transform)), sink,
                        file, n);
  auto created = copc::CopcWriter::create(std::move(output), std::move(header));
  if (!created) return unexpected("Failed to create COPC writer: " + created.error().message());
  copc::CopcWriter writer = std::move(created).value();
  writer.set_memory_budget(kWriterMemoryBudget);

  // The rules of CopcWriter::write, over the shuffled points.
  const bool fallback_only = n < 256 + 8192;
  const std::uint64_t depth = fallback_only ? 0 : copc::octree_max_depth(n);
  std::optional<copc::CopcError> remembered;
  std::optional<copc::CopcError> insertion_error;
  std::uint64_t i = 0;
  while (auto point = shuffle.next()) {
    const std::uint64_t index = i++;
    if (auto problem = writer.check_point(*point)) {
      if (problem->kind() == copc::PointError::Kind::PointAttributesDoNotMatch || !remembered) {
        remembered = copc::CopcError::invalid_point(*problem);
      }
      continue;
    }
    auto r = (fallback_only || index >= n) ? writer.add_point_fallback(*point)
                                           : writer.add_point(*point, depth);
    if (!r) {
      insertion_error = std::move(r.error());
      break;
    }
  }
  auto closed = writer.close();

  std::optional<copc::CopcError> outcome;
  if (!closed) {
    outcome = std::move(closed.error());
  } else if (insertion_error) {
    outcome = std::move(insertion_error);
  } else if (remembered) {
    outcome = std::move(remembered);
  }
  if (!outcome) return {};
  const std::string message = outcome->message();
  if (is_bounds_message(message)) {
    report(sink, file, 96, 0, 0, "converting",
           std::string("Warning: some boundary points were skipped (float precision)"));
    return {};
  }
  return unexpected("Conversion failed: " + message);
}

}  // namespace tvx::convert
