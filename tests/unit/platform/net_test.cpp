// Sockets on loopback only; every port is picked by the system (port 0), so the tests can run
// in parallel with anything else.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/named_case.h"

#include <cstring>
#include <string>

namespace vrx::platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// Both fields are stored in network order. The family is not set here, so the callers rely on the
// default that SocketAddress gives it.
SocketAddress Loopback(uint16_t port) {
  SocketAddress address;
  address.address = HostToNetwork32(kLoopback);
  address.port = HostToNetwork16(port);
  return address;
}

// After a bind to port 0 this is how a test learns which port the system picked.
uint16_t PortOf(const Socket& socket) {
  return NetworkToHost16(socket.LocalAddress().port);
}

// The checks are EXPECT and not ASSERT because ASSERT returns from the function without a value,
// which a function returning a Socket cannot do. A failed bind is therefore recorded, but the
// calling test goes on.
Socket BoundSocket(Socket::Type type, uint16_t port = 0) {
  Socket socket = Socket::Create(type);
  EXPECT_TRUE(socket.Valid());
  EXPECT_TRUE(socket.Bind(Loopback(port)));
  return socket;
}

// The server side uses the system calls directly: the product only ever connects.
class TcpServer {
 public:
  // Listening starts here, so the system can complete a client's connection before Accept is
  // called. That lets one thread run Connect first and Accept after it.
  TcpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // getsockname reads the buffer size from `length` before writing the address, so it has to be
    // set first. The zeroed sin_port asked for any free port; this call replaces it with the real
    // one.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closes the listening socket only. A descriptor returned by Accept belongs to the caller, who
  // closes it.
  ~TcpServer() { ::close(fd_); }

  uint16_t port() const { return port_; }

  // Accepts one connection; the peer's port in host order goes to `peerPort`.
  int Accept(uint16_t& peerPort) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Blocks until a connection is queued, so on a single thread the client must have connected
    // already.
    int connection = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
    peerPort = ntohs(peer.sin_port);
    return connection;
  }

  // Connects `client` to this server and returns the server's end of the connection, or -1.
  int ConnectAndAccept(Socket& client) {
    if (!client.Connect(Loopback(port_)))
      return -1;
    uint16_t peerPort = 0;
    return Accept(peerPort);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct ByteOrderCase {
  uint32_t host;
  uint8_t wire[4];  // the bytes as they travel, most significant first
};

TEST(ByteOrder, HostValuesTravelMostSignificantByteFirst) {
  const ByteOrderCase cases[] = {
      {0x7F000001, {0x7F, 0x00, 0x00, 0x01}},
      {0x0A01000D, {0x0A, 0x01, 0x00, 0x0D}},
      {0xC0A80102, {0xC0, 0xA8, 0x01, 0x02}},
  };
  // Comparing memory and not numbers makes the check hold on a host of either byte order;
  // converting back then proves that the two functions undo each other.
  for (const ByteOrderCase& c : cases) {
    uint32_t network = HostToNetwork32(c.host);
    EXPECT_EQ(std::memcmp(&network, c.wire, 4), 0) << std::hex << c.host;
    EXPECT_EQ(NetworkToHost32(network), c.host);
  }
  // 69 has a zero high byte and 0xFF00 a zero low byte, so a swap that loses either half is
  // caught.
  const uint16_t ports[] = {69, 80, 23456, 0xFF00};
  for (uint16_t port : ports) {
    uint16_t network = HostToNetwork16(port);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&network);
    EXPECT_EQ(bytes[0], port >> 8);
    EXPECT_EQ(bytes[1], port & 0xFF);
    EXPECT_EQ(NetworkToHost16(network), port);
  }
}

TEST(TcpSocket, ConnectsFromItsBoundPortSendsAndReceivesUntilClose) {
  ASSERT_TRUE(StartNetworking());
  TcpServer server;
  // Binding before connecting fixes the local port in advance, so the port the server sees can be
  // compared with it below.
  Socket client = BoundSocket(Socket::Type::Stream);
  uint16_t localPort = PortOf(client);
  ASSERT_NE(localPort, 0);
  ASSERT_TRUE(client.Connect(Loopback(server.port())));

  uint16_t peerPort = 0;
  int connection = server.Accept(peerPort);
  ASSERT_GE(connection, 0);
  EXPECT_EQ(peerPort, localPort);

  const std::string request = "GET /admin/advanced HTTP/1.1\r\n\r\n";
  ASSERT_EQ(client.Send(request.data(), request.size()), static_cast<int>(request.size()));
  std::string received(request.size(), '\0');
  // TCP may deliver the request in pieces; MSG_WAITALL keeps recv waiting until the full length
  // has arrived.
  ASSERT_EQ(::recv(connection, received.data(), received.size(), MSG_WAITALL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(received, request);

  const std::string response = "HTTP/1.1 200 OK\r\n\r\nbody";
  ASSERT_EQ(::send(connection, response.data(), response.size(), 0),
            static_cast<ssize_t>(response.size()));
  ::close(connection);

  std::string got;
  // Smaller than the 23-byte response on purpose: it takes at least four receives, 7 + 7 + 7 + 2,
  // so the loop has to join pieces before it meets the close.
  char chunk[7];
  int n;
  while ((n = client.Receive(chunk, sizeof chunk)) > 0)
    got.append(chunk, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the peer's close must read as 0, not as an error";
  EXPECT_EQ(got, response);
}

TEST(TcpSocket, ConnectToAClosedPortFails) {
  // The port comes from a socket that was bound but never listened, and it is released at the end
  // of the block. Connecting to it should then be refused.
  uint16_t port;
  {
    Socket placeholder = BoundSocket(Socket::Type::Stream);
    port = PortOf(placeholder);
  }
  Socket client = Socket::Create(Socket::Type::Stream);
  EXPECT_FALSE(client.Connect(Loopback(port)));
}

// On POSIX systems, writing to a connection that the peer has reset raises SIGPIPE, which by
// default ends the process. The test can reach its last line only if Send reports the failure as
// -1 instead.
TEST(TcpSocket, SendToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
  ASSERT_TRUE(StartNetworking());
  TcpServer server;
  Socket client = Socket::Create(Socket::Type::Stream);
  int connection = server.ConnectAndAccept(client);
  ASSERT_GE(connection, 0);
  ::close(connection);
  // The first send may still be accepted; the reset makes a later one fail.
  const char data[512] = {};
  // Zero lets the loop start; the limit of 100 sends stops it if no failure ever comes.
  int last = 0;
  for (int i = 0; i < 100 && last >= 0; ++i)
    last = client.Send(data, sizeof data);
  EXPECT_EQ(last, -1);
}

TEST(TcpSocket, NonBlockingReceiveWithNothingPendingReturnsMinusOne) {
  TcpServer server;
  Socket client = Socket::Create(Socket::Type::Stream);
  int connection = server.ConnectAndAccept(client);
  ASSERT_GE(connection, 0);
  ASSERT_TRUE(client.SetNonBlocking(true));
  char buffer[16];
  // Here -1 means that nothing has arrived yet. It must stay distinct from 0, which means that the
  // peer has closed.
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), -1);
  ASSERT_EQ(::send(connection, "x", 1, 0), 1);
  // A non-blocking receive does not wait for delivery, so without this wait the next line could
  // run before the byte is there.
  ASSERT_TRUE(client.WaitReadable(5000));
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), 1);
  ::close(connection);
}

TEST(UdpSocket, ReceiveFromReportsTheSendersAddressAndPortForTheReply) {
  Socket server = BoundSocket(Socket::Type::Datagram);
  Socket client = BoundSocket(Socket::Type::Datagram);
  // A TFTP read request: opcode 1, the file name and the mode, each text ended by a NUL. The
  // literal's own terminator ends "octet", so sizeof, which counts it, gives the right length.
  const char request[] = "\0\1/vrx1f3a.bi1\0octet";

  ASSERT_EQ(client.SendTo(request, sizeof request, Loopback(PortOf(server))),
            static_cast<int>(sizeof request));
  char buffer[64];
  SocketAddress from;
  // A datagram sent to the wrong place must fail the test, not hang it.
  ASSERT_TRUE(server.WaitReadable(5000));
  ASSERT_EQ(server.ReceiveFrom(buffer, sizeof buffer, from), static_cast<int>(sizeof request));
  EXPECT_EQ(std::memcmp(buffer, request, sizeof request), 0);
  EXPECT_EQ(from.family, kAddressFamilyIpv4);
  EXPECT_EQ(NetworkToHost32(from.address), kLoopback);
  EXPECT_EQ(NetworkToHost16(from.port), PortOf(client));

  // Replying to the address as received must reach the sender.
  const char reply[] = "\0\4\0\0";
  ASSERT_EQ(server.SendTo(reply, sizeof reply, from), static_cast<int>(sizeof reply));
  SocketAddress replyFrom;
  ASSERT_TRUE(client.WaitReadable(5000)) << "the reply went astray";
  ASSERT_EQ(client.ReceiveFrom(buffer, sizeof buffer, replyFrom), static_cast<int>(sizeof reply));
  // The reply must carry the port that the server was bound to, not one chosen for the sending.
  EXPECT_EQ(NetworkToHost16(replyFrom.port), PortOf(server));
}

TEST(UdpSocket, LocalAddressReportsTheBoundAddressInNetworkOrder) {
  Socket socket = BoundSocket(Socket::Type::Datagram);
  SocketAddress local = socket.LocalAddress();
  EXPECT_EQ(local.address, HostToNetwork32(kLoopback));
  EXPECT_NE(local.port, 0);
}

TEST(UdpSocket, NonBlockingReceiveFromEmptyReturnsMinusOneAndWaitReadableSeesData) {
  Socket server = BoundSocket(Socket::Type::Datagram);
  ASSERT_TRUE(server.SetNonBlocking(true));
  char buffer[16];
  SocketAddress from;
  // A recognisable value, so that a failed receive which writes to `from` is noticed.
  from.port = 0x1234;
  EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, from), -1);
  EXPECT_EQ(from.port, 0x1234) << "a failed receive must leave the source untouched";
  // A timeout of 0 only asks for the present state and does not wait.
  EXPECT_FALSE(server.WaitReadable(0));

  Socket client = BoundSocket(Socket::Type::Datagram);
  ASSERT_EQ(client.SendTo("ab", 2, Loopback(PortOf(server))), 2);
  EXPECT_TRUE(server.WaitReadable(5000));
  EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, from), 2);
  // One receive took the whole datagram, so the queue is empty again and the result goes back to
  // -1.
  EXPECT_EQ(server.ReceiveFrom(buffer, sizeof buffer, from), -1);
}

struct BindCase {
  const char* name;
  Socket::Type type;
};

// Runs each check for TCP and for UDP, as both must hold a port exclusively.
class BindTakenPort : public testing::TestWithParam<BindCase> {};

TEST_P(BindTakenPort, SecondBindFailsAndClosingReleasesThePort) {
  Socket first = BoundSocket(GetParam().type);
  uint16_t port = PortOf(first);
  Socket second = Socket::Create(GetParam().type);
  EXPECT_FALSE(second.Bind(Loopback(port)));

  // No connection was ever made on this port, so TCP has no closing state to sit out and the port
  // is free at once.
  first.Close();
  EXPECT_FALSE(first.Valid());
  Socket third = Socket::Create(GetParam().type);
  EXPECT_TRUE(third.Bind(Loopback(port)));
}

TEST_P(BindTakenPort, MoveAssignmentClosesTheSocketItReplaces) {
  Socket held = BoundSocket(GetParam().type);
  uint16_t port = PortOf(held);
  // If the assignment dropped the old descriptor without closing it, the port would stay taken and
  // the bind of `again` below would fail.
  held = Socket::Create(GetParam().type);
  EXPECT_TRUE(held.Valid());
  Socket again = Socket::Create(GetParam().type);
  EXPECT_TRUE(again.Bind(Loopback(port)));

  // The port must go along with the move: the source becomes invalid, and the new owner reports
  // the same port as before.
  Socket moved = std::move(again);
  EXPECT_FALSE(again.Valid());  // NOLINT(bugprone-use-after-move): the moved-from state counts
  EXPECT_EQ(PortOf(moved), port);
}

INSTANTIATE_TEST_SUITE_P(Types, BindTakenPort,
                         testing::Values(BindCase{"Tcp", Socket::Type::Stream},
                                         BindCase{"Udp", Socket::Type::Datagram}),
                         vrx::test::RowName());

// The transfer calls must give -1 and not 0, since a caller of Receive takes 0 for an orderly
// close by the peer.
TEST(Socket, OperationsOnAnInvalidSocketFail) {
  Socket none;
  EXPECT_FALSE(none.Valid());
  char buffer[4];
  SocketAddress from;
  EXPECT_FALSE(none.Bind(Loopback(0)));
  EXPECT_EQ(none.Send("a", 1), -1);
  EXPECT_EQ(none.Receive(buffer, sizeof buffer), -1);
  EXPECT_EQ(none.ReceiveFrom(buffer, sizeof buffer, from), -1);
  EXPECT_EQ(none.SendTo("a", 1, Loopback(9)), -1);
}

}  // namespace
}  // namespace vrx::platform
