#pragma once
// One event loop: every socket of a run waited on in one wait, a timer queue, and a way in for
// other threads. Sockets are watched with a handler that is told what each became ready for;
// timers run a task at a time of the millisecond clock; Post hands a task over from any thread
// and rings the loop's wake-up, so that a loop waiting without a limit turns at once. A loop with
// nothing due waits without a limit: it has no wake-up of its own.
//
// Watches and timers are made, changed and dropped on the loop's thread (or before it runs);
// Post, Quit and WakeUpHandle work from any thread. Every handler, timer and task runs on the
// loop's thread, one after the other, never inside another.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/poll.h"

namespace vrx::upgrade {

class EventLoop {
 public:
  using Task = std::function<void()>;
  // Called with what the socket became ready for: platform::kPollRead, kPollWrite, kPollError.
  using Handler = std::function<void(unsigned ready)>;
  using WatchId = uint64_t;
  using TimerId = uint64_t;

  // Where only the thread that turns the loop posts to it, it needs no wake-up (and holds no
  // descriptor for one): `withWakeUp` false.
  explicit EventLoop(platform::Clock& clock, bool withWakeUp = true);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the wake-up could not be made: Post then reaches a waiting loop only at its next
  // turn.
  bool Valid() const { return wakeUp_ != nullptr && wakeUp_->Valid(); }

  // Watches `socket` for `wanted` (kPollRead | kPollWrite); errors are reported whatever is
  // wanted. The socket must stay open until Unwatch.
  WatchId Watch(const platform::Socket& socket, unsigned wanted, Handler handler);
  // What the watch waits for from now on; 0 pauses it.
  void Change(WatchId id, unsigned wanted);
  // Drops the watch; its handler is not called again, even when the socket was found ready in
  // the wait that is being handled.
  void Unwatch(WatchId id);

  // Runs `task` once the clock reads `whenMs` or later (the clock wraps: a time up to 2^31 ms
  // behind now is past, one ahead of it is to come). Timers due at once run in the order of
  // their times, then in the order they were made.
  TimerId At(uint32_t whenMs, Task task);
  TimerId After(uint32_t delayMs, Task task);
  // A timer that has run or was cancelled is ignored.
  void Cancel(TimerId id);

  // From any thread: runs `task` on the loop's thread at its next turn, after what is ready.
  void Post(Task task);
  // From any thread: Run returns after the turn under way.
  void Quit();
  // The loop's wake-up, for a signal handler or a console control handler: ringing it makes a
  // waiting loop turn (and run what is due), nothing more.
  // Only on a loop made with one.
  platform::WakeUp& WakeUpHandle() { return *wakeUp_; }

  // One turn: waits at most `maxWaitMs` (-1: until something is due) for a watched socket, a
  // timer, a task or a ring, then runs the handlers of the sockets found ready, the timers due
  // and the tasks posted. Returns how many handlers, timers and tasks ran.
  int RunOnce(int maxWaitMs);
  // Turns until Quit.
  void Run();
  // Whether a Quit waits to end Run (or the next Run, when none is running).
  bool Quitting() const;

  uint32_t Now() const { return clock_.Milliseconds(); }
  platform::Clock& Clock() const { return clock_; }
  std::size_t Watches() const { return watches_.size(); }
  std::size_t Timers() const { return timerTimes_.size(); }
  // Turns taken so far, from any thread: a loop with nothing due takes none.
  uint64_t Turns() const { return turns_.load(); }

 private:
  struct Watched {
    intptr_t handle;
    unsigned wanted;
    Handler handler;
  };
  // The clock, extended to 64 bits at each reading, so that the queue's order survives the wrap.
  uint64_t Extended(uint32_t ms);
  uint64_t Due(uint32_t whenMs);
  int RunTimers();
  int RunPosted();

  platform::Clock& clock_;
  std::unique_ptr<platform::WakeUp> wakeUp_;
  uint64_t nextId_ = 1;
  std::map<WatchId, Watched> watches_;
  std::set<std::pair<uint64_t, TimerId>> timers_;
  std::unordered_map<TimerId, std::pair<uint64_t, Task>> timerTimes_;
  uint32_t lastReading_ = 0;
  uint64_t extendedNow_ = 0;
  bool readingTaken_ = false;
  std::vector<platform::PollEntry> entries_;
  std::vector<WatchId> entryIds_;

  mutable std::mutex mutex_;  // guards the members below
  std::vector<Task> posted_;
  bool quit_ = false;
  std::atomic<uint64_t> turns_{0};
};

}  // namespace vrx::upgrade
