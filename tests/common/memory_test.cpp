#include "common/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorva::common {
namespace {

// A build that links the fast allocator must also be served by it: a link
// order that puts the C library first would leave it loaded and unused.
TEST(Memory, TheBuiltInAllocatorServesMalloc) {
  EXPECT_EQ(AllocatorName(), FastAllocatorBuiltIn() ? "mimalloc" : "glibc");
}

// Memory freed on other threads is given back without harm, and the heap
// keeps working afterwards.
TEST(Memory, ReleaseAfterFreesOnOtherThreads) {
  std::vector<std::unique_ptr<std::string>> made(4000);
  std::thread maker([&] {
    for (auto& s : made) s = std::make_unique<std::string>(300, 'x');
  });
  maker.join();
  made.clear();
  ReleaseFreeMemory();
  std::string after(1 << 20, 'y');
  EXPECT_EQ(after.back(), 'y');
}

}  // namespace
}  // namespace zorva::common
