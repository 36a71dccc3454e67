/*
 * Turns the way a device's upgrade ended into what the user reads: a result, a reason and a
 * message. RenderOutcome takes the engine's ending and stage, the facts gathered on the way (Seen)
 * and the run's settings (MessageContext). Endings that can come at several stages are worded by
 * stage, since silence before the request means something else than silence after the restart.
 * Withdrawn words the devices that the run itself held back, and small helpers build the lists of
 * causes. The functions keep no state of their own.
 */
#include "app/cli/messages.h"

#include <cstdio>
#include <vector>

#include "core/ipv4.h"
#include "platform/system_texts.h"

namespace vrx::app::cli {
namespace {

using upgrade::Ending;
using upgrade::Hint;
using upgrade::UpgradeStage;

// Two hints "a" and "b" turn "x" into "x (possible causes: a; b)"; without hints no empty brackets
// are added.
std::string WithHints(std::string message, const std::vector<std::string>& hints) {
  if (hints.empty())
    return message;
  message += " (possible causes: ";
  for (std::size_t i = 0; i < hints.size(); ++i)
    message += (i == 0 ? "" : "; ") + hints[i];
  return message + ")";
}

// 10000 -> "10 s", 1500 -> "1.5 s".
std::string SecondsText(int milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", milliseconds % 1000);
    std::string digits = fraction;
    // 1050 ms gives ".050", cut to ".05", so the text is "1.05 s". The remainder is not zero here,
    // so a digit other than 0 is always found and the point never stands alone.
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  return text + " s";
}

std::string HintText(const Hint& hint) {
  switch (hint.kind) {
    case Hint::Kind::RequestUnanswered:
      return "the device did not answer the upgrade request";
    case Hint::Kind::RequestFromElsewhere:
      return "a read request for its file came from " + FormatIpv4(hint.from) +
             ", not from the device's address";
  }
  // Reached only by a kind outside the cases above.
  return "";
}

// The hint names the device's own web port, whatever port a test's device listens on.
std::string FirewallBlocksTheWebPort() {
  return "a firewall blocks TCP port " + std::to_string(upgrade::kDeviceWebPort);
}

std::string CannotConnectFrom(Ipv4Address localAddress) {
  return "cannot open a connection from " + FormatIpv4(localAddress) +
         " (is --local-address one of this PC's addresses?)";
}

std::string TransferIncompleteText(const upgrade::Seen& seen, const MessageContext& context) {
  const std::string acknowledged = "the transfer did not complete: " + std::to_string(seen.bytes) +
                                   " of " + std::to_string(context.imageSize) +
                                   " bytes acknowledged";
  // This case gets a cause of its own: the version read after the restart could not settle whether
  // the image was taken, so the general causes of a stalled transfer are not offered.
  if (seen.lastBlockUnconfirmed)
    return WithHints(acknowledged,
                     {"the device did not acknowledge the last block, and its version after the "
                      "restart cannot tell whether it took the image"});
  return WithHints(acknowledged, {"the device stopped acknowledging for " +
                                      std::to_string(context.transferTimeoutSeconds) + " s",
                                  "a firewall on this PC blocks UDP", "a lossy network"});
}

RenderedOutcome Withdrawn(Withdrawal why, const upgrade::Seen& seen,
                          const MessageContext& context) {
  switch (why) {
    case Withdrawal::Halted:
      return {Result::Skipped, Reason::Halted, std::string(context.haltMessage)};
    case Withdrawal::NotConfirmed:
      return {Result::Skipped, Reason::NotConfirmed,
              "not confirmed: no device was asked to upgrade"};
    // Counts as failed, while the halted and the unconfirmed devices are skipped; the caller
    // supplies why it was not asked.
    case Withdrawal::NotAsked:
      return {Result::Failed, Reason::Interrupted,
              "not asked to upgrade: " + std::string(context.notAskedWhy)};
    case Withdrawal::WouldUpgrade:
      // Waves count from 0 inside and from 1 in texts: wave 0 of 3 reads "wave 1 of 3".
      return {Result::WouldUpgrade, Reason::None,
              "would upgrade from " + seen.reading.softwareVersion + " to " +
                  std::string(context.imageVersion) + " in wave " +
                  std::to_string(context.wave + 1) + " of " + std::to_string(context.waves)};
  }
  return {};
}

}  // namespace

std::string DeviceCount(int count) {
  return std::to_string(count) + (count == 1 ? " device" : " devices");
}

std::string FailuresHaltText(int counted, int limit) {
  return "halted: " + DeviceCount(counted) + " failed after the upgrade request (the limit is " +
         std::to_string(limit) + ")";
}

// Takes the wave counted from 0, as the context does, and adds the 1 itself; a caller that passes
// the shown number would name the wrong wave.
std::string EmptyWaveHaltText(int wave, int counted, int limit) {
  return "halted: no device of wave " + std::to_string(wave + 1) + " was upgraded (" +
         DeviceCount(counted) + " failed after the upgrade request, the limit is " +
         std::to_string(limit) + ")";
}

RenderedOutcome RenderOutcome(const upgrade::Outcome& outcome, const upgrade::Seen& seen,
                              const MessageContext& context) {
  const UpgradeStage stage = outcome.stage;
  // Means the verifying stage alone. Waiting for the restart is a stage of its own, which the
  // Stopped case has to test beside it.
  const bool afterRestart = stage == UpgradeStage::Verifying;
  const bool atTheRequest =
      stage == UpgradeStage::AwaitingFetch || stage == UpgradeStage::Transferring;
  switch (outcome.ending) {
    case Ending::None:
    case Ending::Read:
      return {Result::Ok, Reason::None, ""};
    case Ending::Upgraded:
      // The image's version on the device is what counts as success; a missing last
      // acknowledgement is only mentioned, and only if there was a transfer in this run.
      return {Result::Upgraded, Reason::None,
              seen.transferred && !seen.lastBlockAcknowledged
                  ? "the device did not acknowledge the last block; it reports the image's "
                    "version"
                  : ""};
    case Ending::Current:
      return {Result::Current, Reason::None, std::string(context.guardMessage)};
    // Only a held device carries the guard's reason. One that is current shows the guard's message
    // with Reason::None, as nothing is wrong with it.
    case Ending::Held:
      return {Result::Skipped, context.guardReason, std::string(context.guardMessage)};
    case Ending::Withdrawn:
      // For this ending the outcome's code holds a Withdrawal value, so whoever withdraws a device
      // must store one there; a number outside the enum would give an empty outcome.
      return Withdrawn(static_cast<Withdrawal>(outcome.code), seen, context);
    case Ending::NoRoute:
      return {Result::Failed, Reason::NoAnswer,
              "no route from this PC to the device (give --local-address)"};
    case Ending::NoConnection:
      return {Result::Failed, Reason::NoAnswer,
              "no answer (nothing at this address, or a firewall drops the connection)"};
    case Ending::Refused:
      return {Result::Failed, Reason::Refused, "connection refused (is this a VRX device?)"};
    case Ending::NoDescriptor:
      return {Result::Failed, Reason::NoAnswer,
              "cannot open a connection: this program holds as many open files as it may "
              "(EMFILE; see ulimit -n)"};
    case Ending::LocalFailure:
    case Ending::NoLocalPort:
      return {Result::Failed, Reason::NoAnswer, CannotConnectFrom(context.localAddress)};
    case Ending::NoAnswer:
      // The stage picks the causes: a reread before the request, the check after the restart, and
      // last the plain text for the other stages.
      if (stage == UpgradeStage::Rechecking)
        return {Result::Failed, Reason::NoAnswer,
                WithHints("no answer from the device when its status page was read again "
                          "before the upgrade request",
                          {"it is off or restarting", FirewallBlocksTheWebPort()})};
      if (afterRestart)
        return {Result::Failed, Reason::NoAnswer,
                WithHints("no answer after the restart",
                          {"it is still writing the image", "it came back on another address",
                           "it failed to restart"})};
      return {
          Result::Failed, Reason::NoAnswer,
          WithHints("no answer from the device", {"it is off or restarting", "the address is wrong",
                                                  FirewallBlocksTheWebPort()})};
    case Ending::NotADevice:
      if (afterRestart)
        return {
            Result::Failed, Reason::NotADevice,
            "after the restart the address answers, but not as a VRX device: " + seen.notADevice};
      return {Result::Failed, Reason::NotADevice, "not a VRX device: " + seen.notADevice};
    case Ending::PasswordRequired:
      if (atTheRequest)
        return {Result::Failed, Reason::PasswordRequired,
                "the device asks for a password for the upgrade request: give it with "
                "--password-file or VRX_PASSWORD"};
      // For an upgrade a device that cannot be read is a failure; for status and scan the need for
      // a password is itself the result.
      return {context.command == Command::Upgrade ? Result::Failed : Result::PasswordRequired,
              Reason::PasswordRequired,
              "the device asks for a password: give it with --password-file or VRX_PASSWORD"};
    case Ending::PasswordRefused:
      if (atTheRequest)
        return {Result::Failed, Reason::PasswordRefused,
                "the device refused the upgrade request (its password changed?)"};
      // A scan lists the device all the same; status and upgrade could not read it.
      return {context.command == Command::Scan ? Result::PasswordRequired : Result::Failed,
              Reason::PasswordRefused,
              "wrong password: the device refused user '" + std::string(context.user) +
                  "' and its password"};
    case Ending::ListenerFailed:
      return {Result::Failed, Reason::NotFetched,
              "the TFTP server could not expect the device's file"};
    case Ending::NotFetched: {
      // What was seen on this run comes first, and the general causes follow, so the likeliest
      // explanation leads the list.
      std::vector<std::string> hints;
      for (const Hint& hint : seen.hints)
        hints.push_back(HintText(hint));
      hints.push_back("it is busy (for example in a call) and fetches only when idle");
      hints.push_back(platform::FirewallHint(seen.port));
      hints.push_back("it cannot reach " + FormatIpv4(context.localAddress) +
                      " (the wrong PC address? see --local-address)");
      return {Result::Failed, Reason::NotFetched,
              WithHints("the device did not fetch the image", hints)};
    }
    case Ending::TransferIncomplete:
      return {Result::Failed, Reason::TransferIncomplete, TransferIncompleteText(seen, context)};
    case Ending::DeviceError:
      return {Result::Failed, Reason::DeviceError,
              "the device stopped the transfer: " + seen.deviceText};
    case Ending::AnsweredTooSlowly:
      return {Result::Failed, Reason::NoAnswer,
              "the device answers too slowly (nothing for " +
                  SecondsText(context.answerIdleLimitMs) + ")"};
    // Something did arrive, so the reason is NoVersion, not the NoAnswer of the case above, and
    // the limit named is the one for the whole answer rather than for a pause in it.
    case Ending::AnswerCutOff:
      return {Result::Failed, Reason::NoVersion,
              "the device answers, but the answer was cut off after " +
                  SecondsText(context.answerTimeLimitMs)};
    case Ending::NoVersion:
      return {Result::Failed, Reason::NoVersion,
              "the device answers but its page shows no software version"};
    case Ending::VersionMismatch:
      return {Result::Failed, Reason::VersionMismatch,
              WithHints("version not matching: the device reports " + seen.versionAfter +
                            ", the image is " + std::string(context.imageVersion),
                        {"the device refused the image"})};
    case Ending::IdentityChanged:
      // After the restart this is a failure, because the device that was sent the image can no
      // longer be checked. Before it the device is merely skipped.
      if (afterRestart)
        return {Result::Failed, Reason::IdentityChanged,
                "another unit answers at this address after the restart (MAC " + seen.macBefore +
                    " before, " + seen.macNow + " now): this device's state is unknown"};
      return {Result::Skipped, Reason::IdentityChanged,
              "another unit answers at this address now (MAC " + seen.macBefore +
                  " at the query, " + seen.macNow + " now)"};
    case Ending::Stopped:
      // The text tells how far the device got, which decides what the user must look at: past the
      // transfer it has the image, before the fetch it has nothing. A stop at another stage, such
      // as during the transfer, says only "interrupted".
      if (stage == UpgradeStage::Restarting || afterRestart)
        return {Result::Failed, Reason::Interrupted,
                "interrupted after the transfer: the device has the image, its version was not "
                "checked"};
      if (stage == UpgradeStage::AwaitingFetch)
        return {Result::Failed, Reason::Interrupted,
                "interrupted before the device fetched the image"};
      return {Result::Failed, Reason::Interrupted, "interrupted"};
    case Ending::Cancelled:
      return {Result::Failed, Reason::Interrupted, "interrupted"};
  }
  // No default case above, so that a compiler can report an ending left without a text; this
  // return serves only values outside the enum.
  return {};
}

}  // namespace vrx::app::cli
