#pragma once
// What the command line checks before it touches a device or the run: the guards that hold a
// device back (model, downgrade, already current) and the refusals of a whole run (a stand-in
// image, a two-phase build), and where the password comes from.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/cli/fleet_options.h"
#include "app/cli/results.h"
#include "core/records.h"
#include "http/status_page.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app::cli {

enum class Verdict { Upgrade, Current, Skip };

struct GuardDecision {
  Verdict verdict = Verdict::Upgrade;
  Reason reason = Reason::None;  // which guard held it back
  std::string message;           // why it is held back
};

// `acceptedNames`: the Product Names of the image's model (none for an unknown model).
GuardDecision CheckDevice(const FirmwareImage& image,
                          std::span<const std::string_view> acceptedNames,
                          const http::PageValues& info, bool skipCurrent, bool force);

// Whether two readings of an address come from the same unit: the engine's comparison.
using upgrade::CompareIdentity;
using upgrade::IdentityComparison;

// Why a whole `upgrade` run must not start, or empty.
std::string RefuseUpgradeRun(bool standIn, bool twoPhase, bool allowStandIn);

struct PasswordSources {
  std::string passwordFile;           // --password-file; empty when not given
  const char* environment = nullptr;  // VRX_PASSWORD, null when unset
  bool stdinIsTerminal = false;
  std::function<bool(std::string&)> prompt;  // asks once with echo off; false on end of input
  // Told once, for stderr, when a source given means no password (an empty first line, an empty
  // VRX_PASSWORD), and when other users can read the password file (it is used all the same).
  std::function<void(const UsageProblem&)> tell;
};

// The password from the first source given: the file's first line (after a UTF-8 byte-order
// mark), the environment, or the prompt on a terminal; none of them gives no password. False
// with `problem` set when the file cannot be read or the password does not fit the Digest
// record (more than 127 bytes, a NUL byte); the file is read no further than that.
bool ResolvePassword(const PasswordSources& sources, std::string& password, UsageProblem& problem);

}  // namespace vrx::app::cli
