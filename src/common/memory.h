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

}  // namespace zorva::common
