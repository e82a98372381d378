// Drives one request through the file server's request handling from memory and
// checks that whatever goes out is a well-formed, self-consistent answer.
//
// Input: the first byte sets how many bytes each read may return (1 to 256), so
// that lines cross read boundaries in every way; the rest is the request.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_server/file_server.hpp"
#include "file_server/request.hpp"

namespace {

using namespace tvx::file_server;

struct Files {
  std::string ten = "0123456789";
  std::string big;
  TokenTable table;
};

Files* files = nullptr;

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}

  tvx::Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), chunk_, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + n, out.data());
    pos_ += n;
    return n;
  }
  tvx::Expected<void, std::string> write_all(std::span<const std::uint8_t> data, bool) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

  std::string written;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

void require(bool condition) {
  if (!condition) std::abort();
}

std::string header(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto begin = at + name.size() + 4;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

const std::string& content_of_size(std::uint64_t size) {
  static const std::string empty;
  if (size == files->ten.size()) return files->ten;
  if (size == files->big.size()) return files->big;
  require(size == 0);
  return empty;
}

void check_answer(const std::string& out) {
  const auto head_end = out.find("\r\n\r\n");
  require(out.rfind("HTTP/1.1 ", 0) == 0 && head_end != std::string::npos);
  const std::string head = out.substr(0, head_end + 2);
  const std::string body = out.substr(head_end + 4);
  require(head.find(CORS_HEADERS) == head.find("\r\n") + 2);
  const std::string status = head.substr(9, 3);
  if (status == "204" || status == "404" || status == "416") {
    require(body.empty());
    return;
  }
  const std::uint64_t length = std::stoull(header(head, "Content-Length"));
  // HEAD answers carry the head alone.
  require(body.empty() || body.size() == length);
  if (status == "200") {
    require(body.empty() || body == content_of_size(length));
    return;
  }
  require(status == "206");
  const std::string range = header(head, "Content-Range");
  unsigned long long start = 0, end = 0, size = 0;
  require(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &start, &end, &size) == 3);
  require(start <= end && end < size && end - start + 1 == length);
  require(body.empty() || body == content_of_size(size).substr(start, length));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  files = new Files;
  files->big.resize(70000);
  for (std::size_t i = 0; i < files->big.size(); ++i) {
    files->big[i] = static_cast<char>(i * 131 + (i >> 8));
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tvx_fuzz_file_server_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ten", std::ios::binary) << files->ten;
  std::ofstream(dir / "empty", std::ios::binary);
  std::ofstream(dir / "big", std::ios::binary) << files->big;
  // One-letter tokens too, so that mutations reach the file paths quickly.
  for (const std::size_t length : {std::size_t{1}, std::size_t{24}}) {
    files->table.insert(std::string(length, 'a'), (dir / "ten").string());
    files->table.insert(std::string(length, 'b'), (dir / "empty").string());
    files->table.insert(std::string(length, 'c'), (dir / "big").string());
    files->table.insert(std::string(length, 'd'), (dir / "missing").string());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  MemoryStream stream(data + 1, size - 1, chunk);
  const auto result = serve_request(stream, files->table, ServerOptions{});
  if (!result) {
    // Only reading the head can fail here, and then nothing has been sent.
    require(stream.written.empty());
    return 0;
  }
  check_answer(stream.written);

  // The connection layer hands a request over as soon as head_is_whole says
  // so, fed piece by piece as the bytes come; the reader then finds the end of
  // the stream right after that piece. It must answer exactly as it does with
  // the whole input.
  const ServerOptions options;
  std::size_t scanned = 0;
  const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::size_t have = std::min(chunk, request.size()); have > 0;
       have = std::min(have + chunk, request.size())) {
    if (head_is_whole(request.substr(0, have), scanned, options.max_line_bytes)) {
      MemoryStream prefix(data + 1, have, chunk);
      const auto cut = serve_request(prefix, files->table, options);
      require(cut.has_value() == result.has_value() && prefix.written == stream.written);
      break;
    }
    if (have == request.size()) break;
  }
  return 0;
}
