#!/usr/bin/env python3
"""Whole-process measures of the Varnock programs against the machine's own tools.

Builds deterministic fixtures in a temporary folder, runs each pair side by side in one run
(alternating the two sides), and prints one table of ratios of medians. CPU times are user plus
system time of the measured processes (from the kernel's accounting), so other load on the
machine moves them little; wall times are shown where the measure is a rate.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KIB = 1024
MIB = 1024 * KIB


# ---- processes -------------------------------------------------------------------------------

def run_measured(cmd, env=None, stdout=subprocess.DEVNULL, cwd=None):
    """Runs cmd to its end; returns (wall seconds, CPU seconds, rusage)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=stdout, stderr=subprocess.DEVNULL, cwd=cwd)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} ended with status {proc.returncode}")
    return wall, usage.ru_utime + usage.ru_stime, usage


def process_cpu_ns(pid):
    """CPU time of all threads of a running process, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


class DevServer:
    def __init__(self, binary, data):
        self.proc = subprocess.Popen([binary, "--port", "0", "--data", data],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise RuntimeError("varnock-devserver did not start: " + line)
        self.url = line[len("listening on "):]
        # It prints a line per request: a pipe nobody reads would stop it once full.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


class Agent:
    """varnock-agent with its own configuration folder; follows its log for the cycle lines."""

    def __init__(self, binary, home, config, log_file):
        os.makedirs(os.path.join(home, "Varnock"), exist_ok=True)
        with open(os.path.join(home, "Varnock", "config.json"), "w") as f:
            json.dump(config, f)
        self.log_file = log_file
        self.offset = os.path.getsize(log_file) if os.path.exists(log_file) else 0
        env = dict(os.environ, LOCALAPPDATA=home, APPDATA=home, TZ="UTC")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def new_lines(self, marker):
        """The log lines containing marker written since the last call (no waiting)."""
        if self.proc.poll() is not None:
            raise RuntimeError("varnock-agent ended early")
        try:
            with open(self.log_file, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return []
        end = chunk.rfind(b"\n") + 1  # a line still being written is read next time
        self.offset += end
        return [l.decode(errors="replace") for l in chunk[:end].split(b"\n")
                if marker.encode() in l]

    def wait_for(self, marker, timeout=600):
        """Waits for a log line containing marker written after the last call; returns it."""
        deadline = time.monotonic() + timeout
        self.new_lines(marker)
        while time.monotonic() < deadline:
            lines = self.new_lines(marker)
            if lines:
                return lines[-1]
            time.sleep(0.005)
        raise RuntimeError(f"no '{marker}' line from varnock-agent within {timeout} s")

    def cpu_ns(self):
        return process_cpu_ns(self.proc.pid)

    def stop(self):
        """Ends the agent; returns its peak RSS in KiB. (The high-water mark of its own memory:
        the rusage of a child can carry its parent's, which it shared before exec.)"""
        peak = 0
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        return peak


def agent_config(root, state, log_file, qmr_url="", api_url="", **extra):
    config = {
        "thordata_path": root,
        "scan_interval": 1,
        "api_url": api_url,
        "api_interval": 1,
        "api_timeout": 5,
        "enable_logging": True,
        "log_file": log_file,
        "local_timezone": "UTC",
        "update_source": "disabled",
        "qmr_forward_enabled": bool(qmr_url),
        "qmr_url": qmr_url,
        "qmr_forward_interval": 1,
        "qmr_quiescence_seconds": 5,
        "qmr_missing_report_grace_seconds": 60,
        "qmr_http_timeout": 60,
        "qmr_state_file": state,
        "qmr_max_forwards_per_pass": 5000,
        "qmr_max_event_age_days": 3650,
    }
    config.update(extra)
    return config


# ---- fixtures ---------------------------------------------------------------------------------

BASE_TIME = 1_700_000_000  # 2023-11-14, fixed so that names and times repeat from run to run


def event_name(serial, index):
    t = time.gmtime(BASE_TIME + index * 60)
    kind = "IDFW" if index % 4 else "IDFH"
    return f"UM{serial}_{time.strftime('%Y%m%d%H%M%S', t)}.{kind}"


def make_event_tree(root, units, events_per_unit, event_bytes, seed, age_seconds, first_serial=1000):
    """units x events binaries of event_bytes each with a TXT report and one unit log per unit.
    Returns the list of binary paths."""
    rng = random.Random(seed)
    body = rng.randbytes(event_bytes)
    paths = []
    mtime = time.time() - age_seconds
    for u in range(units):
        serial = first_serial + u
        unit = os.path.join(root, f"Project {u % 4}", f"UM{serial}")
        os.makedirs(os.path.join(unit, "TXT"), exist_ok=True)
        mlg = os.path.join(unit, f"UM{serial}_20240101000000.MLG")
        with open(mlg, "wb") as f:
            f.write(b"unit log\r\n")
        for e in range(events_per_unit):
            name = event_name(serial, e)
            path = os.path.join(unit, name)
            header = f"{seed}/{serial}/{e}/".encode()
            with open(path, "wb") as f:
                f.write(header + body[len(header):])
            report = os.path.join(unit, "TXT", name + ".txt")
            with open(report, "w") as f:
                f.write(f"Event report {name}\r\nPeak 1.25 mm/s\r\n" * 16)
            os.utime(path, (mtime - e, mtime - e))
            os.utime(report, (mtime - e, mtime - e))
            paths.append(path)
    return paths


def make_unit_log_tree(root, units, logs_per_unit):
    for u in range(units):
        serial = 5000 + u
        unit = os.path.join(root, f"Project {u % 10}", f"UM{serial}")
        os.makedirs(unit, exist_ok=True)
        for k in range(logs_per_unit):
            t = time.gmtime(BASE_TIME + k * 86400)
            path = os.path.join(unit, f"UM{serial}_{time.strftime('%Y%m%d%H%M%S', t)}.MLG")
            with open(path, "wb") as f:
                f.write(b"unit log\r\n")
            os.utime(path, (BASE_TIME + k * 86400, BASE_TIME + k * 86400))


def write_state(path, entries):
    """A forward state file of `entries` entries in the file's own layout."""
    digests = sorted(hashlib.sha256(str(i).encode()).hexdigest() for i in range(entries))
    with open(path, "w", newline="") as f:
        f.write('{\r\n  "forwarded": {')
        for i, d in enumerate(digests):
            f.write(("," if i else "") + f'\r\n    "{d}": {{\r\n'
                    f'      "filename": "{event_name(10000 + i % 40, i)}",\r\n'
                    f'      "forwarded_at": "2024-06-01T12:00:{i % 60:02d}.{i % 1000000:06d}Z",\r\n'
                    f'      "had_report": {"true" if i % 5 else "false"},\r\n'
                    f'      "size": {16384 + i % 3}\r\n    }}')
        f.write('\r\n  },\r\n  "version": 1\r\n}')


# ---- measures ---------------------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, key, measure, ours, theirs, ratio):
        self.rows.append((key, measure, ours, theirs, ratio))
        print(f"  {key}: {ours} vs {theirs} -> {ratio}", file=sys.stderr, flush=True)

    def print(self):
        head = ("#", "measure", "Varnock", "reference", "ratio")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def verdict(ratio, goal):
    return f"{ratio:.2f}x " + ("ok" if ratio <= goal else "MISSED") + f" (<= {goal}x)"


MARKER = "[qmr] pass"  # the last line of every cycle of the agents measured here


def measure_cycles(agents, runs, other=None):
    """CPU seconds of `runs` cycles of each agent, read as each cycle's last line appears; all
    agents run at once. `other`, when given, runs once after every cycle of the first agent (while
    it waits for its next one) and returns its own CPU seconds."""
    cycles = [[] for _ in agents]
    theirs = []
    last = [None] * len(agents)
    for agent in agents:
        agent.wait_for(MARKER)  # a cycle that began before the measure is not counted
    deadline = time.monotonic() + 600 + 60 * runs
    while any(len(c) < runs for c in cycles):
        if time.monotonic() > deadline:
            raise RuntimeError("agent cycles did not come")
        for k, agent in enumerate(agents):
            ended = len(agent.new_lines(MARKER))
            if not ended:
                continue
            cpu = agent.cpu_ns()
            if last[k] is not None and len(cycles[k]) < runs:
                # Should a poll come late, the CPU of the cycles seen is shared out evenly.
                cycles[k].append((cpu - last[k]) / 1e9 / ended)
            last[k] = cpu
            if k == 0 and other and len(theirs) < runs:
                theirs.append(other())
                last[k] = agent.cpu_ns()
        time.sleep(0.005)
    return cycles, theirs


def find_printf(root):
    return lambda: run_measured(["find", root, "-printf", "%T@ %s %p\n"])[1]


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def agent_io(pid):
    """The agent's disk writes so far: write_bytes of /proc/<pid>/io (bytes it sent towards the
    disk, counted as its pages are dirtied; what it overwrites before they reach the disk counts
    once)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise RuntimeError("no write_bytes in /proc/<pid>/io")


def fresh_home(home, state_source):
    """An empty agent home with a copy of state_source as its state (none when None); returns the
    state's and the log's paths."""
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    state = os.path.join(home, "state.json")
    if state_source:
        shutil.copyfile(state_source, state)
    return state, os.path.join(home, "agent.log")


class ForwardRun:
    """One agent forwarding every event of `root` that its state does not hold, from its start to
    the pass line that brings the forwarded count to `expected`."""

    def __init__(self, binary, server_url, root, home, state_source, expected, timeout=7200):
        state, log_file = fresh_home(home, state_source)
        config = agent_config(root, state, log_file, server_url)
        del config["qmr_max_forwards_per_pass"]  # its default
        start = time.monotonic()
        agent = Agent(binary, home, config, log_file)
        forwarded = 0
        deadline = start + timeout
        while forwarded < expected:
            if time.monotonic() > deadline:
                raise RuntimeError(f"only {forwarded} of {expected} events forwarded in time")
            for line in agent.new_lines(MARKER):
                if " errors=0" not in line:
                    raise RuntimeError("a forward pass had errors: " + line)
                forwarded += int(line.split("forwarded=")[1].split()[0])
            time.sleep(0.005)
        self.wall = time.monotonic() - start
        self.cpu = agent.cpu_ns() / 1e9
        self.pass_written = agent_io(agent.proc.pid)
        agent.proc.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(agent.proc.pid, 0)
        agent.proc.returncode = os.waitstatus_to_exitcode(status)
        # The blocks it wrote over its whole life, the fold of the journal at its end included.
        self.total_written = usage.ru_oublock * 512
        self.forwarded = forwarded


def kib(n):
    return f"{n / KIB:.1f} KiB"


def measure_p7(a, binary, work, server, big_state, log):
    """P7: a pass of new events with a large state against the same pass with an empty one."""
    log(f"P7: forwarding {a.new_events} new events, {a.state_entries}-entry state and empty")
    root = os.path.join(work, "p7-events", "THORDATA")
    units = max(1, a.new_events // 100)
    paths = make_event_tree(root, units, a.new_events // units, a.event_kib * KIB, 11, 3600,
                            first_serial=8000)
    n = len(paths)
    runs = {"large": [], "empty": []}
    for _ in range(a.forward_runs):
        for side, source in (("empty", None), ("large", big_state)):
            runs[side].append(ForwardRun(binary("varnock-agent"), server.url, root,
                                         os.path.join(work, "p7-" + side), source, n))
    med = lambda side, f: statistics.median(f(r) for r in runs[side])
    rate = {side: med(side, lambda r: n / r.wall) for side in runs}
    per_event = {side: med(side, lambda r: r.pass_written / n) for side in runs}
    at_end = {side: med(side, lambda r: r.total_written / n) for side in runs}
    cpu = {side: med(side, lambda r: r.cpu / n) for side in runs}
    return [
        ("P7", f"forward {n} new events, {a.state_entries}-entry state vs empty, wall",
         f"{rate['large']:.1f} events/s", f"{rate['empty']:.1f} events/s",
         verdict(rate["empty"] / rate["large"], 1.1)),
        ("P7", f"disk written per event until the pass's summary line",
         kib(per_event["large"]), kib(per_event["empty"]),
         verdict(per_event["large"] / per_event["empty"], 2.0)),
        ("P7", "the same with the fold of the journal at the agent's end",
         kib(at_end["large"]), kib(at_end["empty"]), f"{at_end['large'] / at_end['empty']:.2f}x"),
        ("P7", "agent CPU per event", ms(cpu["large"]), ms(cpu["empty"]),
         f"{cpu['large'] / cpu['empty']:.2f}x"),
    ]


def measure_p8(a, binary, work, root, paths, log):
    """P8: a first start over a large archive that was never seeded."""
    n = len(paths)
    log(f"P8: first start over {n} never-seeded events")
    uploaded = 0
    for path in paths:
        report = os.path.join(os.path.dirname(path), "TXT", os.path.basename(path) + ".txt")
        uploaded += os.path.getsize(path) + os.path.getsize(report)
    server = DevServer(binary("varnock-devserver"), os.path.join(work, "p8-server"))
    try:
        run = ForwardRun(binary("varnock-agent"), server.url, root, os.path.join(work, "p8"),
                         None, n)
    finally:
        server.stop()
        shutil.rmtree(os.path.join(work, "p8-server"), ignore_errors=True)
    return [
        ("P8", f"first start over {n} never-seeded events, disk written by the agent",
         f"{run.total_written / MIB:.1f} MiB", f"uploaded {uploaded / MIB:.1f} MiB",
         verdict(run.total_written / uploaded, 2.0)),
        ("P8", "the same, wall time to the last event and agent CPU",
         f"{run.wall:.1f} s, CPU {run.cpu:.1f} s", f"{n / run.wall:.1f} events/s", ""),
    ]


MEASURES = ("P3", "P1", "P6", "tail", "log", "P5", "P7", "P8", "curl")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bin", required=True, help="folder of the Release programs")
    p.add_argument("--only", default=",".join(MEASURES),
                   help="the measures to take, comma-separated (default: all of "
                   + ",".join(MEASURES) + ")")
    p.add_argument("--runs", type=int, default=5, help="runs per side of each pair")
    p.add_argument("--units", type=int, default=40)
    p.add_argument("--events-per-unit", type=int, default=500)
    p.add_argument("--event-kib", type=int, default=16)
    p.add_argument("--state-entries", type=int, default=100_000)
    p.add_argument("--scan-units", type=int, default=200)
    p.add_argument("--scan-logs", type=int, default=50)
    p.add_argument("--log-mib", type=int, default=1024)
    p.add_argument("--new-events", type=int, default=300, help="new events of P7")
    p.add_argument("--forward-events", type=int, default=1000, help="events of the curl pair")
    p.add_argument("--forward-runs", type=int, default=1)
    p.add_argument("--log-days", type=int, default=40)
    p.add_argument("--log-units", type=int, default=50)
    p.add_argument("--log-retention-days", type=int, default=30)
    p.add_argument("--log-cycles-per-day", type=int, default=144,
                   help="cycles of each simulated day in the log measure (the agent makes 1440)")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = p.parse_args()
    only = set(a.only.split(","))
    if only - set(MEASURES):
        p.error("unknown measures: " + ",".join(sorted(only - set(MEASURES))))
    binary = lambda name: os.path.join(a.bin, name)
    work = tempfile.mkdtemp(prefix="varnock-bench-")
    table = Table()
    server = None
    try:
        server = DevServer(binary("varnock-devserver"), os.path.join(work, "server"))
        log = lambda *s: print(*s, file=sys.stderr, flush=True)
        events = a.units * a.events_per_unit
        root = os.path.join(work, "events", "THORDATA")
        if only & {"P3", "P1", "P8"}:
            log(f"fixture: {events} events of {a.event_kib} KiB in {a.units} units")
            paths = make_event_tree(root, a.units, a.events_per_unit, a.event_kib * KIB, 1, 86400)
        if "P8" in only:
            for row in measure_p8(a, binary, work, root, paths, log):
                table.add(*row)

        # P3: seeding against sha256sum and the best SHA-256 at hand (OpenSSL).
        seeded = os.path.join(work, "seeded.json")
        if "P3" in only:
            listing = os.path.join(work, "binaries.list")
            with open(listing, "wb") as f:
                f.write(b"\0".join(p.encode() for p in paths))
            seed_cpu, sum_cpu, ssl_cpu = [], [], []
            for _ in range(a.runs):
                if os.path.exists(seeded):
                    os.remove(seeded)
                seed_cpu.append(run_measured([binary("varnock-forwarder"), "--seed-state",
                                              "--thordata", root, "--state", seeded,
                                              "--max-age-days", "3650"])[1])
                sum_cpu.append(run_measured(["xargs", "-0", "-a", listing, "sha256sum"])[1])
                ssl_cpu.append(run_measured(["xargs", "-0", "-a", listing, "openssl", "dgst",
                                             "-sha256"])[1])
            s, c, o = map(statistics.median, (seed_cpu, sum_cpu, ssl_cpu))
            table.add("P3", f"seeding {events} events, CPU", ms(s), f"sha256sum {ms(c)}",
                      verdict(s / c, 0.8))
            table.add("P3", f"seeding {events} events, CPU", ms(s), f"openssl dgst {ms(o)}",
                      verdict(s / o, 1.3))

        # P1: a steady agent cycle over the forwarded events against find -printf.
        if "P1" in only:
            if not os.path.exists(seeded):
                run_measured([binary("varnock-forwarder"), "--seed-state", "--thordata", root,
                              "--state", seeded, "--max-age-days", "3650"])
            log("P1: agent cycles over the forwarded events")
            agent = Agent(binary("varnock-agent"), os.path.join(work, "p1"),
                          agent_config(root, seeded, os.path.join(work, "p1.log"), server.url),
                          os.path.join(work, "p1.log"))
            agent.wait_for(MARKER)  # the first cycle digests every binary once
            (ours,), theirs = measure_cycles([agent], a.runs, find_printf(root))
            agent.stop()
            o, t = statistics.median(ours), statistics.median(theirs)
            table.add("P1", f"agent cycle, {events} forwarded events, CPU", ms(o),
                      f"find -printf {ms(t)}", verdict(o / t, 1.2))

        # P6: a cycle over many unit logs against find -printf.
        if "P6" in only:
            log("P6: agent cycles over unit logs")
            scan_root = os.path.join(work, "logs", "THORDATA")
            make_unit_log_tree(scan_root, a.scan_units, a.scan_logs)
            agent = Agent(binary("varnock-agent"), os.path.join(work, "p6"),
                          agent_config(scan_root, os.path.join(work, "p6.json"),
                                       os.path.join(work, "p6.log"), server.url),
                          os.path.join(work, "p6.log"))
            (ours,), theirs = measure_cycles([agent], a.runs, find_printf(scan_root))
            agent.stop()
            o, t = statistics.median(ours), statistics.median(theirs)
            table.add("P6", f"agent cycle, {a.scan_units} units x {a.scan_logs} unit logs, CPU",
                      ms(o), f"find -printf {ms(t)}", verdict(o / t, 1.0))

        # Log tail: cycles with a heartbeat whose log is large against one whose log is small.
        if "tail" in only:
            log(f"log tail: writing a {a.log_mib} MiB log")
            empty_root = os.path.join(work, "empty", "THORDATA")
            os.makedirs(empty_root)
            big_log, small_log = os.path.join(work, "big.log"), os.path.join(work, "small.log")
            # Stamped today: a log whose last line is of an earlier day is rotated at the first line.
            today = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()).encode()
            line = today + b".123456+00:00 [forward] OK  UM11719_20231219163444.IDFW\n"
            block = line * (MIB // len(line))
            with open(big_log, "wb") as f:
                for _ in range(a.log_mib):
                    f.write(block)
            with open(small_log, "wb") as f:
                f.write(line * (KIB // len(line)))
            hb = server.url + "/api/series4/heartbeat"
            big = Agent(binary("varnock-agent"), os.path.join(work, "tail-big"),
                        agent_config(empty_root, os.path.join(work, "tb.json"), big_log, server.url,
                                     hb), big_log)
            small = Agent(binary("varnock-agent"), os.path.join(work, "tail-small"),
                          agent_config(empty_root, os.path.join(work, "ts.json"), small_log,
                                       server.url, hb), small_log)
            (big_cpu, small_cpu), _ = measure_cycles([big, small], a.runs)
            big.stop()
            small.stop()
            os.remove(big_log)
            b, s = statistics.median(big_cpu), statistics.median(small_cpu)
            table.add("tail", f"agent cycle with heartbeat, {a.log_mib} MiB log vs 1 KiB log, CPU",
                      ms(b), ms(s), f"{b / s:.2f}x")

        # Log retention: what the rotated log takes on disk after days of cycle lines.
        if "log" in only:
            log(f"log: {a.log_days} simulated days of {a.log_units} units")
            kept = json.loads(subprocess.run(
                [binary("log_retention_bench"), "--days", str(a.log_days), "--units",
                 str(a.log_units), "--retention-days", str(a.log_retention_days), "--cycles-per-day",
                 str(a.log_cycles_per_day)], check=True, capture_output=True, text=True).stdout)
            goal = min(a.log_days, a.log_retention_days + 1)
            scale = 1440 / a.log_cycles_per_day  # to the agent's default 60 s cycle
            table.add("log", f"log on disk after {a.log_days} days, {a.log_units} units, "
                      f"retention {a.log_retention_days} days",
                      f"{kept['days_kept']:.1f} days' worth, {kept['files']} files, "
                      f"{kept['bytes_kept'] * scale / MIB:.0f} MiB at 60 s cycles",
                      f"{goal} days' worth",
                      verdict(kept["days_kept"] / goal, 1.05))

        big_state = os.path.join(work, "big-state.json")
        if only & {"P5", "P7", "curl"}:
            write_state(big_state, a.state_entries)

        # P5: peak memory holding a large forward state, less an idle agent's.
        if "P5" in only:
            log(f"P5: agent holding {a.state_entries} entries")
            state_bytes = os.path.getsize(big_state)
            one_root = os.path.join(work, "one", "THORDATA")
            make_event_tree(one_root, 1, 1, a.event_kib * KIB, 5, 3600, first_serial=9000)

            def peak(with_state):
                home = os.path.join(work, "p5")
                state, log_file = fresh_home(home, big_state if with_state else None)
                agent = Agent(binary("varnock-agent"), home,
                              agent_config(one_root, state, log_file, server.url), log_file)
                agent.wait_for(MARKER)  # forwards the one event: a save of the whole state
                agent.wait_for(MARKER)
                return agent.stop()

            full, idle = [], []
            for _ in range(max(1, a.runs // 2)):
                full.append(peak(True))
                idle.append(peak(False))
            f, i = statistics.median(full), statistics.median(idle)
            table.add("P5", f"peak RSS holding {a.state_entries} entries less idle",
                      f"{(f - i) / 1024:.1f} MiB", f"state file {state_bytes / MIB:.1f} MiB",
                      verdict((f - i) * KIB / state_bytes, 1.5))

        if "P7" in only:
            for row in measure_p7(a, binary, work, server, big_state, log):
                table.add(*row)

        # curl: one forward pass of new events against curl posting the same pairs one by one.
        if "curl" in only:
            log(f"curl: forwarding {a.forward_events} events with a {a.state_entries}-entry state")
            fwd_root = os.path.join(work, "forward", "THORDATA")
            fwd_units = max(1, a.forward_events // 100)
            fwd_paths = make_event_tree(fwd_root, fwd_units, a.forward_events // fwd_units,
                                        a.event_kib * KIB, 7, 3600, first_serial=7000)
            ours, theirs = [], []
            for _ in range(a.forward_runs):
                home = os.path.join(work, "curl")
                state, log_file = fresh_home(home, big_state)
                start = time.monotonic()
                agent = Agent(binary("varnock-agent"), home,
                              agent_config(fwd_root, state, log_file, server.url), log_file)
                done = agent.wait_for(MARKER, timeout=3600)
                ours.append(time.monotonic() - start)
                agent.stop()
                if f"forwarded={len(fwd_paths)}" not in done:
                    raise RuntimeError("the forward pass did not send every event: " + done)
                start = time.monotonic()
                for path in fwd_paths:
                    serial = os.path.basename(path).split("_")[0]
                    report = os.path.join(os.path.dirname(path), "TXT",
                                          os.path.basename(path) + ".txt")
                    run_measured(["curl", "-sS", "-o", "/dev/null", "-F",
                                  f"files=@{path};type=application/octet-stream", "-F",
                                  f"files=@{report};type=text/plain",
                                  f"{server.url}/db/import/idf_file?serial={serial}"])
                theirs.append(time.monotonic() - start)
            o, t = statistics.median(ours), statistics.median(theirs)
            n = len(fwd_paths)
            table.add("curl", f"forward {n} new events, {a.state_entries}-entry state, wall",
                      f"{n / o:.1f} events/s", f"curl {n / t:.1f} events/s", f"{t / o:.2f}x")
    finally:
        if server:
            server.stop()
        if a.keep:
            print("kept " + work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    table.print()


if __name__ == "__main__":
    main()
