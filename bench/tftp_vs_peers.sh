#!/usr/bin/env bash
# Times our TFTP server against tftpd-hpa and dnsmasq, each serving the same 710,623-byte file
# to curl on loopback. Usage: bench/tftp_vs_peers.sh [runs] (build dir: $BUILD, default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tftp_vs_peers -j2 >/dev/null
runs=${1:-5}
"$build/bench/tftp_vs_peers" "$runs" hpa
# dnsmasq serves TFTP on port 69 only: that run gets a network namespace of its own.
unshare -n sh -c 'ip link set lo up && exec "$0" "$1" dnsmasq' "$build/bench/tftp_vs_peers" "$runs" \
  2> >(grep -v '^dnsmasq' >&2)
