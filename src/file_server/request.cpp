/*
 * Reads one HTTP request head from a ByteStream and writes a whole-file, byte-range, 204, 404 or
 * 416 answer on the same stream. serve_request drives the work: a LineReader pulls the request
 * line and header lines through one buffer, split_white_space takes the method and target, the
 * TokenTable maps the target to a path, and resolve_range chooses between send_whole and
 * send_range. head_is_whole applies the same line rules to bytes already received, so a caller can
 * tell when serve_request will find a whole head. A failed read ends handling before anything is
 * written; a failed write ends it partway.
 */
#include "file_server/request.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/file.hpp"
#include "common/utf8.hpp"

namespace tvx::file_server {
namespace {

// Buffer and piece sizes only: a line longer than kReadBufferBytes is still read, because
// read_line keeps appending across refills up to its max_bytes.
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kWholeFilePieceBytes = 8192;
constexpr std::size_t kRangePieceBytes = 65536;

// An unsigned 64-bit decimal: optional "+", then one or more digits, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before overflowing: value 1844674407370955161 accepts digit 5 (giving UINT64_MAX)
    // but not digit 6, whose result would need 65 bits.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Folds only ASCII letters, and the colon must follow the name directly: "RANGE: bytes=0-1"
// matches, "Range : bytes=0-1" does not.
bool starts_with_range_name(std::string_view line) {
  constexpr std::string_view name = "range:";
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Lines of the request head through a fixed read buffer. Nothing beyond what the
// buffer happens to hold is read, so a request body is never consumed on purpose.
class LineReader {
 public:
  explicit LineReader(ByteStream& stream) : stream_(stream) {}

  // The next line, its line feed included; empty at the end of the stream.
  Expected<void, std::string> read_line(std::string& line, std::size_t max_bytes,
                                        std::string_view what) {
    line.clear();
    for (;;) {
      // Refills only when the buffer is used up; once a read returns 0, at_end_ stops further
      // reads, so every later call returns an empty line.
      if (pos_ == len_) {
        if (at_end_) break;
        auto n = stream_.read(buffer_);
        if (!n) return unexpected(std::move(n.error()));
        if (*n == 0) {
          at_end_ = true;
          break;
        }
        pos_ = 0;
        len_ = *n;
      }
      const auto* begin = buffer_.data() + pos_;
      const auto* feed = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', len_ - pos_));
      // take runs up to and including the line feed, or to the end of the buffer when there is
      // none, in which case the loop refills and keeps appending.
      const std::size_t take = feed ? static_cast<std::size_t>(feed - begin) + 1 : len_ - pos_;
      // Checked before appending, so the limit counts the line feed: with max_bytes 4, "abc\n"
      // passes and "abcd\n" fails.
      if (line.size() + take > max_bytes) {
        return unexpected(std::string(what) + " longer than " + std::to_string(max_bytes) +
                          " bytes");
      }
      line.append(reinterpret_cast<const char*>(begin), take);
      pos_ += take;
      if (feed) break;
    }
    // Validated on the whole line, so a multi-byte character split across two reads is accepted.
    if (!is_valid_utf8(line)) return unexpected(std::string("stream did not contain valid UTF-8"));
    return {};
  }

 private:
  ByteStream& stream_;
  std::array<std::uint8_t, kReadBufferBytes> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool at_end_ = false;
};

Expected<void, std::string> write_text(ByteStream& stream, std::string_view text,
                                       bool more = false) {
  return stream.write_all(std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          more);
}

std::string status_head(std::string_view status_line) {
  std::string head(status_line);
  head += CORS_HEADERS;
  return head;
}

Expected<void, std::string> send_whole(ByteStream& stream, const InputFile& file, bool head_only) {
  const std::uint64_t size = file.size();
  std::string head = status_head("HTTP/1.1 200 OK\r\n");
  head += "Content-Type: application/octet-stream\r\n";
  head += "Content-Length: " + std::to_string(size) + "\r\n";
  head += "Accept-Ranges: bytes\r\n\r\n";
  // The more flag is true only when body bytes follow at once; a HEAD request or an empty file
  // sends the head alone.
  if (auto w = write_text(stream, head, !head_only && size > 0); !w) return w;
  if (head_only) return {};
  // Stops at the size the head announced: bytes appended meanwhile would run past
  // the Content-Length and the client would take them for garbage.
  std::vector<std::uint8_t> piece(kWholeFilePieceBytes);
  std::uint64_t sent = 0;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
    auto n = file.read_some(sent, std::span<std::uint8_t>(piece.data(), want));
    if (!n) return unexpected(std::move(n.error()));
    // A zero read means the file ended before the announced size, and the body stops short of its
    // Content-Length.
    if (*n == 0) break;
    sent += *n;
    const bool more = sent < size;
    if (auto w = stream.write_all(std::span<const std::uint8_t>(piece.data(), *n), more); !w) {
      return w;
    }
  }
  return {};
}

Expected<void, std::string> send_range(ByteStream& stream, const InputFile& file,
                                       std::uint64_t start, std::uint64_t end, bool head_only) {
  // Expects start <= end < size, as a partial answer from resolve_range has; e.g. 7..9 gives a
  // length of 3.
  const std::uint64_t length = end - start + 1;
  std::string head = status_head("HTTP/1.1 206 Partial Content\r\n");
  head += "Content-Type: application/octet-stream\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
          std::to_string(file.size()) + "\r\n";
  head += "Accept-Ranges: bytes\r\n\r\n";
  if (auto w = write_text(stream, head, !head_only); !w) return w;
  if (head_only) return {};
  // One zero-filled buffer per thread, reused by every range the thread serves.
  thread_local std::vector<std::uint8_t> buffer(kRangePieceBytes);
  std::uint64_t position = start;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    auto n = file.read_some(position, std::span<std::uint8_t>(buffer.data(), want));
    if (!n) return unexpected(std::move(n.error()));
    if (*n == 0) break;  // the file shrank: the close ends a shorter body
    position += *n;
    remaining -= *n;
    const bool more = remaining > 0;
    if (auto w = stream.write_all(std::span<const std::uint8_t>(buffer.data(), *n), more); !w) {
      return w;
    }
  }
  return {};
}

}  // namespace

// scanned only moves past complete lines, so a caller that keeps it between calls on a growing
// buffer rescans just the unfinished tail.
bool head_is_whole(std::string_view received, std::size_t& scanned, std::size_t max_line_bytes) {
  for (;;) {
    const std::size_t start = scanned;
    const std::size_t feed = received.find('\n', start);
    // No line feed yet: the head counts as whole only when the unfinished line already exceeds the
    // limit, because serve_request will fail on that line anyway.
    if (feed == std::string_view::npos) return received.size() - start > max_line_bytes;
    const std::string_view line = received.substr(start, feed + 1 - start);
    if (line.size() > max_line_bytes) return true;
    // The first line is the request line, whatever it holds; the head ends at
    // the first blank line after it.
    const bool request_line = start == 0;
    scanned = feed + 1;
    // For "GET /a\r\n\r\n" the request line ends at 8, then the line "\r\n" trims to empty and the
    // head is whole; a blank request line never ends the head.
    if (!request_line && trim_white_space(line).empty()) return true;
  }
}

std::vector<std::string_view> split_white_space(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (words.size() < count && i < text.size()) {
    while (const std::size_t len = white_space_at(text, i)) i += len;
    if (i == text.size()) break;
    const std::size_t begin = i;
    // No white space sequence starts inside a character, so a byte step is enough.
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    words.push_back(text.substr(begin, i - begin));
  }
  // Pads with empty views when fewer words were found, so serve_request can always use words[0]
  // and words[1]; text after the counted words is ignored.
  words.resize(count);
  return words;
}

RangeAnswer resolve_range(const std::string* value, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  // Only the bytes unit is understood: no Range header, or any other unit, gets the whole file.
  if (value == nullptr || !std::string_view(*value).starts_with(unit)) return {};
  // An empty file has no byte positions, so any bytes range is unsatisfiable.
  if (size == 0) return {RangeAnswer::Kind::unsatisfiable};
  const std::string_view range_set = trim_white_space(std::string_view(*value).substr(unit.size()));
  const std::size_t dash = range_set.find('-');
  const std::string_view first = range_set.substr(0, dash);
  const bool has_rest = dash != std::string_view::npos;
  const std::string_view rest = has_rest ? range_set.substr(dash + 1) : std::string_view();
  const std::uint64_t last = size - 1;

  if (has_rest && first.empty()) {
    // "bytes=-N": the last N bytes, as every HTTP client means it.
    if (const auto n = parse_u64(rest)) {
      if (*n == 0) return {RangeAnswer::Kind::unsatisfiable};
      // With size 10, "-3" gives 7..9, and "-50" is clamped to the whole file, 0..9.
      return {RangeAnswer::Kind::partial, size - std::min(*n, size), last};
    }
  }
  const std::uint64_t start = parse_u64(first).value_or(0);
  std::uint64_t end = last;
  if (has_rest) {
    // An end past the file is clamped: with size 10, "3-100" gives 3..9, and the open "5-" gives
    // 5..9.
    if (const auto n = parse_u64(rest)) end = std::min(*n, last);
  }
  // With size 10, "20-" is unsatisfiable.
  if (start >= size) return {RangeAnswer::Kind::unsatisfiable};
  // A last position below the first: HTTP lets a server ignore such a Range.
  if (end < start) return {};
  return {RangeAnswer::Kind::partial, start, end};
}

Expected<void, std::string> serve_request(ByteStream& stream, const TokenTable& files,
                                          const ServerOptions& options) {
  LineReader reader(stream);
  std::string line;
  if (auto r = reader.read_line(line, options.max_line_bytes, "request line"); !r) return r;
  const auto words = split_white_space(line, 2);
  const std::string method(words[0]);
  std::string_view target = words[1];
  // Leading slashes are dropped, so "/abc" and "//abc" both look up "abc"; everything after them
  // is the token as it stands.
  target.remove_prefix(std::min(target.find_first_not_of('/'), target.size()));
  const std::string token(target);

  std::optional<std::string> range;
  std::size_t header_lines = 0;
  for (;;) {
    if (auto r = reader.read_line(line, options.max_line_bytes, "header line"); !r) return r;
    // A line holding only white space ends the head; no byte after it is read on purpose.
    if (trim_white_space(line).empty()) break;
    // Counted before the limit check, so exactly max_header_lines header lines are allowed.
    if (++header_lines > options.max_header_lines) {
      return unexpected("more than " + std::to_string(options.max_header_lines) + " header lines");
    }
    // A later Range header replaces an earlier one.
    if (starts_with_range_name(line)) {
      range = std::string(trim_white_space(std::string_view(line).substr(6)));
    }
  }

  // OPTIONS is answered before any lookup, whatever the target.
  if (method == "OPTIONS")
    return write_text(stream, status_head("HTTP/1.1 204 No Content\r\n") + "\r\n");
  const std::string not_found = status_head("HTTP/1.1 404 Not Found\r\n") + "\r\n";
  const auto path = files.lookup(token);
  if (!path) return write_text(stream, not_found);
  // Regular files only, opened without waiting: a FIFO or device under a
  // registered path gets 404 instead of holding the thread in open.
  auto file = InputFile::open(*path);
  if (!file) return write_text(stream, not_found);

  // Method names are compared exactly: only "HEAD" leaves out the body, and every method other
  // than OPTIONS and HEAD is served the body.
  const bool head_only = method == "HEAD";
  const RangeAnswer answer = resolve_range(range ? &*range : nullptr, file->size());
  switch (answer.kind) {
    case RangeAnswer::Kind::whole:
      return send_whole(stream, *file, head_only);
    case RangeAnswer::Kind::partial:
      return send_range(stream, *file, answer.start, answer.end, head_only);
    case RangeAnswer::Kind::unsatisfiable:
      break;
  }
  return write_text(stream, status_head("HTTP/1.1 416 Range Not Satisfiable\r\n") +
                                "Content-Range: bytes */" + std::to_string(file->size()) +
                                "\r\n\r\n");
}

}  // namespace tvx::file_server
