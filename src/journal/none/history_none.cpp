// The history of a build without SQLite (the Windows build): there is none to read.
#include "journal/history.h"

namespace vrx::journal {

struct History::Impl {
  std::string path;
};

History::History(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
History::~History() = default;

// Always null with a reason, so a caller gets no History from here and the queries below serve to
// satisfy the linker and the class's contract.
std::unique_ptr<History> History::Open(const std::string&, std::string& error) {
  error = "this build of vrx-upgrade keeps no history";
  return nullptr;
}

bool History::Empty() const {
  return true;
}

const std::string& History::Path() const {
  return impl_->path;
}

bool History::Runs(std::vector<RunEntry>& runs, std::string&) const {
  runs.clear();
  return true;
}

// False with `error` left alone is how the header says that there is no such run, as opposed to a
// failed read.
bool History::Run(std::string_view, RunEntry&, std::string&) const {
  return false;
}

bool History::Devices(std::string_view, std::vector<DeviceEntry>& devices, std::string&) const {
  devices.clear();
  return true;
}

bool History::Timeline(std::string_view, std::vector<TimelineEntry>& timeline, std::string&) const {
  timeline.clear();
  return true;
}

bool History::LastReading(std::string_view, std::string_view, int64_t,
                          std::optional<Reading>& reading, std::string&) const {
  // An empty `reading` with true means the address never reported, so a previous value must not
  // survive the call.
  reading.reset();
  return true;
}

bool History::LastStepId(int64_t& id, std::string&) const {
  id = 0;
  return true;
}

}  // namespace vrx::journal
