#pragma once
// A shell function for the tests' namespace scripts: `within LIMIT WHAT CONDITION...` polls the
// condition every 1/20 s, at most LIMIT times; past that it says which wait ("deadline passed:
// WHAT") and returns 1.

namespace vrx::test {

inline constexpr char kShellWithin[] =
    "within() {\n"
    "  limit=$1 what=$2; shift 2; tries=0\n"
    "  until \"$@\"; do\n"
    "    tries=$((tries + 1))\n"
    "    if [ $tries -gt $limit ]; then echo \"deadline passed: $what\" >&2; return 1; fi\n"
    "    sleep 0.05\n"
    "  done\n"
    "}\n";

}  // namespace vrx::test
