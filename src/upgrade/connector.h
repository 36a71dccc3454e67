#pragma once
// Connections to many devices at once, waited for on one thread. Each attempt is a non-blocking
// connect with one deadline; at most `maxPending` attempts are under way at once and the others
// wait their turn, in the order they were added. A host that answers nothing costs its deadline,
// not a thread. A connected socket is handed back blocking, ready for an exchange elsewhere.
//
// Not thread-safe: one thread adds and polls.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/deadline.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace vrx::upgrade {

struct ConnectorSettings {
  // Attempts under way at once. On a LAN each silent address holds an entry of the system's
  // neighbour table until it is given up; the table holds about 1,024 unresolved ones.
  int maxPending = 512;
  int timeoutMs = platform::kConnectTimeoutMs;  // each attempt
  int attempts = 2;                             // per connection, before "no answer"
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
  platform::Socket socket;  // Connected: the connection, blocking
};

class Connector {
 public:
  Connector(platform::Clock& clock, const ConnectorSettings& settings);

  // Queues a connection to address:port from `local` (0: the address the system picks), at the
  // back of those waiting, or at the front with `ahead` (a device already under way).
  void Add(int id, Ipv4Address local, Ipv4Address address, uint16_t port, bool ahead = false);

  // Starts what the pacing allows, waits at most `waitMs` for an attempt to end (less when a
  // deadline comes sooner, not at all when none is under way) and appends every connection
  // that ended to `ended`.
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
    Deadline deadline;
    platform::Socket socket;
  };

  // Starts the next attempt of `connection`. True when it is under way; false when it ended at
  // once, with `outcome`.
  bool StartAttempt(Connection& connection, ConnectOutcome& outcome);
  // How an attempt that is no longer in progress goes on: true while under way (the next
  // attempt), false when the connection ended, with `outcome`.
  bool Settle(Connection& connection, platform::ConnectStatus status, ConnectOutcome& outcome);
  // After an attempt that found no one: the next attempt, or the end with "no answer".
  bool Retry(Connection& connection, ConnectOutcome& outcome);
  void StartWaiting(std::vector<ConnectEnded>& ended);
  static void End(Connection& connection, ConnectOutcome outcome, std::vector<ConnectEnded>& ended);

  platform::Clock& clock_;
  ConnectorSettings settings_;
  std::deque<Connection> waiting_;
  std::vector<Connection> pending_;
};

// Attempts under way at most, so that the run stays below the process's limit of open files:
// `wanted`, or fewer when `openFileLimit` less the descriptors kept for everything else
// (`reserved`) leaves less room; at least 1.
int PendingLimit(int wanted, int openFileLimit, int reserved);

}  // namespace vrx::upgrade
