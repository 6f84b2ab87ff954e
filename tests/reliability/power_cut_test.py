#!/usr/bin/env python3
"""Power cuts on a file system that keeps only what was synced (power_cut_fs.py).

varnock-agent forwards to varnock-devserver with its configuration folder, agent log and forward
state on the in-memory file system; the THORDATA tree lies outside it. Each round adds events,
arms a cut at one kind of operation (a journal append, a fold, a log rotation, the rename of a
state moved to a new log folder, the record of where the state lies, or a moment of calm after a
move), starts the agent and lets the cut kill it. The surviving image then replaces the live file
system, and the next round starts the agent on it. Checked after every cut: the forward state
loads (whole JSON, version 1), nothing was kept aside as damaged and no history is held, and no
more extra uploads (beyond one per event) than cuts so far, and in the rounds of a move no
event the surviving state recorded went out again. A last run without a cut must then bring every event to the server, with at most one
extra upload per cut in all.

If FUSE cannot mount, the test fails and says why.

Usage: power_cut_test.py --agent PATH --devserver PATH
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_NAME = "varnock_forwarded.json"


class Failure(Exception):
    pass


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Failure("timed out after %d s waiting for %s" % (timeout, what))


class Rig:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="varnock-power-cut-")
        self.mnt = os.path.join(self.tmp, "mnt")
        self.root = os.path.join(self.tmp, "THORDATA")
        os.makedirs(self.mnt)
        os.makedirs(self.root)
        self.fs = None
        self.server = None
        self.events = []
        self.cuts = 0
        self.log_file = None

    # --- the file system -------------------------------------------------------------------
    def mount(self):
        if not os.path.exists("/dev/fuse"):
            raise Failure("FUSE cannot mount: /dev/fuse does not exist")
        self.fs_log = open(os.path.join(self.tmp, "fs.log"), "w")
        self.fs = subprocess.Popen([sys.executable, os.path.join(HERE, "power_cut_fs.py"),
                                    self.mnt], stdout=self.fs_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if os.path.ismount(self.mnt):
                return
            if self.fs.poll() is not None:
                break
            time.sleep(0.05)
        self.fs_log.flush()
        with open(os.path.join(self.tmp, "fs.log")) as f:
            why = f.read().strip() or "no reason given"
        raise Failure("FUSE cannot mount the power-cut file system at %s: %s" % (self.mnt, why))

    def control(self, command):
        with open(os.path.join(self.mnt, ".powercut"), "w") as f:
            f.write(command)

    def fs_status(self):
        with open(os.path.join(self.mnt, ".powercut")) as f:
            return f.read().strip()

    # --- the server ------------------------------------------------------------------------
    def start_server(self):
        self.server = subprocess.Popen(
            [self.args.devserver, "--data", os.path.join(self.tmp, "server"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.server.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        if not match:
            raise Failure("varnock-devserver did not start: " + line)
        self.url = match.group(1)

    def uploads(self):
        with urllib.request.urlopen(self.url + "/api/state", timeout=10) as reply:
            state = json.load(reply)
        out = {}
        for e in state.get("events", []):
            out[e["binary_name"]] = out.get(e["binary_name"], 0) + e.get("uploads", 0)
        return out

    # --- the agent's world -----------------------------------------------------------------
    def log_folder(self, name):
        return os.path.join(self.mnt, name)

    def configure(self, log_folder):
        self.log_file = os.path.join(self.log_folder(log_folder), "varnock.log")
        cfg = {"thordata_path": self.root, "scan_interval": 1, "log_file": self.log_file,
               "qmr_forward_enabled": True, "qmr_url": self.url, "qmr_forward_interval": 1,
               "qmr_quiescence_seconds": 0, "qmr_missing_report_grace_seconds": 1,
               "qmr_http_timeout": 10, "api_url": ""}
        folder = os.path.join(self.mnt, "local", "Varnock")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(cfg, f)

    def add_event(self):
        n = len(self.events) + 1
        unit = os.path.join(self.root, "Quarry", "UM11719")
        os.makedirs(os.path.join(unit, "TXT"), exist_ok=True)
        name = "UM11719_20240101%06d.IDFW" % n
        then = time.time() - 3600
        for path, text in ((os.path.join(unit, name), "binary %d" % n),
                           (os.path.join(unit, "TXT", name + ".txt"), "report %d" % n)):
            with open(path, "w") as f:
                f.write(text)
            os.utime(path, (then, then))
        self.events.append(name)

    def start_agent(self):
        env = dict(os.environ)
        env["LOCALAPPDATA"] = os.path.join(self.mnt, "local")
        env.pop("APPDATA", None)
        env["TZ"] = "UTC"
        self.agent_out = open(os.path.join(self.tmp, "agent.out"), "a")
        return subprocess.Popen([self.args.agent], env=env, cwd=self.tmp, stdout=self.agent_out,
                                stderr=subprocess.STDOUT)

    def read_log(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def files(self):
        out = []
        for folder, _, names in os.walk(self.mnt):
            out += [os.path.join(folder, n) for n in names if n != ".powercut"]
        return out

    def check_state(self, round_name):
        """The state loads whole, nothing was kept aside, no history is held."""
        for path in self.files():
            if path.endswith(".bad") or path.endswith(".held"):
                raise Failure("%s: %s appeared (a state was found damaged)" % (round_name, path))
        path = os.path.join(os.path.dirname(self.log_file), STATE_NAME)
        if os.path.exists(path):
            with open(path, "rb") as f:
                doc = json.loads(f.read().decode("utf-8"))
            if not isinstance(doc, dict) or doc.get("version") != 1 or \
                    not isinstance(doc.get("forwarded"), dict):
                raise Failure("%s: the state file is no whole state" % round_name)
            return len(doc["forwarded"])
        return 0

    def recorded(self):
        """Names of the events the surviving states record, file and journal together."""
        names = set()
        for path in self.files():
            base = os.path.basename(path)
            if base == STATE_NAME:
                with open(path, "rb") as f:
                    doc = json.loads(f.read().decode("utf-8"))
                names |= {e.get("filename") for e in doc.get("forwarded", {}).values()}
            elif base == STATE_NAME + ".journal":
                with open(path, "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines():
                        try:
                            entry = json.loads(line[17:])
                        except ValueError:
                            continue
                        if isinstance(entry, list) and len(entry) > 1:
                            names.add(entry[1])
        return names

    # --- rounds ----------------------------------------------------------------------------
    def cut_round(self, name, kind, count=1, new_events=0, log_folder=None, stale_log=False,
                  move=False, calm_after=None):
        if log_folder:
            self.configure(log_folder)
        if stale_log:
            os.makedirs(os.path.dirname(self.log_file), exist_ok=True)
            with open(self.log_file, "a") as f:
                f.write("2020-01-01T00:00:00+00:00 [info] a line of an earlier day\r\n")
        for _ in range(new_events):
            self.add_event()
        self.control("syncall")
        before = self.uploads()
        recorded = self.recorded()
        said_before = self.read_log().count(calm_after) if calm_after else 0
        if kind != "now":
            self.control("arm %s %d" % (kind, count))
        agent = self.start_agent()
        self.control("pid %d" % agent.pid)
        try:
            if kind == "now":
                wait_for(lambda: self.read_log().count(calm_after) > said_before, 60,
                         name + ": " + calm_after)
                time.sleep(2)
                self.control("now")
            wait_for(lambda: self.fs_status().startswith("cut"), 60,
                     name + ": the cut at " + kind)
            wait_for(lambda: agent.poll() is not None, 15, name + ": the agent to be cut off")
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        self.control("restore")
        self.cuts += 1
        after = self.uploads()
        extra = sum(max(0, after.get(e, 0) - max(before.get(e, 0), 1)) for e in self.events)
        entries = self.check_state(name)
        print("[power-cut] %-28s cut at %-14s uploads %3d  extra %d  state entries %d" %
              (name, kind, sum(after.values()), extra, entries), flush=True)
        # What the previous cut left unrecorded may go out in this round: one per cut in all.
        total_extra = sum(max(0, n - 1) for n in after.values())
        if total_extra > self.cuts:
            raise Failure("%s: %d extra uploads after %d cuts" % (name, total_extra, self.cuts))
        if move:
            again = sorted(e for e in recorded if after.get(e, 0) > before.get(e, 0))
            if again:
                raise Failure("%s: recorded events sent again: %s" % (name, ", ".join(again)))

    def final_run(self):
        agent = self.start_agent()
        try:
            wait_for(lambda: all(self.uploads().get(e, 0) >= 1 for e in self.events), 120,
                     "every event at the server")
            time.sleep(3)
            agent.send_signal(signal.SIGINT)
            agent.wait(timeout=20)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        uploads = self.uploads()
        extra = sum(uploads.get(e, 0) - 1 for e in self.events)
        entries = self.check_state("final run")
        print("[power-cut] final: %d events, %d uploads, %d extra after %d cuts, %d entries" %
              (len(self.events), sum(uploads.values()), extra, self.cuts, entries), flush=True)
        missing = [e for e in self.events if uploads.get(e, 0) == 0]
        if missing:
            raise Failure("events lost: " + ", ".join(missing))
        if extra > self.cuts:
            raise Failure("%d extra uploads after %d cuts" % (extra, self.cuts))
        if entries < len(self.events):
            raise Failure("the state holds %d entries for %d events" % (entries, len(self.events)))

    def close(self):
        if self.server and self.server.poll() is None:
            self.server.terminate()
            self.server.wait()
        if self.fs:
            subprocess.call(["fusermount", "-u", "-z", self.mnt], stderr=subprocess.DEVNULL)
            try:
                self.fs.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.fs.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    args.agent = os.path.abspath(args.agent)
    args.devserver = os.path.abspath(args.devserver)
    rig = Rig(args)
    try:
        rig.mount()
        rig.start_server()
        rig.configure("logsA")
        rig.cut_round("journal append", "journal_append", count=2, new_events=3)
        rig.cut_round("fold", "fold", new_events=2)
        rig.cut_round("log rotation", "log_rotation", new_events=1, stale_log=True)
        # The log moves to another folder, and the state with it.
        rig.cut_round("move: the state's rename", "rename", new_events=1, log_folder="logsB",
                      move=True)
        rig.cut_round("move: the path record", "path_record", new_events=1, log_folder="logsB",
                      move=True)
        # A start in the new folder after that cut must find the state there.
        rig.cut_round("after the move", "journal_append", count=2, new_events=2, move=True)
        # Back to the first folder, then a quiet workstation: nothing uploaded after the move.
        rig.cut_round("move back, then calm", "now", log_folder="logsA", move=True,
                      calm_after="[qmr] forwarder ready")
        # The first folder must not have kept a copy of the state from before the first move.
        rig.cut_round("after the move back", "journal_append", new_events=2, move=True)
        rig.add_event()
        rig.final_run()
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print("power-cut test FAILED: %s" % e, flush=True)
        for name in ("agent.out", "fs.log"):
            path = os.path.join(rig.tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print("--- %s (last lines)\n%s" % (name, "".join(f.readlines()[-40:])))
        if args.keep:
            print("kept " + rig.tmp)
            rig.tmp = "/nonexistent-kept"
        rig.close()
        return 1
    rig.close()
    print("power-cut test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
