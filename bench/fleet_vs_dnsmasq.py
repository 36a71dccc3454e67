#!/usr/bin/env python3
"""One `vrx-upgrade upgrade --jobs N` against N simulated devices, beside dnsmasq serving the same
image to N more simulated devices, in the same run, in a private network namespace (root).

  bench/fleet_vs_dnsmasq.py [--build DIR] [--devices N]   (default build/normal, 250)

Both sides serve vrx-devsim's TFTP client (`--count N`, `--restart-seconds 2`). dnsmasq
(`--tftp-max N`) is started by upgrade requests sent to its devices at once. The transfer
makespan of each side runs from the first read request to the last final ACK, from the
devices' logs, whose lines this script timestamps as they are written. Prints the failures,
whether every image is byte-identical (SHA-256 from the devices' logs), the makespans and their
ratio, the wall time of the vrx-upgrade run against its goal, its peak RSS, and the time of a
scan of a /24 of silent hosts (an nftables drop rule, in the namespace only).

Only 127.x addresses are used, inside the namespace this script creates.
"""

import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

RESTART_SECONDS = 2
RESTART_WAIT = 3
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
    args = parser.parse_args()
    if os.environ.get("VRX_BENCH_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("run as root: the benchmark makes its own network namespace")
        os.environ["VRX_BENCH_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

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
        # --- vrx-upgrade: one run over all its devices ---
        ours_log = TimedLog(os.path.join(work, "ours.log"))
        ours_devices = start_devices(devsim, "127.0.10.1", n, ours_log)
        command = [upgrade, "upgrade", "127.0.10.1-%d" % n, "--jobs", str(n), "--restart-wait",
                   str(RESTART_WAIT), "--yes", "--allow-stand-in", "--json"]
        started = time.monotonic()
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL, text=True)
        out, _ = child.communicate()
        wall = time.monotonic() - started
        rss_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
        results = [line for line in out.splitlines() if line.strip()]
        failures = [line for line in results if '"result": "upgraded"' not in line]
        ours_makespan, ours_done, ours_identical = transfers(ours_log, sha)
        ours_devices.terminate()
        ours_devices.wait()

        # --- dnsmasq: the same image to as many devices, started by upgrade requests ---
        root = os.path.join(work, "tftp")
        os.mkdir(root)
        os.chmod(root, 0o755)
        shutil.copy(image, os.path.join(root, "image.bin"))
        os.chmod(os.path.join(root, "image.bin"), 0o644)
        dnsmasq = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--port=0", "--conf-file=/dev/null",
             "--enable-tftp", "--tftp-root=" + root, "--quiet-tftp", "--tftp-max=%d" % n,
             "--listen-address=127.0.0.2", "--bind-interfaces", "--pid-file=" +
             os.path.join(work, "dnsmasq.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        peer_log = TimedLog(os.path.join(work, "peer.log"))
        peer_devices = start_devices(devsim, "127.0.11.1", n, peer_log)

        def ask(address):
            url = "http://%s/admin/upgrade?tftp://127.0.0.2:69/image.bin" % address
            with urllib.request.urlopen(url, timeout=30) as answer:
                answer.read()

        with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
            list(pool.map(ask, addresses("127.0.11", n)))
        deadline = time.monotonic() + 120
        while peer_log.count("tftp: received ") < n and time.monotonic() < deadline:
            time.sleep(0.1)
        peer_makespan, peer_done, peer_identical = transfers(peer_log, sha)
        peer_devices.terminate()
        peer_devices.wait()
        dnsmasq.terminate()
        dnsmasq.wait()

        # --- a scan of a /24 of silent hosts ---
        rules = os.path.join(work, "rules.nft")
        with open(rules, "w") as f:
            f.write("table ip bench {\n chain output {\n  type filter hook output priority 0;"
                    " policy accept;\n  ip daddr 127.0.20.0/24 drop\n }\n}\n")
        subprocess.run(["nft", "-f", rules], check=True)
        started = time.monotonic()
        subprocess.run([upgrade, "scan", "127.0.20.0/24", "--json"], capture_output=True)
        scan_seconds = time.monotonic() - started

        print("devices                      %d + %d" % (n, n))
        print("vrx-upgrade results          %d upgraded, %d failed" %
              (len(results) - len(failures), len(failures) + (n - len(results))))
        print("images byte-identical        vrx-upgrade %d/%d, dnsmasq %d/%d (SHA-256 %s...)" %
              (ours_identical, n, peer_identical, n, sha[:16]))
        print("transfers completed          vrx-upgrade %d/%d, dnsmasq %d/%d" %
              (ours_done, n, peer_done, n))
        print("transfer makespan            vrx-upgrade %.3f s, dnsmasq %.3f s, ratio %.2f "
              "(goal <= 1.0)" % (ours_makespan, peer_makespan, ours_makespan / peer_makespan))
        goal = RESTART_WAIT + peer_makespan + 2
        print("wall time of the upgrade     %.2f s (goal <= restart wait %d + dnsmasq makespan "
              "%.2f + 2 = %.2f s, ratio %.2f)" % (wall, RESTART_WAIT, peer_makespan, goal,
                                                  wall / goal))
        print("peak RSS of vrx-upgrade      %.1f MB (goal <= 32 MB)" % rss_mb)
        print("scan of a silent /24         %.2f s" % scan_seconds)
        for line in failures[:5]:
            print("  " + line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
