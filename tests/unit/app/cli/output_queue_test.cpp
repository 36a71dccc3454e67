// The writer threads of the command line's outputs: a destination that holds its write keeps
// every result waiting, replaces only stale progress once it has fallen behind, and one that
// fails is dropped with its error.

#include "app/cli/output_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrx::app::cli {
namespace {

// A destination whose writes wait until it is opened; every wait has a deadline.
class HeldDestination {
 public:
  bool Write(const std::string& text, int& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; }))
      ADD_FAILURE() << "the destination was never opened";
    if (text == "fail") {
      error = ENOSPC;
      return false;
    }
    written_.push_back(text);
    return true;
  }
  // Waits until a write is under way.
  bool Entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> written_;
};

TEST(OutputQueue, AHeldDestinationKeepsEveryResultAndCoalescesProgressOnlyWhenBehind) {
  HeldDestination destination;
  OutputQueue queue(
      [&](const std::string& text, int& error) { return destination.Write(text, error); });
  queue.Put("first");
  ASSERT_TRUE(destination.Entered());
  EXPECT_TRUE(queue.Busy());
  // Behind by fewer than the backlog: progress of one device is queued line by line.
  queue.PutReplacing(7, "p1");
  queue.PutReplacing(7, "p2");
  std::vector<std::string> expected = {"first", "p1", "p2"};
  for (std::size_t i = 0; expected.size() - 1 < OutputQueue::kSlowBacklog; ++i) {
    queue.Put("result " + std::to_string(i));
    expected.push_back("result " + std::to_string(i));
  }
  // Now the destination is behind: the device's newer progress replaces its waiting line.
  queue.PutReplacing(7, "p3");
  queue.PutReplacing(7, "p4");
  queue.PutReplacing(8, "other device");
  queue.PutReplacing(8, "other device, later");
  expected[2] = "p4";
  expected.push_back("other device, later");
  destination.Open();
  queue.Drain();
  EXPECT_FALSE(queue.Busy());
  EXPECT_FALSE(queue.Failed());
  EXPECT_EQ(destination.Written(), expected);
}

TEST(OutputQueue, AFailedWriteDropsTheDestinationWithItsError) {
  HeldDestination destination;
  OutputQueue queue(
      [&](const std::string& text, int& error) { return destination.Write(text, error); });
  queue.Put("one");
  queue.Put("fail");
  queue.Put("after");
  destination.Open();
  queue.Drain();  // returns at the failure, without waiting for what could not be written
  EXPECT_TRUE(queue.Failed());
  EXPECT_EQ(queue.Error(), ENOSPC);
  queue.Put("later");
  queue.Drain();
  EXPECT_EQ(destination.Written(), std::vector<std::string>{"one"});
}

// The threads of this process, as the system lists them.
std::size_t Tasks() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Waits up to 10 s for the process to hold `count` threads; their number when it does not.
std::size_t WaitForTasks(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t now = Tasks();
  while (now != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    now = Tasks();
  }
  return now;
}

TEST(OutputQueue, HoldsAWriterThreadOnlyWhileThereIsSomethingToWrite) {
  const std::size_t alone = Tasks();
  HeldDestination destination;
  int failures = 0;
  std::size_t writing = 0;
  {
    OutputQueue queue(
        [&](const std::string& text, int& error) { return destination.Write(text, error); });
    EXPECT_EQ(Tasks(), alone) << "a writer thread with nothing to write";
    queue.Put("first");
    ASSERT_TRUE(destination.Entered());
    // The writer, and any thread a sanitizer's runtime starts beside the first one.
    writing = Tasks();
    EXPECT_GT(writing, alone);
    destination.Open();
    queue.Drain();
    EXPECT_EQ(WaitForTasks(writing - 1), writing - 1) << "the writer thread outlived its last text";
    // The next text starts another; the hook is told once the queue has nothing more to write
    // (here: a write failed).
    queue.SetIdleHook([&] { ++failures; });
    queue.Put("second");
    queue.Put("fail");
    queue.Drain();
    EXPECT_TRUE(queue.Failed());
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(destination.Written(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(WaitForTasks(writing - 1), writing - 1);
}

}  // namespace
}  // namespace vrx::app::cli
