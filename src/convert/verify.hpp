#pragma once
// Reading the written COPC file back before the conversion declares success.

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "convert/job.hpp"
#include "copc/error.hpp"

namespace tvx::convert {

std::string map_read_error(std::string io_error);
std::string map_seek_error(std::string io_error);
std::string map_copc_open_error(const copc::CopcError& error);

// "first_point=(x,y,z)" with two decimals.
std::string first_point_text(double x, double y, double z);

Expected<void, std::string> verify_output(const std::filesystem::path& output,
                                          const ConversionSink& sink, const std::string& file);

}  // namespace tvx::convert
