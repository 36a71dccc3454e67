#!/usr/bin/env bash
# The Ansible role (contrib/ansible) and its example playbook against three "sites" on this
# machine, each a range of simulated devices (vrx-devsim --count) in a private network namespace
# made here:
#
#   tests/ansible/run.sh <vrx-upgrade> <vrx-devsim>
#   tests/ansible/run.sh --install <Debian package> <vrx-devsim>
#
# The inventory has the hosts site-a, site-m and site-b (ansible_connection=local), each with its
# own devices and a password that comes from an Ansible Vault this run makes. The playbook goes
# one site at a time (serial: 1), site-b last. site-a's 3 devices take the image; site-m's 2 do
# too, and its third address is offline (a firewall drops what is sent to it), which fails no
# site (vrx_upgrade_fail_on: image): it is listed and the play goes on; site-b's 5 report the old
# version after their restart (the image "refused"), so with the default waves its one canary
# fails, the run halts with exit status 3 and site-b's play fails. A dry run comes first
# (vrx_upgrade_dry_run): every device but the offline one would upgrade, none is asked to.
# Checks: the playbook's exit status and recap, the listing and the failure message, the
# results collected on the controller (every line with its site and run_id), that only
# site-b's canary got an upgrade request, that the password never shows in Ansible's output
# (-vvv --diff: module arguments and file contents) or log; that each site's journal
# (vrx_upgrade_history, one a site) stayed on its host with that site's runs, gathered by the
# README's ad-hoc command (`history --json`, --tree) and its jq line, and that none was fetched.
# Then a dry run with
# vrx_upgrade_fail_on: any into the same results file: site-m fails and ends the play, and the
# file holds this play's lines only (none of site-b's from the play before). Last, Ctrl-C
# (SIGINT) to ansible-playbook while site-b's upgrade runs: the password reached the program on
# its standard input, and no file under the temporary folders or ~/.ansible holds it, module
# payloads unpacked.
#
# --install: the role installs the package first (vrx_upgrade_install) and runs
# /usr/bin/vrx-upgrade; root of the machine only; the package is removed at the end.
# Every wait has a deadline. The output of ansible-playbook is printed.
set -u

usage() {
  echo "usage: $0 <vrx-upgrade> <vrx-devsim> | --install <package.deb> <vrx-devsim>" >&2
  exit 2
}
install=0
[ "${1:-}" = --install ] && { install=1; shift; }
[ $# -eq 2 ] || usage
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
program=$(realpath "$1") devsim=$(realpath "$2")

if [ -z "${VRX_ANSIBLE_NAMESPACE:-}" ]; then
  if [ "$install" = 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "--install needs root: it installs a package" >&2; exit 2; }
    for name in vrx-upgrade vrx-upgrade-standin; do
      if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
        echo "the package $name is installed already; remove it first" >&2
        exit 2
      fi
    done
    set -- --install "$program" "$devsim"
  else
    set -- "$program" "$devsim"
  fi
  exec unshare -n -- env VRX_ANSIBLE_NAMESPACE=1 "$0" "$@"
fi

work=$(mktemp -d -t vrx-ansible-test.XXXXXX)
device_pids=()
# The package's purge deletes /var/lib/vrx-upgrade: root's journal there already is moved into
# this run's folder and put back at the end.
history_dir=/var/lib/vrx-upgrade
cleanup() {
  [ ${#device_pids[@]} -gt 0 ] && kill "${device_pids[@]}" 2>/dev/null && wait 2>/dev/null
  [ "$install" = 1 ] && dpkg --purge vrx-upgrade-standin >/dev/null 2>&1
  if [ -e "$work/kept-history" ]; then
    rm -rf "$history_dir"
    mv "$work/kept-history" "$history_dir"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ "$install" = 1 ] && [ -e "$history_dir" ]; then
  mv "$history_dir" "$work/kept-history" || exit 1
fi

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# within <deadline in 1/20 s> <what is awaited> <condition...>
within() {
  local limit=$1 what=$2 tries=0
  shift 2
  until "$@"; do
    tries=$((tries + 1))
    if [ $tries -gt "$limit" ]; then
      echo "deadline passed: $what" >&2
      return 1
    fi
    sleep 0.05
  done
}

ip link set lo up || { echo "cannot bring loopback up in the namespace" >&2; exit 1; }

# Ansible's home, temporary folders and configuration, all in this run's folder.
mkdir -p "$work/home" "$work/tmp" "$work/ansible-tmp" "$work/inventory/group_vars/vrx_sites"
export HOME=$work/home TMPDIR=$work/tmp
export ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_REMOTE_TEMP=$work/ansible-tmp
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
cat > "$ANSIBLE_CONFIG" <<EOF
[defaults]
roles_path = $source_dir/contrib/ansible/roles
log_path = $work/ansible.log
retry_files_enabled = False
nocows = True
interpreter_python = /usr/bin/python3
EOF

# Throwaway secrets of this run: the devices' password and the vault's.
password=vrx-secret-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$work/vault-password"
printf %s "$password" |
  ansible-vault encrypt_string --vault-password-file "$work/vault-password" \
    --stdin-name vault_vrx_password > "$work/inventory/group_vars/vrx_sites/vault.yml" ||
  { echo "ansible-vault failed" >&2; exit 1; }
grep -q "$password" "$work/inventory/group_vars/vrx_sites/vault.yml" &&
  fail "the vault file holds the password in the clear"

# The devices: site-a 127.0.1.10-12 and site-m 127.0.3.10-11 take the image; nothing answers at
# site-m's 127.0.3.12 (its packets are dropped: "no answer"); site-b 127.0.2.10-14 report the
# old version after their restart.
nft -f - <<'EOF' || { echo "cannot load the firewall rule of the offline device" >&2; exit 1; }
table inet vrx_offline {
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr 127.0.3.12 drop
  }
}
EOF
start_devices() {
  local name=$1
  shift
  "$devsim" --user admin --password "$password" --restart-seconds 2 --log "$work/$name.log" "$@" &
  device_pids+=($!)
}
start_devices site-a --listen 127.0.1.10 --count 3
start_devices site-m --listen 127.0.3.10 --count 2
start_devices site-b --listen 127.0.2.10 --count 5 --report-version 3.0.2
start_devices site-x --listen 127.0.4.10 --count 1
start_devices site-x-old --listen 127.0.4.11 --count 1 --report-version 3.0.2
all_listening() { [ "$(cat "$work"/site-*.log 2>/dev/null | grep -c 'listening on')" -ge 12 ]; }
within 400 "every device listening" all_listening || exit 1

if [ "$install" = 1 ]; then
  binary=/usr/bin/vrx-upgrade
  install_vars="vrx_upgrade_install: true
        vrx_upgrade_deb: $program"
else
  binary=$program
  install_vars=
fi
cat > "$work/inventory/hosts.yml" <<EOF
all:
  children:
    vrx_sites:
      hosts:
        site-a:
          vrx_upgrade_targets: [127.0.1.10, 127.0.1.11-12]
        site-m:
          vrx_upgrade_targets: [127.0.3.10-12]
        site-b:
          vrx_upgrade_targets: [127.0.2.10-14]
        site-x:
          vrx_upgrade_targets: [127.0.4.10-11]
          vrx_upgrade_max_failures: 1
      vars:
        ansible_connection: local
        vrx_upgrade_binary: $binary
        vrx_upgrade_password: "{{ vault_vrx_password }}"
        vrx_upgrade_allow_stand_in: true
        vrx_upgrade_restart_wait: 3
        vrx_upgrade_verify_timeout: 6
        vrx_upgrade_connect_timeout: 1
        vrx_upgrade_results: $work/results.jsonl
        vrx_upgrade_history: "$work/journals/{{ inventory_hostname }}/history.db"
        $install_vars
EOF

# A dry run first: every device would upgrade but the offline one, none is asked to, no site fails.
timeout 300 ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-password" \
  -e vrx_upgrade_dry_run=true -e "vrx_upgrade_results=$work/plan.jsonl" \
  "$source_dir/contrib/ansible/site.yml" > "$work/dry-run.out" 2>&1 </dev/null
status=$?
echo "--- ansible-playbook, a dry run (exit status $status)"
cat "$work/dry-run.out"
[ "$status" -eq 0 ] || fail "the dry run's playbook exited $status, not 0"
planned=$(grep -c '"result": "would upgrade"' "$work/plan.jsonl")
[ "$planned" -eq 12 ] || fail "the dry run planned $planned devices, not 12"
grep -q '/admin/upgrade' "$work"/site-*.log && fail "a device got an upgrade request in the dry run"
# site-m's offline device, listed without -v.
listed='"site-m: vrx-upgrade exited 1, 1 device not to be upgraded, none failed after its upgrade'
listed+=' request; the site does not fail (vrx_upgrade_fail_on: image)",'
grep -qF "$listed" "$work/dry-run.out" || fail "the dry run does not list site-m's offline device"
grep -qF '"127.0.3.12 failed (no_answer): no answer' "$work/dry-run.out" ||
  fail "the dry run does not name 127.0.3.12 and why it would not be upgraded"

# The example playbook as shipped: serial 1, max_fail_percentage 0.
timeout 300 ansible-playbook -vvv --diff -i "$work/inventory" \
  --vault-password-file "$work/vault-password" "$source_dir/contrib/ansible/site.yml" \
  > "$work/ansible.out" 2>&1 </dev/null
status=$?
echo "--- ansible-playbook -vvv --diff (exit status $status), without its connection's own lines"
grep -Ev '^<[^>]*> (ESTABLISH|EXEC|PUT) ' "$work/ansible.out"
echo "---"

# Two failed hosts or more give 2 as well; one failed host: 2 (4: unreachable, 124: time-out).
[ "$status" -eq 2 ] || fail "ansible-playbook exited $status, not 2 (a host failed)"
grep -Eq '^site-a +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' "$work/ansible.out" ||
  fail "the recap does not show site-a done and changed without failure"
grep -Eq '^site-b +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=1' "$work/ansible.out" ||
  fail "the recap does not show site-b failed"
grep -q 'fatal: \[site-b\]: FAILED!' "$work/ansible.out" || fail "site-b's play did not fail"
expected_failure='"msg": "site-b: vrx-upgrade exited 3, the rollout halted: 1 device failed after'
expected_failure+=' the upgrade request (the limit is 0); 5 devices: failed 1, skipped 4;'
expected_failure+=' 127.0.2.10 failed (version_mismatch): version not matching: '
grep -qF "$expected_failure" "$work/ansible.out" ||
  fail "site-b's failure does not say that its rollout halted (exit 3), the counts, and the canary"
grep -q 'fatal: \[site-a\]' "$work/ansible.out" && fail "site-a failed"
# The middle site ran, did not fail and said what its offline device did; site-b ran after it.
grep -Eq '^site-m +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' "$work/ansible.out" ||
  fail "the recap does not show site-m done and changed without failure"
grep -q 'fatal: \[site-m\]' "$work/ansible.out" && fail "site-m failed"
grep -qF '"127.0.3.12 failed (no_answer): no answer' "$work/ansible.out" ||
  fail "site-m's offline device is not listed"

# The results collected on the controller.
python3 - "$work/results.jsonl" <<'EOF' || fail "the collected results are not as expected"
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
ok = True
def check(condition, what):
    global ok
    if not condition:
        print("results: " + what, file=sys.stderr)
        ok = False
by_site = {}
for line in lines:
    by_site.setdefault(line.get("site"), []).append(line)
# site-x comes after site-b, whose failure ended the play.
check(set(by_site) == {"site-a", "site-m", "site-b"}, "sites %s" % sorted(map(str, by_site)))
# One run_id a site, on every line of it, the summary included; the sites' ids all differ.
ids = {site: {l.get("run_id") for l in site_lines} for site, site_lines in by_site.items()}
check(all(len(i) == 1 and None not in i for i in ids.values()), "run_ids by site %s" % ids)
check(len(set().union(*ids.values())) == len(ids), "two sites with one run_id %s" % ids)
m = [l for l in by_site.get("site-m", []) if "address" in l]
check(sorted((l["address"], l["result"], l["reason"]) for l in m) ==
      [("127.0.3.10", "upgraded", ""), ("127.0.3.11", "upgraded", ""),
       ("127.0.3.12", "failed", "no_answer")],
      "site-m: 2 upgraded and 127.0.3.12 failed with no_answer: %s" % m)
a = [l for l in by_site.get("site-a", []) if "address" in l]
check(sorted(l["address"] for l in a) == ["127.0.1.10", "127.0.1.11", "127.0.1.12"],
      "site-a's devices %s" % [l.get("address") for l in a])
check(all(l["result"] == "upgraded" and l["version_after"] == "3.1.5" for l in a),
      "site-a: not every device upgraded to 3.1.5")
b = [l for l in by_site.get("site-b", []) if "address" in l]
check(sorted(l["address"] for l in b) == ["127.0.2.1%d" % i for i in range(5)],
      "site-b's devices %s" % [l.get("address") for l in b])
failed = [l for l in b if l["result"] == "failed"]
check([(l["address"], l["reason"]) for l in failed] == [("127.0.2.10", "version_mismatch")],
      "site-b: the canary 127.0.2.10 alone failed with version_mismatch: %s" % failed)
skipped = [l for l in b if l["result"] == "skipped"]
check(len(skipped) == 4 and all(l["reason"] == "halted" and l["message"].startswith("halted: ")
                                for l in skipped),
      "site-b: 4 devices skipped as halted: %s" % skipped)
check(all(l.get("halted") is True for l in b), "site-b: a line without \"halted\": true")
summaries = [l["summary"] for l in by_site.get("site-b", []) if "summary" in l]
check(len(summaries) == 1 and summaries[0].get("halted") is True
      and summaries[0].get("failed") == 1 and summaries[0].get("skipped") == 4,
      "site-b: one summary line, halted, 1 failed, 4 skipped: %s" % summaries)
for line in lines:
    print("  %s" % json.dumps({k: line[k] for k in ("site", "address", "result", "reason",
                                                     "summary") if k in line}))
sys.exit(0 if ok else 1)
EOF

# Each site's journal stayed on its host, its runs in it: the README's ad-hoc command gathers
# every site's `history --json` into one file a site (--tree), and its jq line reads them. Each
# journal holds that site's runs of both plays (the dry run's and the upgrade's run_ids), none
# of another site's; site-x, after site-b's failure ended the upgrade play, holds its dry run
# only. No journal was fetched to the controller's results.
timeout 120 ansible vrx_sites -i "$work/inventory" --vault-password-file "$work/vault-password" \
  -m ansible.builtin.command --tree "$work/history" \
  -a '{{ vrx_upgrade_binary }} history --json --history {{ vrx_upgrade_history }}' \
  > "$work/history.out" 2>&1 </dev/null
status=$?
echo "--- ansible vrx_sites -m command -a 'vrx-upgrade history --json' (exit status $status)"
cat "$work/history.out"
[ "$status" -eq 0 ] || fail "the ad-hoc history command exited $status, not 0"
for site in site-a site-m site-b site-x; do
  jq -c '.stdout_lines[] | fromjson | {site: "'"$site"'"} + .' "$work/history/$site" \
    >> "$work/histories.jsonl" || fail "jq cannot read $site's gathered history"
done
python3 - "$work/histories.jsonl" "$work/plan.jsonl" "$work/results.jsonl" <<'EOF' ||
import json, sys
gathered = [json.loads(line) for line in open(sys.argv[1])]
ran = {}
for path in sys.argv[2:]:
    for line in open(path):
        line = json.loads(line)
        ran.setdefault(line.get("site"), set()).add(line.get("run_id"))
got = {}
for line in gathered:
    got.setdefault(line["site"], set()).add(line.get("run_id"))
ok = True
for site, runs in (("site-a", 2), ("site-m", 2), ("site-b", 2), ("site-x", 1)):
    if got.get(site) != ran.get(site) or len(ran.get(site, ())) != runs:
        print("history of %s: runs %s, its plays ran %s (%d expected)" %
              (site, sorted(got.get(site, ())), sorted(ran.get(site, ())), runs), file=sys.stderr)
        ok = False
print("gathered %d runs of %d sites" % (len(gathered), len(got)))
sys.exit(0 if ok else 1)
EOF
  fail "the gathered histories are not each site's own runs"
stray=$(find "$work" -path "$work/journals" -prune -o -name 'history.db*' -print)
[ -z "$stray" ] || fail "a journal outside the sites' own: $stray"

# Only site-b's canary was asked to upgrade; every device of site-a and site-m was.
for address in 127.0.1.10 127.0.1.11 127.0.1.12 127.0.3.10 127.0.3.11 127.0.2.10; do
  grep -q "devsim\[$address\]: http: .*/admin/upgrade" "$work"/site-*.log ||
    fail "$address got no upgrade request"
done
for address in 127.0.2.11 127.0.2.12 127.0.2.13 127.0.2.14; do
  grep -q "devsim\[$address\]: http: .*/admin/upgrade" "$work/site-b.log" &&
    fail "$address got an upgrade request after the canary failed"
done

# The password: through Digest (the devices require it), never in Ansible's output or log.
grep -qF "$password" "$work/ansible.out" "$work/dry-run.out" &&
  fail "the password shows in ansible-playbook's output"
grep -qF "$password" "$work/ansible.log" && fail "the password shows in Ansible's log"
leftover=$(find "$work/tmp" "$work/ansible-tmp" -mindepth 1 -name 'vrx-upgrade.*')
[ -z "$leftover" ] || fail "the run's private folder is left over: $leftover"

# vrx_upgrade_fail_on: any, a dry run into the same results file: site-m's offline device fails
# the site and ends the play before site-b. The collected file holds this play's lines only:
# site-a's and site-m's (their devices current now), none of site-b's of the play before.
cp "$work/results.jsonl" "$work/results-of-the-upgrade.jsonl"
timeout 300 ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-password" \
  -e vrx_upgrade_dry_run=true -e vrx_upgrade_fail_on=any \
  "$source_dir/contrib/ansible/site.yml" > "$work/fail-on-any.out" 2>&1 </dev/null
status=$?
echo "--- ansible-playbook, a dry run with vrx_upgrade_fail_on=any (exit status $status)"
cat "$work/fail-on-any.out"
[ "$status" -eq 2 ] || fail "the dry run with fail_on any exited $status, not 2"
any_failure='fatal: [site-m]: FAILED! => {"changed": false, "msg": "site-m: vrx-upgrade exited 1,'
any_failure+=' some devices would not be upgraded; 3 devices: current 2, failed 1; 127.0.3.12'
any_failure+=' failed (no_answer): no answer (nothing at this address, or a firewall drops the'
any_failure+=" connection); results: $work/results.jsonl\"}"
grep -qF "$any_failure" "$work/fail-on-any.out" ||
  fail "with fail_on any, site-m's offline device did not fail it, with the counts and the device"
grep -Eq '^site-b +: ' "$work/fail-on-any.out" && fail "with fail_on any, site-b ran after site-m"
python3 - "$work/results.jsonl" <<'EOF' || fail "the dry run's collected results are not its own"
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
sites = sorted({l.get("site") for l in lines})
plans = [l for l in lines if "address" in l]
# The devices upgraded by the play before are current now; the offline one failed again.
ok = sites == ["site-a", "site-m"] and len(plans) == 6 and sorted(
    l["result"] for l in plans) == ["current"] * 5 + ["failed"]
if not ok:
    print("results after the dry run: sites %s, %s" % (sites, [(l.get("site"), l.get("address"),
          l.get("result")) for l in plans]), file=sys.stderr)
sys.exit(0 if ok else 1)
EOF

# site-x alone: of its 2 devices one reports the old version after its restart. Within its
# --max-failures 1 the run does not halt and exits 1, with a device failed after its upgrade
# request: that fails the site under vrx_upgrade_fail_on: image.
timeout 300 ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-password" \
  --limit site-x -e "vrx_upgrade_results=$work/site-x.jsonl" \
  "$source_dir/contrib/ansible/site.yml" > "$work/site-x.out" 2>&1 </dev/null
status=$?
echo "--- ansible-playbook --limit site-x (exit status $status)"
cat "$work/site-x.out"
[ "$status" -eq 2 ] || fail "site-x's play exited $status, not 2"
x_failure='"msg": "site-x: vrx-upgrade exited 1, some devices were not upgraded; 2 devices:'
x_failure+=' upgraded 1, failed 1; 127.0.4.11 failed (version_mismatch): version not matching: '
grep -qF "$x_failure" "$work/site-x.out" ||
  fail "site-x's device failed after its upgrade request did not fail the site with the counts"

# Ctrl-C to ansible-playbook while site-b's upgrade task runs (its canary asked to upgrade and
# in its restart wait). The program got the password on its standard input; afterwards no file
# of the temporary folders or of ~/.ansible holds it, module payloads unpacked.
requests_before=$(grep -c '/admin/upgrade' "$work/site-b.log")
timeout 300 ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-password" \
  --limit site-b -e "vrx_upgrade_results=$work/interrupted.jsonl" \
  "$source_dir/contrib/ansible/site.yml" > "$work/interrupted.out" 2>&1 </dev/null &
playbook=$!
asked_again() { [ "$(grep -c '/admin/upgrade' "$work/site-b.log")" -gt "$requests_before" ]; }
within 1200 "site-b's canary asked to upgrade again" asked_again
# The program's process: the one whose arguments name this run's private folder.
program=
for cmdline in /proc/[0-9]*/cmdline; do
  if tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -q -- "--devices $work/tmp/vrx-upgrade\\."; then
    program=${cmdline//[^0-9]/}
    break
  fi
done
arguments=$(tr '\0' ' ' < "/proc/${program:-0}/cmdline" 2>/dev/null)
kill -INT "$playbook"
playbook_ended() { ! kill -0 "$playbook" 2>/dev/null; }
within 600 "ansible-playbook to end after SIGINT" playbook_ended || kill -KILL "$playbook"
wait "$playbook"
echo "--- ansible-playbook interrupted (exit status $?)"
cat "$work/interrupted.out"
# The program, left to finish by itself (its canary's check), ends within its limits. Once
# ended it may stay a zombie until its parent, or the init that adopted it, waits for it.
program_ended() {
  [ -z "$program" ] || ! kill -0 "$program" 2>/dev/null ||
    grep -q '^State:[[:space:]]*Z' "/proc/$program/status" 2>/dev/null
}
interrupted_at=$SECONDS
if ! within 600 "vrx-upgrade to end after the play was interrupted" program_ended; then
  fail "vrx-upgrade ($program) still runs $((SECONDS - interrupted_at)) s after the play was" \
    "interrupted: $(grep State: "/proc/$program/status" 2>/dev/null), waiting in" \
    "$(cat "/proc/$program/wchan" 2>/dev/null); its files: $(ls -l "/proc/$program/fd" 2>&1 |
      sed -n 's/.* -> //p' | tr '\n' ' ')"
  kill -KILL "$program" 2>/dev/null
fi
[ -n "$program" ] || fail "no vrx-upgrade process was seen during the upgrade task"
case " $arguments " in
  *" --password-file - "*) ;;
  *) fail "vrx-upgrade did not read the password on stdin: $arguments" ;;
esac
python3 - "$password" "$work/tmp" "$work/ansible-tmp" "$HOME" <<'EOF' ||
import base64, io, os, re, sys, zipfile
secret = sys.argv[1].encode()
found = []
def search(data, where, depth=0):
    if secret in data:
        found.append(where)
        return
    if depth > 3:
        return
    if data[:2] == b"PK":
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                for name in archive.namelist():
                    search(archive.read(name), where + "!" + name, depth + 1)
        except zipfile.BadZipFile:
            pass
    # Module payloads travel as base64 inside their wrapper script.
    for blob in re.findall(rb"[A-Za-z0-9+/=\n]{200,}", data):
        try:
            search(base64.b64decode(blob.replace(b"\n", b"")), where + " (base64)", depth + 1)
        except ValueError:
            pass
searched = 0
for top in sys.argv[2:]:
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                searched += 1
                with open(path, "rb") as f:
                    search(f.read(), path)
print("searched %d files for the password" % searched)
for where in found:
    print("the password is in " + where, file=sys.stderr)
sys.exit(1 if found else 0)
EOF
  fail "after the interrupted play, a file holds the password"

if [ "$install" = 1 ]; then
  installed=$(awk '/^TASK \[vrx_upgrade : Install the Debian package\]/ { task = 1; next }
    task && /^(ok|changed|skipping|fatal):/ { print $1 $2; exit }' "$work/dry-run.out")
  [ "$installed" = "changed:[site-a]" ] ||
    fail "the role did not install the package on site-a in its first run (it said '$installed')"
  # The upgrade task hides its arguments (no_log, for the password on stdin): the process seen
  # during the interrupted play tells which program the role ran.
  case "$arguments" in
    "/usr/bin/vrx-upgrade "*) ;;
    *) fail "the role did not run the installed /usr/bin/vrx-upgrade: $arguments" ;;
  esac
fi

# After every play, each site that ran still has its journal.
for site in site-a site-m site-b site-x; do
  [ -s "$work/journals/$site/history.db" ] || fail "$site's journal is gone after the plays"
done

if [ "$failures" -gt 0 ]; then
  echo "=== the Ansible role: $failures checks failed" >&2
  echo "--- the devices' logs (last 40 lines)" >&2
  tail -n 40 "$work"/site-*.log >&2
  exit 1
fi
echo "=== the Ansible role: every check passed"
