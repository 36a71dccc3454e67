// The commands end to end in one process, against a fake device web server on loopback, with
// the console played by the test: what is refused before any device is contacted, where the
// password comes from, and what stdout and stderr receive.

#include "app/cli/fleet_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/clock.h"
#include "support/fake_web_server.h"
#include "support/recording_console.h"
#include "support/run_id.h"
#include "support/temp_file.h"
#include "support/test_header.h"

namespace vrx::app::cli {
namespace {

using test::FakeResponse;
using test::FakeWebServer;
using test::ReceivedRequest;
using testing::HasSubstr;
using testing::Not;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

std::string StatusPage(const std::string& product) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<table>"
         "<tr><td>Product Name:</td><td>" +
         product +
         "</td></tr>"
         "<tr><td>MAC Address:</td><td>00:0E:08:12:34:56</td></tr>"
         "<tr><td>Software Version:</td><td>3.0.2</td></tr>"
         "<tr><td>Hardware Version:</td><td>2.0</td></tr>"
         "<tr><td>Serial Number:</td><td>FM500123</td></tr></table>";
}

const std::string kChallenge =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"vrx\", nonce=\"n0nce\", "
    "qop=\"auth\"\r\n\r\n";

class FleetCommand : public testing::Test {
 protected:
  FleetCommand() {
    image_ = testing_support::MakeImage("vrx0712", std::string("3.1.5\0", 6), 2000);
    setup_.image = EmbeddedImage{image_, "00", false};
    setup_.clock = &platform::SystemClock();
    // High ports: no privileges needed, and the search moves past one in use.
    setup_.tftpFirstPort = 47069;
    // An upgrade's journal: a file of the test's own, never the user's.
    char folder[] = "/tmp/vrx-history-XXXXXX";
    if (mkdtemp(folder) != nullptr)
      historyFolder_ = folder;
    setup_.historyPath = historyFolder_ + "/history.db";
    console_.readSecretLine = [this](std::string& line) {
      ++secretPrompts_;
      line = typedPassword_;
      return true;
    };
    console_.readLine = [this](std::string& line) {
      line = answer_;
      return answerReadable_;
    };
    console_.out = [this](const std::string& text) {
      out_ += text;
      return true;
    };
    console_.err = [this](const std::string& text) { err_ += text; };
    console_.timestamps = false;
  }

  ~FleetCommand() override {
    if (!historyFolder_.empty())
      std::filesystem::remove_all(historyFolder_);
  }

  int Run(FakeWebServer& device, std::vector<const char*> arguments) {
    setup_.devicePort = device.Port();
    bool interrupted = false;
    int code = RunFleetCommand(arguments, setup_, console_, interrupted);
    EXPECT_FALSE(interrupted);
    return code;
  }

  std::vector<uint8_t> image_;
  std::string historyFolder_;
  CommandSetup setup_;
  Console console_;
  std::string typedPassword_;
  int secretPrompts_ = 0;
  std::string answer_;
  bool answerReadable_ = true;  // false: the answer cannot be read (end of input)
  std::string out_;
  std::string err_;
};

TEST_F(FleetCommand, UpgradeWithoutATerminalOrYesIsRefusedBeforeAnyDevice) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1"}), 2);
  EXPECT_EQ(err_,
            "vrx-upgrade: upgrade asks for confirmation, and stdin is not a terminal: add --yes\n");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(device.RequestCount(), 0u);
}

TEST_F(FleetCommand, InJsonModeTheRefusalIsJsonOnStdout) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--json"}), 2);
  EXPECT_EQ(test::WithoutRunId(out_),
            "{\"error\": \"upgrade asks for confirmation, and stdin is not a terminal: add "
            "--yes\", \"argument\": \"upgrade\"}\n");
  // The person watching the script sees it too.
  EXPECT_EQ(err_,
            "vrx-upgrade: upgrade asks for confirmation, and stdin is not a terminal: add --yes\n");
  EXPECT_EQ(device.RequestCount(), 0u);
}

TEST_F(FleetCommand, UsageErrorsNameTheCulpritOnStderrOrAsJson) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  EXPECT_EQ(Run(device, {"status", "127.0.0.1", "--jobs", "0"}), 2);
  EXPECT_EQ(err_, "vrx-upgrade: not a number from 1 to 1024 for --jobs: '0'\n");
  EXPECT_EQ(Run(device, {"status", "127.0.0.300", "--json"}), 2);
  EXPECT_EQ(test::WithoutRunId(out_),
            "{\"error\": \"not an IPv4 address or range\", \"argument\": \"127.0.0.300\"}\n");
  EXPECT_EQ(device.RequestCount(), 0u);
}

TEST_F(FleetCommand, AStandInOrTwoPhaseBuildRefusesToUpgrade) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  setup_.image.standIn = true;
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--yes"}), 2);
  EXPECT_THAT(err_, HasSubstr("stand-in image, test filler, not firmware"));
  err_.clear();
  setup_.image.standIn = false;
  setup_.twoPhase = true;
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--yes"}), 2);
  EXPECT_THAT(err_, HasSubstr("upgrades in two phases"));
  EXPECT_EQ(device.RequestCount(), 0u);
}

// The question comes after the status query, with the plan, and a "no" asks no device.
TEST_F(FleetCommand, OnATerminalUpgradeShowsThePlanAndStopsWithoutYes) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  console_.stdinIsTerminal = true;
  answer_ = "n";
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1"}), 2);
  EXPECT_THAT(err_, HasSubstr("About to upgrade 1 device to VRX-0712 firmware 3.1.5:\n"
                              "  1 x VRX-0712 3.0.2\n"
                              "First wave: 127.0.0.1\n"
                              "Plan: 1 device in 1 wave (1); the run halts at the first failure "
                              "after the upgrade request.\n"
                              "At once: 1 at a time (never more than the failure limit + 1, less "
                              "the failures counted, nor than --jobs 32); estimated duration 35 s "
                              "(35 s a device from its upgrade request to its version check).\n"
                              "Keep them powered until they have restarted. Go ahead? [y/N] "));
  EXPECT_THAT(err_, HasSubstr("vrx-upgrade: not confirmed: no device was asked to upgrade\n"));
  ASSERT_EQ(device.RequestCount(), 1u);
  EXPECT_THAT(device.Requests()[0].bytes, HasSubstr("GET /admin/advanced "));
}

// However the question ends without a yes, the run's end is written: the device's line, then
// the summary line last, on stdout and in --output.
TEST_F(FleetCommand, ARefusedPlanStillEndsWithTheSummaryLine) {
  struct Case {
    const char* answer;
    bool readable;
  };
  for (const Case& c : {Case{"n", true}, Case{"", false}, Case{"maybe", true}}) {
    SCOPED_TRACE(c.answer);
    FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
    console_.stdinIsTerminal = true;
    answer_ = c.answer;
    answerReadable_ = c.readable;
    out_.clear();
    const test::TempFile output;  // empty, and removed afterwards
    EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--json", "--output", output.Path().c_str()}),
              2);
    EXPECT_EQ(device.RequestCount(), 1u);
    std::ifstream in(output.Path());
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& written : {out_, file}) {
      EXPECT_THAT(written, HasSubstr("\"result\": \"skipped\", \"reason\": \"not_confirmed\""));
      EXPECT_THAT(
          test::WithoutRunId(written),
          testing::EndsWith("\"skipped\": 1, \"waves\": [1], \"dry_run\": false, \"halted\": "
                            "false, \"halt_reason\": \"\", \"interrupted\": 0, \"waves_run\": 0, "
                            "\"failed_after_request\": 0}}\n"));
    }
  }
}

TEST_F(FleetCommand, OnATerminalYesGoesAheadAndTheModelGuardHoldsTheDeviceBack) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0730"))});
  console_.stdinIsTerminal = true;
  answer_ = "y";
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--json"}), 1);
  EXPECT_THAT(out_, HasSubstr("\"result\": \"skipped\", \"reason\": \"guard_model\", \"message\": "
                              "\"model mismatch: the device "
                              "is a VRX-0730, the image is for VRX-0712"));
  EXPECT_EQ(device.RequestCount(), 1u);
  // The prompt came once, up front.
  EXPECT_EQ(secretPrompts_, 1);
}

TEST_F(FleetCommand, TheEnvironmentsPasswordAnswersTheChallenge) {
  FakeWebServer device(
      {FakeResponse::Send(kChallenge), FakeResponse::Send(StatusPage("VRX-0712"))});
  console_.passwordVariable = "s3cret";
  console_.stdinIsTerminal = true;
  EXPECT_EQ(Run(device, {"status", "127.0.0.1"}), 0);
  EXPECT_EQ(secretPrompts_, 0);
  ASSERT_EQ(device.RequestCount(), 2u);
  EXPECT_THAT(device.Requests()[1].bytes,
              HasSubstr("Authorization: Digest username=\"admin\",realm=\"vrx\",nonce=\"n0nce\""));
  EXPECT_THAT(out_, HasSubstr("127.0.0.1  ok      VRX-0712  00:0E:08:12:34:56  3.0.2     2.0"));
}

TEST_F(FleetCommand, WithoutAPasswordAChallengeIsPasswordRequiredAndTheStatusRunFails) {
  FakeWebServer device({FakeResponse::Send(kChallenge)});
  EXPECT_EQ(Run(device, {"status", "127.0.0.1", "--json"}), 1);
  EXPECT_THAT(out_, HasSubstr("\"result\": \"password required\", \"reason\": "
                              "\"password_required\", \"message\": \"the device asks "
                              "for a password: give it with --password-file or VRX_PASSWORD\""));
  EXPECT_EQ(device.RequestCount(), 1u);
}

TEST_F(FleetCommand, ARefusedPasswordFailsTheDeviceAfterOneRetry) {
  FakeWebServer device({FakeResponse::Send(kChallenge)});
  console_.passwordVariable = "wrong";
  EXPECT_EQ(Run(device, {"status", "127.0.0.1", "--json", "--user", "root"}), 1);
  EXPECT_THAT(out_, HasSubstr("\"result\": \"failed\", \"reason\": \"password_refused\", "
                              "\"message\": \"wrong password: the device refused user 'root' and "
                              "its password\""));
  // The first request without a nonce, the retry with the new nonce; then no more.
  EXPECT_EQ(device.RequestCount(), 2u);
}

TEST_F(FleetCommand, AnEmptyPasswordVariableIsNoPasswordSaidOnce) {
  FakeWebServer device({FakeResponse::Send(kChallenge)});
  console_.passwordVariable = "";
  console_.stdinIsTerminal = true;
  Run(device, {"status", "127.0.0.1", "--json"});
  EXPECT_EQ(secretPrompts_, 0);
  // No password to answer the challenge with: no second request.
  EXPECT_EQ(device.RequestCount(), 1u);
  constexpr std::string_view kTold = "vrx-upgrade: no password: VRX_PASSWORD is set but empty\n";
  EXPECT_THAT(err_, testing::StartsWith(kTold));
  EXPECT_EQ(err_.find(kTold, 1), std::string::npos) << err_;
}

TEST_F(FleetCommand, TheLocalAddressMustBeOneOfThisPcs) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  // 192.0.2.1 is kept for documentation: no interface of this PC has it.
  EXPECT_EQ(Run(device, {"status", "127.0.0.1", "--local-address", "192.0.2.1"}), 2);
  EXPECT_EQ(err_,
            "vrx-upgrade: not an address of this PC for --local-address (no UDP socket binds to "
            "it): '192.0.2.1'\n");
  EXPECT_EQ(Run(device, {"--json", "status", "127.0.0.1", "--local-address", "192.0.2.1"}), 2);
  EXPECT_EQ(test::WithoutRunId(out_),
            "{\"error\": \"not an address of this PC for --local-address (no UDP socket binds to "
            "it)\", \"argument\": \"192.0.2.1\"}\n");
  EXPECT_EQ(device.RequestCount(), 0u);
  out_.clear();
  EXPECT_EQ(Run(device, {"status", "127.0.0.1", "--local-address", "127.0.0.1"}), 0);
  EXPECT_THAT(out_, HasSubstr("127.0.0.1  ok      VRX-0712"));
  EXPECT_EQ(device.RequestCount(), 1u);
}

TEST_F(FleetCommand, ASilentDeviceFailsWithLikelyCauses) {
  FakeWebServer device({FakeResponse::CloseWithoutAnswer()});
  EXPECT_EQ(Run(device, {"status", "127.0.0.1"}), 1);
  EXPECT_THAT(out_, HasSubstr("failed"));
  EXPECT_THAT(out_, HasSubstr("no answer from the device (possible causes: it is off or "
                              "restarting; the address is wrong; a firewall blocks TCP port 80)"));
}

TEST_F(FleetCommand, AnUnknownOptionIsToldWithItsNearestOneAlsoUnderJson) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  EXPECT_EQ(Run(device, {"status", "127.0.0.1", "--jsn"}), 2);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "vrx-upgrade: unknown option '--jsn' (did you mean '--json'?)\n");
  err_.clear();
  EXPECT_EQ(Run(device, {"--json", "status", "127.0.0.1", "--colour"}), 2);
  EXPECT_EQ(test::WithoutRunId(out_),
            "{\"error\": \"unknown option\", \"argument\": \"--colour\"}\n");
  EXPECT_EQ(err_, "vrx-upgrade: unknown option '--colour' (try 'vrx-upgrade --help')\n");
  EXPECT_EQ(device.RequestCount(), 0u);
}

// Quiet: nothing on the progress console, the results as ever; a warning is still said.
TEST_F(FleetCommand, QuietLeavesOutTheProgressOnly) {
  for (const char* quiet : {"-q", "--quiet"}) {
    FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
    test::RecordingConsole progress(false, 24);
    console_.progress = &progress;
    console_.passwordVariable = "";
    out_.clear();
    err_.clear();
    EXPECT_EQ(Run(device, {"status", quiet, "127.0.0.1"}), 0);
    EXPECT_EQ(progress.Text(), "") << quiet;
    EXPECT_THAT(out_, HasSubstr("127.0.0.1  ok      VRX-0712")) << quiet;
    EXPECT_EQ(err_, "vrx-upgrade: no password: VRX_PASSWORD is set but empty\n") << quiet;
  }
}

TEST_F(FleetCommand, TheProgressGoesToTheConsoleItIsGiven) {
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  test::RecordingConsole progress(false, 24);
  console_.progress = &progress;
  EXPECT_EQ(Run(device, {"status", "127.0.0.1"}), 0);
  EXPECT_THAT(progress.Text(), HasSubstr("127.0.0.1 reading the status page\n127.0.0.1 ok\n"));
  EXPECT_THAT(out_, HasSubstr("127.0.0.1  ok      VRX-0712"));
}

// Another program's view of the journal: what is committed, read through a connection of its own;
// and a write lock it may take and hold.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~OtherConnection() {
    if (db_ != nullptr)
      sqlite3_close(db_);
  }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  bool Execute(const char* sql) {
    return db_ != nullptr && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The rows of `sql`, their columns separated by '|', NULL as "-".
  std::vector<std::string> Rows(const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
      return {"cannot read: " + std::string(db_ != nullptr ? sqlite3_errmsg(db_) : "no file")};
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        row += (c == 0 ? "" : "|") +
               (text == nullptr ? std::string("-") : reinterpret_cast<const char*>(text));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

bool IsUpgradeRequest(const std::string& request) {
  return request.starts_with("GET /admin/upgrade?");
}

// At the moment the device receives its upgrade request, the request's asked record is already
// committed: another connection reads it. The device then asks for a password (none given), which
// ends it at once.
TEST_F(FleetCommand, TheUpgradeRequestLeavesOnlyOnceItsAskedRecordIsOnDisk) {
  std::vector<std::string> seenAtTheRequest;
  FakeWebServer device([&](std::size_t, const std::string& request) {
    if (!IsUpgradeRequest(request))
      return FakeResponse::Send(StatusPage("VRX-0712"));
    OtherConnection other(setup_.historyPath);
    seenAtTheRequest = other.Rows("SELECT step, port FROM steps WHERE device = 0 ORDER BY id");
    return FakeResponse::Send(kChallenge);
  });
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--yes", "--json"}), 1);
  EXPECT_THAT(out_, HasSubstr("\"reason\": \"password_required\""));
  ASSERT_EQ(device.RequestCount(), 3u);
  ASSERT_TRUE(IsUpgradeRequest(device.Requests()[2].bytes));
  // The port the request names (the search moves past one in use).
  const std::string request = device.Requests()[2].bytes;
  const std::size_t portAt = request.find("127.0.0.1:", request.find("tftp://")) + 10;
  const std::string port = request.substr(portAt, request.find('/', portAt) - portAt);
  EXPECT_EQ(seenAtTheRequest,
            (std::vector<std::string>{"queried|-", "verdict|-", "re-read|-", "asked|" + port}));
  // The run's end is kept too, with the exit code.
  OtherConnection other(setup_.historyPath);
  EXPECT_EQ(other.Rows("SELECT outcome, exit_code, dry_run FROM runs"),
            std::vector<std::string>{"completed|1|0"});
}

// A journal that cannot be written (another program holds its lock from the first device's
// re-read on, longer than the busy timeout) is a failed output: the first device's request is
// not sent without its record, the second device is not asked either, the run says why and exits
// 1; what was written before stays.
TEST_F(FleetCommand, AJournalThatCannotBeWrittenSendsNoUpgradeRequest) {
  setup_.historyBusyTimeoutMs = 100;
  test::RecordingConsole progress(false, 24);
  console_.progress = &progress;
  std::unique_ptr<OtherConnection> locker;
  auto respond = [&](std::size_t, const std::string& request) {
    if (request.starts_with("GET /admin/upgrade?"))
      return FakeResponse::Send("HTTP/1.1 200 OK\r\n\r\n");
    return FakeResponse::Send(StatusPage("VRX-0712"));
  };
  FakeWebServer first([&](std::size_t index, const std::string& request) {
    if (index == 1) {  // the re-read before the request: the lock is taken before it is answered
      locker = std::make_unique<OtherConnection>(setup_.historyPath);
      EXPECT_TRUE(locker->Execute("BEGIN IMMEDIATE"));
    }
    return respond(index, request);
  });
  FakeWebServer second(respond, 0x7F000002, first.Port());
  EXPECT_EQ(Run(first, {"upgrade", "127.0.0.1", "127.0.0.2", "--yes", "--json"}), 1);
  ASSERT_NE(locker, nullptr);
  EXPECT_TRUE(locker->Execute("ROLLBACK"));
  for (const ReceivedRequest& request : first.Requests())
    EXPECT_FALSE(IsUpgradeRequest(request.bytes)) << request.bytes;
  EXPECT_EQ(first.RequestCount(), 2u);
  EXPECT_EQ(second.RequestCount(), 1u);  // its status query; never read again, never asked
  const std::string notAsked =
      "\"result\": \"failed\", \"reason\": \"interrupted\", \"message\": \"not asked to upgrade: "
      "the history could not be written (cannot write the history file " +
      setup_.historyPath;
  EXPECT_EQ(Count(out_, notAsked), 2u) << out_;
  EXPECT_THAT(out_, Not(HasSubstr("\"after_request\": true")));
  EXPECT_THAT(progress.Text(),
              HasSubstr("vrx-upgrade: cannot write the history file " + setup_.historyPath +
                        ": database is locked: no new upgrade request; the devices already asked "
                        "finish\n"));
  // What was committed before the lock is kept: both devices' first readings, no end record.
  OtherConnection other(setup_.historyPath);
  EXPECT_EQ(other.Rows("SELECT device, step FROM steps ORDER BY device, id"),
            (std::vector<std::string>{"0|queried", "0|verdict", "1|queried", "1|verdict"}));
  EXPECT_EQ(other.Rows("SELECT outcome FROM runs"), std::vector<std::string>{"-"});
}

// status and scan keep no journal; --no-history neither; a dry run is journaled, marked so.
TEST_F(FleetCommand, OnlyUpgradesAreJournaledAndADryRunIsMarked) {
  struct Case {
    std::vector<const char*> arguments;
    const char* runs;  // the runs' dry_run and outcome; nullptr: no file at all
  };
  const Case cases[] = {
      {{"status", "127.0.0.1"}, nullptr},
      // A dry run, so that the device, which answers one status page only, is not asked.
      {{"upgrade", "127.0.0.1", "--dry-run", "--no-history"}, nullptr},
      {{"upgrade", "127.0.0.1", "--dry-run"}, "1|completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + std::string(" ") + c.arguments.back());
    std::filesystem::remove_all(historyFolder_);
    std::filesystem::create_directory(historyFolder_);
    FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
    Run(device, c.arguments);
    if (c.runs == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(setup_.historyPath));
      continue;
    }
    OtherConnection other(setup_.historyPath);
    EXPECT_EQ(other.Rows("SELECT dry_run, outcome FROM runs"), std::vector<std::string>{c.runs});
    EXPECT_EQ(other.Rows("SELECT step FROM steps ORDER BY id"),
              (std::vector<std::string>{"queried", "verdict", "result"}));
  }
}

// A journal that cannot be opened ends the upgrade before any device, in one line (and the JSON
// error line under --json), exit 2.
TEST_F(FleetCommand, AJournalThatCannotBeOpenedRefusesTheUpgradeBeforeAnyDevice) {
  std::ofstream(setup_.historyPath) << "not a database, but somebody's notes\n";
  FakeWebServer device({FakeResponse::Send(StatusPage("VRX-0712"))});
  EXPECT_EQ(Run(device, {"upgrade", "127.0.0.1", "--yes", "--json"}), 2);
  const std::string line = "cannot use the history file " + setup_.historyPath +
                           ": not a history database (corrupt, or another kind of file)";
  EXPECT_EQ(err_, "vrx-upgrade: " + line + "\n");
  EXPECT_EQ(test::WithoutRunId(out_),
            "{\"error\": \"" + line + "\", \"argument\": \"" + setup_.historyPath + "\"}\n");
  EXPECT_EQ(device.RequestCount(), 0u);
}

}  // namespace
}  // namespace vrx::app::cli
