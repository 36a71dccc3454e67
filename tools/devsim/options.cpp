/*
 * Turns the simulator's command line into an Options value and supplies the help text.
 * ParseOptions looks each argument up in one of two tables: options that take a value, whose
 * handlers convert it, store it and report whether it was good, and flags, which just set a
 * boolean. Handlers write straight into the caller's Options as the loop meets them, so a repeated
 * option keeps its last value. Rules that involve more than one option are checked after the loop,
 * because the options may come in any order. The outcome is run, help or error, and an error also
 * fills the message string.
 */
#include "options.h"

#include <arpa/inet.h>
#include <strings.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

namespace devsim {
namespace {

// Succeeds only when the whole text is one number within low..high; `out` keeps its old value
// otherwise. T also matters for the parse itself: from_chars reports an error when the number does
// not fit T, so "70000" for a uint16_t fails before the range test. Callers whose bounds are plain
// int literals name T explicitly, since it could not be deduced from both the bounds and the
// target.
template <typename T>
bool ParseNumber(std::string_view text, T& out, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text, or "20s" would pass as 20. Empty text, a
  // leading blank and a leading plus sign fail as well, because from_chars skips none of them.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// Percentages may have a fraction: "12.5" is stored as 12.5, while "12.5%" fails because the
// percent sign is left over after the number.
bool ParsePercent(std::string_view text, double& out) {
  // from_chars for double is available in libstdc++ 11 and later.
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 100) {
    return false;
  }
  out = value;
  return true;
}

constexpr unsigned kMaxCount = 1024;

// Several devices need as many addresses of their own, counted up from --listen.
bool CountFits(const Options& options, std::string& error) {
  // The checks below concern several devices only, so a lone device may use --trace and may listen
  // on 0.0.0.0.
  if (options.count == 1) {
    return true;
  }
  if (!options.traceFile.empty()) {
    error = "--trace is for one device: the transcripts of several would interleave";
    return false;
  }
  in_addr first{};
  // The --listen handler has already run the same conversion on any address given on the command
  // line, so the result is not tested again here. The address comes back in network byte order,
  // which is why the comparison with INADDR_ANY converts that constant and the range check
  // converts the address.
  inet_pton(AF_INET, options.listen.c_str(), &first);
  if (first.s_addr == htonl(INADDR_ANY)) {
    error = "--count needs --listen with the address of the first device";
    return false;
  }
  if (ntohl(first.s_addr) > UINT32_MAX - (options.count - 1)) {
    error = "--count " + std::to_string(options.count) + " runs past the last address";
    return false;
  }
  return true;
}

}  // namespace

// The defaults in parentheses are typed by hand; the values in force come from the initialisers in
// Options and DigestSettings and from the start of ParseOptions, so a changed default has to be
// changed here too. The text is a raw string literal, which a closing parenthesis directly
// followed by a double quote would end early.
std::string UsageText() {
  return R"(usage: vrx-devsim [options]
A simulated VRX device: a web server with the status page /admin/advanced and the
upgrade request /admin/upgrade?tftp://a.b.c.d:port/file, and a TFTP client that fetches
the image, "writes" it, restarts and then reports its version.

  --listen ADDR              address of the web server and the TFTP client (0.0.0.0)
  --http-port N              web server port (80; 0 picks a free port, named in the log)
  --count N                  simulate N devices (1 to 1024) at consecutive addresses from
                             --listen, each with its own web server on its own address,
                             TFTP client and log lines "devsim[ADDR]: ..."; every option
                             applies to all of them. Device k (from 0) adds k to the MAC
                             and to the digits that end the serial number, draws its faults
                             from a seed derived from --seed and k (device 0: --seed),
                             and saves its image to FILE.ADDR. --listen must name an
                             address; with --exit-after-upgrade the process ends once every
                             device has, with 3 when any refused its image (1)
  --product TEXT             status page values (VRX-0712, 00:0E:08:A1:2B:3C, 3.0.2,
  --mac TEXT                   1.0.4, VX0712A0418263)
  --software-version TEXT
  --hardware-version TEXT
  --serial TEXT
  --user NAME                Digest user name; with --password enables authentication
  --password TEXT
  --realm TEXT               Digest realm (VRX Web Admin)
  --qop none|LIST            qop offered, a comma-separated list of auth and auth-int
                             (auth); the client must answer with one of them
  --algorithm MD5|md5-sess   algorithm offered and required (MD5)
  --md5-sess-ha1 binary|hex  md5-sess hashes the 16 bytes of the inner H(A1), as the
                             device does, or its 32 hex digits, as RFC 2617's prose has it
                             (binary)
  --bare-tokens              write algorithm and a single qop unquoted in the challenge
                             (algorithm=MD5, qop=auth), as RFC 7616 and lighttpd do
  --opaque TEXT              opaque value to send and require (a fixed default)
  --no-opaque                no opaque value
  --nonce keep|rotate|after:N
                             keep one nonce; a new nonce in every challenge; or a new
                             nonce after N accepted requests (keep)
  --tftp-no-options          read request without the tsize and timeout options
  --expect-tag TEXT          image tag required at offset 0, any letter case (vrx0712)
  --restart-seconds N        silence of the web server while restarting (20)
  --report-version TEXT      software version reported after the restart (default: the
                             version at offset 92 of the received image)
  --exit-after-upgrade       exit after the first status page answered after the upgrade
                             attempt: code 0 when the image was taken, 3 when it was not
  --drop-acks PERCENT        drop this share of outgoing TFTP ACKs
  --duplicate-acks PERCENT   send this share of TFTP ACKs twice
  --seed N                   seed of the fault generator (1)
  --stop-after-blocks N      go silent after acknowledging N DATA blocks
  --never-fetch              accept the upgrade request but never fetch the image
  --close-without-answer     close every connection without answering
  --auth-upgrade-only        ask for the password only for the upgrade request
  --slow-ms N                wait N ms before answering each request
  --answer KIND              answer every request as something that is not a VRX device:
                             http500, redirect (302), basic (401 asking for Basic
                             authentication), itworks (a web server's default page),
                             garbage (random bytes), ssh (an SSH banner),
                             close-mid-headers, slow (the status page, a byte a second)
  --page-nul                 a NUL byte in the status page before its table, and one
                             after the serial number in its cell
  --no-version-row           a status page without the Software Version row
  --report-no-version        after the restart the Software Version cell is empty
  --tftp-error TEXT          stop the transfer with a TFTP ERROR (code 3, disk full)
                             carrying TEXT in place of the ACK of the first DATA block
                             (with --stop-after-blocks N: of block N + 1)
  --pause-after-blocks N     after acknowledging N DATA blocks, acknowledge nothing new
  --pause-seconds S            for S seconds (5), resending ACK N every second; then take
                             DATA N + 1 if it comes within 1 s, else log "listening over"
                             and give up the transfer; every datagram received during the
                             transfer is logged
  --fetch-after-seconds S    send the read request S seconds after the upgrade request
                             arrived, from a thread of its own (with --slow-ms the answer
                             to the upgrade request is delayed after that, so the fetch
                             may start while the answer is still due); every datagram
                             received is logged, and a read request left unanswered is
                             resent every second and given up after 3 s ("listening over")
  --drop-final-ack           never send the ACK of the last DATA block (nor again for a
                             repeat of it): the device has the whole image and goes on
                             to write it and restart at once
  --new-port-request         abandon the first read request (ignore its answers for 1 s),
                             then ask again from a new port and fetch from there
  --old-page-seconds N       after taking the image, keep serving the status page with the
                             old software version for N s (writing the flash), then restart
                             as --restart-seconds says (0)
  --mac-after-restart TEXT   the MAC the status page shows after the restart
  --serial-after-restart TEXT
                             the serial number it shows after the restart
  --swap-after-pages N       another unit at the address once N status pages were answered:
                             from then on the page shows the values of --swap-product,
                             --swap-version, --swap-mac and --swap-serial (each TEXT;
                             those not given stay)
  --log FILE                 append the log to FILE instead of stderr
  --trace FILE               write the wire transcript to FILE: each HTTP request byte for
                             byte and each TFTP datagram once (opcode, block, size), with
                             the values that change by run (Digest nonces, client nonces
                             and responses, the one-time file name, ephemeral ports)
                             numbered in order of appearance, so that the same exchange
                             gives the same file; one device only
  --save-image FILE          write the received image to FILE
  --help                     this text
Runs until SIGTERM or SIGINT.
)";
}

// On kError, `options` may be partly filled: earlier arguments have taken effect, and some
// handlers store a value before judging it. Use the result only after kRun.
ParseOutcome ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  bool opaqueSet = false;
  bool noOpaque = false;
  // DigestSettings itself starts with no qop and no opaque; the command line's defaults are set
  // here, before the loop, so that options can replace them. This also overwrites whatever the
  // caller had put in these two fields.
  options.digest.qop = "auth";
  options.digest.opaque = "5ccc069c403ebaf9f0171e9517f40e41";

  using Handler = std::function<bool(std::string_view)>;
  // A handler returns false to have its value refused. The short ones use the comma operator: the
  // assignment runs first, then the expression after the comma is the result. The handlers capture
  // the locals and `options` by reference, so the table must not outlive this call. Of two entries
  // with the same name the map would keep the first and silently ignore the other.
  const std::map<std::string_view, Handler> withValue = {
      {"--listen",
       [&](std::string_view v) {
         in_addr probe{};
         options.listen = std::string(v);
         // inet_pton takes dotted decimal only, so a host name such as localhost is refused. It
         // needs a terminated string, hence the check on the stored copy and not on the view.
         return inet_pton(AF_INET, options.listen.c_str(), &probe) == 1;
       }},
      {"--http-port",
       [&](std::string_view v) {
         return ParseNumber<std::uint16_t>(v, options.httpPort, 0, 65535);
       }},
      {"--count", [&](std::string_view v) { return ParseNumber(v, options.count, 1u, kMaxCount); }},
      {"--product", [&](std::string_view v) { return options.product = v, true; }},
      {"--mac", [&](std::string_view v) { return options.mac = v, true; }},
      {"--software-version", [&](std::string_view v) { return options.softwareVersion = v, true; }},
      {"--hardware-version", [&](std::string_view v) { return options.hardwareVersion = v, true; }},
      {"--serial", [&](std::string_view v) { return options.serial = v, true; }},
      {"--user", [&](std::string_view v) { return options.digest.user = v, true; }},
      {"--password", [&](std::string_view v) { return options.digest.password = v, true; }},
      {"--realm", [&](std::string_view v) { return options.digest.realm = v, true; }},
      {"--qop",
       [&](std::string_view v) {
         // "none" counts only as the entire value; inside a list it is refused like any unknown
         // token.
         if (v == "none") {
           options.digest.qop.clear();
           return true;
         }
         // Takes one token per round up to the next comma, or the rest when there is none.
         // "auth,auth-int" gives "auth", then "auth-int", then an empty rest that ends the loop. A
         // leading or doubled comma yields an empty token and is refused.
         for (std::string_view rest = v; !rest.empty();) {
           const std::size_t comma = rest.find(',');
           const std::string_view token = rest.substr(0, comma);
           if (token != "auth" && token != "auth-int") {
             return false;
           }
           rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
         }
         options.digest.qop = v;
         // Catches what the loop lets through: an empty value never enters it, and "auth," leaves
         // an empty rest after its valid token, just as a proper end does.
         return !v.empty() && v.back() != ',';
       }},
      {"--md5-sess-ha1",
       [&](std::string_view v) {
         using SessionKey = DigestSettings::SessionKey;
         // Both spellings are checked first, so that the conditional below can treat everything
         // that is not "binary" as hex.
         if (v != "binary" && v != "hex") {
           return false;
         }
         options.digest.sessionKey = v == "binary" ? SessionKey::kBinary : SessionKey::kHex;
         return true;
       }},
      {"--algorithm",
       [&](std::string_view v) {
         // Any letter case is accepted, but one fixed spelling is stored, the one DigestSettings
         // names. strcasecmp needs a terminated string, so the view is copied.
         if (strcasecmp(std::string(v).c_str(), "md5") == 0) {
           options.digest.algorithm = "MD5";
         } else if (strcasecmp(std::string(v).c_str(), "md5-sess") == 0) {
           options.digest.algorithm = "MD5-sess";
         } else {
           return false;
         }
         return true;
       }},
      {"--opaque", [&](std::string_view v) { return options.digest.opaque = v, opaqueSet = true; }},
      {"--nonce",
       [&](std::string_view v) {
         return ParseNonceMode(v, options.nonceMode, options.nonceAfter);
       }},
      {"--expect-tag",
       [&](std::string_view v) { return options.expectTag = v, !options.expectTag.empty(); }},
      {"--restart-seconds",
       [&](std::string_view v) {
         return ParseNumber<unsigned>(v, options.restartSeconds, 0, 3600);
       }},
      {"--report-version", [&](std::string_view v) { return options.reportVersion = v, true; }},
      {"--drop-acks", [&](std::string_view v) { return ParsePercent(v, options.dropAcksPercent); }},
      {"--duplicate-acks",
       [&](std::string_view v) { return ParsePercent(v, options.duplicateAcksPercent); }},
      {"--seed",
       [&](std::string_view v) {
         // The bounds span the whole type, so the range test never refuses a seed; a number too
         // large for 64 bits is refused by from_chars.
         return ParseNumber<std::uint64_t>(v, options.seed, 0, UINT64_MAX);
       }},
      {"--stop-after-blocks",
       [&](std::string_view v) {
         // The lower bound of 0 keeps -1, which means "never" in Options, out of reach of the
         // command line. An explicit 0 is thus a setting of its own and not the same as leaving
         // the option out.
         return ParseNumber<long>(v, options.stopAfterBlocks, 0, 1L << 40);
       }},
      {"--slow-ms",
       [&](std::string_view v) { return ParseNumber<unsigned>(v, options.slowMs, 0, 600000); }},
      {"--answer",
       [&](std::string_view v) {
         // The match is exact, including letter case. A new kind must be added to this list before
         // the command line accepts it.
         for (std::string_view kind : {"http500", "redirect", "basic", "itworks", "garbage", "ssh",
                                       "close-mid-headers", "slow"}) {
           if (v == kind)
             return options.answer = v, true;
         }
         return false;
       }},
      {"--tftp-error", [&](std::string_view v) { return options.tftpError = v, !v.empty(); }},
      // --- a device that keeps its server waiting ---
      {"--pause-after-blocks",
       [&](std::string_view v) {
         return ParseNumber<long>(v, options.pauseAfterBlocks, 0, 65535);
       }},
      {"--pause-seconds",
       [&](std::string_view v) { return ParseNumber<unsigned>(v, options.pauseSeconds, 0, 3600); }},
      {"--fetch-after-seconds",
       [&](std::string_view v) {
         // 0 is allowed and stays distinct from the default -1, which stands for an option not
         // given.
         return ParseNumber<long>(v, options.fetchAfterSeconds, 0, 3600);
       }},
      // --- end of the waiting device ---
      // Faults of the restart after a taken image.
      {"--old-page-seconds",
       [&](std::string_view v) {
         return ParseNumber<unsigned>(v, options.oldPageSeconds, 0, 3600);
       }},
      // Another unit behind the address.
      {"--mac-after-restart",
       [&](std::string_view v) { return options.macAfterRestart = v, !v.empty(); }},
      {"--serial-after-restart",
       [&](std::string_view v) { return options.serialAfterRestart = v, !v.empty(); }},
      {"--swap-after-pages",
       [&](std::string_view v) {
         // Starts at 1 because 0 in Options means that no swap takes place; an explicit 0 is
         // refused instead of quietly switching the swap off.
         return ParseNumber<unsigned>(v, options.swapAfterPages, 1, 1000000);
       }},
      {"--swap-product", [&](std::string_view v) { return options.swapProduct = v, !v.empty(); }},
      {"--swap-version", [&](std::string_view v) { return options.swapVersion = v, !v.empty(); }},
      {"--swap-mac", [&](std::string_view v) { return options.swapMac = v, !v.empty(); }},
      {"--swap-serial", [&](std::string_view v) { return options.swapSerial = v, !v.empty(); }},
      {"--log", [&](std::string_view v) { return options.logFile = v, !v.empty(); }},
      {"--trace", [&](std::string_view v) { return options.traceFile = v, !v.empty(); }},
      {"--save-image", [&](std::string_view v) { return options.saveImage = v, !v.empty(); }},
  };
  // Flags have a table of their own because they consume no further argument and cannot fail.
  // --no-opaque merely records that it was seen, since an --opaque may still follow.
  const std::map<std::string_view, std::function<void()>> flags = {
      {"--no-opaque", [&] { noOpaque = true; }},
      {"--bare-tokens", [&] { options.digest.bareTokens = true; }},
      {"--tftp-no-options", [&] { options.tftpOptions = false; }},
      {"--exit-after-upgrade", [&] { options.exitAfterUpgrade = true; }},
      {"--never-fetch", [&] { options.neverFetch = true; }},
      {"--close-without-answer", [&] { options.closeWithoutAnswer = true; }},
      {"--auth-upgrade-only", [&] { options.authUpgradeOnly = true; }},
      {"--page-nul", [&] { options.pageNul = true; }},
      {"--no-version-row", [&] { options.noVersionRow = true; }},
      {"--report-no-version", [&] { options.reportNoVersion = true; }},
      // Transfer faults of the command line's TFTP rules.
      {"--drop-final-ack", [&] { options.dropFinalAck = true; }},
      {"--new-port-request", [&] { options.newPortRequest = true; }},
  };

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help ends the parsing at once, so nothing after it is examined and the checks below the loop
    // are skipped. An error in an earlier argument still comes first.
    if (arg == "--help" || arg == "-h") {
      return ParseOutcome::kHelp;
    }
    if (auto flag = flags.find(arg); flag != flags.end()) {
      flag->second();
      continue;
    }
    auto option = withValue.find(arg);
    if (option == withValue.end()) {
      error = "unknown option " + std::string(arg);
      return ParseOutcome::kError;
    }
    // Tested before the index moves on, so that an option at the very end does not read past the
    // arguments.
    if (i + 1 >= argc) {
      error = std::string(arg) + " needs a value";
      return ParseOutcome::kError;
    }
    // The increment consumes the value, so the loop goes on with the argument after it, and
    // argv[i] in the message below is the value: "--count 0" gives "bad value for --count: 0". The
    // value is taken whatever it looks like, so "--product --help" sets the product to "--help".
    if (!option->second(argv[++i])) {
      error = "bad value for " + std::string(arg) + ": " + argv[i];
      return ParseOutcome::kError;
    }
  }
  if (noOpaque && opaqueSet) {
    error = "--opaque and --no-opaque exclude each other";
    return ParseOutcome::kError;
  }
  // Removes the default set at the top; an empty opaque means none is sent or required.
  if (noOpaque) {
    options.digest.opaque.clear();
  }
  // Has to wait for the loop's end, as it weighs --count against --listen and --trace, which may
  // follow it on the command line.
  if (!CountFits(options, error)) {
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

// Puts a placeholder in the program name's slot, which the other overload skips, so no real
// argument is lost. `args` is taken by value because it is changed here and its strings are handed
// on as writable pointers.
ParseOutcome ParseOptions(std::vector<std::string> args, Options& options, std::string& error) {
  args.insert(args.begin(), "vrx-devsim");
  std::vector<char*> argv;
  // The pointers are collected after the insertion, which moves the strings and would leave
  // earlier pointers invalid. They need to last only for the call below, since the handlers copy
  // the text into `options`. No null pointer ends the array; the parser goes by argc alone.
  for (std::string& arg : args)
    argv.push_back(arg.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

}  // namespace devsim
