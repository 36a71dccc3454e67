#pragma once
// A request to stop, set by a front end (a dialog's Cancel, Ctrl-C) and read by the engine's
// blocking calls, each of which returns within about 100 ms once it is set.

#include <atomic>

namespace vrx::upgrade {

class CancelToken {
 public:
  void Cancel() { flag_.store(true); }
  bool Cancelled() const { return flag_.load(); }
  // For the platform's waits, which look at the flag between their slices.
  const std::atomic<bool>* Flag() const { return &flag_; }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace vrx::upgrade
