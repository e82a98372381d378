#pragma once
// Handing free heap pages back to the system. In the program the writer's
// threads share one heap (its entry holds the C library to one arena), which
// grows to the high-water mark of their buffers and keeps it: memory freed
// between pieces of other sizes can only be reused by requests that fit, so
// the heap's free share grows with the length of the run. Given back at the
// right moment, those pages stop counting against the process without costing
// the pages that are about to be reused. Test and benchmark programs run with
// the C library's default of several arenas; the trim reaches each of them.

namespace tvx::copc::detail {

// Returns the free heap's whole pages to the system, where the C library
// offers such a service.
void return_free_heap();

}  // namespace tvx::copc::detail
