#include "platform/poll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include "platform/common/native_address.h"

namespace vrx::platform {

int PollHandles(PollEntry* entries, std::size_t count, int timeoutMs) {
  // One array per thread, kept between calls: a loop that waits thousands of times a second
  // allocates nothing.
  thread_local std::vector<pollfd> native;
  native.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned wanted = entries[i].wanted;
    native[i].fd = entries[i].handle < 0 ? -1 : static_cast<int>(entries[i].handle);
    native[i].events = static_cast<short>(((wanted & kPollRead) != 0 ? POLLIN : 0) |
                                          ((wanted & kPollWrite) != 0 ? POLLOUT : 0));
    native[i].revents = 0;
    entries[i].ready = 0;
  }
  const int polled = ::poll(native.data(), static_cast<nfds_t>(count), timeoutMs);
  if (polled <= 0)
    return 0;  // the time ran out, or a signal came (EINTR): the caller looks again
  int found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const short got = native[i].revents;
    unsigned ready = 0;
    if ((got & POLLIN) != 0)
      ready |= kPollRead;
    if ((got & POLLOUT) != 0)
      ready |= kPollWrite;
    if ((got & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      ready |= kPollError;
      // A reader sees the end of the stream by reading it.
      if ((entries[i].wanted & kPollRead) != 0 && (got & POLLHUP) != 0)
        ready |= kPollRead;
    }
    entries[i].ready = ready;
    found += ready != 0 ? 1 : 0;
  }
  return found;
}

WakeUp::WakeUp() {
#ifdef __linux__
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) {
    read_ = fd;
    write_ = fd;
  }
#else
  int fds[2];
  if (pipe(fds) == 0) {
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    read_ = fds[0];
    write_ = fds[1];
  }
#endif
}

WakeUp::~WakeUp() {
  if (write_ >= 0 && write_ != read_)
    ::close(static_cast<int>(write_));
  if (read_ >= 0)
    ::close(static_cast<int>(read_));
}

void WakeUp::Ring() {
  if (write_ < 0)
    return;
  // write() is safe in a signal handler; errno is the interrupted code's and is kept.
  const int saved = errno;
#ifdef __linux__
  const uint64_t one = 1;
#else
  const char one = 1;
#endif
  // A full pipe (or a counter at its ceiling) is rung already.
  ssize_t written = ::write(static_cast<int>(write_), &one, sizeof one);
  static_cast<void>(written);
  errno = saved;
}

void WakeUp::Clear() {
  if (read_ < 0)
    return;
  char sink[64];
  while (::read(static_cast<int>(read_), sink, sizeof sink) > 0) {
  }
}

#ifdef __linux__

std::size_t ReceiveDatagrams(Socket& socket, DatagramSlot* slots, std::size_t count) {
  constexpr std::size_t kMost = 64;
  mmsghdr headers[kMost];
  iovec vectors[kMost];
  sockaddr_in peers[kMost];
  std::size_t taken = 0;
  while (taken < count) {
    const std::size_t batch = count - taken < kMost ? count - taken : kMost;
    for (std::size_t i = 0; i < batch; ++i) {
      vectors[i] = iovec{slots[taken + i].data, slots[taken + i].capacity};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &peers[i];
      headers[i].msg_hdr.msg_namelen = sizeof peers[i];
    }
    int got;
    do {
      got = ::recvmmsg(NativeHandle(socket.Handle()), headers, static_cast<unsigned>(batch),
                       MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
      break;
    for (int i = 0; i < got; ++i) {
      DatagramSlot& slot = slots[taken + static_cast<std::size_t>(i)];
      slot.length = headers[i].msg_len;
      slot.peer = FromNative(peers[i]);
    }
    taken += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < batch)
      break;  // the queue is empty
  }
  return taken;
}

std::size_t SendDatagrams(Socket& socket, const DatagramSlot* slots, std::size_t count) {
  constexpr std::size_t kMost = 64;
  mmsghdr headers[kMost];
  iovec vectors[kMost];
  sockaddr_in peers[kMost];
  std::size_t done = 0;
  std::size_t sent = 0;
  while (done < count) {
    const std::size_t batch = count - done < kMost ? count - done : kMost;
    for (std::size_t i = 0; i < batch; ++i) {
      const DatagramSlot& slot = slots[done + i];
      vectors[i] = iovec{slot.data, slot.length};
      peers[i] = ToNative(slot.peer);
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &peers[i];
      headers[i].msg_hdr.msg_namelen = sizeof peers[i];
    }
    int went;
    do {
      went = ::sendmmsg(NativeHandle(socket.Handle()), headers, static_cast<unsigned>(batch),
                        MSG_NOSIGNAL);
    } while (went < 0 && errno == EINTR);
    if (went <= 0) {
      // The first of the batch was refused: it is dropped (a lost datagram is resent by its
      // transfer), the others go on.
      ++done;
      continue;
    }
    done += static_cast<std::size_t>(went);
    sent += static_cast<std::size_t>(went);
  }
  return sent;
}

#else

std::size_t ReceiveDatagrams(Socket& socket, DatagramSlot* slots, std::size_t count) {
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

#endif

}  // namespace vrx::platform
