/*
 * Runs jobs on worker threads and calls their completions on the owner thread in submission order.
 * Each submission becomes a Slot in slots_. A non-empty job is also put on queue_ for the workers.
 * Workers mark slots finished under mu_, and the owner pops the finished front of slots_ and runs
 * those completions outside the lock.
 */
#include "scanner/ordered_work.h"

#include <algorithm>

namespace zorva::scanner {

// A full window waits until half of it can be completed, not for each slot
// in turn: one wake-up then serves many completions.
OrderedWork::OrderedWork(size_t threads, size_t window)
    : window_(std::max(window, std::max<size_t>(threads, 1))), wakeAfter_(std::max<size_t>(window_ / 2, 1)) {
  // With threads 4 and window 2, window_ becomes 4 and wakeAfter_ becomes 2; wakeAfter_ may read
  // window_ because it is declared after it.
  const size_t n = std::max<size_t>(threads, 1);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

OrderedWork::~OrderedWork() {
  // Completions run before the workers stop; stop_ is set under mu_ so that no worker misses it
  // between its check and its wait.
  Finish();
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  workReady_.notify_all();
  for (auto& t : workers_) t.join();
}

void OrderedWork::workerLoop(size_t index) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    workReady_.wait(lk, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Slot* slot = queue_.front();
    queue_.pop_front();
    lk.unlock();
    slot->job(index);
    lk.lock();
    slot->finished = true;
    // Signals only an owner that is asleep and can now go on, sparing a wake-up for every job.
    if (ownerWaiting_ && ownerMayGoOn()) slotDone_.notify_one();
  }
}

void OrderedWork::Submit(Job job, Completion done) {
  auto slot = std::make_unique<Slot>();
  slot->done = std::move(done);
  const bool empty = !job;
  slot->job = std::move(job);
  slot->finished = empty;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!empty) queue_.push_back(slot.get());
    slots_.push_back(std::move(slot));
  }
  if (!empty) workReady_.notify_one();
  complete(false);
  while (true) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (slots_.size() < window_) return;
    }
    complete(true);
  }
}

size_t OrderedWork::finishedAtFront() const {
  size_t n = 0;
  while (n < slots_.size() && slots_[n]->finished) ++n;
  return n;
}

bool OrderedWork::ownerMayGoOn() const {
  // min() lets the last few slots wake the owner: with wakeAfter_ 2 and one slot left, one
  // finished slot is enough.
  return slots_.empty() || finishedAtFront() >= std::min(wakeAfter_, slots_.size());
}

void OrderedWork::Finish() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (slots_.empty()) return;
    }
    complete(true);
  }
}

void OrderedWork::complete(bool wait) {
  std::vector<std::unique_ptr<Slot>> ready;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (wait) {
      ownerWaiting_ = true;
      slotDone_.wait(lk, [this] { return ownerMayGoOn(); });
      ownerWaiting_ = false;
    }
    while (!slots_.empty() && slots_.front()->finished) {
      ready.push_back(std::move(slots_.front()));
      slots_.pop_front();
    }
  }
  for (auto& slot : ready) {
    if (slot->done) slot->done();
  }
}

}  // namespace zorva::scanner
