#include "app/commands/classify.hpp"

namespace tvx::app {

Expected<Json, std::string> classify_from_model(const vesko::AppHandle& app,
                                                VeskoClassifyRequest input) {
  (void)app;
  drop_classify_request(std::move(input));
  return unexpected(std::string("Command classify_from_model is not available yet"));
}

Expected<Json, std::string> cancel_classification(const std::string& input_path) {
  if (!CLASSIFICATION_CANCEL_FLAGS().cancel(input_path)) {
    return unexpected(std::string("Failed to set cancel flag"));
  }
  return Json(nullptr);
}

}  // namespace tvx::app
