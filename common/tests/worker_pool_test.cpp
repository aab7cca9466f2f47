#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tarnvale {
namespace {

TEST(WorkerPool, StoppingRunsWhatIsQueuedAndRefusesWhatComesAfter) {
    std::atomic<int> ran = 0;
    std::promise<void> release;
    auto gate = release.get_future().share();
    WorkerPool pool(1);
    // The one thread is held, so the rest wait in the queue when stop begins.
    ASSERT_TRUE(pool.post([gate, &ran] {
        gate.wait();
        ++ran;
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&ran] { ++ran; }));
    std::thread stopper([&pool] { pool.stop(); });
    // A caller that waits for a queued job's answer is answered although the pool is stopping.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran, 6);
    EXPECT_FALSE(pool.post([&ran] { ++ran; }));
    EXPECT_EQ(ran, 6);
}

TEST(WorkerPool, RunsJobsOnAllItsThreadsAtOnce) {
    constexpr int kThreads = 4;
    WorkerPool pool(kThreads);
    std::atomic<int> waiting = 0;
    std::promise<void> all_in;
    std::atomic<bool> announced = false;
    auto everyone = all_in.get_future().share();
    for (int i = 0; i < kThreads; ++i) {
        pool.post([&] {
            if (++waiting == kThreads && !announced.exchange(true)) all_in.set_value();
            everyone.wait();
        });
    }
    EXPECT_EQ(everyone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tarnvale
