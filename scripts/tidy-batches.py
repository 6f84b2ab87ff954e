#!/usr/bin/env python3
"""Runs clang-tidy over the sources of a compile database, several sources to one parse.

    tidy-batches.py TIDY BUILD_DIR SOURCE_REGEX JOBS [clang-tidy options...]

Most of a source's parse goes into the headers it includes (nlohmann-json, cpp-httplib, the
standard library), so sources compiled with the same flags are read together: one generated
file includes a batch of them, and clang-tidy reports on the included sources as on headers. A
batch that does not compile as one file (two sources with a file-local name alike) is checked
again in halves, down to single sources, so every source is checked whatever its neighbours.
Prints clang-tidy's output; exits 1 when clang-tidy failed on any parse.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

# The sources of one batch share the parse of their headers; past about this many a batch mostly
# adds its own code, and fewer, larger batches would leave a core idle at the end.
BATCH_SIZE = 12
# Diagnostics in the included sources count as in headers: the sources of the tree, .h and .cpp.
HEADER_FILTER = r"/(src|tools|tests|bench|fuzz)/.*\.(h|cpp)$"


# A program's entry file (and a benchmark) holds a main(): it is never read with another.
ENTRY_FILE = re.compile(r"(_main|/main|_bench)\.cpp$")


def command_of(entry):
    """The compile command without its source and output; for an entry file also the target it
    builds for (the folder of its object)."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept, target, skip = [], "", False
    for i, arg in enumerate(args):
        if skip:
            skip = False
        elif arg in ("-c", "-o"):
            skip = True
            if arg == "-o":
                target = os.path.dirname(args[i + 1])
        elif arg != entry["file"]:
            kept.append(arg)
    return entry["directory"], target if ENTRY_FILE.search(entry["file"]) else "", tuple(kept)


def compiled(output):
    """False when the parse itself failed (errors other than the naming check's)."""
    return not any("error:" in line and "readability-identifier-naming" not in line
                   for line in output.splitlines())


def main():
    tidy, build, pattern, jobs = sys.argv[1:5]
    options = [f"-header-filter={HEADER_FILTER}", "-quiet", *sys.argv[5:]]
    build = os.path.abspath(build)
    wanted = re.compile(pattern)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = [e for e in json.load(f) if wanted.search(e["file"])]
    groups = {}
    for entry in entries:
        groups.setdefault(command_of(entry), []).append(entry["file"])
    work = os.path.join(build, "check-names")
    os.makedirs(work, exist_ok=True)

    def run(members, command):
        """clang-tidy over one source with its own compile command, or a batch with theirs."""
        if len(members) == 1:
            args = [tidy, "-p", build, *options, members[0]]
            directory = None
        else:
            text = "".join(f'#include "{m}"\n' for m in members)
            name = hashlib.sha1(text.encode()).hexdigest()[:16]
            batch = os.path.join(work, f"batch-{name}.cpp")
            with open(batch, "w", encoding="utf-8") as f:
                f.write(text)
            directory, _, flags = command
            args = [tidy, *options, batch, "--", *flags[1:]]
        done = subprocess.run(args, cwd=directory, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout

    def check(members, command):
        status, output = run(members, command)
        if status == 0 or len(members) == 1 or compiled(output):
            return status, output
        # Not one file's worth (two file-local names alike): each half on its own.
        half = len(members) // 2
        results = [check(part, command) for part in (members[:half], members[half:])]
        return max(s for s, _ in results), "".join(o for _, o in results)

    batches = []
    for command, files in groups.items():
        files.sort()
        count = -(-len(files) // BATCH_SIZE)
        size = -(-len(files) // count)
        batches += [(files[i:i + size], command) for i in range(0, len(files), size)]
    # The largest batches first, so that the last ones to end are short.
    batches.sort(key=lambda b: -len(b[0]))
    failed = False
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        for status, output in pool.map(lambda b: check(*b), batches):
            sys.stdout.write(output)
            failed |= status != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
