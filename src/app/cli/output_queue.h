#pragma once
// Text for one destination (the progress stream, stdout, the --output file), written on a
// thread of its own: the run's loop hands a text over and goes on, however long the write
// takes (a terminal held by Ctrl-S, a pipe nobody reads, a console in selection mode). What
// is handed over is kept until it is written; nothing is dropped, except a text replaced by a
// newer one under the same key (progress that went stale while it waited).
//
// The thread runs only while there is something to write: it starts when a text comes to an
// empty queue and ends once the queue is empty again, so that a run with nothing to say (its
// devices in their restart wait) holds no writer thread at all.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/console.h"

namespace vrx::app::cli {

class OutputQueue {
 public:
  static constexpr std::size_t kSlowBacklog = 32;

  // Writes all of `text` or fails: false with `error` (an errno value). Runs on the queue's
  // thread, one text after the other.
  using Writer = std::function<bool(const std::string& text, int& error)>;

  explicit OutputQueue(Writer write);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  void Put(std::string text);
  // Where the destination is slow (kSlowBacklog texts wait) and a text put under the same key
  // (not 0) still waits, the latest such one is replaced in its place; otherwise the text is
  // queued as by Put.
  void PutReplacing(uint64_t key, std::string text);
  // A text is being written or waits.
  bool Busy() const;
  // A write failed: from then on nothing more is written, and what waits is dropped.
  bool Failed() const;
  int Error() const;
  // Returns once everything handed over is written, or the destination failed.
  void Drain();
  // Called on the queue's thread each time it has nothing more to write: everything handed over
  // is written, or a write failed (none: nothing). Once this returns, the hook given before is
  // not called any more.
  void SetIdleHook(std::function<void()> hook);

 private:
  struct Entry {
    uint64_t key;
    std::string text;
  };
  void Loop();
  // With the lock held: a writer thread for what waits, unless one runs. Where none can start,
  // what waits is written on the calling thread.
  void StartWriting(std::unique_lock<std::mutex>& lock);

  Writer write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> waiting_;
  bool writing_ = false;
  bool failed_ = false;
  int error_ = 0;
  bool running_ = false;  // a writer thread runs
  std::function<void()> idleHook_;
  std::thread thread_;
};

// A console whose writes go through an OutputQueue: Live and Rows are the wrapped console's,
// Busy tells a write still under way, and WriteReplacing coalesces per key.
class QueuedConsole final : public platform::Console {
 public:
  explicit QueuedConsole(platform::Console& target);
  bool Live() const override { return live_; }
  int Rows() const override { return rows_; }
  void Write(std::string_view text) override { queue_.Put(std::string(text)); }
  void WriteReplacing(uint64_t key, std::string_view text) override {
    queue_.PutReplacing(key, std::string(text));
  }
  bool Busy() const override { return queue_.Busy(); }
  void Drain() { queue_.Drain(); }

 private:
  bool live_;
  int rows_;
  OutputQueue queue_;
};

}  // namespace vrx::app::cli
