// The process's heap: which allocator serves it and giving free memory back.
//
// Where the fast allocator is built in (the ZORVA_MIMALLOC build setting,
// on by default when its Debian package is present), every malloc and
// operator new of the programs, libyara's included, goes to it: the file
// scan makes and frees many small objects per file, which it serves from
// per-thread pages without the locking and consolidation of the C
// library's heap. Sanitizer builds keep the C library's allocator.
#pragma once

#include <string_view>

namespace zorva::common {

// Returns the heap's free memory to the system where the allocator can
// (the periodic housekeeping calls this).
void ReleaseFreeMemory();

// Whether this build links the fast allocator.
bool FastAllocatorBuiltIn();

// "mimalloc" when the fast allocator serves this process's malloc, else
// "glibc".
std::string_view AllocatorName();

// While one is alive, memory the fast allocator newly takes from the system
// comes in 2 MiB pages where the kernel has them (transparent huge pages),
// committed at once; the setting before it comes back when it ends. For
// phases that fill many megabytes once and keep them, such as compiling the
// YARA rule sets (libyara zero-fills a megabyte arena per section and rule
// set): with 4 KiB pages every page of that is a page fault. Does nothing
// without the fast allocator. Not for use by several threads at once.
class LargePageScope {
 public:
  LargePageScope();
  ~LargePageScope();
  LargePageScope(const LargePageScope&) = delete;
  LargePageScope& operator=(const LargePageScope&) = delete;

 private:
  bool before_ = false;
};

// Whether the fast allocator currently takes large pages (false without it).
bool LargePagesEnabled();

}  // namespace zorva::common
