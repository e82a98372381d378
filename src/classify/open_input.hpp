#pragma once
// The first stage of a classification: the input opened as a COPC file, and
// the projection from the model's WGS84 into the file's coordinate system.

#include <functional>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/reader.hpp"
#include "crs/projection.hpp"
#include "las/header.hpp"

namespace tvx::classify {

// Error: "Failed to open input: {}".
Expected<InputFile, std::string> open_input_file(const std::string& path);

struct OpenedInput {
  copc::CopcReader reader;
  las::LasHeader header;  // the reader's, copied
  crs::Projection wgs84;  // the model's system
  crs::Projection file;   // the file's projected system
};

// Opens the COPC file at `path` and the two projections, refusing a file
// without points and one whose system is geographic (every distance would be
// in degrees). `event` reports the stage's progress (percent, message).
Expected<OpenedInput, std::string> open_classified_input(
    const std::string& path, const std::function<void(std::uint32_t, std::string)>& event);

}  // namespace tvx::classify
