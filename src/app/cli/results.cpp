#include "app/cli/results.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/ipv4.h"

namespace vrx::app::cli {
namespace {

// A plain range test on the unsigned byte, so the locale has no say; 0x7f (DEL) and everything
// from 0x80 up count as unprintable.
bool IsPrintable(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

std::string Field(std::string_view name, std::string_view value) {
  return JsonString(name) + ": " + JsonString(value);
}

std::string Number(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A table: a header row and one row per device, columns padded to their widest cell.
std::string Table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows) {
  // Every row needs exactly as many cells as the header, since `row[c]` and `widths[c]` are not
  // range checked. Sizes are in bytes, which match screen columns because the callers replace
  // unprintable bytes first.
  std::vector<std::size_t> widths(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) {
    widths[c] = header[c].size();
    for (const auto& row : rows)
      widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += cells[c];
      // The last column is not padded. With "RESULT" over "upgraded" the width is 8, and the
      // header cell gets 8 - 6 + 2 = 4 spaces.
      if (c + 1 < cells.size())
        text += std::string(widths[c] - cells[c].size() + 2, ' ');
    }
    return text + "\n";
  };
  std::string text = line(header);
  for (const auto& row : rows)
    text += line(row);
  return text;
}

}  // namespace

std::string_view ResultWord(Result result) {
  switch (result) {
    case Result::Upgraded:
      return "upgraded";
    case Result::Current:
      return "current";
    case Result::Failed:
      return "failed";
    case Result::Skipped:
      return "skipped";
    case Result::Ok:
      return "ok";
    case Result::PasswordRequired:
      return "password required";
    case Result::WouldUpgrade:
      return "would upgrade";
  }
  // Reached only by a value outside the enum; the switch has no default, which lets a compiler
  // warn about an enumerator without a word.
  return "failed";
}

std::string_view ReasonCode(Reason reason) {
  switch (reason) {
    case Reason::None:
      return "";
    case Reason::NoAnswer:
      return "no_answer";
    case Reason::Refused:
      return "refused";
    case Reason::NotADevice:
      return "not_a_device";
    case Reason::PasswordRequired:
      return "password_required";
    case Reason::PasswordRefused:
      return "password_refused";
    case Reason::GuardModel:
      return "guard_model";
    case Reason::GuardVersion:
      return "guard_version";
    case Reason::NotFetched:
      return "not_fetched";
    case Reason::TransferIncomplete:
      return "transfer_incomplete";
    case Reason::DeviceError:
      return "device_error";
    case Reason::NoVersion:
      return "no_version";
    case Reason::VersionMismatch:
      return "version_mismatch";
    case Reason::Interrupted:
      return "interrupted";
    case Reason::Halted:
      return "halted";
    case Reason::NotConfirmed:
      return "not_confirmed";
    case Reason::IdentityChanged:
      return "identity_changed";
  }
  return "";
}

std::string Printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    if (!IsPrintable(static_cast<unsigned char>(c)))
      c = '?';
  }
  return shown;
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (IsPrintable(byte)) {
      json += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      json += escaped;
    }
  }
  return json + "\"";
}

std::string Iso8601Utc(int64_t unixMilliseconds) {
  using namespace std::chrono;
  const sys_time<milliseconds> moment{milliseconds(unixMilliseconds)};
  // floor rounds towards the past, where a plain cast would round towards 1970, so the time of day
  // is never negative: -1 ms falls on the day before and gives 1969-12-31T23:59:59.999Z.
  const sys_days day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(moment - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

std::string RunId(int64_t unixMilliseconds, uint32_t random) {
  // The ISO 8601 basic form: no separators but the 'T' and the decimal point.
  std::string moment = Iso8601Utc(unixMilliseconds);
  std::erase(moment, '-');
  std::erase(moment, ':');
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random));
  return moment + suffix;
}

std::string WithRunId(std::string_view line, std::string_view runId) {
  const std::string field = Field("run_id", runId);
  // A value's quotes are escaped, so this text is a key of the object itself. The object's
  // last one counts: finished_at is among its last fields.
  constexpr std::string_view kFinished = ", \"finished_at\": ";
  std::size_t at = line.rfind(kFinished);
  std::string stamped(line);
  if (at != std::string_view::npos)
    return stamped.insert(at + 2, field + ", ");
  std::size_t close = stamped.rfind('}');
  if (close == std::string::npos)
    return stamped;
  return stamped.insert(close, ", " + field);
}

// The fields every device object ends with.
static std::string TrailingFields(const DeviceResult& r) {
  // No separator at either end: the caller writes the ", " before these fields and the closing
  // brace after them.
  return Field("finished_at", r.finishedAt) + ", " + Field("image_version", r.imageVersion) + ", " +
         Field("image_sha256", r.imageSha256);
}

static std::string LeadingFields(const DeviceResult& r) {
  return Field("address", FormatIpv4(r.address)) + ", " + Field("result", ResultWord(r.result)) +
         ", " + Field("reason", ReasonCode(r.reason)) + ", " + Field("message", r.message) + ", " +
         Field("product", r.info.productName) + ", " + Field("mac", r.info.macAddress);
}

std::string UpgradeJsonLine(const DeviceResult& r) {
  return "{" + LeadingFields(r) + ", " + Field("serial", r.info.serialNumber) + ", " +
         Field("hardware_version", r.info.hardwareVersion) + ", " +
         Field("version_before", r.info.softwareVersion) + ", " +
         Field("version_after", r.versionAfter) + ", \"bytes\": " + std::to_string(r.bytes) +
         ", \"transfer_seconds\": " + Number(r.transferSeconds, 3) +
         (r.transferred ? std::string(", \"last_block_acknowledged\": ") +
                              (r.lastBlockAcknowledged ? "true" : "false")
                        : std::string()) +
         ", \"seconds\": " + Number(r.seconds, 3) +
         ", \"halted\": " + (r.halted ? "true" : "false") +
         ", \"after_request\": " + (r.afterRequest ? "true" : "false") +
         (r.identityChecked ? "" : ", \"identity_checked\": false") + ", " + TrailingFields(r) +
         "}\n";
}

namespace {

// The results that get a count, in output order. The summary's `devices` is the number of all
// results, so a result not listed here would be in that total but in no count.
constexpr Result kSummed[] = {Result::Upgraded, Result::Current, Result::WouldUpgrade,
                              Result::Failed, Result::Skipped};

std::size_t CountOf(const std::vector<DeviceResult>& results, Result result) {
  return static_cast<std::size_t>(std::count_if(
      results.begin(), results.end(), [&](const DeviceResult& r) { return r.result == result; }));
}

std::size_t InterruptedCount(const std::vector<DeviceResult>& results) {
  return static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(),
                    [](const DeviceResult& r) { return r.reason == Reason::Interrupted; }));
}

// No waves give an empty text, hence `[]` in the JSON summary.
std::string WaveList(const std::vector<int>& waves, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < waves.size(); ++i)
    text += (i == 0 ? "" : std::string(separator)) + std::to_string(waves[i]);
  return text;
}

}  // namespace

std::string SummaryJsonLine(const RunSummary& summary, const std::vector<DeviceResult>& results) {
  std::string counts;
  for (Result result : kSummed) {
    std::string word(ResultWord(result));
    std::replace(word.begin(), word.end(), ' ', '_');
    counts += (counts.empty() ? "" : ", ") + JsonString(word) + ": " +
              std::to_string(CountOf(results, result));
  }
  return "{\"summary\": {\"devices\": " + std::to_string(results.size()) + ", " + counts +
         ", \"waves\": [" + WaveList(summary.waves, ", ") +
         "], \"dry_run\": " + (summary.dryRun ? "true" : "false") +
         ", \"halted\": " + (summary.halted ? "true" : "false") + ", " +
         Field("halt_reason", summary.haltMessage) +
         ", \"interrupted\": " + std::to_string(InterruptedCount(results)) +
         ", \"waves_run\": " + std::to_string(summary.wavesRun) +
         ", \"failed_after_request\": " + std::to_string(summary.failedAfterRequest) + "}}\n";
}

std::string SummaryText(const RunSummary& summary, const std::vector<DeviceResult>& results) {
  std::string text;
  for (Result result : kSummed) {
    const std::size_t count = CountOf(results, result);
    if (count > 0)
      text += (text.empty() ? "" : ", ") + std::string(ResultWord(result)) + " " +
              std::to_string(count);
  }
  if (text.empty())
    text = "no device";
  if (!summary.waves.empty())
    text += std::string(summary.dryRun ? "; planned waves: " : "; waves: ") +
            WaveList(summary.waves, ", ");
  text += "\n";
  if (summary.halted)
    text += "The run " + summary.haltMessage +
            ". Once the cause is found, run the same command again: the devices already "
            "upgraded end current, the others go on.\n";
  else if (const std::size_t stopped = InterruptedCount(results); stopped > 0)
    text += "The run was interrupted (" + std::to_string(stopped) +
            (stopped == 1 ? " device" : " devices") +
            "). To go on, run the same command again: the devices already upgraded end "
            "current, the others go on.\n";
  if (summary.dryRun && summary.noPassword)
    text +=
        "No password was given: a device that asks for one only for the upgrade request "
        "looks like \"would upgrade\" here and would fail (give it with --password-file or "
        "VRX_PASSWORD).\n";
  return text;
}

std::string StatusJsonLine(const DeviceResult& r) {
  return "{" + LeadingFields(r) + ", " + Field("software_version", r.info.softwareVersion) + ", " +
         Field("hardware_version", r.info.hardwareVersion) + ", " +
         Field("serial", r.info.serialNumber) + ", " + TrailingFields(r) + "}\n";
}

std::string ErrorJsonLine(std::string_view error, std::string_view argument) {
  return "{" + Field("error", error) + ", " + Field("argument", argument) + "}\n";
}

std::string UpgradeTable(const std::vector<DeviceResult>& results) {
  std::vector<std::vector<std::string>> rows;
  for (const DeviceResult& r : results) {
    rows.push_back({FormatIpv4(r.address), std::string(ResultWord(r.result)),
                    Printable(r.info.productName), Printable(r.info.softwareVersion),
                    Printable(r.versionAfter), Number(r.seconds, 1), Printable(r.message)});
  }
  return Table({"ADDRESS", "RESULT", "PRODUCT", "BEFORE", "AFTER", "SECONDS", "MESSAGE"}, rows);
}

std::string StatusTable(const std::vector<DeviceResult>& results) {
  std::vector<std::vector<std::string>> rows;
  for (const DeviceResult& r : results) {
    rows.push_back({FormatIpv4(r.address), std::string(ResultWord(r.result)),
                    Printable(r.info.productName), Printable(r.info.macAddress),
                    Printable(r.info.softwareVersion), Printable(r.info.hardwareVersion),
                    Printable(r.info.serialNumber), Printable(r.message)});
  }
  return Table({"ADDRESS", "RESULT", "PRODUCT", "MAC", "SOFTWARE", "HARDWARE", "SERIAL", "MESSAGE"},
               rows);
}

// Stops at the first device that is not good; no results at all give 0. A skipped device makes an
// upgrade return 1. The halted flags are not looked at, so putting kExitHalted in place is up to
// the caller.
int ExitCodeOf(Command command, const std::vector<DeviceResult>& results) {
  if (command == Command::Scan)
    return 0;
  for (const DeviceResult& r : results) {
    bool good = command == Command::Upgrade
                    ? r.result == Result::Upgraded || r.result == Result::Current ||
                          r.result == Result::WouldUpgrade
                    : r.result == Result::Ok;
    if (!good)
      return 1;
  }
  return 0;
}

}  // namespace vrx::app::cli
