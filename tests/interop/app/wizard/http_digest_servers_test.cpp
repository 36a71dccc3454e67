// Our client against real web servers with Digest authentication (lighttpd's mod_auth, Apache's
// mod_auth_digest), each started by the test on a free loopback port with its own configuration
// in a temporary folder, protecting a status page with the five labels.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/wizard/device_requests.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "core/bounded_copy.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/loopback_port.h"
#include "support/machine_root.h"
#include "support/named_case.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "support/wizard_machine_stage.h"
#include "ui/dialog_templates.h"

extern char** environ;

namespace vrx::app {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
namespace scripted = ui::scripted;

constexpr Ipv4Address kLoopback = 0x7F000001;
constexpr const char* kRealm = "VRX";
constexpr const char* kPassword = "s3cret";

const char* const kStatusPage =
    "<html><table>\n"
    "<tr><td>Product Name:</td><td>VRX-2102</td></tr>\n"
    "<tr><td>MAC Address:</td><td>00:0E:08:AB:CD:EF</td></tr>\n"
    "<tr><td>Software Version:</td><td>3.1.5(GXb)</td></tr>\n"
    "<tr><td>Hardware Version:</td><td>2.0</td></tr>\n"
    "<tr><td>Serial Number:</td><td>FM500123</td></tr>\n"
    "</table></html>\n";

// MD5 by the system's md5sum, independent of our own, for the password file.
std::string Md5Hex(const std::string& text) {
  std::string command = "printf '%s' '" + text + "' | md5sum";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char hex[33] = {};
  if (!pipe || std::fread(hex, 1, 32, pipe.get()) != 32)
    return "";
  return hex;
}

// What the server answers to one request, read until it closes (at most 5 s of silence).
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(kLoopback);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Whether the server takes a Digest answer with the nonce count written in nine digits, as the
// devices expect it ("000000001"), computed here with the system's md5sum rather than our client.
bool TakesNineDigitNonceCount(uint16_t port) {
  const std::string uri = "/admin/advanced";
  const std::string head = "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const std::string challenge = Exchange(port, head + "\r\n");
  const std::size_t at = challenge.find("nonce=\"");
  EXPECT_NE(at, std::string::npos) << "no Digest challenge:\n" << challenge;
  if (at == std::string::npos)
    return false;
  const std::string nonce = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
  const std::string nc = "000000001", cnonce = "0a4f113b";
  const std::string response =
      Md5Hex(Md5Hex(std::string("admin:") + kRealm + ":" + kPassword) + ":" + nonce + ":" + nc +
             ":" + cnonce + ":auth:" + Md5Hex("GET:" + uri));
  const std::string answer = Exchange(
      port, head + "Authorization: Digest username=\"admin\", realm=\"" + kRealm + "\", nonce=\"" +
                nonce + "\", uri=\"" + uri + "\", algorithm=MD5, qop=auth, nc=" + nc +
                ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"\r\n\r\n");
  return answer.starts_with("HTTP/1.1 200 ");
}

bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(kLoopback);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  ::close(fd);
  return ok;
}

struct ServerKind {
  const char* name;
  const char* binary;
  // The configuration file's text for a folder and a port.
  std::string (*config)(const fs::path& dir, uint16_t port);
  std::vector<std::string> (*arguments)(const fs::path& configFile);
  // Started as root, it switches to a system user: that needs root of the machine, which root
  // of a user namespace (scripts/test run by an ordinary user) is not.
  bool switchesUser = false;
};

// Both servers keep a connection open for the next request by default, while our client reads
// until the server closes: each is told to close after every response.
std::string LighttpdConfig(const fs::path& dir, uint16_t port) {
  std::ostringstream out;
  out << "server.document-root = \"" << (dir / "root").string() << "\"\n"
      << "server.bind = \"127.0.0.1\"\n"
      << "server.port = " << port << "\n"
      << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
      << "server.max-keep-alive-requests = 0\n"
      << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
      << "mimetype.assign = (\"\" => \"text/html\")\n"
      << "auth.backend = \"htdigest\"\n"
      << "auth.backend.htdigest.userfile = \"" << (dir / "htdigest").string() << "\"\n"
      << "auth.require = (\"/admin/\" => (\"method\" => \"digest\", \"realm\" => \"" << kRealm
      << "\", \"require\" => \"valid-user\"))\n";
  return out.str();
}

std::vector<std::string> LighttpdArguments(const fs::path& configFile) {
  return {"-D", "-f", configFile.string()};
}

std::string ApacheConfig(const fs::path& dir, uint16_t port) {
  const std::string modules = "/usr/lib/apache2/modules/";
  std::ostringstream out;
  out << "ServerName localhost\n"
      << "ServerRoot \"" << dir.string() << "\"\n"
      << "Listen 127.0.0.1:" << port << "\n"
      << "PidFile \"" << (dir / "apache.pid").string() << "\"\n"
      << "ErrorLog \"" << (dir / "error.log").string() << "\"\n"
      << "LogLevel warn auth_digest:debug\n";
  for (const char* module :
       {"mpm_prefork", "authn_core", "authz_core", "authn_file", "authz_user", "auth_digest"}) {
    out << "LoadModule " << module << "_module " << modules << "mod_" << module << ".so\n";
  }
  out << "User www-data\nGroup www-data\n"
      << "KeepAlive Off\n"
      << "DocumentRoot \"" << (dir / "root").string() << "\"\n"
      << "<Directory \"" << (dir / "root").string() << "\">\n  Require all granted\n</Directory>\n"
      << "<Location \"/admin/\">\n"
      << "  AuthType Digest\n  AuthName \"" << kRealm << "\"\n"
      << "  AuthDigestProvider file\n"
      << "  AuthUserFile \"" << (dir / "htdigest").string() << "\"\n"
      << "  Require valid-user\n</Location>\n";
  return out.str();
}

std::vector<std::string> ApacheArguments(const fs::path& configFile) {
  // -X: one process in the foreground, not the system's service.
  return {"-X", "-f", configFile.string()};
}

// One server process for the length of a test.
class RealServer {
 public:
  explicit RealServer(const ServerKind& kind) {
    char pattern[] = "/tmp/vrx-http-interop.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The servers may read as another user.
    ::chmod(dir_.c_str(), 0755);
    fs::create_directories(dir_ / "root" / "admin");
    std::ofstream(dir_ / "root" / "admin" / "advanced") << kStatusPage;
    std::ofstream(dir_ / "htdigest")
        << "admin:" << kRealm << ":" << Md5Hex(std::string("admin:") + kRealm + ":" + kPassword)
        << "\n";
    fs::permissions(dir_ / "root", fs::perms::all, fs::perm_options::add);
    port_ = test::FreeLoopbackPort();
    const fs::path configFile = dir_ / "server.conf";
    std::ofstream(configFile) << kind.config(dir_, port_);

    std::vector<std::string> args = kind.arguments(configFile);
    args.insert(args.begin(), kind.binary);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (dir_ / "output.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, kind.binary, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it listens (or has given up).
    for (int i = 0; i < 1000 && pid_ > 0 && !Accepts(port_); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
        pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~RealServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool Running() const { return pid_ > 0 && Accepts(port_); }
  uint16_t Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ / "error.log");
    std::ostringstream text;
    text << in.rdbuf();
    std::ifstream out(dir_ / "output.log");
    text << out.rdbuf();
    return text.str();
  }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

ui::Script EnterPassword(const char* password) {
  return {scripted::Type(kPasswordFieldId, password), scripted::Press(ui::kIdOk)};
}

struct InteropCase {
  const char* name;
  ServerKind server;
  std::vector<const char*> passwords;  // typed into each showing of dialog 104
  // What the flow left behind (a regex), and what the user saw, in the lines of
  // support/seen_by_user.h.
  std::string flow;
  std::string seen;
  // Empty when the server accepts our credentials; otherwise what it logs when it refuses them,
  // after which the scripted user gives up in the next showing of dialog 104.
  const char* refusal = "";
  // For a server whose releases differ on the devices' nine-digit nonce count: the flow and what
  // the user saw where the installed one takes it (then nothing is refused), as a request of the
  // test's own finds out first.
  std::optional<std::pair<std::string, std::string>> whereNineDigitsAreTaken = std::nullopt;
};

class DigestServerTest : public testing::TestWithParam<InteropCase> {};

// What the flow did, printed by the child that ran it.
std::string Summary(const UpgradeContext& ctx, int32_t first, int32_t second,
                    const ui::ScriptedHost& host) {
  std::ostringstream out;
  out << "first=" << (first > 0 ? "answer" : "none")
      << " second=" << (second > 0 ? "answer" : "none")
      << " passwordDialogs=" << host.DialogsOf(ui::kPasswordDialog).size()
      << " product=" << FieldText(ctx.device.info.productName)
      << " mac=" << FieldText(ctx.device.info.macAddress)
      << " software=" << FieldText(ctx.device.info.softwareVersion)
      << " hardware=" << FieldText(ctx.device.info.hardwareVersion)
      << " serial=" << FieldText(ctx.device.info.serialNumber)
      << " nc=" << ctx.device.digest.nonceCount << " qop=" << FieldText(ctx.device.digest.qop)
      << " algorithm=" << FieldText(ctx.device.digest.algorithm) << "\n";
  return out.str();
}

// The flow of the child, printed as it ends, however it ends.
struct Flow {
  const UpgradeContext* ctx = nullptr;
  const ui::ScriptedHost* host = nullptr;
  int32_t first = 0;
  int32_t second = 0;
};
Flow g_flow;
void PrintFlow() {
  std::fputs(Summary(*g_flow.ctx, g_flow.first, g_flow.second, *g_flow.host).c_str(), stderr);
}

TEST_P(DigestServerTest, AuthenticatesAndScrapesTheStatusPage) {
  const InteropCase& c = GetParam();
  if (::access(c.server.binary, X_OK) != 0)
    GTEST_SKIP() << c.server.binary << " not installed";
  if (c.server.switchesUser && !test::RootOfTheMachine())
    GTEST_SKIP() << c.server.name << " switches to another user, which needs root of the machine";
  RealServer server(c.server);
  ASSERT_TRUE(server.Running()) << server.Log();
  std::string flow = c.flow, seen = c.seen;
  const char* refusal = c.refusal;
  if (c.whereNineDigitsAreTaken && TakesNineDigitNonceCount(server.Port())) {
    std::tie(flow, seen) = *c.whereNineDigitsAreTaken;
    refusal = "";
  }

  // A rejected password ends in a Cancel of the scripted user, which ends the process: the flow
  // runs in a child that reports what it saw. The fork happens before any thread is started.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ui::ScriptedHost host;
        auto ctx = std::make_unique<UpgradeContext>();
        ctx->dialogs = &host;
        ctx->clock = &platform::SystemClock();
        CopyBounded(ctx->deviceAddressText, "127.0.0.1");
        g_flow.ctx = ctx.get();
        g_flow.host = &host;
        test::PrintWhatTheUserSawAtExit(host);
        platform::AddExitHook(PrintFlow);  // runs first: the hooks run last-registered first
        for (const char* password : c.passwords) {
          host.AddScript(ui::kPasswordDialog, EnterPassword(password));
        }
        host.AddScript(ui::kPasswordDialog, {scripted::Press(ui::kIdCancel)});
        ctx->device.address = kLoopback;
        ctx->device.localAddress = kLoopback;
        ctx->settings.httpLocalPort = 0;  // a port the system picks
        ctx->settings.devicePort = server.Port();
        // The device's machine has asked for the query, which decides what a challenge asks.
        if (!test::BringMachineTo(*ctx, upgrade::UpgradeStage::Querying))
          std::_Exit(5);
        // As the wizard asks: an end a request meets ends the wizard.
        const auto ask = [&ctx] {
          const DeviceAnswer answer = AskDevice(RequestsOf(*ctx), "/admin/advanced");
          if (answer.end != WizardOutcome::GoOn)
            EndWizard(*ctx->dialogs, ctx->ending, answer.end);
          return answer.bytes;
        };
        g_flow.first = ask();
        // The second request reuses the credentials without asking: nonce count 2.
        g_flow.second = ask();
        platform::EndProcess();
      },
      testing::ExitedWithCode(0), flow + "--- what the user saw\n" + seen + "--- end\n")
      << server.Log();
  if (*refusal != '\0') {
    EXPECT_NE(server.Log().find(refusal), std::string::npos) << server.Log();
  }
}

const ServerKind kLighttpd{"lighttpd", "/usr/sbin/lighttpd", LighttpdConfig, LighttpdArguments};
const ServerKind kApache{"apache", "/usr/sbin/apache2", ApacheConfig, ApacheArguments, true};

// The Connecting dialog closes after each attempt; the password dialog ends with OK (1) or
// Cancel (0). Both servers issue a new nonce with every challenge, so a refused answer is first
// retried silently, and only the next refusal asks for the password again.
const std::string kConnecting = "dialog 105 closed\n";
const std::string kPasswordOk = "dialog 104 ended 1\n";
// Both servers write algorithm=MD5 bare: it is read, and answered.
std::string Scraped(int passwordDialogs) {
  return "first=answer second=answer passwordDialogs=" + std::to_string(passwordDialogs) +
         " product=VRX-2102 mac=00:0E:08:AB:CD:EF software=3.1.5\\(GXb\\) hardware=2.0"
         " serial=FM500123 nc=2 qop=auth algorithm=MD5\n";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DigestServerTest,
    testing::Values(
        InteropCase{"LighttpdRightPassword",
                    kLighttpd,
                    {kPassword},
                    Scraped(1),
                    kConnecting + kPasswordOk + kConnecting + kConnecting},
        InteropCase{"LighttpdWrongPasswordAsksAgain",
                    kLighttpd,
                    {"wrong", kPassword},
                    Scraped(2),
                    kConnecting + kPasswordOk + kConnecting + kConnecting + kPasswordOk +
                        kConnecting + kConnecting},
        // The Apache of Debian 12's security updates takes only the eight-digit nonce count of
        // RFC 2617 and refuses the nine digits that the devices expect, whatever the password;
        // the Apache of its point release (2.4.68) takes them, and the page is read.
        InteropCase{"ApacheWithTheNineDigitNonceCount",
                    kApache,
                    {kPassword},
                    "first=none second=none passwordDialogs=2 .* qop=auth algorithm=MD5\n",
                    kConnecting + kPasswordOk + kConnecting + kConnecting +
                        "dialog 104 ended 0\nbox: Upgrade Failed: User Abort\n",
                    "AH01782: missing user, realm, nonce, uri, digest, cnonce, or nonce_count",
                    std::pair{Scraped(1), kConnecting + kPasswordOk + kConnecting + kConnecting}}),
    test::RowName());

}  // namespace
}  // namespace vrx::app
