#!/usr/bin/env python3
"""Accounts for every value of a soak run, key by key.

A key is (metric, tags, timestamp); keys are counted with their
multiplicity, since a collector may emit one key more than once (one value
per matching kernel-log line). Three sources:

  produced  the agent's DEBUG lines "[cron][trace] value {...}" (one per
            value handed to the receive queue) in the log files given;
  recorded  the development server's JSON lines with the agent's endpoint
            (empty lines are values without a JSON form);
  left      the lines of the resend files still on disk.

A produced value is delivered when the server recorded its key at least as
often as it was produced, waiting when it is still on disk, and missing
otherwise. Prints the figures, the missing values by metric and their first
keys, and exits 1 when any value is missing.

  account.py --endpoint 127.0.0.2 --recorded devserver-values.jsonl \
             --resend resend/ --log log/agent_*.log
"""
import argparse
import collections
import glob
import json
import os
import sys

TRACE = "[cron][trace] value "


def key_of(doc):
    return (doc.get("Metric", ""), doc.get("Tags", ""), int(doc.get("Timestamp", 0)))


def produced_values(paths):
    """Keys the agent handed over, and those whose value is not a number."""
    keys = collections.Counter()
    not_finite = collections.Counter()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                at = line.find(TRACE)
                if at < 0:
                    continue
                doc = json.loads(line[at + len(TRACE):])
                keys[key_of(doc)] += 1
                if isinstance(doc.get("Value"), str):
                    not_finite[key_of(doc)] += 1
    return keys, not_finite


def json_lines(paths, endpoint):
    """Keys of the JSON lines with the endpoint, and the count of empty lines."""
    keys = collections.Counter()
    empty = 0
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if not line:
                    empty += 1
                    continue
                try:
                    doc = json.loads(line)
                except ValueError:
                    empty += 1
                    continue
                if endpoint is None or doc.get("Endpoint", "") == endpoint:
                    keys[key_of(doc)] += 1
    return keys, empty


def resend_files(directory):
    if not directory or not os.path.isdir(directory):
        return []
    return [os.path.join(directory, n) for n in os.listdir(directory) if n.isdigit()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--endpoint", required=True)
    ap.add_argument("--recorded", required=True)
    ap.add_argument("--resend", action="append", default=[])
    ap.add_argument("--log", nargs="+", required=True)
    args = ap.parse_args()

    logs = sorted(p for pattern in args.log for p in glob.glob(pattern))
    produced, not_finite = produced_values(logs)
    recorded, recorded_empty = json_lines([args.recorded], args.endpoint)
    left, left_empty = json_lines([p for d in args.resend for p in resend_files(d)], None)

    delivered = waiting = missing = repeated = 0
    missing_by_metric = collections.Counter()
    first_missing = []
    for key, n in produced.items():
        r = recorded.get(key, 0)
        got = min(n, r)
        delivered += got
        repeated += max(0, r - n)
        rest = n - got
        on_disk = min(rest, left.get(key, 0))
        waiting += on_disk
        rest -= on_disk
        if rest > 0:
            missing += rest
            missing_by_metric[key[0]] += rest
            if len(first_missing) < 10:
                first_missing.append(key)
    unknown = sum(n for key, n in recorded.items() if key not in produced)

    total = sum(produced.values())
    print(f"produced {total} values ({len(produced)} keys) in {len(logs)} log files, "
          f"{sum(not_finite.values())} of them not a finite number")
    print(f"recorded by the server: {delivered} of them, {repeated} more than once, "
          f"{recorded_empty} empty lines (values without a JSON form), "
          f"{unknown} recorded values the trace does not know")
    print(f"waiting in the resend buffer: {waiting} ({left_empty} empty lines)")
    print(f"missing: {missing}")
    for metric, n in missing_by_metric.most_common(20):
        print(f"  {metric}: {n}")
    for key in first_missing:
        nf = " (not a finite number)" if key in not_finite else ""
        print(f"  e.g. {key[0]} {key[1]} {key[2]}{nf}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
