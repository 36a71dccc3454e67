#!/usr/bin/env bash
# Runs the Windows program under Wine on a virtual X display and drives its dialogs with xdotool,
# as a person would with keyboard and mouse:
#
#   tests/wine/run.sh <Windows build dir> <vrx-devsim> [<installer .msi>]
#
# The Windows build dir is a cross build (cmake/mingw-w64.cmake) holding src/vrx-upgrade.exe and
# src/vrx-upgrade.com;
# vrx-devsim comes from a build for this machine.
#
# Checks:
#   0. the platform layer and the dialog host on their own (vrx-win32-checks.exe): threads,
#      loopback sockets, the PC's addresses, the embedded image, every dialog template as Win32
#      builds it, and the host's operations; the PC addresses the wizard offers are those of
#      the interfaces (127.0.0.1 alone), not the host name's 127.0.1.1;
#   1. the warning dialog appears with its caption; Enter cancels it (Cancel is the default
#      button and has the focus) and the program ends with exit code 0;
#   2. a whole upgrade against the simulated device with a password: Continue, the address,
#      the password, Upgrade, the transfer, the restart wait and the success dialog, whose text
#      and version are read back; the device received the embedded image byte for byte; exit
#      code 0;
#   2b. the close box of the Upload dialog (Alt+F4) while the device waits after block 8:
#      "Upgrade Failed: User Abort", and from that box on no DATA or OACK reaches the device
#      until it stops listening; it never takes the image; exit code 0;
#   3. the command line, vrx-upgrade.com, against two simulated devices: --version; --help
#      (the Windows names); status
#      --json (the lines, the devices listed in a file with a non-ASCII name, one run_id on
#      both); those JSON lines as the devices file of a quiet status run, and the devices' /30
#      as its target; a usage error (exit code 2, one line naming the nearest option, under
#      --json also the JSON error); an --output file that is the devices file,
#      by its name or a hard link (the file index compared: exit code 2, the file untouched);
#      the password on standard input (--password-file -), never the output file; upgrade without --yes and without a
#      terminal (exit code 2, no request to any device); --history refused in one line (this
#      build keeps no history), --no-history taken; upgrade --yes --allow-stand-in (both
#      devices receive the image byte for byte, exit code 0, the results appended to an
#      --output file with a non-ASCII name after a status run's, each run under its own run_id);
#      stderr on a full pipe that is not read: the run goes on, the device is checked after its
#      restart meanwhile, and ends upgraded once the pipe is read;
#   3b. the command line against a device whose final ACK is lost: upgraded, the result line
#      says the last block was not acknowledged;
#   4. vrx-upgrade.com without arguments returns with exit code 0 and the wizard's warning
#      appears; Enter cancels it;
#   5. in a build with the stand-in image, a device outside 127.0.0.0/8 (10.1.0.13, an address
#      of its own on the namespace's loopback): after Upgrade the error box says the image is a
#      stand-in, the program ends with exit code 0 and the device gets no upgrade request;
#      with VRX_ALLOW_STAND_IN=1 the request goes out (the device does not fetch, and the
#      wizard is then stopped);
#   6. an upgrade by vrx-upgrade.com with --local-address 127.0.1.1, the address Debian's
#      /etc/hosts gives the host name; where Wine sends the datagrams of a socket bound to that
#      address from another, the check prints "SKIP: pc-address-127.0.1.1" instead;
#   7. with an installer: msiexec /i … /qn installs both programs into Program Files\vrx-upgrade,
#      they run (the command line's --version, the wizard's warning), the Start-menu shortcut
#      and the installed-programs entry with its uninstaller are there, and a new
#      "cmd /c vrx-upgrade --version" finds the program on PATH; msiexec /x removes all that.
# Every failed step counts: a run that never reaches the success dialog fails.
# Screenshots of every dialog go to <Windows build dir>/wine/screenshots. The Wine prefix is made
# afresh in <Windows build dir>/wine/prefix on every run.
#
# Everything runs as root inside a private network namespace made here (the device listens on
# port 80 of 127.0.0.13, the wizard's TFTP server on port 69): nothing reaches the host's
# network, and the X server, Wine and xdotool all live in the namespace. A mount and UTS
# namespace give the run its own host name, /etc/hosts and /tmp. Every wait has a
# time-out, so a dialog that never comes fails the check instead of hanging.
set -u

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
  echo "usage: $0 <Windows build dir> <vrx-devsim> [<installer .msi>]" >&2
  exit 2
fi

if [ -z "${VRX_WINE_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root for a private network namespace" >&2
    exit 2
  fi
  exec unshare --net --mount --uts -- env VRX_WINE_NAMESPACE=1 "$0" "$@"
fi

build=$(realpath "$1") devsim=$(realpath "$2") msi=
[ $# -eq 3 ] && msi=$(realpath "$3")
exe=$build/src/vrx-upgrade.exe
com=$build/src/vrx-upgrade.com
checks=$build/tests/wine/vrx-win32-checks.exe
window_text=$build/tests/wine/vrx-window-text.exe
image=$(head -n 1 "$build/resources/embedded-image-path.txt")
work=$build/wine
for file in "$exe" "$com" "$checks" "$window_text" "$devsim" "$image" ${msi:+"$msi"}; do
  [ -f "$file" ] || { echo "missing: $file" >&2; exit 2; }
done
mkdir -p "$work"
shots=$work/screenshots
rm -rf "$shots" "$work/prefix" "$work/logs"
mkdir -p "$shots" "$work/logs"

readonly device_address=127.0.0.13
readonly device_user=admin
readonly device_password=s3cret
readonly image_version=3.1.5
readonly caption_warning="VRX-0712 Firmware Upgrade"
readonly standin_notice="Test build: the embedded image is a stand-in, not firmware"

failures=0
xvfb_pid= device_pid= wizard_pid=

log() { echo "[wine] $*"; }
fail() {
  log "FAIL: $*"
  failures=$((failures + 1))
}

cleanup() {
  [ -n "$wizard_pid" ] && kill "$wizard_pid" 2>/dev/null
  [ -n "$device_pid" ] && kill "$device_pid" 2>/dev/null
  [ -n "${WINEPREFIX:-}" ] && timeout 20 wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# Every X client gets a time limit: a client stuck on the server must not stall the run.
x() { timeout 10 "$@"; }

# --- Helpers ------------------------------------------------------------------------------------

# wait_until <seconds> <command...>: runs the command every 0.2 s until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# The id of the top-level window with exactly this caption, if there is one.
find_window() { x xdotool search --name "^$1\$" 2>/dev/null | head -n 1; }
window_shown() { [ -n "$(find_window "$1")" ]; }
window_gone() { [ -z "$(find_window "$1")" ]; }

# wait_window <caption> <seconds>: once the window has appeared, sets window_id to its id.
# Not to be called inside $(...): its failure must reach the count in this shell.
window_id=
wait_window() {
  window_id=
  if ! wait_until "$2" window_shown "$1"; then
    fail "no window \"$1\" within $2 s"
    return 1
  fi
  sleep 0.5  # let it draw before it is photographed or typed at
  window_id=$(find_window "$1")
  [ -n "$window_id" ] || { fail "the window \"$1\" went away"; return 1; }
}


focus() { x xdotool windowfocus --sync "$1" 2>/dev/null; }

# photograph <window id> <file>: the window's part of the screen. Taken from the root window,
# which never goes away, so a dialog that closes meanwhile gives no picture instead of a hang.
photograph() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(x xdotool getwindowgeometry --shell "$1" 2>/dev/null)" || return 1
  [ -n "${WIDTH:-}" ] || return 1
  x import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$2" 2>/dev/null
}

# shot <window id> <name>: the window with the focus, as the user sees it.
shot() {
  focus "$1"
  sleep 0.3
  photograph "$1" "$shots/$2.png" || fail "no screenshot $2"
}

# keys <window id> <xdotool key names...>: the window gets the focus, then the keys.
keys() {
  local id=$1
  shift
  focus "$id"
  x xdotool key --delay 100 "$@"
}

type_text() {
  focus "$1"
  x xdotool type --delay 80 "$2"
}

# The text of the focused edit control, as the program copies it: Tab into an edit selects its
# whole text, Ctrl+C puts it on the clipboard, which Wine shares with X.
copied_text() {
  printf '' | x xclip -selection clipboard
  keys "$1" ctrl+c
  sleep 0.5
  x xclip -o -selection clipboard 2>/dev/null
}

# expect_control_text <caption> <control id> <expected>: the text of a control of the window
# with that caption, line breaks shown as "|".
expect_control_text() {
  local texts
  texts=$(timeout 30 wine "$window_text" "$1" 2>>"$work/logs/window-text.log" | tr -d '\r')
  expect_text "control $2 of \"$1\"" "$3" "$(sed -n "s/^control $2: //p" <<<"$texts" | head -n 1)"
}

# expect_text <what> <expected> <actual>
expect_text() {
  if [ "$3" = "$2" ]; then
    log "ok: $1 is \"$3\""
  else
    fail "$1: expected \"$2\", saw \"$3\""
  fi
}

start_wizard() {
  wine "$exe" >"$work/logs/$1.wine.log" 2>&1 &
  wizard_pid=$!
}

# wait_wizard_exit <seconds>: checks that the program ends, with exit code 0.
wait_wizard_exit() {
  if ! wait_until "$1" eval '! kill -0 "$wizard_pid" 2>/dev/null'; then
    fail "the program was still running $1 s later"
    kill "$wizard_pid" 2>/dev/null
    wizard_pid=
    return
  fi
  wait "$wizard_pid"
  local code=$?
  wizard_pid=
  if [ "$code" -eq 0 ]; then log "ok: exit code 0"; else fail "exit code $code"; fi
}

# --- Set-up -------------------------------------------------------------------------------------

ip link set lo up || { echo "cannot bring up loopback" >&2; exit 1; }

# The run does not depend on this machine's host name and /etc/hosts: it has its own, as
# Debian's installer writes them, the host name on 127.0.1.1, an address no interface carries.
# And its own /tmp, so that nothing Wine or the X server leave there outlives the run.
readonly host_name=vrx-wine-host
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$host_name" >"$work/hosts"
hostname "$host_name" && mount --bind "$work/hosts" /etc/hosts ||
  { echo "cannot give the run its own host name and /etc/hosts" >&2; exit 1; }
case "$build/" in
  /tmp/*) ;;  # a build under /tmp would be hidden by a /tmp of the run's own
  *) mount -t tmpfs -o mode=1777 vrx-wine-tmp /tmp || { echo "cannot mount /tmp" >&2; exit 1; } ;;
esac

# The X server picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/logs/display" \
  >"$work/logs/xvfb.log" 2>&1 &
xvfb_pid=$!
display_known() { [ -s "$work/logs/display" ]; }
wait_until 20 display_known || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$work/logs/display")"

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
log "new Wine prefix in $WINEPREFIX"
timeout 180 wineboot -i >"$work/logs/wineboot.log" 2>&1 || { echo "wineboot failed" >&2; exit 1; }
# There is no window manager: Wine draws the captions and frames itself.
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
  >>"$work/logs/wineboot.log" 2>&1
timeout 60 wineserver -w

# --- 0. The platform layer and the dialog host on their own -----------------------------------

log "check 0: the platform layer and the dialog host"
if timeout 120 wine "$checks" >"$work/logs/win32-checks.log" 2>&1; then
  log "ok: $(tail -n 1 "$work/logs/win32-checks.log")"
else
  grep -a "FAIL" "$work/logs/win32-checks.log"
  fail "the platform and dialog host checks (see $work/logs/win32-checks.log)"
fi

# The wizard offers the addresses of the PC's interfaces: here loopback's alone, whatever the
# host name resolves to.
addresses=$(timeout 60 wine "$checks" --addresses 2>>"$work/logs/win32-checks.log" | tr -d '\r' |
  paste -sd ' ')
expect_text "the PC addresses the wizard offers" 127.0.0.1 "$addresses"

# --- 1. The warning, cancelled with Enter -------------------------------------------------------

log "check 1: Enter cancels the warning"
start_wizard cancel
if wait_window "$caption_warning" 90; then
  id=$window_id
  shot "$id" warning
  # A build that carries the generated stand-in says so under the dialog; one with a real image
  # shows no such line.
  if [ "$(basename "$image")" = vrx-standin.bin ]; then
    expect_control_text "$caption_warning" 1100 "$standin_notice"
  else
    expect_control_text "$caption_warning" 1100 ""
  fi
  keys "$id" Return
fi
wait_wizard_exit 30

# --- 2. A whole upgrade -------------------------------------------------------------------------

log "check 2: a whole upgrade against the simulated device"
received=$work/received.img
rm -f "$received"
"$devsim" --log "$work/logs/device.log" --listen "$device_address" --restart-seconds 3 \
  --save-image "$received" --user "$device_user" --password "$device_password" --qop auth &
device_pid=$!
device_ready() { grep -q "listening on" "$work/logs/device.log" 2>/dev/null; }
wait_until 20 device_ready || fail "the simulated device did not start"

upgrade() {
  local id
  start_wizard upgrade
  wait_window "$caption_warning" 90 || return
  id=$window_id
  keys "$id" Tab Return  # from Cancel to Continue, then press it

  # The address dialog has the same caption; it is the window that follows the warning.
  wait_until 15 window_gone_id "$id" || { fail "the warning did not close"; return; }
  wait_window "$caption_warning" 30 || return
  id=$window_id
  shot "$id" address
  type_text "$id" "$device_address"
  shot "$id" address-typed
  keys "$id" Return  # OK is the default button

  wait_window "Enter Password Information" 30 || return
  id=$window_id
  shot "$id" password
  type_text "$id" "$device_password"  # the focus is on the password field
  keys "$id" Return

  wait_window "Confirm Upgrade to Ver. $image_version" 30 || return
  id=$window_id
  shot "$id" confirm
  keys "$id" Tab Tab  # from Upgrade past Cancel to the serial number
  expect_text "the serial number shown" "VX0712A0418263" "$(copied_text "$id")"
  keys "$id" Return  # Enter in a field presses the default button, Upgrade

  # After the transfer the upload dialog counts down the device's restart.
  wait_window "Updating Target Firmware to VRX@$device_address" 60 || return
  id=$window_id
  shot "$id" updating

  # The wizard's own 30-second wait, then the status query.
  wait_window "VRX@$device_address Upgrade Successful!" 90 || return
  id=$window_id
  shot "$id" success
  expect_control_text "VRX@$device_address Upgrade Successful!" 1007 \
    "Your VRX has been successfully|upgraded to the version shown|below."
  keys "$id" Tab  # from OK to the version field
  expect_text "the version shown after the upgrade" "$image_version" "$(copied_text "$id")"
  keys "$id" shift+Tab Return
}
window_gone_id() { ! x xdotool getwindowname "$1" >/dev/null 2>&1; }

# The short-lived progress dialogs are photographed when they are caught.
watch_transient() {
  local kind id
  while :; do
    for kind in "Connecting with VRX" "Waiting For Firmware Download Request" "Uploading Target"; do
      [ -e "$shots/${kind// /-}.png" ] && continue
      id=$(x xdotool search --name "^$kind" 2>/dev/null | head -n 1)
      [ -n "$id" ] && photograph "$id" "$shots/${kind// /-}.png"
    done
    sleep 0.1
  done
}
watch_transient &
watcher_pid=$!
upgrade
wait_wizard_exit 30
kill "$watcher_pid" 2>/dev/null

if [ -f "$received" ] && cmp -s "$received" "$image"; then
  log "ok: the device received the embedded image byte for byte"
else
  fail "the device did not receive the embedded image (see $work/logs/device.log)"
fi

# --- 2b. Cancel in the Upload dialog while the device waits ----------------------------------

# The device stops acknowledging after block 8 and waits 3 s, resending ACK 8 every second and
# logging every datagram it receives; the Upload dialog is closed with its close box's command
# (Alt+F4) during that wait. From the error box on, nothing may reach the device: no DATA, no
# OACK, until it stops listening; it never takes the image.
log "check 2b: the close box of the Upload dialog while the device waits leaves it in silence"
kill "$device_pid" 2>/dev/null
wait "$device_pid" 2>/dev/null
device_pid=
pause_log=$work/logs/pausing-device.log
"$devsim" --log "$pause_log" --listen "$device_address" --restart-seconds 3 \
  --pause-after-blocks 8 --pause-seconds 3 &
device_pid=$!
pausing_device_ready() { grep -q "listening on" "$pause_log" 2>/dev/null; }
device_paused() { grep -q "tftp: fault: pausing after block 8" "$pause_log" 2>/dev/null; }
device_fetch_over() { grep -q "upgrade: image " "$pause_log" 2>/dev/null; }
readonly caption_error="VRX Firwmare Upgrade Error"

cancel_upload() {
  local id mark after
  start_wizard cancel-upload
  wait_window "$caption_warning" 90 || return
  id=$window_id
  keys "$id" Tab Return
  wait_until 15 window_gone_id "$id" || { fail "the warning did not close"; return; }
  wait_window "$caption_warning" 30 || return
  type_text "$window_id" "$device_address"
  keys "$window_id" Return
  wait_window "Confirm Upgrade to Ver. $image_version" 30 || return
  keys "$window_id" Return
  wait_until 30 device_paused || { fail "the device never paused (see $pause_log)"; return; }
  # The caption names the device once the first ACK is shown, which under a loaded Wine may
  # come a moment after the device paused; the pause lasts 3 s.
  upload_shown() {
    id=$(x xdotool search --name "^Uploading Target Firmware to VRX@$device_address" 2>/dev/null |
      head -n 1)
    [ -n "$id" ]
  }
  wait_until 2 upload_shown || { fail "no Upload dialog while the device waits"; return; }
  keys "$id" alt+F4
  wait_window "$caption_error" 15 || return
  mark=$(stat -c %s "$pause_log")
  shot "$window_id" user-abort
  expect_text "the error box after the close box" "Upgrade Failed: User Abort" \
    "$(timeout 30 wine "$window_text" "$caption_error" 2>>"$work/logs/window-text.log" |
      tr -d '\r' | grep -o "Upgrade Failed: User Abort" | head -n 1)"
  # The box stays open until the device's fetch is over.
  wait_until 30 device_fetch_over || { fail "the device's fetch never ended (see $pause_log)"; return; }
  after=$(tail -c +$((mark + 1)) "$pause_log")
  if grep -qE "tftp: datagram: (DATA|OACK)" <<<"$after"; then
    fail "the device received after the error box: $(grep -m 1 -E "tftp: datagram: (DATA|OACK)" <<<"$after")"
  else
    log "ok: nothing reached the device after the error box"
  fi
  grep -q "listening over" <<<"$after" || fail "the device did not stop listening for want of an answer"
  if grep -q "upgrade: image accepted" "$pause_log"; then
    fail "the device took the image after the user cancelled"
  else
    log "ok: the device did not take the image"
  fi
  keys "$window_id" Return
}
wait_until 20 pausing_device_ready || fail "the pausing device did not start"
cancel_upload
wait_wizard_exit 30

# --- 3. The command line: vrx-upgrade.com ---------------------------------------------------

# cli <name> <arguments...>: runs vrx-upgrade.com with stdin from /dev/null; its stdout goes to
# $work/logs/<name>.out, its stderr to <name>.err, its exit code to cli_code.
cli_code=
cli() {
  local name=$1
  shift
  VRX_PASSWORD=$device_password timeout 120 wine "$com" "$@" </dev/null \
    >"$work/logs/$name.out" 2>"$work/logs/$name.err"
  cli_code=$?
}
# cli_stdin <name> <stdin file> <arguments...>: the same without VRX_PASSWORD, stdin from a file.
cli_stdin() {
  local name=$1 input=$2
  shift 2
  env -u VRX_PASSWORD timeout 120 wine "$com" "$@" <"$input" \
    >"$work/logs/$name.out" 2>"$work/logs/$name.err"
  cli_code=$?
}
expect_code() {
  if [ "$cli_code" -eq "$2" ]; then
    log "ok: $1 ended with exit code $2"
  else
    fail "$1 ended with exit code $cli_code, not $2 (stderr: $(head -c 600 "$work/logs/$1.err"))"
  fi
}
# expect_file <what> <file> <expected text>
expect_file() {
  local seen
  seen=$(cat "$2")
  if [ "$seen" = "$3" ]; then
    log "ok: $1"
  else
    fail "$1: expected"$'\n'"$3"$'\n'"saw"$'\n'"$seen"
  fi
}
# The HTTP requests the simulated devices have logged so far.
device_requests() { grep -c "http: " "$work/logs/fleet.log" 2>/dev/null; }

log "check 3: the command line, vrx-upgrade.com, against two simulated devices"
kill "$device_pid" 2>/dev/null
wait "$device_pid" 2>/dev/null
device_pid=
fleet_image=$work/fleet.img
rm -f "$fleet_image".*
"$devsim" --log "$work/logs/fleet.log" --listen "$device_address" --count 2 --restart-seconds 3 \
  --save-image "$fleet_image" --user "$device_user" --password "$device_password" --qop auth &
device_pid=$!
fleet_ready() {
  local listening
  listening=$(grep -c "listening on" "$work/logs/fleet.log" 2>/dev/null)
  [ "${listening:-0}" -ge 2 ]
}
wait_until 20 fleet_ready || fail "the two simulated devices did not start"

program_version=$(sed -n 's/^project(vrx-upgrade VERSION \([0-9.]*\).*/\1/p' \
  "$(dirname "$0")/../../CMakeLists.txt")
cli version --version
expect_code version 0
expect_file "--version names the image and says it is the stand-in" "$work/logs/version.out" \
  "vrx-upgrade $program_version
Model: VRX-0712
Firmware version: $image_version
Image: $(stat -c %s "$image") bytes, SHA-256 $(sha256sum "$image" | cut -d' ' -f1)
Test build: the embedded image is a stand-in, not firmware"

cli help --help
expect_code help 0
for line in "Usage: vrx-upgrade                          the wizard (in windows of its own)" \
  "Ctrl-C or Ctrl-Break stops a run: no new upgrade request, transfers under" \
  "The keys, the wizard's steps, the ports it needs and the firewall rule: README"; do
  grep -qxF "$line" "$work/logs/help.out" || fail "--help lacks the Windows line \"$line\""
done
not_windows="SIGTERM|SIGHUP|man vrx-upgrade|in this terminal"
if grep -qE "$not_windows" "$work/logs/help.out"; then
  fail "--help names what Windows has not: $(grep -E "$not_windows" "$work/logs/help.out")"
else
  log "ok: --help gives the Windows names"
fi

# This build keeps no history: `history` and `upgrade --resume` say so in one line and ask no
# device.
requests_before=$(device_requests)
no_history="vrx-upgrade: this build keeps no history: 'history' and '--resume' need the Linux build"
cli history history
expect_code history 2
expect_file "history says that this build keeps no history" "$work/logs/history.err" "$no_history"
cli resume upgrade --resume 20270102T100000.000Z-0000aaaa --yes --allow-stand-in
expect_code resume 2
expect_file "upgrade --resume says that this build keeps no history" "$work/logs/resume.err" \
  "$no_history"
expect_text "the HTTP requests after history and --resume" "$requests_before" "$(device_requests)"

# The devices are listed in a file whose name is not ASCII: the arguments and the file name
# go through the wide Win32 calls.
devices_file=$work/geräte-liste.txt
printf '%s\n' "# the two simulated devices" 127.0.0.13 127.0.0.14 >"$devices_file"
LANG=C.UTF-8 cli status status --devices "$devices_file" --json
expect_code status 0
# One JSON line per device as it finishes (in either order); the run's id and the time stamp
# vary.
run_id_pattern='[0-9]{8}T[0-9]{6}\.[0-9]{3}Z-[0-9a-f]{8}'
sed -E "s/\"run_id\": \"$run_id_pattern\", \"finished_at\": \"[0-9T:.-]+Z\"/\"run_id\": R, \"finished_at\": T/" \
  "$work/logs/status.out" | sort >"$work/logs/status.lines"
# run_ids <file>: the distinct run ids of a file's lines.
run_ids() { grep -oE "\"run_id\": \"$run_id_pattern\"" "$1" | sort -u | wc -l; }
expect_text "the run_ids of the status run's lines" 1 "$(run_ids "$work/logs/status.out")"
sha=$(sha256sum "$image" | cut -d' ' -f1)
expect_file "status --json gives one line per device" "$work/logs/status.lines" \
  "{\"address\": \"127.0.0.13\", \"result\": \"ok\", \"reason\": \"\", \"message\": \"\", \"product\": \"VRX-0712\", \"mac\": \"00:0E:08:A1:2B:3C\", \"software_version\": \"3.0.2\", \"hardware_version\": \"1.0.4\", \"serial\": \"VX0712A0418263\", \"run_id\": R, \"finished_at\": T, \"image_version\": \"$image_version\", \"image_sha256\": \"$sha\"}
{\"address\": \"127.0.0.14\", \"result\": \"ok\", \"reason\": \"\", \"message\": \"\", \"product\": \"VRX-0712\", \"mac\": \"00:0E:08:A1:2B:3D\", \"software_version\": \"3.0.2\", \"hardware_version\": \"1.0.4\", \"serial\": \"VX0712A0418264\", \"run_id\": R, \"finished_at\": T, \"image_version\": \"$image_version\", \"image_sha256\": \"$sha\"}"

# The JSON lines are the next run's devices file; the /30 of the two devices is a target too.
cp "$work/logs/status.out" "$work/found.jsonl"
# quiet_status <name> <targets...>: the same two lines as above, and no progress.
quiet_status() {
  local name=$1
  shift
  cli "$name" status "$@" -q -j 2 --json
  expect_code "$name" 0
  sed -E "s/\"run_id\": \"$run_id_pattern\", \"finished_at\": \"[0-9T:.-]+Z\"/\"run_id\": R, \"finished_at\": T/" \
    "$work/logs/$name.out" | sort >"$work/logs/$name.lines"
  expect_file "status $* gives the same two lines" "$work/logs/$name.lines" \
    "$(cat "$work/logs/status.lines")"
  expect_file "status -q $* writes no progress" "$work/logs/$name.err" ""
}
quiet_status fed --devices "$work/found.jsonl"
quiet_status network 127.0.0.12/30

cli usage status 127.0.0.13 --wave 2
expect_code usage 2
expect_file "a usage error is one line on stderr" "$work/logs/usage.err" \
  "vrx-upgrade: unknown option '--wave' (did you mean '--waves'?)"
expect_file "a usage error writes nothing on stdout" "$work/logs/usage.out" ""
cli usage-json --json status 127.0.0.13 -v
expect_code usage-json 2
sed -E "s/, \"run_id\": \"$run_id_pattern\"//" "$work/logs/usage-json.out" \
  >"$work/logs/usage-json.lines"
expect_file "a usage error under --json is JSON on stdout" "$work/logs/usage-json.lines" \
  '{"error": "unknown option", "argument": "-v"}'
expect_file "and its line on stderr" "$work/logs/usage-json.err" \
  "vrx-upgrade: unknown option '-v' (did you mean '-V'?)"

# An --output file that is the devices file, by its own name or through a hard link: the file
# index tells, the run is refused before any device, and the devices file stays as it was.
ln -f "$devices_file" "$work/same-devices.txt"
before=$(device_requests)
LANG=C.UTF-8 cli same-name status --devices "$devices_file" --output "$devices_file"
expect_code same-name 2
LANG=C.UTF-8 cli hard-link status --devices "$devices_file" --output "$work/same-devices.txt"
expect_code hard-link 2
expect_file "an output file that is the devices file through a hard link is refused" \
  "$work/logs/hard-link.err" "vrx-upgrade: the output file is the same file as --devices \
${devices_file//ä/??}, which the run reads: name another output file: '$work/same-devices.txt'"
expect_text "requests to the devices after the refused output files" "$before" "$(device_requests)"
expect_text "the devices file after the refused runs" \
  "$(printf '%s\n' "# the two simulated devices" 127.0.0.13 127.0.0.14)" "$(cat "$devices_file")"

# The password on standard input, VRX_PASSWORD unset: the device takes it.
printf '%s\n' "$device_password" >"$work/password-line"
cli_stdin stdin-password "$work/password-line" status 127.0.0.13 \
  --password-file - --json
expect_code stdin-password 0
grep -q '"result": "ok"' "$work/logs/stdin-password.out" ||
  fail "status with the password on stdin did not read the device: $(cat "$work/logs/stdin-password.out")"
# The results never go into the file that stdin reads the password from. cmd redirects stdin
# as a user of Windows does: a handle of the file with its volume (Wine gives a handle of a
# file redirected by this shell no volume serial number).
password_line=$(winepath -w "$work/password-line" 2>/dev/null)
env -u VRX_PASSWORD timeout 120 wine cmd /c "$(winepath -w "$com" 2>/dev/null) status 127.0.0.13 \
--password-file - --output $password_line < $password_line" \
  >"$work/logs/stdin-output.out" 2>"$work/logs/stdin-output.err" </dev/null
cli_code=$?
expect_code stdin-output 2
expect_file "an output file that is standard input, the password's, is refused" \
  "$work/logs/stdin-output.err" "vrx-upgrade: the output file is the same file as \
--password-file - (standard input), which the run reads: name another output file: \
'$password_line'"
expect_text "the password file after the refused run" "$device_password" "$(cat "$work/password-line")"

before=$(device_requests)
cli unconfirmed upgrade 127.0.0.13-14 --allow-stand-in
expect_code unconfirmed 2
expect_file "upgrade without --yes and without a terminal refuses" "$work/logs/unconfirmed.err" \
  "vrx-upgrade: upgrade asks for confirmation, and stdin is not a terminal: add --yes"
expect_text "requests to the devices after the refused upgrade" "$before" "$(device_requests)"

# This build keeps no history: --history is refused in one line before any device is asked;
# --no-history is taken, and the run goes on to its next check (the confirmation).
cli history-file upgrade 127.0.0.13 --history "$work/history.db" --yes --allow-stand-in
expect_code history-file 2
expect_file "--history in a build without history is one line" "$work/logs/history-file.err" \
  "vrx-upgrade: this build keeps no history, so it takes no: '--history'"
expect_text "requests to the devices after the refused --history" "$before" "$(device_requests)"
[ -e "$work/history.db" ] && fail "the refused --history made $work/history.db"
cli no-history upgrade 127.0.0.13-14 --allow-stand-in --no-history
expect_code no-history 2
expect_file "--no-history is taken: the run stops at its confirmation" "$work/logs/no-history.err" \
  "vrx-upgrade: upgrade asks for confirmation, and stdin is not a terminal: add --yes"

# The status run's lines, then the upgrade run's, appended after them.
results_file=$work/résultats.jsonl
rm -f "$results_file"
LANG=C.UTF-8 cli status-output status 127.0.0.13-14 --output "$results_file"
expect_code status-output 0
LANG=C.UTF-8 cli upgrade upgrade 127.0.0.13-14 --yes --allow-stand-in --restart-wait 3 \
  --output "$results_file"
expect_code upgrade 0
for address in 127.0.0.13 127.0.0.14; do
  if cmp -s "$fleet_image.$address" "$image"; then
    log "ok: $address received the embedded image byte for byte"
  else
    fail "$address did not receive the embedded image (see $work/logs/fleet.log)"
  fi
  grep -q "^$address  *upgraded  *VRX-0712  *3.0.2  *$image_version " "$work/logs/upgrade.out" ||
    fail "the result table has no \"upgraded\" row for $address: $(cat "$work/logs/upgrade.out")"
done
expect_text "result lines in the --output file named in UTF-8" 2 \
  "$(grep -c '"result": "upgraded"' "$results_file" 2>/dev/null)"
expect_text "status lines kept before them in the --output file" 2 \
  "$(grep -c '"result": "ok"' "$results_file" 2>/dev/null)"
expect_text "the run_ids in the --output file of two runs" 2 "$(run_ids "$results_file")"

# A console that stops reading: stderr on a pipe that is already full and is not read until the
# device has restarted and been asked for its version. The run goes on meanwhile (its output
# waits), and once the pipe is read again the device is upgraded (again: it runs the image's
# version already, hence --reinstall).
held_log_start=$(stat -c %s "$work/logs/fleet.log")
VRX_PASSWORD=$device_password python3 - "$com" "$work/logs" "$held_log_start" <<'HELD'
import fcntl, os, subprocess, sys, time
com, logs, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: one page
os.set_blocking(w, False)
try:
    while True:
        os.write(w, b"." * 256)
except BlockingIOError:
    pass
os.set_blocking(w, True)
with open(os.path.join(logs, "held.out"), "w") as out:
    child = subprocess.Popen(
        ["timeout", "120", "wine", com, "upgrade", "127.0.0.13", "--yes", "--allow-stand-in",
         "--reinstall",
         "--restart-wait", "3", "--verify-timeout", "20", "--json"],
        stdin=subprocess.DEVNULL, stdout=out, stderr=w)
os.close(w)
def checked():
    with open(os.path.join(logs, "fleet.log"), errors="replace") as f:
        f.seek(start)
        text = f.read()
    back = text.find("upgrade: restarted")
    return back >= 0 and "http: status page" in text[back:]
deadline = time.monotonic() + 60
while not checked() and time.monotonic() < deadline:
    time.sleep(0.2)
# Seen while the pipe was still full: once it is read, a run that waited goes on as well.
checked_while_held = checked()
print("[wine] %s: the device was %s while stderr was not read" %
      (("ok", "checked after its restart") if checked_while_held else ("FAIL", "never checked")))
held = b""
while True:
    chunk = os.read(r, 65536)
    if not chunk:
        break
    held += chunk
code = child.wait()
with open(os.path.join(logs, "held.err"), "wb") as f:
    f.write(held.lstrip(b"."))
with open(os.path.join(logs, "held.out")) as f:
    upgraded = '"result": "upgraded"' in f.read()
print("[wine] %s: the held run ended with exit code %d, %s" %
      ("ok" if code == 0 and upgraded else "FAIL", code,
       "upgraded" if upgraded else "not upgraded"))
sys.exit(0 if checked_while_held and code == 0 and upgraded else 1)
HELD
[ $? -eq 0 ] || fail "a console that stops reading held the run (see $work/logs/held.err)"

# A device whose final ACK is lost: the command line's TFTP rules hold on Windows too.
log "check 3b: the command line leaves a lost final ACK to the version check"
kill "$device_pid" 2>/dev/null
wait "$device_pid" 2>/dev/null
: >"$work/logs/lost-ack.log"
"$devsim" --log "$work/logs/lost-ack.log" --listen "$device_address" --restart-seconds 1 \
  --drop-final-ack --user "$device_user" --password "$device_password" --qop auth &
device_pid=$!
lost_ack_ready() { grep -q "listening on" "$work/logs/lost-ack.log" 2>/dev/null; }
wait_until 20 lost_ack_ready || fail "the simulated device with a lost final ACK did not start"
cli lost-ack upgrade "$device_address" --yes --allow-stand-in --restart-wait 2 --json
expect_code lost-ack 0
if grep -q '"result": "upgraded", "reason": "", "message": "the device did not acknowledge the last block; it reports the image'"'"'s version"' "$work/logs/lost-ack.out" &&
  grep -q '"last_block_acknowledged": false' "$work/logs/lost-ack.out"; then
  log "ok: the device whose final ACK was lost is upgraded, and its line says so"
else
  fail "the lost final ACK: $(cat "$work/logs/lost-ack.out")"
fi
grep -q "tftp: fault: dropped the final ACK" "$work/logs/lost-ack.log" ||
  fail "the device never dropped its final ACK (see $work/logs/lost-ack.log)"

# --- 4. vrx-upgrade.com without arguments starts the wizard ------------------------------------

log "check 4: vrx-upgrade.com without arguments starts the wizard and returns"
timeout 60 wine "$com" </dev/null >"$work/logs/com-wizard.err" 2>&1
cli_code=$?
expect_code com-wizard 0
if wait_window "$caption_warning" 90; then
  log "ok: the wizard's warning appeared"
  keys "$window_id" Return
  wait_until 30 window_gone "$caption_warning" || fail "the wizard's warning did not close"
fi

# --- 5. The stand-in goes only to a simulated device --------------------------------------------

readonly lan_address=10.1.0.13
readonly standin_refusal="Test build: the embedded image is a stand-in, not firmware, and it will not upgrade a real device. For a simulated device, set VRX_ALLOW_STAND_IN=1."

# stand_in_run <name> <env(1) arguments...>: the wizard, in the environment that env(1) makes
# of these arguments, from the warning to the confirmation's Upgrade, for the device on the LAN
# address.
stand_in_run() {
  local id name=$1
  shift
  env "$@" wine "$exe" >"$work/logs/$name.wine.log" 2>&1 &
  wizard_pid=$!
  wait_window "$caption_warning" 90 || return 1
  id=$window_id
  keys "$id" Tab Return
  wait_until 15 window_gone_id "$id" || { fail "the warning did not close"; return 1; }
  wait_window "$caption_warning" 30 || return 1
  id=$window_id
  type_text "$id" "$lan_address"
  keys "$id" Return
  wait_window "Confirm Upgrade to Ver. $image_version" 30 || return 1
  keys "$window_id" Return
}
upgrade_requests() { grep -c "GET /admin/upgrade" "$work/logs/lan.log" 2>/dev/null; }

if [ "$(basename "$image")" = vrx-standin.bin ]; then
  log "check 5: the stand-in goes only to a simulated device"
  kill "$device_pid" 2>/dev/null
  wait "$device_pid" 2>/dev/null
  ip addr add "$lan_address/32" dev lo || fail "cannot add $lan_address to loopback"
  "$devsim" --log "$work/logs/lan.log" --listen "$lan_address" --never-fetch &
  device_pid=$!
  lan_ready() { grep -q "listening on" "$work/logs/lan.log" 2>/dev/null; }
  wait_until 20 lan_ready || fail "the simulated device on $lan_address did not start"

  if stand_in_run stand-in-refused -u VRX_ALLOW_STAND_IN && wait_window "$caption_error" 30; then
    shot "$window_id" stand-in-refused
    texts=$(timeout 30 wine "$window_text" "$caption_error" 2>>"$work/logs/window-text.log" |
      tr -d '\r')
    if grep -qxE "control -?[0-9]+: $(sed 's/[.]/[.]/g' <<<"$standin_refusal")" <<<"$texts"; then
      log "ok: the error box says the image is a stand-in"
    else
      fail "the error box does not say the image is a stand-in: $texts"
    fi
    keys "$window_id" Return
  fi
  wait_wizard_exit 30
  expect_text "upgrade requests to the device on $lan_address" 0 "$(upgrade_requests)"

  if stand_in_run stand-in-allowed VRX_ALLOW_STAND_IN=1; then
    if wait_until 30 eval '[ "$(upgrade_requests)" -ge 1 ]'; then
      log "ok: with VRX_ALLOW_STAND_IN=1 the upgrade request reached $lan_address"
    else
      fail "with VRX_ALLOW_STAND_IN=1 no upgrade request reached $lan_address"
    fi
  fi
  # The device does not fetch: the run would wait for it until cancelled; it is ended here.
  [ -n "$wizard_pid" ] && kill "$wizard_pid" 2>/dev/null
  wait "$wizard_pid" 2>/dev/null
  wizard_pid=
fi

# --- 6. The PC address 127.0.1.1 ------------------------------------------------------------

# The address Debian's /etc/hosts gives the host name. The Linux build serves from it; under
# Wine the transfer works only where Wine sends a datagram of a socket bound to it from it.
log "check 6: an upgrade with the PC address 127.0.1.1"
kill "$device_pid" 2>/dev/null
wait "$device_pid" 2>/dev/null
device_pid=
timeout 60 wine "$checks" --datagram-source 127.0.1.1 >"$work/logs/datagram-source.out" \
  2>>"$work/logs/win32-checks.log"
source_code=$?
source_seen=$(tr -d '\r' <"$work/logs/datagram-source.out")
if [ "$source_code" -eq 1 ]; then
  # Wine binds a datagram socket asked for an address that no interface carries to 0.0.0.0,
  # so its datagrams leave from 127.0.0.1, which the device ignores: Wine's fault, not ours.
  log "SKIP: pc-address-127.0.1.1 (Wine sends from a socket bound to 127.0.1.1" \
    "with the $source_seen)"
elif [ "$source_code" -ne 0 ]; then
  fail "the datagram source probe for 127.0.1.1: $source_seen"
else
  single_image=$work/single.img
  rm -f "$single_image"
  "$devsim" --log "$work/logs/single.log" --listen 127.0.0.15 --restart-seconds 3 \
    --save-image "$single_image" --user "$device_user" --password "$device_password" --qop auth &
  device_pid=$!
  single_ready() { grep -q "listening on" "$work/logs/single.log" 2>/dev/null; }
  wait_until 20 single_ready || fail "the simulated device at 127.0.0.15 did not start"
  cli local-address upgrade 127.0.0.15 --yes --allow-stand-in --restart-wait 3 \
    --local-address 127.0.1.1
  expect_code local-address 0
  if cmp -s "$single_image" "$image"; then
    log "ok: the device fetched the embedded image from 127.0.1.1"
  else
    fail "the device did not receive the image from 127.0.1.1 (see $work/logs/single.log)"
  fi
fi

# --- 7. The installer -------------------------------------------------------------------------

# in_cmd <name> <command line>: runs the line in a new cmd, which takes PATH from the registry;
# stdout to $work/logs/<name>.out.
in_cmd() {
  timeout 60 wine cmd /c "$2" </dev/null >"$work/logs/$1.out" 2>"$work/logs/$1.err"
}
installed_dir="$WINEPREFIX/drive_c/Program Files/vrx-upgrade"
shortcut_found() {
  find "$WINEPREFIX/drive_c/ProgramData" "$WINEPREFIX/drive_c/users" -path '*/Start Menu/*' \
    -name vrx-upgrade.lnk 2>/dev/null | head -n 1
}
uninstall_entry() {
  timeout 60 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
    2>/dev/null | tr -d '\r' | grep -A20 "DisplayName.*REG_SZ.*vrx-upgrade" |
    sed -n 's/^ *\(DisplayName\|UninstallString\) *REG_[A-Z_]* *//p'
}
if [ -n "$msi" ]; then
  log "check 7: the installer $(basename "$msi")"
  windows_msi=$(winepath -w "$msi" 2>/dev/null)
  timeout 180 wine msiexec /i "$windows_msi" /qn >"$work/logs/msi-install.log" 2>&1
  cli_code=$?
  expect_code msi-install 0
  for program in vrx-upgrade.exe vrx-upgrade.com; do
    [ -f "$installed_dir/$program" ] || fail "$program is not in Program Files\\vrx-upgrade"
  done
  timeout 60 wine "$installed_dir/vrx-upgrade.com" --version </dev/null \
    >"$work/logs/installed-version.out" 2>&1
  expect_text "the installed vrx-upgrade.com --version" "vrx-upgrade $program_version" \
    "$(head -n 1 "$work/logs/installed-version.out" | tr -d '\r')"
  wine "$installed_dir/vrx-upgrade.exe" >"$work/logs/installed-wizard.log" 2>&1 &
  wizard_pid=$!
  if wait_window "$caption_warning" 90; then
    log "ok: the installed wizard shows its warning"
    keys "$window_id" Return
  fi
  wait_wizard_exit 30
  shortcut=$(shortcut_found)
  if [ -n "$shortcut" ]; then
    log "ok: the Start-menu shortcut ${shortcut#"$WINEPREFIX/drive_c/"}"
  else
    fail "no Start-menu shortcut vrx-upgrade.lnk"
  fi
  entry=$(uninstall_entry)
  product=$(sed -n 1p <<<"$entry")
  package=vrx-upgrade
  [ "$(basename "$image")" = vrx-standin.bin ] && package=vrx-upgrade-standin
  expect_text "the installed-programs entry" \
    "$package $program_version for VRX-0712 firmware $image_version" "$product"
  grep -q "^MsiExec.exe /X{" <<<"$(sed -n 2p <<<"$entry")" ||
    fail "the entry has no uninstaller: $(sed -n 2p <<<"$entry")"
  in_cmd path-version "vrx-upgrade --version"
  expect_text "a new cmd finds vrx-upgrade on PATH" "vrx-upgrade $program_version" \
    "$(head -n 1 "$work/logs/path-version.out" | tr -d '\r')"

  timeout 180 wine msiexec /x "$windows_msi" /qn >"$work/logs/msi-remove.log" 2>&1
  cli_code=$?
  expect_code msi-remove 0
  [ ! -e "$installed_dir" ] || fail "Program Files\\vrx-upgrade is still there after msiexec /x"
  [ -z "$(shortcut_found)" ] || fail "the shortcut is still there after msiexec /x"
  [ -z "$(uninstall_entry)" ] || fail "the installed-programs entry is still there after msiexec /x"
  in_cmd path-removed "vrx-upgrade --version"
  if grep -q "^vrx-upgrade " "$work/logs/path-removed.out"; then
    fail "a new cmd still finds vrx-upgrade after msiexec /x"
  else
    log "ok: msiexec /x removed the programs, the shortcut, the entry and the PATH entry"
  fi
fi

if [ "$failures" -ne 0 ]; then
  log "$failures check(s) failed; screenshots in $shots"
  exit 1
fi
log "all checks passed; screenshots in $shots"
exit 0
