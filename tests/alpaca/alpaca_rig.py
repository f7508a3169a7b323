"""A tarvion-sim on a pseudo-terminal and a tarvion-alpaca in front of it, for the Alpaca tests.

Both are started by the test and stopped by their process ids. The simulator runs with -v, so
every command it receives is in its log with a millisecond time stamp."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import requests

SIM = os.environ.get("TARVION_SIM", "tarvion-sim")
SERVER = os.environ.get("TARVION_ALPACA", "tarvion-alpaca")

# One clock for every wait: a busy two-core machine gets room, a hung one a clear end.
START_LIMIT = 30.0


def read_line(stream, limit, what):
    """One line from a child's pipe, or a failure naming what did not come."""
    end = time.monotonic() + limit
    data = b""
    while not data.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{what}: nothing within {limit} s (so far {data!r})")
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            byte = os.read(stream.fileno(), 1)
            if not byte:
                raise AssertionError(f"{what}: the program ended (so far {data!r})")
            data += byte
    return data.decode(errors="replace").strip()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rig:
    def __init__(self, sim_args=(), server_args=(), site="48,11", folder=None, listen="127.0.0.1:0", prefix=(),
                 link=False):
        """listen: the server's --listen; prefix: what the server's command runs under (ip netns exec NS);
        link: the simulator's port under a stable name, so that a pulled cable can be plugged in again."""
        self.session = None
        self.listen = listen
        self.prefix = list(prefix)
        self.sim_log = None
        self.server_log = None
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="tarvion-alpaca-")
        self.sim = None
        self.server = None
        self.sim_log_path = os.path.join(self.folder, "sim.log")
        self.server_log_path = os.path.join(self.folder, "server.log")
        self.settings_path = os.path.join(self.folder, "settings.ini")
        # The port by a stable name, as /dev/serial/by-id/ gives one: a simulator started again is found there.
        self.link = os.path.join(self.folder, "ttyTarvion") if link else None
        try:
            self._start_sim(sim_args)
            self._start_server(server_args, site)
        except BaseException:
            self.stop()
            raise
        self.session = requests.Session()
        self.transaction = 0

    def _start_sim(self, sim_args):
        self.sim_log = open(self.sim_log_path, "ab")
        linked = ["--link", self.link] if self.link else []
        self.sim = subprocess.Popen([SIM, "-v", "--slew", "12", *linked, *sim_args], stdout=subprocess.PIPE,
                                    stderr=self.sim_log)
        self.pty = read_line(self.sim.stdout, START_LIMIT, "tarvion-sim's device path")
        if self.link:
            self.pty = self.link

    def pull_cable(self):
        """The simulator killed: its pseudo-terminal closes as a pulled adapter's port does."""
        self.sim.kill()
        self.sim.wait()
        self.sim.stdout.close()
        self.sim = None
        self.sim_log.close()

    def plug_cable_in(self, sim_args=()):
        self._start_sim(sim_args)

    def server_command(self, server_args, site):
        command = [*self.prefix, SERVER, "--listen", self.listen, "--port", self.pty, "--settings",
                   self.settings_path]
        if site:
            command += ["--site", site]
        return command + list(server_args)

    def _start_server(self, server_args, site):
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.folder, "state"),
                   XDG_CONFIG_HOME=os.path.join(self.folder, "config"))
        self.server_log = open(self.server_log_path, "wb")
        self.server = subprocess.Popen(self.server_command(server_args, site), stdout=subprocess.PIPE,
                                       stderr=self.server_log, env=env)
        line = read_line(self.server.stdout, START_LIMIT, "tarvion-alpaca's listening line")
        match = re.search(r"http://(\S+):(\d+)/", line)
        assert match, f"no port in {line!r}"
        self.host = match.group(1)
        self.port = int(match.group(2))
        match = re.search(r"discovery on UDP port (\d+)", line)
        self.discovery_port = int(match.group(1)) if match else None
        self.base = f"http://{self.host}:{self.port}"

    # ---- HTTP

    def url(self, member):
        return f"{self.base}/api/v1/telescope/0/{member}"

    def get(self, member, session=None, **params):
        response = (session or self.session).get(self.url(member), params=params, timeout=10)
        assert response.status_code == 200, f"GET {member}: {response.status_code} {response.text}"
        return response.json()

    def put(self, member, session=None, **form):
        self.transaction += 1
        form.setdefault("ClientTransactionID", str(self.transaction))
        response = (session or self.session).put(self.url(member), data=form, timeout=30)
        assert response.status_code == 200, f"PUT {member}: {response.status_code} {response.text}"
        return response.json()

    def value(self, member, **params):
        reply = self.get(member, **params)
        assert reply["ErrorNumber"] == 0, f"{member}: {reply}"
        return reply["Value"]

    def ok(self, member, **form):
        reply = self.put(member, **form)
        assert reply["ErrorNumber"] == 0, f"{member}: {reply}"
        return reply

    def connect(self):
        self.ok("connected", Connected="True")
        assert self.value("connected") is True

    def wait_for(self, what, condition, limit=60.0, every=0.1):
        end = time.monotonic() + limit
        while True:
            result = condition()
            if result:
                return result
            if time.monotonic() > end:
                raise AssertionError(f"waited {limit} s for {what}")
            time.sleep(every)

    def wait_still(self, limit=120.0):
        self.wait_for("the end of the slew", lambda: self.value("slewing") is False, limit, 0.2)

    def ra_at_hour_angle(self, hour_angle):
        return (self.value("siderealtime") - hour_angle) % 24.0

    # ---- the simulator's log

    def sim_commands(self):
        """(milliseconds, command) for every command the simulator received so far."""
        self.sim_log.flush()
        commands = []
        with open(self.sim_log_path, "rb") as log:
            for raw in log.read().decode(errors="replace").splitlines():
                match = re.match(r"\s*([0-9.]+) <- (.*)$", raw)
                if match:
                    commands.append((float(match.group(1)), match.group(2)))
        return commands

    def wait_command(self, text, after=0.0, limit=10.0):
        """The time stamp of the first command equal to text after the time stamp 'after'."""
        def found():
            for stamp, command in self.sim_commands():
                if stamp > after and command == text:
                    return stamp
            return None
        return self.wait_for(f"{text} at the simulator", found, limit, 0.05)

    def last_stamp(self):
        commands = self.sim_commands()
        return commands[-1][0] if commands else 0.0

    # ---- ending

    def signal_server(self, sig, limit=30.0):
        """Sends a signal to the server and returns its exit status."""
        self.server.send_signal(sig)
        status = self.server.wait(timeout=limit)
        self.server.stdout.close()
        self.server = None
        return status

    def server_log_text(self):
        if self.server_log and not self.server_log.closed:
            self.server_log.flush()
        with open(self.server_log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def stop(self):
        ending = None
        for name in ("server", "sim"):
            process = getattr(self, name, None)
            if name == "server" and process is not None and process.poll() is not None:
                # Ended before it was asked to: a crash the test may not have seen.
                ending = f"tarvion-alpaca ended on its own with {process.returncode}"
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                # A clean stop is the shell's status for SIGTERM; a sanitizer's report is not.
                if name == "server" and process.returncode != 128 + signal.SIGTERM:
                    ending = f"tarvion-alpaca ended with {process.returncode} after SIGTERM"
            if process is not None and process.stdout:
                process.stdout.close()
            setattr(self, name, None)
        for log in ("sim_log", "server_log"):
            if getattr(self, log, None) is not None:
                getattr(self, log).close()
        if getattr(self, "session", None) is not None:
            self.session.close()
        if ending:
            ending += ":\n" + self.server_log_text()[-12000:]
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        if ending:
            raise AssertionError(ending)


def in_threads(count, body):
    """Runs body(i) in count threads; the first failure, if any, is raised here."""
    failures = []
    def run(i):
        try:
            body(i)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            failures.append(e)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
