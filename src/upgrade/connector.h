#pragma once
// Connections to many devices at once, waited for on an event loop. Each attempt is a
// non-blocking connect with one deadline (a timer of the loop); at most `maxPending` attempts
// are under way at once and the others wait their turn, in the order they were added. A host
// that answers nothing costs its deadline, not a thread.
//
// Two ways to drive it: on a loop of the caller's, which is told of each connection that ended
// through a callback (on the loop's thread, never inside Add); or on a loop of its own, turned
// by Poll, which hands back the connections that ended. A connected socket is handed back
// blocking (ready for an exchange elsewhere) unless the settings say otherwise.
//
// Not thread-safe: the loop's thread adds and polls.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/records.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "upgrade/event_loop.h"

namespace vrx::upgrade {

struct ConnectorSettings {
  // Attempts under way at once. On a LAN each silent address holds an entry of the system's
  // neighbour table until it is given up; the table holds about 1,024 unresolved ones.
  int maxPending = 512;
  int timeoutMs = platform::kConnectTimeoutMs;  // each attempt
  int attempts = 2;                             // per connection, before "no answer"
  // A connection is handed back as it was made, non-blocking, for an exchange on the loop.
  bool keepNonBlocking = false;
};

enum class ConnectOutcome {
  Connected,
  NoAnswer,      // every attempt ran out of time, or met an unreachable host
  Refused,       // the host answered the first attempt with a reset
  NoDescriptor,  // this process holds as many open files as it may
  LocalFailure,  // no socket, or it could not be bound to the local address
};

struct ConnectEnded {
  int id = 0;
  ConnectOutcome outcome = ConnectOutcome::NoAnswer;
  int attempts = 0;         // attempts made
  platform::Socket socket;  // Connected: the connection
};

class Connector {
 public:
  using EndedHandler = std::function<void(ConnectEnded&)>;

  // On `loop`, telling `ended` of each connection that ended.
  Connector(EventLoop& loop, const ConnectorSettings& settings, EndedHandler ended);
  // On a loop of its own, turned by Poll.
  Connector(platform::Clock& clock, const ConnectorSettings& settings);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Queues a connection to address:port from `local` (0: the address the system picks), at the
  // back of those waiting, or at the front with `ahead` (a device already under way). It starts
  // at the loop's next turn, when the pacing allows.
  void Add(int id, Ipv4Address local, Ipv4Address address, uint16_t port, bool ahead = false);
  // Gives up the connection `id` (waiting or under way) without a word: it is not reported.
  void Drop(int id);

  // A loop of its own only: starts what the pacing allows, waits at most `waitMs` for an
  // attempt to end (less when a deadline comes sooner, not at all when none is under way) and
  // appends every connection that ended to `ended`.
  void Poll(int waitMs, std::vector<ConnectEnded>& ended);

  std::size_t Pending() const { return pending_.size(); }  // attempts under way
  std::size_t Waiting() const { return waiting_.size(); }  // added, not started
  int MaxPending() const { return settings_.maxPending; }

 private:
  struct Connection {
    int id = 0;
    Ipv4Address local = 0;
    Ipv4Address address = 0;
    uint16_t port = 0;
    int attempts = 0;
    platform::Socket socket;
    EventLoop::WatchId watch = 0;
    EventLoop::TimerId timer = 0;
  };

  // Starts the next attempt of `connection`. True when it is under way (watched, with its
  // deadline); false when it ended at once, with `outcome`.
  bool StartAttempt(Connection& connection, ConnectOutcome& outcome);
  // How an attempt that is no longer in progress goes on: true while under way (the next
  // attempt), false when the connection ended, with `outcome`.
  bool Settle(Connection& connection, platform::ConnectStatus status, ConnectOutcome& outcome);
  // After an attempt that found no one: the next attempt, or the end with "no answer".
  bool Retry(Connection& connection, ConnectOutcome& outcome);
  // The watch and the deadline of the attempt under way go.
  void Unarm(Connection& connection);
  void StartWaiting();
  // The start of those waiting at the loop's next turn, once.
  void ScheduleStart();
  void OnReady(uint64_t key, unsigned ready);
  void OnDeadline(uint64_t key);
  void Continue(uint64_t key, bool underWay, ConnectOutcome outcome);
  void End(Connection& connection, ConnectOutcome outcome);

  std::unique_ptr<EventLoop> ownLoop_;
  EventLoop& loop_;
  ConnectorSettings settings_;
  EndedHandler ended_;
  std::vector<ConnectEnded>* polled_ = nullptr;  // Poll's list while it turns the loop
  std::deque<Connection> waiting_;
  std::map<uint64_t, Connection> pending_;  // by the order they started
  uint64_t nextKey_ = 1;
  bool startScheduled_ = false;
  // Cleared by the destructor: a start posted to a loop that outlives the connector is ignored.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Attempts under way at most, so that the run stays below the process's limit of open files:
// `wanted`, or fewer when `openFileLimit` less the descriptors kept for everything else
// (`reserved`) leaves less room; at least 1.
int PendingLimit(int wanted, int openFileLimit, int reserved);

}  // namespace vrx::upgrade
