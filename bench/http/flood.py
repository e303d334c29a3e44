#!/usr/bin/env python3
"""Worst and median latency of GET requests to a server while idle and slow
connections are held open against it (loopback only).

  flood.py HOST PORT PATH --idle N --slow M [--requests K]

Opens N connections that send nothing and M that send a request head one
byte a second, then times K sequential GETs of PATH, each on a connection of
its own, and prints "worst_ms p50_ms failed". Every socket is closed at the
end; the run is bounded by the requests' 120 s time-out.
"""
import argparse
import resource
import socket
import threading
import time


def get(host, port, path, timeout):
    start = time.perf_counter()
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    ok = data.startswith(b"HTTP/1.1 200") or data.startswith(b"HTTP/1.0 200")
    return (time.perf_counter() - start) * 1000.0, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--idle", type=int, default=0)
    ap.add_argument("--slow", type=int, default=0)
    ap.add_argument("--requests", type=int, default=50)
    ap.add_argument("--timeout", type=float, default=120.0)
    a = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.idle + a.slow + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    held = []
    for _ in range(a.idle):
        held.append(socket.create_connection((a.host, a.port), timeout=10))
    slow = []
    for _ in range(a.slow):
        slow.append(socket.create_connection((a.host, a.port), timeout=10))
    stop = threading.Event()
    head = f"GET {a.path} HTTP/1.1\r\nHost: {a.host}\r\nX-Slow: " + "a" * 4096

    def trickle():
        i = 0
        while not stop.is_set():
            for s in slow:
                try:
                    s.send(head[i % len(head)].encode())
                except OSError:
                    pass
            i += 1
            stop.wait(1.0)

    t = threading.Thread(target=trickle, daemon=True)
    if slow:
        t.start()
        time.sleep(0.2)

    times, failed = [], 0
    for _ in range(a.requests):
        try:
            ms, ok = get(a.host, a.port, a.path, a.timeout)
            times.append(ms)
            failed += 0 if ok else 1
        except OSError:
            times.append(a.timeout * 1000.0)
            failed += 1
    stop.set()
    for s in held + slow:
        s.close()
    times.sort()
    print(f"{times[-1]:.1f} {times[len(times) // 2]:.2f} {failed}")


if __name__ == "__main__":
    main()
