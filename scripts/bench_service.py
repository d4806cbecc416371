"""Figures of a service that keeps running, for scripts/bench.py: how soon
a saved table is in its CSV with "watch_events", the CPU a quiet service
takes with and without it, and the CPU of an idle cycle with and without
"status_file". Each is measured on the tree of the idle-cycle figure.
"""

import json
import math
import os
import random
import signal
import statistics
import subprocess
import threading
import time


def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far, from the scheduler's own
    nanosecond counts (finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


class Running:
    """The service running in `workdir`, its output read on a thread so
    that the pipe never fills."""

    def __init__(self, command, workdir, env=None):
        self.proc = subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env,
                                     start_new_session=True)
        self.lock = threading.Lock()
        self.data = b""
        # When each "ERROR:" line arrived: the end of a cycle over the tree.
        self.errors = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            now = time.perf_counter()
            with self.lock:
                self.data += chunk
                self.errors += [now] * (self.data.count(b"\nERROR:") - len(self.errors))

    def count(self, prefix):
        with self.lock:
            return sum(1 for l in self.data.split(b"\n")[:-1] if l.startswith(prefix))

    def wait_count(self, prefix, n, timeout=600):
        end = time.monotonic() + timeout
        while self.count(prefix) < n:
            if time.monotonic() > end or self.proc.poll() is not None:
                raise RuntimeError("no %d x %r; output:\n%s"
                                   % (n, prefix, self.data.decode(errors="replace")[-2000:]))
            time.sleep(0.01)

    def close(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.reader.join()
        self.proc.stdout.close()


def write_config(workdir, **keys):
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, "config.json"), "w") as f:
        json.dump(keys, f)


def save_latency(command, env, gen, work, tree, out, saves, wine=False):
    """Seconds from a 1,000-record table's save (its last write and close)
    to its new CSV in place, `saves` times, with "watch_events" and an
    interval of 60 over `tree`; the saves come 1 to 2 s apart, at random
    points of the service's sleep."""
    versions = []
    for seed in (1, 2):
        path = os.path.join(work, "live-%d.dbf" % seed)
        subprocess.check_call([gen, "table", path, "--records", "1000", "--seed", str(seed)],
                              stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            versions.append(f.read())
    folders = sorted(d for d in os.listdir(tree) if os.path.isdir(os.path.join(tree, d)))
    live = os.path.join(tree, folders[len(folders) // 2], "live.dbf")
    with open(live, "wb") as f:
        f.write(versions[0])
    csv = os.path.join(out, "live.csv")
    workdir = os.path.join(work, "latency-wine" if wine else "latency")
    write_config(workdir, watch_dir=tree, output_dir=out, interval=60,
                 update="changed", watch_events=True)
    service = Running(command, workdir, env)
    # Windows keeps times to 100 ns.
    step = 100 if wine else 1
    try:
        # The broken table last in walk order ends each cycle; the first
        # cycle converts the live table.
        service.wait_count(b"ERROR:", 1)
        times = []
        for i in range(saves):
            time.sleep(random.uniform(1.0, 2.0))
            with open(live, "r+b") as f:
                f.write(versions[(i + 1) % 2])
                f.truncate()
            saved = time.perf_counter()
            data_time = os.stat(live).st_mtime_ns // step
            end = saved + 90
            while True:
                try:
                    if os.stat(csv).st_mtime_ns // step == data_time:
                        break
                except OSError:
                    pass
                if time.perf_counter() > end:
                    raise RuntimeError("save %d never reached its CSV" % i)
                time.sleep(0.002)
            times.append(time.perf_counter() - saved)
    finally:
        service.close()
        os.remove(live)
    return times


def percentile(values, fraction):
    """The nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(len(ordered) * fraction) - 1)]


def quiet_cpu(command, work, tree, out, seconds, **keys):
    """CPU seconds a running service takes over `seconds` of a quiet tree
    after its first cycle, with the default interval (10 s): the idle
    cycles of that time and the sleeps between them."""
    workdir = os.path.join(work, "quiet-" + "-".join(sorted(keys)) if keys else "quiet")
    write_config(workdir, watch_dir=tree, output_dir=out, **keys)
    service = Running(command, workdir)
    try:
        service.wait_count(b"ERROR:", 1)
        start = cpu_seconds(service.proc.pid)
        time.sleep(seconds)
        return cpu_seconds(service.proc.pid) - start
    finally:
        service.close()


def idle_cycle(command, workdir, cycles):
    """Seconds per idle cycle of a running service (interval 1) over
    `cycles` cycles after its first two: the median wall time (from one
    cycle's end to the next, less the second of sleep) and the CPU time."""
    service = Running(command, workdir)
    try:
        service.wait_count(b"ERROR:", 2)
        start = cpu_seconds(service.proc.pid)
        service.wait_count(b"ERROR:", 2 + cycles)
        cpu = (cpu_seconds(service.proc.pid) - start) / cycles
        ends = service.errors[1:2 + cycles]
        wall = statistics.median(b - a - 1.0 for a, b in zip(ends, ends[1:]))
        return wall, cpu
    finally:
        service.close()


def figures(target, quessel, gen, work, tree, out, runs, wine=None, quiet_seconds=60):
    """Prints the running service's figures beside their targets."""
    times = save_latency([quessel], None, gen, work, tree, out, 20)
    p95 = percentile(times, 0.95)
    print()
    print("save to CSV with \"watch_events\", interval 60, 20 saves of a "
          "1,000-record table in the tree:")
    print("| build | median | 95th percentile | most |")
    print("|---|---|---|---|")
    print("| quessel (native) | %.3f s | %.3f s | %.3f s |"
          % (statistics.median(times), p95, max(times)))
    if wine:
        try:
            w = save_latency(["wine", wine.exe], wine.env, gen, work, tree, out, 20, wine=True)
            print("| quessel.exe under Wine | %.3f s | %.3f s | %.3f s |"
                  % (statistics.median(w), percentile(w, 0.95), max(w)))
        except RuntimeError as e:
            print("skipping quessel.exe under Wine: %s" % e)
    target("save to CSV, 95th percentile (native)", p95, 1.0, " s")

    polling = quiet_cpu([quessel], work, tree, out, quiet_seconds)
    events = quiet_cpu([quessel], work, tree, out, quiet_seconds, watch_events=True)
    print()
    print("| running service | without | with | ratio |")
    print("|---|---|---|---|")
    # A window too short for a cycle leaves both at nothing: equal.
    ratio = events / polling if polling > 0 else (1.0 if events == 0 else float("inf"))
    print("| CPU over a quiet %d s, \"watch_events\" | %.3f s | %.3f s | %.2f |"
          % (quiet_seconds, polling, events, ratio))
    # The idle cycles of the minute are what both spend; a wait on the
    # notifications costs nothing while the tree is quiet.
    target("quiet minute's CPU, watch events / polling", ratio, 1.0)

    plain = os.path.join(work, "idle-plain")
    status = os.path.join(work, "idle-status")
    write_config(plain, watch_dir=tree, output_dir=out, interval=1)
    write_config(status, watch_dir=tree, output_dir=out, interval=1,
                 status_file=os.path.join(status, "status.json"))
    # Runs of the two alternate, so that both see the same load.
    pairs = [(idle_cycle([quessel], plain, 5), idle_cycle([quessel], status, 5))
             for _ in range(runs)]
    for i, what in ((0, "wall"), (1, "CPU")):
        ratio = statistics.median(b[i] / a[i] for a, b in pairs)
        print("| idle cycle (interval 1), %s, \"status_file\" | %.1f ms | %.1f ms | %.2f |"
              % (what, statistics.median(a[i] for a, _ in pairs) * 1000,
                 statistics.median(b[i] for _, b in pairs) * 1000, ratio))
        target("idle cycle with status_file / without (%s)" % what, ratio, 1.1)
