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

LargePageScope::LargePageScope() {
#ifdef ZORVA_WITH_MIMALLOC
  before_ = mi_option_is_enabled(mi_option_large_os_pages);
  mi_option_enable(mi_option_large_os_pages);
#endif
}

LargePageScope::~LargePageScope() {
#ifdef ZORVA_WITH_MIMALLOC
  mi_option_set_enabled(mi_option_large_os_pages, before_);
#endif
}

bool LargePagesEnabled() {
#ifdef ZORVA_WITH_MIMALLOC
  return mi_option_is_enabled(mi_option_large_os_pages);
#else
  return false;
#endif
}

}  // namespace zorva::common
