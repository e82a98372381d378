#include <malloc.h>

#include <cstdlib>

#include "app/standard_descriptors.hpp"
#include "host/entry.hpp"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard error would
  // otherwise become the signal pipe's write end, and any line written to it
  // would be read back as a signal. Without /dev/null nothing is safe to run.
  if (!tvx::app::fill_closed_standard_descriptors()) return EXIT_FAILURE;
#ifdef M_ARENA_MAX
  // One heap for every thread. A conversion's node buffers are made on the
  // placing threads and freed on the coding threads: with a heap per thread,
  // what one thread frees the others cannot reuse, and the process would keep
  // every thread's high-water mark of them.
  mallopt(M_ARENA_MAX, 1);
#endif
  return tvx::host::host_main(argc, argv);
}
