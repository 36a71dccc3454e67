#include "app/cli/guards.h"

#include <fstream>

#include "app/model_table.h"
#include "app/version_gate.h"

namespace vrx::app::cli {
namespace {

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos)
    return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// The Digest record keeps at most 127 characters of the password.
constexpr std::size_t kLongestPassword = sizeof(DigestAuthState::password) - 1;

}  // namespace

GuardDecision CheckDevice(const FirmwareImage& image,
                          std::span<const std::string_view> acceptedNames, const DeviceInfo& info,
                          bool skipCurrent, bool force) {
  const std::string_view product = Trimmed(info.productName);
  const std::string_view deviceVersion = info.softwareVersion;
  const std::string_view imageVersion = image.Version();
  if (!force) {
    if (acceptedNames.empty()) {
      return {Verdict::Skip, Reason::GuardModel,
              std::string("the image is for an unknown model (") + image.displayName +
                  "): only --force upgrades with it"};
    }
    bool accepted = false;
    for (std::string_view name : acceptedNames)
      accepted = accepted || name == product;
    if (!accepted) {
      return {Verdict::Skip, Reason::GuardModel,
              "model mismatch: the device is a " + std::string(product) + ", the image is for " +
                  image.displayName + " (--force to upgrade anyway)"};
    }
  }
  if (skipCurrent && deviceVersion == imageVersion)
    return {Verdict::Current, Reason::None, "already runs " + std::string(imageVersion)};
  // The version gate's comparison: three numbers, compared as signed values.
  if (!force && static_cast<int32_t>(VersionValue(deviceVersion)) >
                    static_cast<int32_t>(VersionValue(imageVersion))) {
    return {Verdict::Skip, Reason::GuardVersion,
            "downgrade: the device runs " + std::string(deviceVersion) +
                ", newer than the image's " + std::string(imageVersion) +
                " (--force to downgrade)"};
  }
  return {};
}

std::string RefuseUpgradeRun(bool standIn, bool twoPhase, bool allowStandIn) {
  if (twoPhase) {
    return "this build upgrades in two phases (a transition image first); the command line "
           "does not: use the wizard (vrx-upgrade without arguments)";
  }
  if (standIn && !allowStandIn) {
    return "this build carries the generated stand-in image, test filler, not firmware: "
           "it would break a real device (--allow-stand-in for simulated devices)";
  }
  return {};
}

bool ResolvePassword(const PasswordSources& sources, std::string& password, UsageProblem& problem) {
  password.clear();
  if (!sources.passwordFile.empty()) {
    std::ifstream in(sources.passwordFile, std::ios::binary);
    if (!in) {
      problem = {"cannot read the password file", sources.passwordFile};
      return false;
    }
    std::getline(in, password);
    if (in.bad()) {
      problem = {"cannot read the password file", sources.passwordFile};
      return false;
    }
  } else if (sources.environment != nullptr) {
    password = sources.environment;
  } else if (sources.stdinIsTerminal && sources.prompt) {
    if (!sources.prompt(password))
      password.clear();
  }
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  if (password.size() > kLongestPassword) {
    problem = {"the password is longer than 127 characters",
               !sources.passwordFile.empty()    ? sources.passwordFile
               : sources.environment != nullptr ? "VRX_PASSWORD"
                                                : "the prompt"};
    password.clear();
    return false;
  }
  return true;
}

}  // namespace vrx::app::cli
