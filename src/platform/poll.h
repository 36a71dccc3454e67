#pragma once
// Waiting on many sockets at once for what each is wanted for, and a wake-up that another thread
// or a signal handler rings to end such a wait early. Datagram sockets also send and receive in
// batches: one system call for many datagrams where the system has one.

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace vrx::platform {

// What a waiter wants of a handle, and what it got.
inline constexpr unsigned kPollRead = 1;
inline constexpr unsigned kPollWrite = 2;
// The handle failed (a connection attempt refused, a reset, a closed handle): got, never wanted.
inline constexpr unsigned kPollError = 4;

struct PollEntry {
  intptr_t handle = -1;  // Socket::Handle() or WakeUp::Handle(); -1 is passed over
  unsigned wanted = 0;   // kPollRead | kPollWrite
  unsigned ready = 0;    // set by PollHandles
};

// Waits at most `timeoutMs` (-1: without limit) until one of the handles is ready for what it is
// wanted for, or failed. Returns how many entries have `ready` set; 0 when the time ran out or a
// signal cut the wait short.
int PollHandles(PollEntry* entries, std::size_t count, int timeoutMs);

// A handle that becomes readable when rung, and stays so until cleared. On POSIX an eventfd (a
// pipe where there is none); on Windows a loopback datagram socket that sends to itself.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  bool Valid() const { return read_ >= 0; }
  intptr_t Handle() const { return read_; }
  // From any thread, and from a signal handler or a console control handler: a wait on Handle()
  // ends. Rings that come before it is cleared count as one.
  void Ring();
  // Takes every ring in; Handle() is not readable until the next.
  void Clear();

 private:
  intptr_t read_ = -1;
  intptr_t write_ = -1;
};

// One datagram of a batch: where its bytes are, how many, and its peer.
struct DatagramSlot {
  uint8_t* data = nullptr;
  std::size_t capacity = 0;  // receiving: the room at `data`
  std::size_t length = 0;    // received, or to send
  SocketAddress peer;        // the source, or the destination
};

// Receives up to `count` datagrams already waiting on the non-blocking `socket`, without waiting
// for more. Returns how many came (0: none was waiting, or the receive failed).
std::size_t ReceiveDatagrams(Socket& socket, DatagramSlot* slots, std::size_t count);
// Sends each slot's `length` bytes to its peer. A datagram the system refuses is dropped and the
// rest still go. Returns how many were sent.
std::size_t SendDatagrams(Socket& socket, const DatagramSlot* slots, std::size_t count);

}  // namespace vrx::platform
