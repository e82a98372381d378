#pragma once
// Compresses batches of node buffers into LAZ chunks on worker threads. Chunks of
// different nodes are independent, so they can be coded side by side; the results
// are handed on in batch order, so the file still gets them in that order. A batch
// runs in the background: the caller goes on and collects the outcome later.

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
  // Receives job i's chunk, for i = 0, 1, ... in order, on a pool thread; false
  // stops the batch.
  using Sink = std::function<bool(std::size_t, Chunk&)>;

  // `workers` coding threads, plus one that hands the chunks on in order (and codes
  // too while it waits).
  ChunkPool(const LazSettings& settings, unsigned workers);
  // Waits for a running batch.
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // One chunk's records, in one or more pieces of whole records.
  using Pieces = std::vector<std::span<std::uint8_t>>;

  // Starts coding `inputs`, handing the chunks to `sink` in order; returns at once.
  // Each input's records are coded in chunk order (order_records) where they
  // lie, neither moved nor copied. The inputs must stay untouched until wait()
  // returns. One batch at a time.
  void start(std::vector<Pieces> inputs, Sink sink);
  // Waits for the batch and returns how many chunks the sink accepted; after a
  // refusal the remaining chunks are dropped. 0 when no batch was started.
  std::size_t wait();

 private:
  struct Job {
    Pieces records;
    std::size_t bytes = 0;
    std::unique_ptr<Chunk> chunk;
    bool done = false;
  };
  void work(std::unique_ptr<ChunkCompressor>& compressor, std::unique_lock<std::mutex>& lock);
  void worker_main();
  void sequencer_main();
  static Chunk compress(std::unique_ptr<ChunkCompressor>& compressor, const LazSettings& settings,
                        const Pieces& records);

  LazSettings settings_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::condition_variable batch_ready_;
  std::condition_variable batch_done_;
  std::vector<Job> jobs_;
  // Jobs are claimed largest first, so that a large chunk found late does not keep
  // the batch waiting alone; they are still handed on in batch order.
  std::vector<std::size_t> claim_order_;
  std::size_t next_ = 0;
  std::size_t busy_ = 0;
  Sink sink_;
  bool batch_started_ = false;  // waiting for the sequencer
  bool batch_running_ = false;  // started and not yet finished
  std::size_t accepted_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tvx::copc::detail
