#!/usr/bin/env python3
"""Silent hosts: `vrx-upgrade status` of 1,024 targets of which 1,000 answer nothing and 24 are
simulated devices, and `vrx-upgrade scan` of the silent /22 that holds those 24 devices, beside
nmap scanning the same /22 in the same run, in a private network namespace (root).

  bench/dead_hosts_vs_nmap.py [--build DIR] [--rounds R]   (default build/normal, 3 rounds)

Silent hosts are made by an nftables rule in the namespace only: every address of the /22 but
the devices' drops what it is sent, as a switched-off device behind a switch does. The devices
are vrx-devsim processes (`--count`) in four groups spread over the /22. Prints, per round and
as medians: the wall time of each run against its goal (status: 2 x (2 x connect timeout) + 2 s;
scan: 3 s), how many devices each found, vrx-upgrade's peak RSS (goal 48 MB), and nmap's time
(`nmap -n -Pn -p80 --open -T4`) with the ratio of the scan's time to it.

Only 127.x addresses are used, inside the namespace this script creates.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import private_network

NETWORK = "127.0.40.0/22"
# The /22 has 1,022 host addresses; the status run's last silent ones come from a network
# beside it, as silent.
SPARE_SILENT = "127.0.44.0/24"
# Four groups of six devices: (first address, count).
GROUPS = [("127.0.40.10", 6), ("127.0.41.77", 6), ("127.0.42.130", 6), ("127.0.43.200", 6)]
SILENT_TARGETS = 1000
CONNECT_TIMEOUT = 3
STATUS_GOAL = 2 * (2 * CONNECT_TIMEOUT) + 2
SCAN_GOAL = 3.0
RSS_GOAL_MB = 48


def group_addresses(first, count):
    a, b, c, d = (int(x) for x in first.split("."))
    return ["%d.%d.%d.%d" % (a, b, c, d + k) for k in range(count)]


def network_hosts():
    """The host addresses of NETWORK, in order (without its network and broadcast addresses)."""
    return ["127.0.%d.%d" % (40 + (n >> 8), n & 0xFF) for n in range(1, 1023)]


def spare_hosts():
    return ["127.0.44.%d" % n for n in range(1, 255)]


def start_devices(devsim, work):
    processes = []
    for index, (first, count) in enumerate(GROUPS):
        log = os.path.join(work, "devices-%d.log" % index)
        processes.append((subprocess.Popen(
            [devsim, "--listen", first, "--count", str(count), "--log", log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), log, count))
    deadline = time.monotonic() + 30
    for process, log, count in processes:
        while True:
            try:
                with open(log, errors="replace") as f:
                    listening = f.read().count("listening on")
            except FileNotFoundError:
                listening = 0
            if listening >= count:
                break
            if time.monotonic() > deadline or process.poll() is not None:
                sys.exit("the simulated devices (%s) did not start" % log)
            time.sleep(0.05)
    return [process for process, _, _ in processes]


def silence(work, devices):
    rules = os.path.join(work, "rules.nft")
    with open(rules, "w") as f:
        f.write("table ip bench {\n chain output {\n  type filter hook output priority 0;"
                " policy accept;\n  ip daddr %s ip daddr != { %s } drop\n  ip daddr %s drop\n"
                " }\n}\n" % (NETWORK, ", ".join(devices), SPARE_SILENT))
    subprocess.run(["nft", "-f", rules], check=True)


def timed(command):
    """Wall time (s), stdout, peak RSS (MB) of one run of `command`."""
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, text=True)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    return time.monotonic() - started, out, usage.ru_maxrss / 1024.0, status


def one_round(upgrade, targets_file, devices):
    got = {}
    seconds, out, rss, _ = timed([upgrade, "status", "--devices", targets_file, "--json"])
    lines = [line for line in out.splitlines() if line.strip()]
    got["status_seconds"] = seconds
    got["status_rss"] = rss
    got["status_lines"] = len(lines)
    got["status_ok"] = sum(1 for line in lines if '"result": "ok"' in line)
    got["status_no_answer"] = sum(1 for line in lines if '"message": "no answer (' in line)

    seconds, out, rss, _ = timed([upgrade, "scan", NETWORK, "--json"])
    found = set(re.findall(r'"address": "([0-9.]+)", "result": "ok"', out))
    got["scan_seconds"] = seconds
    got["scan_rss"] = rss
    got["scan_found"] = len(found & set(devices))

    seconds, out, _, _ = timed(["nmap", "-n", "-Pn", "-p80", "--open", "-T4", NETWORK])
    found = set(re.findall(r"Nmap scan report for ([0-9.]+)", out))
    got["nmap_seconds"] = seconds
    got["nmap_found"] = len(found & set(devices))
    return got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    private_network.enter()
    if shutil.which("nmap") is None or shutil.which("nft") is None:
        sys.exit("needs nmap and nft (Debian packages nmap and nftables: scripts/install-deps)")

    build = os.path.abspath(args.build)
    upgrade = os.path.join(build, "src", "vrx-upgrade")
    devsim = os.path.join(build, "tools", "devsim", "vrx-devsim")
    devices = [a for first, count in GROUPS for a in group_addresses(first, count)]
    silent = [a for a in network_hosts() + spare_hosts() if a not in devices][:SILENT_TARGETS]
    work = tempfile.mkdtemp(prefix="vrx-dead-hosts-bench-")
    processes = []
    try:
        targets_file = os.path.join(work, "targets")
        with open(targets_file, "w") as f:
            # In address order: the devices stand among the silent hosts.
            targets = sorted(devices + silent, key=lambda a: [int(x) for x in a.split(".")])
            f.write("\n".join(targets) + "\n")
        processes = start_devices(devsim, work)
        silence(work, devices)
        rounds = [one_round(upgrade, targets_file, devices) for _ in range(args.rounds)]
    finally:
        for process in processes:
            process.terminate()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)

    n = len(devices)
    print("targets                      status: %d (%d silent, %d devices); scan and nmap: %s "
          "(%d devices); %d rounds" % (len(targets), len(silent), n, NETWORK, n, args.rounds))
    for r, got in enumerate(rounds):
        print("round %d: status %.2f s (%d lines, %d ok, %d no answer), scan %.2f s (%d/%d "
              "found), nmap %.2f s (%d/%d found), RSS %.1f / %.1f MB" %
              (r + 1, got["status_seconds"], got["status_lines"], got["status_ok"],
               got["status_no_answer"], got["scan_seconds"], got["scan_found"], n,
               got["nmap_seconds"], got["nmap_found"], n, got["status_rss"], got["scan_rss"]))
    median = lambda key: statistics.median(got[key] for got in rounds)
    print("status of %d targets        %.2f s (goal <= 2 x (2 x %d s) + 2 = %d s, ratio %.2f); "
          "devices ok %d/%d, silent ones 'no answer' %d/%d" %
          (len(targets), median("status_seconds"), CONNECT_TIMEOUT, STATUS_GOAL,
           median("status_seconds") / STATUS_GOAL, min(g["status_ok"] for g in rounds), n,
           min(g["status_no_answer"] for g in rounds), len(silent)))
    print("scan of the /22             %.2f s (goal <= %.0f s, ratio %.2f); devices found %d/%d" %
          (median("scan_seconds"), SCAN_GOAL, median("scan_seconds") / SCAN_GOAL,
           min(g["scan_found"] for g in rounds), n))
    print("nmap of the /22             %.2f s (nmap -n -Pn -p80 --open -T4); devices found %d/%d"
          % (median("nmap_seconds"), min(g["nmap_found"] for g in rounds), n))
    print("scan vs nmap                ratio %.2f (vrx-upgrade scan / nmap)" %
          (median("scan_seconds") / median("nmap_seconds")))
    print("peak RSS of vrx-upgrade     %.1f MB status, %.1f MB scan (goal <= %d MB)" %
          (max(g["status_rss"] for g in rounds), max(g["scan_rss"] for g in rounds),
           RSS_GOAL_MB))


if __name__ == "__main__":
    main()
