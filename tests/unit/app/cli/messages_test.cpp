// The command line's words for each way a device's upgrade ends: every result, reason code and
// message, pinned once.

#include "app/cli/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/system_texts.h"
#include "support/named_case.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;
using upgrade::Ending;
using upgrade::Hint;
using upgrade::Outcome;
using upgrade::Seen;
using Stage = upgrade::UpgradeStage;

// One row of the table: what goes into RenderOutcome and what must come out. The outcome, together
// with a Seen and a MessageContext that adjust may change, is the input; result, reason and
// message are the three parts of the answer that TheOutcome compares.
struct MessageCase {
  const char* name;
  // Ending, stage and, in some rows, a third number. For Ending::Withdrawn that number is a
  // Withdrawal cast to int, and it alone tells the halted, not confirmed and would-upgrade rows
  // apart, as these share the stage ReadyToAsk.
  Outcome outcome;
  // Does not follow from the ending alone: Ending::PasswordRequired at Stage::Querying is Failed
  // for an upgrade but PasswordRequired for a status.
  Result result;
  Reason reason;
  // The whole text, compared exactly; an empty one means that nothing may be said. It is a
  // std::string because the NotFetched row joins in platform::FirewallHint's text at run time.
  std::string message;
  // Sets what the row needs beyond a default Seen and BaseContext. It is empty by default, so a
  // row whose message needs nothing more leaves it out.
  std::function<void(Seen&, MessageContext&)> adjust = {};
};

// The context of every row: user admin, PC 10.0.0.254, a 1536-byte image 3.1.5, --transfer-
// timeout 30, answer limits 10 s and 1.5 s.
MessageContext BaseContext() {
  // Returned by value, so a row's adjust changes its own copy. Fields not set here, such as
  // guardMessage, haltMessage and notAskedWhy, keep their defaults until a row fills them in.
  MessageContext context;
  // The password rows for Status and Scan replace this, because the command decides whether a
  // password problem counts as a failure.
  context.command = Command::Upgrade;
  context.user = "admin";
  context.localAddress = 0x0A0000FEu;
  // The total in "1024 of 1536 bytes acknowledged"; the 1024 comes from Seen::bytes.
  context.imageSize = 1536;
  context.imageVersion = "3.1.5";
  context.transferTimeoutSeconds = 30;
  context.answerIdleLimitMs = 10000;
  // Limits are held in milliseconds and told in seconds: 1500 must read "1.5 s" in the CutOff row,
  // while 10000 must read "10 s", without a decimal, in the TooSlow row.
  context.answerTimeLimitMs = 1500;
  return context;
}

// Many rows share an ending and differ in the stage, since the same event means something else
// before and after the upgrade request. NoAnswer, for example, has three texts: for the first
// query, for the second reading before the request and for the check after the restart. A new
// stage-dependent wording needs a row of its own here.
const MessageCase kCases[] = {
    {"ReadOk", {Ending::Read, Stage::Querying}, Result::Ok, Reason::None, ""},
    {"Upgraded",
     {Ending::Upgraded, Stage::Verifying},
     Result::Upgraded,
     Reason::None,
     "",
     [](Seen& s, MessageContext&) {
       s.transferred = true;
       // The only difference from the next row. Without this acknowledgement the result is still
       // Upgraded, but the message must say that the last block was not acknowledged.
       s.lastBlockAcknowledged = true;
     }},
    {"UpgradedWithoutTheLastAck",
     {Ending::Upgraded, Stage::Verifying},
     Result::Upgraded,
     Reason::None,
     "the device did not acknowledge the last block; it reports the image's version",
     [](Seen& s, MessageContext&) { s.transferred = true; }},
    {"CurrentByTheGuard",
     {Ending::Current, Stage::Querying, 0},
     Result::Current,
     Reason::None,
     "already runs 3.1.5",
     [](Seen&, MessageContext& c) { c.guardMessage = "already runs 3.1.5"; }},
    {"HeldByTheGuard",
     {Ending::Held, Stage::Rechecking, 0},
     Result::Skipped,
     Reason::GuardModel,
     "not a VRX-0712",
     [](Seen&, MessageContext& c) {
       // The guard's reason becomes the row's reason unchanged. The CurrentByTheGuard row leaves
       // it at its default and expects Reason::None.
       c.guardReason = Reason::GuardModel;
       c.guardMessage = "not a VRX-0712";
     }},
    {"WithdrawnByTheHalt",
     {Ending::Withdrawn, Stage::ReadyToAsk, static_cast<int>(Withdrawal::Halted)},
     Result::Skipped,
     Reason::Halted,
     "halted: 2 devices failed after the upgrade request",
     [](Seen&, MessageContext& c) {
       // Passed through word for word. The same ending and stage with Withdrawal::NotConfirmed
       // gives a fixed text instead and needs no adjust.
       c.haltMessage = "halted: 2 devices failed after the upgrade request";
     }},
    {"WithdrawnNotConfirmed",
     {Ending::Withdrawn, Stage::ReadyToAsk, static_cast<int>(Withdrawal::NotConfirmed)},
     Result::Skipped,
     Reason::NotConfirmed,
     "not confirmed: no device was asked to upgrade"},
    {"WithdrawnNotAsked",
     {Ending::Withdrawn, Stage::Waiting, static_cast<int>(Withdrawal::NotAsked)},
     Result::Failed,
     Reason::Interrupted,
     "not asked to upgrade: the results could not be written",
     [](Seen&, MessageContext& c) { c.notAskedWhy = "the results could not be written"; }},
    {"WouldUpgrade",
     {Ending::Withdrawn, Stage::ReadyToAsk, static_cast<int>(Withdrawal::WouldUpgrade)},
     Result::WouldUpgrade,
     Reason::None,
     "would upgrade from 3.0.2 to 3.1.5 in wave 2 of 3",
     [](Seen& s, MessageContext& c) {
       // The version to upgrade from is the one read from the device; the one to upgrade to is the
       // context's imageVersion.
       s.reading.softwareVersion = "3.0.2";
       // Counted from 0, but told from 1: wave 1 of 3 waves reads "in wave 2 of 3".
       c.wave = 1;
       c.waves = 3;
     }},
    {"NoRoute",
     {Ending::NoRoute, Stage::Querying},
     Result::Failed,
     Reason::NoAnswer,
     "no route from this PC to the device (give --local-address)"},
    {"NoConnection",
     {Ending::NoConnection, Stage::Querying},
     Result::Failed,
     Reason::NoAnswer,
     "no answer (nothing at this address, or a firewall drops the connection)"},
    {"Refused",
     {Ending::Refused, Stage::Querying},
     Result::Failed,
     Reason::Refused,
     "connection refused (is this a VRX device?)"},
    {"NoDescriptor",
     {Ending::NoDescriptor, Stage::Querying},
     Result::Failed,
     Reason::NoAnswer,
     "cannot open a connection: this program holds as many open files as it may (EMFILE; see "
     "ulimit -n)"},
    {"LocalFailure",
     {Ending::LocalFailure, Stage::Querying},
     Result::Failed,
     Reason::NoAnswer,
     "cannot open a connection from 10.0.0.254 (is --local-address one of this PC's addresses?)"},
    {"NoLocalPort",
     {Ending::NoLocalPort, Stage::Querying},
     Result::Failed,
     Reason::NoAnswer,
     "cannot open a connection from 10.0.0.254 (is --local-address one of this PC's addresses?)"},
    {"NoAnswerToTheQuery",
     {Ending::NoAnswer, Stage::Querying},
     Result::Failed,
     Reason::NoAnswer,
     "no answer from the device (possible causes: it is off or restarting; the address is wrong; "
     "a firewall blocks TCP port 80)"},
    {"NoAnswerToTheReRead",
     {Ending::NoAnswer, Stage::Rechecking},
     Result::Failed,
     Reason::NoAnswer,
     "no answer from the device when its status page was read again before the upgrade request "
     "(possible causes: it is off or restarting; a firewall blocks TCP port 80)"},
    {"NoAnswerAfterTheRestart",
     {Ending::NoAnswer, Stage::Verifying},
     Result::Failed,
     Reason::NoAnswer,
     "no answer after the restart (possible causes: it is still writing the image; it came back "
     "on another address; it failed to restart)"},
    {"NotADevice",
     {Ending::NotADevice, Stage::Querying},
     Result::Failed,
     Reason::NotADevice,
     "not a VRX device: HTTP 404",
     [](Seen& s, MessageContext&) { s.notADevice = "HTTP 404"; }},
    {"NotADeviceAfterTheRestart",
     {Ending::NotADevice, Stage::Verifying},
     Result::Failed,
     Reason::NotADevice,
     "after the restart the address answers, but not as a VRX device: HTTP 404",
     [](Seen& s, MessageContext&) { s.notADevice = "HTTP 404"; }},
    {"PasswordRequiredForAnUpgrade",
     {Ending::PasswordRequired, Stage::Querying},
     Result::Failed,
     Reason::PasswordRequired,
     "the device asks for a password: give it with --password-file or VRX_PASSWORD"},
    {"PasswordRequiredForAStatus",
     {Ending::PasswordRequired, Stage::Querying},
     Result::PasswordRequired,
     Reason::PasswordRequired,
     "the device asks for a password: give it with --password-file or VRX_PASSWORD",
     [](Seen&, MessageContext& c) { c.command = Command::Status; }},
    {"PasswordRequiredForTheRequest",
     {Ending::PasswordRequired, Stage::AwaitingFetch},
     Result::Failed,
     Reason::PasswordRequired,
     "the device asks for a password for the upgrade request: give it with --password-file or "
     "VRX_PASSWORD"},
    {"PasswordRefusedForAStatus",
     {Ending::PasswordRefused, Stage::Querying},
     Result::Failed,
     Reason::PasswordRefused,
     "wrong password: the device refused user 'admin' and its password",
     [](Seen&, MessageContext& c) { c.command = Command::Status; }},
    {"PasswordRefusedForAScan",
     {Ending::PasswordRefused, Stage::Querying},
     Result::PasswordRequired,
     Reason::PasswordRefused,
     "wrong password: the device refused user 'admin' and its password",
     [](Seen&, MessageContext& c) { c.command = Command::Scan; }},
    {"PasswordRefusedForTheRequest",
     {Ending::PasswordRefused, Stage::AwaitingFetch},
     Result::Failed,
     Reason::PasswordRefused,
     "the device refused the upgrade request (its password changed?)"},
    {"NotFetchedWithTheHintsMet",
     {Ending::NotFetched, Stage::AwaitingFetch},
     Result::Failed,
     Reason::NotFetched,
     "the device did not fetch the image (possible causes: the device did not answer the upgrade "
     "request; a read request for its file came from 10.0.0.99, not from the device's address; "
     "it is busy (for example in a call) and fetches only when idle; " +
         platform::FirewallHint(1069) +  // the platform's own words, pinned with it
         "; it cannot reach 10.0.0.254 (the wrong PC address? see --local-address))",
     [](Seen& s, MessageContext&) {
       // Must be the same port as the one given to platform::FirewallHint in the expected message
       // above, or the two texts differ.
       s.port = 1069;
       // The expected message names these hints first, in this order, and then the general causes.
       // The second hint's number is the address the stray request came from: 0A 00 00 63 is
       // 10.0.0.99.
       s.hints = {{Hint::Kind::RequestUnanswered, 0},
                  {Hint::Kind::RequestFromElsewhere, 0x0A000063u}};
     }},
    {"TransferIncomplete",
     {Ending::TransferIncomplete, Stage::Transferring},
     Result::Failed,
     Reason::TransferIncomplete,
     "the transfer did not complete: 1024 of 1536 bytes acknowledged (possible causes: the device "
     "stopped acknowledging for 30 s; a firewall on this PC blocks UDP; a lossy network)",
     [](Seen& s, MessageContext&) { s.bytes = 1024; }},
    {"LastBlockUnconfirmed",
     {Ending::TransferIncomplete, Stage::Transferring},
     Result::Failed,
     Reason::TransferIncomplete,
     "the transfer did not complete: 1024 of 1536 bytes acknowledged (possible causes: the device "
     "did not acknowledge the last block, and its version after the restart cannot tell whether "
     "it took the image)",
     [](Seen& s, MessageContext&) {
       s.bytes = 1024;
       // Replaces the list of causes. With the same ending, stage and byte count, the row above
       // blames a 30 s silence, a firewall or a lossy network; here only the unacknowledged last
       // block is named.
       s.lastBlockUnconfirmed = true;
     }},
    {"DeviceError",
     {Ending::DeviceError, Stage::Transferring},
     Result::Failed,
     Reason::DeviceError,
     "the device stopped the transfer: disk full (TFTP error 3)",
     [](Seen& s, MessageContext&) { s.deviceText = "disk full (TFTP error 3)"; }},
    {"TooSlow",
     {Ending::AnsweredTooSlowly, Stage::Verifying},
     Result::Failed,
     Reason::NoAnswer,
     "the device answers too slowly (nothing for 10 s)"},
    {"CutOff",
     {Ending::AnswerCutOff, Stage::Verifying},
     Result::Failed,
     Reason::NoVersion,
     "the device answers, but the answer was cut off after 1.5 s"},
    {"NoVersion",
     {Ending::NoVersion, Stage::Verifying},
     Result::Failed,
     Reason::NoVersion,
     "the device answers but its page shows no software version"},
    {"VersionMismatch",
     {Ending::VersionMismatch, Stage::Verifying},
     Result::Failed,
     Reason::VersionMismatch,
     "version not matching: the device reports 3.0.2, the image is 3.1.5 (possible causes: the "
     "device refused the image)",
     [](Seen& s, MessageContext&) { s.versionAfter = "3.0.2"; }},
    {"AnotherUnitBeforeTheRequest",
     {Ending::IdentityChanged, Stage::Rechecking},
     Result::Skipped,
     Reason::IdentityChanged,
     "another unit answers at this address now (MAC 00:0b:82:00:00:01 at the query, "
     "00:0b:82:00:00:77 now)",
     [](Seen& s, MessageContext&) {
       // The unit changed before any upgrade request was sent, so the device is Skipped rather
       // than Failed. The two addresses differ only in the last byte, and their order in the text
       // shows which was seen first.
       s.macBefore = "00:0b:82:00:00:01";
       s.macNow = "00:0b:82:00:00:77";
     }},
    {"AnotherUnitAfterTheRestart",
     {Ending::IdentityChanged, Stage::Verifying},
     Result::Failed,
     Reason::IdentityChanged,
     "another unit answers at this address after the restart (MAC 00:0b:82:00:00:01 before, "
     "00:0b:82:00:00:77 now): this device's state is unknown",
     [](Seen& s, MessageContext&) {
       // The same two addresses as in the row before, but seen at Stage::Verifying: the result
       // becomes Failed, and the text adds that the device's state is unknown.
       s.macBefore = "00:0b:82:00:00:01";
       s.macNow = "00:0b:82:00:00:77";
     }},
    {"StoppedAfterTheTransfer",
     {Ending::Stopped, Stage::Restarting},
     Result::Failed,
     Reason::Interrupted,
     "interrupted after the transfer: the device has the image, its version was not checked"},
    {"StoppedWhileVerifying",
     {Ending::Stopped, Stage::Verifying},
     Result::Failed,
     Reason::Interrupted,
     "interrupted after the transfer: the device has the image, its version was not checked"},
    {"StoppedBeforeTheFetch",
     {Ending::Stopped, Stage::AwaitingFetch},
     Result::Failed,
     Reason::Interrupted,
     "interrupted before the device fetched the image"},
    {"StoppedBeforeTheRequest",
     {Ending::Stopped, Stage::Rechecking},
     Result::Failed,
     Reason::Interrupted,
     "interrupted"},
    {"Cancelled",
     {Ending::Cancelled, Stage::Transferring},
     Result::Failed,
     Reason::Interrupted,
     "interrupted"},
};

// Has no state of its own; it only hands a MessageCase to the test body.
class MessageOf : public testing::TestWithParam<MessageCase> {};

// Runs once per row, so a wrong wording fails under its own row and does not hide the others.
TEST_P(MessageOf, TheOutcome) {
  const MessageCase& c = GetParam();
  // Seen and context are made anew for each row, so nothing one row sets can reach another. The
  // adjust below must run before RenderOutcome, which gets both.
  Seen seen;
  MessageContext context = BaseContext();
  // Calling an empty std::function throws std::bad_function_call, and rows without an adjust have
  // an empty one.
  if (c.adjust)
    c.adjust(seen, context);
  const RenderedOutcome rendered = RenderOutcome(c.outcome, seen, context);
  // Compared as words, so that a mismatch is reported in the command line's own terms and not as
  // bare enum values; the reason below is treated alike.
  EXPECT_EQ(ResultWord(rendered.result), ResultWord(c.result));
  EXPECT_EQ(ReasonCode(rendered.reason), ReasonCode(c.reason));
  EXPECT_EQ(rendered.message, c.message);
}

// googletest wants parameter names that are unique within the suite and made of letters, digits
// and underscores, so a new row needs such a name too.
INSTANTIATE_TEST_SUITE_P(Table, MessageOf, testing::ValuesIn(kCases), test::RowName());

// These texts come from functions of their own, not from RenderOutcome; the table above only
// checks that a finished halt message passes through.
TEST(HaltTexts, NameTheCountsAndTheWave) {
  // The failures come first, then the limit: 2 and 1 give "2 devices failed" and "the limit is 1".
  EXPECT_EQ(FailuresHaltText(2, 1),
            "halted: 2 devices failed after the upgrade request (the limit "
            "is 1)");
  // The wave is told counted from 1, and a single failure takes the singular, "1 device", where
  // the text above has "2 devices". A limit of 0 is still printed.
  EXPECT_EQ(EmptyWaveHaltText(0, 1, 0),
            "halted: no device of wave 1 was upgraded (1 device failed after the upgrade request, "
            "the limit is 0)");
}

}  // namespace
}  // namespace vrx::app::cli
