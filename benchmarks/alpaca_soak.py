#!/usr/bin/env python3
"""A long run of tarvion-alpaca against tarvion-sim with the clients of an imaging night beside
hostile ones: pollers (as N.I.N.A. and SGP poll), a guider pulsing (as PHD2), gotos checked for
where the mount ends, the management API and the setup page; and a few fault windows in which
other connections flood the server with slow, idle, malformed or oversized requests, or stop
reading their answers. Not a timed test: run it by hand, for as long as given.

    TARVION_SIM=build/default/bin/tarvion-sim TARVION_ALPACA=build/default/bin/tarvion-alpaca \\
        python3 benchmarks/alpaca_soak.py --minutes 20

It prints the requests made, the errors outside and inside the fault windows, the gotos'
accuracy, the pulses' timing at the simulator, the slowest read, and the server's RSS,
descriptors and threads after the warm-up and at the end.
"""

import argparse
import os
import random
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "alpaca"))
import requests  # noqa: E402

from alpaca_rig import Rig  # noqa: E402

POLLED = ["rightascension", "declination", "slewing", "tracking", "sideofpier", "altitude", "azimuth",
          "atpark", "ispulseguiding", "siderealtime", "utcdate", "devicestate", "connected"]
WINDOW_SECONDS = 30.0
WARM_UP_SECONDS = 20.0


def process_figures(pid):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return {"rss_mb": int(fields["VmRSS"].split()[0]) / 1024.0, "threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Soak:
    def __init__(self, rig, seconds):
        self.rig = rig
        self.seconds = seconds
        self.began = time.monotonic()
        self.end = self.began + seconds
        self.lock = threading.Lock()
        self.motion = threading.Lock()  # the guider pauses while a goto runs, as an imaging program does
        self.requests = 0
        self.errors_outside = []
        self.errors_inside = 0
        self.windows = []  # (start, end, kind)
        self.slowest_read = 0.0
        self.goto_errors = []  # (ra arcsec, dec arcsec)
        self.pulses = []  # (asked ms, measured ms)
        self.failures = []

    def in_window(self, at=None):
        at = time.monotonic() if at is None else at
        return any(start <= at <= end + 2.0 for start, end, _ in self.windows)

    def count(self, what, ok, detail=""):
        with self.lock:
            self.requests += 1
            if not ok:
                if self.in_window():
                    self.errors_inside += 1
                else:
                    self.errors_outside.append(f"{time.monotonic() - self.began:7.1f} s {what}: {detail}")

    def call(self, session, method, member, **fields):
        try:
            url = self.rig.url(member)
            began = time.monotonic()
            if method == "GET":
                reply = session.get(url, params=fields, timeout=10)
            else:
                reply = session.put(url, data=fields, timeout=30)
            took = time.monotonic() - began
            ok = reply.status_code == 200 and reply.json()["ErrorNumber"] == 0
            if method == "GET" and ok:
                with self.lock:
                    self.slowest_read = max(self.slowest_read, took)
            self.count(member, ok, reply.text[:200])
            return reply.json() if reply.status_code == 200 else None
        except (requests.RequestException, ValueError) as e:
            self.count(member, False, repr(e)[:200])
            return None

    def running(self):
        return time.monotonic() < self.end

    # ---- the night's clients

    def poller(self, index):
        session = requests.Session()
        while self.running():
            for member in random.sample(POLLED, 4):
                self.call(session, "GET", member, ClientID=str(index + 10))
            time.sleep(random.uniform(0.2, 1.0))

    def guider(self):
        session = requests.Session()
        moves = {0: (":Mn#", ":Qn#"), 1: (":Ms#", ":Qs#"), 2: (":Me#", ":Qe#"), 3: (":Mw#", ":Qw#")}
        while self.running():
            time.sleep(random.uniform(1.5, 3.0))
            with self.motion:
                direction = random.randrange(4)
                duration = random.choice((200, 500, 800))
                before = self.rig.last_stamp()
                if not self.call(session, "PUT", "pulseguide", Direction=str(direction), Duration=str(duration),
                                 ClientID="2"):
                    continue
                move, stop = moves[direction]
                try:
                    started = self.rig.wait_command(move, after=before, limit=5)
                    stopped = self.rig.wait_command(stop, after=started, limit=5)
                    self.pulses.append((duration, stopped - started))
                except AssertionError as e:
                    self.count("pulse at the simulator", False, str(e))
                end = time.monotonic() + 5
                while time.monotonic() < end:
                    reply = self.call(session, "GET", "ispulseguiding", ClientID="2")
                    if reply and reply["Value"] is False:
                        break
                    time.sleep(0.1)

    def gotos(self):
        session = requests.Session()
        while self.running():
            time.sleep(random.uniform(20, 40))
            if not self.running():
                return
            with self.motion:
                lst = self.call(session, "GET", "siderealtime", ClientID="3")
                if not lst:
                    continue
                ra = (lst["Value"] - random.uniform(1.0, 4.0)) % 24.0
                dec = random.uniform(0.0, 60.0)
                if not self.call(session, "PUT", "slewtocoordinatesasync", RightAscension=repr(ra),
                                 Declination=repr(dec), ClientID="3"):
                    continue
                limit = time.monotonic() + 120
                while time.monotonic() < limit:
                    reply = self.call(session, "GET", "slewing", ClientID="3")
                    if reply and reply["Value"] is False:
                        break
                    time.sleep(0.25)
                # The poll after the end, then where the mount points.
                time.sleep(1.5)
                got_ra = self.call(session, "GET", "rightascension", ClientID="3")
                got_dec = self.call(session, "GET", "declination", ClientID="3")
                if got_ra and got_dec:
                    gap = abs(got_ra["Value"] - ra) % 24.0
                    self.goto_errors.append((min(gap, 24.0 - gap) * 3600, abs(got_dec["Value"] - dec) * 3600))

    def management(self):
        session = requests.Session()
        while self.running():
            for path in ("/management/apiversions", "/management/v1/description",
                         "/management/v1/configureddevices", "/setup"):
                try:
                    reply = session.get(self.rig.base + path, timeout=10)
                    self.count(path, reply.status_code == 200, reply.text[:200])
                except requests.RequestException as e:
                    self.count(path, False, repr(e)[:200])
            time.sleep(5)

    # ---- the fault windows

    def fault_windows(self):
        kinds = [self.slow_flood, self.malformed_flood, self.oversized_flood, self.stuck_readers]
        starts = [self.began + WARM_UP_SECONDS + (self.seconds - WARM_UP_SECONDS) * f for f in (0.15, 0.4, 0.6, 0.8)]
        for start, kind in zip(starts, kinds):
            while time.monotonic() < start:
                time.sleep(0.5)
            if not self.running():
                return
            window = [time.monotonic(), time.monotonic() + WINDOW_SECONDS, kind.__name__]
            with self.lock:
                self.windows.append(window)
            try:
                kind(window[1])
            except OSError as e:
                print(f"  fault window {kind.__name__}: {e!r}", flush=True)
            window[1] = time.monotonic()

    def connect_raw(self):
        return socket.create_connection(("127.0.0.1", self.rig.port), timeout=10)

    def request(self, path, extra=b""):
        return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"

    def slow_flood(self, until):
        held = []
        try:
            for i in range(400):
                s = self.connect_raw()
                if i < 200:
                    s.sendall(self.request("/api/v1/telescope/0/name"))
                    s.recv(65536)
                else:
                    s.sendall(self.request("/api/v1/telescope/0/name")[: 1 + i % 30])
                held.append(s)
            while time.monotonic() < until:
                for s in held[200::2]:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                time.sleep(2)
        finally:
            for s in held:
                s.close()

    def malformed_flood(self, until):
        goto = (b"PUT /api/v1/telescope/0/slewtocoordinatesasync HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Length: 33\r\n\r\nRightAscension=1.5&Declination=20")
        bad = [
            self.request("/api/v1/telescope/0/name", b"Content-Length: %d\r\n" % len(goto)) + goto,
            self.request("/api/v1/telescope/0/name", b"Content-Length: 0\r\nContent-Length: 5\r\n") + goto,
            b"GET  /api/v1/telescope/0/name HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + goto,
            self.request("/api/v1/telescope/0/name", b"X: a\0b\r\n") + goto,
            b"PUT /api/v1/telescope/0/tracking HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + goto,
        ]
        while time.monotonic() < until:
            for data in bad:
                with self.connect_raw() as s:
                    s.sendall(data)
                    try:
                        while s.recv(65536):
                            pass
                    except OSError:
                        pass

    def oversized_flood(self, until):
        header = self.request("/api/v1/telescope/0/name", b"X-Big: " + b"a" * (1 << 20) + b"\r\n")
        body = (b"PUT /api/v1/telescope/0/tracking HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                + (b"10000\r\n" + b"a" * 0x10000 + b"\r\n") * 40)
        while time.monotonic() < until:
            for data in (header, body, self.request("/x", b"Content-Length: 10000000000\r\n")):
                with self.connect_raw() as s:
                    try:
                        s.sendall(data)
                        while s.recv(65536):
                            pass
                    except OSError:
                        pass

    def stuck_readers(self, until):
        held = []
        try:
            for _ in range(20):
                s = self.connect_raw()
                s.setblocking(False)
                try:
                    for _ in range(2000):
                        s.send(self.request("/api/v1/telescope/0/devicestate"))
                except BlockingIOError:
                    pass
                held.append(s)
            while time.monotonic() < until:
                time.sleep(1)
        finally:
            for s in held:
                s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=20.0, help="length of the run (default 20)")
    parser.add_argument("--pollers", type=int, default=4, help="polling clients (default 4)")
    args = parser.parse_args()
    seconds = max(args.minutes * 60.0, WARM_UP_SECONDS + 10)

    rig = Rig()
    try:
        rig.connect()
        soak = Soak(rig, seconds)
        threads = [threading.Thread(target=soak.poller, args=(i,)) for i in range(args.pollers)]
        threads += [threading.Thread(target=f) for f in (soak.guider, soak.gotos, soak.management,
                                                          soak.fault_windows)]
        for t in threads:
            t.start()
        time.sleep(WARM_UP_SECONDS)
        start = process_figures(rig.server.pid)
        print(f"after {WARM_UP_SECONDS:.0f} s: {start}", flush=True)
        # The end's figures a moment before the end, with the same clients connected as at the start.
        figures = start
        while time.monotonic() < soak.end - 2.0:
            time.sleep(min(60, max(0.1, soak.end - 2.0 - time.monotonic())))
            figures = process_figures(rig.server.pid)
            print(f"{(time.monotonic() - soak.began) / 60:5.1f} min: {soak.requests} requests, "
                  f"{len(soak.errors_outside)} errors outside fault windows, {figures}", flush=True)
        end = figures
        for t in threads:
            t.join()
        # With every client gone (the handler threads a burst started end after 10 s idle).
        time.sleep(12)
        after = process_figures(rig.server.pid)
        print(f"\n== soak of {seconds / 60:.1f} minutes")
        print(f"requests: {soak.requests}")
        print(f"errors outside fault windows: {len(soak.errors_outside)}; inside: {soak.errors_inside}")
        for line in soak.errors_outside[:20]:
            print("  " + line)
        print(f"fault windows: " + ", ".join(f"{k} at {(s - soak.began) / 60:.1f} min for {e - s:.0f} s"
                                             for s, e, k in soak.windows))
        if soak.goto_errors:
            ras = [g[0] for g in soak.goto_errors]
            decs = [g[1] for g in soak.goto_errors]
            slews = sum(1 for _, c in rig.sim_commands() if c == ":MS#")
            print(f"gotos: {len(ras)} ({slews} slews at the simulator, flips included; a smuggled goto adds one); "
                  f"RA off by {statistics.median(ras):.2f} s median, {max(ras):.2f} s at most; "
                  f"Dec by {statistics.median(decs):.2f} arcsec median, {max(decs):.2f} at most")
        if soak.pulses:
            offs = [measured - asked for asked, measured in soak.pulses]
            print(f"pulses: {len(offs)}; stop after the move at the simulator, minus the duration asked: "
                  f"{min(offs):+.1f} to {max(offs):+.1f} ms, median {statistics.median(offs):+.1f}")
        print(f"slowest read: {1000 * soak.slowest_read:.1f} ms")
        print(f"server at start: RSS {start['rss_mb']:.1f} MB, {start['fds']} fds, {start['threads']} threads")
        print(f"server at end:   RSS {end['rss_mb']:.1f} MB, {end['fds']} fds, {end['threads']} threads")
        print(f"clients gone:    RSS {after['rss_mb']:.1f} MB, {after['fds']} fds, {after['threads']} threads")
        return 1 if soak.errors_outside else 0
    finally:
        rig.stop()


if __name__ == "__main__":
    sys.exit(main())
