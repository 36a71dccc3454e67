// The journal of a build without SQLite (the Windows build): it keeps no history.
#include "journal/journal.h"

namespace vrx::journal {

struct Journal::Impl {};

bool Available() {
  return false;
}

// Forwards to the overload below, so both give the same refusal.
std::unique_ptr<Journal> Journal::Open(const std::string& path, std::string& error) {
  return Open(path, kBusyTimeoutMs, error);
}

std::unique_ptr<Journal> Journal::Open(const std::string&, int, std::string& error) {
  error = "this build of vrx-upgrade keeps no history";
  return nullptr;
}

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::~Journal() = default;
// Nothing is written, so `synced` is told false at once, on the caller's own thread and before
// this returns. Dropping it silently would leave a caller that waits for its record waiting for
// good.
void Journal::BeginRun(const RunRecord&, Synced synced) {
  if (synced)
    synced(false);
}
void Journal::Append(const StepRecord&, Synced synced) {
  if (synced)
    synced(false);
}
void Journal::EndRun(const RunEnd&, Synced synced) {
  if (synced)
    synced(false);
}
// Nothing can be pending: each Synced was already called inside the call that brought it.
void Journal::Drain() {}
bool Journal::Failed() const {
  return true;
}
std::string Journal::Error() const {
  return "this build of vrx-upgrade keeps no history";
}
Journal::Statistics Journal::Stats() const {
  return {};
}
const std::string& Journal::Path() const {
  // Static, so that the returned reference outlives the call.
  static const std::string kNone;
  return kNone;
}

}  // namespace vrx::journal
