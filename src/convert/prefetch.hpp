#pragma once
// Decoding the input on a second thread while the write step inserts and
// compresses: the points come out in the same order as from the reader.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "las/reader.hpp"

namespace tvx::convert {

// A conversion whose input cannot be read whole fails; the text says which
// point (from 1) of how many could not be read, and why.
std::string read_failure(std::uint64_t position, std::uint64_t total, const std::string& cause);

class PointPrefetcher {
 public:
  using Item = Expected<las::Point, las::LasError>;

  explicit PointPrefetcher(las::LasReader reader, std::size_t batch = 4096,
                           std::size_t batches_ahead = 4);
  ~PointPrefetcher();
  PointPrefetcher(const PointPrefetcher&) = delete;
  PointPrefetcher& operator=(const PointPrefetcher&) = delete;

  // The reader's next item; nothing at the end. A fault of the decoding
  // thread is raised here, on the caller's thread.
  std::optional<Item> next();
  // Stops decoding; later calls of next() answer the end. Called, like
  // next(), from the consuming thread only.
  void stop();

 private:
  void run();

  las::LasReader reader_;
  const std::size_t batch_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<Item>> ready_;
  bool finished_ = false;  // the decoding thread has read its last item
  bool stopping_ = false;
  std::exception_ptr fault_;
  std::vector<Item> current_;
  std::size_t pos_ = 0;
  std::thread worker_;
};

}  // namespace tvx::convert
