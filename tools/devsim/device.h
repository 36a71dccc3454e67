#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "digest_verify.h"
#include "http_server.h"
#include "log.h"
#include "options.h"
#include "trace.h"

namespace devsim {

// What the device makes of a fetched image.
struct FirmwareOutcome {
  bool accepted = false;
  std::string version;  // the text at offset 92 of the image, when accepted
};

// Fetches the image named by the upgrade request, checks it (complete, size as announced by
// tsize, tag) and logs the transfer summary with the byte count and the SHA-256.
// `trace` (may be null) receives the transfer's datagrams.
FirmwareOutcome FetchFirmware(const Options& options, const UpgradeTarget& target, Logger& log,
                              const std::atomic<bool>* stop, Trace* trace = nullptr);

// The image version: the NUL-terminated text at offset 92, read within the 128-byte header.
std::string ImageVersion(std::span<const std::uint8_t> image);

// The simulated device: web server, authentication, upgrade and restart.
class Device {
 public:
  // `trace` (may be null): the wire transcript of --trace.
  Device(const Options& options, Logger& log, const std::atomic<bool>& stop,
         Trace* trace = nullptr);

  // Opens the web server; false (logged) when the port cannot be bound.
  bool Start();
  // Serves until stopped, or with --exit-after-upgrade until the first status page after the
  // upgrade attempt. Returns the process exit code.
  int Run();

 private:
  enum class After { kNothing, kFetch, kExit };

  After HandleConnection(int fd, const std::string& peer, UpgradeTarget& target);
  bool Authorise(int fd, const HttpRequest& request);
  // --answer: answers as a host that is not a VRX device.
  void AnswerAsAnotherHost(int fd);
  void Upgrade(const UpgradeTarget& target);
  // --- a device that keeps its server waiting ---
  // --fetch-after-seconds: the fetch, on a thread of its own, that long after the request.
  void StartLateFetch(const UpgradeTarget& target);
  // --- end of the waiting device ---
  void Restart();
  // Another unit behind the address (--swap-after-pages, --mac-after-restart, ...).
  void CountPageForSwap();
  void ChangeUnitAfterRestart();
  void Pause(unsigned milliseconds) const;
  void Answer(int fd, int status, std::string_view reason,
              const std::vector<std::string>& extraHeaders, std::string_view body,
              const std::string& traced);
  void Note(const std::string& line) {
    if (trace_ != nullptr) {
      trace_->Line(line);
    }
  }

  Options options_;
  Logger& log_;
  const std::atomic<bool>& stop_;
  Trace* trace_;
  HttpListener listener_;
  std::uint16_t port_ = 0;
  NonceKeeper nonces_;
  StatusValues values_;
  bool upgradeAttempted_ = false;
  bool upgradeAccepted_ = false;
  std::thread lateFetch_;  // joined after the connection that started it has closed

  // --old-page-seconds: the version taken, and when the device restarts with it.
  void RestartWhenDue();
  bool restartPending_ = false;
  std::string pendingVersion_;
  std::chrono::steady_clock::time_point restartAt_;
  unsigned pagesAnswered_ = 0;
};

}  // namespace devsim
