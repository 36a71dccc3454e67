#!/usr/bin/env python3
"""`vrx-upgrade upgrade --jobs N` against N simulated devices, twice (with its default waves, one
device then the rest, and with `--waves 100% --max-failures 100%`, every device at once), beside
dnsmasq serving the same image to N more simulated devices, in the same run, in a private
network namespace (root).

  bench/fleet_vs_dnsmasq.py [--build DIR] [--devices N] [--rounds R] [--all-at-once-only]
                            (default build/normal, 250 devices, 3 rounds; medians reported)

Up to 254 devices a side sit in a /24 (127.0.B.1-N, given as a range); more sit in a /22
(127.B.0.0/22, from .0.1, or all 1,024 addresses from .0.0), given in a devices file. Both
sides serve vrx-devsim's TFTP client (`--count N`, `--restart-seconds 2`). dnsmasq
(`--tftp-max N`) is started by upgrade requests sent to its devices at once. The transfer
makespan of each side runs from the first read request to the last final ACK, from the
devices' logs, whose lines this script timestamps as they are written. Prints the failures,
whether every image is byte-identical (SHA-256 from the devices' logs) and every result line
names each device once and the image's SHA-256 (the last line, the run's summary, is read
apart), the makespans and their ratio (all at once: goal <= 0.9), vrx-upgrade's CPU time for
its whole run (user + system, from wait4) against dnsmasq's for serving its transfers (from
wait4 too; all at once: goal <= 0.6), the wall time of each vrx-upgrade run against its goal
(default waves: no more devices in flight than the failure limit + 1, so the second wave goes
ceil(N / 10) + 1 at a time: restart wait + canary + ceil((N - 1) / (ceil(N / 10) + 1)) x one
device's request-to-verdict time + 3 s, printed beside the 12.6-12.8 s that every device of the
wave at once took at 250; all at once: restart wait + dnsmasq makespan + 2 s), its peak RSS
(VmHWM, sampled every 10 ms while it runs; goal <= 32 MB at 1,024 devices), and the time of a
scan of a /24 of silent hosts (an nftables drop rule, in the namespace only). Ratios are
medians of the rounds' ratios. Each round also names, for each side, the UDP datagrams sent in
the namespace while it served (/proc/net/snmp) beside the least its transfers needed in lock step
(from the blocks in the devices' log), the devices' own resends, the datagrams dropped for want
of room, and the whole machine's function-call and rescheduling IPIs per block: a block's
wake-up of the device's thread, on an idle CPU, is one of them, paid by the sender.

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
import time
import urllib.request

import private_network
from simulated_devices import PeakRss, TimedLog, address_range, start_devices

RESTART_SECONDS = 2
RESTART_WAIT = 3
# The default waves' wall time for 250 devices before the in-flight bound, when the whole second
# wave got its requests at once.
UNBOUNDED_DEFAULT_WALL = "12.6-12.8 s"
FINAL_ACK = re.compile(r"tftp: [0-9.]+ ms from read request to final ACK")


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


# The client's line at the final ACK names the blocks it took; its resend after a silence.
FINAL_ACK_BLOCKS = re.compile(r"tftp: [0-9.]+ ms from read request to final ACK, ([0-9]+) blocks")
DEVICE_RESEND = "tftp: timeout, sending the last packet again"


def lock_step(log):
    """The datagrams the transfers in one side's devices' log needed at the least (each: the
    read request, the OACK, ACK 0, then one DATA and one ACK a block), their blocks, and the
    devices' own resends."""
    least = 0
    blocks = 0
    resends = 0
    for _, line in log.snapshot():
        found = FINAL_ACK_BLOCKS.search(line)
        if found:
            blocks += int(found.group(1))
            least += 3 + 2 * int(found.group(1))
        if DEVICE_RESEND in line:
            resends += 1
    return least, blocks, resends


def udp_counters():
    """This network namespace's UDP counters (/proc/net/snmp), by name."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], (int(value) for value in rows[1][1:])))


def interrupts():
    """The whole machine's function-call and rescheduling interrupts (the IPIs a wake-up of a
    thread on an idle CPU sends), summed over its CPUs."""
    got = {"CAL": 0, "RES": 0}
    with open("/proc/interrupts") as table:
        cpus = len(table.readline().split())
        for line in table:
            fields = line.split()
            name = fields[0].rstrip(":") if fields else ""
            if name in got:
                got[name] = sum(int(value) for value in fields[1:1 + cpus])
    return got


class Traffic:
    """The UDP datagrams sent in the namespace and the machine's IPIs from here to `stop`."""

    def __init__(self):
        self.udp = udp_counters()
        self.ipis = interrupts()

    def stop(self, log):
        udp = udp_counters()
        ipis = interrupts()
        least, blocks, resends = lock_step(log)
        return {
            "datagrams": udp["OutDatagrams"] - self.udp["OutDatagrams"],
            "dropped": udp["RcvbufErrors"] - self.udp["RcvbufErrors"],
            "least": least,
            "blocks": blocks,
            "device_resends": resends,
            "ipis": sum(ipis[k] - self.ipis[k] for k in ipis),
        }


def traffic_text(t):
    return ("%d datagrams (the lock-step least %d, %+d; the devices' resends %d; dropped %d), "
            "%.2f IPIs a block" % (t["datagrams"], t["least"], t["datagrams"] - t["least"],
                                   t["device_resends"], t["dropped"],
                                   t["ipis"] / t["blocks"] if t["blocks"] else float("nan")))


def halt_polling():
    """The guest's halt-polling limit, when the machine is a KVM guest with the haltpoll driver:
    with 0, a CPU going idle halts at once and each wake-up of a thread on it costs an IPI."""
    try:
        with open("/sys/module/haltpoll/parameters/guest_halt_poll_ns") as limit:
            return "guest_halt_poll_ns %s" % limit.read().strip()
    except OSError:
        return "no haltpoll driver"


GOAL_MAKESPAN_RATIO = 0.9
GOAL_CPU_RATIO = 0.6
GOAL_RSS_MB = 32


def first_address(k, n):
    """The first of n devices' addresses in block k: a /24 (127.0.B.1-n) up to 254 devices,
    else a /22 (127.B.0.0/22: its hosts from .0.1, or all 1,024 addresses of it from .0.0)."""
    if n <= 254:
        return "127.0.%d.1" % (10 + k)
    return "127.%d.0.%d" % (10 + k, 0 if n > 1022 else 1)


def targets(work, first, n, tag):
    """The command line's targets for n devices from `first`: a range up to 254, else a
    devices file of one address a line."""
    if n <= 254:
        return ["%s-%d" % (first, n)]
    path = os.path.join(work, "devices-%s.txt" % tag)
    with open(path, "w") as devices:
        devices.write("# %d simulated devices\n" % n)
        devices.writelines(address + "\n" for address in address_range(first, n))
    return ["--devices", path]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--devices", type=int, default=250)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--all-at-once-only", action="store_true",
                        help="skip the run of vrx-upgrade with its default waves")
    args = parser.parse_args()
    if not 1 <= args.devices <= 1024:
        sys.exit("--devices: 1 to 1024")
    private_network.enter()
    # Room for every device's sockets in the devices' processes and in vrx-upgrade.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    build = os.path.abspath(args.build)
    upgrade = os.path.join(build, "src", "vrx-upgrade")
    devsim = os.path.join(build, "tools", "devsim", "vrx-devsim")
    image = os.path.join(build, "firmware", "vrx-standin.bin")
    n = args.devices
    modes = MODES[1:] if args.all_at_once_only else MODES
    version = subprocess.run([upgrade, "--version"], capture_output=True, text=True).stdout
    sha = re.search(r"SHA-256 ([0-9a-f]{64})", version).group(1)
    work = tempfile.mkdtemp(prefix="vrx-fleet-bench-")
    os.chmod(work, 0o755)  # dnsmasq reads the image as the user it drops to
    began = time.monotonic()
    try:
        rounds = [one_round(r, work, upgrade, devsim, image, sha, n, modes)
                  for r in range(args.rounds)]
        scan_seconds = scan_silent_network(work, upgrade)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("devices per side             %d (%s), rounds %d (%s, then dnsmasq, each round); "
          "load average %.1f on %d CPUs" %
          (n, "a /24" if n <= 254 else "a /22, in a devices file", args.rounds,
           ", ".join("vrx-upgrade " + ("with its default waves" if m == MODES[0] else m)
                     for m in modes), os.getloadavg()[0], os.cpu_count()))
    failures = 0
    identical = True
    for mode in modes:
        for r, got in enumerate(rounds):
            ours = got[mode]
            print("round %d, %s: upgraded %d/%d, identical images %d + %d, makespan %.3f s vs "
                  "dnsmasq %.3f s (ratio %.2f), wall %.2f s, result lines from %.2f s to "
                  "%.2f s, RSS %.1f MB, CPU %.2f s vs dnsmasq %.2f s (ratio %.2f), waves %s" %
                  (r + 1, mode, ours["upgraded"], n, ours["ours_identical"],
                   got["peer_identical"], ours["ours_makespan"], got["peer_makespan"],
                   ours["ours_makespan"] / got["peer_makespan"], ours["wall"],
                   ours["first_line"], ours["last_line"], ours["rss"], ours["ours_cpu"],
                   got["peer_cpu"], ours["ours_cpu"] / got["peer_cpu"], ours["waves"]))
            print("  datagrams and IPIs: vrx-upgrade's run %s; dnsmasq's transfers %s" %
                  (traffic_text(ours["traffic"]), traffic_text(got["peer_traffic"])))
            for line in ours["failures"][:5]:
                print("  " + line)
            failures += len(ours["failures"])
            identical = identical and ours["ours_identical"] == n and got["peer_identical"] == n
    for r, got in enumerate(rounds):
        for line in got["peer_failures"]:
            print("round %d, dnsmasq: %s" % (r + 1, line))
            failures += 1
    peer = statistics.median(got["peer_makespan"] for got in rounds)
    peer_cpu = statistics.median(got["peer_cpu"] for got in rounds)
    median = lambda mode, key: statistics.median(got[mode][key] for got in rounds)
    met = lambda ok: "MET" if ok else "NOT MET"
    print("failures                     %d" % failures)
    print("images byte-identical        %s (SHA-256 from the devices' logs)" %
          ("all" if identical else "NOT all"))
    for mode in modes:
        ratio = statistics.median(got[mode]["ours_makespan"] / got["peer_makespan"]
                                  for got in rounds)
        cpu_ratio = statistics.median(got[mode]["ours_cpu"] / got["peer_cpu"] for got in rounds)
        if mode == MODES[0]:
            one = median(mode, "one_device")
            at_once = -(-n // 10) + 1
            steps = -(-(n - 1) // at_once)
            goal = RESTART_WAIT + one + steps * one + 3
            goal_text = ("restart wait %d + canary %.2f + %d x %.2f + 3 (%d at a time after the "
                         "canary; %s at 250 before the in-flight bound)" %
                         (RESTART_WAIT, one, steps, one, at_once, UNBOUNDED_DEFAULT_WALL))
            makespan_goal = "(the waves' restarts lie inside it: no goal)"
            cpu_goal = "(no goal)"
        else:
            goal = RESTART_WAIT + peer + 2
            goal_text = "restart wait %d + dnsmasq makespan %.2f + 2" % (RESTART_WAIT, peer)
            makespan_goal = "(goal <= %.1f) %s" % (GOAL_MAKESPAN_RATIO,
                                                   met(ratio <= GOAL_MAKESPAN_RATIO))
            cpu_goal = "(goal <= %.1f) %s" % (GOAL_CPU_RATIO, met(cpu_ratio <= GOAL_CPU_RATIO))
        print("%-28s makespan %.3f s vs dnsmasq %.3f s, ratio %.2f %s" %
              (mode + " (median)", median(mode, "ours_makespan"), peer, ratio, makespan_goal))
        print("%-28s CPU (user + system, whole run) %.2f s vs dnsmasq's serving %.2f s, "
              "ratio %.2f %s" % ("", median(mode, "ours_cpu"), peer_cpu, cpu_ratio, cpu_goal))
        print("%-28s wall %.2f s (goal <= %s = %.2f s, ratio %.2f)" %
              ("", median(mode, "wall"), goal_text, goal, median(mode, "wall") / goal))
        per_block = lambda t: t["ipis"] / t["blocks"] if t["blocks"] else float("nan")
        extra = lambda t: t["datagrams"] - t["least"]
        print("%-28s datagrams beyond the lock-step least %d vs dnsmasq's %d; IPIs a block "
              "%.2f vs dnsmasq's %.2f (%s)" %
              ("", statistics.median(extra(got[mode]["traffic"]) for got in rounds),
               statistics.median(extra(got["peer_traffic"]) for got in rounds),
               statistics.median(per_block(got[mode]["traffic"]) for got in rounds),
               statistics.median(per_block(got["peer_traffic"]) for got in rounds),
               halt_polling()))
    rss = max(got[mode]["rss"] for got in rounds for mode in modes)
    print("peak RSS of vrx-upgrade      %.1f MB at %d devices (goal <= %d MB at 1,024, "
          "ratio %.2f)%s" % (rss, n, GOAL_RSS_MB, rss / GOAL_RSS_MB,
                             " " + met(rss <= GOAL_RSS_MB) if n == 1024 else ""))
    print("scan of a silent /24         %.2f s" % scan_seconds)
    print("benchmark took               %.0f s" % (time.monotonic() - began))


MODES = ["default waves", "--waves 100% --max-failures 100%"]


def run_ours(work, upgrade, devsim, sha, n, first, extra, tag):
    """One vrx-upgrade run over n devices of its own from address `first`."""
    got = {}
    ours_log = TimedLog(os.path.join(work, "ours-%s.log" % tag))
    ours_devices = start_devices(devsim, first, n, ours_log, RESTART_SECONDS)
    command = ([upgrade, "upgrade"] + targets(work, first, n, tag) +
               ["--jobs", str(n), "--restart-wait", str(RESTART_WAIT), "--yes",
                "--allow-stand-in", "--json"] + extra)
    traffic = Traffic()
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, text=True)
    rss = PeakRss(child.pid)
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
    # vrx-upgrade's own peak RSS, sampled until it has ended, and its CPU time, from waiting for
    # that one process.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    got["wall"] = time.monotonic() - started
    got["traffic"] = traffic.stop(ours_log)
    got["rss"] = rss.stop()
    _, _, usage = os.wait4(child.pid, 0)
    got["ours_cpu"] = usage.ru_utime + usage.ru_stime
    got["waves"] = summary.get("waves", "none: no summary line")
    objects = [o for _, o in results]
    got["upgraded"] = sum(1 for o in objects if o.get("result") == "upgraded")
    got["failures"] = ["%s %s %s: %s" % (o.get("address"), o.get("result"), o.get("reason"),
                                         o.get("message", o.get("error")))
                       for o in objects if o.get("result") != "upgraded"]
    if summary.get("halted"):
        got["failures"].append("the run halted: " + summary.get("halt_reason", ""))
    # Every device exactly once, each line naming the image the devices received.
    seen = sorted(o.get("address", "") for o in objects)
    if seen != sorted(address_range(first, n)):
        got["failures"].append("the lines do not name each device once (%d lines)" % len(seen))
    wrong_image = [o.get("address") for o in objects if o.get("image_sha256") != sha]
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


def one_round(r, work, upgrade, devsim, image, sha, n, modes):
    got = {}
    # --- vrx-upgrade: one run over all its devices, with its default waves, then all at once ---
    if MODES[0] in modes:
        got[MODES[0]] = run_ours(work, upgrade, devsim, sha, n, first_address(3 * r, n), [],
                                 "%d-waves" % r)
    got[MODES[1]] = run_ours(work, upgrade, devsim, sha, n, first_address(3 * r + 1, n),
                             ["--waves", "100%", "--max-failures", "100%"], "%d-all" % r)

    # --- dnsmasq: the same image to as many devices, started by upgrade requests ---
    root = os.path.join(work, "tftp-%d" % r)
    os.mkdir(root)
    os.chmod(root, 0o755)
    shutil.copy(image, os.path.join(root, "image.bin"))
    os.chmod(os.path.join(root, "image.bin"), 0o644)
    dnsmasq = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--port=0", "--conf-file=/dev/null",
         "--enable-tftp", "--tftp-root=" + root, "--quiet-tftp", "--tftp-max=%d" % n,
         "--listen-address=127.0.0.2", "--bind-interfaces",
         "--pid-file=" + os.path.join(work, "dnsmasq.pid")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    peer_log = TimedLog(os.path.join(work, "peer-%d.log" % r))
    peer_first = first_address(3 * r + 2, n)
    peer_devices = start_devices(devsim, peer_first, n, peer_log, RESTART_SECONDS)

    def ask(address):
        url = "http://%s/admin/upgrade?tftp://127.0.0.2:69/image.bin" % address
        with urllib.request.urlopen(url, timeout=30) as answer:
            answer.read()

    traffic = Traffic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
        list(pool.map(ask, address_range(peer_first, n)))
    deadline = time.monotonic() + 120
    while peer_log.count("tftp: received ") < n and time.monotonic() < deadline:
        time.sleep(0.1)
    got["peer_traffic"] = traffic.stop(peer_log)
    got["peer_makespan"], done, got["peer_identical"] = transfers(peer_log, sha)
    got["peer_failures"] = ([] if done == n else
                            ["%d of %d transfers completed within 120 s" % (done, n)])
    dnsmasq.terminate()
    # dnsmasq's own CPU, from waiting for that one process.
    _, _, usage = os.wait4(dnsmasq.pid, 0)
    got["peer_cpu"] = usage.ru_utime + usage.ru_stime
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
