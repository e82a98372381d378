#pragma once
// The whole conversion of one LAS or LAZ file into a COPC file.

#include <string>

#include "common/expected.hpp"
#include "convert/job.hpp"

namespace tvx::convert {

// Runs every phase in order; answers the job's output path, or why there is
// no output (the file at the output path, if any, is left as it was).
Expected<std::string, RunFailure> convert_to_copc(ConversionJob job);

}  // namespace tvx::convert
