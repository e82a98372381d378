#pragma once
// Opening the conversion's input, once per phase.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"

namespace tvx::convert {

// The input opened for reading only. Error: "Failed to open input: {}" with
// the operating system's text.
Expected<InputFile, std::string> open_input_file_boxed(const std::filesystem::path& path);

// A conversion whose input cannot be read whole fails; the text says which
// point (from 1) of how many could not be read, and why.
std::string read_failure(std::uint64_t position, std::uint64_t total, const std::string& cause);

}  // namespace tvx::convert
