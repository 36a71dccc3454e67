#include "platform/process.h"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/common/exit_hooks.h"

namespace vrx::platform {

std::string ProgramPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path)
    return "";
  return std::string(path, static_cast<std::size_t>(length));
}

void EndProcess() {
  if (RunExitHooksOnce())
    _exit(0);
  for (;;)
    pause();  // another thread is ending the process
}

int RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 256;  // the smallest limit a system is likely to set
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(limit.rlim_cur);
}

std::string ProgramPath(const char* fallback) {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return fallback != nullptr ? fallback : "";
  return std::string(path, static_cast<std::size_t>(length));
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

std::string UserName() {
  const uid_t uid = geteuid();
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    return found->pw_name;
  return std::to_string(uid);  // a user without a name: its number
}

}  // namespace vrx::platform
