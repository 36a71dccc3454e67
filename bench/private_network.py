"""The benchmarks' private network namespace: the script runs itself again under `unshare -n`
(root), with only loopback, up, in it."""

import os
import subprocess
import sys


def enter():
    """Returns inside the namespace; the first call execs the script anew there."""
    if os.environ.get("VRX_BENCH_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("run as root: the benchmark makes its own network namespace")
        os.environ["VRX_BENCH_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
