#include <winsock2.h>

#include <vector>

#include "platform/net.h"

namespace vrx::platform {

int Socket::WaitAnyReadable(Socket* const* sockets, bool* readable, std::size_t count,
                            int timeoutMs) {
  std::vector<WSAPOLLFD> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].fd = static_cast<SOCKET>(sockets[i]->handle_);
    entries[i].events = POLLRDNORM;
    entries[i].revents = 0;
  }
  int ready = WSAPoll(entries.data(), static_cast<ULONG>(count), timeoutMs);
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    readable[i] = ready > 0 && (entries[i].revents & POLLRDNORM) != 0;
    found += readable[i] ? 1 : 0;
  }
  return found;
}

}  // namespace vrx::platform
