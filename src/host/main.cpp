#include <malloc.h>

#include "host/entry.hpp"

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // One heap for every thread. A conversion's node buffers are made on the
  // placing threads and freed on the coding threads: with a heap per thread,
  // what one thread frees the others cannot reuse, and the process would keep
  // every thread's high-water mark of them.
  mallopt(M_ARENA_MAX, 1);
#endif
  return tvx::host::host_main(argc, argv);
}
