#include <poll.h>

#include <vector>

#include "platform/net.h"

namespace vrx::platform {

int Socket::WaitAnyReadable(Socket* const* sockets, bool* readable, std::size_t count,
                            int timeoutMs) {
  std::vector<pollfd> entries(count);
  for (std::size_t i = 0; i < count; ++i)
    entries[i] = pollfd{static_cast<int>(sockets[i]->handle_), POLLIN, 0};
  int ready = ::poll(entries.data(), static_cast<nfds_t>(count), timeoutMs);
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    readable[i] = ready > 0 && (entries[i].revents & POLLIN) != 0;
    found += readable[i] ? 1 : 0;
  }
  return found;
}

}  // namespace vrx::platform
