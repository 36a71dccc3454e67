#pragma once
// The command line's words for how a device ended: each upgrade machine's outcome (why, where,
// what was seen) becomes the result, the reason code scripts read and the message a person
// reads. Every text of a device's result is made here, once.

#include <cstdint>
#include <string>

#include "app/cli/fleet_options.h"
#include "app/cli/results.h"
#include "core/records.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app::cli {

// Why the run ended a device before its upgrade request (UpgradeMachine::Withdraw).
enum class Withdrawal {
  Halted,        // the run halted before its wave
  NotConfirmed,  // the plan was not confirmed
  NotAsked,      // no new upgrade request (an output failed while others take the results)
  WouldUpgrade,  // a dry run: it passed every step up to the upgrade request
};

// What the words need beyond the outcome.
struct MessageContext {
  Command command = Command::Upgrade;
  std::string_view user;          // the Digest user name
  Ipv4Address localAddress = 0;   // the PC address the device is reached from
  uint32_t imageSize = 0;         // bytes
  std::string_view imageVersion;  // as the results show it
  int transferTimeoutSeconds = 30;
  int answerIdleLimitMs = 10000;
  int answerTimeLimitMs = 60000;
  // Held, Current: the guards' decision.
  Reason guardReason = Reason::None;
  std::string_view guardMessage;
  // Withdrawn: the halt's message, why no new request goes out, and a dry run's wave.
  std::string_view haltMessage;
  std::string_view notAskedWhy;
  int wave = 0;  // from 0
  int waves = 0;
};

struct RenderedOutcome {
  Result result = Result::Failed;
  Reason reason = Reason::None;
  std::string message;
};

RenderedOutcome RenderOutcome(const upgrade::Outcome& outcome, const upgrade::Seen& seen,
                              const MessageContext& context);

// "1 device", "3 devices".
std::string DeviceCount(int count);
// The halt rule's messages: too many failures after the upgrade request, and a wave with no
// device upgraded.
std::string FailuresHaltText(int counted, int limit);
std::string EmptyWaveHaltText(int wave, int counted, int limit);

}  // namespace vrx::app::cli
