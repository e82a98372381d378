/*
 * Trims free heap pages on glibc builds and does nothing elsewhere.
 */
#include "copc/heap_return.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tvx::copc::detail {

void return_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tvx::copc::detail
