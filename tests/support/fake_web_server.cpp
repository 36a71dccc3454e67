#include "support/fake_web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vrx::test {
namespace {

// Waits until `fd` is readable or the wake pipe fires; false when woken.
bool WaitReadable(int fd, int wake) {
  pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(entries, 2, -1);
    if (rc < 0)
      continue;
    // The wake pipe is checked first, so stopping wins over pending data. Its byte is never read,
    // so later waits also return false at once.
    if (entries[1].revents != 0)
      return false;
    if (entries[0].revents != 0)
      return true;
  }
}

}  // namespace

FakeWebServer::FakeWebServer(std::vector<FakeResponse> script, uint32_t address, uint16_t port)
    : responder_([script = std::move(script)](std::size_t index, const std::string&) {
        // Past the end, the index is held at the last entry: with two entries, connections 0, 1, 2
        // get entries 0, 1, 1. An empty script has no last entry and closes without an answer.
        return script.empty() ? FakeResponse::CloseWithoutAnswer()
                              : script[index < script.size() ? index : script.size() - 1];
      }),
      address_(address),
      port_(port) {
  Start();
}

FakeWebServer::FakeWebServer(Responder responder, uint32_t address, uint16_t port)
    : responder_(std::move(responder)), address_(address), port_(port) {
  Start();
}

// Runs in the constructor, so a client can connect as soon as the object exists; the backlog holds
// it until Serve accepts.
void FakeWebServer::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port_);
  local.sin_addr.s_addr = htonl(address_);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake web server: cannot listen");
  }
  // With port 0 the system picks the port at bind, so the real one is read back for Port().
  socklen_t length = sizeof local;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error("fake web server: no pipe");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // Started last, since Serve uses the listener and the pipe set up above.
  thread_ = std::thread([this] { Serve(); });
}

FakeWebServer::~FakeWebServer() {
  stopping_ = true;
  char byte = 0;
  (void)!::write(wakeWrite_, &byte, 1);
  // The descriptors are closed only after the join, as the thread may still be using them.
  thread_.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::vector<ReceivedRequest> FakeWebServer::Requests() const {
  // The copy is made under the lock, so the caller can read it while the server goes on recording.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeWebServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeWebServer::AnswerCount() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void FakeWebServer::Serve() {
  for (std::size_t index = 0; !stopping_; ++index) {
    if (!WaitReadable(listener_, wakeRead_))
      return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int connection =
        ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (connection < 0)
      continue;

    ReceivedRequest received;
    received.peerAddress = ntohl(peer.sin_addr.s_addr);
    received.peerPort = ntohs(peer.sin_port);
    // Our client sends no body: the request ends at the empty line.
    char chunk[4096];
    // The search covers the bytes gathered so far, so an empty line split between two reads is
    // still found. If the client closes early, what arrived is recorded and answered all the same.
    while (received.bytes.find("\r\n\r\n") == std::string::npos) {
      if (!WaitReadable(connection, wakeRead_)) {
        ::close(connection);
        return;
      }
      ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0)
        break;
      received.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    // Called on the server's thread without the mutex, so a responder may call Requests(), which
    // does not yet hold this request.
    FakeResponse response = responder_(index, received.bytes);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(received));
    }
    Answer(connection, response);
    ::close(connection);
  }
}

void FakeWebServer::Answer(int connection, const FakeResponse& response) {
  std::size_t total = response.totalBytes > 0 ? response.totalBytes : response.bytes.size();
  std::size_t step = response.chunkSize > 0 ? response.chunkSize : total;
  std::size_t sent = 0;
  // The check for empty bytes also keeps the modulo below from dividing by zero.
  while (sent < total && !response.bytes.empty() && !stopping_) {
    std::string piece;
    while (piece.size() < step && sent + piece.size() < total) {
      // The text is repeated across pieces: "abc" with totalBytes 8 and chunkSize 4 goes out as
      // "abca" and then "bcab".
      std::size_t offset = (sent + piece.size()) % response.bytes.size();
      std::size_t take = std::min(
          {response.bytes.size() - offset, step - piece.size(), total - sent - piece.size()});
      piece.append(response.bytes, offset, take);
    }
    // The client may stop reading and close early; a failed send ends the answer.
    if (::send(connection, piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
      return;
    sent += piece.size();
    if (response.chunkSize > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    // An answer with no bytes counts here too, while a failed send has already returned.
    std::lock_guard lock(mutex_);
    ++answers_;
  }
  if (response.ending == FakeResponse::Ending::NeverClose) {
    // Held until the client goes away or the server is destroyed.
    char sink[256];
    while (WaitReadable(connection, wakeRead_) && ::recv(connection, sink, sizeof sink, 0) > 0) {
    }
  }
}

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      // Skips the entries "." and "..", which are not descriptors.
      if (entry->d_name[0] != '.')
        ++count;
    }
    ::closedir(dir);
    --count;  // the directory's own descriptor
  }
  return count;
}

}  // namespace vrx::test
