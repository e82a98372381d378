// Request heads as a browser front end would receive them, from anyone who can
// reach the loopback port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/http_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = tvx::host::parse_request_head(text);
  if (request) {
    // A parsed target is a path: it starts with "/" and the query is not part of it.
    if (request->target.empty() || request->target[0] != '/') std::abort();
    if (request->method.empty()) std::abort();
    for (const auto& [name, value] : request->headers) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();  // names are kept in lower case
      }
    }
  } else if (request.error().status != 400) {
    std::abort();
  }
  (void)tvx::host::percent_decode(text);
  return 0;
}
