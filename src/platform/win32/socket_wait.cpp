// select() and not WSAPoll: before Windows 10 version 2004 WSAPoll reports nothing for a refused
// connection attempt, while select() reports it in the exception set. The sets are made large
// enough for every socket a run waits on at once (FD_SETSIZE is read by winsock2.h).
#define FD_SETSIZE 4096
#include <winsock2.h>

#include <memory>
#include <unordered_set>

#include "platform/net.h"

namespace vrx::platform {

int Socket::WaitAny(Socket* const* sockets, bool* ready, std::size_t count, int timeoutMs,
                    bool writable) {
  for (std::size_t i = 0; i < count; ++i)
    ready[i] = false;
  // More than a set holds: the first FD_SETSIZE are waited on; the rest have their turn once
  // those are done.
  const std::size_t waited = count < FD_SETSIZE ? count : FD_SETSIZE;
  auto wanted = std::make_unique<fd_set>();
  auto failed = std::make_unique<fd_set>();
  FD_ZERO(wanted.get());
  FD_ZERO(failed.get());
  for (std::size_t i = 0; i < waited; ++i) {
    if (!sockets[i]->Valid())
      continue;
    const SOCKET socket = static_cast<SOCKET>(sockets[i]->handle_);
    FD_SET(socket, wanted.get());
    if (writable)
      FD_SET(socket, failed.get());  // a failed connection attempt
  }
  if (wanted->fd_count == 0) {
    // select() with empty sets fails at once instead of waiting.
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  timeval limit{};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  int selected = select(0, writable ? nullptr : wanted.get(), writable ? wanted.get() : nullptr,
                        writable ? failed.get() : nullptr, timeoutMs < 0 ? nullptr : &limit);
  if (selected <= 0)
    return 0;
  // select() leaves only the ready sockets in each set.
  std::unordered_set<SOCKET> readySockets(wanted->fd_array, wanted->fd_array + wanted->fd_count);
  readySockets.insert(failed->fd_array, failed->fd_array + failed->fd_count);
  int found = 0;
  for (std::size_t i = 0; i < waited; ++i) {
    ready[i] =
        sockets[i]->Valid() && readySockets.count(static_cast<SOCKET>(sockets[i]->handle_)) != 0;
    found += ready[i] ? 1 : 0;
  }
  return found;
}

}  // namespace vrx::platform
