#pragma once
// The rule behind DefaultPath, given what it reads: whether the effective user is root, and the
// environment's XDG_STATE_HOME and HOME (nullptr: unset).

#include <string>

namespace vrx::journal {

std::string DefaultPathFor(bool root, const char* xdgStateHome, const char* home);

}  // namespace vrx::journal
