#!/usr/bin/env bash
# Times the firmware transfer through the real vrx-upgrade (terminal UI, in tmux) against dnsmasq
# serving the same image, both to vrx-devsim's TFTP client, in a private network namespace.
# Usage (root): bench/transfer_vs_dnsmasq.sh [pairs]   (default 11)
# Build directory $BUILD (default build/bench), build type $BUILD_TYPE (default Release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
[ -f "$build/build.ninja" ] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DVRX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target transfer_vs_dnsmasq -j2 >/dev/null
exec "$build/bench/transfer_vs_dnsmasq" "$@"
