/*
 * Both public waits forward to the platform's WaitAny and differ only in the last argument, which
 * picks reading (false) or writing (true).
 */
#include "platform/net.h"

namespace vrx::platform {

int Socket::WaitAnyReadable(Socket* const* sockets, bool* readable, std::size_t count,
                            int timeoutMs) {
  return WaitAny(sockets, readable, count, timeoutMs, false);
}

int Socket::WaitAnyWritable(Socket* const* sockets, bool* writable, std::size_t count,
                            int timeoutMs) {
  return WaitAny(sockets, writable, count, timeoutMs, true);
}

}  // namespace vrx::platform
