"""tarvion-alpaca's HTTP layer as a broken or hostile client meets it: malformed and smuggled
requests, pipelining, oversized and stalled input, many slow connections, foreign Host and Origin
headers, and a client on another computer (two network namespaces joined by a veth pair)."""

import configparser
import json
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

import requests

from alpaca_rig import Rig

API = "/api/v1/telescope/0/"
# The server's own limits (alpaca/httpframing.h, alpaca/httpserver.h).
HEADER_BYTES = 16 * 1024
HEADER_FIELDS = 100
BODY_BYTES = 64 * 1024
HEADER_DEADLINE = 10.0
PER_ADDRESS = 256


def request_bytes(method, path, host="127.0.0.1", headers=(), body=b"", version="HTTP/1.1"):
    lines = [f"{method} {path} {version}".encode()]
    if host is not None:
        lines.append(b"Host: " + host.encode())
    lines += [h.encode() if isinstance(h, str) else h for h in headers]
    if body and not any(h.lower().startswith(b"content-length") or h.lower().startswith(b"transfer-encoding")
                        for h in (x.encode() if isinstance(x, str) else x for x in headers)):
        lines.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def goto_request(host="127.0.0.1"):
    body = b"RightAscension=1.5&Declination=20"
    return request_bytes("PUT", API + "slewtocoordinatesasync", host,
                         ["Content-Type: application/x-www-form-urlencoded"], body)


def parse_responses(data):
    """The answers in a byte stream: [(status, headers, body)], the interim 100s included."""
    answers = []
    while True:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return answers
        head = data[:end].decode("latin-1").split("\r\n")
        status = int(head[0].split(" ")[1])
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        if len(data) < end + 4 + length:
            return answers
        answers.append((status, headers, data[end + 4:end + 4 + length]))
        data = data[end + 4 + length:]


def exchange(port, data, limit=10.0, until_answers=None, host="127.0.0.1"):
    """Sends data on a new connection; reads until the server closes it, `until_answers` answers are
    in, or `limit` seconds pass. Returns (answers, closed by the server)."""
    with socket.create_connection((host, port), timeout=limit) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        end = time.monotonic() + limit
        closed = False
        while time.monotonic() < end:
            if until_answers is not None and len(parse_responses(received)) >= until_answers:
                break
            ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            received += chunk
        return parse_responses(received), closed


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def send_in_background(sock, chunks):
    """Sends chunks on sock from a thread until the server stops taking them."""
    def run():
        try:
            for chunk in chunks:
                sock.sendall(chunk)
        except OSError:
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class HttpRigTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.addCleanup(self.rig.stop)

    def exchange(self, data, **kwargs):
        return exchange(self.rig.port, data, **kwargs)


class FramingTest(HttpRigTest):
    def test_malformed_and_smuggling_requests_are_refused_and_the_connection_closed(self):
        rig = self.rig
        rig.connect()
        goto = goto_request()
        before = rig.last_stamp()
        form = "Content-Type: application/x-www-form-urlencoded"
        # (what, bytes, status, whether it ends the connection); each carries the goto behind it, which
        # must never run
        cases = [
            ("a GET whose body is the next request", request_bytes("GET", API + "name", headers=[
                f"Content-Length: {len(goto)}"]) + goto),
            ("Content-Length with chunked", request_bytes("PUT", API + "tracking", headers=[
                form, f"Content-Length: {len(goto) + 5}", "Transfer-Encoding: chunked"]) + b"0\r\n\r\n" + goto),
            ("chunked with Content-Length after it", request_bytes("PUT", API + "tracking", headers=[
                form, "Transfer-Encoding: chunked", f"Content-Length: {len(goto) + 5}"]) + b"0\r\n\r\n" + goto),
            ("two different Content-Lengths", request_bytes("PUT", API + "tracking", headers=[
                form, "Content-Length: 13", f"Content-Length: {len(goto) + 13}"]) + b"Tracking=True" + goto),
            ("two equal Content-Lengths", request_bytes("PUT", API + "tracking", headers=[
                form, "Content-Length: 13", "Content-Length: 13"]) + b"Tracking=True" + goto),
            ("a Content-Length list", request_bytes("PUT", API + "tracking", headers=[
                form, "Content-Length: 13, 13"]) + b"Tracking=True" + goto),
            ("a Transfer-Encoding other than chunked", request_bytes("PUT", API + "tracking", headers=[
                form, "Transfer-Encoding: gzip"]) + goto),
            ("chunked in HTTP/1.0", request_bytes("PUT", API + "tracking", version="HTTP/1.0", headers=[
                form, "Transfer-Encoding: chunked"]) + b"0\r\n\r\n" + goto),
            ("two spaces in the request line", goto.replace(b"PUT ", b"PUT  ", 1) + goto),
            ("a space before the version", goto.replace(b" HTTP/1.1", b"  HTTP/1.1", 1) + goto),
            ("a tab for a space", goto.replace(b"PUT ", b"PUT\t", 1) + goto),
            ("NUL in a header name", request_bytes("GET", API + "name", headers=[b"X-A\0b: 1"]) + goto),
            ("NUL in a header value", request_bytes("GET", API + "name", headers=[b"X-A: a\0b"]) + goto),
            ("a bare CR in a header value", request_bytes("GET", API + "name", headers=[b"X-A: a\rb"]) + goto),
            ("a line ending in LF alone", request_bytes("GET", API + "name").replace(b"\r\n", b"\n", 1) + goto),
            ("a folded header line", request_bytes("GET", API + "name", headers=["X-A: a", " b"]) + goto),
            ("a space before a header's colon", request_bytes("GET", API + "name", headers=["X-A : a"]) + goto),
            ("two Host headers", request_bytes("GET", API + "name", headers=["Host: 127.0.0.1"]) + goto),
            ("no Host in HTTP/1.1", request_bytes("GET", API + "name", host=None) + goto),
            ("an absolute target", request_bytes("GET", "http://127.0.0.1" + API + "name") + goto),
            ("a DELETE with a body", request_bytes("DELETE", API + "name", body=goto)),
            ("a malformed chunk size", request_bytes("PUT", API + "tracking", headers=[
                form, "Transfer-Encoding: chunked"]) + b"0x0\r\n\r\n" + goto),
        ]
        cases = [(what, data, 400, True) for what, data in cases] + [
            ("an unknown expectation", request_bytes("PUT", API + "tracking", headers=[
                form, "Expect: 200-ok"], body=b"Tracking=True") + goto, 417, True),
            # Well framed, so the connection may go on; but the goto behind it is not the path's.
            ("a path climbing out", request_bytes("GET", "/setup/../" + API + "name",
                                                  headers=["Connection: close"]) + goto, 400, True),
        ]
        for what, data, status, closes in cases:
            with self.subTest(what):
                answers, closed = self.exchange(data, limit=10)
                self.assertEqual([a[0] for a in answers], [status], f"the request behind it was answered: {answers}")
                self.assertTrue(answers[0][2].strip(), "a plain-text reason")
                self.assertEqual(closed, closes)
                self.assertEqual(answers[0][1].get("connection"), "close")
        # Not one of the smuggled gotos reached the controller...
        sent = [c for s, c in rig.sim_commands() if s > before]
        self.assertFalse([c for c in sent if c.startswith("#:Sr") or c == ":MS#"], sent)
        # ...where the same goto, sent as itself, does.
        answers, _ = self.exchange(goto, until_answers=1)
        self.assertEqual(answers[0][0], 200)
        self.assertEqual(json.loads(answers[0][2])["ErrorNumber"], 0, answers)
        rig.wait_command(":MS#", after=before)

    def test_pipelined_requests_are_each_answered_in_order(self):
        rig = self.rig
        form = "Content-Type: application/x-www-form-urlencoded"
        stream = b"".join([
            request_bytes("GET", API + "name?ClientTransactionID=1"),
            request_bytes("PUT", API + "connected", headers=[form], body=b"Connected=true&ClientTransactionID=2"),
            request_bytes("PUT", API + "tracking", headers=[form, "Transfer-Encoding: chunked"])
            + b"d\r\nTracking=True\r\n0\r\n\r\n",
            request_bytes("PUT", API + "slewsettletime", headers=[form, "Expect: 100-continue"],
                          body=b"SlewSettleTime=0&ClientTransactionID=4"),
            request_bytes("GET", API + "connected?ClientTransactionID=5", headers=["Connection: close"]),
        ])
        for piece in (len(stream), 7):
            with self.subTest(piece=piece):
                with socket.create_connection(("127.0.0.1", rig.port), timeout=10) as s:
                    for i in range(0, len(stream), piece):
                        s.sendall(stream[i:i + piece])
                    received = b""
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                answers = [a for a in parse_responses(received) if a[0] != 100]
                self.assertEqual([a[0] for a in answers], [200] * 5, answers)
                replies = [json.loads(a[2]) for a in answers]
                self.assertEqual([r["ClientTransactionID"] for r in replies], [1, 2, 0, 4, 5])
                server_ids = [r["ServerTransactionID"] for r in replies]
                self.assertEqual(server_ids, sorted(server_ids))
                self.assertTrue(all(r["ErrorNumber"] == 0 for r in replies), replies)
                self.assertTrue(replies[4]["Value"])

    def test_limits_refuse_at_once_and_memory_returns(self):
        rig = self.rig
        big_header = request_bytes("GET", API + "name", headers=["X-Big: " + "a" * (1 << 20)])
        many_headers = request_bytes("GET", API + "name", headers=[f"X-{i}: 1" for i in range(10000)])
        just_too_many = request_bytes("GET", API + "name", headers=[f"X-{i}: 1" for i in range(HEADER_FIELDS + 1)])
        declared = request_bytes("PUT", API + "connected", headers=["Content-Length: 10000000000"])
        chunked_head = request_bytes("PUT", API + "connected", headers=["Transfer-Encoding: chunked"])
        # (what, bytes, status)
        cases = [
            ("a 1 MB header line", big_header, 431),
            ("10000 header fields", many_headers, 431),
            (f"{HEADER_FIELDS + 1} header fields", just_too_many, 431),
            ("a declared 10 GB body, nothing sent", declared, 413),
            ("a body one byte above the limit",
             request_bytes("PUT", API + "connected", body=b"Connected=true&x=" + b"a" * (BODY_BYTES - 16)), 413),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                began = time.monotonic()
                answers, closed = self.exchange(data, limit=10)
                self.assertEqual([a[0] for a in answers], [status], answers)
                self.assertTrue(closed)
                # Answered at once, not after a time-out.
                self.assertLess(time.monotonic() - began, 2.0)
        # At the limit it is taken.
        answers, _ = self.exchange(request_bytes("PUT", API + "connected",
                                                 body=b"Connected=false&x=" + b"a" * (BODY_BYTES - 18)),
                                   until_answers=1)
        self.assertEqual(answers[0][0], 200, answers)

        def chunked_body_refused():
            with socket.create_connection(("127.0.0.1", rig.port), timeout=10) as s:
                chunk = b"%x\r\n" % (1 << 16) + b"a" * (1 << 16) + b"\r\n"
                sender = send_in_background(s, [chunked_head] + [chunk] * 160)  # 10 MB
                received = b""
                while True:
                    try:
                        part = s.recv(65536)
                    except ConnectionResetError:
                        break
                    if not part:
                        break
                    received += part
                sender.join(10)
                self.assertEqual([a[0] for a in parse_responses(received)], [413])

        def round_of_refusals():
            threads = [threading.Thread(target=chunked_body_refused) for _ in range(5)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for _ in range(5):
                self.assertEqual([a[0] for a in self.exchange(big_header)[0]], [431])

        pid = rig.server.pid
        round_of_refusals()  # the first round makes the handler threads and the allocator's pools
        start = rss_kib(pid)
        figures = [start]
        for _ in range(3):
            round_of_refusals()
            figures.append(rss_kib(pid))
        print(f"\nRSS after rounds of five 10 MB chunked bodies and five 1 MB header lines: "
              f"{' -> '.join(f'{k / 1024:.1f}' for k in figures)} MB")
        with open(f"/proc/{pid}/maps") as maps:
            if "libasan" in maps.read():
                print("(not judged under AddressSanitizer, whose quarantine holds freed memory back)")
                return
        self.assertLess(max(figures) - start, 2048, figures)


class SlowClientTest(HttpRigTest):
    def test_a_client_is_answered_at_once_while_200_connections_trickle_or_stall_and_200_idle(self):
        rig = self.rig
        rig.connect()
        port = rig.port
        idle, slow = [], []
        try:
            for _ in range(200):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(request_bytes("GET", API + "name"))
                s.recv(65536)
                idle.append(s)
            half = request_bytes("GET", API + "rightascension")[:30]
            for i in range(200):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.setblocking(False)
                # Half of them stall half-way through their header, half send a byte every 2 s.
                s.send(half if i % 2 else half[:1])
                slow.append(s)
            stop = threading.Event()

            def trickle():
                offset = 1
                while not stop.wait(2.0):
                    for s in slow[0::2]:
                        try:
                            s.send(half[offset:offset + 1])
                        except OSError:
                            pass
                    offset += 1
            trickler = threading.Thread(target=trickle, daemon=True)
            trickler.start()
            times = []
            session = requests.Session()
            try:
                for _ in range(20):
                    for client in (requests, session):  # a new connection and a kept one
                        began = time.monotonic()
                        reply = client.get(rig.url("rightascension"), timeout=10)
                        times.append(time.monotonic() - began)
                        self.assertEqual(reply.status_code, 200)
                        self.assertEqual(reply.json()["ErrorNumber"], 0, reply.text)
                    time.sleep(0.1)
            finally:
                stop.set()
                trickler.join()
                session.close()
            print(f"\nwith 200 idle, 100 trickling and 100 stalled connections: a read took "
                  f"{1000 * sorted(times)[len(times) // 2]:.1f} ms median, {1000 * max(times):.1f} ms at most")
            self.assertLess(max(times), 0.2, times)
            # Over the address's limit the idle ones made room, not the ones still sending.
            def still_open(s):
                s.setblocking(False)
                try:
                    return s.recv(1) != b""
                except BlockingIOError:
                    return True
                except OSError:
                    return False
            open_idle = sum(still_open(s) for s in idle)
            self.assertLessEqual(open_idle, PER_ADDRESS - len(slow))
        finally:
            for s in idle + slow:
                s.close()

    def test_the_threads_a_burst_started_end_while_clients_go_on_polling(self):
        rig = self.rig
        pid = rig.server.pid

        def threads():
            with open(f"/proc/{pid}/status") as status:
                return int(next(line for line in status if line.startswith("Threads:")).split()[1])
        before = threads()

        done = threading.Event()
        failures = []

        def client(until, pause):
            with requests.Session() as session:
                while time.monotonic() < until and not done.is_set():
                    try:
                        reply = session.get(rig.url("devicestate"), timeout=10)
                        if reply.status_code != 200:
                            failures.append(reply.status_code)
                    except requests.RequestException as e:
                        failures.append(repr(e))
                        return
                    time.sleep(pause)
        # 40 connections with 50 requests each sent at once: 40 handlers wanted together.
        stream = request_bytes("GET", API + "devicestate") * 50
        peak = before

        def pipeline():
            answers, _ = exchange(rig.port, stream, limit=30, until_answers=50)
            if len(answers) != 50:
                failures.append(f"{len(answers)} of 50 answers")
        burst = [threading.Thread(target=pipeline) for _ in range(40)]
        for t in burst:
            t.start()
        while any(t.is_alive() for t in burst):
            peak = max(peak, threads())
            time.sleep(0.01)
        for t in burst:
            t.join()
        # How many handlers a burst wants at once depends on the machine: on two busy cores the io thread
        # may hand out the requests no faster than two threads answer them. What must hold holds either way.
        if peak < before + 6:
            print(f"\nthe burst started only {peak - before} handler threads on this machine")
        # Four clients polling 20 times a second each: the threads a burst started end (after 10 s idle)
        # and no more are started while the four go on, however their requests are spread.
        bound = before + 2 + 4  # the two kept, and one for each client at most
        until = time.monotonic() + 35
        pollers = [threading.Thread(target=client, args=(until, 0.05)) for _ in range(4)]
        for t in pollers:
            t.start()
        settled = rig.wait_for("the burst's threads to end", lambda: threads() <= bound, 20, 0.5)
        most = 0
        while time.monotonic() < until - 1:
            most = max(most, threads())
            time.sleep(0.5)
        done.set()
        for t in pollers:
            t.join()
        print(f"\nserver threads: {before} before, {peak} during a burst of 40 pipelining clients, then at most "
              f"{most} with 4 polling")
        self.assertLessEqual(most, bound)
        self.assertTrue(settled)
        self.assertEqual(failures, [])

    def test_a_header_has_its_deadline_from_its_first_byte_whatever_trickles(self):
        rig = self.rig
        data = request_bytes("GET", API + "name")
        with socket.create_connection(("127.0.0.1", rig.port), timeout=30) as s:
            began = time.monotonic()
            answer = b""
            for i, byte in enumerate(data[:-2]):
                s.sendall(bytes([byte]))
                ready, _, _ = select.select([s], [], [], 0.5)
                if ready:
                    answer = s.recv(65536)
                    break
                self.assertLess(time.monotonic() - began, HEADER_DEADLINE + 5, "no deadline")
            took = time.monotonic() - began
        self.assertEqual([a[0] for a in parse_responses(answer)], [408], answer)
        self.assertGreater(took, HEADER_DEADLINE - 0.5)
        self.assertLess(took, HEADER_DEADLINE + 3)
        # A connection that never sends is let go too, and the server serves on.
        with socket.create_connection(("127.0.0.1", rig.port), timeout=30) as s:
            began = time.monotonic()
            self.assertEqual(s.recv(1), b"")
            self.assertLess(time.monotonic() - began, HEADER_DEADLINE + 3)
        self.assertEqual(rig.value("name"), "Tarvion")


def stored(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser


def setup_token(text):
    match = re.search(r'name="token" value="([0-9a-f]+)"', text)
    assert match, text[:2000]
    return match.group(1)


class HostTest(HttpRigTest):
    def test_host_and_origin_name_this_server_or_nothing_changes(self):
        rig = self.rig
        port = rig.port
        me = socket.gethostname()
        page = requests.get(rig.base + "/setup", timeout=10).text
        token = setup_token(page)
        self.assertIn(f"127.0.0.1:{port}", page, "the setup page names the port in use, not the 0 asked for")
        form = "Content-Type: application/x-www-form-urlencoded"
        here = f"127.0.0.1:{port}"
        # (what, method, path, Host, more headers, body, status)
        cases = [
            ("a foreign name", "GET", API + "name", f"rebound.example:{port}", [], b"", 403),
            ("a foreign name moving the mount", "PUT", API + "connected", "rebound.example", [form],
             b"Connected=true", 403),
            ("a foreign name changing the settings", "POST", "/setup", f"rebound.example:{port}", [form],
             f"token={token}&hours_west=3&action=save".encode(), 403),
            ("a foreign name under localhost's", "GET", API + "name", "localhost.rebound.example", [], b"", 403),
            ("not a name", "GET", API + "name", "a b", [], b"", 403),
            ("the address", "GET", API + "name", here, [], b"", 200),
            ("localhost", "GET", API + "name", f"localhost:{port}", [], b"", 200),
            ("a name under .localhost", "GET", API + "name", "observatory.localhost", [], b"", 200),
            ("IPv6 loopback", "GET", API + "name", f"[::1]:{port}", [], b"", 200),
            ("this computer's name", "GET", API + "name", f"{me}:{port}", [], b"", 200),
            ("this computer's name in capitals with a dot", "GET", API + "name", me.upper() + ".", [], b"", 200),
            ("this computer's .local name", "GET", API + "name", f"{me.split('.')[0]}.local", [], b"", 200),
            ("a change from another site's page", "PUT", API + "connected", here,
             [form, "Origin: http://rebound.example"], b"Connected=false", 403),
            ("a change from a page without an origin", "PUT", API + "connected", here, [form, "Origin: null"],
             b"Connected=false", 403),
            ("a change from another port's page", "PUT", API + "connected", here,
             [form, f"Origin: http://127.0.0.1:{port + 1}"], b"Connected=false", 403),
            ("a change from this server's page", "PUT", API + "connected", here,
             [form, f"Origin: http://{here}"], b"Connected=false", 200),
            ("a read from another site's page", "GET", API + "name", here, ["Origin: http://rebound.example"],
             b"", 200),
        ]
        for what, method, path, host, headers, body, status in cases:
            with self.subTest(what):
                answers, _ = self.exchange(request_bytes(method, path, host, headers, body), until_answers=1)
                self.assertEqual(answers[0][0], status, answers)
                if status == 403:
                    self.assertTrue(answers[0][2].strip(), "a plain-text reason")
        self.assertFalse(rig.value("connected"))
        settings = stored(rig.settings_path)
        self.assertFalse(settings.has_section("TarvionX2") and "HOURSWEST" in settings["TarvionX2"])
        # The same change from this server's own page at its address goes through.
        answers, _ = self.exchange(request_bytes("POST", "/setup", here, [form, f"Origin: http://{here}"],
                                                 f"token={token}&hours_west=3&action=save".encode()),
                                   until_answers=1)
        self.assertEqual(answers[0][0], 200, answers)
        self.assertEqual(float(stored(rig.settings_path)["TarvionX2"]["HOURSWEST"]), 3)


# Run in a network namespace: requests given as JSON on stdin, one answer each on stdout.
CLIENT = r"""
import http.client, json, re, sys
token = ""
out = []
for case in json.load(sys.stdin):
    c = http.client.HTTPConnection(case["address"], case["port"], timeout=10)
    headers = {k: v.replace("{token}", token) for k, v in case["headers"].items()}
    body = case["body"].replace("{token}", token)
    c.putrequest(case["method"], case["path"], skip_host=True, skip_accept_encoding=True)
    for k, v in headers.items():
        c.putheader(k, v)
    data = body.encode()
    if data:
        c.putheader("Content-Type", "application/x-www-form-urlencoded")
        c.putheader("Content-Length", str(len(data)))
    c.endheaders(data if data else None)
    r = c.getresponse()
    text = r.read().decode(errors="replace")
    m = re.search(r'name="token" value="([0-9a-f]+)"', text)
    if m:
        token = m.group(1)
    out.append([r.status, text])
    c.close()
json.dump(out, sys.stdout)
"""


@unittest.skipUnless(os.geteuid() == 0 and subprocess.run(["ip", "netns", "list"], capture_output=True).returncode
                     == 0, "needs root and iproute2 for two network namespaces")
class NetworkNamespaceTest(unittest.TestCase):
    SERVER_ADDRESS = "192.0.2.1"  # TEST-NET-1: seen only inside the two namespaces
    CLIENT_ADDRESS = "192.0.2.2"

    def setUp(self):
        tag = str(os.getpid())
        self.server_ns, self.client_ns = f"tvsrv{tag}", f"tvcli{tag}"
        server_link, client_link = f"tvs{tag}"[:15], f"tvc{tag}"[:15]
        for ns in (self.server_ns, self.client_ns):
            self.ip("netns", "add", ns)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], check=False)
        self.ip("link", "add", server_link, "type", "veth", "peer", "name", client_link)
        for ns, link, address in ((self.server_ns, server_link, self.SERVER_ADDRESS),
                                  (self.client_ns, client_link, self.CLIENT_ADDRESS)):
            self.ip("link", "set", link, "netns", ns)
            self.ip("-n", ns, "addr", "add", address + "/24", "dev", link)
            self.ip("-n", ns, "link", "set", link, "up")
            self.ip("-n", ns, "link", "set", "lo", "up")
        self.rig = Rig(listen="0.0.0.0:0", prefix=["ip", "netns", "exec", self.server_ns])
        self.addCleanup(self.rig.stop)

    def ip(self, *args):
        done = subprocess.run(["ip", *args], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, f"ip {' '.join(args)}: {done.stderr.strip()}")

    def run_in(self, ns, cases):
        done = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", CLIENT], input=json.dumps(cases),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_a_client_on_another_computer_reads_but_changes_the_setup_only_with_this_computers_consent(self):
        port = self.rig.port
        me = socket.gethostname()

        def case(address, method, path, host, body="", origin=None):
            headers = {"Host": host}
            if origin:
                headers["Origin"] = origin
            return {"address": address, "port": port, "method": method, "path": path, "headers": headers,
                    "body": body}
        remote = f"{self.SERVER_ADDRESS}:{port}"
        local = f"127.0.0.1:{port}"
        change = "token={token}&hours_west=4&action=save"
        # (what, namespace, request, status, text in the answer)
        table = [
            ("by address", self.client_ns, case(self.SERVER_ADDRESS, "GET", "/management/v1/configureddevices",
                                                remote), 200, "Telescope"),
            ("by host name", self.client_ns, case(self.SERVER_ADDRESS, "GET", API + "name", f"{me}:{port}"), 200,
             "Tarvion"),
            ("by a foreign name", self.client_ns, case(self.SERVER_ADDRESS, "GET", API + "name",
                                                       f"rebound.example:{port}"), 403, "rebound.example"),
            ("the setup page", self.client_ns, case(self.SERVER_ADDRESS, "GET", "/setup", remote), 200, "token"),
            ("a setup change from there", self.client_ns,
             case(self.SERVER_ADDRESS, "POST", "/setup", remote, change, "http://" + remote), 403,
             "only from the computer the server runs on"),
            ("the setup page here", self.server_ns, case("127.0.0.1", "GET", "/setup", local), 200, "token"),
            ("a setup change here through a rebound name", self.server_ns,
             case("127.0.0.1", "POST", "/setup", f"rebound.example:{port}", change), 403, "rebound.example"),
            ("a setup change here", self.server_ns,
             case("127.0.0.1", "POST", "/setup", local, change, "http://" + local), 200, "Applied and saved"),
        ]
        answers = []
        for ns in (self.client_ns, self.server_ns):
            answers += self.run_in(ns, [request for _, n, request, _, _ in table if n == ns])
        for (what, _, _, status, text), (got, body) in zip(table, answers):
            with self.subTest(what):
                self.assertEqual(got, status, body)
                self.assertIn(text, body)
        self.assertEqual(float(stored(self.rig.settings_path)["TarvionX2"]["HOURSWEST"]), 4)


if __name__ == "__main__":
    unittest.main()
