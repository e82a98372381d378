#pragma once
// Owning wrappers for PROJ handles. A PROJ context and everything made in it
// must stay on one thread at a time; each owner below keeps its own context or
// uses the calling thread's.

#include <proj.h>

#include <memory>
#include <string>

namespace tvx::crs::detail {

struct ContextDeleter {
  void operator()(PJ_CONTEXT* ctx) const { proj_context_destroy(ctx); }
};
struct PjDeleter {
  void operator()(PJ* pj) const { proj_destroy(pj); }
};
using ContextPtr = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// A context that never reaches for the network and keeps the last error PROJ
// logged instead of printing it to standard error.
class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  PJ_CONTEXT* get() const { return ctx_.get(); }
  // Forgets earlier errors before an operation whose failure will be reported.
  void clear_error();
  // The library's message for the last failure in this context.
  std::string error_message() const;
  int error_code() const;

 private:
  static void log_sink(void* self, int level, const char* message);
  ContextPtr ctx_;
  std::string last_log_;
};

// The calling thread's context for short lookups.
Context& thread_context();

}  // namespace tvx::crs::detail
