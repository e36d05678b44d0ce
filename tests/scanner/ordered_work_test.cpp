/*
 * Checks the ordered work pool, where jobs run on worker threads and each completion runs later on
 * the submitting thread, in submission order. The pool holds no more than a window of jobs at
 * once. Finish, or the destructor alone, runs every completion still waiting.
 */
#include "scanner/ordered_work.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorva::scanner {
namespace {

// Jobs of random length, some empty: completions come in submission order,
// each after its own job, on the submitting thread, with at most `window`
// jobs outstanding.
TEST(OrderedWork, CompletionsKeepSubmissionOrderWithinTheWindow) {
  // Each thread count seeds the generator with its own value, so the sleep pattern repeats from
  // run to run but differs between counts.
  for (size_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    constexpr size_t kJobs = 400;
    constexpr size_t kWindow = 8;
    std::vector<int> ran(kJobs, 0);
    std::vector<size_t> completed;
    // Read inside a job, submitted minus finished counts the jobs handed over whose completion has
    // not run yet, this job included; maxAhead keeps the largest such count any job saw.
    std::atomic<size_t> submitted{0}, finished{0}, maxAhead{0};
    const auto owner = std::this_thread::get_id();
    std::mt19937 rng(static_cast<unsigned>(threads));
    {
      OrderedWork work(threads, kWindow);
      for (size_t i = 0; i < kJobs; ++i) {
        OrderedWork::Job job;
        // Every fifth job stays an empty Job, yet its completion must still come in its place,
        // which is why the completion accepts those indices without ran being set.
        if (i % 5 != 0) {
          const int micros = static_cast<int>(rng() % 300);
          job = [&, i, micros](size_t worker) {
            EXPECT_LT(worker, threads);
            const size_t ahead = submitted.load() - finished.load();
            size_t seen = maxAhead.load();
            // Lock-free maximum: a failed compare_exchange_weak reloads seen, and the loop gives
            // up once another job has stored a value at least as large.
            while (ahead > seen && !maxAhead.compare_exchange_weak(seen, ahead)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
            ran[i] = 1;
          };
        }
        submitted.fetch_add(1);
        work.Submit(std::move(job), [&, i] {
          EXPECT_EQ(std::this_thread::get_id(), owner);
          EXPECT_TRUE(i % 5 == 0 || ran[i] == 1);
          completed.push_back(i);
          finished.fetch_add(1);
        });
      }
      // Finish returns only after all 400 completions ran on this thread, so completed can be read
      // here with no locking.
      work.Finish();
      ASSERT_EQ(completed.size(), kJobs);
      for (size_t i = 0; i < kJobs; ++i) EXPECT_EQ(completed[i], i);
    }
    // Read after the pool has been destroyed, so no job is still running and can raise maxAhead.
    EXPECT_LE(maxAhead.load(), kWindow);
  }
}

// There is no Finish call: leaving the scope alone must run all ten completions in order, each
// after a 2 ms job on one of three workers.
TEST(OrderedWork, DestructorFinishesOutstandingWork) {
  std::vector<int> done;
  {
    OrderedWork work(3, 16);
    for (int i = 0; i < 10; ++i) {
      work.Submit([](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
                  [&done, i] { done.push_back(i); });
    }
  }
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace zorva::scanner
