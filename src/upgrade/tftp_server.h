#pragma once
// The TFTP server of every front end, for one device or many: one listener socket for each
// local address in use, all on one event loop, no thread per transfer. Each device is told its
// own one-time file name; a read request starts a transfer only when it comes from that
// device's address and names that device's file. Each transfer is a TransferMachine fed with
// the clock, sending from the listener socket, serving the image set for the run.
//
// The loop is the caller's (Attach: the command line's one loop) or one of the server's own on
// a thread of its own (Start: the wizard, whose dialogs keep their thread). Datagrams are taken
// and sent in batches; the loop wakes for a datagram or for the next resend or end that is due,
// never on a tick of its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/deadline.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/poll.h"
#include "tftp/tftp_packets.h"
#include "tftp/transfer_machine.h"
#include "upgrade/event_loop.h"

namespace vrx::upgrade {

// A listener binds the first free port of its first port and the next 99.
inline constexpr int kTftpPortSearchLength = 100;
// A listener socket's receive queue: a few seconds of a 100 Mbit/s flood, so that a flood from
// another host does not push the devices' requests and ACKs out. Granted in part, it still works.
inline constexpr int kListenerReceiveQueueBytes = 8 << 20;

enum class ListenFailure { None, NoSocket, NoPort };

// Rules beyond the plain lock-step transfer; all off by default (the wizard's).
struct TftpServerRules {
  tftp::TransferTiming timing;
  // Tell a device when its transfer is given up (ERROR 0 "timed out: no ACK for S s"), and
  // answer an ACK from a peer served in this run whose transfer is gone (ERROR 5 "unknown
  // transfer"); at most one ERROR per peer per second.
  bool tellDevices = false;
  // A read request from a device's address for its file, from a port other than its
  // transfer's, restarts the transfer on the new port, this many times per Expect.
  int newPortRestarts = 0;
};

// Between two ERROR packets to one peer, at least this long.
inline constexpr uint32_t kErrorSpacingMs = 1000;

// Where a transfer stands: the block its next ACK must carry and the bytes acknowledged.
struct TransferProgress {
  uint32_t block = 0;
  uint32_t bytes = 0;
};

// What the server tells the run. Called on the loop's thread.
class TftpServerEvents {
 public:
  virtual ~TftpServerEvents() = default;
  virtual void TransferStarted(int device) = 0;
  // `status`: Completed, LastBlockUnconfirmed or Failed.
  virtual void TransferEnded(int device, tftp::TransferStatus status,
                             uint32_t bytesAcknowledged) = 0;
  // A read request named the device's file but came from another address.
  virtual void RequestFromElsewhere(int device, Ipv4Address from) = 0;
  // With SetEndOnPeerError: the device's ERROR ended its transfer (code and the device's own
  // text, unsanitised). By default an incomplete end.
  virtual void TransferStoppedByDevice(int device, uint32_t bytesAcknowledged, uint16_t code,
                                       const std::string& text) {
    (void)code;
    (void)text;
    TransferEnded(device, tftp::TransferStatus::Failed, bytesAcknowledged);
  }
  // The device's transfer moved on: `block` is what its next ACK must carry.
  virtual void TransferProgressed(int /*device*/, uint32_t /*block*/, uint32_t /*bytes*/) {}
  // The device asked again from `port`: its transfer starts over there (`restart` counts from
  // 1). TransferStarted is not called again.
  virtual void TransferRestarted(int /*device*/, uint16_t /*port*/, int /*restart*/) {}
};

class TftpServer {
 public:
  // Devices are numbered 0 .. deviceCount - 1.
  TftpServer(const uint8_t* image, uint32_t size, int deviceCount, platform::Clock& clock,
             TftpServerEvents& events);
  ~TftpServer();
  TftpServer(const TftpServer&) = delete;
  TftpServer& operator=(const TftpServer&) = delete;

  // A listener on `local` (the one already open, or a new one bound at `firstPort` or one of
  // the next 99 ports). Returns its port, or 0 when no port could be bound. Call before Start.
  // `failure`, when given, tells why 0 came back.
  uint16_t Listen(Ipv4Address local, uint16_t firstPort, ListenFailure* failure = nullptr);

  // The image served by transfers that start from now on (the two-phase upgrade serves a
  // transition image first). Thread-safe.
  void SetImage(const uint8_t* image, uint32_t size);

  // An ERROR from a device ends its transfer at once (TransferStoppedByDevice) instead of being
  // ignored. Call before Start.
  void SetEndOnPeerError(bool end) { endOnPeerError_ = end; }
  // Call before Start.
  void SetRules(const TftpServerRules& rules) { rules_ = rules; }

  // Serves on `loop`, from the loop's thread. Call once, after Listen, instead of Start.
  void Attach(EventLoop& loop);
  // Serves on a loop of its own, on a thread of its own; false when the thread cannot start.
  bool Start();
  // Ends the serving; transfers in flight are abandoned. Attached: call on the loop's thread.
  void Stop();

  // From now on a read request for `fileName` from `address` starts device `device`'s
  // transfer (once). Thread-safe.
  void Expect(int device, Ipv4Address address, const char* fileName);
  // Forgets the device's expectation and abandons its transfer. Thread-safe, and final on
  // return: from then on nothing goes to that device, neither DATA nor OACK, and no read
  // request or ACK of its gets an answer, until it is expected again. The listener socket stays
  // open, so the device meets silence rather than a closed port.
  void Forget(int device);

  // Bytes acknowledged so far by the device's transfer (for progress lines). Thread-safe.
  uint32_t BytesAcknowledged(int device) const;
  // The block and bytes of the device's transfer, read together. Thread-safe.
  TransferProgress Progress(int device) const;

 private:
  struct Listener {
    Ipv4Address address = 0;
    uint16_t port = 0;
    platform::Socket socket;
  };
  struct Transfer {
    int device;
    std::size_t listener;
    platform::SocketAddress peer;
    tftp::TransferMachine machine;
    uint32_t generation;   // the device's generation when the transfer started
    std::string fileName;  // as the device asked for it
    const uint8_t* image;
    uint32_t size;
  };
  // A peer (address and port) that had a transfer in this run.
  struct ServedPeer {
    int device = -1;
    uint32_t generation = 0;  // the device's, when it was served
    bool errorSent = false;
    uint32_t lastErrorAt = 0;
  };
  struct Expectation {
    Ipv4Address address;
    std::string fileName;
  };

  // One packet to send, kept until the batch goes.
  struct Outgoing {
    std::size_t listener;
    int device;
    uint32_t generation;
    platform::SocketAddress peer;
    std::size_t length;
    uint8_t bytes[tftp::kMaxDataPacket + 16];
  };

  void Drain(std::size_t listener);
  // Sends what Act queued, but nothing to a device forgotten since.
  void Flush();
  // The loop's timer at the nearest end of a transfer's period, or none without transfers.
  void ArmTimer();
  void OnTimer();
  // Transfers of devices forgotten since they started go.
  void DropForgotten();
  void OnReadRequest(std::size_t listener, const platform::SocketAddress& from,
                     const uint8_t* datagram, std::size_t length, uint32_t now);
  // Carries out what the machine answered (a packet goes at the next Flush); false (and nothing
  // sent) when the device has been forgotten since the transfer started.
  bool Act(Transfer& transfer, const tftp::TransferOutput& out);
  // A new transfer for the device from `from`, put in place of any under that key; nullptr
  // when the device has been forgotten meanwhile.
  Transfer* Begin(int device, std::size_t listener, const platform::SocketAddress& from,
                  const std::string& fileName, const uint8_t* image, uint32_t size,
                  uint32_t generation, uint32_t now);
  // Whether a read request from `from` restarted one of the transfers under way.
  bool Restart(std::size_t listener, const platform::SocketAddress& from, const uint8_t* datagram,
               std::size_t length, uint32_t now);
  // An ERROR to a peer served in this run, when the rules say so, the peer had none in the last
  // second and its device has not been forgotten since.
  void TellPeer(std::size_t listener, const platform::SocketAddress& to, uint16_t code,
                const std::string& text, uint32_t now);
  void CheckTimers(uint32_t now);
  void End(std::unordered_map<uint64_t, std::unique_ptr<Transfer>>::iterator it,
           tftp::TransferStatus status);

  const uint8_t* image_;
  uint32_t size_;
  bool endOnPeerError_ = false;
  TftpServerRules rules_;
  platform::Clock& clock_;
  TftpServerEvents& events_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  // Peer address and port -> transfer; touched by the loop's thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  // The datagrams of one batch as received, and the packets waiting to go.
  std::vector<std::array<uint8_t, 1024>> received_;
  std::vector<platform::DatagramSlot> receivedSlots_;
  std::vector<std::unique_ptr<Outgoing>> outgoing_;
  std::size_t outgoingCount_ = 0;
  std::vector<platform::DatagramSlot> sendSlots_;
  std::unordered_map<uint64_t, ServedPeer> served_;  // the loop's thread only

  // The earliest end of a transfer's period, as last looked at; never later than the truth.
  Deadline nextDeadline_;
  EventLoop* loop_ = nullptr;  // the loop served on; written under mutex_ as well
  std::vector<EventLoop::WatchId> watches_;
  EventLoop::TimerId timer_ = 0;
  Deadline timerAt_;
  // Cleared when the server stops: a task posted to a loop that outlives it is ignored.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<EventLoop> ownLoop_;

  mutable std::mutex mutex_;  // guards the members below
  std::unordered_map<int, Expectation> expected_;
  std::vector<int> forgotten_;
  std::unordered_map<int, int> restartsLeft_;  // per device, set by Expect
  // Per device, counted up by Forget: a transfer of an older generation sends nothing more.
  std::vector<uint32_t> generation_;

  // Per device, written by the loop on every matching ACK, read by the run for its progress:
  // the block in the high 32 bits, the bytes in the low ones.
  std::unique_ptr<std::atomic<uint64_t>[]> progress_;
  int deviceCount_;

  std::thread thread_;
};

}  // namespace vrx::upgrade
