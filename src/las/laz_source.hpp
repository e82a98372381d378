#pragma once
// The seam between the LAS reader and the LAZ decoder: builds the source of
// raw records for a compressed file.

#include <cstddef>
#include <memory>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "las/header.hpp"
#include "las/las_error.hpp"
#include "las/reader.hpp"

namespace tvx::las {

// Every reader of compressed records holds the header to the laszip record:
// the record it describes is what the decoder produces, and a header
// claiming another length would have records cut short or padded with bytes
// the file never held. Error: "the laszip vlr describes records of 36 bytes,
// the header 65535".
Expected<void, LasError> check_laz_record_length(std::size_t laz_record_length,
                                                 const LasHeader& header);

}  // namespace tvx::las

namespace tvx::las::detail {

// Finds and parses the laszip VLR ("laszip vlr not found" when absent), reads
// the chunk table where the decoder needs it and positions the decoder at the
// first point. `file` outlives the source.
Expected<std::unique_ptr<RawPointSource>, LasError> make_laz_source(const InputFile& file,
                                                                    const LasHeader& header);

}  // namespace tvx::las::detail
