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

// Large pages hold only for the phase that asks for them: the scan after the
// rule compilation must not commit 2 MiB pages for every small heap it grows.
// Memory taken inside the scope is ordinary memory afterwards.
TEST(Memory, LargePagesOnlyWithinTheScope) {
  ASSERT_FALSE(LargePagesEnabled());
  std::vector<std::unique_ptr<char[]>> kept;
  {
    const LargePageScope outer;
    EXPECT_EQ(LargePagesEnabled(), FastAllocatorBuiltIn());
    {
      const LargePageScope inner;  // nested: the outer scope's setting stays
    }
    EXPECT_EQ(LargePagesEnabled(), FastAllocatorBuiltIn());
    for (int i = 0; i < 8; ++i) {
      kept.push_back(std::make_unique<char[]>(3 << 20));
      kept.back()[(3 << 20) - 1] = 'z';
    }
  }
  EXPECT_FALSE(LargePagesEnabled());
  for (const auto& block : kept) EXPECT_EQ(block[(3 << 20) - 1], 'z');
  kept.clear();
  ReleaseFreeMemory();
}

}  // namespace
}  // namespace zorva::common
