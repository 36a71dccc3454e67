#pragma once
// TCP and UDP sockets over IPv4 with owned handles. Socket addresses carry their port and
// address in network byte order, like the operating system's own record; the rest of the
// program keeps host-order integers and converts only through FillSockaddr / UnpackSockaddr.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vrx::platform {

inline constexpr uint16_t kAddressFamilyIpv4 = 2;
// How long a connection attempt may take before it is given up.
inline constexpr int kConnectTimeoutMs = 3000;
// The longest a blocking call that takes a cancel flag goes without looking at it.
inline constexpr int kCancelSliceMs = 50;

struct SocketAddress {
  uint16_t family = kAddressFamilyIpv4;
  uint16_t port = 0;     // network byte order
  uint32_t address = 0;  // network byte order; 0 is any local address
};

uint16_t HostToNetwork16(uint16_t value);
uint32_t HostToNetwork32(uint32_t value);
uint16_t NetworkToHost16(uint16_t value);
uint32_t NetworkToHost32(uint32_t value);

// Host-order address and port to and from the network-order record. An address of 0 gives the
// any-address.
void FillSockaddr(uint32_t address, uint16_t port, SocketAddress& out);
void UnpackSockaddr(const SocketAddress& in, uint32_t& address, uint16_t& port);

// Starts the socket layer once per process; false when it cannot start.
bool StartNetworking();

// How a non-blocking connection attempt stands.
enum class ConnectStatus {
  Connected,
  InProgress,    // not ended yet: the socket becomes writable when it ends, either way
  Refused,       // the host answered, with a reset: nothing listens there
  Unreachable,   // the host or its network is unreachable (an ICMP error, or no neighbour)
  TimedOut,      // the system itself gave up
  NoDescriptor,  // this process (or the system) holds as many open files as it may
  Failed,        // any other failure of this PC
};

// Whether the last failed socket call (Create, Bind, StartConnect) of this thread failed for
// want of a descriptor: the process's or the system's limit of open files.
bool LastFailureWasDescriptorLimit();
// Whether it failed for want of a privilege (a port below the system's unprivileged ports).
bool LastFailureWasPrivilege();

class Socket {
 public:
  enum class Type { Stream, Datagram };

  Socket() = default;
  // Creates an IPv4 socket; check Valid() for failure.
  static Socket Create(Type type);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool Valid() const { return handle_ >= 0; }
  // The system's handle, for waiting on it (PollHandles); -1 when there is no socket.
  intptr_t Handle() const { return handle_; }
  bool Bind(const SocketAddress& address);
  // Connects, giving up after `timeoutMs`, or within kCancelSliceMs once `cancel` is set; the
  // socket is left blocking either way.
  bool Connect(const SocketAddress& address, int timeoutMs = kConnectTimeoutMs,
               const std::atomic<bool>* cancel = nullptr);
  bool SetNonBlocking(bool nonBlocking);
  // Starts connecting a socket already made non-blocking, without waiting: InProgress, or how
  // the attempt ended at once.
  ConnectStatus StartConnect(const SocketAddress& address);
  // How an attempt started by StartConnect stands, once the socket was seen writable.
  ConnectStatus ConnectResult();
  // Asks for a receive queue of `bytes`; the system may grant less. False when refused.
  bool SetReceiveBufferSize(int bytes);
  // Bytes sent, or -1.
  int Send(const void* data, std::size_t length);
  // Bytes received (> 0), 0 when the peer closed, -1 on error or when it would block.
  int Receive(void* data, std::size_t capacity);
  int SendTo(const void* data, std::size_t length, const SocketAddress& to);
  // Bytes received (>= 0), or -1 on error or when it would block.
  int ReceiveFrom(void* data, std::size_t capacity, SocketAddress& from);
  // Waits at most `timeoutMs` for data to read; true when there is some.
  bool WaitReadable(int timeoutMs);
  // Waits at most `timeoutMs` until one of `count` sockets has data to read, and marks those
  // that have in `readable`. Returns how many have.
  static int WaitAnyReadable(Socket* const* sockets, bool* readable, std::size_t count,
                             int timeoutMs);
  // The same for writable: a socket connecting becomes writable when its attempt ends, whether
  // it connected or failed (ConnectResult tells which).
  static int WaitAnyWritable(Socket* const* sockets, bool* writable, std::size_t count,
                             int timeoutMs);
  // The address the socket is bound to.
  SocketAddress LocalAddress() const;
  void Close();

 private:
  // WaitAnyReadable, or WaitAnyWritable with `writable`.
  static int WaitAny(Socket* const* sockets, bool* ready, std::size_t count, int timeoutMs,
                     bool writable);
  explicit Socket(intptr_t handle) : handle_(handle) {}
  // The system's half of Connect: waits at most `timeoutMs` for an attempt started by
  // StartConnect (1: connected, 0: not yet, -1: failed).
  int WaitConnected(int timeoutMs);
  intptr_t handle_ = -1;
};

}  // namespace vrx::platform
