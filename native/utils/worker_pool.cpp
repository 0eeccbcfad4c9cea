#include "utils/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qelv::utils {

namespace {

// The shared state of one pfor call; every task and the caller hold a reference, so the
// last of them to let go frees it.
struct ParallelBatch {
  // Indices are handed out as offsets from `begin`, counted unsigned: a signed counter
  // would wrap past LLONG_MAX when the range ends there and hand out negative indices.
  std::atomic<std::uint64_t> next_offset{0};
  long long begin;
  std::uint64_t count;
  std::atomic<unsigned long> pending;
  std::atomic<bool> failed{false};
  std::function<void(long long)> body;
  std::mutex done_mutex;
  std::condition_variable done;
  std::mutex error_mutex;
  std::exception_ptr error;

  ParallelBatch(long long first, std::uint64_t size, unsigned long tasks,
                std::function<void(long long)> fn)
      : begin(first), count(size), pending(tasks), body(std::move(fn)) {}

  long long index_at(std::uint64_t offset) const {
    // Two's-complement addition done unsigned: begin + offset, with offset < count, always
    // lies in [begin, end) and so fits.
    return static_cast<long long>(static_cast<std::uint64_t>(begin) + offset);
  }

  void run_task() {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::uint64_t offset = next_offset.fetch_add(1, std::memory_order_relaxed);
      if (offset >= count) break;
      try {
        body(index_at(offset));
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(error_mutex);
          if (!error) error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
        break;
      }
    }
    if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Signal under the mutex so the caller cannot miss it between its test and its wait.
      std::lock_guard<std::mutex> lock(done_mutex);
      done.notify_all();
    }
  }
};

}  // namespace

struct WorkerPool::Impl {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> tasks;
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  bool stopping = false;

  explicit Impl(unsigned long count) {
    if (count == 0) throw std::invalid_argument("worker pool must contain at least one thread");
    threads.reserve(count);
    try {
      for (unsigned long i = 0; i < count; ++i) threads.emplace_back([this] { run(); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  ~Impl() { stop_and_join(); }

  void stop_and_join() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      stopping = true;
    }
    queue_cv.notify_all();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queue_mutex);
        queue_cv.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void pfor(long long begin, long long end, const std::function<void(long long)>& fn) {
    if (begin >= end) return;
    const std::uint64_t count = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(begin);
    const unsigned long task_count =
        static_cast<unsigned long>(std::min<std::uint64_t>(threads.size(), count));
    auto batch = std::make_shared<ParallelBatch>(begin, count, task_count, fn);
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      for (unsigned long t = 0; t < task_count; ++t) {
        tasks.emplace_back([batch] { batch->run_task(); });
      }
    }
    queue_cv.notify_all();

    std::unique_lock<std::mutex> done_lock(batch->done_mutex);
    batch->done.wait(done_lock,
                     [&] { return batch->pending.load(std::memory_order_acquire) == 0; });
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(batch->error_mutex);
      error = batch->error;
    }
    if (error) std::rethrow_exception(error);
  }
};

unsigned WorkerPool::recommended_thread_count(unsigned hardware_threads) {
  return std::max(1u, hardware_threads / 2);
}

unsigned WorkerPool::recommended_thread_count() {
  return recommended_thread_count(std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(unsigned long count) : impl(std::make_unique<Impl>(count)) {}

WorkerPool::~WorkerPool() = default;

unsigned long WorkerPool::thread_count() const { return impl->threads.size(); }

void WorkerPool::pfor(long long begin, long long end, const std::function<void(long long)>& fn) {
  impl->pfor(begin, end, fn);
}

}  // namespace qelv::utils
