#pragma once
// One HTTP request over a byte stream: read the head, answer it. Kept apart from
// sockets so that the same code can be driven from memory (the fuzzer does).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "file_server/file_server.hpp"

namespace tvx::file_server {

// Both directions of one connection. Errors carry the platform's text.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to out.size() bytes; 0 at the end of the stream.
  virtual Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
  // `more`: further bytes of the answer follow at once.
  virtual Expected<void, std::string> write_all(std::span<const std::uint8_t> data, bool more) = 0;
};

// Whether `received` holds a whole request head as serve_request reads it: the
// request line and header lines up to a line that is empty once white space is
// trimmed, or a line longer than `max_line_bytes` (which ends the request).
// `scanned` is where the next unscanned line begins, 0 at first.
bool head_is_whole(std::string_view received, std::size_t& scanned, std::size_t max_line_bytes);

// How a Range value is answered for a file of `size` bytes.
struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t start = 0;  // partial only: first and last byte, both included
  std::uint64_t end = 0;
};

// `value` is the Range header's value as sent (trimmed), or nothing without one.
RangeAnswer resolve_range(const std::string* value, std::uint64_t size);

// The first `count` words of `text` split at Unicode White_Space; missing
// words are empty.
std::vector<std::string_view> split_white_space(std::string_view text, std::size_t count);

// Reads one request from `stream`, answers it on the same stream. The error is
// the text of the failure that ended the handling (nothing more is sent then).
Expected<void, std::string> serve_request(ByteStream& stream, const TokenTable& files,
                                          const ServerOptions& options);

}  // namespace tvx::file_server
