#include "copc/chunk_pool.hpp"

#include <algorithm>

#include "copc/chunk_order.hpp"

namespace tvx::copc::detail {

ChunkPool::ChunkPool(const LazSettings& settings, unsigned workers) : settings_(settings) {
  threads_.reserve(workers + 1);
  threads_.emplace_back([this] { sequencer_main(); });
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_main(); });
}

ChunkPool::~ChunkPool() {
  (void)wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_ready_.notify_all();
  batch_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

ChunkPool::Chunk ChunkPool::compress(std::unique_ptr<ChunkCompressor>& compressor,
                                     const LazSettings& settings, const Pieces& pieces) {
  if (!compressor) {
    auto c = ChunkCompressor::create(settings);
    if (!c) return unexpected(c.error());
    compressor = std::move(*c);
  }
  // A node's records are coded where they lie, in as many pieces as the node
  // grew: joining them first would take a second copy of the node, and the
  // largest nodes (the upper levels of a large file, which the memory budget
  // keeps to the end) hold tens of megabytes.
  Expected<void, std::string> added;
  const bool visited =
      visit_in_chunk_order(pieces, point_size(settings), [&](const std::uint8_t* record) {
        if (added) added = compressor->add(record);
      });
  if (visited) {
    Chunk chunk = compressor->finish();
    if (!added) return unexpected(added.error());
    return chunk;
  }
  // Too many records to address in pieces: joined, in a copy let go at once.
  std::vector<std::uint8_t> joined;
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  order_records(joined, point_size(settings));
  return compressor->compress(joined);
}

// Codes the next unclaimed job; called with the lock held, returns with it held.
void ChunkPool::work(std::unique_ptr<ChunkCompressor>& compressor,
                     std::unique_lock<std::mutex>& lock) {
  Job& job = jobs_[claim_order_[next_++]];
  ++busy_;
  lock.unlock();
  auto chunk = std::make_unique<Chunk>(compress(compressor, settings_, job.records));
  lock.lock();
  job.chunk = std::move(chunk);
  job.done = true;
  --busy_;
  job_done_.notify_all();
}

void ChunkPool::worker_main() {
  std::unique_ptr<ChunkCompressor> compressor;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stop_ || next_ < jobs_.size(); });
    if (stop_) return;
    work(compressor, lock);
  }
}

void ChunkPool::sequencer_main() {
  std::unique_ptr<ChunkCompressor> compressor;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    batch_ready_.wait(lock, [this] { return stop_ || batch_started_; });
    if (stop_) return;
    batch_started_ = false;
    std::size_t accepted = 0;
    for (; accepted < jobs_.size(); ++accepted) {
      Job& job = jobs_[accepted];
      while (!job.done) {
        if (next_ < jobs_.size()) {
          work(compressor, lock);
        } else {
          job_done_.wait(lock);
        }
      }
      std::unique_ptr<Chunk> chunk = std::move(job.chunk);
      lock.unlock();
      const bool go_on = sink_(accepted, *chunk);
      chunk.reset();
      lock.lock();
      if (!go_on) break;
    }
    // Nothing may still be reading the inputs when the caller gets them back.
    next_ = jobs_.size();
    job_done_.wait(lock, [this] { return busy_ == 0; });
    jobs_.clear();
    next_ = 0;
    sink_ = nullptr;
    accepted_ = accepted;
    batch_running_ = false;
    batch_done_.notify_all();
  }
}

void ChunkPool::start(std::vector<Pieces> inputs, Sink sink) {
  const std::size_t count = inputs.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.clear();
    jobs_.resize(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      for (const auto& piece : inputs[i]) jobs_[i].bytes += piece.size();
      jobs_[i].records = std::move(inputs[i]);
    }
    claim_order_.resize(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) claim_order_[i] = i;
    std::stable_sort(claim_order_.begin(), claim_order_.end(),
                     [&](std::size_t a, std::size_t b) { return jobs_[a].bytes > jobs_[b].bytes; });
    next_ = 0;
    sink_ = std::move(sink);
    accepted_ = 0;
    batch_started_ = true;
    batch_running_ = true;
  }
  batch_ready_.notify_one();
  if (count > 1) work_ready_.notify_all();
}

std::size_t ChunkPool::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  batch_done_.wait(lock, [this] { return !batch_running_; });
  return accepted_;
}

}  // namespace tvx::copc::detail
