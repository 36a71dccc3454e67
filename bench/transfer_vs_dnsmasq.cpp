// The firmware transfer through the real program, beside dnsmasq, in the same run.
//
// In a network namespace of its own, starts the simulated device (vrx-devsim) and dnsmasq's
// TFTP server, then alternates two ways of getting the same image to the device's TFTP client:
//   ours     the real vrx-upgrade with its terminal UI in a tmux pane, driven by keys as a person
//            would, up to the transfer; Esc then skips the 30-second restart wait;
//   dnsmasq  an upgrade request to the device naming dnsmasq's tftp:// address.
// Both times come from the device's own log: read request to final ACK. Every received image is
// compared byte for byte with the one embedded in the wizard. Prints each pair, then the median,
// the spread and the ratio ours / dnsmasq.
//
//   transfer_vs_dnsmasq [pairs]   (root; see bench/transfer_vs_dnsmasq.sh)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tmux_session.h"

namespace {

constexpr const char* kDeviceAddress = "127.0.0.13";
constexpr const char* kDnsmasqAddress = "127.0.0.14";
constexpr const char* kDnsmasqFile = "vrx.bi1";
constexpr const char* kTimingMarker = " ms from read request to final ACK";

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void Fail(const std::string& why) {
  throw std::runtime_error(why);
}

template <typename Condition>
bool PollUntil(int timeoutMs, Condition condition) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A background program, ended with SIGTERM when this goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& output) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// The device's log, read on from where the last look ended.
class DeviceLog {
 public:
  explicit DeviceLog(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Waits for a line containing `text` after the last one found; returns that line.
  std::optional<std::string> WaitForLine(const std::string& text, int timeoutMs) {
    std::string line;
    bool found = PollUntil(timeoutMs, [&] {
      const std::string log = ReadFile(path_);
      std::size_t at = log.find(text, seen_);
      if (at == std::string::npos)
        return false;
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos)
        return false;  // still being written
      std::size_t start = log.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      line = log.substr(start, end - start);
      seen_ = end + 1;
      return true;
    });
    if (!found)
      return std::nullopt;
    return line;
  }

  std::string Tail() const {
    std::string log = ReadFile(path_);
    return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }

 private:
  std::string path_;
  std::size_t seen_ = 0;
};

class Bench {
 public:
  explicit Bench(std::string dir)
      : dir_(std::move(dir)),
        image_(ReadFile(VRX_EMBEDDED_IMAGE_PATH)),
        log_(dir_ + "/device.log") {
    if (image_.empty())
      Fail(std::string("cannot read the image ") + VRX_EMBEDDED_IMAGE_PATH);
  }

  void Start() {
    std::filesystem::create_directories(dir_ + "/tftp");
    std::ofstream(dir_ + "/tftp/" + kDnsmasqFile, std::ios::binary) << image_;
    device_ = std::make_unique<Child>(
        std::vector<std::string>{
            VRX_DEVSIM_BINARY, "--listen", kDeviceAddress, "--restart-seconds", "0",
            // The version it had: every run of the wizard meets the same
            // device.
            "--report-version", "3.0.2", "--save-image", Received(), "--log", log_.path()},
        dir_ + "/device.out");
    if (!log_.WaitForLine("listening on", 5000))
      Fail("the simulated device did not start:\n" + ReadFile(dir_ + "/device.out"));
    dnsmasq_ = std::make_unique<Child>(
        std::vector<std::string>{"dnsmasq", "--keep-in-foreground", "--port=0",
                                 "--conf-file=/dev/null", "--enable-tftp",
                                 "--tftp-root=" + dir_ + "/tftp", "--quiet-tftp",
                                 std::string("--listen-address=") + kDnsmasqAddress,
                                 "--bind-interfaces", "--user=root", "--log-facility=-"},
        dir_ + "/dnsmasq.log");
    if (!PollUntil(5000, [&] {
          return ReadFile(dir_ + "/dnsmasq.log").find("TFTP root") != std::string::npos;
        })) {
      Fail("dnsmasq did not start:\n" + ReadFile(dir_ + "/dnsmasq.log"));
    }
  }

  // The wizard from its first dialog to the restart wait, which Esc ends.
  double TimeOurs() {
    vrx::test::TmuxSession wizard(vrx::test::ShellQuote(VRX_UPGRADE_BINARY));
    if (!wizard.Started())
      Fail("tmux did not start");
    auto expect = [&](const std::string& text) {
      if (!wizard.WaitForText(text, 15000))
        Fail("the wizard never showed \"" + text + "\":\n" + wizard.Screen());
    };
    expect("WARNING: Forcing a firmware upgrade");
    wizard.SendKeys("Tab");  // Cancel is the default button
    wizard.SendKeys("Enter");
    expect("Please enter IP address of your VRX:");
    wizard.Type(kDeviceAddress);
    wizard.SendKeys("Enter");
    expect("Confirm Upgrade to Ver.");
    wizard.SendKeys("Enter");
    // Only the device's log is watched during the transfer: screen captures would cost the
    // machine's time while it is measured.
    double ms = AwaitTransfer("the wizard");
    wizard.SendKeys("Escape");
    expect("Upgrade Failed: User Abort");
    wizard.SendKeys("Enter");
    if (!wizard.WaitForExit(10000))
      Fail("the wizard did not end:\n" + wizard.Screen());
    AwaitImage("the wizard");
    return ms;
  }

  double TimeDnsmasq() {
    RequestUpgrade(std::string("tftp://") + kDnsmasqAddress + ":69/" + kDnsmasqFile);
    double ms = AwaitTransfer("dnsmasq");
    AwaitImage("dnsmasq");
    return ms;
  }

 private:
  std::string Received() const { return dir_ + "/received.img"; }

  double AwaitTransfer(const std::string& server) {
    std::optional<std::string> line = log_.WaitForLine(kTimingMarker, 30000);
    if (!line)
      Fail("no complete transfer from " + server + "; device log:\n" + log_.Tail());
    // "devsim: tftp: 12.345 ms from ..."
    std::size_t number = line->find("tftp: ");
    return std::atof(line->c_str() + number + 6);
  }

  // The device saves the image after the transfer's dally and restarts at once.
  void AwaitImage(const std::string& server) {
    if (!log_.WaitForLine("upgrade: restarted", 10000))
      Fail("the device did not take the image from " + server + "; device log:\n" + log_.Tail());
    if (ReadFile(Received()) != image_)
      Fail("the device received other bytes than the image from " + server);
    std::filesystem::remove(Received());
  }

  // GET /admin/upgrade?<url> on the device; its answer is read to the end.
  void RequestUpgrade(const std::string& url) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(80);
    inet_pton(AF_INET, kDeviceAddress, &device.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&device), sizeof device) != 0) {
      close(fd);
      Fail("cannot reach the device's web server");
    }
    const std::string request = "GET /admin/upgrade?" + url +
                                " HTTP/1.1\r\nHost: " + kDeviceAddress +
                                "\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      close(fd);
      Fail("cannot send the upgrade request");
    }
    std::string answer;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0)
      Fail("the device refused the upgrade request:\n" + answer);
  }

  std::string dir_;
  std::string image_;
  DeviceLog log_;
  std::unique_ptr<Child> device_;
  std::unique_ptr<Child> dnsmasq_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintRow(const char* name, const std::vector<double>& ms) {
  auto [low, high] = std::minmax_element(ms.begin(), ms.end());
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // The middle half, by the nearest ranks.
  const std::size_t n = sorted.size();
  std::printf("  %-8s median %7.2f ms   spread %6.2f .. %6.2f ms   middle half %6.2f .. %6.2f ms\n",
              name, Median(ms), *low, *high, sorted[n / 4], sorted[(3 * n) / 4]);
}

int Run(int pairs) {
  char pattern[] = "/tmp/vrx-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  chmod(dir.c_str(), 0755);  // dnsmasq reads the file as whatever user it drops to
  int status = 0;
  try {
    Bench bench(dir);
    bench.Start();
    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> ratios;
    std::size_t imageSize = ReadFile(VRX_EMBEDDED_IMAGE_PATH).size();
    std::printf("%zu bytes to vrx-devsim's TFTP client, read request to final ACK, %d pairs\n",
                imageSize, pairs);
    std::fflush(stdout);
    for (int i = 0; i < pairs; ++i) {
      // Alternate which goes first, so neither always meets the machine as the other left it.
      double a = 0;
      double b = 0;
      if (i % 2 == 0) {
        a = bench.TimeOurs();
        b = bench.TimeDnsmasq();
      } else {
        b = bench.TimeDnsmasq();
        a = bench.TimeOurs();
      }
      ours.push_back(a);
      peer.push_back(b);
      ratios.push_back(a / b);
      std::printf("  pair %2d   ours %7.2f ms   dnsmasq %7.2f ms   ratio %5.2f\n", i + 1, a, b,
                  a / b);
      std::fflush(stdout);
    }
    PrintRow("ours", ours);
    PrintRow("dnsmasq", peer);
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "  ratio ours / dnsmasq: %.2f (of the medians); per pair median %.2f, %.2f .. %.2f\n",
        Median(ours) / Median(peer), Median(ratios), *low, *high);
    std::printf("  every image arrived byte-identical\n");
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "transfer_vs_dnsmasq: %s\n", failure.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 11;
  if (pairs < 1) {
    std::fprintf(stderr, "usage: transfer_vs_dnsmasq [pairs]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "transfer_vs_dnsmasq: needs root, for a network namespace of its own\n");
    return 2;
  }
  // Ports 80 and 69 of our own, and nothing reaches the host's network. Everything started from
  // here, the tmux server included, stays in the namespace.
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::perror("transfer_vs_dnsmasq: cannot set up a network namespace");
    return 2;
  }
  return Run(pairs);
}
