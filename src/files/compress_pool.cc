/*
 * Runs queued jobs on a fixed set of threads. Submit and the workers meet at one mutex-guarded
 * queue, with one condition for free room and one for new work. Destruction lets the workers empty
 * the queue before joining them.
 */
#include "files/compress_pool.h"

#include <algorithm>

namespace tarnhold::files {

CompressPool::CompressPool(unsigned workers, size_t queue_limit)
    : queue_limit_(std::max<size_t>(queue_limit, 1)) {
  workers = std::max(workers, 1u);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

CompressPool::~CompressPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  not_empty_.notify_all();
  for (auto& t : threads_) t.join();
}

CompressPool& CompressPool::Shared() {
  // Never destroyed: writers still running while the process exits keep
  // their workers.
  static CompressPool* pool = [] {
    unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    // With 8 cores, 32 jobs may wait besides those running.
    return new CompressPool(cores, 4 * static_cast<size_t>(cores));
  }();
  return *pool;
}

void CompressPool::Submit(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    // Makes fast producers wait instead of piling up their input in memory.
    not_full_.wait(lock, [&] { return queue_.size() < queue_limit_; });
    queue_.push_back(std::move(job));
  }
  not_empty_.notify_one();
}

void CompressPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock is already released, so other workers can take jobs while this one runs.
    not_full_.notify_one();
    job();
  }
}

}  // namespace tarnhold::files
