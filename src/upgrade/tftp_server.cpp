#include "upgrade/tftp_server.h"

#include <system_error>

#include "tftp/tftp_packets.h"

namespace vrx::upgrade {
namespace {

// Datagrams taken from one socket in a row before the others get their turn: this many, or one
// for each transfer under way when there are more. A turn then answers about one ACK of every
// transfer, and what the loop does once a turn (the run's look at each of its devices) comes
// once a round of the transfers, not once every 256 datagrams.
constexpr std::size_t kLeastBurst = 256;
// Datagrams taken, and packets sent, in one system call (where the system has one).
constexpr std::size_t kBatch = 32;

// The port fills the low 16 bits and the address the bits above, so two peers never share a key:
// address value 0x0A000005 with port 0xC000 gives 0x0A000005C000.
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
      received_(kBatch),
      receivedSlots_(kBatch),
      generation_(static_cast<std::size_t>(deviceCount > 0 ? deviceCount : 0), 0),
      progress_(new std::atomic<uint64_t>[static_cast<std::size_t>(deviceCount)]),
      deviceCount_(deviceCount) {
  for (int i = 0; i < deviceCount; ++i)
    progress_[static_cast<std::size_t>(i)].store(0);
  for (std::size_t i = 0; i < kBatch; ++i) {
    receivedSlots_[i].data = received_[i].data();
    receivedSlots_[i].capacity = received_[i].size();
  }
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
      if (loop_ != nullptr) {
        // A listener opened while serving is watched at once.
        const std::size_t index = listeners_.size() - 1;
        watches_.push_back(loop_->Watch(listeners_[index]->socket, platform::kPollRead,
                                        [this, index](unsigned) { Drain(index); }));
      }
      return boundPort;
    }
  }
  why = ListenFailure::NoPort;
  return 0;
}

// Pointer and size change under one lock, so a starting transfer never pairs one image with the
// other's size. Only the pointer is kept: the caller keeps the bytes alive.
void TftpServer::SetImage(const uint8_t* image, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  image_ = image;
  size_ = size;
}

void TftpServer::Attach(EventLoop& loop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = &loop;
  }
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    watches_.push_back(
        loop.Watch(listeners_[i]->socket, platform::kPollRead, [this, i](unsigned) { Drain(i); }));
  }
  ArmTimer();
}

bool TftpServer::Start() {
  ownLoop_ = std::make_unique<EventLoop>(clock_);
  if (!ownLoop_->Valid()) {
    ownLoop_.reset();
    return false;
  }
  Attach(*ownLoop_);
  try {
    thread_ = std::thread([this] { ownLoop_->Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TftpServer::Stop() {
  if (thread_.joinable()) {
    ownLoop_->Quit();
    thread_.join();
  }
  EventLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop = loop_;
    loop_ = nullptr;
  }
  alive_->store(false);
  if (loop == nullptr)
    return;
  for (EventLoop::WatchId watch : watches_)
    loop->Unwatch(watch);
  watches_.clear();
  if (timer_ != 0)
    loop->Cancel(timer_);
  timer_ = 0;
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
  // The loop drops the transfer at its next turn rather than at its next resend.
  if (loop_ != nullptr) {
    loop_->Post([this, alive = alive_] {
      if (alive->load())
        DropForgotten();
    });
  }
}

uint32_t TftpServer::BytesAcknowledged(int device) const {
  return Progress(device).bytes;
}

TransferProgress TftpServer::Progress(int device) const {
  if (device < 0 || device >= deviceCount_)
    return {};
  // One load gives a block and byte count that belong together. Relaxed order is enough, as no
  // other data is published through this value.
  const uint64_t both = progress_[static_cast<std::size_t>(device)].load(std::memory_order_relaxed);
  return {static_cast<uint32_t>(both >> 32), static_cast<uint32_t>(both)};
}

void TftpServer::DropForgotten() {
  // Transfers the run has given up on end without a word to the device.
  std::vector<int> forgotten;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forgotten.swap(forgotten_);
    if (forgotten.empty())
      return;
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->second->generation != generation_[static_cast<std::size_t>(it->second->device)])
        it = transfers_.erase(it);
      else
        ++it;
    }
  }
  ArmTimer();
}

void TftpServer::ArmTimer() {
  if (loop_ == nullptr)
    return;
  if (transfers_.empty()) {
    if (timer_ != 0)
      loop_->Cancel(timer_);
    timer_ = 0;
    return;
  }
  if (timer_ != 0 && timerAt_.At() == nextDeadline_.At())
    return;
  if (timer_ != 0)
    loop_->Cancel(timer_);
  timerAt_ = nextDeadline_;
  timer_ = loop_->At(nextDeadline_.At(), [this] {
    timer_ = 0;
    OnTimer();
  });
}

void TftpServer::OnTimer() {
  CheckTimers(clock_.Milliseconds());
  Flush();
  ArmTimer();
}

void TftpServer::Drain(std::size_t listener) {
  platform::Socket& socket = listeners_[listener]->socket;
  const std::size_t burst = transfers_.size() > kLeastBurst ? transfers_.size() : kLeastBurst;
  for (std::size_t taken = 0; taken < burst;) {
    const std::size_t wanted = burst - taken < kBatch ? burst - taken : kBatch;
    const std::size_t got = platform::ReceiveDatagrams(socket, receivedSlots_.data(), wanted);
    if (got == 0)
      break;
    taken += got;
    // The batch at the time it was read: a long burst must not start a transfer on a clock
    // reading from before its read request came.
    const uint32_t now = clock_.Milliseconds();
    for (std::size_t d = 0; d < got; ++d) {
      const platform::DatagramSlot& slot = receivedSlots_[d];
      const uint8_t* datagram = slot.data;
      const std::size_t length = slot.length;
      Ipv4Address address = 0;
      uint16_t port = 0;
      platform::UnpackSockaddr(slot.peer, address, port);
      auto it = transfers_.find(PeerKey(address, port));
      if (it != transfers_.end()) {
        Transfer& transfer = *it->second;
        tftp::TransferOutput out = transfer.machine.OnPeerDatagram(now, datagram, length);
        if (!Act(transfer, out)) {
          transfers_.erase(it);
          continue;
        }
        if (out.status != tftp::TransferStatus::Running) {
          End(it, out.status);
          continue;
        }
        // An ACK may bring the next period nearer than the nearest known (a shorter resend
        // timeout): the timer follows.
        const Deadline deadline = Deadline::After(now, transfer.machine.TimeToNextPeriod(now));
        if (deadline.Before(nextDeadline_))
          nextDeadline_ = deadline;
        continue;
      }
      uint16_t ackBlock = 0;
      if (served_.count(PeerKey(address, port)) != 0 &&
          tftp::ParseTftpAck(datagram, length, ackBlock)) {
        // Its transfer ended (or moved to another port) and the peer still acknowledges.
        TellPeer(listener, slot.peer, 5, "unknown transfer", now);
        continue;
      }
      OnReadRequest(listener, slot.peer, datagram, length, now);
    }
    Flush();
    if (got < wanted)
      break;  // the queue is empty
  }
  ArmTimer();
}

void TftpServer::Flush() {
  if (outgoingCount_ == 0)
    return;
  // Held while sending, so that Forget, once it returns, has the last word.
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t first = 0;
  while (first < outgoingCount_) {
    // The packets for one listener, in the order they were made.
    const std::size_t listener = outgoing_[first]->listener;
    sendSlots_.clear();
    std::size_t next = first;
    for (; next < outgoingCount_ && outgoing_[next]->listener == listener; ++next) {
      Outgoing& packet = *outgoing_[next];
      if (packet.generation != generation_[static_cast<std::size_t>(packet.device)])
        continue;
      platform::DatagramSlot slot;
      slot.data = packet.bytes;
      slot.length = packet.length;
      slot.peer = packet.peer;
      sendSlots_.push_back(slot);
    }
    platform::SendDatagrams(listeners_[listener]->socket, sendSlots_.data(), sendSlots_.size());
    first = next;
  }
  outgoingCount_ = 0;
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transfer.generation != generation_[static_cast<std::size_t>(transfer.device)])
      return false;
  }
  if (out.send != tftp::TransferOutput::Send::Nothing) {
    if (outgoingCount_ == outgoing_.size())
      outgoing_.push_back(std::make_unique<Outgoing>());
    Outgoing& packet = *outgoing_[outgoingCount_++];
    packet.listener = transfer.listener;
    packet.device = transfer.device;
    packet.generation = transfer.generation;
    packet.peer = transfer.peer;
    packet.length =
        out.send == tftp::TransferOutput::Send::Oack
            ? tftp::BuildTftpOack(packet.bytes, sizeof packet.bytes, transfer.machine.TotalSize())
            : tftp::BuildTftpData(packet.bytes, sizeof packet.bytes, out.payload, out.payloadSize,
                                  out.block);
    // A batch goes out whole before the next one is filled.
    if (outgoingCount_ == kBatch * 2)
      Flush();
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
  // Far ahead: without transfers there is no timer.
  uint32_t nearest = 0x7FFFFFFFu;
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
