#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvale {

// A fixed set of threads draining one queue in order of submission. Stopping runs what is
// queued: a job may stand for a caller waiting on its answer, which must not wait forever.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Returns false once the pool is stopping; the job is then not run.
    bool post(std::function<void()> job);

    // Runs every job already queued, then joins the threads. Later posts are refused.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tarnvale
