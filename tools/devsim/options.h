#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digest_verify.h"

namespace devsim {

struct Options {
  std::string listen = "0.0.0.0";
  std::uint16_t httpPort = 80;  // 0: any free port (the log names it)
  unsigned count = 1;           // devices at consecutive addresses from `listen`

  // The status page.
  std::string product = "VRX-0712";
  std::string mac = "00:0E:08:A1:2B:3C";
  std::string softwareVersion = "3.0.2";
  std::string hardwareVersion = "1.0.4";
  std::string serial = "VX0712A0418263";

  // Digest authentication; no user and no password means no authentication.
  DigestSettings digest;
  NonceKeeper::Mode nonceMode = NonceKeeper::Mode::kKeep;
  std::uint32_t nonceAfter = 0;

  // The upgrade.
  bool tftpOptions = true;
  std::string expectTag = "vrx0712";
  unsigned restartSeconds = 20;
  std::string reportVersion;  // empty: the version in the received image
  bool exitAfterUpgrade = false;

  // Faults.
  double dropAcksPercent = 0;
  double duplicateAcksPercent = 0;
  std::uint64_t seed = 1;
  long stopAfterBlocks = -1;  // -1: never
  bool neverFetch = false;
  bool closeWithoutAnswer = false;
  bool authUpgradeOnly = false;  // the status page is open, the upgrade request is not
  unsigned slowMs = 0;
  // Answers the web server gives instead of a device's (empty: a device's). One of kAnswers.
  std::string answer;
  bool pageNul = false;          // NUL bytes in the status page
  bool noVersionRow = false;     // a status page without the Software Version row
  bool reportNoVersion = false;  // after the restart the Software Version cell is empty
  std::string tftpError;         // end the transfer with a TFTP ERROR carrying this text
  // --- a device that keeps its server waiting (--pause-after-blocks, --fetch-after-seconds) ---
  long pauseAfterBlocks = -1;   // -1: never; else acknowledge nothing new after N blocks ...
  unsigned pauseSeconds = 5;    // ... for this long, resending the last ACK every second
  long fetchAfterSeconds = -1;  // -1: fetch at once; else this long after the upgrade request
  // --- end of the waiting device ---

  // Transfer faults of the command line's TFTP rules.
  bool dropFinalAck = false;    // the ACK of the last block never goes out
  bool newPortRequest = false;  // the first read request is abandoned, the second from a new port
  // Faults of the restart after a taken image.
  unsigned oldPageSeconds = 0;  // keep serving the old page this long before restarting

  // Another unit behind the address: other values after the restart, or after some pages.
  std::string macAfterRestart;     // empty: the MAC stays
  std::string serialAfterRestart;  // empty: the serial stays
  unsigned swapAfterPages = 0;     // 0: never; else after this many status pages answered
  std::string swapProduct;         // the values from then on (empty: unchanged)
  std::string swapVersion;
  std::string swapMac;
  std::string swapSerial;

  std::string logFile;
  std::string traceFile;
  std::string saveImage;

  bool AuthEnabled() const { return !digest.user.empty() || !digest.password.empty(); }
};

enum class ParseOutcome { kRun, kHelp, kError };

ParseOutcome ParseOptions(int argc, char** argv, Options& options, std::string& error);
// The same for the arguments after the program name.
ParseOutcome ParseOptions(std::vector<std::string> args, Options& options, std::string& error);
std::string UsageText();

}  // namespace devsim
