#pragma once
// The conversion commands.

#include <filesystem>
#include <optional>
#include <string>

#include "app/progress.hpp"
#include "app/records.hpp"
#include "convert/job.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

// What convert_file moves to its conversion thread: the sink (a
// ConversionProgressSink), the paths and the CRS options.
using ConversionJob = convert::ConversionJob;

// The output path used when `outputPath` is absent: <dir>/<stem>.copc.laz,
// one trailing ".copc" of the stem dropped.
std::filesystem::path default_output_path(const std::filesystem::path& input);

// Answers the output path as a JSON string, or an error text.
Expected<Json, std::string> convert_file(const vesko::AppHandle& app, const std::string& input_path,
                                         const std::optional<std::string>& output_path,
                                         const std::optional<CrsOptions>& crs);

// Flags the job of input_path as cancelled; answers null or "Failed to set cancel flag".
Expected<Json, std::string> cancel_conversion(const std::string& input_path);

}  // namespace tvx::app
