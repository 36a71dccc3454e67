// Checks of the Windows platform layer and the native dialog host, run under Wine by
// tests/wine/run.sh (GoogleTest is not cross-built). Each check prints a line; the exit code is
// the number of failed checks. Network traffic stays on 127.0.0.1.
//
//   vrx-win32-checks.exe                       every check
//   vrx-win32-checks.exe --addresses           the PC's addresses as the wizard lists them
//   vrx-win32-checks.exe --datagram-source A   the source a peer sees of a datagram sent from a
//                                              socket bound to A; exit code 0 if it is A

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/firmware_blob.h"
#include "platform/local_addresses.h"
#include "platform/net.h"
#include "platform/system_texts.h"
#include "platform/thread.h"
#include "platform/win32/console_control.h"
#include "ui/dialog_templates.h"
#include "ui/ip_address.h"
#include "ui/report_error.h"
#include "ui/win32/win32_dialog_host.h"

namespace {

using namespace vrx;
using platform::Socket;
using platform::SocketAddress;

// Check is the sole writer, and the worker lambdas below don't call it, so a plain int is enough.
// main returns the value as the exit code.
int failures = 0;

// Records a failure and carries on, so the later checks still run. A caller that needs the checked
// value afterwards has to test it again itself, as CheckTemplates does with a null dialog.
void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok)
    ++failures;
}

constexpr uint32_t kLoopback = 0x7F000001;

// Polls `done` every millisecond, at most 5 seconds: threads and datagrams on loopback are there
// long before that; the bound only keeps a broken build from hanging.
template <typename Done>
bool Eventually(Done done) {
  // The bound counts polls, not time: a sleep may last longer than asked, so the whole wait can
  // exceed 5 seconds. `done` is called repeatedly and must tolerate that.
  for (int i = 0; i < 5000; ++i) {
    if (done())
      return true;
    platform::SystemClock().Sleep(1);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

void CheckThreads() {
  // 259 is the code Windows reports for a thread that is still running; a worker that returns
  // it has finished all the same.
  for (int32_t result : {0, 7, 259, -1}) {
    // The result is captured by value, so the worker doesn't depend on the loop variable.
    platform::WorkerThread worker([result] { return result; });
    Check(Eventually([&] { return worker.Finished(); }),
          "a worker returning " + std::to_string(result) + " is seen to finish");
    // Read after the wait above, when the worker has had its chance to end and leave its result.
    Check(worker.Result() == result, "its result reads " + std::to_string(result));
  }

  // Manual reset, initially unset: once SetEvent is called it stays set, so a worker that reaches
  // its wait late still gets through.
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  {
    // The inner block makes the worker object go away before `release` is closed below; the thread
    // waits on that handle.
    platform::WorkerThread blocked([release] {
      WaitForSingleObject(release, INFINITE);
      return 1;
    });
    // This cannot race: the event is set on the next line, so the worker has no way to return yet.
    Check(!blocked.Finished(), "a worker still running is not finished");
    SetEvent(release);
    Check(Eventually([&] { return blocked.Finished(); }), "it finishes once released");
  }

  // A detached thread leaves no object to ask for Finished or Result, so it reports through this
  // variable, written with an interlocked call and polled here.
  volatile LONG ran = 0;
  platform::StartDetachedThread([&ran] { InterlockedExchange(&ran, 1); });
  Check(Eventually([&] { return ran == 1; }), "a detached thread runs");
  CloseHandle(release);
}

// Takes the port in host order and stores port and address in network order. Port 0 asks the
// system to choose a free one, which LocalAddress then tells.
SocketAddress Loopback(uint16_t port) {
  return {platform::kAddressFamilyIpv4, platform::HostToNetwork16(port),
          platform::HostToNetwork32(kLoopback)};
}

void CheckDatagrams() {
  Socket receiver = Socket::Create(Socket::Type::Datagram);
  Socket sender = Socket::Create(Socket::Type::Datagram);
  Check(receiver.Valid() && sender.Valid(), "datagram sockets are created");
  Check(receiver.Bind(Loopback(0)), "a datagram socket binds to 127.0.0.1");
  // Asked back from the socket because the bind named port 0. The same address is what the rival
  // tries to take and where the sender aims.
  SocketAddress bound = receiver.LocalAddress();
  Check(platform::NetworkToHost32(bound.address) == kLoopback && bound.port != 0,
        "its local address is 127.0.0.1 with the port the system chose");

  // On Windows SO_REUSEADDR can let a second socket take a port that is already bound, so this
  // would fail if sockets were created with that option.
  Socket rival = Socket::Create(Socket::Type::Datagram);
  Check(!rival.Bind(bound), "a second socket cannot bind the same port");

  // Has to come before the receive below: nothing has been sent yet, and a blocking receive would
  // hang the run.
  Check(receiver.SetNonBlocking(true), "non-blocking mode is set");
  char buffer[16];
  SocketAddress from;
  Check(receiver.ReceiveFrom(buffer, sizeof buffer, from) == -1,
        "a non-blocking receive with nothing queued returns -1 at once");
  Check(!receiver.WaitReadable(0), "nothing to read before anything is sent");

  // Bound explicitly so that the sender has a known port, which the last check compares with the
  // source the receiver saw.
  Check(sender.Bind(Loopback(0)), "the sender binds too");
  Check(sender.SendTo("hello", 5, bound) == 5, "a datagram is sent");
  // The receiver is still non-blocking, so a receive straight after the send could return -1; the
  // wait bridges that gap.
  Check(receiver.WaitReadable(5000), "the receiver becomes readable");
  // The buffer is larger than the datagram, so a count of 5 shows that nothing was cut off or
  // added.
  int n = receiver.ReceiveFrom(buffer, sizeof buffer, from);
  Check(n == 5 && std::memcmp(buffer, "hello", 5) == 0, "the datagram arrives whole");
  Check(from.port == sender.LocalAddress().port, "with the sender's port as its source");
}

// A native TCP socket bound to a free loopback port, listening when asked; `address` receives
// where it is. False when any step failed.
bool BindLoopbackPeer(SOCKET peer, sockaddr_in& address, bool listening) {
  // Clearing leaves sin_port at 0, so bind picks a free port.
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  int length = sizeof address;
  // The steps run in this order and stop at the first failure. getsockname comes last and
  // overwrites `address`, replacing port 0 with the port chosen. A backlog of 1 suffices because a
  // listener made here receives a single connection.
  return bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         (!listening || listen(peer, 1) == 0) &&
         getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// The peer uses plain Winsock calls, so a mistake in Socket cannot cancel itself out by being made
// on both ends.
void CheckStream() {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  Check(BindLoopbackPeer(listener, address, true), "a loopback TCP peer listens");

  Socket client = Socket::Create(Socket::Type::Stream);
  Check(client.Bind(Loopback(0)), "a stream socket binds to 127.0.0.1");
  // sin_port is in network order and Loopback converts again, so it is turned back first. Port
  // 5000 is stored as bytes 0x13 0x88, and ntohs gives 5000 on a little-endian PC.
  Check(client.Connect(Loopback(ntohs(address.sin_port))), "and connects to the peer");
  // Accepting after the connect works on a single thread because the system completes the
  // connection into the listen queue without waiting for accept.
  SOCKET peer = accept(listener, nullptr, nullptr);
  Check(client.Send("GET", 3) == 3, "it sends");
  char buffer[8] = {};
  Check(recv(peer, buffer, sizeof buffer, 0) == 3 && std::memcmp(buffer, "GET", 3) == 0,
        "the peer receives the bytes");
  send(peer, "OK", 2, 0);
  // Closing right after the send does not lose the answer: the two bytes are read first, and the
  // next Receive meets the orderly close and returns 0.
  closesocket(peer);
  Check(client.Receive(buffer, sizeof buffer) == 2, "the answer arrives");
  Check(client.Receive(buffer, sizeof buffer) == 0, "a closed peer reads as 0");
  closesocket(listener);
}

// Connections waited for without blocking: one to a listener connects, one to a closed port is
// refused, and both are seen by the writable wait.
void CheckConnectWithoutWaiting() {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  Check(BindLoopbackPeer(listener, address, true),
        "a loopback TCP peer listens for a connection without waiting");
  // A port that was just free and is closed again: nothing listens there.
  SOCKET closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in closedAddress;
  // Bound without listening, just to learn a port number; closedAddress keeps it after the socket
  // is closed.
  BindLoopbackPeer(closed, closedAddress, false);
  closesocket(closed);

  Socket sockets[2] = {Socket::Create(Socket::Type::Stream), Socket::Create(Socket::Type::Stream)};
  // ports, expected and names share their index with sockets: 0 is the listener, 1 the closed
  // port.
  const uint16_t ports[2] = {ntohs(address.sin_port), ntohs(closedAddress.sin_port)};
  const platform::ConnectStatus expected[2] = {platform::ConnectStatus::Connected,
                                               platform::ConnectStatus::Refused};
  const char* const names[2] = {"the listener", "the closed port"};
  for (int i = 0; i < 2; ++i) {
    Check(sockets[i].SetNonBlocking(true), "a stream socket becomes non-blocking");
    platform::ConnectStatus started = sockets[i].StartConnect(Loopback(ports[i]));
    // On loopback an attempt may be settled before StartConnect returns, so the final outcome is
    // accepted here as well as InProgress.
    Check(started == platform::ConnectStatus::InProgress || started == expected[i],
          std::string("a connection to ") + names[i] + " starts without waiting");
    Socket* one[1] = {&sockets[i]};
    bool writable[1] = {false};
    // Winsock's select reports a refused connect in its exception set, not among the writable
    // sockets. The closed port therefore tests that the wait counts a failed attempt as ended too.
    if (started == platform::ConnectStatus::InProgress) {
      Check(Socket::WaitAnyWritable(one, writable, 1, 5000) == 1,
            std::string("the attempt to ") + names[i] + " ends within 5 s");
      // Replaces InProgress with the outcome, so the check below covers both an attempt settled at
      // once and one that was waited for.
      started = sockets[i].ConnectResult();
    }
    Check(started == expected[i], std::string("the attempt to ") + names[i] +
                                      " ends as it should (" +
                                      std::to_string(static_cast<int>(started)) + ")");
  }
  closesocket(listener);
}

// Many refused attempts waited for at once, more than a default socket set holds (64): each is
// reported, none left to its deadline.
void CheckManyRefusedAtOnce() {
  SOCKET closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in closedAddress;
  BindLoopbackPeer(closed, closedAddress, false);
  closesocket(closed);
  constexpr std::size_t kCount = 200;
  std::vector<Socket> sockets;
  std::vector<Socket*> waited;
  for (std::size_t i = 0; i < kCount; ++i) {
    sockets.push_back(Socket::Create(Socket::Type::Stream));
    sockets.back().SetNonBlocking(true);
    // The immediate result is not looked at, since an attempt may be refused now or later;
    // ConnectResult is asked once the waiting is over.
    sockets.back().StartConnect(Loopback(ntohs(closedAddress.sin_port)));
  }
  // Pointers are taken in a second loop, once the vector has its final size: push_back can
  // reallocate and move the sockets, which would leave earlier pointers dangling.
  for (Socket& socket : sockets)
    waited.push_back(&socket);
  std::size_t reported = 0;
  // An ended attempt can be reported again in a later round, so each socket is marked and counted
  // the first time only.
  std::vector<char> seen(kCount, 0);
  const uint32_t start = platform::SystemClock().Milliseconds();
  // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps: from
  // 0xFFFFFFF0 to 0x10 it gives 32.
  while (reported < kCount && platform::SystemClock().Milliseconds() - start < 5000) {
    // A plain array because the wait fills bools through a pointer, which the packed
    // std::vector<bool> cannot provide.
    std::unique_ptr<bool[]> writable(new bool[kCount]);
    // Waits in slices of 100 ms, so the 5 second limit of the loop is looked at again even when
    // nothing is reported.
    Socket::WaitAnyWritable(waited.data(), writable.get(), kCount, 100);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (writable[i] && !seen[i]) {
        seen[i] = 1;
        ++reported;
      }
    }
  }
  // Counted apart from `reported`: that one shows the wait noticed the socket, this one that the
  // outcome reads as a refusal.
  std::size_t refused = 0;
  for (Socket& socket : sockets)
    refused += socket.ConnectResult() == platform::ConnectStatus::Refused ? 1 : 0;
  Check(reported == kCount && refused == kCount,
        std::to_string(kCount) + " refused attempts waited for at once are all reported (" +
            std::to_string(reported) + " reported, " + std::to_string(refused) + " refused)");
}

// --- The console ------------------------------------------------------------------------------

// A console input that records the modes it is given and can raise a control event while a line
// is being read, as the system does from a thread of its own.
class RecordingInput final : public platform::win32::ConsoleInput {
 public:
  // False makes GetMode fail, as it does for input that is redirected and has no console mode.
  bool isConsole = true;
  // The mode in force now: GetMode reads it and SetMode replaces it. CheckConsole compares against
  // the same three flags in `before`, so the two must change together.
  DWORD mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  bool lineTyped = true;             // false: the end of input
  // A control event to raise from inside ReadLine; 0xFFFF means that none is raised.
  DWORD eventWhileReading = 0xFFFF;  // none
  // The modes passed to SetMode, in order. Empty proves the mode was not touched, which comparing
  // `mode` alone cannot show after a change and its undoing.
  std::vector<DWORD> modesSet;
  // Copied when ReadLine starts, so it shows what the prompt had set for the time of the typing.
  DWORD modeWhileReading = 0;
  DWORD modeAfterEvent = 0;
  // Starts as TRUE, so the checks for FALSE pass only if the handler was really called and
  // returned it.
  BOOL eventHandled = TRUE;

  bool GetMode(DWORD& current) override {
    current = mode;
    return isConsole;
  }
  bool SetMode(DWORD next) override {
    modesSet.push_back(next);
    mode = next;
    return true;
  }
  bool ReadLine(std::string& line) override {
    modeWhileReading = mode;
    if (eventWhileReading != 0xFFFF) {
      // Called while ReadLineWithoutEcho is still inside its read, so the handler finds a prompt
      // in progress. The mode is copied straight afterwards, before the prompt's own clean-up
      // could restore it and hide a handler that did not.
      eventHandled = platform::win32::PromptControlHandler(eventWhileReading);
      modeAfterEvent = mode;
      return false;
    }
    // At the end of input `line` is left as it came in, so emptying it is up to
    // ReadLineWithoutEcho.
    if (lineTyped)
      line = "s3cret";
    return lineTyped;
  }
};

void CheckConsole() {
  struct EventCase {
    DWORD event;
    const char* name;
    bool counted;
    int added;
  };
  // `added` is how far the event moves the count. Ctrl-C and Ctrl-Break add 1, leaving room for a
  // second press; the events that end the session add 2, the value two Ctrl-C reach together.
  const EventCase events[] = {
      {CTRL_C_EVENT, "Ctrl-C", true, 1},
      {CTRL_BREAK_EVENT, "Ctrl-Break", true, 1},
      {CTRL_CLOSE_EVENT, "closing the console", true, 2},
      {CTRL_LOGOFF_EVENT, "logging off", true, 2},
      {CTRL_SHUTDOWN_EVENT, "shutting down", true, 2},
      {7, "an unknown event", false, 0},
  };
  for (const EventCase& row : events) {
    // Starts at 1 rather than 0 to show that the event adds to the count instead of setting it:
    // closing the console must give 3, not 2.
    std::atomic<int> count{1};
    bool counted = platform::win32::CountControlEvent(row.event, count);
    Check(counted == row.counted && count.load() == 1 + row.added,
          std::string(row.name) + " adds " + std::to_string(row.added) +
              " to the run's count (saw " + std::to_string(count.load() - 1) + ")");
  }
  // Two Ctrl-C: the second abandons the run, as a second signal does on Linux.
  std::atomic<int> twice{0};
  platform::win32::CountControlEvent(CTRL_C_EVENT, twice);
  platform::win32::CountControlEvent(CTRL_C_EVENT, twice);
  Check(twice.load() == 2, "two Ctrl-C count 2");

  // The handler the run installs, called as the system would: the count it was given moves by
  // the same rule.
  Check(platform::win32::RunControlHandler(CTRL_C_EVENT) == FALSE,
        "before a run begins Ctrl-C takes its default course");
  // Static because the handler keeps using the count after CatchInterrupt returns, and may still
  // be called once this function has ended.
  static std::atomic<int> runCount{0};
  // From here on the handler has a count to move, so the check above for the default course has to
  // come before this call.
  platform::CatchInterrupt(runCount);
  Check(platform::win32::RunControlHandler(CTRL_C_EVENT) == TRUE && runCount.load() == 1,
        "during a run the first Ctrl-C is taken and stops the run (count 1)");
  Check(platform::win32::RunControlHandler(CTRL_BREAK_EVENT) == TRUE && runCount.load() == 2,
        "a Ctrl-Break after it abandons the run (count 2)");
  // The count is carried over from the two checks above: 1 + 1 + 2 = 4.
  Check(platform::win32::RunControlHandler(CTRL_CLOSE_EVENT) == TRUE && runCount.load() == 4,
        "closing the console abandons it at once (count 2 more), then lets the system end it");

  // The mode a new RecordingInput starts with; each block below makes its own, so nothing recorded
  // carries over from one case to the next.
  const DWORD before = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
  {
    RecordingInput input;
    std::string line;
    bool read = platform::win32::ReadLineWithoutEcho(input, line);
    Check(read && line == "s3cret", "the prompt reads the typed line");
    // The three flags are 1, 2 and 4, so 7 without echo must read as 3. Line and processed input
    // have to stay on for the line to arrive whole and Ctrl-C to raise its event.
    Check(input.modeWhileReading == (before & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)),
          "it reads with echo off and the other modes kept");
    Check(input.mode == before, "the mode before comes back after the line");
  }
  {
    RecordingInput input;
    input.lineTyped = false;
    // Filled beforehand: the input does not touch the line at its end, so an empty result shows
    // that the prompt cleared it.
    std::string line = "old";
    bool read = platform::win32::ReadLineWithoutEcho(input, line);
    Check(!read && line.empty() && input.mode == before,
          "at the end of input the prompt reads nothing and the mode comes back");
  }
  {
    RecordingInput input;
    input.eventWhileReading = CTRL_C_EVENT;
    std::string line;
    // The return value is of no interest here; what counts is the state recorded at the moment of
    // the event.
    platform::win32::ReadLineWithoutEcho(input, line);
    Check(input.modeAfterEvent == before,
          "Ctrl-C at the prompt gives the console its mode back before the process ends");
    // FALSE from a control handler passes the event on to the next one, and the system's default
    // handler ends the process.
    Check(input.eventHandled == FALSE, "and lets the event end the process");
  }
  {
    RecordingInput input;
    input.eventWhileReading = CTRL_CLOSE_EVENT;
    std::string line;
    platform::win32::ReadLineWithoutEcho(input, line);
    Check(input.modeAfterEvent == before && input.eventHandled == FALSE,
          "closing the console at the prompt gives the mode back too");
  }
  {
    RecordingInput input;
    input.isConsole = false;
    std::string line;
    bool read = platform::win32::ReadLineWithoutEcho(input, line);
    // Checks that no mode was set at all, not just that the last one equals the first.
    Check(read && line == "s3cret" && input.modesSet.empty(),
          "without a console the line is read as it is, no mode set");
  }
  // Outside a prompt the handler has nothing to give back.
  Check(platform::win32::PromptControlHandler(CTRL_C_EVENT) == FALSE,
        "the prompt's handler outside a prompt only passes the event on");
  // run.sh sends stderr to a file: the progress gets plain lines there.
  Check(!platform::ErrorConsole().Live(), "a redirected stderr gets no live lines");
}

// The messages that differ on Windows: no root or capability for the port, and the firewall
// rule that lets the devices fetch, naming this very program.
void CheckWindowsTexts() {
  const std::string advice(platform::Texts().listenerAdvice);
  Check(advice.find("root") == std::string::npos &&
            advice.find("cap_net_bind_service") == std::string::npos,
        "the listener error names no root or capability (\"" + advice + "\")");
  // With a null module this is the path of the running executable, the same program the rule in
  // the hint must name.
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  // The rule covers 100 ports starting at the one given: 69 to 69 + 99 = 168.
  const std::string hint = platform::FirewallHint(69);
  Check(hint.find("UDP port 69") != std::string::npos &&
            hint.find("netsh advfirewall firewall add rule name=vrx-upgrade dir=in action=allow "
                      "program=\"" +
                      std::string(path) + "\" protocol=UDP localport=69-168") != std::string::npos,
        "the fetch timeout's hint gives the firewall rule for this program (" + hint + ")");
}

void CheckHostAndImage() {
  std::vector<uint32_t> addresses = platform::ListLocalIpv4Addresses();
  bool noneZero = true;
  for (uint32_t a : addresses)
    noneZero = noneZero && a != 0;
  // An empty list would leave noneZero true, so emptiness needs its own test.
  Check(!addresses.empty() && addresses.size() <= 8 && noneZero,
        "the PC's addresses: 1 to 8, none of them 0 (" + std::to_string(addresses.size()) + ")");

  std::span<const uint8_t> image = platform::EmbeddedFirmware();
  // The size is tested first so that the reads stay inside the image. The version comparison
  // starts at offset 92 and stops at the first difference or the terminator, at most 6 bytes on,
  // and it needs that terminator to match.
  Check(image.size() > 128 && std::memcmp(image.data(), "vrx0712", 7) == 0 &&
            std::strcmp(reinterpret_cast<const char*>(image.data() + 92), "3.1.5") == 0,
        "the embedded image is found, its header naming vrx0712 and version 3.1.5");

  // The 5 ms of slack allow for a coarse system tick: a 20 ms sleep may show as 15 or 16 ms on a
  // clock that moves in such steps.
  uint32_t before = platform::SystemClock().Milliseconds();
  platform::SystemClock().Sleep(20);
  Check(platform::SystemClock().Milliseconds() - before >= 15, "the clock moves while sleeping");
}

// --- Dialogs ------------------------------------------------------------------------------------

struct Seen {
  // The lParam that came with kInitDialog; 0 means the message has not been seen.
  intptr_t initParam = 0;
  // The wParam of the kCommand messages, in order of arrival.
  std::vector<uintptr_t> commands;
};

// Leaves the focus alone (FALSE), so the buttons keep the default style their template gave.
intptr_t RecordingProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                       intptr_t lParam) {
  // The creation parameter is read on every message, so the Seen it points to must exist before
  // the dialog is created and outlive it.
  auto* seen = reinterpret_cast<Seen*>(dialog->param);
  if (message == ui::kInitDialog)
    seen->initParam = lParam;
  if (message == ui::kCommand)
    seen->commands.push_back(wParam);
  return ui::kFalse;
}

// Ends the dialog from within its own initialisation, so a modal run returns without input. The
// result is 7 only if the parameter arrived as 4321 and 3 otherwise, so one value proves both the
// way in and the way out.
intptr_t EndAtOnceProc(ui::DialogHandle dialog, unsigned message, uintptr_t, intptr_t lParam) {
  if (message == ui::kInitDialog)
    dialog->host->EndDialog(dialog, lParam == 4321 ? 7 : 3);
  return ui::kTrue;
}

std::string ClassOf(HWND window) {
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

// The comparison with ClassOf is case-sensitive, so the names are spelled as Windows reports them.
// An icon is a Static control as well; its style and image set it apart from text.
const char* ExpectedClass(ui::ControlKind kind) {
  switch (kind) {
    case ui::ControlKind::PushButton:
      return "Button";
    case ui::ControlKind::Edit:
      return "Edit";
    case ui::ControlKind::StaticText:
    case ui::ControlKind::Icon:
      return "Static";
    case ui::ControlKind::ComboBox:
      return "ComboBox";
    case ui::ControlKind::IpAddress:
      return "SysIPAddress32";
    case ui::ControlKind::ProgressBar:
      return "msctls_progress32";
  }
  // Reached for a value outside the cases above; no window class has an empty name, so the
  // control's check fails.
  return "";
}

// The children in creation order, which is the template order.
std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> children;
  // Walks direct children only, so the inner edit fields of a combo box or an IP address control
  // are not counted as controls of the template.
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  return children;
}

void CheckTemplates(ui::Win32DialogHost& host) {
  for (const ui::DialogTemplate& t : ui::AllDialogTemplates()) {
    std::string name = "dialog " + std::to_string(t.id);
    Seen seen;
    ui::DialogHandle dialog =
        host.CreateModelessDialog(t.id, RecordingProc, reinterpret_cast<intptr_t>(&seen));
    Check(dialog != nullptr, name + " is created from its template");
    // The steps below need the window, so a dialog that could not be created is skipped after its
    // failure is counted.
    if (dialog == nullptr)
      continue;
    Check(seen.initParam == reinterpret_cast<intptr_t>(&seen),
          name + ": the procedure receives its creation parameter with kInitDialog");
    HWND window = ui::Win32DialogHost::WindowOf(dialog);
    Check(window != nullptr && !IsWindowVisible(window), name + " stays hidden until shown");

    std::vector<HWND> children = Children(window);
    // Also guards the loop below: window i is compared with control i, which makes sense, and
    // stays within both lists, only when the counts agree.
    bool sameCount = children.size() == t.controls.size();
    Check(sameCount, name + ": one window per control (" + std::to_string(children.size()) +
                         " of " + std::to_string(t.controls.size()) + ")");
    for (std::size_t i = 0; sameCount && i < children.size(); ++i) {
      const ui::ControlTemplate& c = t.controls[i];
      HWND child = children[i];
      LONG style = GetWindowLongA(child, GWL_STYLE);
      int id = GetDlgCtrlID(child);
      std::string what = name + " control " + std::to_string(i);
      // An id of -1 may read back as 0xFFFF or 0xFFFFFFFF, so for a control without an id just the
      // low 16 bits are compared. Style flags are compared as two truth values, so one that is set
      // without the template asking for it fails as well.
      bool ok = (c.id == ui::kNoControlId ? (id & 0xFFFF) == 0xFFFF : id == c.id) &&
                ClassOf(child) == ExpectedClass(c.kind) &&
                ((style & WS_TABSTOP) != 0) == ((c.styles & ui::kTabStop) != 0);
      // The low four bits of a button's style are a number, not separate flags. BS_DEFPUSHBUTTON
      // is 1 and BS_AUTOCHECKBOX is 3, so testing the single bit would take a check box for a
      // default button.
      if (c.kind == ui::ControlKind::PushButton)
        ok = ok && ((style & 0xF) == BS_DEFPUSHBUTTON) == ((c.styles & ui::kDefaultButton) != 0);
      if (c.kind == ui::ControlKind::Edit)
        ok = ok && ((style & ES_READONLY) != 0) == ((c.styles & ui::kReadOnly) != 0) &&
             ((style & ES_PASSWORD) != 0) == ((c.styles & ui::kPassword) != 0);
      if (c.kind == ui::ControlKind::Icon)
        ok = ok && SendMessageA(child, STM_GETICON, 0, 0) != 0;
      // The buffer holds 127 characters and the terminator; a longer template text would come back
      // cut and fail the comparison.
      if (c.kind == ui::ControlKind::StaticText && c.text[0] != '\0') {
        char text[128] = {};
        GetWindowTextA(child, text, sizeof text);
        ok = ok && std::strcmp(text, c.text) == 0;
      }
      Check(ok, what + ": id, class, tab stop and kind-specific style as in the template");
    }
    host.ShowDialog(dialog);
    Check(IsWindowVisible(window) != 0, name + " is visible once shown");
    // Destroyed before `seen` goes out of scope at the end of the round, as the procedure writes
    // to it.
    host.DestroyDialog(dialog);
  }
}

void CheckHostOperations(ui::Win32DialogHost& host) {
  Seen seen;
  ui::DialogHandle address = host.CreateModelessDialog(ui::kAddressDialog, RecordingProc,
                                                       reinterpret_cast<intptr_t>(&seen));
  // A second dialog on the same thread, with a record of its own, to tell apart whose messages a
  // pump delivers.
  Seen otherSeen;
  ui::DialogHandle other = host.CreateModelessDialog(ui::kConnectingDialog, RecordingProc,
                                                     reinterpret_cast<intptr_t>(&otherSeen));
  HWND window = ui::Win32DialogHost::WindowOf(address);
  HWND otherWindow = ui::Win32DialogHost::WindowOf(other);

  Check(host.SelectedListItem(address, 1017) == ui::kNoSelection, "an empty list has no selection");
  for (const char* item : {"10.1.0.2", "192.168.0.10", "127.0.0.1"})
    host.AddListItem(address, 1017, item);
  host.SelectListItem(address, 1017, 2);
  Check(host.SelectedListItem(address, 1017) == 2, "the list keeps the selected index");
  Check(host.GetItemText(address, 1017, 64) == "127.0.0.1",
        "and the items in the order they were added (no sorting)");

  host.SetItemText(address, 1008, "abcdef");
  // The limit includes the terminator, as with a C buffer of 4: three characters and the end mark.
  Check(host.GetItemText(address, 1008, 4) == "abc", "a text read with limit 4 gives 3 characters");
  Check(host.GetItemText(address, 1008, 64) == "abcdef", "a text read in full");

  // Posted, not sent, so both wait in the thread's queue until a pump runs. The other dialog's
  // message goes in first: a pump that simply took the queue in order would deliver it too and
  // fail the check below.
  PostMessageA(otherWindow, WM_COMMAND, 2, 0);
  PostMessageA(window, WM_COMMAND, 1234, 0);
  ui::DeliverAllMessages(address);
  Check(seen.commands.size() == 1 && seen.commands[0] == 1234,
        "pumping a dialog delivers its own command to its procedure");
  Check(otherSeen.commands.empty(), "and leaves another dialog's messages queued");
  ui::DeliverAllMessages(other);
  Check(otherSeen.commands.size() == 1 && otherSeen.commands[0] == 2,
        "which that dialog's pump then delivers");

  host.ShowDialog(address);
  ui::CenterWindow(address);
  RECT rect;
  GetWindowRect(window, &rect);
  int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  // The position must match to the pixel, so the rounding has to be the same as in CenterWindow:
  // on a screen 1024 wide, a dialog of 401 leaves 623, and 623 >> 1 is 311.
  Check(rect.left == (width - (rect.right - rect.left)) >> 1 &&
            rect.top == (height - (rect.bottom - rect.top)) >> 1,
        "a centred dialog sits in the middle of the screen");
  host.DestroyDialog(other);
  host.DestroyDialog(address);

  Check(host.RunModalDialog(ui::kWarningDialog, EndAtOnceProc, 4321) == 7,
        "a modal dialog returns the value its procedure ends it with, and sees its parameter");
  // The procedure would end a dialog with 7 or 3, so 0 shows that none was run.
  Check(host.RunModalDialog(999, EndAtOnceProc, 4321) == 0, "an unknown template gives 0");
}

// A host with a footer line adds it under every dialog's own controls, which keep their places.
void CheckFooterLine() {
  const std::string footer = "A line of the host's own";
  // Two hosts side by side, one without a footer, so that each dialog can be measured against its
  // own plain form.
  ui::Win32DialogHost plain(GetModuleHandleA(nullptr));
  ui::Win32DialogHost footed(GetModuleHandleA(nullptr), footer);
  for (const ui::DialogTemplate& t : ui::AllDialogTemplates()) {
    const std::string name = "dialog " + std::to_string(t.id) + " with a footer";
    Seen seen;
    // Both dialogs share one record; this check does not look at it, but RecordingProc needs
    // somewhere to write.
    const auto param = reinterpret_cast<intptr_t>(&seen);
    ui::DialogHandle without = plain.CreateModelessDialog(t.id, RecordingProc, param);
    ui::DialogHandle with = footed.CreateModelessDialog(t.id, RecordingProc, param);
    Check(without != nullptr && with != nullptr, name + " is created");
    if (without == nullptr || with == nullptr)
      continue;
    HWND window = ui::Win32DialogHost::WindowOf(with);
    std::vector<HWND> children = Children(window);
    Check(children.size() == t.controls.size() + 1, name + ": one more control than the template");
    char text[128] = {};
    GetDlgItemTextA(window, ui::kFooterLineId, text, sizeof text);
    Check(text == footer, name + ": the footer control shows the line (saw \"" + text + "\")");
    RECT footerRect{}, plainRect{}, footedRect{};
    GetWindowRect(GetDlgItem(window, ui::kFooterLineId), &footerRect);
    GetWindowRect(ui::Win32DialogHost::WindowOf(without), &plainRect);
    GetWindowRect(window, &footedRect);
    // Heights are compared, not positions, so it does not matter where on the screen the two
    // windows were placed.
    Check(footedRect.bottom - footedRect.top > plainRect.bottom - plainRect.top,
          name + ": the dialog grows to make room for the line");
    bool below = true;
    // Two rectangles overlap when each starts before the other ends, on both axes. The comparisons
    // are strict, so touching edges are fine: a control whose bottom is 100 does not overlap a
    // line whose top is 100. The footer itself is left out, as it would overlap itself.
    for (HWND child : children) {
      RECT r{};
      GetWindowRect(child, &r);
      if (child != GetDlgItem(window, ui::kFooterLineId) && r.bottom > footerRect.top &&
          r.top < footerRect.bottom && r.right > footerRect.left && r.left < footerRect.right)
        below = false;
    }
    Check(below, name + ": no control of the template overlaps the line");
    plain.DestroyDialog(without);
    footed.DestroyDialog(with);
  }
}

}  // namespace

// Takes the address in host order, highest byte first: 0x7F000001 gives 127.0.0.1. The first shift
// needs no mask because the value is unsigned and 32 bits wide.
std::string Dotted(uint32_t hostOrder) {
  return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 0xFF) + "." +
         std::to_string((hostOrder >> 8) & 0xFF) + "." + std::to_string(hostOrder & 0xFF);
}

// One line per address, in the wizard's order.
int PrintAddresses() {
  for (uint32_t address : platform::ListLocalIpv4Addresses())
    std::printf("%s\n", Dotted(address).c_str());
  return 0;
}

// Whether a datagram sent from a socket bound to `text` leaves with that source address.
int PrintDatagramSource(const char* text) {
  Ipv4Address address = 0;
  // The parser returns 0 for success and leaves the address in host order.
  if (ui::ParseIpAddress(text, &address) != 0) {
    std::printf("not an IPv4 address: %s\n", text);
    return 2;
  }
  Socket receiver = Socket::Create(Socket::Type::Datagram);
  Socket sender = Socket::Create(Socket::Type::Datagram);
  // Port 0, since just the address matters here; the system fills in a free port.
  SocketAddress from{platform::kAddressFamilyIpv4, 0, platform::HostToNetwork32(address)};
  // Binding the sender fails when the address is not one of this PC's, which is reported as 2: the
  // question could not be answered.
  if (!receiver.Bind(Loopback(0)) || !sender.Bind(from)) {
    std::printf("cannot bind to %s\n", text);
    return 2;
  }
  // The wait comes before the blocking receive, so a datagram that never arrives ends in a message
  // instead of a hang.
  if (sender.SendTo("source", 6, receiver.LocalAddress()) != 6 || !receiver.WaitReadable(5000)) {
    std::printf("no datagram arrived within 5 s\n");
    return 2;
  }
  char buffer[16];
  SocketAddress seen;
  if (receiver.ReceiveFrom(buffer, sizeof buffer, seen) < 0) {
    std::printf("the datagram could not be read\n");
    return 2;
  }
  const uint32_t source = platform::NetworkToHost32(seen.address);
  std::printf("source %s\n", Dotted(source).c_str());
  // 1 means a datagram arrived from another source, kept apart from 2, where none could be
  // observed.
  return source == address ? 0 : 1;
}

int main(int argc, char** argv) {
  // With arguments no checks run. Networking starts first because both modes need it, and anything
  // unrecognised ends in the usage line with 2.
  if (argc > 1) {
    if (!platform::StartNetworking()) {
      std::printf("Windows Sockets do not start\n");
      return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--addresses") == 0)
      return PrintAddresses();
    if (argc == 3 && std::strcmp(argv[1], "--datagram-source") == 0)
      return PrintDatagramSource(argv[2]);
    std::printf("usage: vrx-win32-checks [--addresses | --datagram-source A.B.C.D]\n");
    return 2;
  }
  // Has to come first: the socket checks, including those that call Winsock directly, work only
  // once it has been started.
  Check(platform::StartNetworking(), "Windows Sockets start");
  CheckThreads();
  CheckDatagrams();
  CheckStream();
  CheckConnectWithoutWaiting();
  CheckManyRefusedAtOnce();
  CheckHostAndImage();
  CheckConsole();
  CheckWindowsTexts();
  // One host serves the two checks below, which destroy the dialogs they create; CheckFooterLine
  // makes its own pair.
  ui::Win32DialogHost host(GetModuleHandleA(nullptr));
  CheckTemplates(host);
  CheckHostOperations(host);
  CheckFooterLine();
  std::printf("%d check(s) failed\n", failures);
  return failures;
}
