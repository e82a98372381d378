#pragma once
// The seam between the LAS reader and the LAZ decoder: builds the source of
// raw records for a compressed file.

#include <memory>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "las/header.hpp"
#include "las/las_error.hpp"
#include "las/reader.hpp"

namespace tvx::las::detail {

// Finds and parses the laszip VLR ("laszip vlr not found" when absent), reads
// the chunk table where the decoder needs it and positions the decoder at the
// first point. `file` outlives the source.
Expected<std::unique_ptr<RawPointSource>, LasError> make_laz_source(const InputFile& file,
                                                                    const LasHeader& header);

}  // namespace tvx::las::detail
