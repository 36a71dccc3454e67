#pragma once
// A stand-in for the device's web server on loopback. It accepts one connection at a time,
// records the raw bytes of each request (up to the empty line that ends its headers) and
// answers from a script.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vrx::test {

struct FakeResponse {
  enum class Ending {
    Close,       // close the connection after the answer
    NeverClose,  // keep it open until the server is destroyed or the client closes it
  };
  std::string bytes;  // the answer; empty with Close: close without answering
  Ending ending = Ending::Close;
  std::size_t chunkSize = 0;   // > 0: send slowly, this many bytes at a time
  std::size_t totalBytes = 0;  // > 0: send this many bytes, repeating `bytes` as needed

  static FakeResponse Send(std::string text) { return FakeResponse{std::move(text)}; }
  static FakeResponse CloseWithoutAnswer() { return FakeResponse{}; }
};

// What the server saw of one connection.
struct ReceivedRequest {
  std::string bytes;         // the raw request
  uint32_t peerAddress = 0;  // host order
  uint16_t peerPort = 0;
};

class FakeWebServer {
 public:
  // Chooses the answer to the connection with this index (from 0) and its request.
  using Responder = std::function<FakeResponse(std::size_t index, const std::string& request)>;

  // Listens on `address` (host order, a loopback address) and `port` (0: a free one).
  // Answers the n-th connection with script[n]; the last entry repeats.
  explicit FakeWebServer(std::vector<FakeResponse> script, uint32_t address = 0x7F000001,
                         uint16_t port = 0);
  explicit FakeWebServer(Responder responder, uint32_t address = 0x7F000001, uint16_t port = 0);
  ~FakeWebServer();
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  uint16_t Port() const { return port_; }
  uint32_t Address() const { return address_; }

  // Every request received so far, in order. A request is recorded before it is answered.
  std::vector<ReceivedRequest> Requests() const;
  std::size_t RequestCount() const;
  // The connections whose answer has gone out whole; a NeverClose answer counts as soon as it
  // is sent, while its connection is still held.
  std::size_t AnswerCount() const;

 private:
  void Start();
  void Serve();
  void Answer(int connection, const FakeResponse& response);

  Responder responder_;
  uint32_t address_;
  uint16_t port_;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::size_t answers_ = 0;
  std::thread thread_;
};

// The number of file descriptors the process holds open.
int OpenDescriptorCount();

}  // namespace vrx::test
