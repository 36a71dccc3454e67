#!/usr/bin/env python3
"""`vrx-upgrade upgrade --jobs N` against N simulated devices, twice (with its default waves, one
device then the rest, and with `--waves 100% --max-failures 100%`, every device at once), beside
dnsmasq serving the
same image to N more simulated devices, in the same run, in a private network namespace (root).

  bench/fleet_vs_dnsmasq.py [--build DIR] [--devices N] [--rounds R]
                            (default build/normal, 250 devices, 3 rounds; medians reported)

Both sides serve vrx-devsim's TFTP client (`--count N`, `--restart-seconds 2`). dnsmasq
(`--tftp-max N`) is started by upgrade requests sent to its devices at once. The transfer
makespan of each side runs from the first read request to the last final ACK, from the
devices' logs, whose lines this script timestamps as they are written. Prints the failures,
whether every image is byte-identical (SHA-256 from the devices' logs) and every result line
names each device once and the image's SHA-256 (the last line, the run's summary, is read
apart), the makespans and their ratio, the wall time of each vrx-upgrade run against its goal
(default waves: no more devices in flight than the failure limit + 1, so the second wave goes
ceil(N / 10) + 1 at a time: restart wait + canary + ceil((N - 1) / (ceil(N / 10) + 1)) x one
device's request-to-verdict time + 3 s, printed beside the 12.6-12.8 s that every device of the
wave at once took; all at once: restart wait + dnsmasq makespan + 2 s, and a makespan <= 1.0 x
dnsmasq's), its peak RSS, and the time of a scan of a /24 of silent hosts (an nftables drop
rule, in the namespace only).

Only 127.x addresses are used, inside the namespace this script creates.
"""

import argparse
import concurrent.futures
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import private_network

RESTART_SECONDS = 2
RESTART_WAIT = 3
# The default waves' wall time for 250 devices before the in-flight bound, when the whole second
# wave got its requests at once.
UNBOUNDED_DEFAULT_WALL = "12.6-12.8 s"
FINAL_ACK = re.compile(r"tftp: [0-9.]+ ms from read request to final ACK")


class TimedLog:
    """A devsim log written to a pipe; each line is kept with the time it arrived."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.path, "r", errors="replace") as pipe:
            for line in pipe:
                now = time.monotonic()
                with self.lock:
                    self.lines.append((now, line.rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def count(self, needle):
        return sum(1 for _, line in self.snapshot() if needle in line)


def start_devices(devsim, first, count, log):
    process = subprocess.Popen(
        [devsim, "--listen", first, "--count", str(count), "--restart-seconds",
         str(RESTART_SECONDS), "--log", log.path],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while log.count("listening on") < count:
        if time.monotonic() > deadline or process.poll() is not None:
            sys.exit("the simulated devices at %s did not start" % first)
        time.sleep(0.05)
    return process


def transfers(log, sha):
    """Makespan (s), completed transfers, identical images, from one side's devices' log."""
    first_request = None
    last_ack = None
    done = 0
    identical = 0
    for when, line in log.snapshot():
        if "tftp: RRQ " in line and first_request is None:
            first_request = when
        # The client's own line at the final ACK (the summary after its dally repeats it).
        if FINAL_ACK.search(line):
            done += 1
            last_ack = when
        if "tftp: received " in line and ("sha256 " + sha) in line:
            identical += 1
    makespan = (last_ack - first_request) if first_request and last_ack else float("nan")
    return makespan, done, identical


def addresses(prefix, count):
    return ["%s.%d" % (prefix, i) for i in range(1, count + 1)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--devices", type=int, default=250)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    private_network.enter()

    build = os.path.abspath(args.build)
    upgrade = os.path.join(build, "src", "vrx-upgrade")
    devsim = os.path.join(build, "tools", "devsim", "vrx-devsim")
    image = os.path.join(build, "firmware", "vrx-standin.bin")
    n = args.devices
    version = subprocess.run([upgrade, "--version"], capture_output=True, text=True).stdout
    sha = re.search(r"SHA-256 ([0-9a-f]{64})", version).group(1)
    work = tempfile.mkdtemp(prefix="vrx-fleet-bench-")
    os.chmod(work, 0o755)  # dnsmasq reads the image as the user it drops to
    try:
        rounds = [one_round(r, work, upgrade, devsim, image, sha, n) for r in range(args.rounds)]
        scan_seconds = scan_silent_network(work, upgrade)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("devices per side             %d, rounds %d (vrx-upgrade with its default waves, "
          "vrx-upgrade --waves 100%% --max-failures 100%%, then dnsmasq, each round)" % (n, args.rounds))
    failures = 0
    identical = True
    for mode in MODES:
        for r, got in enumerate(rounds):
            ours = got[mode]
            print("round %d, %s: upgraded %d/%d, identical images %d + %d, makespan %.3f s vs "
                  "dnsmasq %.3f s (ratio %.2f), wall %.2f s, result lines from %.2f s to "
                  "%.2f s, RSS %.1f MB, CPU %.2f s vs dnsmasq %.2f s, waves %s" %
                  (r + 1, mode, ours["upgraded"], n, ours["ours_identical"],
                   got["peer_identical"], ours["ours_makespan"], got["peer_makespan"],
                   ours["ours_makespan"] / got["peer_makespan"], ours["wall"],
                   ours["first_line"], ours["last_line"], ours["rss"], ours["ours_cpu"],
                   got["peer_cpu"], ours["waves"]))
            for line in ours["failures"][:5]:
                print("  " + line)
            failures += len(ours["failures"])
            identical = identical and ours["ours_identical"] == n and got["peer_identical"] == n
    peer = statistics.median(got["peer_makespan"] for got in rounds)
    median = lambda mode, key: statistics.median(got[mode][key] for got in rounds)
    print("failures                     %d" % failures)
    print("images byte-identical        %s (SHA-256 from the devices' logs)" %
          ("all" if identical else "NOT all"))
    for mode in MODES:
        ratio = statistics.median(got[mode]["ours_makespan"] / got["peer_makespan"]
                                  for got in rounds)
        if mode == "default waves":
            one = median(mode, "one_device")
            at_once = -(-n // 10) + 1
            steps = -(-(n - 1) // at_once)
            goal = RESTART_WAIT + one + steps * one + 3
            goal_text = ("restart wait %d + canary %.2f + %d x %.2f + 3 (%d at a time after the "
                         "canary; %s before the in-flight bound)" %
                         (RESTART_WAIT, one, steps, one, at_once, UNBOUNDED_DEFAULT_WALL))
            makespan_goal = "(the waves' restarts lie inside it: no goal)"
        else:
            goal = RESTART_WAIT + peer + 2
            goal_text = "restart wait %d + dnsmasq makespan %.2f + 2" % (RESTART_WAIT, peer)
            makespan_goal = "(goal <= 1.0)"
        print("%-28s makespan %.3f s vs dnsmasq %.3f s, ratio %.2f %s" %
              (mode + " (median)", median(mode, "ours_makespan"), peer, ratio, makespan_goal))
        print("%-28s wall %.2f s (goal <= %s = %.2f s, ratio %.2f)" %
              ("", median(mode, "wall"), goal_text, goal, median(mode, "wall") / goal))
    print("peak RSS of vrx-upgrade      %.1f MB (goal <= 32 MB)" %
          max(got[mode]["rss"] for got in rounds for mode in MODES))
    print("scan of a silent /24         %.2f s" % scan_seconds)


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


MODES = ["default waves", "--waves 100% --max-failures 100%"]


def run_ours(work, upgrade, devsim, sha, n, net, extra, tag):
    """One vrx-upgrade run over n devices of its own at net.1-n."""
    got = {}
    ours_log = TimedLog(os.path.join(work, "ours-%s.log" % tag))
    ours_devices = start_devices(devsim, net + ".1", n, ours_log)
    command = [upgrade, "upgrade", "%s.1-%d" % (net, n), "--jobs", str(n), "--restart-wait",
               str(RESTART_WAIT), "--yes", "--allow-stand-in", "--json"] + extra
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, text=True)
    # One JSON object a line, each as its device finishes: kept with the time it arrived. The
    # last line is the run's summary, with no address.
    results = []
    summary = {}
    for line in child.stdout:
        if not line.strip():
            continue
        obj = json.loads(line)
        if "summary" in obj:
            summary = obj["summary"]
            continue
        results.append((time.monotonic() - started, obj))
    # vrx-upgrade's own peak RSS and CPU time, from waiting for that one process.
    _, _, usage = os.wait4(child.pid, 0)
    got["wall"] = time.monotonic() - started
    got["ours_cpu"] = usage.ru_utime + usage.ru_stime
    got["rss"] = usage.ru_maxrss / 1024.0
    got["waves"] = summary.get("waves", "none: no summary line")
    objects = [o for _, o in results]
    got["upgraded"] = sum(1 for o in objects if o["result"] == "upgraded")
    got["failures"] = ["%s %s %s: %s" % (o["address"], o["result"], o["reason"], o["message"])
                       for o in objects if o["result"] != "upgraded"]
    if summary.get("halted"):
        got["failures"].append("the run halted: " + summary.get("halt_reason", ""))
    # Every device exactly once, each line naming the image the devices received.
    seen = sorted(o["address"] for o in objects)
    if seen != sorted(addresses(net, n)):
        got["failures"].append("the lines do not name each device once (%d lines)" % len(seen))
    wrong_image = [o["address"] for o in objects if o["image_sha256"] != sha]
    if wrong_image:
        got["failures"].append("image_sha256 is not the image's on %d lines" % len(wrong_image))
    # One device's time from its upgrade request to its verdict: the canary's, the first line.
    got["one_device"] = results[0][1].get("seconds", float("nan")) if results else float("nan")
    got["first_line"] = results[0][0] if results else float("nan")
    got["last_line"] = results[-1][0] if results else float("nan")
    got["ours_makespan"], _, got["ours_identical"] = transfers(ours_log, sha)
    ours_devices.terminate()
    ours_devices.wait()
    return got


def one_round(r, work, upgrade, devsim, image, sha, n):
    got = {}
    # --- vrx-upgrade: one run over all its devices, with its default waves, then all at once ---
    got[MODES[0]] = run_ours(work, upgrade, devsim, sha, n, "127.0.%d" % (10 + 3 * r), [],
                             "%d-waves" % r)
    got[MODES[1]] = run_ours(work, upgrade, devsim, sha, n, "127.0.%d" % (11 + 3 * r),
                             ["--waves", "100%", "--max-failures", "100%"], "%d-all" % r)

    # --- dnsmasq: the same image to as many devices, started by upgrade requests ---
    root = os.path.join(work, "tftp-%d" % r)
    os.mkdir(root)
    os.chmod(root, 0o755)
    shutil.copy(image, os.path.join(root, "image.bin"))
    os.chmod(os.path.join(root, "image.bin"), 0o644)
    cpu_before = cpu_of_children()
    dnsmasq = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--port=0", "--conf-file=/dev/null",
         "--enable-tftp", "--tftp-root=" + root, "--quiet-tftp", "--tftp-max=%d" % n,
         "--listen-address=127.0.0.2", "--bind-interfaces",
         "--pid-file=" + os.path.join(work, "dnsmasq.pid")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    peer_log = TimedLog(os.path.join(work, "peer-%d.log" % r))
    peer_net = "127.0.%d" % (12 + 3 * r)
    peer_devices = start_devices(devsim, peer_net + ".1", n, peer_log)

    def ask(address):
        url = "http://%s/admin/upgrade?tftp://127.0.0.2:69/image.bin" % address
        with urllib.request.urlopen(url, timeout=30) as answer:
            answer.read()

    with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
        list(pool.map(ask, addresses(peer_net, n)))
    deadline = time.monotonic() + 120
    while peer_log.count("tftp: received ") < n and time.monotonic() < deadline:
        time.sleep(0.1)
    got["peer_makespan"], _, got["peer_identical"] = transfers(peer_log, sha)
    dnsmasq.terminate()
    dnsmasq.wait()
    # dnsmasq's own CPU: its devices are waited for only afterwards.
    got["peer_cpu"] = cpu_of_children() - cpu_before
    peer_devices.terminate()
    peer_devices.wait()
    return got


def scan_silent_network(work, upgrade):
    rules = os.path.join(work, "rules.nft")
    with open(rules, "w") as f:
        f.write("table ip bench {\n chain output {\n  type filter hook output priority 0;"
                " policy accept;\n  ip daddr 127.0.20.0/24 drop\n }\n}\n")
    subprocess.run(["nft", "-f", rules], check=True)
    started = time.monotonic()
    subprocess.run([upgrade, "scan", "127.0.20.0/24", "--json"], capture_output=True)
    return time.monotonic() - started


if __name__ == "__main__":
    main()
