#!/usr/bin/env python3
"""The agent's figures against the truth of the host bench/scale/run built.

Reads the values the development server received (JSON lines) and prints,
for the process states, the thread count and the established TCP sockets,
the last value the agent sent beside the count read now from /proc and
from "ss" (in the same namespaces), and the load the run built.

  figures.py VALUES_JSONL --procs N --threads T --sockets S --mounts M --ifaces I
"""

import argparse
import json
import os
import subprocess


def last_values(path):
    out = {}
    with open(path, errors="replace") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                v = {k.lower(): x for k, x in json.loads(line).items()}
            except ValueError:
                continue
            if not v.get("tags"):
                # A value of 0 is left out of the JSON form.
                out[v.get("metric")] = v.get("value", 0)
    return out


def truth():
    states = {}
    threads = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            threads += len([t for t in os.listdir(f"/proc/{pid}/task") if t[:1].isdigit()])
        except OSError:
            continue
        # The collector leaves out the children of pid 2 (the kernel's
        # threads on a host).
        if rest[1] != "2":
            states[rest[0]] = states.get(rest[0], 0) + 1
    ss = subprocess.run(["ss", "-tan"], capture_output=True, text=True).stdout.splitlines()[1:]
    estab = sum(1 for l in ss if l.startswith("ESTAB"))
    return states, threads, estab


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("values")
    for k in ("procs", "threads", "sockets", "mounts", "ifaces"):
        ap.add_argument("--" + k, type=int, default=0)
    a = ap.parse_args()
    got = last_values(a.values)
    states, threads, estab = truth()
    print(f"\nbuilt: {a.procs} processes x {a.threads} threads, {a.sockets} established sockets,"
          f" {a.mounts} tmpfs mounts, {a.ifaces} veth interfaces")
    print(f"{'figure':36}{'agent sent':>12}{'truth now':>12}")
    rows = [("sys.host.process.count.status.s", states.get("S", 0)),
            ("sys.host.process.count.status.r", states.get("R", 0)),
            ("sys.host.process.count.status.z", states.get("Z", 0)),
            ("sys.host.process.count", threads),
            ("sys.host.tcp.establish.count", estab)]
    for name, want in rows:
        v = got.get(name)
        print(f"{name:36}{'-' if v is None else f'{v:.0f}':>12}{want:>12}")


if __name__ == "__main__":
    main()
