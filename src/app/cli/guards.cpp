/*
 * Holds the checks that come before an upgrade and finds the password for it. One function judges
 * the build's image as a whole and answers with a refusal text, another judges a single device's
 * page reading against the image, and the third picks one password source and validates what it
 * yields. They share no state and can be called in any order; each answers through its return
 * value, and the password lookup also fills in the caller's password or problem. The version
 * reader serves only the downgrade check, since the test for a current device compares the version
 * strings as they are.
 */
#include "app/cli/guards.h"

#include <array>
#include <cstdint>

#include "app/cli/text_file.h"
#include "app/model_table.h"
#include "core/text.h"

namespace vrx::app::cli {
namespace {

// The first three numbers of a version.
using VersionNumbers = std::array<uint64_t, 3>;

// A version is comparable when its first three dot-separated parts are decimal numbers,
// whatever follows the third ("3.1.7(GXc)", "3.1.5(NT)"); false for any other.
bool ReadVersion(std::string_view version, VersionNumbers& numbers) {
  std::size_t p = 0;
  for (std::size_t part = 0; part < numbers.size(); ++part) {
    if (part > 0) {
      if (p >= version.size() || version[p] != '.')
        return false;
      ++p;
    }
    const std::size_t first = p;
    uint64_t value = 0;
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the multiplication cannot
    // overflow.
    while (p < version.size() && version[p] >= '0' && version[p] <= '9') {
      // Beyond 18 digits a number is no version this program can order.
      if (p - first >= 18)
        return false;
      value = value * 10 + static_cast<uint64_t>(version[p] - '0');
      ++p;
    }
    if (p == first)
      return false;
    numbers[part] = value;
  }
  return true;
}

// The Digest record keeps at most 127 characters of the password.
constexpr std::size_t kLongestPassword = sizeof(DigestAuthState::password) - 1;

}  // namespace

// The order of the checks decides which reason is given: model first, then current, then version.
// The version strings are compared untrimmed.
GuardDecision CheckDevice(const FirmwareImage& image,
                          std::span<const std::string_view> acceptedNames,
                          const http::PageValues& info, bool skipCurrent, bool force) {
  const std::string_view product = Trimmed(info.productName);
  const std::string_view deviceVersion = info.softwareVersion;
  const std::string_view imageVersion = image.Version();
  if (!force) {
    if (acceptedNames.empty()) {
      return {Verdict::Skip, Reason::GuardModel,
              std::string("the image is for an unknown model (") + image.displayName +
                  "): only --force upgrades with it"};
    }
    if (product.empty()) {
      return {Verdict::Skip, Reason::GuardModel,
              "the device reports no Product Name (--force to upgrade anyway)"};
    }
    // The match is exact and case-sensitive; only the device's name has been trimmed.
    bool accepted = false;
    for (std::string_view name : acceptedNames)
      accepted = accepted || name == product;
    if (!accepted) {
      return {Verdict::Skip, Reason::GuardModel,
              "model mismatch: the device is a " + std::string(product) + ", the image is for " +
                  image.displayName + " (--force to upgrade anyway)"};
    }
  }
  // Stands before the force exit, so a device already running the image is left alone even with
  // force when skipCurrent is set.
  if (skipCurrent && deviceVersion == imageVersion)
    return {Verdict::Current, Reason::None, "already runs " + std::string(imageVersion)};
  if (force)
    return {};
  VersionNumbers device;
  VersionNumbers offered;
  if (!ReadVersion(deviceVersion, device) || !ReadVersion(imageVersion, offered)) {
    return {Verdict::Skip, Reason::GuardVersion,
            "cannot compare the device's version '" + std::string(deviceVersion) + "' with " +
                std::string(imageVersion) + "; --force upgrades anyway"};
  }
  // Arrays compare from the first number on, so 3.1.10 is newer than 3.1.9. Equal numbers pass,
  // even when the text after them differs.
  if (device > offered) {
    return {Verdict::Skip, Reason::GuardVersion,
            "downgrade: the device runs " + std::string(deviceVersion) +
                ", newer than the image's " + std::string(imageVersion) +
                " (--force to downgrade)"};
  }
  return {};
}

// An empty string means the run may proceed. The two-phase refusal comes first and allowStandIn
// does not lift it.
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

// Only the first source present is used: the file, then the environment, then the prompt. An empty
// file line or variable does not fall through to the next one. True can therefore come with an
// empty password; false means problem is filled in.
bool ResolvePassword(const PasswordSources& sources, std::string& password, UsageProblem& problem) {
  password.clear();
  auto tell = [&sources](std::string message, std::string argument) {
    if (sources.tell)
      sources.tell({std::move(message), std::move(argument)});
  };
  const std::string& path = sources.passwordFile;
  std::string origin = path;
  if (!path.empty()) {
    TextFileLines file;
    platform::InputFile::Opened opened = path == "-" ? file.OpenStandardInput() : file.Open(path);
    if (opened == platform::InputFile::Opened::Directory) {
      problem = {"a directory, not a password file", path};
      return false;
    }
    TextFileLines::Next next = opened == platform::InputFile::Opened::Yes
                                   ? file.NextLine(password, kLongestPassword)
                                   : TextFileLines::Next::Unreadable;
    if (next == TextFileLines::Next::Unreadable) {
      problem = {"cannot read the password file", path};
      return false;
    }
    if (next == TextFileLines::Next::TooLong) {
      problem = {"the password is longer than 127 characters", path};
      password.clear();
      return false;
    }
    if (password.empty())
      tell("no password: the first line of the password file is empty", path);
    else if (file.ReadableByOthers())
      tell("warning: other users can read the password file (chmod 600 it)", path);
  } else if (sources.environment != nullptr) {
    origin = "VRX_PASSWORD";
    password = sources.environment;
    if (password.empty())
      tell("no password: VRX_PASSWORD is set but empty", "");
  } else if (sources.stdinIsTerminal && sources.prompt) {
    origin = "the prompt";
    if (!sources.prompt(password))
      password.clear();
  }
  // Drops the carriage return of a CRLF line ending before the length is checked, so it does not
  // count towards the 127 characters here.
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  // The file branch has its own limit while reading; this one catches passwords from the
  // environment and the prompt.
  if (password.size() > kLongestPassword) {
    problem = {"the password is longer than 127 characters", origin};
    password.clear();
    return false;
  }
  // The Digest record holds the password as a C string: a NUL would cut it short unseen.
  if (password.find('\0') != std::string::npos) {
    problem = {"a NUL byte in the password", origin};
    password.clear();
    return false;
  }
  return true;
}

}  // namespace vrx::app::cli
