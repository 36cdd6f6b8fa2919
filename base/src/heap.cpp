/*
 * Sets glibc's malloc to keep up to 64 MiB of freed memory at the heap's top, growing it in larger
 * steps.
 */
#include "wisko_base/heap.hpp"

#include <malloc.h>

namespace wisko_base {

void keep_freed_heap_memory() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace wisko_base
