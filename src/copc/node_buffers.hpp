#pragma once
// The one owner of the node buffers' counters: every record that joins a
// node's buffer, and every buffer taken out or given back, goes through a
// NodeBuffers, which keeps the bytes buffered (the memory budget's measure) and
// the number of buffers holding records (the flush's candidates) in step with
// the buffers themselves. The buffers stay with their nodes (CopcWriter::State's
// node table), where the insertion finds them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "copc/record_buffer.hpp"

namespace tvx::copc::detail {

class NodeBuffers {
 public:
  // Bytes of the records buffered, with those handed to another thread to append.
  std::uint64_t bytes() const { return bytes_; }
  // Buffers holding records.
  std::size_t count() const { return count_; }

  // `record` (`length` bytes) joins `buf`.
  void append(RecordBuffer& buf, const std::uint8_t* record, std::size_t length) {
    append_counted(buf, record, length);
    bytes_ += length;
  }

  // A record handed to another thread, which appends it with append_counted()
  // on a NodeBuffers of its own (merged later): its bytes count from now, so
  // that the budget sees it while it is on its way.
  void count_handed(std::size_t length) { bytes_ += length; }
  // `record` joins `buf`; its bytes were counted when it was handed over.
  void append_counted(RecordBuffer& buf, const std::uint8_t* record, std::size_t length) {
    if (buf.empty()) ++count_;
    buf.append(record, length);
  }
  // The last `tail` bytes of `buf` are replaced by what `rewrite` appends,
  // given them: those records and at least one more, whose bytes were counted
  // when they were handed over. The records before the tail stay where they
  // are, however many a node holds.
  template <class Rewrite>
  void rewrite_tail_counted(RecordBuffer& buf, std::size_t tail, Rewrite&& rewrite) {
    if (buf.empty()) ++count_;
    const std::vector<std::uint8_t> old = buf.take_tail(tail);
    rewrite(std::span<const std::uint8_t>(old),
            [&buf](const std::uint8_t* record, std::size_t length) { buf.append(record, length); });
  }
  // The buffers another thread started, counted here once its work is joined.
  void merge(NodeBuffers& other) {
    bytes_ += std::exchange(other.bytes_, 0);
    count_ += std::exchange(other.count_, 0);
  }

  // Takes `buf`'s records out, leaving it empty.
  RecordBuffer take(RecordBuffer& buf) {
    RecordBuffer out = std::move(buf);
    buf = {};
    if (!out.empty()) {
      --count_;
      bytes_ -= out.size();
    }
    return out;
  }
  // Puts records taken out back into the empty `slot`.
  void put_back(RecordBuffer& slot, RecordBuffer records) {
    if (records.empty()) return;
    ++count_;
    bytes_ += records.size();
    slot = std::move(records);
  }

 private:
  std::uint64_t bytes_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tvx::copc::detail
