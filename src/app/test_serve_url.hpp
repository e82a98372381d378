#pragma once
// The form of a file-serve URL, for the tests that receive one.

#include <string>

namespace tvx::app::testing_support {

// "http://127.0.0.1:{port}/{token}": a port without leading zeros, 24 letters a to z.
inline bool is_serve_url(const std::string& url) {
  const std::string head = "http://127.0.0.1:";
  if (url.rfind(head, 0) != 0) return false;
  std::size_t slash = url.find('/', head.size());
  if (slash == std::string::npos || slash == head.size() || url[head.size()] == '0') return false;
  for (std::size_t i = head.size(); i < slash; ++i) {
    if (url[i] < '0' || url[i] > '9') return false;
  }
  if (std::stoul(url.substr(head.size(), slash - head.size())) > 65535) return false;
  std::string token = url.substr(slash + 1);
  if (token.size() != 24) return false;
  for (char c : token) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace tvx::app::testing_support
