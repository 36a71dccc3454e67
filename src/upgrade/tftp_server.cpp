#include "upgrade/tftp_server.h"

#include "tftp/tftp_packets.h"

namespace vrx::upgrade {
namespace {

// The longest wait for a datagram between two looks at the clock, the stop flag and the list.
constexpr uint32_t kIdleWaitMs = 10;
// Datagrams taken from one socket in a row before the others get their turn.
constexpr int kBurst = 256;

uint64_t PeerKey(Ipv4Address address, uint16_t port) {
  return (static_cast<uint64_t>(address) << 16) | port;
}

}  // namespace

TftpServer::TftpServer(const uint8_t* image, uint32_t size, int deviceCount, platform::Clock& clock,
                       TftpServerEvents& events)
    : image_(image),
      size_(size),
      clock_(clock),
      events_(events),
      generation_(static_cast<std::size_t>(deviceCount > 0 ? deviceCount : 0), 0),
      progress_(new std::atomic<uint64_t>[static_cast<std::size_t>(deviceCount)]),
      deviceCount_(deviceCount) {
  for (int i = 0; i < deviceCount; ++i)
    progress_[static_cast<std::size_t>(i)].store(0);
}

TftpServer::~TftpServer() {
  Stop();
}

uint16_t TftpServer::Listen(Ipv4Address local, uint16_t firstPort, ListenFailure* failure) {
  ListenFailure ignored;
  ListenFailure& why = failure != nullptr ? *failure : ignored;
  why = ListenFailure::None;
  for (const auto& listener : listeners_) {
    if (listener->address == local)
      return listener->port;
  }
  auto listener = std::make_unique<Listener>();
  listener->socket = platform::Socket::Create(platform::Socket::Type::Datagram);
  if (!listener->socket.Valid()) {
    why = ListenFailure::NoSocket;
    return 0;
  }
  for (int i = 0; i < kTftpPortSearchLength; ++i) {
    // Ports past 65535 are not tried.
    if (firstPort + i > 0xFFFF)
      break;
    const auto port = static_cast<uint16_t>(firstPort + i);
    platform::SocketAddress address;
    platform::FillSockaddr(local, port, address);
    if (listener->socket.Bind(address)) {
      listener->address = local;
      // The port bound (the system's pick when asked for port 0).
      Ipv4Address bound = 0;
      platform::UnpackSockaddr(listener->socket.LocalAddress(), bound, listener->port);
      listener->socket.SetNonBlocking(true);
      // Many transfers share the socket: room for a burst of their ACKs.
      listener->socket.SetReceiveBufferSize(kListenerReceiveQueueBytes);
      const uint16_t boundPort = listener->port;
      listeners_.push_back(std::move(listener));
      return boundPort;
    }
  }
  why = ListenFailure::NoPort;
  return 0;
}

void TftpServer::SetImage(const uint8_t* image, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  image_ = image;
  size_ = size;
}

bool TftpServer::Start() {
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TftpServer::Stop() {
  stop_.store(true);
  if (thread_.joinable())
    thread_.join();
}

void TftpServer::Expect(int device, Ipv4Address address, const char* fileName) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_[device] = Expectation{address, fileName};
  restartsLeft_[device] = rules_.newPortRestarts;
}

void TftpServer::Forget(int device) {
  // Under the lock that every send of the loop holds: a packet of the device's is either out
  // already or never goes.
  std::lock_guard<std::mutex> lock(mutex_);
  expected_.erase(device);
  if (device >= 0 && device < deviceCount_)
    ++generation_[static_cast<std::size_t>(device)];
  forgotten_.push_back(device);
}

uint32_t TftpServer::BytesAcknowledged(int device) const {
  return Progress(device).bytes;
}

TransferProgress TftpServer::Progress(int device) const {
  if (device < 0 || device >= deviceCount_)
    return {};
  const uint64_t both = progress_[static_cast<std::size_t>(device)].load(std::memory_order_relaxed);
  return {static_cast<uint32_t>(both >> 32), static_cast<uint32_t>(both)};
}

void TftpServer::Loop() {
  std::vector<platform::Socket*> sockets;
  for (const auto& listener : listeners_)
    sockets.push_back(&listener->socket);
  auto readable = std::make_unique<bool[]>(sockets.size());
  Deadline nextTimerCheck(clock_.Milliseconds());
  while (!stop_.load()) {
    uint32_t now = clock_.Milliseconds();
    uint32_t wait = kIdleWaitMs;
    if (!transfers_.empty()) {
      const uint32_t left = nextDeadline_.Left(now);
      wait = left < wait ? left : wait;
    }
    bool* flags = readable.get();
    if (platform::Socket::WaitAnyReadable(sockets.data(), flags, sockets.size(),
                                          static_cast<int>(wait)) > 0) {
      now = clock_.Milliseconds();
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (flags[i])
          Drain(i, now);
      }
    }
    now = clock_.Milliseconds();
    {
      // Transfers the run has given up on end without a word to the device.
      std::vector<int> forgotten;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        forgotten.swap(forgotten_);
      }
      if (!forgotten.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = transfers_.begin(); it != transfers_.end();) {
          if (it->second->generation != generation_[static_cast<std::size_t>(it->second->device)])
            it = transfers_.erase(it);
          else
            ++it;
        }
      }
    }
    // The periods are looked at after every wait, and at least every kIdleWaitMs while
    // datagrams keep coming.
    if (nextTimerCheck.Reached(now) || nextDeadline_.Reached(now)) {
      CheckTimers(now);
      nextTimerCheck = Deadline::After(now, kIdleWaitMs);
    }
  }
}

void TftpServer::Drain(std::size_t listener, uint32_t now) {
  platform::Socket& socket = listeners_[listener]->socket;
  for (int n = 0; n < kBurst; ++n) {
    platform::SocketAddress from;
    int received = socket.ReceiveFrom(packet_, sizeof packet_, from);
    if (received < 0)
      return;
    // Each datagram at the time it is read: a long burst, or a slow pass through it, must not
    // start a transfer on a clock reading from before its read request came.
    if (n > 0)
      now = clock_.Milliseconds();
    Ipv4Address address = 0;
    uint16_t port = 0;
    platform::UnpackSockaddr(from, address, port);
    auto it = transfers_.find(PeerKey(address, port));
    if (it != transfers_.end()) {
      Transfer& transfer = *it->second;
      tftp::TransferOutput out =
          transfer.machine.OnPeerDatagram(now, packet_, static_cast<std::size_t>(received));
      if (!Act(transfer, out)) {
        transfers_.erase(it);
        continue;
      }
      if (out.status != tftp::TransferStatus::Running)
        End(it, out.status);
      continue;
    }
    uint16_t ackBlock = 0;
    if (served_.count(PeerKey(address, port)) != 0 &&
        tftp::ParseTftpAck(packet_, static_cast<std::size_t>(received), ackBlock)) {
      // Its transfer ended (or moved to another port) and the peer still acknowledges.
      TellPeer(listener, from, 5, "unknown transfer", now);
      continue;
    }
    OnReadRequest(listener, from, packet_, static_cast<std::size_t>(received), now);
  }
}

void TftpServer::OnReadRequest(std::size_t listener, const platform::SocketAddress& from,
                               const uint8_t* datagram, std::size_t length, uint32_t now) {
  uint16_t opcode = 0;
  if (!tftp::ReadOpcode(datagram, length, opcode) || opcode != tftp::kOpReadRequest)
    return;
  Ipv4Address address = 0;
  uint16_t port = 0;
  platform::UnpackSockaddr(from, address, port);
  int device = -1;
  int elsewhere = -1;
  const uint8_t* image = nullptr;
  uint32_t size = 0;
  std::string fileName;
  uint32_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    image = image_;
    size = size_;
    // The device whose address and file name both match; several devices may expect one name.
    for (auto it = expected_.begin(); it != expected_.end(); ++it) {
      if (!tftp::IsReadRequestFor(datagram, length, it->second.fileName.c_str()))
        continue;
      if (it->second.address != address) {
        elsewhere = it->first;
        continue;
      }
      device = it->first;
      fileName = it->second.fileName;
      if (device >= 0 && device < deviceCount_)
        generation = generation_[static_cast<std::size_t>(device)];
      // One transfer per upgrade request: a later read request is not served again.
      expected_.erase(it);
      break;
    }
  }
  if (device < 0 && Restart(listener, from, datagram, length, now))
    return;
  // Someone else asked for a device's file: worth a hint, never a transfer.
  if (device < 0 && elsewhere >= 0)
    events_.RequestFromElsewhere(elsewhere, address);
  if (device < 0 || device >= deviceCount_)
    return;
  events_.TransferStarted(device);
  Begin(device, listener, from, fileName, image, size, generation, now);
}

TftpServer::Transfer* TftpServer::Begin(int device, std::size_t listener,
                                        const platform::SocketAddress& from,
                                        const std::string& fileName, const uint8_t* image,
                                        uint32_t size, uint32_t generation, uint32_t now) {
  Ipv4Address address = 0;
  uint16_t port = 0;
  platform::UnpackSockaddr(from, address, port);
  progress_[static_cast<std::size_t>(device)].store(0);
  auto transfer = std::unique_ptr<Transfer>(new Transfer{device, listener, from,
                                                         tftp::TransferMachine(image, size),
                                                         generation, fileName, image, size});
  transfer->machine.SetEndOnPeerError(endOnPeerError_);
  transfer->machine.SetTiming(rules_.timing);
  Transfer& started = *transfer;
  transfers_[PeerKey(address, port)] = std::move(transfer);
  served_[PeerKey(address, port)] = ServedPeer{device, generation};
  if (!Act(started, started.machine.Start(now))) {
    transfers_.erase(PeerKey(address, port));
    return nullptr;
  }
  const Deadline deadline = Deadline::After(now, started.machine.TimeToNextPeriod(now));
  if (transfers_.size() == 1 || deadline.Before(nextDeadline_))
    nextDeadline_ = deadline;
  return &started;
}

bool TftpServer::Restart(std::size_t listener, const platform::SocketAddress& from,
                         const uint8_t* datagram, std::size_t length, uint32_t now) {
  if (rules_.newPortRestarts <= 0)
    return false;
  Ipv4Address address = 0;
  uint16_t port = 0;
  platform::UnpackSockaddr(from, address, port);
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    Transfer& old = *it->second;
    Ipv4Address oldAddress = 0;
    uint16_t oldPort = 0;
    platform::UnpackSockaddr(old.peer, oldAddress, oldPort);
    if (oldAddress != address || oldPort == port ||
        !tftp::IsReadRequestFor(datagram, length, old.fileName.c_str()))
      continue;
    int restart = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A forgotten device's transfer is not taken up again.
      if (old.generation != generation_[static_cast<std::size_t>(old.device)])
        return false;
      int& left = restartsLeft_[old.device];
      if (left <= 0)
        return false;
      --left;
      restart = rules_.newPortRestarts - left;
    }
    const int device = old.device;
    const uint32_t generation = old.generation;
    const std::string fileName = old.fileName;
    const uint8_t* image = old.image;
    const uint32_t size = old.size;
    // The old port's transfer is over; its late ACKs are told so.
    transfers_.erase(it);
    events_.TransferRestarted(device, port, restart);
    Begin(device, listener, from, fileName, image, size, generation, now);
    return true;
  }
  return false;
}

void TftpServer::TellPeer(std::size_t listener, const platform::SocketAddress& to, uint16_t code,
                          const std::string& text, uint32_t now) {
  if (!rules_.tellDevices)
    return;
  Ipv4Address address = 0;
  uint16_t port = 0;
  platform::UnpackSockaddr(to, address, port);
  auto found = served_.find(PeerKey(address, port));
  if (found == served_.end())
    return;
  ServedPeer& peer = found->second;
  if (peer.errorSent && now - peer.lastErrorAt < kErrorSpacingMs)
    return;
  uint8_t packet[128];
  const std::size_t length = tftp::BuildTftpError(packet, sizeof packet, code, text.c_str());
  // As Act: a forgotten device meets silence.
  std::lock_guard<std::mutex> lock(mutex_);
  if (peer.generation != generation_[static_cast<std::size_t>(peer.device)])
    return;
  peer.errorSent = true;
  peer.lastErrorAt = now;
  listeners_[listener]->socket.SendTo(packet, length, to);
}

bool TftpServer::Act(Transfer& transfer, const tftp::TransferOutput& out) {
  platform::Socket& socket = listeners_[transfer.listener]->socket;
  uint8_t packet[tftp::kMaxDataPacket + 16];
  {
    // Held while sending, so that Forget, once it returns, has the last word.
    std::lock_guard<std::mutex> lock(mutex_);
    if (transfer.generation != generation_[static_cast<std::size_t>(transfer.device)])
      return false;
    if (out.send == tftp::TransferOutput::Send::Oack) {
      std::size_t length = tftp::BuildTftpOack(packet, sizeof packet, transfer.machine.TotalSize());
      socket.SendTo(packet, length, transfer.peer);
    } else if (out.send == tftp::TransferOutput::Send::Data) {
      std::size_t length =
          tftp::BuildTftpData(packet, sizeof packet, out.payload, out.payloadSize, out.block);
      socket.SendTo(packet, length, transfer.peer);
    }
  }
  if (out.progressChanged) {
    const uint64_t both = (static_cast<uint64_t>(transfer.machine.Block()) << 32) |
                          transfer.machine.BytesAcknowledged();
    progress_[static_cast<std::size_t>(transfer.device)].store(both, std::memory_order_relaxed);
    events_.TransferProgressed(transfer.device, transfer.machine.Block(),
                               transfer.machine.BytesAcknowledged());
  }
  return true;
}

void TftpServer::CheckTimers(uint32_t now) {
  uint32_t nearest = kIdleWaitMs;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    Transfer& transfer = *it->second;
    tftp::TransferOutput out = transfer.machine.OnTimePassed(now);
    auto next = std::next(it);
    if (!Act(transfer, out)) {
      transfers_.erase(it);
    } else if (out.status != tftp::TransferStatus::Running) {
      End(it, out.status);
    } else {
      const uint32_t left = transfer.machine.TimeToNextPeriod(now);
      nearest = left < nearest ? left : nearest;
    }
    it = next;
  }
  nextDeadline_ = Deadline::After(now, nearest);
}

void TftpServer::End(std::unordered_map<uint64_t, std::unique_ptr<Transfer>>::iterator it,
                     tftp::TransferStatus status) {
  const int device = it->second->device;
  const tftp::TransferMachine& machine = it->second->machine;
  const uint32_t bytes = machine.BytesAcknowledged();
  if (machine.EndedByPeerError()) {
    const uint16_t code = machine.PeerErrorCode();
    const std::string text = machine.PeerErrorText();
    transfers_.erase(it);
    events_.TransferStoppedByDevice(device, bytes, code, text);
    return;
  }
  if (status == tftp::TransferStatus::Failed) {
    // Given up on: the device may still be waiting for a packet.
    const std::string text =
        "timed out: no ACK for " + std::to_string(rules_.timing.giveUpMs / 1000) + " s";
    TellPeer(it->second->listener, it->second->peer, 0, text, clock_.Milliseconds());
  }
  transfers_.erase(it);
  events_.TransferEnded(device, status, bytes);
}

}  // namespace vrx::upgrade
