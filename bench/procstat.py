"""What the benchmark scripts read of /proc: the load average beside each figure, and a process's
CPU time from its threads' schedstat (nanoseconds on the CPU, as the scheduler counts them)."""

import os


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_ns(pid, tid=None):
    """CPU time of all the process's threads, or of thread `tid` alone."""
    tids = [tid] if tid else os.listdir(f"/proc/{pid}/task")
    total = 0
    for t in tids:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total
