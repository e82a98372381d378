/*
 * Sets up each PROJ context to work offline and to route its error-level log lines into the owning
 * Context, so error_message can prefer that logged text over the errno string. thread_context
 * gives each thread one such context.
 */
#include "crs/proj_context.hpp"

#include <string_view>

namespace tvx::crs::detail {

Context::Context() : ctx_(proj_context_create()) {
  proj_context_set_enable_network(ctx_.get(), 0);
  // The Context itself is the log's user data; log_sink casts it back to store the message.
  proj_log_func(ctx_.get(), this, &Context::log_sink);
  proj_log_level(ctx_.get(), PJ_LOG_ERROR);
}

void Context::log_sink(void* self, int level, const char* message) {
  if (level != PJ_LOG_ERROR || message == nullptr) return;
  static_cast<Context*>(self)->last_log_ = message;
}

void Context::clear_error() { last_log_.clear(); }

int Context::error_code() const { return proj_context_errno(ctx_.get()); }

std::string Context::error_message() const {
  if (!last_log_.empty()) {
    // PROJ prefixes its log lines with the function that failed; the user
    // only needs what went wrong.
    std::string_view msg = last_log_;
    for (std::string_view prefix : {"proj_create: ", "proj_create_crs_to_crs: "}) {
      if (msg.substr(0, prefix.size()) == prefix) msg.remove_prefix(prefix.size());
    }
    return std::string(msg);
  }
  const int code = error_code();
  // A zero errno means no failure was recorded, so the generic text is returned.
  const char* text = code != 0 ? proj_context_errno_string(ctx_.get(), code) : nullptr;
  return text != nullptr ? std::string(text) : std::string("unknown PROJ error");
}

Context& thread_context() {
  thread_local Context ctx;
  return ctx;
}

}  // namespace tvx::crs::detail
