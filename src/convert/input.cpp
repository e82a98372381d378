/*
 * Builds the texts the conversion reports for its input; for example, read_failure(7, 100, cause)
 * gives "Failed to read input point 7 of 100: cause".
 */
#include "convert/input.hpp"

namespace tvx::convert {

Expected<InputFile, std::string> open_input_file_boxed(const std::filesystem::path& path) {
  auto file = InputFile::open(path.string());
  if (!file) return unexpected("Failed to open input: " + file.error());
  return std::move(file).value();
}

std::string read_failure(std::uint64_t position, std::uint64_t total, const std::string& cause) {
  return "Failed to read input point " + std::to_string(position) + " of " + std::to_string(total) +
         ": " + cause;
}

}  // namespace tvx::convert
