// Work done on several threads and finished in the order it was handed in.
//
// `OrderedWork` runs jobs on a fixed set of worker threads. Each job comes
// with a completion step that runs on the thread that submitted it, strictly
// in submission order, after the job itself and every earlier completion:
// the file scan's workers read and match files in parallel while their
// events are reported in the walk's order.
//
// At most `window` jobs are outstanding; `Submit` waits (running the
// completions that became ready) while the window is full, so memory stays
// bounded however far the walk runs ahead. A waiting owner is woken once
// half the window can be completed rather than for every job, which keeps
// the threads from trading a wake-up per file. A job may be empty: its
// completion then only waits for its turn.
//
// Thread safety: `Submit` and `Finish` belong to one thread (the
// owner); jobs run on the workers, each knowing its worker's index so that
// it can use per-worker state without locks. The destructor finishes the
// outstanding work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva::scanner {

class OrderedWork {
 public:
  using Job = std::function<void(size_t worker)>;
  using Completion = std::function<void()>;

  // `threads` workers (at least 1), at most `window` outstanding jobs (at
  // least `threads`).
  OrderedWork(size_t threads, size_t window);
  ~OrderedWork();
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  size_t Threads() const { return workers_.size(); }

  // Queues `job` (may be empty) and runs every completion that is ready.
  void Submit(Job job, Completion done);
  // Waits for every job and runs all remaining completions.
  void Finish();

 private:
  struct Slot {
    Job job;
    Completion done;
    bool finished = false;
  };

  void workerLoop(size_t index);
  // Pops the finished slots at the front (under the lock) and runs their
  // completions (without it). `wait`: first waits until `ownerMayGoOn`.
  void complete(bool wait);
  // Under the lock: how many slots at the front have finished, and whether
  // a waiting owner has enough of them (or nothing is left) to go on.
  size_t finishedAtFront() const;
  bool ownerMayGoOn() const;

  const size_t window_;
  const size_t wakeAfter_;  // finished front slots that wake a waiting owner
  std::mutex mu_;
  std::condition_variable workReady_;  // workers: a job is queued, or stop
  std::condition_variable slotDone_;   // owner: a job has finished
  std::deque<std::unique_ptr<Slot>> slots_;  // outstanding, in submission order
  std::deque<Slot*> queue_;                  // not yet started
  bool stop_ = false;
  bool ownerWaiting_ = false;  // the owner sleeps on slotDone_
  std::vector<std::thread> workers_;
};

}  // namespace zorva::scanner
