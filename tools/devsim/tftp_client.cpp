#include "tftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "hashes.h"

namespace devsim {
namespace {

// RFC 1350 opcodes.
constexpr std::uint16_t kRrq = 1;
constexpr std::uint16_t kData = 3;
constexpr std::uint16_t kAck = 4;
constexpr std::uint16_t kError = 5;
constexpr std::uint16_t kOack = 6;  // RFC 2347
// A full block. A shorter one ends the transfer, so a file of exactly 1024 bytes takes two full
// blocks and an empty third.
constexpr std::size_t kBlockSize = 512;

// TFTP numbers are big-endian: the bytes 1 and 2 give 258. The caller makes sure that two bytes
// are there.
std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Owns the descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same descriptor twice. A negative value from a failed socket call may be held
// and is not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Splits the NUL-separated name/value pairs of an OACK; false when they are not pairs.
bool ParseOackOptions(const std::uint8_t* p, std::size_t size,
                      std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] == 0) {
      fields.emplace_back(reinterpret_cast<const char*>(p + start), i - start);
      start = i + 1;
    }
  }
  // start reaches size only if the last field was terminated. "tsize", NUL, "700" without a final
  // NUL leaves start at 6 of 9 bytes and is refused. An empty list passes as zero pairs.
  if (start != size || fields.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    // Option names are case-insensitive, so they are lowered here and HandleOack can compare them
    // with plain lower-case text. Values keep their case.
    std::string name = fields[i];
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out.emplace_back(name, fields[i + 1]);
  }
  return true;
}

// The whole text must be digits: a sign, a blank, a trailing letter or a value beyond 64 bits
// gives false. For "12x" out already holds 12, so use it only after true.
bool ParseDecimal(const std::string& text, std::uint64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

class Transfer {
 public:
  Transfer(const TftpFetchRequest& request, Logger& log, int fd, const sockaddr_in& server)
      : request_(request),
        log_(log),
        fd_(fd),
        server_(server),
        random_(request.seed),
        timeoutMs_(static_cast<int>(request.timeoutSeconds) * 1000) {}

  TftpFetchResult Run();
  // The trace lines of the transfer so far, lock-step runs folded.
  std::vector<std::string> TraceLines() const { return FoldLockStep(traceLines_); }

 private:
  enum class Wait { kPacket, kTimeout, kStopped, kFailed };

  Wait Receive(int timeoutMs);
  void Send(const std::vector<std::uint8_t>& packet, const sockaddr_in& to);
  // `fresh`: the first ACK of this block, as opposed to a retransmission.
  void SendAck(std::uint16_t block, bool fresh);
  void Note(std::string line) {
    if (request_.trace != nullptr) {
      traceLines_.push_back(std::move(line));
    }
  }
  void SendError(std::uint16_t code, std::string_view message, const sockaddr_in& to);
  bool HandleOack();
  void Dally(std::uint16_t lastBlock);
  // --- a device that keeps its server waiting ---
  // The pause after `block`: false when the device was stopped meanwhile.
  bool PauseAfter(std::uint16_t block);
  void LogDatagram(std::size_t size);
  std::string ErrorText(std::size_t size) const;
  int nextWaitMs_ = -1;           // the next receive's limit, once, instead of the timeout
  bool giveUpOnSilence_ = false;  // that receive's silence ends the transfer
  unsigned lateRequestResends_ = 0;
  // --- end of the waiting device ---
  void LogDuration(std::chrono::steady_clock::time_point started);
  TftpFetchResult Fail(std::string why) {
    Note("transfer ended: " + why);
    result_.error = std::move(why);
    return std::move(result_);
  }

  const TftpFetchRequest& request_;
  Logger& log_;
  int fd_;
  sockaddr_in server_;  // the port becomes the server's transfer ID at its first answer
  bool serverPortKnown_ = false;
  FaultRandom random_;
  int timeoutMs_;
  std::vector<std::uint8_t> lastSent_;
  std::uint8_t packet_[kBlockSize + 64] = {};
  sockaddr_in from_{};
  std::size_t size_ = 0;  // of the datagram in packet_
  TftpFetchResult result_;
  bool oackSeen_ = false;
  std::vector<std::string> traceLines_;
};

void Transfer::Send(const std::vector<std::uint8_t>& packet, const sockaddr_in& to) {
  (void)sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
}

void Transfer::SendAck(std::uint16_t block, bool fresh) {
  if (fresh) {
    Note("> ACK " + std::to_string(block));
  }
  lastSent_.clear();
  PutU16(lastSent_, kAck);
  PutU16(lastSent_, block);
  if (random_.Chance(request_.dropAcksPercent)) {
    ++result_.acksDropped;
    log_.Line("tftp: fault: dropped ACK " + std::to_string(block));
    return;
  }
  Send(lastSent_, server_);
  if (random_.Chance(request_.duplicateAcksPercent)) {
    ++result_.acksDuplicated;
    log_.Line("tftp: fault: duplicated ACK " + std::to_string(block));
    Send(lastSent_, server_);
  }
}

void Transfer::SendError(std::uint16_t code, std::string_view message, const sockaddr_in& to) {
  std::vector<std::uint8_t> packet;
  PutU16(packet, kError);
  PutU16(packet, code);
  PutText(packet, message);
  Note("> ERROR " + std::to_string(code) + " \"" + std::string(message) + "\"");
  Send(packet, to);
}

Transfer::Wait Transfer::Receive(int timeoutMs) {
  // Wait in short slices so that a signal ends a long transfer promptly.
  while (timeoutMs > 0) {
    if (request_.stop != nullptr && request_.stop->load()) {
      return Wait::kStopped;
    }
    const int slice = timeoutMs < 100 ? timeoutMs : 100;
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, slice);
    if (ready < 0 && errno != EINTR) {
      return Wait::kFailed;
    }
    if (ready <= 0) {
      timeoutMs -= slice;
      continue;
    }
    socklen_t fromSize = sizeof from_;
    const ssize_t n =
        recvfrom(fd_, packet_, sizeof packet_, 0, reinterpret_cast<sockaddr*>(&from_), &fromSize);
    if (n < 0) {
      continue;
    }
    if (request_.logDatagrams) {
      LogDatagram(static_cast<std::size_t>(n));
    }
    if (from_.sin_addr.s_addr != server_.sin_addr.s_addr) {
      continue;  // not from the server at all
    }
    if (!serverPortKnown_) {
      server_.sin_port = from_.sin_port;
      serverPortKnown_ = true;
      if (request_.trace != nullptr) {
        Note("< the server answers from port " + request_.trace->Port(ntohs(from_.sin_port)));
      }
    } else if (from_.sin_port != server_.sin_port) {
      // RFC 1350: a packet from a foreign transfer ID gets an error and is otherwise ignored.
      log_.Line("tftp: packet from unknown port " + std::to_string(ntohs(from_.sin_port)));
      if (request_.trace != nullptr) {
        Note("< a packet from another port " + request_.trace->Port(ntohs(from_.sin_port)));
      }
      SendError(5, "Unknown transfer ID", from_);
      continue;
    }
    size_ = static_cast<std::size_t>(n);
    return Wait::kPacket;
  }
  return Wait::kTimeout;
}

bool Transfer::HandleOack() {
  std::vector<std::pair<std::string, std::string>> options;
  if (!ParseOackOptions(packet_ + 2, size_ - 2, options)) {
    SendError(8, "Malformed option acknowledgement", server_);
    result_.error = "malformed OACK";
    return false;
  }
  if (!request_.sendOptions) {
    // A device that asked for no options still takes the acknowledgement; note it.
    log_.Line("tftp: OACK answers a read request without options");
  }
  std::string listed;
  for (const auto& [name, value] : options) {
    listed += " " + name + "=" + value;
    std::uint64_t number = 0;
    if (name == "tsize" && ParseDecimal(value, number)) {
      result_.tsize = number;
    } else if (name == "timeout" && ParseDecimal(value, number) && number >= 1 && number <= 255) {
      timeoutMs_ = static_cast<int>(number) * 1000;
    } else {
      // RFC 2347: an option the client did not ask for, or a bad value, is refused.
      SendError(8, "Option refused", server_);
      result_.error = "OACK with unacceptable option " + name + "=" + value;
      return false;
    }
  }
  log_.Line("tftp: OACK" + listed);
  if (!oackSeen_) {
    Note("< OACK" + listed);
  }
  return true;
}

// --- a device that keeps its server waiting ---
// An ERROR's text, quoted, after a space ("" when it has none).
std::string Transfer::ErrorText(std::size_t size) const {
  if (size <= 4)
    return "";
  const char* text = reinterpret_cast<const char*>(packet_ + 4);
  return " \"" + std::string(text, strnlen(text, size - 4)) + "\"";
}

void Transfer::LogDatagram(std::size_t size) {
  std::string what = "a datagram too short for an opcode";
  if (size >= 2) {
    const std::uint16_t opcode = GetU16(packet_);
    const std::string number = size >= 4 ? " " + std::to_string(GetU16(packet_ + 2)) : "";
    what = opcode == kData    ? "DATA" + number
           : opcode == kOack  ? std::string("OACK")
           : opcode == kError ? "ERROR" + number + ErrorText(size)
                              : "opcode " + std::to_string(opcode);
  }
  char from[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from_.sin_addr, from, sizeof from);
  log_.Line("tftp: datagram: " + what + ", " + std::to_string(size) + " bytes from " + from + ":" +
            std::to_string(ntohs(from_.sin_port)));
}

bool Transfer::PauseAfter(std::uint16_t block) {
  const std::string n = std::to_string(block);
  const std::string s = std::to_string(request_.pauseSeconds);
  log_.Line("tftp: fault: pausing after block " + n + " for " + s + " s, resending ACK " + n +
            " every second");
  Note("the device pauses after block " + n + ": for " + s +
       " s it acknowledges nothing new and resends ACK " + n + " every second");
  bool nextBlockNoted = false;
  for (unsigned second = 0; second < request_.pauseSeconds; ++second) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        break;
      }
      // Whatever comes is logged by Receive and otherwise left alone.
      const Wait wait = Receive(static_cast<int>(left));
      if (wait == Wait::kStopped || wait == Wait::kFailed) {
        return false;
      }
      if (wait == Wait::kPacket && !nextBlockNoted && size_ >= 4 && GetU16(packet_) == kData &&
          GetU16(packet_ + 2) == static_cast<std::uint16_t>(block + 1)) {
        nextBlockNoted = true;
        Note("< DATA " + std::to_string(block + 1) + " " + std::to_string(size_ - 4) +
             ", not acknowledged");
      }
    }
    SendAck(block, false);
  }
  log_.Line("tftp: fault: the pause is over");
  Note("the pause is over");
  return true;
}
// --- end of the waiting device ---

void Transfer::LogDuration(std::chrono::steady_clock::time_point started) {
  // Before the dally, which only waits in case the final ACK was lost: the time a benchmark
  // compares between servers.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  result_.msToFinalAck = took.count();
  char line[128];
  std::snprintf(line, sizeof line, "tftp: %.3f ms from read request to final ACK, %u blocks",
                took.count(), static_cast<unsigned>(result_.blocks));
  log_.Line(line);
}

void Transfer::Dally(std::uint16_t lastBlock) {
  // The final ACK may be lost; stay a moment to acknowledge a repeated last block.
  for (int repeats = 0; repeats < 5; ++repeats) {
    if (Receive(static_cast<int>(request_.dallyMs)) != Wait::kPacket) {
      return;
    }
    if (size_ >= 4 && GetU16(packet_) == kData && GetU16(packet_ + 2) == lastBlock) {
      SendAck(lastBlock, false);
    }
  }
}

TftpFetchResult Transfer::Run() {
  std::vector<std::uint8_t> rrq;
  PutU16(rrq, kRrq);
  PutText(rrq, request_.fileName);
  PutText(rrq, "octet");
  if (request_.sendOptions) {
    PutText(rrq, "tsize");
    PutText(rrq, "0");
    PutText(rrq, "timeout");
    PutText(rrq, std::to_string(request_.timeoutSeconds));
  }
  log_.Line("tftp: RRQ " + request_.fileName + (request_.sendOptions ? " with" : " without") +
            " options");
  if (request_.trace != nullptr) {
    std::string line = "> RRQ to " + request_.serverAddress + ":" +
                       request_.trace->Port(request_.serverPort) + " \"" +
                       request_.trace->FileName(request_.fileName) + "\" \"octet\"";
    if (request_.sendOptions) {
      line += " tsize=0 timeout=" + std::to_string(request_.timeoutSeconds);
    }
    Note(line);
  }
  lastSent_ = rrq;
  const auto started = std::chrono::steady_clock::now();
  Send(rrq, server_);
  if (request_.lateRequest) {
    nextWaitMs_ = 1000;
  }

  std::uint32_t expected = 1;  // the next DATA block wanted
  unsigned retries = 0;
  for (;;) {
    const int waitMs = nextWaitMs_ >= 0 ? nextWaitMs_ : timeoutMs_;
    nextWaitMs_ = -1;
    const Wait wait = Receive(waitMs);
    if (wait == Wait::kStopped) {
      return Fail("stopped");
    }
    if (wait == Wait::kFailed) {
      return Fail(std::string("receive failed: ") + std::strerror(errno));
    }
    if (wait == Wait::kTimeout && giveUpOnSilence_) {
      log_.Line("tftp: fault: nothing from the server for 1 s after the pause, listening over");
      Note("nothing more comes from the server: the device stops listening");
      return Fail("nothing from the server after the pause");
    }
    if (wait == Wait::kTimeout && request_.lateRequest && !serverPortKnown_) {
      if (++lateRequestResends_ >= 3) {
        log_.Line("tftp: fault: no answer to the read request for 3 s, listening over");
        Note("no answer to the read request: the device stops listening");
        return Fail("no answer to the read request");
      }
      ++result_.retransmissions;
      Send(lastSent_, server_);
      nextWaitMs_ = 1000;
      continue;
    }
    if (wait == Wait::kTimeout) {
      if (++retries > request_.maxRetries) {
        return Fail("timed out waiting for block " + std::to_string(expected));
      }
      ++result_.retransmissions;
      log_.Line("tftp: timeout, sending the last packet again");
      if (GetU16(lastSent_.data()) == kAck) {
        SendAck(GetU16(lastSent_.data() + 2), false);
      } else {
        // The read request still has no answer, so its port is still the well-known one.
        Send(lastSent_, server_);
      }
      continue;
    }
    if (size_ < 4) {
      continue;  // too short to be a TFTP packet with a number
    }
    const std::uint16_t opcode = GetU16(packet_);
    const std::uint16_t number = GetU16(packet_ + 2);
    if (opcode == kError) {
      const std::string message(reinterpret_cast<const char*>(packet_ + 4),
                                strnlen(reinterpret_cast<const char*>(packet_ + 4), size_ - 4));
      Note("< ERROR " + std::to_string(number) + " \"" + message + "\"");
      return Fail("server error " + std::to_string(number) + ": " + message);
    }
    if (opcode == kOack && expected == 1) {
      if (!HandleOack()) {
        Note("transfer ended: " + result_.error);
        return std::move(result_);
      }
      retries = 0;
      SendAck(0, !oackSeen_);
      oackSeen_ = true;
      continue;
    }
    if (opcode != kData) {
      log_.Line("tftp: ignored opcode " + std::to_string(opcode));
      Note("< opcode " + std::to_string(opcode) + ", ignored");
      continue;
    }
    const std::size_t payload = size_ - 4;
    if (payload > kBlockSize) {
      SendError(4, "Block too large", server_);
      return Fail("DATA block larger than 512 bytes");
    }
    if (number == static_cast<std::uint16_t>(expected - 1)) {
      SendAck(number, false);  // our ACK was lost: the server sent the block again
      continue;
    }
    if (number != static_cast<std::uint16_t>(expected)) {
      continue;
    }
    Note("< DATA " + std::to_string(number) + " " + std::to_string(payload));
    if (!request_.errorText.empty() &&
        result_.blocks == (request_.stopAfterBlocks >= 0 ? request_.stopAfterBlocks : 0)) {
      log_.Line("tftp: fault: ERROR 3 '" + request_.errorText + "' after " +
                std::to_string(result_.blocks) + " blocks");
      SendError(3, request_.errorText, server_);
      return Fail("stopped with an error after " + std::to_string(result_.blocks) + " blocks");
    }
    if (request_.stopAfterBlocks >= 0 && result_.blocks == request_.stopAfterBlocks) {
      Note("the device goes silent");
      log_.Line("tftp: fault: silent after " + std::to_string(result_.blocks) + " blocks");
      return Fail("stopped after " + std::to_string(result_.blocks) + " blocks");
    }
    result_.data.insert(result_.data.end(), packet_ + 4, packet_ + size_);
    ++result_.blocks;
    retries = 0;
    if (payload < kBlockSize && request_.dropFinalAck) {
      // The final ACK is lost on the way: the device has every byte and does not dally.
      Note("the final ACK is lost");
      log_.Line("tftp: fault: dropped the final ACK " + std::to_string(number));
      Note("transfer complete: " + std::to_string(result_.data.size()) + " bytes in " +
           std::to_string(result_.blocks) + " blocks");
      result_.complete = true;
      LogDuration(started);
      return std::move(result_);
    }
    giveUpOnSilence_ = false;
    SendAck(number, true);
    if (request_.pauseAfterBlocks >= 0 && result_.blocks == request_.pauseAfterBlocks &&
        payload == kBlockSize) {
      if (!PauseAfter(number)) {
        return Fail("stopped");
      }
      // DATA of the next block must come soon after the pause, or the device gives up.
      nextWaitMs_ = 1000;
      giveUpOnSilence_ = true;
    }
    if (payload < kBlockSize) {
      Note("transfer complete: " + std::to_string(result_.data.size()) + " bytes in " +
           std::to_string(result_.blocks) + " blocks");
      result_.complete = true;
      LogDuration(started);
      Dally(number);
      return std::move(result_);
    }
    ++expected;
  }
}

}  // namespace

TftpFetchResult TftpFetch(const TftpFetchRequest& request, Logger& log) {
  TftpFetchResult failed;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(request.serverPort);
  if (inet_pton(AF_INET, request.localAddress.c_str(), &local.sin_addr) != 1 ||
      inet_pton(AF_INET, request.serverAddress.c_str(), &server.sin_addr) != 1) {
    failed.error = "bad address";
    return failed;
  }
  Socket socket(::socket(AF_INET, SOCK_DGRAM, 0));
  if (socket.fd() < 0 ||
      bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    failed.error = std::string("cannot open the TFTP socket: ") + std::strerror(errno);
    return failed;
  }
  if (request.newPortRequest) {
    // The first request is given up on: its answers go unread, and the next request comes from
    // another socket (another port). The first socket stays open until the end.
    Socket first(::socket(AF_INET, SOCK_DGRAM, 0));
    if (first.fd() >= 0 &&
        bind(first.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      std::vector<std::uint8_t> rrq;
      PutU16(rrq, kRrq);
      PutText(rrq, request.fileName);
      PutText(rrq, "octet");
      PutText(rrq, "tsize");
      PutText(rrq, "0");
      PutText(rrq, "timeout");
      PutText(rrq, std::to_string(request.timeoutSeconds));
      (void)sendto(first.fd(), rrq.data(), rrq.size(), 0,
                   reinterpret_cast<const sockaddr*>(&server), sizeof server);
      log.Line("tftp: fault: first RRQ " + request.fileName + ", its answers ignored for 1 s");
      poll(nullptr, 0, 1000);
      log.Line("tftp: fault: asking again from a new port");
      Transfer transfer(request, log, socket.fd(), server);
      TftpFetchResult result = transfer.Run();
      if (request.trace != nullptr) {
        request.trace->Lines(transfer.TraceLines());
      }
      return result;
    }
  }
  Transfer transfer(request, log, socket.fd(), server);
  TftpFetchResult result = transfer.Run();
  if (request.trace != nullptr) {
    request.trace->Lines(transfer.TraceLines());
  }
  return result;
}

}  // namespace devsim
