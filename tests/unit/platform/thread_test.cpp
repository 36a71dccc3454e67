#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <thread>

namespace vrx::platform {
namespace {

// Polls until the worker reports an end; a worker that never ends makes the test hang, which
// ctest's own time-out reports.
void WaitUntilFinished(const WorkerThread& worker) {
  while (!worker.Finished())
    std::this_thread::yield();
}

class WorkerResult : public testing::TestWithParam<int32_t> {};

// 259 is the value Windows reports for a thread still running; here it must be an ordinary
// result, and so must negative ones.
TEST_P(WorkerResult, IsReadAfterTheBodyHasReturned) {
  const int32_t value = GetParam();
  WorkerThread worker([value] { return value; });
  WaitUntilFinished(worker);
  EXPECT_EQ(worker.Result(), value);
}

INSTANTIATE_TEST_SUITE_P(Values, WorkerResult,
                         testing::Values(0, 1, 259, -1, 131071, std::numeric_limits<int32_t>::max(),
                                         std::numeric_limits<int32_t>::min()));

TEST(WorkerThread, IsNotFinishedWhileTheBodyRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkerThread worker([released] {
    released.wait();
    return 7;
  });
  EXPECT_FALSE(worker.Finished());
  release.set_value();
  WaitUntilFinished(worker);
  EXPECT_EQ(worker.Result(), 7);
}

TEST(WorkerThread, WritesOfTheBodyAreVisibleOnceFinished) {
  auto buffer = std::make_shared<std::array<int, 1024>>();
  WorkerThread worker([buffer] {
    for (std::size_t i = 0; i < buffer->size(); ++i)
      (*buffer)[i] = static_cast<int>(i) * 3;
    return 1;
  });
  WaitUntilFinished(worker);
  for (std::size_t i = 0; i < buffer->size(); ++i)
    ASSERT_EQ((*buffer)[i], static_cast<int>(i) * 3);
}

TEST(WorkerThread, DestroyedWhileRunningReturnsAtOnceAndTheBodyStillCompletes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> completed;
  std::future<int> completion = completed.get_future();
  {
    // The body owns what it touches; the test's objects outlive it through the futures only.
    WorkerThread worker(
        [released, done = std::make_shared<std::promise<int>>(std::move(completed))] {
          released.wait();
          done->set_value(42);
          return 42;
        });
  }  // must neither block here nor end the process
  release.set_value();
  EXPECT_EQ(completion.get(), 42);
}

TEST(WorkerThread, DestroyedAfterFinishingJoinsCleanly) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 50; ++i) {
    WorkerThread worker([&runs] { return runs.fetch_add(1) + 1; });
    WaitUntilFinished(worker);
  }
  EXPECT_EQ(runs.load(), 50);
}

TEST(DetachedThread, RunsItsBody) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> ranOn = ran->get_future();
  StartDetachedThread([ran] { ran->set_value(std::this_thread::get_id()); });
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vrx::platform
