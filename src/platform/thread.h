#pragma once
// Threads: a worker whose integer result is read after it has ended, and threads that are
// never waited for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vrx::platform {

class WorkerThread {
 public:
  // Starts `body` on a new thread at once. When no thread can be started, Finished() stays
  // false for good.
  explicit WorkerThread(std::function<int32_t()> body);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Waits for a finished thread; a thread still running is left to run on its own.
  ~WorkerThread();

  // True once the body has returned; every result value, 259 included, counts.
  bool Finished() const;
  // The body's result; valid once Finished() is true.
  int32_t Result() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `body` on a new thread that is never waited for. False when no thread could be
// started (the body is then dropped unrun).
bool StartDetachedThread(std::function<void()> body);

// For tests: the next `count` thread starts fail as if the system had refused them (root is
// not held back by RLIMIT_NPROC, so the failure cannot be provoked from outside).
void FailNextThreadStarts(int count);

}  // namespace vrx::platform
