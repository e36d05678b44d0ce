#include "common/memory.h"

#include <malloc.h>

#include <cstdlib>

#ifdef ZORVA_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace zorva::common {

void ReleaseFreeMemory() {
  malloc_trim(0);
#ifdef ZORVA_WITH_MIMALLOC
  mi_collect(false);
#endif
}

bool FastAllocatorBuiltIn() {
#ifdef ZORVA_WITH_MIMALLOC
  return true;
#else
  return false;
#endif
}

std::string_view AllocatorName() {
#ifdef ZORVA_WITH_MIMALLOC
  // Linking is not enough: the allocator serves malloc only when it comes
  // before the C library in the symbol search order.
  void* probe = std::calloc(1, 64);
  const bool served = probe != nullptr && mi_is_in_heap_region(probe);
  std::free(probe);
  if (served) return "mimalloc";
#endif
  return "glibc";
}

}  // namespace zorva::common
