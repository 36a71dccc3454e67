#include "app/cli/output_queue.h"

#include <system_error>
#include <utility>

namespace vrx::app::cli {

OutputQueue::OutputQueue(Writer write) : write_(std::move(write)) {}

OutputQueue::~OutputQueue() {
  Drain();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !running_; });
  lock.unlock();
  if (thread_.joinable())
    thread_.join();
}

void OutputQueue::Put(std::string text) {
  PutReplacing(0, std::move(text));
}

void OutputQueue::PutReplacing(uint64_t key, std::string text) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_)
    return;
  // Only a destination that fell behind coalesces: one that keeps up gets every line.
  if (key != 0 && waiting_.size() >= kSlowBacklog) {
    // The latest one of the key: an older one still goes out before it, never after.
    for (auto entry = waiting_.rbegin(); entry != waiting_.rend(); ++entry) {
      if (entry->key == key) {
        entry->text = std::move(text);
        return;
      }
    }
  }
  waiting_.push_back({key, std::move(text)});
  StartWriting(lock);
}

void OutputQueue::StartWriting(std::unique_lock<std::mutex>& lock) {
  if (running_)
    return;
  running_ = true;
  // The thread before has left the lock for good: it ends without taking it again.
  if (thread_.joinable())
    thread_.join();
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread: this caller writes what waits itself.
    lock.unlock();
    Loop();
    lock.lock();
  }
}

bool OutputQueue::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writing_ || !waiting_.empty();
}

void OutputQueue::SetIdleHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  idleHook_ = std::move(hook);
}

bool OutputQueue::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

int OutputQueue::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void OutputQueue::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return failed_ || (!writing_ && waiting_.empty()); });
}

void OutputQueue::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (waiting_.empty()) {
      // Everything written (or the destination failed): the thread ends, and the next text
      // starts another.
      running_ = false;
      if (idleHook_)
        idleHook_();
      changed_.notify_all();
      return;
    }
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    writing_ = true;
    lock.unlock();
    int error = 0;
    const bool written = write_(entry.text, error);
    lock.lock();
    writing_ = false;
    if (!written) {
      failed_ = true;
      error_ = error;
      waiting_.clear();
    }
    changed_.notify_all();
  }
}

QueuedConsole::QueuedConsole(platform::Console& target)
    : live_(target.Live()), rows_(target.Rows()), queue_([&target](const std::string& text, int&) {
        target.Write(text);
        return true;
      }) {}

}  // namespace vrx::app::cli
