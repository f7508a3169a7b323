#!/usr/bin/env python3
"""tarvion-alpaca's figures against tarvion-sim (38400 baud, 4 degrees a second):
the poll's commands and time, a goto's time to Slewing false, the latency of a property read
while another client slews, and the line's traffic with one and with eight clients.

    TARVION_SIM=build/default/bin/tarvion-sim TARVION_ALPACA=build/default/bin/tarvion-alpaca \\
        python3 benchmarks/alpaca_bench.py
"""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "alpaca"))
import requests  # noqa: E402

from alpaca_rig import Rig, in_threads  # noqa: E402
from alpaca_test import PROPERTIES  # noqa: E402


class SlowRig(Rig):
    def _start_sim(self, sim_args):
        # The simulator's own slew speed, as the INDI figures use.
        import subprocess
        self.sim_log = open(self.sim_log_path, "wb")
        self.sim = subprocess.Popen([os.environ.get("TARVION_SIM", "tarvion-sim"), "-v", *sim_args],
                                    stdout=subprocess.PIPE, stderr=self.sim_log)
        from alpaca_rig import read_line
        self.pty = read_line(self.sim.stdout, 30, "tarvion-sim's device path")


def bursts(commands, gap_ms=150):
    """The polls in the simulator's log: commands closer than gap_ms together."""
    groups = []
    for stamp, command in commands:
        if groups and stamp - groups[-1][-1][0] < gap_ms:
            groups[-1].append((stamp, command))
        else:
            groups.append([(stamp, command)])
    return groups


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    rig = SlowRig()
    try:
        rig.connect()
        time.sleep(3)
        start = rig.last_stamp()
        time.sleep(10)
        tracking = [b for b in bursts([c for c in rig.sim_commands() if c[0] > start])]
        print(f"poll while tracking: {statistics.median(len(b) for b in tracking):.0f} commands, "
              f"{statistics.median(b[-1][0] - b[0][0] for b in tracking):.1f} ms from first to last command "
              f"(median of {len(tracking)})")

        # A goto one hour and 15 degrees away.
        # East, away from the meridian: no change of side.
        ra = (rig.value("rightascension") + 1.0) % 24
        dec = rig.value("declination") + 15
        began = time.monotonic()
        rig.ok("slewtocoordinatesasync", RightAscension=repr(ra), Declination=repr(dec))
        initiator = time.monotonic() - began
        stamp = rig.last_stamp()
        latencies = []
        stop = threading.Event()

        def reader():
            session = requests.Session()
            while not stop.is_set():
                t = time.perf_counter()
                session.get(rig.url("rightascension"), timeout=10).json()
                latencies.append((time.perf_counter() - t) * 1000)
            session.close()

        thread = threading.Thread(target=reader)
        thread.start()
        rig.wait_for("the goto's end", lambda: rig.value("slewing") is False, 300, 0.05)
        ended = time.monotonic() - began
        stop.set()
        thread.join()
        slewing = [b for b in bursts([c for c in rig.sim_commands() if c[0] > stamp])]
        print(f"goto 1 h and 15 degrees away: initiator {initiator * 1000:.1f} ms, Slewing false "
              f"{ended:.2f} s after the request; poll during the slew: "
              f"{statistics.median(len(b) for b in slewing):.0f} commands, "
              f"{statistics.median(b[-1][0] - b[0][0] for b in slewing):.1f} ms")
        print(f"RightAscension read while another client slews: median {statistics.median(latencies):.2f} ms, "
              f"p99 {percentile(latencies, 99):.2f} ms ({len(latencies)} reads)")

        def traffic(clients, seconds=10.0):
            first = len(rig.sim_commands())
            began = time.monotonic()
            end = began + seconds
            counts = []

            def poll(i):
                session = requests.Session()
                n = 0
                while time.monotonic() < end:
                    for member in PROPERTIES:
                        session.get(rig.url(member), params={"ClientID": str(i + 1)}, timeout=10)
                        n += 1
                counts.append(n)
                session.close()
            in_threads(clients, poll)
            elapsed = time.monotonic() - began
            return (len(rig.sim_commands()) - first) / elapsed, sum(counts) / elapsed

        for clients in (1, 8):
            line, asked = traffic(clients)
            print(f"{clients} client(s) polling all {len(PROPERTIES)} properties: {asked:.0f} requests/s, "
                  f"line {line:.2f} commands/s")
    finally:
        rig.stop()


if __name__ == "__main__":
    main()
