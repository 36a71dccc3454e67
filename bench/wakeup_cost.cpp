// What one 516-byte datagram costs its sender on this machine's loopback, by whether a thread
// sleeps on the socket it goes to. On loopback the sender's system call carries the datagram up
// to the receiving socket and wakes the thread waiting there; a thread on an idle CPU is woken
// with an inter-processor interrupt. The TFTP servers of the fleet benchmark send to devices
// that each sleep in their own thread between blocks, so this part of a block's cost is the
// same for every server.
//
//   sudo bench/wakeup_cost [receivers] [datagrams]      (default 64 and 200000)
//
// Runs in a network namespace of its own (root). Each mode sends `datagrams` DATA-sized
// datagrams in lock step (the next to a receiver once its 4-byte answer came) to `receivers`
// sockets: "sleeping", one thread per socket blocked in recv, as a device waits for its next
// block; "awake", one thread that never sleeps, polling every socket without waiting. Printed:
// the sender's CPU time per send call (CLOCK_THREAD_CPUTIME_ID around sendto, so its own waits
// for the answers are not counted; the readings' own cost taken off) and the machine's
// function-call and rescheduling interrupts per datagram (/proc/interrupts, the whole machine:
// other work adds to them).

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kDatagram = 516;  // a full TFTP DATA packet
constexpr std::size_t kAnswer = 4;      // an ACK

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "wakeup_cost: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void EnterNamespace() {
  if (unshare(CLONE_NEWNET) != 0)
    Die("unshare(CLONE_NEWNET) (run as root)");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0)
    Die("reading lo's flags");
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
    Die("setting lo up");
  close(fd);
}

int BoundSocket(sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    Die("socket");
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    Die("bind");
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return fd;
}

uint64_t Interrupts() {
  std::ifstream table("/proc/interrupts");
  std::string line;
  std::getline(table, line);
  std::istringstream header(line);
  int cpus = 0;
  for (std::string name; header >> name;)
    ++cpus;
  uint64_t sum = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != "CAL:" && name != "RES:")
      continue;
    uint64_t count = 0;
    for (int i = 0; i < cpus && fields >> count; ++i)
      sum += count;
  }
  return sum;
}

uint64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// The cost of the two clock readings around a send, taken off each send's figure.
double ClockPairNs() {
  constexpr int kPairs = 100000;
  uint64_t sum = 0;
  for (int i = 0; i < kPairs; ++i) {
    const uint64_t before = ThreadCpuNs();
    sum += ThreadCpuNs() - before;
  }
  return static_cast<double>(sum) / kPairs;
}

struct Result {
  double cpuUsPerSend;
  double interruptsPerDatagram;
};

Result RunMode(bool sleeping, int receivers, long datagrams, double clockPairNs) {
  sockaddr_in senderAddress{};
  const int sender = BoundSocket(senderAddress);
  // Room for every receiver's answer at once; an answer lost all the same ends the run.
  const int room = 4 << 20;
  setsockopt(sender, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  const timeval patience{5, 0};
  setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<int> sockets(static_cast<std::size_t>(receivers));
  std::vector<sockaddr_in> addresses(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i)
    sockets[i] = BoundSocket(addresses[i]);

  std::atomic<bool> done{false};
  // Each receiver answers every datagram with 4 bytes naming itself.
  auto answer = [&](std::size_t i) {
    uint8_t reply[kAnswer] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 4};
    sendto(sockets[i], reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&senderAddress),
           sizeof senderAddress);
  };
  std::vector<std::thread> threads;
  if (sleeping) {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      threads.emplace_back([&, i] {
        uint8_t buffer[kDatagram];
        while (recv(sockets[i], buffer, sizeof buffer, 0) > 0 && !done.load())
          answer(i);
      });
    }
  } else {
    threads.emplace_back([&] {
      uint8_t buffer[kDatagram];
      while (!done.load()) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
          if (recv(sockets[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            answer(i);
        }
      }
    });
  }

  uint8_t data[kDatagram] = {0, 3};
  uint64_t cpuNs = 0;
  long sent = 0;
  auto send = [&](std::size_t i) {
    const uint64_t before = ThreadCpuNs();
    if (sendto(sender, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&addresses[i]),
               sizeof addresses[i]) != static_cast<ssize_t>(sizeof data))
      Die("sendto");
    cpuNs += ThreadCpuNs() - before;
    ++sent;
  };
  const uint64_t interruptsBefore = Interrupts();
  long answered = 0;
  for (std::size_t i = 0; i < sockets.size() && sent < datagrams; ++i)
    send(i);
  while (answered < sent) {
    uint8_t reply[kAnswer];
    if (recv(sender, reply, sizeof reply, 0) != static_cast<ssize_t>(kAnswer))
      Die("no answer within 5 s");
    ++answered;
    if (sent < datagrams)
      send(static_cast<std::size_t>(reply[0] << 8 | reply[1]));
  }
  const uint64_t interruptsAfter = Interrupts();

  done.store(true);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sleeping)
      sendto(sender, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&addresses[i]),
             sizeof addresses[i]);
  }
  for (std::thread& thread : threads)
    thread.join();
  for (const int fd : sockets)
    close(fd);
  close(sender);
  return {(static_cast<double>(cpuNs) / static_cast<double>(sent) - clockPairNs) / 1000.0,
          static_cast<double>(interruptsAfter - interruptsBefore) / static_cast<double>(sent)};
}

}  // namespace

int main(int argc, char** argv) {
  const int receivers = argc > 1 ? std::atoi(argv[1]) : 64;
  const long datagrams = argc > 2 ? std::atol(argv[2]) : 200000;
  if (receivers < 1 || receivers > 4096 || datagrams < receivers) {
    std::fprintf(stderr, "usage: wakeup_cost [receivers 1-4096] [datagrams >= receivers]\n");
    return 2;
  }
  EnterNamespace();
  double load = 0;
  if (std::FILE* loadavg = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(loadavg, "%lf", &load) != 1)
      load = 0;
    std::fclose(loadavg);
  }
  std::printf(
      "%d receivers, %ld datagrams of %zu bytes a mode, lock step; load average %.1f on "
      "%u CPUs\n",
      receivers, datagrams, kDatagram, load, std::thread::hardware_concurrency());
  const double clockPairNs = ClockPairNs();
  std::printf("(two readings of the thread's CPU clock, %.2f us, are taken off each send)\n",
              clockPairNs / 1000.0);
  const Result sleeping = RunMode(true, receivers, datagrams, clockPairNs);
  const Result awake = RunMode(false, receivers, datagrams, clockPairNs);
  std::printf(
      "to a thread asleep in recv    %6.2f us of the sender's CPU a send, %.2f IPIs a "
      "datagram\n",
      sleeping.cpuUsPerSend, sleeping.interruptsPerDatagram);
  std::printf(
      "to a socket no thread sleeps on %4.2f us of the sender's CPU a send, %.2f IPIs a "
      "datagram\n",
      awake.cpuUsPerSend, awake.interruptsPerDatagram);
  std::printf("the wake-up                   %6.2f us a datagram (%.0f%% of the send)\n",
              sleeping.cpuUsPerSend - awake.cpuUsPerSend,
              100.0 * (sleeping.cpuUsPerSend - awake.cpuUsPerSend) / sleeping.cpuUsPerSend);
  return 0;
}
