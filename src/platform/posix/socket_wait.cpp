#include <poll.h>

#include <vector>

#include "platform/net.h"

namespace vrx::platform {

int Socket::WaitAny(Socket* const* sockets, bool* ready, std::size_t count, int timeoutMs,
                    bool writable) {
  // A failed connection attempt reports an error or a hang-up, and not always POLLOUT.
  const short events = writable ? POLLOUT : POLLIN;
  const short readyEvents = writable ? POLLOUT | POLLERR | POLLHUP : POLLIN;
  std::vector<pollfd> entries(count);
  for (std::size_t i = 0; i < count; ++i)
    entries[i] = pollfd{static_cast<int>(sockets[i]->handle_), events, 0};
  int polled = ::poll(entries.data(), static_cast<nfds_t>(count), timeoutMs);
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ready[i] = polled > 0 && (entries[i].revents & readyEvents) != 0;
    found += ready[i] ? 1 : 0;
  }
  return found;
}

}  // namespace vrx::platform
