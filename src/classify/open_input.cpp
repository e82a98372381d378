/*
 * Opens the input path as a file, wraps it in a COPC reader and refuses a file without points,
 * then builds two projections: one from the model's WGS84 and one from the EPSG system read from
 * the header, which must be projected. Each failing step returns its own error text and stops
 * there. `event` reports 0 percent before opening and 2 percent before the projections.
 */
#include "classify/open_input.hpp"

#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"

namespace tvx::classify {

namespace {

// The model's system, the source of every reprojection.
constexpr const char* kWgs84 = "+proj=longlat +datum=WGS84 +no_defs";

}  // namespace

Expected<InputFile, std::string> open_input_file(const std::string& path) {
  auto file = InputFile::open(path);
  if (!file) return unexpected("Failed to open input: " + file.error());
  return std::move(file).value();
}

Expected<OpenedInput, std::string> open_classified_input(
    const std::string& path, const std::function<void(std::uint32_t, std::string)>& event) {
  event(0, "Opening input file...");
  auto input = open_input_file(path);
  if (!input) return unexpected(std::move(input.error()));
  auto opened = copc::CopcReader::open(std::move(input).value());
  if (!opened) return unexpected("Failed to open COPC file: " + opened.error().message());
  // Copied rather than referenced, because the reader itself is moved into the result at the end.
  const las::LasHeader header = opened->header();
  if (header.number_of_points == 0) return unexpected(std::string("File contains no points"));

  // From WGS84 to the file's CRS.
  event(2, "Setting up coordinate projection...");
  auto source = crs::Projection::from_proj4(kWgs84);
  if (!source) {
    return unexpected("Failed to create source projection: " + source.error().debug());
  }
  auto epsg = crs::read_epsg_crs(header);
  if (!epsg) return unexpected("Failed to parse CRS from file: " + epsg.error().debug());
  // Only the horizontal code picks the target system; a vertical code in the header plays no part
  // here.
  const std::uint16_t code = epsg->horizontal;
  const auto definition = crs::epsg_definition(code);
  if (!definition) {
    return unexpected("EPSG:" + std::to_string(code) + " not found in " +
                      std::string(crs::EPSG_DEFINITION_TABLE_NAME));
  }
  auto target = crs::Projection::from_proj4(definition->proj4);
  if (!target) {
    return unexpected("Failed to create target projection for EPSG:" + std::to_string(code) + ": " +
                      target.error().debug());
  }
  if (target->is_geographic()) {
    // Every distance of the classification would be taken in degrees.
    return unexpected(
        "Cannot classify a file in a geographic coordinate system (EPSG:" + std::to_string(code) +
        "): pole and wire distances need a projected system in metres or feet");
  }
  return OpenedInput{std::move(opened).value(), header, std::move(source).value(),
                     std::move(target).value()};
}

}  // namespace tvx::classify
