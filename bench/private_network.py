"""The benchmarks' private namespaces: the script runs itself again under `unshare -n -m` (root),
with only loopback, up, in its network namespace, and a history of its own: a fresh directory
(on disk, under /var/tmp) bound on /var/lib/vrx-upgrade, where root's upgrade runs keep their
journal, so that the benchmarks' runs write their journal as any run does but neither read nor
add to the machine's."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

HISTORY_DIRECTORY = "/var/lib/vrx-upgrade"


def enter():
    """Returns inside the namespaces; the first call execs the script anew there."""
    if os.environ.get("VRX_BENCH_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("run as root: the benchmark makes its own network namespace")
        os.environ["VRX_BENCH_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-n", "-m", "--propagation", "private", "--",
                              sys.executable] + sys.argv)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    history = tempfile.mkdtemp(prefix="vrx-bench-history-", dir="/var/tmp")
    atexit.register(shutil.rmtree, history, True)
    # The package makes the directory; on a build machine without it, it is made here (empty).
    os.makedirs(HISTORY_DIRECTORY, exist_ok=True)
    subprocess.run(["mount", "--bind", history, HISTORY_DIRECTORY], check=True)
