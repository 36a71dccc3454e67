/*
 * Plays the device side of a firmware upgrade: it serves a status page and an upgrade address over
 * HTTP, fetches the named image over TFTP, judges it and acts out the restart. Device::Run is the
 * hub: it takes one connection at a time, lets HandleConnection answer it, and acts on the result
 * by fetching, exiting or carrying on. An accepted image leads from FetchFirmware through Upgrade
 * to Restart, which closes the listener and opens it again on the same port. values_ holds what
 * the status page shows, so upgrades and unit swaps become visible by changing it. Start has to
 * succeed before Run, and the shared stop flag cuts the waits short.
 */
#include "device.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "hashes.h"
#include "tftp_client.h"

namespace devsim {
namespace {

constexpr std::size_t kHeaderSize = 128;
// The version text begins here and may run to the end of the header, so it has at most 128 - 92 =
// 36 bytes.
constexpr std::size_t kVersionOffset = 92;
// Run returns this when the device exits after an upgrade it refused; an accepted one gives 0.
constexpr int kExitUpgradeRefused = 3;

// Why the device refuses the image, or empty when it takes it.
std::string ImageProblem(const TftpFetchResult& fetched, const std::string& expectTag) {
  // Checked first because the size and tag of a partial transfer say nothing about the image
  // itself.
  if (!fetched.complete) {
    return "transfer incomplete: " + fetched.error;
  }
  // tsize is optional: without one from the server there is nothing to compare, and the image goes
  // on to the next check.
  if (fetched.tsize && *fetched.tsize != fetched.data.size()) {
    return "size " + std::to_string(fetched.data.size()) + " differs from tsize " +
           std::to_string(*fetched.tsize);
  }
  if (fetched.data.size() < kHeaderSize) {
    return "image shorter than its header";
  }
  // Compares only as many characters as the tag has, ignoring case. An empty expectTag compares
  // none, so it matches every image.
  if (strncasecmp(reinterpret_cast<const char*>(fetched.data.data()), expectTag.c_str(),
                  expectTag.size()) != 0) {
    return "tag does not match " + expectTag;
  }
  return {};
}

// Builds the text for the start-up log line, for example "Digest MD5-sess (binary H(A1))
// qop=auth". The form of the session key is named for MD5-sess alone, and an empty qop is printed
// as "none".
std::string DescribeDigest(const DigestSettings& digest) {
  std::string text = "Digest " + digest.algorithm;
  if (strcasecmp(digest.algorithm.c_str(), "MD5-sess") == 0) {
    text += digest.sessionKey == DigestSettings::SessionKey::kBinary ? " (binary H(A1))"
                                                                     : " (hex H(A1))";
  }
  text += " qop=" + (digest.qop.empty() ? std::string("none") : digest.qop);
  if (digest.bareTokens) {
    text += ", bare tokens";
  }
  return text;
}

// How long the transfer took, for a benchmark of many devices reading one line per device.
std::string TransferTime(const TftpFetchResult& fetched) {
  // The time is missing when no final ACK was recorded, so it has to be tested before it is read.
  if (!fetched.msToFinalAck) {
    return "no final ACK";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3f ms from read request to final ACK", *fetched.msToFinalAck);
  return text;
}

}  // namespace

// Reads the version from the image header, stopping at the first NUL or at the end of the header,
// whichever comes first. An image that ends at or before the version offset gives an empty string.
std::string ImageVersion(std::span<const std::uint8_t> image) {
  if (image.size() <= kVersionOffset) {
    return {};
  }
  // The test above keeps this unsigned subtraction from wrapping. A 100-byte image leaves 100 - 92
  // = 8 bytes to read, and one of 128 bytes or more leaves 36, so firmware data behind the header
  // is never taken for version text.
  const std::size_t limit = std::min(image.size(), kHeaderSize) - kVersionOffset;
  const char* start = reinterpret_cast<const char*>(image.data() + kVersionOffset);
  return std::string(start, strnlen(start, limit));
}

// Fetches the image, logs the transfer, saves a copy if asked, and then decides whether the device
// takes it. The decision comes back in the outcome; the device's own state is left to Upgrade.
// trace may be null.
FirmwareOutcome FetchFirmware(const Options& options, const UpgradeTarget& target, Logger& log,
                              const std::atomic<bool>* stop, Trace* trace) {
  TftpFetchRequest request;
  request.localAddress = options.listen;
  request.serverAddress = target.address;
  request.serverPort = target.port;
  request.fileName = target.file;
  request.sendOptions = options.tftpOptions;
  request.dropAcksPercent = options.dropAcksPercent;
  request.duplicateAcksPercent = options.duplicateAcksPercent;
  request.seed = options.seed;
  request.stopAfterBlocks = options.stopAfterBlocks;
  request.errorText = options.tftpError;
  request.pauseAfterBlocks = options.pauseAfterBlocks;
  request.pauseSeconds = options.pauseSeconds;
  // Zero counts as late too: only a negative fetchAfterSeconds turns the late fetch off. The same
  // holds for pauseAfterBlocks in the next line.
  request.lateRequest = options.fetchAfterSeconds >= 0;
  request.logDatagrams = options.pauseAfterBlocks >= 0 || options.fetchAfterSeconds >= 0;
  request.stop = stop;
  request.trace = trace;
  request.dropFinalAck = options.dropFinalAck;
  request.newPortRequest = options.newPortRequest;
  log.Line("tftp: fetching " + target.file + " from " + target.address + ":" +
           std::to_string(target.port));
  const TftpFetchResult fetched = TftpFetch(request, log);

  log.Line("tftp: received " + std::to_string(fetched.data.size()) + " bytes in " +
           std::to_string(fetched.blocks) + " blocks, sha256 " + Sha256Hex(fetched.data) +
           ", retransmissions " + std::to_string(fetched.retransmissions) + ", acks dropped " +
           std::to_string(fetched.acksDropped) + ", duplicated " +
           std::to_string(fetched.acksDuplicated) + ", " + TransferTime(fetched));
  // Saved before the image is judged, so a refused or partial image can be inspected as well. A
  // failed write is logged and does not change the verdict.
  if (!options.saveImage.empty()) {
    std::ofstream out(options.saveImage, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(fetched.data.data()),
              static_cast<std::streamsize>(fetched.data.size()));
    if (!out) {
      log.Line("cannot write " + options.saveImage);
    }
  }

  FirmwareOutcome outcome;
  const std::string problem = ImageProblem(fetched, options.expectTag);
  if (!problem.empty()) {
    log.Line("upgrade: image refused: " + problem);
    if (trace != nullptr) {
      trace->Line("the device refuses the image: " + problem);
    }
    return outcome;
  }
  outcome.accepted = true;
  outcome.version = ImageVersion(fetched.data);
  log.Line("upgrade: image accepted, version " + outcome.version);
  if (trace != nullptr) {
    trace->Line("the device takes the image, version " + outcome.version);
  }
  return outcome;
}

// An atomic cannot be copied, so stop_ refers to the caller's flag, which must outlive the device.
// The nonces are seeded from the system's random source, not from options.seed. values_ starts
// from the options and is later changed by upgrades and unit swaps.
Device::Device(const Options& options, Logger& log, const std::atomic<bool>& stop, Trace* trace)
    : options_(options),
      log_(log),
      stop_(stop),
      trace_(trace),
      nonces_(options.nonceMode, options.nonceAfter, std::random_device{}()),
      values_{options.product, options.mac,     options.softwareVersion, options.hardwareVersion,
              options.serial,  options.pageNul, !options.noVersionRow} {}

bool Device::Start() {
  if (!listener_.Open(options_.listen, options_.httpPort)) {
    log_.Line("http: cannot listen on " + options_.listen + ":" +
              std::to_string(options_.httpPort) + ": " + std::strerror(errno));
    return false;
  }
  // Taken from the listener, not from the options, because Restart needs the port really in use to
  // open the same one again.
  port_ = listener_.Port();
  log_.Line("http: listening on " + options_.listen + ":" + std::to_string(port_) +
            (options_.AuthEnabled() ? ", " + DescribeDigest(options_.digest)
                                    : std::string(", no authentication")));
  return true;
}

// Sleeps in slices of at most 50 ms so that a stop is noticed soon: 120 ms becomes 50, 50 and 20.
// Zero returns at once. A caller that must not go on after a stop has to test stop_ itself, since
// the return looks the same either way.
void Device::Pause(unsigned milliseconds) const {
  for (unsigned waited = 0; waited < milliseconds && !stop_.load(); waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50u, milliseconds - waited)));
  }
}

// Serves connections one after another until it is stopped or HandleConnection asks for the exit.
// Each pass first looks for a pending restart, so a pass without a connection still moves the
// device forward.
int Device::Run() {
  while (!stop_.load()) {
    RestartWhenDue();
    std::string peer;
    const int fd = listener_.Accept(100, peer);
    if (fd < 0) {
      continue;
    }
    UpgradeTarget target;
    const After after = HandleConnection(fd, peer, target);
    close(fd);  // every response ends the connection
    // The late thread runs Upgrade, which changes values_ and may close and reopen listener_
    // without a lock. Joining it before the next pass keeps this loop from using them at the same
    // time.
    if (lateFetch_.joinable()) {
      lateFetch_.join();
    }
    // The fetch starts only after the connection is closed, so the client gets its whole answer
    // first. It runs in this loop, so no other connection is accepted during the transfer and the
    // restart.
    if (after == After::kFetch) {
      Upgrade(target);
    } else if (after == After::kExit) {
      listener_.Close();  // its neighbours may serve on: this device is gone
      log_.Line(std::string("exiting after the upgrade ") +
                (upgradeAccepted_ ? "was taken" : "was refused"));
      Note("device exits");
      return upgradeAccepted_ ? 0 : kExitUpgradeRefused;
    }
  }
  log_.Line("stopped");
  Note("device stopped");
  return 0;
}

// Notes the answer in the trace before sending it, so the trace entry is made before the client
// can react. The result of SendAll is not used: a client that has gone away does not change what
// the device does next.
void Device::Answer(int fd, int status, std::string_view reason,
                    const std::vector<std::string>& extraHeaders, std::string_view body,
                    const std::string& traced) {
  Note("< " + std::to_string(status) + " " + std::string(reason) +
       (traced.empty() ? std::string() : ", " + traced));
  SendAll(fd, BuildHttpResponse(status, reason, extraHeaders, body));
}

// Returns true when the request may go on. Otherwise it has already sent the 401 with a new
// challenge, and the caller must not answer again. With authUpgradeOnly, only addresses that start
// with "/admin/upgrade" need credentials.
bool Device::Authorise(int fd, const HttpRequest& request) {
  if (!options_.AuthEnabled() ||
      (options_.authUpgradeOnly && request.uri.rfind("/admin/upgrade", 0) != 0)) {
    return true;
  }
  const DigestCheck check = VerifyDigest(options_.digest, request.Header("Authorization"),
                                         request.method, request.uri, nonces_.Current());
  std::string line = std::string("auth: ") + DigestVerdictName(check.verdict);
  if (!check.user.empty()) {
    line += " user=" + check.user;
  }
  if (!check.nonceCount.empty()) {
    line += " nc=" + check.nonceCount;
  }
  if (!check.qop.empty()) {
    line += " qop=" + check.qop;
  }
  log_.Line(line);
  Note("  auth: " + std::string(DigestVerdictName(check.verdict)));
  if (check.verdict == DigestVerdict::kAccepted) {
    nonces_.OnAccepted();
    return true;
  }
  // Has to come before the challenge is built: the nonces may move on here, and both the challenge
  // and the trace must show the nonce that is current afterwards.
  nonces_.OnChallenge();
  const std::string challenge = DigestChallenge(options_.digest, nonces_.Current(),
                                                check.verdict == DigestVerdict::kStaleNonce);
  std::string traced;
  if (trace_ != nullptr) {
    traced = "a challenge with nonce " + trace_->Nonce(nonces_.Current()) +
             (check.verdict == DigestVerdict::kStaleNonce ? ", stale" : "");
  }
  Answer(fd, 401, "Unauthorized", {"WWW-Authenticate: " + challenge},
         "<html><body><h1>401 Unauthorized</h1></body></html>\n", traced);
  return false;
}

// Answers one request and tells Run what to do once the connection is closed. target is filled
// only when the result is kFetch. The order of the steps matters: the faults come before the
// method and login checks, so they hit any complete request, even one without credentials.
Device::After Device::HandleConnection(int fd, const std::string& peer, UpgradeTarget& target) {
  const std::string head = ReadRequestHead(fd, &stop_);
  const auto request = ParseHttpRequest(head);
  if (trace_ != nullptr) {
    trace_->Line("http from " + trace_->Address(peer) + " to " + options_.listen + ":" +
                 trace_->Port(port_));
    if (request) {
      trace_->Lines(trace_->RequestHead(head));
    }
  }
  if (!request) {
    log_.Line("http: " + peer + ": no complete request");
    Note("  no complete request");
    return After::kNothing;
  }
  log_.Line("http: " + peer + ": " + request->requestLine);
  if (options_.closeWithoutAnswer) {
    log_.Line("http: fault: closing without an answer");
    Note("< closed without an answer");
    return After::kNothing;
  }
  // A device that fetches late is slow only after it has put its fetch on the clock.
  const bool lateUpgrade =
      options_.fetchAfterSeconds >= 0 && request->uri.rfind("/admin/upgrade", 0) == 0;
  // A late upgrade skips the wait here and makes up for it after StartLateFetch, so that its fetch
  // delay counts from the request and not from the answer.
  Pause(lateUpgrade ? 0 : options_.slowMs);
  if (stop_.load()) {
    Note("< no answer: the device was stopped");
    return After::kNothing;
  }
  if (!options_.answer.empty()) {
    AnswerAsAnotherHost(fd);
    return After::kNothing;
  }
  if (request->method != "GET") {
    Answer(fd, 405, "Method Not Allowed", {"Allow: GET"}, "", "");
    return After::kNothing;
  }
  if (!Authorise(fd, *request)) {
    return After::kNothing;
  }
  if (request->uri == "/admin/advanced") {
    // Logged before it goes out: a client holding the answer finds the line already there.
    log_.Line("http: status page, software version " + values_.softwareVersion);
    Answer(fd, 200, "OK", {}, StatusPage(values_),
           "the status page with software version " + values_.softwareVersion);
    // Counted after the answer has gone out, so the page that reaches the limit still shows the
    // old unit.
    CountPageForSwap();
    // The exit waits for a status page after the upgrade, so a client can still read the resulting
    // version before the device goes away.
    return upgradeAttempted_ && options_.exitAfterUpgrade ? After::kExit : After::kNothing;
  }
  if (request->uri.rfind("/admin/upgrade", 0) == 0) {
    const auto parsed = ParseUpgradeUri(request->uri);
    if (!parsed) {
      Answer(fd, 400, "Bad Request", {}, "<html><body>Bad upgrade request</body></html>\n", "");
      log_.Line("http: upgrade request not understood");
      return After::kNothing;
    }
    // The fetch can begin before the answer: with a slowMs of 3000 and a fetchAfterSeconds of 1,
    // it starts about two seconds before the client hears anything.
    if (lateUpgrade) {
      StartLateFetch(*parsed);
      Pause(options_.slowMs);
      if (stop_.load()) {
        Note("< no answer: the device was stopped");
        return After::kNothing;
      }
    }
    Answer(fd, 200, "OK", {},
           "<html><body>Firmware upgrade in progress. Do not remove power.</body></html>\n",
           "upgrade in progress");
    if (options_.neverFetch) {
      log_.Line("upgrade: fault: not fetching " + parsed->file);
      Note("the device does not fetch the image");
      return After::kNothing;
    }
    if (lateUpgrade) {
      return After::kNothing;  // the late fetch is under way on its own thread
    }
    target = *parsed;
    return After::kFetch;
  }
  Answer(fd, 404, "Not Found", {}, "<html><body>Not Found</body></html>\n", "");
  return After::kNothing;
}

// Sends what some other or broken server would send, chosen by options_.answer. It bypasses
// Answer, so these replies get no trace line from there. A kind that matches no branch sends
// nothing, and the client just sees the connection close.
void Device::AnswerAsAnotherHost(int fd) {
  const std::string& kind = options_.answer;
  log_.Line("http: fault: answering as " + kind);
  if (kind == "http500") {
    SendAll(fd,
            BuildHttpResponse(500, "Internal Server Error", {},
                              "<html><body><h1>500 Internal Server Error</h1></body></html>\n"));
  } else if (kind == "redirect") {
    SendAll(fd, BuildHttpResponse(302, "Found", {"Location: /login.html"}, ""));
  } else if (kind == "basic") {
    SendAll(fd, BuildHttpResponse(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"Router\""},
                                  "<html><body><h1>401 Unauthorized</h1></body></html>\n"));
  } else if (kind == "itworks") {
    SendAll(fd, BuildHttpResponse(200, "OK", {}, "<html><body><h1>It works!</h1></body></html>\n"));
  } else if (kind == "garbage") {
    FaultRandom random(options_.seed);
    std::string bytes(64, '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(random.Next() & 0xff);
    }
    bytes[0] = '\x8f';  // never by chance the start of "HTTP/"
    SendAll(fd, bytes);
  } else if (kind == "ssh") {
    SendAll(fd, "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
  } else if (kind == "close-mid-headers") {
    // Stops in the middle of a header name; Run then closes the connection, so the client sees a
    // head that never ends.
    SendAll(fd, "HTTP/1.1 200 OK\r\nServer: VRX-httpd\r\nContent-Ty");
  } else if (kind == "slow") {
    const std::string page = BuildHttpResponse(200, "OK", {}, StatusPage(values_));
    // Sends one byte a second, so a page of 300 bytes takes about five minutes, and Run accepts
    // nobody else meanwhile. A failed send or a stop ends it early.
    for (std::size_t i = 0; i < page.size() && !stop_.load(); ++i) {
      if (!SendAll(fd, page.substr(i, 1))) {
        break;
      }
      Pause(1000);
    }
  }
}

// Runs on Run's thread or, for a late fetch, on lateFetch_; Run's join keeps the two apart.
void Device::Upgrade(const UpgradeTarget& target) {
  const FirmwareOutcome outcome = FetchFirmware(options_, target, log_, &stop_, trace_);
  // Set for a refused image too, so exitAfterUpgrade also ends the device after a refusal, with
  // the other exit code.
  upgradeAttempted_ = true;
  upgradeAccepted_ = outcome.accepted;
  if (!outcome.accepted || stop_.load()) {
    return;  // a refused image is not written, and the device carries on as it was
  }
  // reportNoVersion wins over reportVersion, which wins over the version in the image. An image
  // with "2.0" and a reportVersion of "1.9" therefore shows 1.9 after the restart.
  const std::string version = options_.reportNoVersion         ? std::string()
                              : options_.reportVersion.empty() ? outcome.version
                                                               : options_.reportVersion;
  if (options_.oldPageSeconds > 0) {
    log_.Line("upgrade: fault: writing the flash, the old page stays for " +
              std::to_string(options_.oldPageSeconds) + " s");
    Note("the device serves its old page for " + std::to_string(options_.oldPageSeconds) + " s");
    // Only noted here; RestartWhenDue does the restart from Run's loop, so the old page is served
    // until then. Another accepted upgrade in the meantime replaces the version and starts the
    // wait again, while a refused one leaves both alone.
    restartPending_ = true;
    pendingVersion_ = version;
    restartAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(options_.oldPageSeconds);
    return;
  }
  values_.softwareVersion = version;
  Restart();
}

void Device::RestartWhenDue() {
  if (!restartPending_ || std::chrono::steady_clock::now() < restartAt_) {
    return;
  }
  restartPending_ = false;
  values_.softwareVersion = pendingVersion_;
  Restart();
}

// --- a device that keeps its server waiting ---
void Device::StartLateFetch(const UpgradeTarget& target) {
  const std::string seconds = std::to_string(options_.fetchAfterSeconds);
  log_.Line("upgrade: fault: fetching " + target.file + " " + seconds +
            " s after the upgrade request");
  Note("the device fetches the image " + seconds + " s after the upgrade request");
  // target is captured by value because the caller's copy is gone once HandleConnection returns,
  // while this thread may still be waiting. lateFetch_ must not be joinable here, since assigning
  // over a running thread ends the program; Run sees to that by joining after each connection.
  lateFetch_ = std::thread([this, target] {
    Pause(static_cast<unsigned>(options_.fetchAfterSeconds) * 1000u);
    if (!stop_.load()) {
      Upgrade(target);
    }
  });
}
// --- end of the waiting device ---

void Device::Restart() {
  log_.Line("upgrade: writing the image and restarting, web server silent for " +
            std::to_string(options_.restartSeconds) + " s");
  Note("the device restarts: its web server is closed for " +
       std::to_string(options_.restartSeconds) + " s");
  // Closed for the whole pause, so the device takes no connections while it is restarting.
  listener_.Close();
  Pause(options_.restartSeconds * 1000u);
  if (stop_.load()) {
    return;  // stopped while restarting: the device never comes back
  }
  // Nonces and unit identity change while the listener is still closed, so no client can see a mix
  // of the old and new state.
  nonces_.OnRestart();
  ChangeUnitAfterRestart();
  // The same port as before, also when it was picked by the system at the start.
  while (!stop_.load() && !listener_.Open(options_.listen, port_)) {
    log_.Line("http: cannot listen again: " + std::string(std::strerror(errno)));
    Pause(500);
  }
  log_.Line("upgrade: restarted, software version " + values_.softwareVersion);
  Note("the device is back, software version " + values_.softwareVersion);
}

// Another unit behind the address.

void Device::CountPageForSwap() {
  // Zero turns the swap off and leaves the counter alone. Otherwise it happens once, when the
  // count equals the limit: with 2, the first two pages show the old unit and the third the new
  // one.
  if (options_.swapAfterPages == 0 || ++pagesAnswered_ != options_.swapAfterPages) {
    return;
  }
  // An empty option keeps the current value, so a swap can change the MAC alone, for example.
  const auto set = [](std::string& value, const std::string& given) {
    if (!given.empty()) {
      value = given;
    }
  };
  set(values_.product, options_.swapProduct);
  set(values_.softwareVersion, options_.swapVersion);
  set(values_.mac, options_.swapMac);
  set(values_.serial, options_.swapSerial);
  log_.Line("fault: another unit answers now: " + values_.product + ", MAC " + values_.mac +
            ", software version " + values_.softwareVersion);
}

// Changes the MAC and serial number only where an option gives a new one; by default the same unit
// comes back.
void Device::ChangeUnitAfterRestart() {
  if (!options_.macAfterRestart.empty()) {
    values_.mac = options_.macAfterRestart;
  }
  if (!options_.serialAfterRestart.empty()) {
    values_.serial = options_.serialAfterRestart;
  }
}

}  // namespace devsim
