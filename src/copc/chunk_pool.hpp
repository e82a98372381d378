#pragma once
// Compresses batches of node buffers into LAZ chunks on worker threads. Chunks of
// different nodes are independent, so they can be coded side by side; the results
// are handed back in batch order, so the file still gets them in that order.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "copc/laz_bridge.hpp"

namespace tvx::copc::detail {

class ChunkPool {
 public:
  using Chunk = Expected<std::vector<std::uint8_t>, std::string>;
  // Receives job i's chunk, for i = 0, 1, ... in order; false stops the batch.
  using Sink = std::function<bool(std::size_t, Chunk&)>;

  // `workers` threads besides the caller's, which codes chunks too while it waits.
  ChunkPool(const LazSettings& settings, unsigned workers);
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // Compresses every input and hands the chunks to `sink` in order. Returns how
  // many chunks the sink accepted; after a refusal the remaining chunks are dropped.
  // The inputs must stay untouched until run() returns.
  std::size_t run(std::span<const std::span<const std::uint8_t>> inputs, const Sink& sink);

  // Threads to use besides the caller's on this machine.
  static unsigned default_workers();

 private:
  struct Job {
    std::span<const std::uint8_t> records;
    std::unique_ptr<Chunk> chunk;
    bool done = false;
  };
  void work(std::unique_ptr<ChunkCompressor>& compressor, std::unique_lock<std::mutex>& lock);
  void worker_main();
  static Chunk compress(std::unique_ptr<ChunkCompressor>& compressor, const LazSettings& settings,
                        std::span<const std::uint8_t> records);

  LazSettings settings_;
  std::unique_ptr<ChunkCompressor> own_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<Job> jobs_;
  std::size_t next_ = 0;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tvx::copc::detail
