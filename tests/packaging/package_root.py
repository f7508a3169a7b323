"""The Debian package installed into a root of its architecture, made of Debian's own packages
(the closure of its Depends) and nothing else, and its programs run there under qemu-user.

    package_root.py DEB ARCH ROOT DEBS [QEMU [INDISERVER]]

Every shared library a packaged program or the plug-in needs (readelf's NEEDED, and the
program interpreter) must be a file of a package the .deb names in Depends, and every
library those need in turn a file of the root. Then, under the emulator with the root as
its library prefix: tarvion-host --version and a simulated run of the packaged plug-in,
tarvion-alpaca answering /management/v1/configureddevices (the time to its first answer
is printed) and driving the packaged tarvion-sim through a goto, and indi_tarvion_telescope
defining its properties under indiserver. DEBS keeps the downloads between runs.
"""

import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

START_LIMIT = 60.0  # a loaded two-core machine under the emulator
GOTO_LIMIT = 180.0


def fail(message):
    print(f"package_root: {message}", file=sys.stderr)
    sys.exit(1)


def run(command, **kw):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if result.returncode != 0:
        fail(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def depends_of(deb):
    """The package names of the .deb's Depends, the first of each set of alternatives."""
    field = run(["dpkg-deb", "-f", deb, "Depends"]).strip()
    names = []
    for item in filter(None, (part.strip() for part in field.split(","))):
        name = item.split("|")[0].strip().split(" ")[0].split("(")[0]
        names.append(name.split(":")[0])
    return field, names


def closure(names, arch, native):
    """Every real package those need, of this architecture or architecture-independent: a map
    of each to the name apt knows it by (name:arch, or the bare name for the latter)."""
    query = names if arch == native else [f"{n}:{arch}" for n in names]
    out = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
               "--no-breaks", "--no-replaces", "--no-enhances", *query])
    found, plain = {}, set()
    for line in out.splitlines():
        if not line or line[0] in " <":
            continue
        name, _, qualifier = line.partition(":")
        if arch == native and not qualifier:
            found[name] = name
        elif arch != native and qualifier == arch:
            found[name] = line
        elif not qualifier:
            plain.add(name)
    if arch != native and plain:
        # A name without a qualifier is this machine's or architecture-independent: keep the latter.
        out = run(["apt-cache", "show", "--no-all-versions", *sorted(plain)])
        for block in out.split("\n\n"):
            package = re.search(r"^Package: (\S+)", block, re.M)
            if package and re.search(r"^Architecture: all$", block, re.M):
                found[package.group(1)] = package.group(1)
    missing = [n for n in names if n not in found]
    if missing:
        fail(f"apt knows no {arch} package for {', '.join(missing)} (apt-get update?)")
    return found


def fetch(packages, arch, debs):
    """The candidate .deb of each package, downloaded into debs unless it is there already."""
    os.makedirs(debs, exist_ok=True)
    out = run(["apt-cache", "policy", *packages.values()])
    wanted, current = {}, None
    for line in out.splitlines():
        if line and line[0] != " ":
            current = line.rstrip(":").split(":")[0]
        elif "Candidate:" in line and current:
            wanted[current] = line.split()[1]
    files, missing = {}, []
    for p in packages:
        version = wanted.get(p)
        if not version or version == "(none)":
            fail(f"no candidate version of {packages[p]}")
        name = f"{p}_{version.replace(':', '%3a')}"
        have = [f for f in glob.glob(os.path.join(debs, f"{name}_*.deb"))
                if f.endswith((f"_{arch}.deb", "_all.deb"))]
        if have:
            files[p] = have[0]
        else:
            missing.append(f"{packages[p]}={version}")
    if missing:
        got = subprocess.run(["apt-get", "download", "-qq", *missing], cwd=debs, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        for line in got.stdout.splitlines():
            if not line.startswith("W: Download is performed unsandboxed"):
                print(line, file=sys.stderr)
        for p in packages:
            if p not in files:
                name = f"{p}_{wanted[p].replace(':', '%3a')}"
                have = [f for f in glob.glob(os.path.join(debs, f"{name}_*.deb"))
                        if f.endswith((f"_{arch}.deb", "_all.deb"))]
                if not have:
                    fail(f"no download of {packages[p]} {wanted[p]} (apt-get download failed?)")
                files[p] = have[0]
    return files


def file_list(deb):
    out = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE, check=True).stdout
    names = subprocess.run(["tar", "-t"], input=out, stdout=subprocess.PIPE, check=True).stdout.decode()
    return {"/" + n[2:].rstrip("/") for n in names.splitlines() if n.startswith("./") and len(n) > 2}


def elf_facts(path):
    """(NEEDED sonames, program interpreter or None), or None when the file is no ELF."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
    dynamic = run(["readelf", "-dW", path])
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    headers = run(["readelf", "-lW", path])
    interp = re.search(r"Requesting program interpreter: ([^\]]+)\]", headers)
    return needed, interp.group(1) if interp else None


def check_libraries(root, deb_files, owner, direct, triple):
    """Every library needed, directly by the package's files and transitively, is in the root;
    the direct ones come from packages the .deb depends on."""
    libdirs = [f"/lib/{triple}", f"/usr/lib/{triple}", "/lib", "/usr/lib"]
    problems = []
    real_root = os.path.realpath(root)
    seen = set()
    queue = [(p, True) for p in sorted(deb_files) if os.path.isfile(root + p) and not os.path.islink(root + p)]
    checked = 0
    while queue:
        path, ours = queue.pop()
        if path in seen:
            continue
        seen.add(path)
        facts = elf_facts(root + path)
        if facts is None:
            continue
        checked += ours
        needed, interp = facts
        wants = [(soname, [d + "/" + soname for d in libdirs]) for soname in needed]
        if interp:
            wants.append((interp, [interp]))
        for soname, candidates in wants:
            where = next((c for c in candidates if c in owner), None)
            if where is None:
                problems.append(f"{path} needs {soname}, which no package in the root holds")
                continue
            if ours and owner[where] not in direct:
                problems.append(f"{path} needs {soname}, from {owner[where]}, which Depends does not name")
            real = os.path.realpath(root + where)
            queue.append((real[len(real_root):] if real.startswith(real_root + "/") else where, False))
    if checked == 0:
        problems.append("the package holds no ELF file")
    return checked, problems


class Child:
    def __init__(self, command, env, log):
        self.log = open(log, "wb")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log, env=env)

    def line(self, limit, what):
        end = time.monotonic() + limit
        data = b""
        while not data.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0:
                fail(f"{what}: nothing within {limit} s (so far {data!r})")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    fail(f"{what}: the program ended ({self.process.wait()}) (so far {data!r})")
                data += byte
        return data.decode(errors="replace").strip()

    def stop(self, sig=signal.SIGTERM, limit=30.0):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return None
        self.process.stdout.close()
        self.log.close()
        return self.process.returncode


def http(method, url, form=None, limit=10.0):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    request = urllib.request.Request(url, data=data, method=method)
    with urllib.request.urlopen(request, timeout=limit) as reply:
        return json.loads(reply.read().decode())


def wait_for(what, condition, limit, every=0.2):
    end = time.monotonic() + limit
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > end:
            fail(f"waited {limit} s for {what}")
        time.sleep(every)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    if len(sys.argv) < 5:
        fail("usage: package_root.py DEB ARCH ROOT DEBS [QEMU [INDISERVER]]")
    deb, arch, root, debs = (os.path.abspath(a) if i != 1 else a for i, a in enumerate(sys.argv[1:5]))
    qemu = sys.argv[5] if len(sys.argv) > 5 else ""
    indiserver = sys.argv[6] if len(sys.argv) > 6 else ""
    native = run(["dpkg", "--print-architecture"]).strip()
    triple = run(["dpkg-architecture", "-a", arch, "-qDEB_HOST_MULTIARCH"], env=dict(os.environ, LC_ALL="C")).strip()
    if not qemu or not shutil.which(qemu):
        fail(f"no emulator \"{qemu}\" to run the {arch} programs (qemu-user)")

    field, direct = depends_of(deb)
    packages = closure(direct, arch, native)
    files = fetch(packages, arch, debs)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    owner = {}
    for p in sorted(packages):
        run(["dpkg-deb", "-x", files[p], root])
        for path in file_list(files[p]):
            owner.setdefault(path, p)
    run(["dpkg-deb", "-x", deb, root])
    ours = file_list(deb)
    print(f"root of {len(packages)} {arch} packages (the closure of Depends: {field})")

    checked, problems = check_libraries(root, ours, owner, set(direct), triple)
    if problems:
        fail("libraries not provided:\n  " + "\n  ".join(problems))
    print(f"every library of the {checked} ELF files comes from Depends, and theirs from the root")

    work = tempfile.mkdtemp(prefix="tarvion-package-root-")
    try:
        run_programs(root, qemu, indiserver, work, deb)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_programs(root, qemu, indiserver, work, deb):
    emulated = [qemu, "-L", root]
    version = run(["dpkg-deb", "-f", deb, "Version"]).strip()
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work + "/config", XDG_STATE_HOME=work + "/state")

    out = run(emulated + [root + "/usr/bin/tarvion-host", "--version"], env=env, timeout=START_LIMIT)
    if not out.startswith(f"tarvion-host {version}\n"):
        fail(f"tarvion-host --version printed {out!r}, not version {version}")
    out = run(emulated + [root + "/usr/bin/tarvion-host", "--simulate", "firmware"], env=env, timeout=START_LIMIT)
    if "V5.74a" not in out:
        fail(f"the packaged tarvion-host did not run the packaged plug-in:\n{out}")
    print("tarvion-host --version and a simulated run of the packaged plug-in: ok")

    sim = Child(emulated + [root + "/usr/bin/tarvion-sim", "--slew", "12"], env, work + "/sim.log")
    server = None
    try:
        pty = sim.line(START_LIMIT, "tarvion-sim's device path")
        started = time.monotonic()
        server = Child(emulated + [root + "/usr/bin/tarvion-alpaca", "--listen", "127.0.0.1:0", "--port", pty,
                                   "--site", "48,11", "--settings", work + "/settings.ini"], env, work + "/server.log")
        line = server.line(START_LIMIT, "tarvion-alpaca's listening line")
        port = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not port:
            fail(f"no port in {line!r}")
        base = f"http://127.0.0.1:{port.group(1)}"

        def devices():
            try:
                return http("GET", base + "/management/v1/configureddevices")
            except (urllib.error.URLError, OSError):
                return None
        answer = wait_for("the first answer", devices, START_LIMIT, 0.01)
        first = time.monotonic() - started
        if not any(d.get("DeviceType") == "Telescope" for d in answer.get("Value", [])):
            fail(f"configureddevices: {answer}")
        print(f"tarvion-alpaca: first answer {first * 1000:.0f} ms after its start: {json.dumps(answer['Value'])}")

        api = base + "/api/v1/telescope/0/"

        def put(member, **form):
            reply = http("PUT", api + member, dict(form, ClientID="1", ClientTransactionID="1"), 60)
            if reply["ErrorNumber"] != 0:
                fail(f"{member}: {reply}")

        def value(member):
            reply = http("GET", api + member)
            if reply["ErrorNumber"] != 0:
                fail(f"{member}: {reply}")
            return reply["Value"]
        put("connected", Connected="True")
        wait_for("Connected", lambda: value("connected") is True and value("connecting") is False, START_LIMIT)
        ra = (value("siderealtime") - 1.0) % 24.0
        put("slewtocoordinatesasync", RightAscension=repr(ra), Declination="20")
        wait_for("the goto's end", lambda: value("slewing") is False, GOTO_LIMIT)
        gap = abs(value("rightascension") - ra) % 24.0
        if min(gap, 24.0 - gap) * 3600 > 2 or abs(value("declination") - 20) * 3600 > 2:
            fail(f"the goto ended at {value('rightascension')} {value('declination')}, not at {ra} 20")
        status = server.stop()
        server = None
        if status != 128 + signal.SIGTERM:
            with open(work + "/server.log", errors="replace") as f:
                fail(f"tarvion-alpaca ended with {status} on SIGTERM:\n{f.read()[-3000:]}")
        print("tarvion-alpaca drove the packaged tarvion-sim through a goto and ended cleanly on SIGTERM")
    finally:
        if server:
            server.stop()
        sim.stop()

    if not indiserver:
        fail("no indiserver (indi-bin) to run the INDI driver under")
    wrapper = work + "/indi_tarvion_telescope"
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec '{qemu}' -L '{root}' '{root}/usr/bin/indi_tarvion_telescope' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    getprop = os.path.join(os.path.dirname(indiserver), "indi_getprop")
    def text(path):
        with open(path, errors="replace") as f:
            return f.read()
    # Another program may take the port between the pick and the bind: pick again then.
    for _ in range(5):
        port = free_port()
        log = work + "/indiserver.log"
        with open(log, "wb") as err:
            server = subprocess.Popen([indiserver, "-v", "-r", "0", "-p", str(port), "-u", work + "/indi.sock",
                                       wrapper], stdout=subprocess.DEVNULL, stderr=err, env=env)
        listening = f"listening to port {port} "
        wait_for("indiserver", lambda: server.poll() is not None or listening in text(log), START_LIMIT)
        if server.poll() is None:
            break
    else:
        fail(f"indiserver did not start:\n{text(log)[-3000:]}")
    try:
        wanted = ("Tarvion.CONNECTION.CONNECT", "Tarvion.DEVICE_PORT.PORT", "Tarvion.DRIVER_INFO.DRIVER_EXEC")

        def defined():
            result = subprocess.run([getprop, "-p", str(port), "-t", "5", "Tarvion.*.*"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            return result.stdout if all(w in result.stdout for w in wanted) else None
        props = wait_for("the driver's properties", defined, START_LIMIT, 1.0)
        count = len(set(line.split("=")[0].rsplit(".", 1)[0] for line in props.splitlines()))
        print(f"indi_tarvion_telescope under indiserver: {count} properties defined")
    finally:
        children = []
        try:
            with open(f"/proc/{server.pid}/task/{server.pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            pass
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        # The driver ends when its server has gone; never leave it behind.
        for child in children:
            for _ in range(100):
                try:
                    os.kill(child, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                os.kill(child, signal.SIGKILL)


if __name__ == "__main__":
    main()
