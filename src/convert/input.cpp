#include "convert/input.hpp"

namespace tvx::convert {

Expected<InputFile, std::string> open_input_file_boxed(const std::filesystem::path& path) {
  auto file = InputFile::open(path.string());
  if (!file) return unexpected("Failed to open input: " + file.error());
  return std::move(file).value();
}

}  // namespace tvx::convert
