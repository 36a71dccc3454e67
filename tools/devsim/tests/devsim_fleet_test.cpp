// Several simulated devices in one process (--count). The process tests run in a private
// network namespace of their own, where the devices take port 80 on 127.0.0.2 and up.
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devsim_test_support.h"
#include "fleet.h"
#include "options.h"
#include "support/private_network.h"

namespace devsim {
namespace {

using namespace devsim_test;

// One row of the counting table: the fleet's own values, which belong to its first device, then an
// index and what DeviceOptions must derive for it. The expected values are written out in full, so
// the test does not repeat the arithmetic it checks.
struct DeviceCase {
  const char* name;
  std::string listen;
  std::string mac;
  std::string serial;
  unsigned index;
  std::string address;  // expected for the device at `index`
  std::string deviceMac;
  std::string deviceSerial;
};

class DeviceOptionsTest : public testing::TestWithParam<DeviceCase> {};

// DeviceOptions turns the options of the whole fleet into those of one device. The address, MAC
// and serial move on by the index, the image path gets the address as a suffix, and count comes
// back as 1 because the result describes a single device.
TEST_P(DeviceOptionsTest, CountsUpAddressMacAndSerial) {
  const DeviceCase& c = GetParam();
  Options fleet;
  fleet.listen = c.listen;
  fleet.mac = c.mac;
  fleet.serial = c.serial;
  // Larger than the highest index in the table, 10, so every row asks for a device that belongs to
  // the fleet.
  fleet.count = 300;
  fleet.saveImage = "/tmp/image";
  const Options device = DeviceOptions(fleet, c.index);
  EXPECT_EQ(device.listen, c.address);
  EXPECT_EQ(device.mac, c.deviceMac);
  EXPECT_EQ(device.serial, c.deviceSerial);
  // For the row "Third" this is /tmp/image.127.0.0.4. The address is unique within a fleet, which
  // keeps the saved files apart.
  EXPECT_EQ(device.saveImage, "/tmp/image." + c.address) << "devices must not share one file";
  EXPECT_EQ(device.count, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceOptionsTest,
    testing::Values(DeviceCase{"FirstKeepsItsValues", "127.0.0.2", "00:0E:08:A1:2B:3C",
                               "VX0712A0418263", 0, "127.0.0.2", "00:0E:08:A1:2B:3C",
                               "VX0712A0418263"},
                    DeviceCase{"Third", "127.0.0.2", "00:0E:08:A1:2B:3C", "VX0712A0418263", 2,
                               "127.0.0.4", "00:0E:08:A1:2B:3E", "VX0712A0418265"},
                    DeviceCase{"CarriesIntoTheNextByteAndDigit", "127.0.0.250", "00:0e:08:a1:2b:ff",
                               "VX0899", 10, "127.0.1.4", "00:0E:08:A1:2C:09", "VX0909"},
                    DeviceCase{"DigitsGrowWhenFull", "127.0.0.2", "FF:FF:FF:FF:FF:FF", "SN99", 1,
                               "127.0.0.3", "00:00:00:00:00:00", "SN100"},
                    DeviceCase{"FreeTextIsKept", "127.0.0.2", "none", "unknown", 3, "127.0.0.5",
                               "none", "unknown"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The parameterized cases are registered with the prefix "Cases/", so this plain test can use the
// same suite name without clashing with their fixture.
TEST(DeviceOptionsTest, EachDeviceDrawsItsFaultsFromItsOwnRepeatableSeed) {
  Options fleet;
  fleet.listen = "127.0.0.2";
  fleet.count = 250;
  fleet.seed = 7;
  std::set<std::uint64_t> seeds;
  for (unsigned index = 0; index < fleet.count; ++index) {
    const std::uint64_t seed = DeviceOptions(fleet, index).seed;
    seeds.insert(seed);
    // A second call must give the same seed, so that a run with the same --seed repeats the faults
    // of every device.
    EXPECT_EQ(DeviceOptions(fleet, index).seed, seed) << "device " << index;
  }
  // The set drops duplicates, so its size equals the count only if all 250 seeds differ.
  EXPECT_EQ(seeds.size(), fleet.count);
  EXPECT_EQ(DeviceOptions(fleet, 0).seed, 7u) << "the first device keeps --seed";

  Options other = fleet;
  other.seed = 8;
  // Simply adding the index to the seed would pass the checks above but fail the next one: with
  // seed 7, device 1 would get 8, which is what device 0 gets from seed 8. Neighbouring runs would
  // then share most of their fault patterns.
  EXPECT_NE(DeviceOptions(other, 1).seed, DeviceOptions(fleet, 1).seed);
  EXPECT_NE(DeviceOptions(other, 0).seed, DeviceOptions(fleet, 1).seed)
      << "the next --seed must not replay the next device";
}

// One command line without the program name, and its result. The test reads count only for kRun
// and error only for the other outcomes, so the unused field of a row has no effect.
struct CountCase {
  const char* name;
  std::vector<std::string> args;
  ParseOutcome outcome;
  unsigned count;     // when it runs
  std::string error;  // when it does not
};

class CountOptionTest : public testing::TestWithParam<CountCase> {};

TEST_P(CountOptionTest, Parses) {
  const CountCase& c = GetParam();
  Options options;
  std::string error;
  EXPECT_EQ(ParseOptions(c.args, options, error), c.outcome);
  if (c.outcome == ParseOutcome::kRun) {
    EXPECT_EQ(options.count, c.count);
  } else {
    EXPECT_EQ(error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountOptionTest,
    testing::Values(
        CountCase{"OneByDefault", {"--listen", "127.0.0.2"}, ParseOutcome::kRun, 1, ""},
        CountCase{"Many", {"--listen", "127.0.0.2", "--count", "250"}, ParseOutcome::kRun, 250, ""},
        CountCase{"UpToTheLastAddress",
                  {"--listen", "255.255.255.254", "--count", "2"},
                  ParseOutcome::kRun,
                  2,
                  ""},
        CountCase{"Zero",
                  {"--listen", "127.0.0.2", "--count", "0"},
                  ParseOutcome::kError,
                  0,
                  "bad value for --count: 0"},
        CountCase{"TooMany",
                  {"--listen", "127.0.0.2", "--count", "1025"},
                  ParseOutcome::kError,
                  0,
                  "bad value for --count: 1025"},
        CountCase{"OnTheWildcardAddress",
                  {"--count", "2"},
                  ParseOutcome::kError,
                  0,
                  "--count needs --listen with the address of the first device"},
        CountCase{"PastTheLastAddress",
                  {"--listen", "255.255.255.254", "--count", "3"},
                  ParseOutcome::kError,
                  0,
                  "--count 3 runs past the last address"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CountOptionTest, UsageDocumentsIt) {
  EXPECT_NE(UsageText().find("--count N"), std::string::npos);
}

std::string DeviceAddress(unsigned index) {
  return "127.0.0." + std::to_string(2 + index);
}

// Every line of one device's log, without its prefix.
std::vector<std::string> LinesOf(const std::string& log, const std::string& address) {
  const std::string prefix = "devsim[" + address + "]: ";
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the very start of the line, so an
    // address quoted inside another device's message is not taken for a prefix.
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

// Matching only the start lets callers leave out the parts of a line that vary, such as times or
// digests.
bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// tftpd-hpa looks up its address with AI_ADDRCONFIG, which finds IPv4 only when an address
// other than 127.0.0.1 is configured: loopback gets a second one.
bool AddLoopbackAlias() {
  // The socket only carries the ioctl, nothing is sent through it. If it cannot be opened, the
  // ioctl on -1 fails too and the function returns false.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // The label "lo:1" adds the address beside the existing one; plain "lo" would replace 127.0.0.1.
  // The request was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
  // Far above the few addresses the fleets here take, which count up from 127.0.0.2.
  const sockaddr_in address = Ipv4Address("127.0.0.254", 0);
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  const bool added = ioctl(fd, SIOCSIFADDR, &request) == 0;
  close(fd);
  return added;
}

// A fleet of vrx-devsim devices on port 80 from 127.0.0.2, in the test's own network.
class FleetTest : public testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running. The namespace has to come
  // first: the alias must be added to the private loopback interface, not to the machine's own.
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "a private network namespace needs root";
    }
    ASSERT_TRUE(vrx::test::EnterPrivateNetwork());
    ASSERT_TRUE(AddLoopbackAlias());
  }

  // Starts `count` devices and waits until each listens.
  void Start(unsigned count, std::vector<std::string> extra) {
    // All devices live in one process and write to one log, where the address in the prefix tells
    // them apart.
    std::vector<std::string> args = {VRX_DEVSIM_BINARY,     "--listen", DeviceAddress(0), "--count",
                                     std::to_string(count), "--log",    log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    devices_ = std::make_unique<Child>(args);
    // The log line is the sign that a device is ready. Every address is checked, because a request
    // to a device that does not listen yet would be refused even if its neighbours are up.
    ASSERT_TRUE(WaitUntil([&] {
      for (unsigned index = 0; index < count; ++index) {
        if (!HasLineStarting(Lines(DeviceAddress(index)),
                             "http: listening on " + DeviceAddress(index) + ":80")) {
          return false;
        }
      }
      return true;
    })) << Log();
  }

  // Reads the file afresh on every call, which is what lets the waiting functions see new lines.
  std::string Log() const { return ReadText(log_); }
  std::vector<std::string> Lines(const std::string& address) const {
    return LinesOf(Log(), address);
  }
  bool WaitForLine(const std::string& address, const std::string& start) const {
    return WaitUntil([&] { return HasLineStarting(Lines(address), start); });
  }

  // The order of these members matters. log_ is built from dir_, so dir_ must come first, and
  // devices_ is destroyed before both, while the directory that holds its log is still there.
  TempDir dir_;
  fs::path log_ = dir_.path() / "log";
  std::unique_ptr<Child> devices_;
};

// The expected MAC and serial go up by one per device from the defaults in Options, while the
// software version given on the command line is the same for all.
TEST_F(FleetTest, DevicesAnswerOnTheirOwnAddressesWithTheirOwnValues) {
  Start(3, {"--software-version", "3.0.2-f"});
  const struct {
    std::string address;
    std::string mac;
    std::string serial;
  } expected[] = {
      {"127.0.0.2", "00:0E:08:A1:2B:3C", "VX0712A0418263"},
      {"127.0.0.3", "00:0E:08:A1:2B:3D", "VX0712A0418264"},
      {"127.0.0.4", "00:0E:08:A1:2B:3E", "VX0712A0418265"},
  };
  for (const auto& device : expected) {
    const std::string page = RawGetAt(device.address, 80, "/admin/advanced", "");
    EXPECT_EQ(ValueAfterLabel(page, "MAC Address:"), device.mac) << device.address;
    EXPECT_EQ(ValueAfterLabel(page, "Serial Number:"), device.serial) << device.address;
    EXPECT_EQ(ValueAfterLabel(page, "Software Version:"), "3.0.2-f") << device.address;
    const std::vector<std::string> lines = Lines(device.address);
    // Each device was asked once, so its log must hold exactly one such line. A request handled by
    // the wrong device would show up as none here and two elsewhere.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "http: status page, software version 3.0.2-f"),
              1)
        << Log();
  }
  EXPECT_EQ(RawGetAt("127.0.0.5", 80, "/admin/advanced", ""), "") << "only three devices";
  // The process must have ended before the logs are read again, since each device writes its
  // "stopped" line on the way out.
  EXPECT_EQ(devices_->Stop(), 0);
  for (const auto& device : expected) {
    EXPECT_TRUE(HasLineStarting(Lines(device.address), "stopped")) << Log();
  }
}

// Three devices run but only the middle one is told to upgrade, so a mix-up in either direction
// would show on a neighbour.
TEST_F(FleetTest, AnUpgradeRequestMakesOnlyThatDeviceFetch) {
  const std::vector<std::uint8_t> image = MakeImage(3000, "vrx0712");
  WriteFile(dir_.path() / "vrx9.bi1", image);
  if (!vrx::test::RootOfTheMachine()) {
    GTEST_SKIP() << kTftpdNeedsRoot;
  }
  TftpServer server(dir_);
  ASSERT_TRUE(server.ready());
  Start(3, {"--restart-seconds", "1", "--save-image", (dir_.path() / "saved").string()});

  const std::string upgrade =
      "/admin/upgrade?tftp://127.0.0.1:" + std::to_string(server.port()) + "/vrx9.bi1";
  EXPECT_EQ(RawGetAt("127.0.0.3", 80, upgrade, "").rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(WaitForLine("127.0.0.3", "upgrade: restarted")) << Log();

  // The device adds its own address to the --save-image path, as DeviceOptions does for every
  // device of a fleet.
  const std::string saved = (dir_.path() / "saved.127.0.0.3").string();
  EXPECT_EQ(ReadText(saved).size(), image.size());
  // TFTP blocks hold 512 bytes: 3000 bytes are five full blocks, 2560 bytes, and a sixth with 440.
  // The digest is taken from the saved file, which ties the log line to what was stored.
  const std::string summary = "tftp: received 3000 bytes in 6 blocks, sha256 " + Sha256Sum(saved);
  const std::vector<std::string> lines = Lines("127.0.0.3");
  // The line goes on with a duration that differs from run to run, so its start and its end are
  // checked separately.
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
    return text.rfind(summary, 0) == 0;
  });
  ASSERT_NE(line, lines.end()) << Log();
  EXPECT_TRUE(line->ends_with(" ms from read request to final ACK")) << *line;

  // No version to report was set, so the device shows the one in the image after its restart.
  EXPECT_EQ(ValueAfterLabel(RawGetAt("127.0.0.3", 80, "/admin/advanced", ""), "Software Version:"),
            "3.1.5");
  // The neighbours must keep the default version, log no transfer and leave no saved file.
  for (const std::string other : {"127.0.0.2", "127.0.0.4"}) {
    EXPECT_EQ(ValueAfterLabel(RawGetAt(other, 80, "/admin/advanced", ""), "Software Version:"),
              "3.0.2");
    EXPECT_FALSE(HasLineStarting(Lines(other), "tftp:")) << Log();
    EXPECT_FALSE(fs::exists(dir_.path() / ("saved." + other)));
  }
}

// With --exit-after-upgrade each device leaves after its upgrade, the process once all have,
// with the code of a refused image if any device refused one.
TEST_F(FleetTest, ExitsAfterEveryDeviceHasUpgraded) {
  WriteFile(dir_.path() / "vrx9.bi1", MakeImage(3000, "vrx0712"));
  // The tag differs from the default expectTag, vrx0712, so a device fetches this image but
  // refuses it.
  WriteFile(dir_.path() / "other.bi1", MakeImage(3000, "vrx0730"));
  if (!vrx::test::RootOfTheMachine()) {
    GTEST_SKIP() << kTftpdNeedsRoot;
  }
  TftpServer server(dir_);
  ASSERT_TRUE(server.ready());
  Start(2, {"--restart-seconds", "0", "--exit-after-upgrade"});
  const std::string tftp = "/admin/upgrade?tftp://127.0.0.1:" + std::to_string(server.port());

  EXPECT_EQ(RawGetAt("127.0.0.2", 80, tftp + "/vrx9.bi1", "").rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(WaitForLine("127.0.0.2", "upgrade: restarted")) << Log();
  // This request belongs to the sequence: the device leaves only after it has reported the new
  // version, so without it the wait below would run out.
  EXPECT_EQ(ValueAfterLabel(RawGetAt("127.0.0.2", 80, "/admin/advanced", ""), "Software Version:"),
            "3.1.5");
  // Waiting for this line first keeps the connection attempt below from reaching a device that is
  // still on its way out.
  ASSERT_TRUE(WaitForLine("127.0.0.2", "exiting after the upgrade was taken")) << Log();
  const int gone = ConnectTo("127.0.0.2", 80);
  EXPECT_EQ(gone, -1) << "the device has left";
  if (gone >= 0) {
    close(gone);
  }

  // The second device still answers after the first has left, which shows that the process stays
  // up until the last one is done.
  EXPECT_EQ(RawGetAt("127.0.0.3", 80, tftp + "/other.bi1", "").rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(WaitForLine("127.0.0.3", "upgrade: image refused")) << Log();
  // A refused image leaves the old version in place.
  EXPECT_EQ(ValueAfterLabel(RawGetAt("127.0.0.3", 80, "/admin/advanced", ""), "Software Version:"),
            "3.0.2");
  // One device took its image and one refused, and the refusal decides the exit code.
  EXPECT_EQ(devices_->Wait(), 3) << Log();
  EXPECT_TRUE(HasLineStarting(Lines("127.0.0.3"), "exiting after the upgrade was refused"));
}

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  bool upgrade;          // an upgrade request, else the status page
  std::string response;  // how each answer starts
  std::string logged;    // in each device's log
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in testing::Test a second
// time, next to the one from FleetTest.
class FleetFaultTest : public FleetTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(FleetFaultTest, AppliesToEveryDevice) {
  const FaultCase& c = GetParam();
  WriteFile(dir_.path() / "vrx9.bi1", MakeImage(3000, "vrx0712"));
  if (c.upgrade && !vrx::test::RootOfTheMachine()) {
    GTEST_SKIP() << kTftpdNeedsRoot;  // only an upgrade makes the devices fetch from tftpd-hpa
  }
  TftpServer server(dir_);
  ASSERT_TRUE(server.ready());
  constexpr unsigned kCount = 3;
  Start(kCount, c.args);
  const std::string uri =
      c.upgrade ? "/admin/upgrade?tftp://127.0.0.1:" + std::to_string(server.port()) + "/vrx9.bi1"
                : "/admin/advanced";
  // All devices get their request before any log is awaited, so in the upgrade cases the faults
  // play out in several devices at once.
  for (unsigned index = 0; index < kCount; ++index) {
    EXPECT_EQ(RawGetAt(DeviceAddress(index), 80, uri, "").substr(0, c.response.size()), c.response);
  }
  for (unsigned index = 0; index < kCount; ++index) {
    EXPECT_TRUE(WaitForLine(DeviceAddress(index), c.logged)) << Log();
  }
}

// The image of 3000 bytes arrives in 6 blocks, which explains the numbers: at 100 percent even the
// last ACK, number 6, is duplicated, and silence after 2 blocks falls in the middle of the
// transfer. The upgrade cases expect 200 because the request itself is answered normally and the
// fault shows only in the fetch. The Digest case sends no credentials and so gets the challenge.
INSTANTIATE_TEST_SUITE_P(Cases, FleetFaultTest,
                         testing::Values(FaultCase{"CloseWithoutAnswer",
                                                   {"--close-without-answer"},
                                                   false,
                                                   "",
                                                   "http: fault: closing without an answer"},
                                         FaultCase{"Digest",
                                                   {"--user", "admin", "--password", "s3cret"},
                                                   false,
                                                   "HTTP/1.1 401",
                                                   "auth: no credentials"},
                                         FaultCase{"NeverFetch",
                                                   {"--never-fetch"},
                                                   true,
                                                   "HTTP/1.1 200",
                                                   "upgrade: fault: not fetching /vrx9.bi1"},
                                         FaultCase{"StopAfterBlocks",
                                                   {"--stop-after-blocks", "2"},
                                                   true,
                                                   "HTTP/1.1 200",
                                                   "tftp: fault: silent after 2 blocks"},
                                         FaultCase{"DuplicateAcks",
                                                   {"--duplicate-acks", "100"},
                                                   true,
                                                   "HTTP/1.1 200",
                                                   "tftp: fault: duplicated ACK 6"},
                                         FaultCase{"TftpWithoutOptions",
                                                   {"--tftp-no-options"},
                                                   true,
                                                   "HTTP/1.1 200",
                                                   "tftp: RRQ /vrx9.bi1 without options"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A device busy with a slow client must not keep its neighbour from answering: the neighbour
// answers while the first device still waits for the rest of its request.
TEST_F(FleetTest, ADeviceReadingARequestDoesNotHoldUpAnother) {
  Start(2, {});
  const int slow = ConnectTo("127.0.0.2", 80);
  ASSERT_GE(slow, 0);
  // The blank line that ends the header is missing, so the first device has to go on reading.
  const std::string start = "GET /admin/advanced HTTP/1.1\r\n";
  // MSG_NOSIGNAL turns a connection closed by the device into an error return; otherwise SIGPIPE
  // would end the whole test program.
  ASSERT_EQ(send(slow, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));

  EXPECT_EQ(ValueAfterLabel(RawGetAt("127.0.0.3", 80, "/admin/advanced", ""), "MAC Address:"),
            "00:0E:08:A1:2B:3D");

  // The empty line completes the request, and the first device must now answer with its own
  // values.
  const std::string rest = "Host: 127.0.0.2\r\n\r\n";
  send(slow, rest.data(), rest.size(), MSG_NOSIGNAL);
  const std::string response = ReadUntilClosed(slow);
  EXPECT_EQ(ValueAfterLabel(response, "MAC Address:"), "00:0E:08:A1:2B:3C") << Log();
}

// Two devices told to upgrade both send their read request, from their own addresses, and
// both are still waiting when the answer comes: the fetches run side by side.
TEST_F(FleetTest, FetchesRunSideBySide) {
  // The test plays the TFTP server itself so that it can hold back its answer. The socket is bound
  // before the devices start, so requests wait in its queue until they are read.
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = Ipv4Address("127.0.0.1", 69);
  ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  Start(2, {});

  const std::string upgrade = "/admin/upgrade?tftp://127.0.0.1:69/vrx9.bi1";
  for (const std::string device : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_EQ(RawGetAt(device, 80, upgrade, "").rfind("HTTP/1.1 200", 0), 0u);
  }

  // A device waiting in vain sends its read request again only after 5 s, and gives up after
  // five of them; the other device's request must come before that.
  std::map<std::string, sockaddr_in> requests;
  ASSERT_TRUE(WaitUntil([&] {
    // With a timeout of 0 the loop takes the packets that are already there and returns, leaving
    // the waiting between rounds to WaitUntil.
    pollfd ready{server, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      std::uint8_t packet[600];
      const ssize_t n =
          recvfrom(server, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
      // A read request starts with opcode 1 as two bytes, high byte first.
      if (n >= 2 && packet[0] == 0 && packet[1] == 1) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        // Keyed by the sender's address, so a repeated request replaces the earlier one and two
        // entries mean two different devices.
        requests[text] = from;
      }
    }
    return requests.size() == 2;
  }));
  EXPECT_EQ(requests.count("127.0.0.2"), 1u);
  EXPECT_EQ(requests.count("127.0.0.3"), 1u);
  for (const auto& [device, from] : requests) {
    // A TFTP ERROR packet: opcode 5, error code 1, the text "no" and its closing zero. The code
    // and the text come back in the log line awaited below.
    const std::uint8_t notFound[] = {0, 5, 0, 1, 'n', 'o', 0};
    sendto(server, notFound, sizeof notFound, 0, reinterpret_cast<const sockaddr*>(&from),
           sizeof from);
  }
  close(server);
  // Had the first fetch held up the second, the first would have given up before the answer.
  for (const std::string device : {"127.0.0.2", "127.0.0.3"}) {
    EXPECT_TRUE(
        WaitForLine(device, "upgrade: image refused: transfer incomplete: server error 1: no"))
        << Log();
  }
}

}  // namespace
}  // namespace devsim
