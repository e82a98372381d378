#pragma once
// Handing free heap pages back to the system. The writer's threads share one
// heap (see the program's entry), which grows to the high-water mark of their
// buffers and keeps it: memory freed between pieces of other sizes can only be
// reused by requests that fit, so the heap's free share grows with the length
// of the run. Given back at the right moment, those pages stop counting
// against the process without costing the pages that are about to be reused.

#include <cstddef>

namespace tvx::copc::detail {

// Returns the free heap's whole pages to the system when more than `kept`
// bytes of the heap are free; does nothing otherwise, or where the C library
// offers no such service.
void return_free_heap(std::size_t kept);

}  // namespace tvx::copc::detail
