#!/usr/bin/env python3
"""`vrx-upgrade upgrade` of one simulated device (vrx-devsim) beside dnsmasq serving the same
image to the same device, over links with delay, jitter, loss and a partition (root).

  bench/network_vs_dnsmasq.py [--build DIR] [--pairs N] [--lossy-transfers N] [--only NAME,...]
                              (default build/normal, 3 interleaved pairs a condition, 30 of our
                              transfers at 20 % loss both ways)

Each condition has a link of its own: a server namespace (vrx-upgrade, or dnsmasq) and a device
namespace (vrx-devsim), joined through this script's namespace by two bridges, a vde_switch hub
and wirefilter for the delay and jitter of both directions (this kernel has no netem). Loss and
partitions are nftables rules on the input hooks of the two namespaces: DATA packets (TFTP
opcode 3) dropped as they reach the device, ACKs (opcode 4) as they reach the server. The
conditions, and the pairs of each, run side by side, each pair on a link of its own: first ours,
then dnsmasq. See bench/README.md.

Per condition it prints the median transfer time of both sides (the device's own "from read
request to final ACK"), their ratio, the DATA packets the server sent per block (an nftables
counter on the server's output hook) and the verdicts: upgraded, false failures (the device has
the whole image and restarted with its version, but the result is not `upgraded`) and true
failures. At 100 and 300 ms the device takes only the first 200 blocks (then goes silent, and
the run is ended), to keep the benchmark within its hour: the times are those of 200 blocks.

Only 127.x addresses are used, on links inside the namespaces this script creates.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import json

IMAGE_BLOCKS = 1388  # 710,623 bytes in 512-byte blocks
LIMITED_BLOCKS = 200
TRIAL_DEADLINE = 900  # s (15 min): a transfer still under way then is a failure
RESULT = re.compile(r"tftp: ([0-9.]+) ms from read request to final ACK")

# name, one-way delay (ms), jitter (ms), loss of DATA (%), loss of ACKs (%), partition, limited
CONDITIONS = [
    ("rtt 2 ms", 1, 0, 0, 0, False, False),
    ("rtt 20 ms", 10, 0, 0, 0, False, False),
    ("rtt 100 ms", 50, 0, 0, 0, False, True),
    ("rtt 300+-50 ms", 150, 25, 0, 0, False, True),
    ("loss 1% DATA", 1, 0, 1, 0, False, False),
    ("loss 1% ACK", 1, 0, 0, 1, False, False),
    ("loss 1% both", 1, 0, 1, 1, False, False),
    ("loss 5% DATA", 1, 0, 5, 0, False, False),
    ("loss 5% ACK", 1, 0, 0, 5, False, False),
    ("loss 5% both", 1, 0, 5, 5, False, False),
    ("loss 20% DATA", 1, 0, 20, 0, False, False),
    ("loss 20% ACK", 1, 0, 0, 20, False, False),
    ("loss 20% both", 1, 0, 20, 20, False, False),
    ("partition 10 s", 1, 0, 0, 0, True, False),
]


def enter():
    """Runs the script again in network and mount namespaces of its own; returns inside them."""
    if os.environ.get("VRX_BENCH_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("run as root: the benchmark makes its own network namespaces")
        os.environ["VRX_BENCH_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-n", "-m", "--propagation", "private", "--",
                              sys.executable] + sys.argv)
    os.makedirs("/run/netns", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/netns"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


class TimedLog:
    """A devsim log written to a pipe; each line kept with the time it arrived."""

    def __init__(self, path):
        os.mkfifo(path)
        self.lines = []
        self.lock = threading.Lock()
        self.path = path
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        with open(self.path, "r", errors="replace") as pipe:
            for line in pipe:
                with self.lock:
                    self.lines.append((time.monotonic(), line.rstrip("\n")))

    def first(self, needle):
        with self.lock:
            for when, line in self.lines:
                if needle in line:
                    return when, line
        return None

    def text(self):
        with self.lock:
            return "\n".join(line for _, line in self.lines)


class Link:
    """Server namespace s<k> at 127.1.<k>.1, device namespace d<k> at 127.1.<k>.2, and the wire
    between them in this namespace: bridge + tap + vde_switch hub + wirefilter + tap + bridge."""

    def __init__(self, k, delay, jitter, work):
        self.k = k
        self.server = "s%d" % k
        self.device = "d%d" % k
        self.server_ip = "127.1.%d.1" % k
        self.device_ip = "127.1.%d.2" % k
        self.dir = os.path.join(work, "link-%d" % k)
        os.mkdir(self.dir)
        self.processes = []
        for ns, ip, peer in ((self.server, self.server_ip, self.device_ip),
                             (self.device, self.device_ip, self.server_ip)):
            sh("ip", "netns", "add", ns)
            self.run_in(ns, "ip link set lo up && ip addr del 127.0.0.1/8 dev lo && "
                        "ip addr add 127.0.0.1/32 dev lo && "
                        "sysctl -qw net.ipv4.conf.all.route_localnet=1")
            sh("ip", "link", "add", "v" + ns, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self.run_in(ns, "sysctl -qw net.ipv4.conf.eth0.route_localnet=1 && "
                        "ip addr add %s/32 dev eth0 && ip link set eth0 up && "
                        "ip route add %s/32 dev eth0" % (ip, peer))
            sh("ip", "tuntap", "add", "t" + ns, "mode", "tap")
            sh("ip", "link", "add", "b" + ns, "type", "bridge")
            for dev in ("v" + ns, "t" + ns):
                sh("ip", "link", "set", dev, "master", "b" + ns)
            for dev in ("v" + ns, "t" + ns, "b" + ns):
                sh("ip", "link", "set", dev, "up")
        sock = os.path.join(self.dir, "hub")
        log = open(os.path.join(self.dir, "wire.log"), "w")
        self.processes.append(subprocess.Popen(
            ["vde_switch", "--hub", "--tap", "t" + self.server, "--sock", sock],
            stdin=subprocess.PIPE, stdout=log, stderr=log))
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
            time.sleep(0.05)
        delay_arg = "%d+%d" % (delay, jitter) if jitter else "%d" % delay
        self.processes.append(subprocess.Popen(
            ["wirefilter", "-v", "%s:tap://t%s" % (sock, self.device), "-d", delay_arg],
            stdin=subprocess.PIPE, stdout=log, stderr=log))
        time.sleep(0.5)
        # DATA packets sent by the server, counted as they leave it.
        self.nft(self.server, "table ip count { chain out { type filter hook output priority 0; "
                 "udp dport != 80 @th,64,16 3 counter } }")

    def run_in(self, ns, command):
        return sh("ip", "netns", "exec", ns, "sh", "-c", command)

    def popen(self, ns, args, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", ns] + args, **kwargs)

    def nft(self, ns, rules):
        """Loads `rules`, written on one line: "table ... { chain ... { hook; rule } }"."""
        path = os.path.join(self.dir, "rules-%s.nft" % ns)
        with open(path, "w") as f:
            f.write(rules.replace("{ ", "{\n").replace("; ", ";\n").replace(" }", "\n}") + "\n")
        sh("ip", "netns", "exec", ns, "nft", "-f", path)

    def data_sent(self):
        out = self.run_in(self.server, "nft list table ip count").stdout
        match = re.search(r"counter packets (\d+)", out)
        return int(match.group(1)) if match else 0

    def loss(self, data, acks):
        if data:
            self.nft(self.device, "table ip loss { chain in { type filter hook input priority 0; "
                     "udp sport != 80 @th,64,16 3 numgen random mod 100 < %d drop } }" % data)
        if acks:
            self.nft(self.server, "table ip loss { chain in { type filter hook input priority 0; "
                     "udp dport != 80 @th,64,16 4 numgen random mod 100 < %d drop } }" % acks)

    def partition(self, on):
        for ns in (self.server, self.device):
            if on:
                self.nft(ns, "table ip cut { chain in { type filter hook input priority -10; "
                         "meta l4proto udp drop } }")
            else:
                sh("ip", "netns", "exec", ns, "nft", "delete", "table", "ip", "cut", check=False)

    def close(self):
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.wait()


def trial(link, side, setup, serial, limited, partition):
    """One transfer to a fresh device: its time, DATA per block and verdict."""
    log = TimedLog(os.path.join(link.dir, "device-%d.log" % serial))
    options = ["--listen", link.device_ip, "--restart-seconds", "1", "--log", log.path]
    if limited:
        options += ["--stop-after-blocks", str(LIMITED_BLOCKS)]
    device = link.popen(link.device, [setup["devsim"]] + options,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while log.first("listening on") is None and time.monotonic() < deadline:
        time.sleep(0.05)
    sent_before = link.data_sent()
    started = time.monotonic()
    result = {}
    dnsmasq = None
    ours = None
    if side == "ours":
        ours = link.popen(link.server, [
            setup["upgrade"], "upgrade", link.device_ip, "--yes", "--allow-stand-in", "--json",
            "--local-address", link.server_ip, "--restart-wait", "2", "--verify-timeout", "30"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            text=True)
    else:
        dnsmasq = link.popen(link.server, [
            "dnsmasq", "--keep-in-foreground", "--port=0", "--conf-file=/dev/null",
            "--enable-tftp", "--tftp-root=" + setup["root"], "--quiet-tftp",
            "--listen-address=" + link.server_ip, "--bind-interfaces",
            "--pid-file=" + os.path.join(link.dir, "dnsmasq.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        link.run_in(link.server, "curl -s -m 30 'http://%s/admin/upgrade?tftp://%s:69/image.bin'"
                    " >/dev/null" % (link.device_ip, link.server_ip))
    cut_done = not partition
    end_mark = "silent after" if limited else "tftp: received "
    while time.monotonic() - started < TRIAL_DEADLINE:
        if not cut_done:
            request = log.first("tftp: RRQ ")
            if request and time.monotonic() - request[0] >= 1.0:
                link.partition(True)
                time.sleep(10)
                link.partition(False)
                cut_done = True
        if log.first(end_mark) or (ours is not None and ours.poll() is not None):
            break
        time.sleep(0.05)
    sent = link.data_sent() - sent_before
    request = log.first("tftp: RRQ ")
    if limited:
        end = log.first("silent after")
        result["seconds"] = end[0] - request[0] if end and request else float("nan")
        result["blocks"] = LIMITED_BLOCKS
    else:
        done = log.first("ms from read request to final ACK")
        result["seconds"] = (float(RESULT.search(done[1]).group(1)) / 1000.0
                             if done else float("nan"))
        result["blocks"] = IMAGE_BLOCKS
    result["data_per_block"] = sent / result["blocks"]
    # The verdict: what the device holds against what the run said.
    if ours is not None:
        if limited:
            for _ in range(2):
                ours.send_signal(signal.SIGINT)
                time.sleep(0.3)
        try:
            out, _ = ours.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            ours.kill()
            out, _ = ours.communicate()
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        words = [o for o in lines if "address" in o]
        said = words[0] if words else {"result": "no result line", "message": ""}
        result["said"] = "%s %s" % (said["result"], said.get("message", ""))
    else:
        dnsmasq.terminate()
        dnsmasq.wait()
    text = log.text()
    whole = ("received 710623 bytes" in text and ("sha256 " + setup["sha"]) in text)
    back = "restarted, software version 3.1.5" in text
    if limited:
        result["verdict"] = "limited"
    elif ours is None:
        result["verdict"] = "upgraded" if whole else "true failure"
    elif result["said"].startswith("upgraded"):
        result["verdict"] = "upgraded" if whole else "WRONG success"
    else:
        result["verdict"] = "false failure" if whole and back else "true failure"
    device.terminate()
    device.wait()
    return result


def tell(name, side, result):
    """One trial, on stderr as it ends: the run is long."""
    print("  [%s] %s: %.2f s, %.2f DATA/block, %s" % (name, side, result["seconds"],
                                                      result["data_per_block"], result["verdict"]),
          file=sys.stderr, flush=True)


def run_condition(k, condition, setup, pairs, extra_ours):
    name, delay, jitter, data, acks, partition, limited = condition
    link = Link(k, delay, jitter, setup["work"])
    try:
        link.loss(data, acks)
        got = {"ours": [], "dnsmasq": [], "pairs": []}
        serial = 0
        for _ in range(pairs):
            for side in ("ours", "dnsmasq"):
                got[side].append(trial(link, side, setup, serial, limited, partition))
                tell(name, side, got[side][-1])
                serial += 1
            got["pairs"].append((got["ours"][-1], got["dnsmasq"][-1]))
        for _ in range(extra_ours):
            got["ours"].append(trial(link, "ours", setup, serial, limited, partition))
            tell(name, "ours", got["ours"][-1])
            serial += 1
        return got
    finally:
        link.close()


def median(values):
    """Of the transfers that ended (a failed one has no time); nan when none did."""
    ended = [v for v in values if v == v]
    return statistics.median(ended) if ended else float("nan")


def report(name, got, limited):
    peer = [r["seconds"] for r in got["dnsmasq"]]
    ratios = [a["seconds"] / b["seconds"] for a, b in got["pairs"]
              if b["seconds"] == b["seconds"] and b["seconds"] > 0 and a["seconds"] == a["seconds"]]
    ratio = statistics.median(ratios) if ratios else float("nan")
    per_block = statistics.median(r["data_per_block"] for r in got["ours"])
    peer_per_block = statistics.median(r["data_per_block"] for r in got["dnsmasq"])
    verdicts = lambda side, v: sum(1 for r in got[side] if r["verdict"] == v)
    line = ("%-16s ours %8.2f s  dnsmasq %8.2f s  ratio %6.3f  DATA/block %.2f vs %.2f" %
            (name, median([r["seconds"] for r in got["ours"]]), median(peer), ratio, per_block,
             peer_per_block))
    if limited:
        line += "  (first %d blocks)" % LIMITED_BLOCKS
    else:
        line += ("  ours: %d upgraded / %d false failures / %d true failures of %d"
                 "; dnsmasq: %d of %d whole" %
                 (verdicts("ours", "upgraded"), verdicts("ours", "false failure"),
                  verdicts("ours", "true failure") + verdicts("ours", "WRONG success"),
                  len(got["ours"]), verdicts("dnsmasq", "upgraded"), len(got["dnsmasq"])))
    print(line, flush=True)
    for r in got["ours"]:
        if r["verdict"] not in ("upgraded", "limited"):
            print("    ours %s: %s" % (r["verdict"], r["said"][:160]))
    return ratio, per_block


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--lossy-transfers", type=int, default=30)
    parser.add_argument("--only", default="", help="conditions by name, comma-separated")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    enter()
    began = time.monotonic()
    setup = {"upgrade": os.path.join(build, "src", "vrx-upgrade"),
             "devsim": os.path.join(build, "tools", "devsim", "vrx-devsim")}
    version = sh(setup["upgrade"], "--version").stdout
    setup["sha"] = re.search(r"SHA-256 ([0-9a-f]{64})", version).group(1)
    setup["work"] = tempfile.mkdtemp(prefix="vrx-network-bench-")
    os.chmod(setup["work"], 0o755)  # dnsmasq reads the image as the user it drops to
    setup["root"] = os.path.join(setup["work"], "tftp")
    os.mkdir(setup["root"])
    os.chmod(setup["root"], 0o755)
    image = os.path.join(setup["root"], "image.bin")
    shutil.copy(os.path.join(build, "firmware", "vrx-standin.bin"), image)
    os.chmod(image, 0o644)
    wanted = [c for c in CONDITIONS if not args.only or c[0] in args.only.split(",")]
    # Each pair on a link of its own, all side by side: dnsmasq alone takes over ten minutes a
    # transfer at 20 % loss. The lossiest case's further transfers of ours go three to a link.
    jobs = []
    for condition in wanted:
        for pair in range(args.pairs):
            jobs.append((condition, 1, 0))
        if condition[0] == "loss 20% both":
            extra = max(args.lossy_transfers - args.pairs, 0)
            for first in range(0, extra, 3):
                jobs.append((condition, 0, min(3, extra - first)))
    print("conditions %d on %d links, %d interleaved pairs each; times: the device's, from read "
          "request to final ACK" % (len(wanted), len(jobs), args.pairs), flush=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = [pool.submit(run_condition, k + 1, condition, setup, pairs, extra)
                       for k, (condition, pairs, extra) in enumerate(jobs)]
            merged = {}
            for (condition, _, _), future in zip(jobs, futures):
                got = future.result()
                entry = merged.setdefault(condition[0],
                                          (condition, {"ours": [], "dnsmasq": [], "pairs": []}))
                for key in ("ours", "dnsmasq", "pairs"):
                    entry[1][key] += got[key]
    finally:
        shutil.rmtree(setup["work"], ignore_errors=True)
    figures = {}
    for condition in wanted:
        got = merged[condition[0]][1]
        figures[condition[0]] = (report(condition[0], got, condition[6]), got)
    print("goals:")
    if "loss 20% both" in figures:
        got = figures["loss 20% both"][1]
        false = sum(1 for r in got["ours"] if r["verdict"] == "false failure")
        print("  20%% loss both ways: %d false failures in %d transfers (goal 0 in 30)" %
              (false, len(got["ours"])))
    if "partition 10 s" in figures:
        got = figures["partition 10 s"][1]
        survived = sum(1 for r in got["ours"] if r["verdict"] == "upgraded")
        print("  10-s partition: survived %d of %d (goal: all)" % (survived, len(got["ours"])))
    if "rtt 300+-50 ms" in figures:
        (ratio, per_block), _ = figures["rtt 300+-50 ms"]
        print("  300+-50 ms: ratio %.3f (goal <= 1.02), DATA/block %.2f (goal <= 1.2)" %
              (ratio, per_block))
    for name in ("loss 5% DATA", "loss 5% ACK", "loss 5% both"):
        if name in figures:
            print("  %s: ratio %.3f (goal <= 0.1)" % (name, figures[name][0][0]))
    print("benchmark took %.0f s" % (time.monotonic() - began))


if __name__ == "__main__":
    main()
