#pragma once
// A fixed set of threads fed from one FIFO queue, and a blocking parallel loop over it.

#include <functional>
#include <memory>

namespace qelv::utils {

class WorkerPool {
 public:
  // Half the hardware threads, at least one: the other half is left to the caller's
  // process (and to the other level of a nested loop).
  static unsigned recommended_thread_count();
  static unsigned recommended_thread_count(unsigned hardware_threads);

  // Starts exactly `count` threads; throws std::invalid_argument for 0.
  explicit WorkerPool(unsigned long count);
  // Runs what is still queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned long thread_count() const;

  // Calls fn(i) once for every begin <= i < end on the worker threads (the caller only
  // waits), handing out one index at a time; rethrows the first exception fn threw.
  // Must not be called from a task of the same pool.
  void pfor(long long begin, long long end, const std::function<void(long long)>& fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace qelv::utils
