// The one process-wide pool of compression workers, shared by every backup
// and archive that runs at the same time: concurrent tasks queue their blocks
// here instead of each starting threads of their own, so compression never
// uses more threads than the machine has cores.
//
// Jobs are plain closures that must not wait on other jobs of the pool (a
// worker blocked on the pool's own queue could wait forever).
//
// Thread safety: Submit may be called from any thread; the shared pool lives
// for the whole process and is never destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnhold::files {

class CompressPool {
 public:
  // `workers` threads (at least one) and room for `queue_limit` waiting jobs
  // (at least one).
  CompressPool(unsigned workers, size_t queue_limit);
  ~CompressPool();  // runs every queued job, then joins the workers
  CompressPool(const CompressPool&) = delete;
  CompressPool& operator=(const CompressPool&) = delete;

  // The process's pool: one worker per online CPU, created on first use.
  static CompressPool& Shared();

  // Queues a job, waiting while the queue is full.
  void Submit(std::function<void()> job);

  unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  size_t queue_limit_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnhold::files
