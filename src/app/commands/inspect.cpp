/*
 * Gives validate_file and validate_epsg bodies that ignore their argument and answer an error text
 * naming the command.
 */
#include "app/commands/inspect.hpp"

namespace tvx::app {

Expected<Json, std::string> validate_file(const std::string& path) {
  (void)path;
  return unexpected(std::string("Command validate_file is not available yet"));
}

Expected<Json, std::string> validate_epsg(std::uint16_t code) {
  (void)code;
  return unexpected(std::string("Command validate_epsg is not available yet"));
}

}  // namespace tvx::app
