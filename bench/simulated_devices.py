"""vrx-devsim fleets for the benchmarks: one process simulating N devices at consecutive
addresses, its log read through a pipe with the time each line arrived, and a look at a
process's threads in /proc."""

import os
import subprocess
import sys
import threading
import time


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

    def wait_for(self, needle, count, seconds, process=None):
        """True once `count` lines hold `needle`; False at the deadline or when `process` ended."""
        deadline = time.monotonic() + seconds
        while self.count(needle) < count:
            if time.monotonic() > deadline or (process is not None and process.poll() is not None):
                return False
            time.sleep(0.05)
        return True


def start_devices(devsim, first, count, log, restart_seconds, extra=()):
    """vrx-devsim simulating `count` devices from address `first`, once every one listens."""
    process = subprocess.Popen(
        [devsim, "--listen", first, "--count", str(count), "--restart-seconds",
         str(restart_seconds), "--log", log.path] + list(extra),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not log.wait_for("listening on", count, 60, process):
        process.kill()
        sys.exit("the %d simulated devices from %s did not start (%d listening)" %
                 (count, first, log.count("listening on")))
    return process


def address_range(first, count):
    """`count` consecutive IPv4 addresses from `first`, as text."""
    a, b, c, d = (int(part) for part in first.split("."))
    start = (a << 24) | (b << 16) | (c << 8) | d
    return ["%d.%d.%d.%d" % ((n >> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255)
            for n in range(start, start + count)]


def thread_switches(pid):
    """{tid: voluntary context switches} of every task of `pid` now; {} once it has gone."""
    got = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return got
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        got[int(tid)] = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the task ended between the listing and the read
    return got


class PeakRss:
    """A running process's peak resident set (VmHWM in /proc/PID/status), sampled every 10 ms
    until `stop`. Not ru_maxrss from wait4: on Linux that also holds the resident set of the
    process the child was forked from, as it was at the child's exec (this script's, here)."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_kb = 0
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            try:
                with open("/proc/%d/status" % self.pid) as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.01)

    def stop(self):
        """The peak in MB. Call it once the process has ended but before it is reaped (waitid
        with WNOWAIT), so that no other process can have taken its id."""
        self.running = False
        self.thread.join()
        return self.peak_kb / 1024.0


class ThreadWatch:
    """Samples a process's tasks over a window: the most seen at once, and the growth of the
    sum of their voluntary context switches (a task that appears counts from 0; one that
    ends keeps what it had reached when last seen)."""

    def __init__(self, pid):
        self.pid = pid
        self.first = thread_switches(pid)
        self.last = dict(self.first)
        self.most_tasks = len(self.first)

    def sample(self):
        now = thread_switches(self.pid)
        self.most_tasks = max(self.most_tasks, len(now))
        self.last.update(now)

    def switches(self):
        return sum(value - self.first.get(tid, 0) for tid, value in self.last.items())

    def wakers(self, most=4):
        """The tasks that woke most in the window: [(tid, switches)], most first."""
        each = [(tid, value - self.first.get(tid, 0)) for tid, value in self.last.items()]
        each = [item for item in each if item[1] > 0]
        each.sort(key=lambda item: -item[1])
        return each[:most]
