#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// The wire transcript of --trace: what the device received and sent, in order, written so that
// two runs of the same exchange give the same text. The HTTP requests are kept byte for byte
// except for the values that change from run to run, which become numbered placeholders in the
// order they first appear: the Digest nonces (<nonce-1>), client nonces (<cnonce-1>) and
// responses (<response>), the random part of the one-time file name (/vrx<name-1>.bi1) and
// ports the system picked from its ephemeral range (<port-1>). Retransmissions are left out
// (the sender decides them by its clock), and a lock-step run of full DATA blocks, each
// acknowledged, is written as one line.
class Trace {
 public:
  Trace() = default;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace();

  // Truncates and opens the file; false when it cannot. Without a file every call does nothing.
  bool Open(const std::string& path);
  bool Enabled() const { return out_ != nullptr; }

  // A line as it is (the caller has normalised it, or it holds nothing that varies).
  void Line(const std::string& text);
  // Several lines at once, kept together.
  void Lines(const std::vector<std::string>& lines);

  // The normalised forms of the varying values.
  std::string Address(const std::string& addressAndPort);  // "a.b.c.d:port"
  std::string Port(std::uint16_t port);
  std::string Nonce(const std::string& nonce);
  std::string FileName(const std::string& name);
  // A request head, one "> " line per line, with \r and \n shown and the Authorization
  // header's nonce, cnonce and response replaced.
  std::vector<std::string> RequestHead(std::string_view head);

 private:
  std::string Placeholder(std::map<std::string, int>& seen, const std::string& kind,
                          const std::string& value);
  std::string NormaliseText(std::string text);
  void Write(const std::string& text);

  std::mutex mutex_;
  std::FILE* out_ = nullptr;
  std::map<std::string, int> nonces_;
  std::map<std::string, int> cnonces_;
  std::map<std::string, int> names_;
  std::map<std::string, int> ports_;
  int ephemeralLow_ = 32768;
  int ephemeralHigh_ = 60999;
};

// Folds the lock-step runs of a TFTP transfer's lines: "< DATA k 512" followed by "> ACK k",
// for consecutive k, becomes one line.
std::vector<std::string> FoldLockStep(const std::vector<std::string>& lines);

}  // namespace devsim
