#!/usr/bin/env bash
# Times the firmware transfer through the real vrx-upgrade (terminal UI, in tmux) against dnsmasq
# serving the same image, both to vrx-devsim's TFTP client, in a private network namespace.
# Usage (root): bench/transfer_vs_dnsmasq.sh [pairs]   (default 11)
# Build directory $BUILD (default build/bench), build type $BUILD_TYPE (default Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
# Configured every time (it is quick): a build directory left from a configuration without the
# benchmarks gets them. The tests stay off; the benchmark does not need them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVRX_BUILD_TESTS=OFF \
  -DVRX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target transfer_vs_dnsmasq -j2 >/dev/null
exec "$build/bench/transfer_vs_dnsmasq" "$@"
