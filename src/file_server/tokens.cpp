/*
 * Keeps the token-to-path table behind a shared mutex and turns file paths into loopback URLs with
 * random 24-letter tokens. get_file_serve_url reuses a token already registered for the same path,
 * or draws a new one and inserts it; lookup maps a token from a request back to its path. Once an
 * insert throws, the table is poisoned and every later find_token, insert and lookup throws.
 */
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/file.hpp"
#include "file_server/file_server.hpp"

namespace tvx::file_server {

void TokenTable::check_poison() const {
  if (poisoned_) throw std::runtime_error("the file server's token table lock is poisoned");
}

std::optional<std::string> TokenTable::find_token(std::string_view path) const {
  std::shared_lock lock(mutex_);
  check_poison();
  // A linear scan over every entry; comparing sizes first passes over most paths cheaply.
  for (const auto& [token, registered] : files_) {
    if (registered.size() == path.size() && registered == path) return token;
  }
  return std::nullopt;
}

void TokenTable::insert(std::string token, std::string path) {
  std::unique_lock lock(mutex_);
  check_poison();
  try {
    // insert_or_assign replaces the path when the token is already present.
    files_.insert_or_assign(std::move(token), std::move(path));
  } catch (...) {
    // Marks the table so that every later check_poison throws, and the original exception still
    // reaches the caller.
    poisoned_ = true;
    throw;
  }
}

std::optional<std::string> TokenTable::lookup(std::string_view token) const {
  std::shared_lock lock(mutex_);
  check_poison();
  const auto it = files_.find(std::string(token));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::size_t TokenTable::size() const {
  std::shared_lock lock(mutex_);
  return files_.size();
}

std::string generate_token() {
  constexpr std::size_t kLength = 24;
  // 234 = 9 * 26: bytes from 234 up would favour the first letters, so they are
  // drawn again.
  constexpr unsigned kLimit = 234;
  std::string token;
  token.reserve(kLength);
  unsigned char pool[64];
  std::size_t have = 0;
  std::size_t next = 0;
  while (token.size() < kLength) {
    if (next == have) {
      // getrandom may return fewer bytes than asked; have records how many are usable, and EINTR
      // simply retries.
      const ssize_t n = ::getrandom(pool, sizeof pool, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      have = static_cast<std::size_t>(n);
      next = 0;
      continue;
    }
    const unsigned byte = pool[next++];
    // Accepted bytes 0..233 map to letters by byte % 26, nine bytes per letter; e.g. 27 gives 'b'.
    if (byte < kLimit) token.push_back(static_cast<char>('a' + byte % 26));
  }
  return token;
}

std::string file_serve_url(std::uint16_t port, std::string_view token) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  url += token;
  return url;
}

Expected<std::string, std::string> get_file_serve_url(const FileServerState& state,
                                                      const std::string& path) {
  if (has_nul(path)) return unexpected(std::string(kNulInPath));
  // An already registered path keeps its token, so repeated requests for one path give the same
  // URL.
  if (auto token = state.files->find_token(path)) return file_serve_url(state.port, *token);
  std::string token = generate_token();
  state.files->insert(token, path);
  return file_serve_url(state.port, token);
}

}  // namespace tvx::file_server
