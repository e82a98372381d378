#include "copc/heap_return.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tvx::copc::detail {

void return_free_heap(std::size_t kept) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  if (mallinfo2().fordblks > kept) malloc_trim(0);
#else
  (void)kept;
#endif
}

}  // namespace tvx::copc::detail
