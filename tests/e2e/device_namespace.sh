#!/bin/sh
# Runs the wizard against a simulated device inside the network namespace this script is
# started in (by `unshare -n`), so that ports 80 and 69 are free and nothing reaches the host.
#   device_namespace.sh <devsim> <devsim log> <wizard> [devsim options...]
# Without devsim options no device is started. Exits with the wizard's exit code.
set -u
devsim=$1 log=$2 wizard=$3
shift 3

ip link set lo up || exit 90
device_pid=
if [ $# -gt 0 ]; then
  "$devsim" --log "$log" "$@" &
  device_pid=$!
  # The device is ready once it has said where it listens.
  tries=0
  until grep -q "listening on" "$log" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -gt 200 ] && { echo "the simulated device did not start" >&2; exit 91; }
    sleep 0.05
  done
fi

"$wizard"
status=$?

if [ -n "$device_pid" ]; then
  kill "$device_pid" 2>/dev/null
  wait "$device_pid" 2>/dev/null
fi
exit $status
