/*
 * Tests that all submitted jobs run at once while none has finished, that a finished thread takes
 * the next job instead of a new thread starting, and that a job submitted after shutdown is
 * destroyed unrun.
 */
#include "app/blocking_pool.h"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

namespace morvek::app {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, JobsNeverWaitBehindEachOther) {
  BlockingPool pool;
  constexpr int kJobs = 6;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      released.wait();
    }));
  }
  // Every job is running at once although none has finished.
  for (int i = 0; i < 500 && started.load() < kJobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started.load(), kJobs);
  EXPECT_FALSE(pool.wait_idle(0ms));
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(10s));
}

TEST(BlockingPool, IdleThreadsAreReused) {
  BlockingPool pool;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> ran;
    pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
    // Waiting for each job and for idle before the next submit leaves one idle thread, so all five
    // jobs run on it.
    ids.insert(ran.get_future().get());
    ASSERT_TRUE(pool.wait_idle(10s));
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST(BlockingPool, RefusesAfterShutdownAndDestroysTheJob) {
  BlockingPool pool;
  pool.shutdown();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  EXPECT_FALSE(pool.submit([token = std::move(token)] {}));
  // The job's capture held the only reference, so expiry shows submit destroyed the job.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace morvek::app
