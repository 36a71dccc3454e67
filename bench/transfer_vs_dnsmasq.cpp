// The firmware transfer through the real program, beside dnsmasq, in the same run.
//
// In a network namespace of its own, starts the simulated device (vrx-devsim) and dnsmasq's
// TFTP server, then alternates two ways of getting the same image to the device's TFTP client:
//   ours     the real vrx-upgrade with its terminal UI in a tmux pane, driven by keys as a person
//            would, up to the transfer; Esc then skips the 30-second restart wait;
//   dnsmasq  an upgrade request to the device naming dnsmasq's tftp:// address.
// Both times come from the device's own log: read request to final ACK. Every received image is
// compared byte for byte with the one embedded in the wizard. Prints each pair, then the median,
// the spread and the ratio ours / dnsmasq beside its goal.
//
// Then one more run of the wizard, to a second device that sends its read request 4 s after the
// upgrade request, looks at the wake-ups of the wizard's TFTP side while nothing is due to it:
// over 2.5 s of that wait, and over 2 s of the restart wait after the transfer. The TFTP side is
// every thread whose wait (poll, select, epoll or a receive, from /proc/PID/task/TID/syscall) holds
// a UDP socket; each thread's growth of voluntary_ctxt_switches over the window is printed with
// its wait, the other threads' too (the dialogs' pumping, not counted), beside dnsmasq's over the
// same window. Goal: no wake-up of the TFTP side.
//
//   transfer_vs_dnsmasq [pairs]   (root; see bench/transfer_vs_dnsmasq.sh)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tmux_session.h"

namespace {

constexpr const char* kDeviceAddress = "127.0.0.13";
constexpr const char* kDnsmasqAddress = "127.0.0.14";
// The device of the wake-up check: it fetches the image only kLateFetchSeconds after the request.
constexpr const char* kLateDeviceAddress = "127.0.0.15";
constexpr int kLateFetchSeconds = 4;
constexpr double kGoalRatio = 0.9;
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
      // A session of its own, as the wizard has in its tmux pane: with the scheduler's
      // autogroups a session is one unit of CPU sharing, and a server sharing the device's unit
      // would hand the CPU back and forth inside it, cheaper than across units as the wizard must.
      setsid();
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
  pid_t pid() const { return pid_; }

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

// The wizard built beside us, or the one VRX_BENCH_WIZARD names (another build, to compare);
// VRX_BENCH_WIZARD_PREFIX runs it under another program, a profiler say:
// "perf record -g -o /tmp/wizard.perf --".
std::string WizardBinary() {
  const char* wizard = std::getenv("VRX_BENCH_WIZARD");
  return wizard != nullptr ? wizard : VRX_UPGRADE_BINARY;
}

std::string WizardCommand() {
  const char* prefix = std::getenv("VRX_BENCH_WIZARD_PREFIX");
  return std::string(prefix != nullptr ? prefix : "") + " " + vrx::test::ShellQuote(WizardBinary());
}

// --- What a process's threads wait on, and how often they wake ---

std::string ReadLink(const std::string& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// The process running `binary` in this network namespace (the wizard in its tmux pane), or 0.
int FindProcess(const std::string& binary) {
  std::error_code error;
  const std::string wanted = std::filesystem::weakly_canonical(binary, error).string();
  const std::string ownNet = ReadLink("/proc/self/ns/net");
  std::filesystem::directory_iterator it("/proc", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string dir = "/proc/" + name;
    if (ReadLink(dir + "/exe") == wanted && ReadLink(dir + "/ns/net") == ownNet)
      return std::atoi(name.c_str());
  }
  return 0;
}

std::vector<int> Tasks(int pid) {
  std::vector<int> tids;
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error))
    tids.push_back(std::atoi(it->path().filename().c_str()));
  return tids;
}

// voluntary_ctxt_switches of one task, or -1 once it has gone.
long VoluntarySwitches(int pid, int tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  constexpr std::string_view kField = "voluntary_ctxt_switches:";
  while (std::getline(status, line)) {
    if (line.rfind(kField, 0) == 0)
      return std::atol(line.c_str() + kField.size());
  }
  return -1;
}

// The inodes of this namespace's UDP sockets.
std::set<unsigned long> UdpSocketInodes() {
  std::set<unsigned long> inodes;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string field;
    int n = 0;
    while (n < 10 && fields >> field)
      ++n;
    if (n == 10)
      inodes.insert(std::stoul(field));
  }
  return inodes;
}

// What descriptor `fd` of `pid` is: "udp", "tcp/unix" (another socket), "tty", "pipe", ...
std::string KindOfFd(int pid, long fd, const std::set<unsigned long>& udp) {
  const std::string target = ReadLink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
  if (target.rfind("socket:[", 0) == 0)
    return udp.count(std::stoul(target.substr(8))) != 0 ? "udp" : "socket";
  if (target.rfind("/dev/pts/", 0) == 0 || target.rfind("/dev/tty", 0) == 0)
    return "tty";
  if (target.rfind("pipe:", 0) == 0)
    return "pipe";
  if (target.rfind("anon_inode:", 0) == 0) {
    // "anon_inode:[eventfd]", "anon_inode:[timerfd]"
    std::string kind = target.substr(11);
    return kind.size() > 2 && kind.front() == '[' ? kind.substr(1, kind.size() - 2) : kind;
  }
  return target.empty() ? "closed" : "file";
}

bool ReadMemory(int pid, unsigned long address, void* into, std::size_t size) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (fd < 0)
    return false;
  const bool read =
      pread(fd, into, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
  close(fd);
  return read;
}

std::string Milliseconds(long long ms) {
  return ms < 0 ? "no limit" : std::to_string(ms) + " ms";
}

// A timespec's or timeval's limit as text; a null pointer waits without limit.
std::string TimeLimit(int pid, unsigned long address, bool microseconds) {
  if (address == 0)
    return "no limit";
  long long both[2] = {0, 0};
  if (!ReadMemory(pid, address, both, sizeof both))
    return "?";
  return Milliseconds(both[0] * 1000 + both[1] / (microseconds ? 1000 : 1000000));
}

struct Wait {
  std::string text;  // "poll [udp, pipe] 10 ms"
  bool udp = false;  // a UDP socket among what it waits on
};

// What thread `tid` of `pid` is blocked in now; nothing while it runs.
std::optional<Wait> WaitOf(int pid, int tid, const std::set<unsigned long>& udp) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number) || number < 0)
    return std::nullopt;  // "running", or not in a system call
  unsigned long arg[6] = {};
  for (unsigned long& a : arg)
    file >> std::hex >> a;
  std::vector<long> fds;
  std::string name;
  std::string limit;
  auto pollSet = [&] {
    std::vector<int> entries(2 * std::min<unsigned long>(arg[1], 4096));
    if (ReadMemory(pid, arg[0], entries.data(), entries.size() * sizeof(int))) {
      for (std::size_t i = 0; i < entries.size(); i += 2)
        fds.push_back(entries[i]);  // struct pollfd: fd, then events and revents
    }
  };
  switch (number) {
#ifdef SYS_poll
    case SYS_poll:
      name = "poll";
      pollSet();
      limit = Milliseconds(static_cast<int>(arg[2]));
      break;
#endif
    case SYS_ppoll:
      name = "ppoll";
      pollSet();
      limit = TimeLimit(pid, arg[2], false);
      break;
#ifdef SYS_select
    case SYS_select:
#endif
    case SYS_pselect6: {
      name = number == SYS_pselect6 ? "pselect6" : "select";
      unsigned char bits[1024 / 8] = {};
      const unsigned long count = std::min<unsigned long>(arg[0], 1024);
      if (arg[1] != 0 && ReadMemory(pid, arg[1], bits, (count + 7) / 8)) {
        for (unsigned long fd = 0; fd < count; ++fd) {
          if ((bits[fd / 8] >> (fd % 8)) & 1)
            fds.push_back(static_cast<long>(fd));
        }
      }
      limit = TimeLimit(pid, arg[4], number != SYS_pselect6);
      break;
    }
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
    case SYS_epoll_pwait: {
      name = "epoll_wait";
      std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(arg[0]));
      std::string word;
      while (info >> word) {
        long fd = -1;
        if (word == "tfd:" && info >> std::dec >> fd)
          fds.push_back(fd);
      }
      limit = Milliseconds(static_cast<int>(arg[3]));
      break;
    }
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_recvmmsg:
    case SYS_read:
      name = number == SYS_read ? "read" : "receive";
      fds.push_back(static_cast<long>(arg[0]));
      break;
    case SYS_futex:
      name = "futex";
      break;
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      name = "sleep";
      break;
    default:
      name = "system call " + std::to_string(number);
  }
  Wait wait;
  wait.text = name;
  if (!fds.empty()) {
    wait.text += " [";
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::string kind = KindOfFd(pid, fds[i], udp);
      wait.udp = wait.udp || kind == "udp";
      wait.text += (i == 0 ? "" : ", ") + kind;
    }
    wait.text += "]";
  }
  if (!limit.empty())
    wait.text += " " + limit;
  return wait;
}

struct ThreadFigure {
  long wakeUps = 0;
  std::set<std::string> waits;
  bool udp = false;
};

struct Window {
  int pid = 0;                          // the process watched
  std::map<int, ThreadFigure> threads;  // by thread id
  long peerWakeUps = 0;                 // dnsmasq's, over the same time

  long TftpSide() const {
    long sum = 0;
    for (const auto& [tid, figure] : threads)
      sum += figure.udp ? figure.wakeUps : 0;
    return sum;
  }
};

long SumOfSwitches(int pid, std::map<int, long>& at) {
  long sum = 0;
  for (int tid : Tasks(pid)) {
    const long n = VoluntarySwitches(pid, tid);
    if (n >= 0)
      sum += n, at[tid] = n;
  }
  return sum;
}

// Samples `pid`'s threads every 20 ms for `ms`: what each waits on, and its wake-ups (the growth
// of its voluntary context switches), beside the growth of `peer`'s.
Window WatchThreads(int pid, int peer, int ms) {
  const std::set<unsigned long> udp = UdpSocketInodes();
  Window window;
  window.pid = pid;
  std::map<int, long> first;
  std::map<int, long> peerFirst;
  SumOfSwitches(pid, first);
  const long peerBefore = SumOfSwitches(peer, peerFirst);
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::map<int, long> last = first;
  while (Clock::now() < end) {
    for (int tid : Tasks(pid)) {
      if (std::optional<Wait> wait = WaitOf(pid, tid, udp)) {
        ThreadFigure& figure = window.threads[tid];
        if (figure.waits.size() < 4)
          figure.waits.insert(wait->text);
        figure.udp = figure.udp || wait->udp;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SumOfSwitches(pid, last);
  window.peerWakeUps = SumOfSwitches(peer, peerFirst) - peerBefore;
  for (const auto& [tid, n] : last) {
    auto before = first.find(tid);
    window.threads[tid].wakeUps = n - (before == first.end() ? 0 : before->second);
  }
  return window;
}

void PrintWindow(const char* what, const Window& window) {
  std::printf("  %s:\n", what);
  for (const auto& [tid, figure] : window.threads) {
    std::string waits;
    for (const std::string& w : figure.waits)
      waits += (waits.empty() ? "" : "; ") + w;
    std::printf("    thread %-7d %5ld wake-ups  %-9s %s%s\n", tid, figure.wakeUps,
                figure.udp ? "TFTP side" : "(other)", tid == window.pid ? "main thread: " : "",
                waits.empty() ? "(running)" : waits.c_str());
  }
  std::printf("    dnsmasq     %5ld wake-ups over the same time\n", window.peerWakeUps);
}

// --- The devices, the servers and the runs ---

struct Device {
  std::string address;
  DeviceLog log;
  std::string received;  // where the device saves the image it took
  std::unique_ptr<Child> process;
};

class Bench {
 public:
  explicit Bench(std::string dir)
      : dir_(std::move(dir)),
        image_(ReadFile(VRX_EMBEDDED_IMAGE_PATH)),
        device_{kDeviceAddress, DeviceLog(dir_ + "/device.log"), dir_ + "/received.img", {}},
        lateDevice_{kLateDeviceAddress,
                    DeviceLog(dir_ + "/late-device.log"),
                    dir_ + "/late-received.img",
                    {}} {
    if (image_.empty())
      Fail(std::string("cannot read the image ") + VRX_EMBEDDED_IMAGE_PATH);
  }

  void Start() {
    std::filesystem::create_directories(dir_ + "/tftp");
    std::ofstream(dir_ + "/tftp/" + kDnsmasqFile, std::ios::binary) << image_;
    // The version it had: every run of the wizard meets the same device.
    StartDevice(device_, {});
    StartDevice(lateDevice_, {"--fetch-after-seconds", std::to_string(kLateFetchSeconds)});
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

  double TimeOurs() { return DriveWizard(device_, false); }

  double TimeDnsmasq() {
    RequestUpgrade(std::string("tftp://") + kDnsmasqAddress + ":69/" + kDnsmasqFile);
    double ms = AwaitTransfer(device_, "dnsmasq");
    AwaitImage(device_, "dnsmasq");
    return ms;
  }

  // The wizard's threads while nothing is due to its TFTP side: before the late read request,
  // and in the restart wait after the transfer.
  std::pair<Window, Window> WatchWizard() {
    DriveWizard(lateDevice_, true);
    return {beforeRequest_, inRestartWait_};
  }

 private:
  void StartDevice(Device& device, std::vector<std::string> extra) {
    std::vector<std::string> args{
        VRX_DEVSIM_BINARY,  "--listen", device.address, "--restart-seconds", "0",
        "--report-version", "3.0.2",    "--save-image", device.received,     "--log",
        device.log.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    device.process = std::make_unique<Child>(args, device.log.path() + ".out");
    if (!device.log.WaitForLine("listening on", 5000))
      Fail("the simulated device did not start:\n" + ReadFile(device.log.path() + ".out"));
  }

  // The wizard from its first dialog to the restart wait, which Esc ends; the transfer's time.
  // `watch`: its threads are looked at while it waits for the late read request, and in the
  // restart wait.
  double DriveWizard(Device& device, bool watch) {
    vrx::test::TmuxSession wizard(WizardCommand());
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
    wizard.Type(device.address);
    wizard.SendKeys("Enter");
    expect("Confirm Upgrade to Ver.");
    wizard.SendKeys("Enter");
    int pid = 0;
    if (watch) {
      if (!device.log.WaitForLine("s after the upgrade request", 15000))
        Fail("the late device never got the upgrade request:\n" + device.log.Tail());
      pid = FindProcess(WizardBinary());
      if (pid == 0)
        Fail("cannot find the wizard's process (" + WizardBinary() + ")");
      // Its read request is due kLateFetchSeconds after the request: 0.5 s to 3 s is quiet.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      beforeRequest_ = WatchThreads(pid, dnsmasq_->pid(), 2500);
    }
    // Only the device's log is watched during the transfer: screen captures would cost the
    // machine's time while it is measured.
    double ms = AwaitTransfer(device, "the wizard");
    if (watch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      inRestartWait_ = WatchThreads(pid, dnsmasq_->pid(), 2000);
    }
    wizard.SendKeys("Escape");
    expect("Upgrade Failed: User Abort");
    wizard.SendKeys("Enter");
    if (!wizard.WaitForExit(10000))
      Fail("the wizard did not end:\n" + wizard.Screen());
    AwaitImage(device, "the wizard");
    return ms;
  }

  double AwaitTransfer(Device& device, const std::string& server) {
    std::optional<std::string> line = device.log.WaitForLine(kTimingMarker, 30000);
    if (!line)
      Fail("no complete transfer from " + server + "; device log:\n" + device.log.Tail());
    // "devsim: tftp: 12.345 ms from ..."
    std::size_t number = line->find("tftp: ");
    return std::atof(line->c_str() + number + 6);
  }

  // The device saves the image after the transfer's dally and restarts at once.
  void AwaitImage(Device& device, const std::string& server) {
    if (!device.log.WaitForLine("upgrade: restarted", 10000))
      Fail("the device did not take the image from " + server + "; device log:\n" +
           device.log.Tail());
    if (ReadFile(device.received) != image_)
      Fail("the device received other bytes than the image from " + server);
    std::filesystem::remove(device.received);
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
  Device device_;
  Device lateDevice_;
  std::unique_ptr<Child> dnsmasq_;
  Window beforeRequest_;
  Window inRestartWait_;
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

const char* Met(bool met) {
  return met ? "MET" : "NOT MET";
}

bool HasTftpSide(const Window& window) {
  for (const auto& [tid, figure] : window.threads) {
    if (figure.udp)
      return true;
  }
  return false;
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
    // The figures swing with what else the machine runs: say how busy it was.
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
      std::printf("  load average %.1f on %ld CPUs\n", load[0], sysconf(_SC_NPROCESSORS_ONLN));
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
    const double ratio = Median(ours) / Median(peer);
    std::printf(
        "  ratio ours / dnsmasq: %.3f (of the medians; goal <= %.1f) %s; per pair median %.3f "
        "(%s), %.2f .. %.2f\n",
        ratio, kGoalRatio, Met(ratio <= kGoalRatio), Median(ratios),
        Met(Median(ratios) <= kGoalRatio), *low, *high);
    std::printf("  every image arrived byte-identical\n");
    std::fflush(stdout);

    std::printf(
        "wake-ups while nothing is due to the TFTP side: one more run of the wizard, to a "
        "device that sends its read request %d s after the upgrade request\n",
        kLateFetchSeconds);
    const auto [beforeRequest, inRestartWait] = bench.WatchWizard();
    PrintWindow("2.5 s waiting for the read request, from 0.5 s after the upgrade request",
                beforeRequest);
    PrintWindow("2 s of the restart wait, from 0.5 s after the final ACK", inRestartWait);
    const long tftp = beforeRequest.TftpSide() + inRestartWait.TftpSide();
    const bool seen = HasTftpSide(beforeRequest) && HasTftpSide(inRestartWait);
    std::printf(
        "  TFTP side: %ld wake-ups waiting for the read request, %ld in the restart wait "
        "(goal 0; dnsmasq %ld and %ld) %s\n",
        beforeRequest.TftpSide(), inRestartWait.TftpSide(), beforeRequest.peerWakeUps,
        inRestartWait.peerWakeUps,
        !seen ? "NOT MEASURED: no thread was seen waiting on a UDP socket in a window"
              : Met(tftp == 0));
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
