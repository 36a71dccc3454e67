#pragma once
// Helpers of the tests that run vrx-devsim and its peers as processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "support/machine_root.h"

namespace devsim_test {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for a condition that a child process brings about; the limit only keeps a broken
// peer from hanging the suite.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
      output += chunk;
    }
    pclose(pipe);
  }
  return output;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "devsim-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    // tftpd-hpa drops to an unprivileged user inside this directory.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      Stop();
    }
  }
  bool Started() const { return pid_ > 0; }
  // SIGTERM and the exit status; -1 when it did not exit normally.
  int Stop() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::uint16_t FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

inline sockaddr_in Ipv4Address(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  return address;
}

// A TCP connection to host:port; -1 when there is none.
inline int ConnectTo(const std::string& host, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Ipv4Address(host, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes the connection, which is then closed here too.
inline std::string ReadUntilClosed(int fd) {
  std::string received;
  char chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    received.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return received;
}

// One GET over a fresh connection, read until the device closes it.
inline std::string RawGetAt(const std::string& host, std::uint16_t port, const std::string& uri,
                            const std::string& authorization) {
  const int fd = ConnectTo(host, port);
  if (fd < 0) {
    return {};
  }
  std::string request = "GET " + uri + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!authorization.empty()) {
    request += "Authorization: " + authorization + "\r\n";
  }
  request += "\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return ReadUntilClosed(fd);
}

inline std::string RawGet(std::uint16_t port, const std::string& uri,
                          const std::string& authorization) {
  return RawGetAt("127.0.0.1", port, uri, authorization);
}

// What a client scraping the page finds after a label: tags after it are passed over and
// the text up to the next tag is the value.
inline std::string ValueAfterLabel(const std::string& page, const std::string& label) {
  std::size_t at = page.find(label);
  if (at == std::string::npos) {
    return "<missing>";
  }
  at = page.find('>', at);
  while (at != std::string::npos && at + 1 < page.size() && page[at + 1] == '<') {
    at = page.find('>', at + 1);
  }
  if (at == std::string::npos) {
    return "<missing>";
  }
  return page.substr(at + 1, page.find('<', at + 1) - at - 1);
}

// tftpd-hpa serving one directory on a free loopback port. It enters the directory and drops
// its groups and its user, which needs root of the machine (support/machine_root.h).
inline constexpr const char* kTftpdNeedsRoot =
    "tftpd-hpa drops its groups and user, which needs root of the machine";
class TftpServer {
 public:
  explicit TftpServer(const TempDir& dir) : port_(FreePort(SOCK_DGRAM)) {
    child_ = std::make_unique<Child>(std::vector<std::string>{
        VRX_IN_TFTPD, "-L", "-a", "127.0.0.1:" + std::to_string(port_), "-s", dir.path().string()});
    char entry[16];
    std::snprintf(entry, sizeof entry, "0100007F:%04X", port_);
    ready_ = WaitUntil([&] { return ReadText("/proc/net/udp").find(entry) != std::string::npos; });
  }
  bool ready() const { return child_->Started() && ready_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

inline std::vector<std::uint8_t> MakeImage(std::size_t size, const std::string& tag) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
  }
  std::fill_n(image.begin(), std::min<std::size_t>(size, 128), 0);
  std::copy(tag.begin(), tag.end(), image.begin());
  const std::string version = "3.1.5";
  std::copy(version.begin(), version.end(), image.begin() + 92);
  return image;
}

inline void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

inline std::string Sha256Sum(const fs::path& path) {
  return RunCommand("sha256sum " + path.string()).substr(0, 64);
}

}  // namespace devsim_test
