// select() and not WSAPoll: before Windows 10 version 2004 WSAPoll reports nothing for a refused
// connection attempt, while select() reports it in the exception set. The sets are made large
// enough for every socket a run waits on at once (FD_SETSIZE is read by winsock2.h).
#define FD_SETSIZE 4096
#include <winsock2.h>

#include <memory>
#include <unordered_set>

#include "platform/common/native_address.h"
#include "platform/poll.h"

namespace vrx::platform {

int PollHandles(PollEntry* entries, std::size_t count, int timeoutMs) {
  auto readable = std::make_unique<fd_set>();
  auto writable = std::make_unique<fd_set>();
  auto failed = std::make_unique<fd_set>();
  FD_ZERO(readable.get());
  FD_ZERO(writable.get());
  FD_ZERO(failed.get());
  // More than a set holds: the first FD_SETSIZE are waited on; the rest have their turn once
  // those are done.
  std::size_t placed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].ready = 0;
    if (entries[i].handle < 0 || entries[i].wanted == 0 || placed == FD_SETSIZE)
      continue;
    const SOCKET socket = NativeHandle(entries[i].handle);
    if ((entries[i].wanted & kPollRead) != 0)
      FD_SET(socket, readable.get());
    if ((entries[i].wanted & kPollWrite) != 0)
      FD_SET(socket, writable.get());
    FD_SET(socket, failed.get());  // a failed connection attempt
    ++placed;
  }
  if (placed == 0) {
    // select() with empty sets fails at once instead of waiting.
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  timeval limit{};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  const int selected =
      select(0, readable.get(), writable.get(), failed.get(), timeoutMs < 0 ? nullptr : &limit);
  if (selected <= 0)
    return 0;
  // select() leaves only the ready sockets in each set.
  const std::unordered_set<SOCKET> canRead(readable->fd_array,
                                           readable->fd_array + readable->fd_count);
  const std::unordered_set<SOCKET> canWrite(writable->fd_array,
                                            writable->fd_array + writable->fd_count);
  const std::unordered_set<SOCKET> broken(failed->fd_array, failed->fd_array + failed->fd_count);
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].handle < 0 || entries[i].wanted == 0)
      continue;
    const SOCKET socket = NativeHandle(entries[i].handle);
    unsigned ready = 0;
    if (canRead.count(socket) != 0)
      ready |= kPollRead;
    if (canWrite.count(socket) != 0)
      ready |= kPollWrite;
    if (broken.count(socket) != 0)
      ready |= kPollError;
    entries[i].ready = ready;
    found += ready != 0 ? 1 : 0;
  }
  return found;
}

WakeUp::WakeUp() {
  // A datagram socket on the loopback address, connected to itself: a byte sent is a byte to
  // read. Needs the socket layer started (StartNetworking).
  const SOCKET native = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (native == INVALID_SOCKET)
    return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long nonBlocking = 1;
  if (::bind(native, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(native, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(native, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ioctlsocket(native, FIONBIO, &nonBlocking) != 0) {
    closesocket(native);
    return;
  }
  read_ = static_cast<intptr_t>(native);
  write_ = read_;
}

WakeUp::~WakeUp() {
  if (read_ >= 0)
    closesocket(NativeHandle(read_));
}

void WakeUp::Ring() {
  if (write_ < 0)
    return;
  // Called from the console control handler's thread as well; send keeps the thread's error.
  const int saved = WSAGetLastError();
  const char one = 1;
  ::send(NativeHandle(write_), &one, 1, 0);
  WSASetLastError(saved);
}

void WakeUp::Clear() {
  if (read_ < 0)
    return;
  char sink[64];
  while (::recv(NativeHandle(read_), sink, sizeof sink, 0) > 0) {
  }
}

std::size_t ReceiveDatagrams(Socket& socket, DatagramSlot* slots, std::size_t count) {
  // No batch call on Windows: one receive per datagram.
  std::size_t taken = 0;
  while (taken < count) {
    DatagramSlot& slot = slots[taken];
    const int got = socket.ReceiveFrom(slot.data, slot.capacity, slot.peer);
    if (got < 0)
      break;
    slot.length = static_cast<std::size_t>(got);
    ++taken;
  }
  return taken;
}

std::size_t SendDatagrams(Socket& socket, const DatagramSlot* slots, std::size_t count) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < count; ++i)
    sent += socket.SendTo(slots[i].data, slots[i].length, slots[i].peer) >= 0 ? 1 : 0;
  return sent;
}

}  // namespace vrx::platform
