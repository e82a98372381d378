#pragma once
// Opening the conversion's input, once per phase.

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"

namespace tvx::convert {

// The input opened for reading only. Error: "Failed to open input: {}" with
// the operating system's text.
Expected<InputFile, std::string> open_input_file_boxed(const std::filesystem::path& path);

}  // namespace tvx::convert
