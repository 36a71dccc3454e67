// One exchange, and the engine's request rules around it, against a fake device web server on
// loopback: the bytes on the wire, what is kept of the response, what ends up in DeviceInfo and
// the authentication record, the connection attempts and the local port search.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "http/exchange_core.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "support/auth_test_support.h"
#include "support/fake_web_server.h"
#include "support/loopback_port.h"
#include "support/named_case.h"
#include "support/private_network.h"
#include "upgrade/device_steps.h"

namespace vrx::http {
namespace {

using test::PrintTo;

using auth::test_support::HeaderParameter;
using auth::test_support::ServerHA1;
using auth::test_support::ServerResponse;
using test::FakeResponse;
using test::FakeWebServer;

constexpr Ipv4Address kLoopback = 0x7F000001;

// The status page as the device lays it out: label cell, value cell.
std::string StatusPage(const std::string& statusLine, const std::string& headers = "") {
  // The status line is passed without its line end, but each extra header must bring its own CRLF:
  // the CRLF that opens the table text is the blank line that ends the header block.
  return statusLine + "\r\nContent-Type: text/html\r\n" + headers +
         "\r\n<html><table>"
         "<tr><td>Product Name:</td><td>VRX-2102</td></tr>"
         "<tr><td>MAC Address:</td><td>00:0E:08:12:34:56</td></tr>"
         "<tr><td>Software Version:</td><td>3.1.5(GXb)</td></tr>"
         "<tr><td>Hardware Version:</td><td>2.0</td></tr>"
         "<tr><td>Serial Number:</td><td>FM500123</td></tr>"
         "</table></html>";
}

// Ends with its own CRLF, as the `headers` argument of StatusPage needs.
const std::string kChallengeHeader =
    "WWW-Authenticate: Digest realm=\"vrx\", nonce=\"n0nce\", qop=\"auth\"\r\n";

// Puts one marker text in all five fields, so that a later comparison shows which of them an
// exchange has overwritten.
void FillDeviceInfo(DeviceInfo& info, const char* text) {
  CopyBounded(info.productName, text);
  CopyBounded(info.macAddress, text);
  CopyBounded(info.softwareVersion, text);
  CopyBounded(info.hardwareVersion, text);
  CopyBounded(info.serialNumber, text);
}

// The order here (product, MAC, software, hardware, serial) is the one kScraped and the expected
// lists in the response cases follow; change them together.
std::vector<std::string> Fields(const DeviceInfo& info) {
  return {std::string(FieldText(info.productName)), std::string(FieldText(info.macAddress)),
          std::string(FieldText(info.softwareVersion)),
          std::string(FieldText(info.hardwareVersion)), std::string(FieldText(info.serialNumber))};
}

// These are the value cells of StatusPage in the order of Fields(); a change to the page must be
// made here too.
const std::vector<std::string> kScraped = {"VRX-2102", "00:0E:08:12:34:56", "3.1.5(GXb)", "2.0",
                                           "FM500123"};
const std::vector<std::string> kOld(5, "old");

// A port on which nothing listens: connections are refused.
using RefusingPort = test::HeldLoopbackPort;

class ExchangeTest : public testing::Test {
 protected:
  // One exchange on a connection from an ephemeral port: -1 for a challenge, else the bytes.
  int32_t Get(const FakeWebServer& server, const char* uri = "/admin/advanced") {
    bool socketFailed = false;
    // The port is taken from the server object, so tests that use Get() need no fixed port on the
    // host.
    platform::Socket socket = ConnectFromEphemeralPort(kLoopback, server.Address(), server.Port(),
                                                       platform::kConnectTimeoutMs, socketFailed);
    // A failed connection gives 0, the same number as a connection closed without an answer. Tests
    // that expect bytes or a challenge therefore fail on it, while the others should also look at
    // the server's request count.
    if (!socket.Valid())
      return 0;
    // The response is written into the fixture's own vector, which outlives this call, so a test
    // can inspect the kept bytes and the closing NUL afterwards.
    ResponseBuffer response(buffer, kHttpCapacity);
    // The digest record and the device info belong to the fixture and are changed in place. A
    // second Get() thus answers the challenge that the first one stored and carries on its nonce
    // count.
    return ExchangeOnSocket(socket, server.Address(), uri, device.digest, device.random,
                            platform::SystemClock(), ExchangeLimits{}, response, device.info);
  }

  // The engine's whole request: connection attempts (from the port search when `localPort` is
  // given), the exchange and its retry rule.
  upgrade::RequestOutcome Request(Ipv4Address deviceAddress, uint16_t devicePort,
                                  Ipv4Address localAddress = kLoopback, uint16_t localPort = 0) {
    // Both addresses are written into the shared device state before the call, because
    // RunDeviceRequest takes them from there and receives only the ports through the settings.
    device.address = deviceAddress;
    device.localAddress = localAddress;
    upgrade::StepSettings steps;
    steps.devicePort = devicePort;
    // With the default of 0 no local port is asked for; the bind tests pass a number to start the
    // search there.
    steps.firstLocalPort = localPort;
    return upgrade::RunDeviceRequest(device, steps, platform::SystemClock(), "/admin/advanced");
  }

  // Builds the record as it stands after a challenge was read and credentials were given, so a
  // test can send an authorized request at once without a 401 round first.
  void SetChallengeAndPassword() {
    DigestAuthState& auth = device.digest;
    CopyBounded(auth.username, "admin");
    CopyBounded(auth.password, "secret");
    CopyBounded(auth.realm, "vrx");
    CopyBounded(auth.nonce, "n0nce");
    // The last nonce equals the current one, so the nonce counts as already known and its count
    // runs on from request to request.
    CopyBounded(auth.lastNonce, "n0nce");
    // A fixed client nonce lets the test compute the expected digest itself; both requests of the
    // counting test are hashed with this value.
    CopyBounded(auth.cnonce, "1a2b");
    CopyBounded(auth.qop, "auth");
  }

  // Carries digest record, random source, device info and addresses from one call to the next
  // within a test; the fixture is built anew for each test.
  upgrade::DeviceState device;
  // Empty until an exchange fills it; its size must exceed the kept length by at least the closing
  // NUL.
  std::vector<char> buffer;
};

struct RequestCase {
  const char* name;
  Ipv4Address device;
  const char* uri;
  // The complete request, compared byte for byte, so an additional header or a different line end
  // fails the case.
  const char* expected;
};

class RequestBytesTest : public ExchangeTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBytesTest, WithoutPasswordSendsThreeLines) {
  const RequestCase& c = GetParam();
  FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")}, c.device);
  Get(server, c.uri);
  // Fatal on purpose: the next line indexes the first request, which does not exist if the
  // connection failed.
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].bytes, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBytesTest,
    testing::Values(RequestCase{"StatusPage", kLoopback, "/admin/advanced",
                                "GET /admin/advanced HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
                    RequestCase{"NoLeadingZeros", 0x7F000A01, "/admin/advanced",
                                "GET /admin/advanced HTTP/1.1\r\nHost: 127.0.10.1\r\n\r\n"},
                    RequestCase{"UpgradeUri", 0x7FFF0007,
                                "/admin/upgrade?tftp://10.1.0.2:69/vrx1f3a.bi1",
                                "GET /admin/upgrade?tftp://10.1.0.2:69/vrx1f3a.bi1 HTTP/1.1\r\n"
                                "Host: 127.255.0.7\r\n\r\n"}),
    test::RowName());

// The Authorization value of a request, or "" when it has none.
std::string AuthorizationLine(const std::string& request) {
  // The search is case-sensitive and includes the space after the colon, matching the header just
  // as the client writes it.
  std::size_t start = request.find("Authorization: ");
  if (start == std::string::npos)
    return "";
  // The result keeps the header name and the closing CRLF. The end position plus 2, minus the
  // start, is a length: a header starting at 40 with its CRLF at 100 gives 62 characters.
  return request.substr(start, request.find("\r\n", start) + 2 - start);
}

TEST_F(ExchangeTest, WithPasswordCountsNoncesAndAddsAuthorizationLast) {
  SetChallengeAndPassword();
  // One scripted response is enough for both rounds of the loop, since the server goes on
  // answering with it.
  FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")});
  const char* uris[] = {"/admin/advanced", "/admin/upgrade?tftp://127.0.0.1:69/vrx1.bi1"};
  // The count is nine characters wide on the wire and enters the hash as that text, so the
  // expected digest must be computed from the same string and not from the number.
  const char* counts[] = {"000000001", "000000002"};
  for (int i = 0; i < 2; ++i) {
    Get(server, uris[i]);
    // Checked in each round before the request is indexed: after round 0 there must be one
    // request, after round 1 two, which also rules out a hidden retry.
    ASSERT_EQ(server.RequestCount(), static_cast<std::size_t>(i + 1));
    const std::string request = server.Requests()[static_cast<std::size_t>(i)].bytes;
    // The record keeps the count and the URI of the request just sent, both of which went into its
    // digest.
    EXPECT_EQ(device.digest.nonceCount, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(FieldText(device.digest.uri), uris[i]);

    // The digest a server computes from the values on the wire.
    const std::string response =
        ServerResponse(ServerHA1(false, "admin", "vrx", "secret", "", ""), "n0nce", counts[i],
                       "1a2b", "auth", false, "GET", uris[i], "");
    const std::string authorization = AuthorizationLine(request);
    // The authorization text was cut from this same request, so the comparison proves only its
    // place: directly after Host, with nothing but the blank line behind it. Its content is
    // checked by the searches that follow.
    EXPECT_EQ(request, std::string("GET ") + uris[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           authorization + "\r\n");
    EXPECT_NE(authorization.find(std::string("uri=\"") + uris[i] + "\""), std::string::npos);
    // The commas on both sides pin the whole unquoted value; without them a longer number
    // containing this one would pass as well.
    EXPECT_NE(authorization.find(std::string(",nc=") + counts[i] + ","), std::string::npos);
    EXPECT_NE(authorization.find(std::string("response=\"") + response + "\""), std::string::npos)
        << authorization;
  }
}

// A challenge, then the request that answers it: one qop token of a list (auth when offered),
// bare tokens read, md5-sess from the binary H(A1), hashed as a server hashes what it received.
struct AnswerCase {
  const char* name;
  // Inserted as it stands into the 401 response, so spacing, order and quoting of the parameters
  // are part of the case.
  std::string challenge;  // the parameters after "Digest "
  const char* qop;        // as the answer carries it, "" for none
  const char* algorithm;  // as the answer carries it, between quotes
  // Selects the session form of H(A1), which also hashes the nonce and the client nonce.
  bool session;
  // Selects the auth-int form of the second hash, which includes the body; a GET has none, so the
  // empty string is hashed.
  bool authInt;
};

class ChallengeAnswerTest : public ExchangeTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ChallengeAnswerTest, AnswersWithWhatAServerAccepts) {
  const AnswerCase& c = GetParam();
  // The two responses are used in order: the 401 for the request without credentials, the 200 for
  // the one that answers it.
  FakeWebServer server(
      {FakeResponse::Send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest " + c.challenge +
                          "\r\n\r\n"),
       FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")});
  // Credentials are set only after this call. The first request thus goes out without them, and
  // realm, nonce, qop and algorithm in the record come from the challenge alone.
  ASSERT_EQ(Get(server), -1);
  CopyBounded(device.digest.username, "admin");
  CopyBounded(device.digest.password, "secret");
  ASSERT_GT(Get(server), 0);
  ASSERT_EQ(server.RequestCount(), 2u);

  const std::string header = AuthorizationLine(server.Requests()[1].bytes);
  // A request without qop uses the older digest form, with no nonce count in the header or in the
  // hash, so both sides expect an empty text.
  const std::string nc = *c.qop != '\0' ? "000000001" : "";
  // The client picks this value itself, so the test has to read it back from the header, as a
  // server would, before it can compute the digest.
  const std::string cnonce = HeaderParameter(header, "cnonce");
  // The algorithm keeps the letter case of the challenge (`md5-sess` or `MD5-sess`) and is sent as
  // an empty quoted value when the challenge named none.
  EXPECT_NE(header.find(std::string(",algorithm=\"") + c.algorithm + "\","), std::string::npos)
      << header;
  EXPECT_EQ(HeaderParameter(header, "qop"), c.qop) << header;
  EXPECT_EQ(HeaderParameter(header, "nc"), nc) << header;
  // The expected value is rebuilt by the test's own server-side functions from what was sent, so a
  // wrong choice of qop or of H(A1) shows as a different hash even where the header looks right.
  EXPECT_EQ(HeaderParameter(header, "response"),
            ServerResponse(ServerHA1(c.session, "admin", "vrx", "secret", "n0nce", cnonce), "n0nce",
                           nc, cnonce, c.qop, c.authInt, "GET", "/admin/advanced", ""))
      << header;
}

// The lists show the choice: `auth,auth-int` and `auth-int, auth` both give auth, wherever it
// stands, while `auth-int,auth-conf` has no auth and gives its first token. The bare-token case
// checks that an unquoted value ends at the comma or at the end of the line.
INSTANTIATE_TEST_SUITE_P(
    Challenges, ChallengeAnswerTest,
    testing::Values(
        AnswerCase{"QopListAnsweredWithAuth",
                   "realm=\"vrx\", nonce=\"n0nce\", qop=\"auth,auth-int\", algorithm=\"MD5\"",
                   "auth", "MD5", false, false},
        AnswerCase{"QopListWithoutAuthAnsweredWithFirst",
                   "realm=\"vrx\", nonce=\"n0nce\", qop=\"auth-int,auth-conf\"", "auth-int", "",
                   false, true},
        AnswerCase{"SessionKeyFromBinaryHA1",
                   "realm=\"vrx\", nonce=\"n0nce\", qop=\"auth-int, auth\", "
                   "algorithm=\"md5-sess\", opaque=\"op\"",
                   "auth", "md5-sess", true, false},
        AnswerCase{"BareTokens", "realm=\"vrx\", algorithm=MD5-sess, nonce=\"n0nce\", qop=auth-int",
                   "auth-int", "MD5-sess", true, true},
        AnswerCase{"AsLighttpdWritesIt",
                   "realm=\"vrx\", charset=\"UTF-8\", algorithm=MD5, nonce=\"n0nce\", "
                   "qop=\"auth\"",
                   "auth", "MD5", false, false},
        AnswerCase{"NoQop", "realm=\"vrx\", nonce=\"n0nce\", algorithm=\"MD5\"", "", "MD5", false,
                   false}),
    test::RowName());

// Counts the connection requests (SYN without ACK) sent to a loopback port. The packet socket
// gets each one as loopback delivers it, before the refusal that ends the connect() comes back.
class SynCounter {
 public:
  explicit SynCounter(uint16_t port) : port_(port) {
    // SOCK_DGRAM removes the link-level header, so each packet starts at its IP header, the layout
    // Count() relies on. SOCK_NONBLOCK lets Count() stop when the queue is empty instead of
    // waiting. Opening such a socket needs a privilege; without it fd_ stays -1.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    if (fd_ < 0)
      return;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    // With ETH_P_IP a loopback packet is seen once, on delivery; ETH_P_ALL would show the outgoing
    // copy as well and double the count.
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
      ::close(fd_);
      // Marks the object as unusable, so that Available() reports it and the destructor does not
      // close the number a second time.
      fd_ = -1;
    }
  }
  ~SynCounter() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool Available() const { return fd_ >= 0; }

  // Empties the queue while counting, so a second call sees only packets that arrived after the
  // first.
  int Count() {
    int count = 0;
    // Longer packets are cut to this size, which does no harm: an IP header has at most 60 bytes
    // and only the first 14 bytes of the TCP header are read.
    unsigned char packet[256];
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                           &length)) > 0) {
      // recvfrom() overwrites the length with the size of the address it returned, so it is
      // restored before the next call.
      length = sizeof from;
      // 20 bytes is the shortest IPv4 header, and byte 9 of it names the protocol carried.
      if (n < 20 || packet[9] != IPPROTO_TCP)
        continue;
      // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5
      // words, so TCP starts at byte 20.
      const std::size_t ipHeader = (packet[0] & 0x0Fu) * 4u;
      // The flags are in byte 13 of the TCP header, so 14 bytes must be there before they are
      // read.
      if (static_cast<std::size_t>(n) < ipHeader + 14)
        continue;
      const unsigned char* tcp = packet + ipHeader;
      // Ports are sent high byte first: 0x1F and 0x90 give 0x1F90, which is 8080, and can be
      // compared with the host-order port_.
      const uint16_t destination = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
      // Bit 0x02 is SYN and 0x10 is ACK. A plain SYN leaves 0x02; a SYN with ACK leaves 0x12 and
      // the refusal, RST with ACK, leaves 0x10, so neither is counted.
      const bool synOnly = (tcp[13] & 0x12u) == 0x02u;
      if (destination == port_ && synOnly)
        ++count;
    }
    return count;
  }

 private:
  uint16_t port_;
  int fd_ = -1;
};

// In a network namespace of its own, where the loopback carries nothing but this test's SYNs.
TEST_F(ExchangeTest, RefusedDeviceIsTriedTenTimes) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_TRUE(test::RunInPrivateNetwork([&] {
    // Holding the port without listening keeps others from opening it, so each attempt is refused
    // at once.
    RefusingPort refusing(SOCK_STREAM);
    // Must exist before the request is made, since packets sent earlier would not be in its queue.
    SynCounter syns(refusing.Port());
    ASSERT_TRUE(syns.Available()) << "no packet socket";
    EXPECT_EQ(Request(kLoopback, refusing.Port()), upgrade::RequestOutcome::NoAnswer);
    // A refused connect is not retransmitted, so each attempt costs one SYN and the packet count
    // equals the number of attempts.
    EXPECT_EQ(syns.Count(), 10);
  }));
}

TEST_F(ExchangeTest, RefusedDeviceReturnsZeroAndTouchesNothing) {
  SetChallengeAndPassword();
  FillDeviceInfo(device.info, "old");
  // A copy of the record taken after the setup, to compare against once the request has failed.
  const DigestAuthState before = device.digest;
  RefusingPort refusing(SOCK_STREAM);
  // Counted after the held port was opened, so its descriptor is in both numbers and a difference
  // can come only from the request.
  const int descriptors = test::OpenDescriptorCount();

  EXPECT_EQ(Request(kLoopback, refusing.Port()), upgrade::RequestOutcome::NoAnswer);
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  EXPECT_EQ(Fields(device.info), kOld);
  // Compares the record as raw bytes, so a raised nonce count would be found too: attempts that
  // never got a connection must not use up a count.
  EXPECT_EQ(std::memcmp(&before, &device.digest, sizeof before), 0);
}

struct ResponseCase {
  const char* name;
  FakeResponse response;
  bool challenge;                   // -1 expected
  std::vector<std::string> fields;  // DeviceInfo afterwards (it starts with "old")
  // An empty text shows that the response was not taken for a challenge, even if it carried a
  // challenge header.
  const char* realm;                // the record's realm afterwards
};

class ResponseTest : public ExchangeTest, public testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseTest, ResultAndScraping) {
  const ResponseCase& c = GetParam();
  // A field that still reads `old` afterwards was not written, which an empty start value could
  // not tell from a field that was cleared.
  FillDeviceInfo(device.info, "old");
  FakeWebServer server({c.response});
  const int descriptors = test::OpenDescriptorCount();

  int32_t result = Get(server);

  const std::size_t sent = c.response.bytes.size();
  // A challenge returns -1 in place of its length, yet its bytes are kept and checked below like
  // those of the other responses.
  EXPECT_EQ(result, c.challenge ? -1 : static_cast<int32_t>(sent));
  // A connection closed without an answer has no bytes to compare, so only the result and the
  // untouched fields count.
  if (sent > 0) {
    // Strictly greater, because index `sent` itself is read below for the NUL.
    ASSERT_GT(buffer.size(), sent);
    EXPECT_EQ(std::memcmp(buffer.data(), c.response.bytes.data(), sent), 0);
    EXPECT_EQ(buffer[sent], '\0');
  }
  EXPECT_EQ(Fields(device.info), c.fields);
  EXPECT_EQ(FieldText(device.digest.realm), c.realm);
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

FakeResponse Slowly(std::string text) {
  FakeResponse response = FakeResponse::Send(std::move(text));
  // In pieces of 7 bytes no chunk can hold a label such as `Product Name:` with its 13 characters,
  // so the page has to be put together before it is searched.
  response.chunkSize = 7;
  return response;
}

std::vector<ResponseCase> ResponseCases() {
  std::string garbage;
  // 151 is odd, so each run of 256 steps yields every byte value once: 7, 158, 53 and so on, 16
  // runs in all. The zero bytes among them check that the length comes from the bytes received,
  // not from a string end.
  for (int i = 0; i < 4096; ++i)
    garbage.push_back(static_cast<char>((i * 151 + 7) % 256));
  // A challenge needs both the status `HTTP/1.1 401` and the header in its exact spelling; if
  // either differs, the page is scraped like a normal one and the realm stays empty. A recognized
  // challenge is not scraped, although its body holds the full table. Labels missing from a page
  // leave their fields as they were.
  return {
      {"StatusPage", FakeResponse::Send(StatusPage("HTTP/1.1 200 OK")), false, kScraped, ""},
      {"StatusPageSentSlowly", Slowly(StatusPage("HTTP/1.1 200 OK")), false, kScraped, ""},
      {"Challenge", FakeResponse::Send(StatusPage("HTTP/1.1 401 Unauthorized", kChallengeHeader)),
       true, kOld, "vrx"},
      {"ChallengeHeaderOtherLetterCase",
       FakeResponse::Send(StatusPage("HTTP/1.1 401 Unauthorized",
                                     "www-authenticate: Digest realm=\"vrx\", nonce=\"n\"\r\n")),
       false, kScraped, ""},
      {"OtherHttpVersion",
       FakeResponse::Send(StatusPage("HTTP/1.0 401 Unauthorized", kChallengeHeader)), false,
       kScraped, ""},
      {"OtherStatusIsScraped", FakeResponse::Send(StatusPage("HTTP/1.1 500 Oops")), false, kScraped,
       ""},
      {"VersionAlone", FakeResponse::Send("HTTP/1.1"), false, kOld, ""},
      {"PageWithoutSomeLabels",
       FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n<td>MAC Address:</td><td>AA</td>"
                          "<td>Serial Number:</td><td>S1</td>"),
       false,
       {"old", "AA", "old", "old", "S1"},
       ""},
      {"ClosedWithoutAnswer", FakeResponse::CloseWithoutAnswer(), false, kOld, ""},
      {"BinaryGarbage", FakeResponse::Send(garbage), false, kOld, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Responses, ResponseTest, testing::ValuesIn(ResponseCases()),
                         test::RowName());

class LongResponseTest : public ExchangeTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(LongResponseTest, KeepsAtMostTheCapacityWithItsNul) {
  const std::size_t total = GetParam();
  FakeResponse response = FakeResponse::Send(StatusPage("HTTP/1.1 200 OK"));
  // Stretches the answer to the wanted size with the page at its front, so the table lies within
  // the part that is kept.
  response.totalBytes = total;
  FakeWebServer server({response});

  int32_t result = Get(server);

  // Whatever exceeds the capacity is dropped, and the result reports the bytes kept, not those
  // sent.
  const std::size_t kept = total < kHttpCapacity ? total : kHttpCapacity;
  EXPECT_EQ(result, static_cast<int32_t>(kept));
  ASSERT_GT(buffer.size(), kept);
  EXPECT_EQ(buffer[kept], '\0');
  EXPECT_EQ(Fields(device.info), kScraped);
}

// The first three sizes rise by one byte up to 128 KiB, 131072, to catch an error of one at the
// limit; the last, 10485760 bytes, runs far past it.
INSTANTIATE_TEST_SUITE_P(Sizes, LongResponseTest,
                         testing::Values(std::size_t{131070}, std::size_t{131071},
                                         std::size_t{131072}, std::size_t{10} * 1024 * 1024));

TEST_F(ExchangeTest, HugeChallengeValuesAreCutToTheirFields) {
  // Each value is 10240 characters long, far more than the record's fields hold.
  const std::string big(10 * 1024, 'q');
  FakeWebServer server({FakeResponse::Send(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" + big + "\", nonce=\"" +
      big + "\", qop=\"" + big + "\", algorithm=\"" + big + "\", opaque=\"" + big + "\"\r\n\r\n")});
  EXPECT_EQ(Get(server), -1);
  const DigestAuthState& auth = device.digest;
  // One byte of each field belongs to the NUL, so a full field has a length of its size less one.
  EXPECT_EQ(FieldText(auth.realm).size(), sizeof auth.realm - 1);
  EXPECT_EQ(FieldText(auth.qop).size(), sizeof auth.qop - 1);

  // The next request carries the longest header the record allows, and still goes out whole.
  CopyBounded(device.digest.username, std::string(127, 'u'));
  // Can be short: the password goes only into the hash and does not lengthen the header.
  CopyBounded(device.digest.password, "pw");
  // The server repeats its challenge, so the result is -1 again although this request carried
  // credentials.
  EXPECT_EQ(Get(server), -1);
  ASSERT_EQ(server.RequestCount(), 2u);
  const std::string request = server.Requests()[1].bytes;
  // The blank line at the very end shows that the request was not cut off.
  EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
  // The earlier request had no credentials and used no count, so this one is the first for the
  // nonce.
  EXPECT_NE(AuthorizationLine(request).find(",nc=000000001,"), std::string::npos);
}

struct BindCase {
  const char* name;
  Ipv4Address localAddress;
  bool firstPortTaken;
  // The address the server sees. When the case leaves the local address at 0, the system picks the
  // loopback address for a loopback target.
  Ipv4Address expectedPeer;
};

class BindSearchTest : public ExchangeTest, public testing::WithParamInterface<BindCase> {};

// In a network namespace of its own: on the host, an ephemeral connect or a TIME_WAIT of
// another program may take the port after the held one, or the one just released.
TEST_P(BindSearchTest, BindsTheChosenAddressFromTheFirstFreePort) {
  const BindCase& c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_TRUE(test::RunInPrivateNetwork([&] {
    // Lies below the range from which Linux by default takes ephemeral ports, which starts at
    // 32768.
    constexpr uint16_t kFirstPort = 23456;
    RefusingPort first(SOCK_STREAM, kLoopback, kFirstPort);
    // Guards the cases that follow: if the port could not be held, neither the free nor the taken
    // case would mean anything.
    ASSERT_EQ(first.Port(), kFirstPort);
    if (!c.firstPortTaken)
      first.Release();
    FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")}, kLoopback, 80);

    EXPECT_EQ(Request(kLoopback, 80, c.localAddress, kFirstPort),
              upgrade::RequestOutcome::Answered);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].peerAddress, c.expectedPeer);
    // The search goes up by one: 23456 when it is free, 23457 when the held socket still occupies
    // it.
    EXPECT_EQ(server.Requests()[0].peerPort, c.firstPortTaken ? kFirstPort + 1 : kFirstPort);
  }));
}

INSTANTIATE_TEST_SUITE_P(Local, BindSearchTest,
                         testing::Values(BindCase{"AnyAddress", 0, false, kLoopback},
                                         BindCase{"ChosenAddress", 0x7F000002, false, 0x7F000002},
                                         BindCase{"NextPortWhenTaken", kLoopback, true, kLoopback}),
                         test::RowName());

// Uses up every descriptor the process may have, so that no socket can be made.
void UseUpDescriptors() {
  rlimit limit{};
  // Lowering the limit to 64 first keeps the loop below short, whatever the process was allowed
  // before.
  limit.rlim_cur = limit.rlim_max = 64;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // Copies standard error until no number is left. Descriptor 2 itself stays open, so the child
  // can still print its verdict.
  while (::dup(2) >= 0) {
  }
}

TEST_F(ExchangeTest, NoBindableLocalPortIsTold) {
  // The server is up and would answer, so the outcome can come only from the local side.
  FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")});
  // An address that is not the PC's: every one of the 101 binds fails.
  EXPECT_EQ(Request(kLoopback, server.Port(), 0xC0000201, 40000),
            upgrade::RequestOutcome::NoLocalPort);
  // The failure must come before anything is sent to the device.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ExchangeTest, NoSocketIsTold) {
  FakeWebServer server({FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n")});
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own to check a virtual call.
  GTEST_SKIP() << "not with sanitizers: they need free descriptors";
#endif
  // In a child, whose descriptors can be used up without harm to the rest of the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test again in a fresh process, which suits a test with a server
  // thread. The child's exit code and its entire standard error output must both match. It leaves
  // through _Exit, so no destructors or exit handlers run in a process without descriptors.
  EXPECT_EXIT(
      {
        UseUpDescriptors();
        const bool told = Request(kLoopback, server.Port(), kLoopback, 40000) ==
                          upgrade::RequestOutcome::SocketFailed;
        std::fputs(told ? "told\n" : "not told\n", stderr);
        std::_Exit(told ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^told\n$");
}

}  // namespace
}  // namespace vrx::http
