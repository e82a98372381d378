#include "app/commands/validation.hpp"

#include "common/file.hpp"
#include "crs/validation.hpp"

namespace tvx::app {

Expected<Json, std::string> validate_file(const std::string& path) {
  // The system would take a NUL for the end of the path and check another file.
  if (has_nul(path)) return unexpected("Invalid file: " + std::string(kNulInPath));
  auto validation = crs::validate_file(path);
  if (!validation) return unexpected(std::move(validation.error()));
  Json answer;
  crs::to_json(answer, *validation);
  return answer;
}

Expected<Json, std::string> validate_epsg(std::uint16_t code) {
  auto validation = crs::validate_epsg(code);
  if (!validation) return unexpected(std::move(validation.error()));
  Json answer;
  crs::to_json(answer, *validation);
  return answer;
}

}  // namespace tvx::app
