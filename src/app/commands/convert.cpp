#include "app/commands/convert.hpp"

namespace tvx::app {

Expected<Json, std::string> convert_file(const vesko::AppHandle& app, const std::string& input_path,
                                         const std::optional<std::string>& output_path,
                                         const std::optional<CrsOptions>& crs) {
  (void)app;
  (void)input_path;
  (void)output_path;
  (void)crs;
  return unexpected(std::string("Command convert_file is not available yet"));
}

Expected<Json, std::string> cancel_conversion(const std::string& input_path) {
  if (!CONVERSION_CANCEL_FLAGS().cancel(input_path)) {
    return unexpected(std::string("Failed to set cancel flag"));
  }
  return Json(nullptr);
}

}  // namespace tvx::app
