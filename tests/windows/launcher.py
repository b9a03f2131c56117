#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Starts Linux programs for a Windows test under Wine, which cannot start an
ELF program itself (the test's ChildProcess asks: tests/support/windows/launcher.cpp).

It listens on 127.0.0.1 only, answers one JSON line per connection, and takes
only requests that carry the token it was given: start one of the programs
named with --allow (environment additions PEBBLE_* only, output appended to a
log file below --log-root), status, stop. It stops everything it started when
it is told to end, when its parent goes away, or after --lifetime seconds.
"""
import argparse
import hmac
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

MAX_REQUEST = 64 * 1024
MAX_CHILDREN = 32
ENV_NAME = re.compile(r"PEBBLE_[A-Z0-9_]+\Z")


class Launcher:
    def __init__(self, allowed, log_root, token):
        self.allowed = {os.path.realpath(p) for p in allowed}
        self.log_root = os.path.realpath(log_root)
        self.token = token
        self.children = {}
        self.next_id = 1

    def start(self, req):
        argv, env, log = req.get("argv"), req.get("env", []), req.get("log", "/dev/null")
        if not isinstance(argv, list) or not argv or not all(isinstance(a, str) for a in argv):
            raise ValueError("argv must be a list of strings")
        if os.path.realpath(argv[0]) not in self.allowed:
            raise ValueError(f"{argv[0]} is not a program this launcher starts")
        if not isinstance(env, list) or not all(isinstance(e, str) and "=" in e for e in env):
            raise ValueError("env must be a list of NAME=value strings")
        extra = dict(e.split("=", 1) for e in env)
        for name in extra:
            if not ENV_NAME.match(name):
                raise ValueError(f"environment variable {name} is not one this launcher passes")
        if not isinstance(log, str):
            raise ValueError("log must be a path")
        if log != "/dev/null":
            real = os.path.realpath(log)
            if not real.startswith(self.log_root + os.sep):
                raise ValueError(f"log {log} is not below {self.log_root}")
        live = [c for c in self.children.values() if c.poll() is None]
        if len(live) >= MAX_CHILDREN:
            raise ValueError(f"{MAX_CHILDREN} programs run already")
        with open(log, "ab") as out:
            child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     env={**os.environ, **extra}, start_new_session=True, close_fds=True)
        cid = self.next_id
        self.next_id += 1
        self.children[cid] = child
        return {"id": cid}

    def child(self, req):
        cid = req.get("id")
        if not isinstance(cid, int) or cid not in self.children:
            raise ValueError(f"no program with id {cid!r}")
        return cid, self.children[cid]

    def status(self, req):
        return {"running": self.child(req)[1].poll() is None}

    def stop(self, req):
        cid, child = self.child(req)
        stop_child(child)
        del self.children[cid]
        return {}

    def stop_all(self):
        for child in self.children.values():
            stop_child(child)
        self.children.clear()

    def answer(self, line):
        try:
            req = json.loads(line)
            if not isinstance(req, dict):
                raise ValueError("the request is not a JSON object")
            if not hmac.compare_digest(str(req.get("token", "")).encode(), self.token.encode()):
                raise ValueError("wrong token")
            op = req.get("op")
            if op not in ("start", "status", "stop"):
                raise ValueError(f"unknown op {op!r}")
            return {"ok": True, **getattr(self, op)(req)}
        except (ValueError, OSError) as e:
            return {"ok": False, "error": str(e)}


def stop_child(child):
    """SIGTERM to its process group, SIGKILL after a second; reaped."""
    for sig, wait in ((signal.SIGTERM, 1.0), (signal.SIGKILL, 5.0)):
        if child.poll() is not None:
            break
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            pass
        try:
            child.wait(wait)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(child.pid, signal.SIGKILL)  # what it started in its group
    except ProcessLookupError:
        pass


def serve(conn, launcher):
    conn.settimeout(5)
    data = b""
    try:
        while b"\n" not in data and len(data) < MAX_REQUEST:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        if b"\n" in data:
            reply = launcher.answer(data.split(b"\n", 1)[0].decode("utf-8", "replace"))
        else:
            reply = {"ok": False, "error": "no complete request line"}
        conn.sendall((json.dumps(reply) + "\n").encode())
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ready", required=True, help="file to write PORT:TOKEN to once listening")
    ap.add_argument("--allow", action="append", default=[], help="a program it may start")
    ap.add_argument("--log-root", required=True, help="directory logs must lie below")
    ap.add_argument("--lifetime", type=float, default=900, help="seconds before it ends itself")
    args = ap.parse_args()

    launcher = Launcher(args.allow, args.log_root, os.urandom(24).hex())
    parent = os.getppid()
    ending = []
    signal.signal(signal.SIGTERM, lambda *_: ending.append(1))
    signal.signal(signal.SIGINT, lambda *_: ending.append(1))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    tmp = args.ready + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, f"{listener.getsockname()[1]}:{launcher.token}".encode())
    os.close(fd)
    os.rename(tmp, args.ready)

    deadline = time.monotonic() + args.lifetime
    try:
        while not ending and os.getppid() == parent and time.monotonic() < deadline:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except InterruptedError:
                continue
            serve(conn, launcher)
    finally:
        launcher.stop_all()
        listener.close()


if __name__ == "__main__":
    sys.exit(main())
