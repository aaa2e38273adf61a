#!/usr/bin/env python3
"""Hostile clients against a running agent on 127.0.0.1, for bench/hostile.sh.

Phases, each held for a fixed time while /health and an authenticated GET / are sampled once a
second:
  bodies   300 connections announce POST /scan with a 1 048 000-byte body without a token, send
           almost all of it, and stop;
  fds      4 200 connections send half a request head and stop (the agent runs at 4 096
           descriptors);
  paths    200 requests with a 40 KB path to a proxy session, without a token.
For each phase it prints the agent's private memory, its descriptors, how much the log grew, and
the worst latency of each sampled request. Prints figures, asserts nothing.
Usage: hostile_clients.py PID PORT TOKEN LOG PROXY_PORT HOLD_SECONDS [PHASE,...]
"""
import os
import socket
import sys
import time

pid, port, token, log, proxy_port, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6])
phases = sys.argv[7].split(",") if len(sys.argv) > 7 else ["bodies", "fds", "paths"]


def private_kb():
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith(("Private_Dirty", "Private_Clean")))


def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))


def log_bytes():
    return os.path.getsize(log)


def timed_get(path, auth):
    """Seconds until a whole reply arrived, or None when none did within 5 s."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            head = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            if auth:
                head += f"Authorization: Bearer {token}\r\n"
            s.sendall((head + "\r\n").encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            if not data.startswith(b"HTTP/1.1 200"):
                return None
    except OSError:
        return None
    return time.monotonic() - start


def connect(p):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", p))
    except OSError:
        s.close()
        return None
    s.setblocking(False)
    return s


def sample(seconds):
    """The worst /health and GET / latencies over seconds, one sample each a second."""
    worst = {"health": 0.0, "auth": 0.0}
    failed = {"health": 0, "auth": 0}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for name, path, auth in (("health", "/health", False), ("auth", "/", True)):
            t = timed_get(path, auth)
            if t is None:
                failed[name] += 1
            else:
                worst[name] = max(worst[name], t)
        time.sleep(max(0.0, 1.0 - (time.monotonic() % 1.0)))
    return worst, failed


def report(name, before, conns, worst, failed):
    mem, fds, logb = before
    print(f"{name:7s} connections held {conns:5d}  private memory {private_kb() - mem:+7d} kB (idle {mem} kB)  "
          f"descriptors {descriptors():5d} (idle {fds})  log +{log_bytes() - logb} bytes  "
          f"worst /health {worst['health'] * 1000:7.1f} ms ({failed['health']} unanswered)  "
          f"worst authenticated {worst['auth'] * 1000:7.1f} ms ({failed['auth']} unanswered)", flush=True)


def idle_figures():
    return private_kb(), descriptors(), log_bytes()


def phase_bodies():
    before = idle_figures()
    held = []
    head = b"POST /scan HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1048000\r\n\r\n"
    body = b"x" * 1047000
    for _ in range(300):
        s = connect(port)
        if s is None:
            continue
        try:
            s.send(head)
            s.send(body)  # as much as the socket takes at once
        except OSError:
            pass
        held.append(s)
    worst, failed = sample(hold)
    report("bodies", before, len(held), worst, failed)
    for s in held:
        s.close()


def phase_fds():
    before = idle_figures()
    held = []
    for _ in range(4200):
        s = connect(port)
        if s is None:
            continue
        try:
            s.send(b"POST /scan HTTP/1.1\r\nHost: x\r\n")
        except OSError:
            pass
        held.append(s)
    worst, failed = sample(hold)
    report("fds", before, len(held), worst, failed)
    for s in held:
        s.close()


def phase_paths():
    before = idle_figures()
    done = 0
    path = "/" + "a" * 40000
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", proxy_port), timeout=5) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                while s.recv(65536):
                    pass
                done += 1
        except OSError:
            pass
    worst, failed = sample(min(hold, 5))
    report("paths", before, done, worst, failed)


for i, name in enumerate(phases):
    if i:
        time.sleep(2)
    if name == "paths" and not proxy_port:
        print("paths   (no proxy session could be opened: skipped)")
        continue
    {"bodies": phase_bodies, "fds": phase_fds, "paths": phase_paths}[name]()
