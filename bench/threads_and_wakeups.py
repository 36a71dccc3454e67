#!/usr/bin/env python3
"""The threads and wake-ups of `vrx-upgrade upgrade` while every device of a fleet is in its
restart wait, beside dnsmasq's once it has served as many devices, in the same run, in a
private network namespace (root).

  bench/threads_and_wakeups.py [--build DIR] [--devices N] [--rounds R]
                               [--journal-dir DIR | --no-journal]
                               (default build/normal, 50 devices, 3 rounds, /var/tmp)

Each round starts two vrx-devsim fleets of N devices (`--restart-seconds 20`). Ours:
`vrx-upgrade upgrade FIRST-LAST --yes --allow-stand-in --json --waves 100% --max-failures 100%
--restart-wait 25 --history FILE`, stdout and stderr to files (not a terminal), its journal
a fresh file of each round under --journal-dir (--no-journal: --no-history instead). The peer: dnsmasq
(`--tftp-max N`), started at the same moment by upgrade requests sent to its own devices. From
8 s after the start, over 5 s, both processes' tasks in /proc/PID/task are sampled every 50 ms:
the most tasks seen at once, and the growth of the sum of `voluntary_ctxt_switches` over all
tasks. The devices' logs show that every device of both fleets restarted before the window and
none came back before its end. Goals: at most 2 tasks and at most 10 switches. Then the run of
ours is waited for and its result lines checked: every device `upgraded`.

Only 127.x addresses are used, inside the namespace this script creates.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import private_network
from simulated_devices import TimedLog, ThreadWatch, address_range, start_devices

RESTART_SECONDS = 20
RESTART_WAIT = 25
WINDOW_START = 8.0
WINDOW_LENGTH = 5.0
GOAL_TASKS = 2
GOAL_SWITCHES = 10
RESTARTING = "upgrade: writing the image and restarting"


# The system calls a waiting task is seen in, by their x86_64 numbers.
WAITS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 45: "recvfrom", 47: "recvmsg",
         61: "wait4", 128: "rt_sigtimedwait", 130: "rt_sigsuspend", 202: "futex",
         230: "clock_nanosleep", 232: "epoll_wait", 270: "pselect6", 271: "ppoll",
         281: "epoll_pwait", 299: "recvmmsg"}


def task_waits(pid):
    """What each task of `pid` is blocked in now, counted: {"poll": 1, "futex": 2}."""
    got = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return got
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as syscall:
                first = syscall.read().split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if not first:
            continue
        name = first[0] if not first[0].lstrip("-").isdigit() else WAITS.get(
            int(first[0]), "system call " + first[0])
        got[name] = got.get(name, 0) + 1
    return got


def one_round(r, work, journals, upgrade, devsim, image, n):
    ours_first = "127.0.%d.1" % (40 + 2 * r)
    peer_first = "127.0.%d.1" % (41 + 2 * r)
    ours_log = TimedLog(os.path.join(work, "ours-%d.log" % r))
    peer_log = TimedLog(os.path.join(work, "peer-%d.log" % r))
    ours_devices = start_devices(devsim, ours_first, n, ours_log, RESTART_SECONDS)
    peer_devices = start_devices(devsim, peer_first, n, peer_log, RESTART_SECONDS)

    root = os.path.join(work, "tftp-%d" % r)
    os.mkdir(root)
    os.chmod(root, 0o755)
    shutil.copy(image, os.path.join(root, "image.bin"))
    os.chmod(os.path.join(root, "image.bin"), 0o644)
    dnsmasq = subprocess.Popen(
        ["dnsmasq", "--keep-in-foreground", "--port=0", "--conf-file=/dev/null",
         "--enable-tftp", "--tftp-root=" + root, "--quiet-tftp", "--tftp-max=%d" % n,
         "--listen-address=127.0.0.2", "--bind-interfaces", "--user=root",
         "--pid-file=" + os.path.join(work, "dnsmasq-%d.pid" % r)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)

    last = address_range(ours_first, n)[-1].rsplit(".", 1)[1]
    out = open(os.path.join(work, "ours-%d.jsonl" % r), "w")
    err = open(os.path.join(work, "ours-%d.err" % r), "w")
    started = time.monotonic()
    child = subprocess.Popen(
        [upgrade, "upgrade", "%s-%s" % (ours_first, last), "--yes", "--allow-stand-in", "--json",
         "--waves", "100%", "--max-failures", "100%", "--restart-wait", str(RESTART_WAIT)] +
        (["--history", os.path.join(journals, str(r), "history.db")] if journals else
         ["--no-history"]),
        stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def ask(address):
        url = "http://%s/admin/upgrade?tftp://127.0.0.2:69/image.bin" % address
        with urllib.request.urlopen(url, timeout=30) as answer:
            answer.read()

    with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
        list(pool.map(ask, address_range(peer_first, n)))

    time.sleep(max(0.0, started + WINDOW_START - time.monotonic()))
    window_opened = time.monotonic()
    restarted_before = (ours_log.count(RESTARTING), peer_log.count(RESTARTING))
    listening_before = (ours_log.count("listening on"), peer_log.count("listening on"))
    ours = ThreadWatch(child.pid)
    peer = ThreadWatch(dnsmasq.pid)
    waits = task_waits(child.pid)
    while time.monotonic() < window_opened + WINDOW_LENGTH:
        time.sleep(0.05)
        ours.sample()
        peer.sample()
    back_in_window = (ours_log.count("listening on") - listening_before[0],
                      peer_log.count("listening on") - listening_before[1])

    try:
        child.wait(timeout=RESTART_SECONDS + RESTART_WAIT + 60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    out.close()
    err.close()
    wall = time.monotonic() - started
    results = []
    with open(os.path.join(work, "ours-%d.jsonl" % r)) as lines:
        for line in lines:
            if line.strip():
                obj = json.loads(line)
                if "address" in obj:
                    results.append(obj)
    upgraded = sum(1 for o in results if o.get("result") == "upgraded")
    problems = []
    journal_bytes = 0
    if journals:
        journal = os.path.join(journals, str(r), "history.db")
        journal_bytes = os.path.getsize(journal) if os.path.exists(journal) else 0
        if journal_bytes == 0:
            problems.append("no journal was written to " + journal)
    if restarted_before != (n, n):
        problems.append("restarted before the window: ours %d, dnsmasq's %d of %d" %
                        (restarted_before[0], restarted_before[1], n))
    if back_in_window != (0, 0):
        problems.append("came back within the window: ours %d, dnsmasq's %d" % back_in_window)
    if upgraded != n or len(results) != n:
        problems.append("upgraded %d of %d (%d result lines, exit %d)" %
                        (upgraded, n, len(results), child.returncode))
    dnsmasq.terminate()
    dnsmasq.wait()
    for devices in (ours_devices, peer_devices):
        devices.terminate()
        devices.wait()
    return {"tasks": ours.most_tasks, "switches": ours.switches(), "wakers": ours.wakers(), "waits": waits,
            "pid": child.pid,
            "peer_tasks": peer.most_tasks, "peer_switches": peer.switches(),
            "wall": wall, "problems": problems, "journal_bytes": journal_bytes}


def ratio(a, b):
    return "%.2f" % (a / b) if b else ("n/a (dnsmasq 0)" if a else "1.00 (both 0)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/normal")
    parser.add_argument("--devices", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--journal-dir", default="/var/tmp",
                        help="where each round's journal is made (a disk-backed file system)")
    parser.add_argument("--no-journal", action="store_true", help="run with --no-history")
    args = parser.parse_args()
    private_network.enter()
    build = os.path.abspath(args.build)
    upgrade = os.path.join(build, "src", "vrx-upgrade")
    devsim = os.path.join(build, "tools", "devsim", "vrx-devsim")
    image = os.path.join(build, "firmware", "vrx-standin.bin")
    n = args.devices
    work = tempfile.mkdtemp(prefix="vrx-threads-bench-")
    os.chmod(work, 0o755)  # dnsmasq reads the image
    journals = (None if args.no_journal else
                tempfile.mkdtemp(prefix="vrx-threads-journal-", dir=args.journal_dir))
    began = time.monotonic()
    try:
        rounds = [one_round(r, work, journals, upgrade, devsim, image, n)
                  for r in range(args.rounds)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if journals:
            shutil.rmtree(journals, ignore_errors=True)

    load = os.getloadavg()[0]
    print("devices per side             %d (restart %d s), --restart-wait %d, rounds %d; "
          "window %.0f s from %.0f s in; load average %.1f on %d CPUs; journal %s" %
          (n, RESTART_SECONDS, RESTART_WAIT, args.rounds, WINDOW_LENGTH, WINDOW_START, load,
           os.cpu_count(), "none (--no-history)" if journals is None else
           "a file of each round in " + args.journal_dir))
    problems = 0
    for r, got in enumerate(rounds):
        print("round %d: tasks %d vs dnsmasq %d, voluntary switches %d vs dnsmasq %d, "
              "run of ours %.1f s%s" % (r + 1, got["tasks"], got["peer_tasks"], got["switches"],
                                        got["peer_switches"], got["wall"],
                                        ", its journal %d bytes" % got["journal_bytes"]
                                        if got["journal_bytes"] else ""))
        print("  its tasks at the window's start: " + ", ".join(
            "%d in %s" % (count, name) for name, count in sorted(got["waits"].items())))
        if got["wakers"]:
            print("  woke most: " + ", ".join(
                "%s %d" % ("main thread" if tid == got["pid"] else "task %d" % tid, n)
                for tid, n in got["wakers"]) + " (of %d tasks)" % got["tasks"])
        for line in got["problems"]:
            print("  NOT VALID: " + line)
        problems += len(got["problems"])
    tasks = max(got["tasks"] for got in rounds)
    peer_tasks = max(got["peer_tasks"] for got in rounds)
    switches = statistics.median(got["switches"] for got in rounds)
    worst = max(got["switches"] for got in rounds)
    peer_switches = statistics.median(got["peer_switches"] for got in rounds)
    print("tasks (most, all rounds)     %d (goal <= %d, ratio to goal %.2f) vs dnsmasq %d "
          "(ratio %s) %s" % (tasks, GOAL_TASKS, tasks / GOAL_TASKS, peer_tasks,
                             ratio(tasks, peer_tasks), "MET" if tasks <= GOAL_TASKS else "NOT MET"))
    print("switches in 5 s (median)     %g, worst %d (goal <= %d, ratio to goal %.2f) vs "
          "dnsmasq %g (ratio %s) %s" %
          (switches, worst, GOAL_SWITCHES, switches / GOAL_SWITCHES, peer_switches,
           ratio(switches, peer_switches), "MET" if worst <= GOAL_SWITCHES else "NOT MET"))
    print("rounds with a window not as meant: %d; benchmark took %.0f s" %
          (sum(1 for got in rounds if got["problems"]), time.monotonic() - began))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
