#pragma once
// For death tests. GoogleTest drops the assertion results of a death test's child, and the
// wizard's process always ends with exit code 0, so neither tells what happened. Instead the
// child prints, as the process ends, what the user saw, one line each and in order:
//
//   box: <text>                   a message box
//   dialog <id> ended <result>    a modal dialog, with the result it ended with
//   dialog <id> closed            a modeless dialog
//
// and the death test's regex matches those lines, e.g.
//   EXPECT_EXIT(..., ExitedWithCode(0), "dialog 103 ended 1\nbox: Upgrade Failed: User Abort\n")
// An anchored regex ("^...$" over the whole transcript) also proves what did not appear.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "support/scripted_host.h"

namespace vrx::test {

namespace detail {
inline std::atomic<const ui::ScriptedHost*> hostSeenByUser{nullptr};

inline void PrintTranscript() {
  const ui::ScriptedHost* host = hostSeenByUser.load();
  if (host == nullptr)
    return;
  std::string text = "--- what the user saw\n";
  for (const std::string& line : host->Transcript())
    text += line + "\n";
  text += "--- end\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace detail

// Prints `host`'s transcript when the process ends through EndProcess. Call it in the death
// test's child, before the code under test runs; the exit hook is registered once per process,
// so the hook table's eight entries are not used up by a long suite.
inline void PrintWhatTheUserSawAtExit(const ui::ScriptedHost& host) {
  detail::hostSeenByUser.store(&host);
  static std::once_flag registered;
  std::call_once(registered, [] { platform::AddExitHook(detail::PrintTranscript); });
}

}  // namespace vrx::test
