#!/usr/bin/env python3
"""Footprint sampler of bench/footprint/run.

Watches labelled processes for a number of minutes after a warm-up and
prints, per process: RSS split into anonymous and file pages, own CPU from
the per-thread schedstat counters (nanoseconds), polled every second so that
threads started for one run are seen too (a thread loses what it did after
its last poll; the tick counters of /proc/<pid>/stat, printed beside as a
check, count everything but in 10 ms steps), the children's CPU (the shell commands, from
cutime + cstime), threads, descriptors, and the voluntary and involuntary
context switches apart. For every process labelled "agent..." it also
prints CPU and switches by thread name (the floor's too), and the ratios against the floor
and node_exporter. Once a minute it scrapes node_exporter and appends a line
to the followed log file, as a host would.

  measure.py --minutes 15 [--warmup 60] [--poll 1] [--scrape URL]
             [--append FILE] label=pid ...
"""

import argparse
import os
import sys
import time
import urllib.request

TCK = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def status_fields(text):
    out = {}
    for line in (text or "").splitlines():
        key, _, value = line.partition(":")
        out[key] = value.strip()
    return out


def kib(fields, key):
    v = fields.get(key, "0 kB").split()
    return int(v[0]) * 1024 if v else 0


def proc_stat(pid):
    """(utime+stime, cutime+cstime) in seconds, or None."""
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / TCK, (int(rest[13]) + int(rest[14])) / TCK


def tasks(pid):
    """tid -> (name, run ns, voluntary, involuntary) of every live thread."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        sched = read(base + "/schedstat")
        st = read(base + "/status")
        if sched is None or st is None:
            continue
        f = status_fields(st)
        out[tid] = (f.get("Name", "?"), int(sched.split()[0]),
                    int(f.get("voluntary_ctxt_switches", 0)),
                    int(f.get("nonvoluntary_ctxt_switches", 0)))
    return out


class Watched:
    def __init__(self, label, pid):
        self.label, self.pid = label, pid
        self.base = {}   # tid -> (name, ns, vol, invol) at the baseline or birth
        self.last = {}   # tid -> latest reading
        self.stat0 = None
        self.max_threads = 0

    def baseline(self):
        self.base = tasks(self.pid)
        self.last = dict(self.base)
        self.stat0 = proc_stat(self.pid)

    def poll(self):
        now = tasks(self.pid)
        for tid, v in now.items():
            if tid not in self.base:
                # Born after the baseline: everything it did counts.
                self.base[tid] = (v[0], 0, 0, 0)
            self.last[tid] = v
        self.max_threads = max(self.max_threads, len(now))

    def by_thread(self):
        """name -> [threads, ns, vol, invol] over the window."""
        out = {}
        for tid, (name, ns, vol, inv) in self.last.items():
            _, ns0, vol0, inv0 = self.base[tid]
            row = out.setdefault(name, [0, 0, 0, 0])
            row[0] += 1
            row[1] += ns - ns0
            row[2] += vol - vol0
            row[3] += inv - inv0
        return out

    def final(self, minutes):
        rows = self.by_thread()
        st = status_fields(read(f"/proc/{self.pid}/status"))
        rollup = status_fields(read(f"/proc/{self.pid}/smaps_rollup"))
        stat1 = proc_stat(self.pid) or self.stat0
        try:
            fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            fds = 0
        return {
            "rss": kib(st, "VmRSS"), "anon": kib(st, "RssAnon"), "file": kib(st, "RssFile"),
            "shmem": kib(st, "RssShmem"), "pss": kib(rollup, "Pss"),
            "cpu": sum(r[1] for r in rows.values()) / 1e9 / minutes,
            "cpu_ticks": (stat1[0] - self.stat0[0]) / minutes,
            "children": (stat1[1] - self.stat0[1]) / minutes,
            "threads": int(st.get("Threads", 0)), "max_threads": self.max_threads,
            "fds": fds,
            "vol": sum(r[2] for r in rows.values()) / minutes,
            "invol": sum(r[3] for r in rows.values()) / minutes,
            "rows": rows,
        }


def once_a_minute(scrape, append, n):
    if scrape:
        try:
            urllib.request.urlopen(scrape, timeout=10).read()
        except OSError as e:
            print(f"scrape failed: {e}", file=sys.stderr)
    if append:
        with open(append, "a") as f:
            f.write(time.strftime("%b %d %H:%M:%S") +
                    f" host kernel: [{n:6d}.000000] footprint: nothing to report\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, required=True)
    ap.add_argument("--warmup", type=float, default=60)
    ap.add_argument("--poll", type=float, default=1)
    ap.add_argument("--scrape")
    ap.add_argument("--append")
    ap.add_argument("procs", nargs="+")
    a = ap.parse_args()
    watched = [Watched(*p.split("=", 1)) for p in a.procs]

    time.sleep(a.warmup)
    # The first scrape falls inside the window: n scrapes in n minutes.
    for w in watched:
        w.baseline()
    once_a_minute(a.scrape, a.append, 0)
    start = time.monotonic()
    end = start + a.minutes * 60
    next_minute = start + 60
    minute = 1
    while True:
        now = time.monotonic()
        if now >= end:
            break
        time.sleep(max(0.01, min(a.poll, end - now, next_minute - now)))
        for w in watched:
            w.poll()
        if time.monotonic() >= next_minute and next_minute < end:
            once_a_minute(a.scrape, a.append, minute)
            minute += 1
            next_minute += 60
    for w in watched:
        w.poll()
    minutes = (time.monotonic() - start) / 60
    results = {w.label: w.final(minutes) for w in watched}
    report(results, minutes)


def report(res, minutes):
    labels = list(res)
    width = max(14, max(len(l) for l in labels) + 1)
    print(f"\nfootprint over {minutes:.1f} min after the warm-up\n")
    head = f"{'':34}" + "".join(f"{l:>{width}}" for l in labels)
    print(head)

    def line(title, fmt):
        print(f"{title:34}" + "".join(f"{fmt(res[l]):>{width}}" for l in labels))

    line("RSS MiB", lambda r: f"{r['rss'] / MIB:.1f}")
    line("  anonymous / file", lambda r: f"{r['anon'] / MIB:.1f} / {r['file'] / MIB:.1f}")
    line("Pss MiB", lambda r: f"{r['pss'] / MIB:.1f}")
    line("own CPU s/min (schedstat)", lambda r: f"{r['cpu']:.4f}")
    line("own CPU s/min (ticks, check)", lambda r: f"{r['cpu_ticks']:.4f}")
    line("children CPU s/min", lambda r: f"{r['children']:.4f}")
    line("total CPU s/min (own + children)", lambda r: f"{r['cpu'] + r['children']:.4f}")
    line("threads (most seen)", lambda r: f"{r['threads']} ({r['max_threads']})")
    line("descriptors", lambda r: f"{r['fds']}")
    line("voluntary switches/min", lambda r: f"{r['vol']:.0f}")
    line("involuntary switches/min", lambda r: f"{r['invol']:.0f}")

    agents = [l for l in labels if l.startswith("agent")]
    for l in agents + [l for l in labels if l == "floor"]:
        rows = res[l]["rows"]
        print(f"\n{l}: by thread name (threads, CPU s/min, voluntary/min, involuntary/min)")
        for name, (n, ns, vol, inv) in sorted(rows.items(), key=lambda kv: -kv[1][1]):
            print(f"  {name:18} {n:3d} {ns / 1e9 / minutes:9.4f} {vol / minutes:8.1f}"
                  f" {inv / minutes:8.1f}")

    floor = res.get("floor")
    ne = res.get("node_exporter")
    print()
    for l in agents:
        r = res[l]
        print(f"{l}: goals")
        if floor and floor["cpu"] > 0:
            print(f"  own CPU / floor            {r['cpu'] / floor['cpu']:6.2f}x   (goal <= 2)")
        print(f"  voluntary wake-ups/min     {r['vol']:6.0f}    (goal <= 400)")
        print(f"  threads                    {r['threads']:6d}    (goal <= 32)")
        print(f"  anonymous RSS MiB          {r['anon'] / MIB:6.2f}    (goal <= 2)")
        if ne and ne["rss"] > 0:
            print(f"  RSS / node_exporter RSS    {r['rss'] / ne['rss']:6.2f}    (goal <= 0.6)")
        if ne and ne["cpu"] + ne["children"] > 0:
            total = (r["cpu"] + r["children"]) / (ne["cpu"] + ne["children"])
            print(f"  total CPU / node_exporter  {total:6.2f}x")
    if floor and ne and ne["cpu"] + ne["children"] > 0:
        print(f"floor: total CPU / node_exporter  {floor['cpu'] / (ne['cpu'] + ne['children']):6.2f}x"
              "   (what any design must spend)")
    if len(agents) > 1:
        first = res[agents[0]]
        print(f"\nagainst {agents[0]} (same run):")
        for l in agents[1:]:
            r = res[l]

            def ratio(key):
                return f"{r[key] / first[key]:.2f}" if first[key] else "-"
            print(f"  {l}: own CPU {ratio('cpu')}x, voluntary {ratio('vol')}x,"
                  f" involuntary {ratio('invol')}x, threads {r['threads']} vs {first['threads']},"
                  f" anonymous RSS {ratio('anon')}x, children CPU {ratio('children')}x")


if __name__ == "__main__":
    main()
