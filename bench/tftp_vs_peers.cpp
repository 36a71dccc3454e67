// Serves one 710,623-byte image to curl's TFTP client on loopback from three servers in turn:
// ours (the real listener and session), tftpd-hpa and dnsmasq. Prints the median time of each
// and the ratios to ours.
//
//   tftp_vs_peers [runs] [hpa|dnsmasq]   (see bench/tftp_vs_peers.sh)

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tftp_rig.h"
#include "tftp/tftp_listener.h"
#include "ui/dialog_templates.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kImageSize = 710623;

double TimeCurl(uint16_t port, const std::string& path) {
  std::string command = "curl --silent --show-error --max-time 60 -o /dev/null tftp://127.0.0.1:" +
                        std::to_string(port) + path;
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return -1;
  }
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double RunOurs(int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    vrx::test::TftpRig rig(kImageSize);
    rig.host.AddScript(vrx::ui::kSuccessDialog, {vrx::ui::scripted::Press(vrx::ui::kIdOk)});
    vrx::tftp::TftpListener* listener = vrx::tftp::OpenTftpListener(*rig.ctx, vrx::test::kLoopback);
    std::thread server([&] { vrx::tftp::ServeOneRequest(*rig.ctx, *listener, true); });
    times.push_back(TimeCurl(listener->port, "//vrx1f3a.bi1"));
    server.join();
    delete listener;
  }
  return Median(times);
}

pid_t Spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

double RunPeer(const char* name, const std::vector<std::string>& args, uint16_t port, int runs) {
  pid_t pid = Spawn(args);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it bind
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    times.push_back(TimeCurl(port, "/vrx1f3a.bi1"));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (std::count(times.begin(), times.end(), -1.0) > 0) {
    std::fprintf(stderr, "%s did not serve the file\n", name);
    return -1;
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  char dir[] = "/tmp/vrx-tftp-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr)
    return 1;
  chmod(dir, 0755);  // tftpd-hpa reads as an unprivileged user
  std::vector<uint8_t> image = vrx::test::PatternImage(kImageSize, "3.1.7(GXc)");
  std::ofstream(std::string(dir) + "/vrx1f3a.bi1", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));

  // tftpd-hpa will not start inside a fresh network namespace and dnsmasq serves TFTP on port
  // 69 only, so the script runs us twice: "hpa" on the host's loopback, "dnsmasq" as root in a
  // namespace of our own. Ours is timed in both, on the same machine state as its peer.
  const std::string which = argc > 2 ? argv[2] : "hpa";
  double ours = RunOurs(runs);
  double peer = -1;
  if (which == "hpa") {
    uint16_t port = vrx::test::FreeLoopbackPort(SOCK_DGRAM);
    peer = RunPeer("tftpd-hpa",
                   {"in.tftpd", "-L", "-s", dir, "-a", "127.0.0.1:" + std::to_string(port)}, port,
                   runs);
  } else {
    peer = RunPeer("dnsmasq",
                   {"dnsmasq", "-d", "--quiet-tftp", "--port=0", "--conf-file=/dev/null",
                    "--enable-tftp", std::string("--tftp-root=") + dir,
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root"},
                   69, runs);
  }
  std::printf("710623 bytes to curl over loopback, median of %d runs\n", runs);
  std::printf("  ours       %8.1f ms\n", ours);
  std::printf("  %-10s %8.1f ms  (ours / %s = %.2f)\n", which.c_str(), peer, which.c_str(),
              ours / peer);
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
