#include "upgrade/event_loop.h"

#include <climits>

#include "core/deadline.h"

namespace vrx::upgrade {

EventLoop::EventLoop(platform::Clock& clock, bool withWakeUp)
    : clock_(clock), wakeUp_(withWakeUp ? std::make_unique<platform::WakeUp>() : nullptr) {}

EventLoop::~EventLoop() = default;

EventLoop::WatchId EventLoop::Watch(const platform::Socket& socket, unsigned wanted,
                                    Handler handler) {
  const WatchId id = nextId_++;
  watches_.emplace(id, Watched{socket.Handle(), wanted, std::move(handler)});
  return id;
}

void EventLoop::Change(WatchId id, unsigned wanted) {
  auto found = watches_.find(id);
  if (found != watches_.end())
    found->second.wanted = wanted;
}

void EventLoop::Unwatch(WatchId id) {
  watches_.erase(id);
}

uint64_t EventLoop::Extended(uint32_t ms) {
  if (!readingTaken_) {
    readingTaken_ = true;
    // Far enough from 0 that a time behind the first reading stays positive.
    extendedNow_ = (uint64_t{1} << 32) + ms;
  } else {
    // A clock that went back (a test's) does not move the queue back; the wrap moves it on.
    if (Deadline(lastReading_).Reached(ms))
      extendedNow_ += ms - lastReading_;
  }
  lastReading_ = ms;
  return extendedNow_;
}

uint64_t EventLoop::Due(uint32_t whenMs) {
  const uint32_t now = clock_.Milliseconds();
  const uint64_t extended = Extended(now);
  // Past already: due at once.
  return extended + Deadline(whenMs).Left(now);
}

EventLoop::TimerId EventLoop::At(uint32_t whenMs, Task task) {
  const TimerId id = nextId_++;
  const uint64_t due = Due(whenMs);
  timers_.emplace(due, id);
  timerTimes_.emplace(id, std::make_pair(due, std::move(task)));
  return id;
}

EventLoop::TimerId EventLoop::After(uint32_t delayMs, Task task) {
  return At(clock_.Milliseconds() + delayMs, std::move(task));
}

void EventLoop::Cancel(TimerId id) {
  auto found = timerTimes_.find(id);
  if (found == timerTimes_.end())
    return;
  timers_.erase({found->second.first, id});
  timerTimes_.erase(found);
}

void EventLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_.push_back(std::move(task));
  }
  if (wakeUp_)
    wakeUp_->Ring();
}

void EventLoop::Quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  if (wakeUp_)
    wakeUp_->Ring();
}

bool EventLoop::Quitting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quit_;
}

int EventLoop::RunOnce(int maxWaitMs) {
  int wait = maxWaitMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!posted_.empty() || quit_)
      wait = 0;
  }
  if (!timers_.empty() && wait != 0) {
    const uint64_t now = Extended(clock_.Milliseconds());
    const uint64_t first = timers_.begin()->first;
    const uint64_t left = first <= now ? 0 : first - now;
    if (wait < 0 || left < static_cast<uint64_t>(wait))
      wait = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
  }

  entries_.clear();
  entryIds_.clear();
  entries_.push_back(
      platform::PollEntry{wakeUp_ ? wakeUp_->Handle() : intptr_t{-1}, platform::kPollRead, 0});
  entryIds_.push_back(0);
  for (const auto& [id, watched] : watches_) {
    if (watched.wanted == 0)
      continue;
    entries_.push_back(platform::PollEntry{watched.handle, watched.wanted, 0});
    entryIds_.push_back(id);
  }
  ++turns_;
  int ran = 0;
  if (platform::PollHandles(entries_.data(), entries_.size(), wait) > 0) {
    if (entries_[0].ready != 0)
      wakeUp_->Clear();
    // The ready ones first taken out: a handler may watch, change or drop others.
    std::vector<std::pair<WatchId, unsigned>> ready;
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].ready != 0)
        ready.emplace_back(entryIds_[i], entries_[i].ready);
    }
    for (const auto& [id, flags] : ready) {
      auto found = watches_.find(id);
      if (found == watches_.end())
        continue;  // dropped by a handler before it
      const unsigned told = flags & (found->second.wanted | platform::kPollError);
      if (told == 0)
        continue;  // changed meanwhile to want something else
      // A copy: the handler may drop its own watch.
      Handler handler = found->second.handler;
      handler(told);
      ++ran;
    }
  }
  ran += RunTimers();
  ran += RunPosted();
  return ran;
}

int EventLoop::RunTimers() {
  if (timers_.empty())
    return 0;
  const uint64_t now = Extended(clock_.Milliseconds());
  // Those due now; a timer made by one of them waits for the next turn.
  std::vector<TimerId> due;
  for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it)
    due.push_back(it->second);
  int ran = 0;
  for (TimerId id : due) {
    auto found = timerTimes_.find(id);
    if (found == timerTimes_.end())
      continue;  // cancelled by one before it
    Task task = std::move(found->second.second);
    timers_.erase({found->second.first, id});
    timerTimes_.erase(found);
    task();
    ++ran;
  }
  return ran;
}

int EventLoop::RunPosted() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(posted_);
  }
  for (Task& task : tasks)
    task();
  return static_cast<int>(tasks.size());
}

void EventLoop::Run() {
  for (;;) {
    RunOnce(-1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) {
      quit_ = false;
      return;
    }
  }
}

}  // namespace vrx::upgrade
