#include <winsock2.h>

#include <vector>

#include "platform/net.h"

namespace vrx::platform {

int Socket::WaitAny(Socket* const* sockets, bool* ready, std::size_t count, int timeoutMs,
                    bool writable) {
  // A failed attempt reports an error or a hang-up. Windows before 10 version 2004 reports
  // nothing for a refused attempt: it then ends at its deadline, as a silent host does.
  const SHORT events = writable ? POLLWRNORM : POLLRDNORM;
  const SHORT readyEvents = writable ? POLLWRNORM | POLLERR | POLLHUP : POLLRDNORM;
  std::vector<WSAPOLLFD> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].fd = static_cast<SOCKET>(sockets[i]->handle_);
    entries[i].events = events;
    entries[i].revents = 0;
  }
  int polled = WSAPoll(entries.data(), static_cast<ULONG>(count), timeoutMs);
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = polled > 0 && (entries[i].revents & readyEvents) != 0;
    found += ready[i] ? 1 : 0;
  }
  return found;
}

}  // namespace vrx::platform
