"""Shipping figures, side by side in one run against private rsyslogds on
127.0.0.1 (nothing else is touched):

- `rimla ship` over RELP and over TCP from a full ring of 100,000 and of
  500,000 slots, with the time until the first record reached the receiver;
- rsyslog's own forwarder for the same records (a second rsyslogd: imfile
  into omrelp with windowSize 2048, and into omfwd over TCP with octet
  counting);
- a minimal pipelined RELP sender (Python, one session, no window);
- one writer at full speed on a ring of 1,000 slots for 3 s, shipped over
  RELP: the writer's rate and the number lost;
- each sender's CPU per record;
- relp+tls:// and tls:// beside relp:// and tcp:// in clear, to one rsyslogd
  (`tls` alone runs just these);
- rimla.exe ship under Wine beside the Linux tool over tcp:// (with
  RIMLA_WINDOWS_TOOL and RIMLA_TOOL_RUNNER set; `windows` alone runs just
  these).

Run: RIMLA_TOOL=build/native/tools/rimla python3 bench/ship_bench.py [--quick | tls | windows]
Needs rsyslogd with imrelp, omrelp and imfile (rsyslog, rsyslog-relp), and
for the TLS rows its gtls driver (rsyslog-gnutls) and openssl."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOOL = os.environ.get("RIMLA_TOOL", "build/native/tools/rimla")

# The shipping tests' helpers (free ports, their rsyslogd and certificates).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ship"))
import test_ship  # noqa: E402
RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"

RECEIVER = """
global(workDirectory="{work}")
main_queue(queue.type="Direct")
module(load="imrelp")
module(load="imtcp")
template(name="line" type="string" string="%msg%\\n")
ruleset(name="received" queue.type="Direct") {{
  action(type="omfile" file="{out}" template="line" asyncWriting="off" flushOnTXEnd="on")
}}
input(type="imrelp" address="127.0.0.1" port="{relp}" ruleset="received")
input(type="imtcp" address="127.0.0.1" port="{tcp}" ruleset="received")
"""

FORWARDER = """
global(workDirectory="{work}")
module(load="imfile")
module(load="omrelp")
input(type="imfile" file="{source}" tag="bulk" ruleset="forward" freshStartTail="off")
ruleset(name="forward") {{
  {action}
}}
"""
RELP_ACTION = 'action(type="omrelp" target="127.0.0.1" port="{port}" windowSize="2048")'
TCP_ACTION = ('action(type="omfwd" target="127.0.0.1" port="{port}" protocol="tcp" '
              'tcp_framing="octet-counted" template="RSYSLOG_SyslogProtocol23Format")')


def text(n):
    # 145 to 153 bytes on the wire once shipped, as in the figures.
    return b"w0 %d " % n + b"x" * 40


class Daemon:
    def __init__(self, folder, name, config):
        self.folder = os.path.join(folder, name)
        os.makedirs(os.path.join(self.folder, "work"), exist_ok=True)
        self.conf = os.path.join(self.folder, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write(config.format(work=os.path.join(self.folder, "work")))
        self.process = subprocess.Popen(
            [RSYSLOGD, "-n", "-f", self.conf, "-i", os.path.join(self.folder, "pid")],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "err"), "ab"))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def cpu(self):
        """User and system seconds so far (from /proc)."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Receiver:
    def __init__(self, folder, name):
        self.out = os.path.join(folder, name + ".received")
        self.relp, self.tcp = test_ship.free_ports(2)
        config = RECEIVER.replace("{out}", self.out).replace("{relp}", str(self.relp)).replace(
            "{tcp}", str(self.tcp))
        self.daemon = Daemon(folder, name, config)
        self.offset = 0
        self.lines = 0
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.relp), timeout=0.2).close()
                socket.create_connection(("127.0.0.1", self.tcp), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the receiver did not listen")

    def count(self):
        try:
            with open(self.out, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return 0
        self.offset += len(chunk)
        self.lines += chunk.count(b"\n")
        return self.lines

    def wait(self, count, start, seconds=300):
        """Seconds from `start` to the first line and to the count-th."""
        first = None
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            n = self.count()
            now = time.monotonic()
            if n and first is None:
                first = now - start
            if n >= count:
                return first, now - start
            time.sleep(0.001 if first is None else 0.01)
        raise RuntimeError("received %d of %d" % (self.count(), count))

    def stop(self):
        self.daemon.stop()


def child_cpu(process):
    with open("/proc/%d/stat" % process.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def full_ring(folder, slots):
    log = os.path.join(folder, "ring%d.log" % slots)
    if not os.path.exists(log):
        subprocess.run([TOOL, "create", log, "Len=100", "Max=%d" % slots], check=True)
        subprocess.run([TOOL, "write", log, "-"], check=True,
                       input=b"".join(text(n) + b"\n" for n in range(slots)))
        # A look at the whole of a ring written less than a second ago waits
        # until it stood still for a second: the rows take a ring at rest.
        time.sleep(1.2)
    return log


def run_ship(folder, slots, scheme, name, extra=()):
    log = full_ring(folder, slots)
    receiver = Receiver(folder, name)
    try:
        port = receiver.relp if scheme == "relp" else receiver.tcp
        start = time.monotonic()
        ship = subprocess.Popen([TOOL, "ship", *extra, log, "%s://127.0.0.1:%d" % (scheme, port)])
        first, last = receiver.wait(slots, start)
        cpu = child_cpu(ship)
        ship.terminate()
        ship.wait()
        return slots / last, first, cpu / slots
    finally:
        receiver.stop()


def run_forwarder(folder, count, scheme, name):
    source = os.path.join(folder, "records%d.txt" % count)
    if not os.path.exists(source):
        with open(source, "wb") as f:
            f.write(b"".join(text(n) + b"\n" for n in range(count)))
    receiver = Receiver(folder, name)
    try:
        action = (RELP_ACTION if scheme == "relp" else TCP_ACTION).format(
            port=receiver.relp if scheme == "relp" else receiver.tcp)
        config = FORWARDER.replace("{source}", source).replace("{action}", action)
        start = time.monotonic()
        forwarder = Daemon(folder, name + "-forwarder", config)
        try:
            first, last = receiver.wait(count, start)
            cpu = forwarder.cpu()
        finally:
            forwarder.stop()
        return count / last, first, cpu / count
    finally:
        receiver.stop()


def run_python_relp(folder, count, name):
    """One session, every message sent at once, the answers read as they come."""
    receiver = Receiver(folder, name)
    try:
        messages = [b"<13>1 - host bulk - - - " + text(n) for n in range(count)]
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", receiver.relp))
        offers = b"relp_version=0\nrelp_software=bench\ncommands=syslog"
        s.sendall(b"1 open %d %s\n" % (len(offers), offers))
        answers = b""
        while True:
            m = re.match(rb"1 rsp (\d+) ", answers)
            if m and len(answers) >= m.end() + int(m.group(1)) + 1:
                break
            answers += s.recv(65536)
        acked = [0]

        def read():
            while acked[0] < count:
                more = s.recv(1 << 20)
                if not more:
                    return
                acked[0] += more.count(b"\n")
        reader = threading.Thread(target=read)
        reader.start()
        frames = b"".join(b"%d syslog %d %s\n" % (i + 2, len(m), m) for i, m in enumerate(messages))
        s.sendall(frames)
        reader.join()
        first, last = receiver.wait(count, start)
        s.close()
        return count / last, first, None
    finally:
        receiver.stop()


def run_full_speed_writer(folder, seconds=3.0):
    log = os.path.join(folder, "small.log")
    subprocess.run([TOOL, "create", log, "Max=1000"], check=True)
    receiver = Receiver(folder, "small")
    try:
        ship = subprocess.Popen([TOOL, "ship", log, "relp://127.0.0.1:%d" % receiver.relp],
                                stderr=subprocess.PIPE)
        time.sleep(0.3)
        writer = subprocess.Popen([TOOL, "write", log, "-"], stdin=subprocess.PIPE)
        chunk = 2000
        written = 0
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            writer.stdin.write(b"".join(text(n) + b"\n" for n in range(written, written + chunk)))
            written += chunk
        writer.stdin.close()
        writer.wait()
        took = time.monotonic() - start
        # Quiet for a second: everything that will arrive has arrived.
        last, quiet = -1, time.monotonic()
        while time.monotonic() - quiet < 1.0:
            n = receiver.count()
            if n != last:
                last, quiet = n, time.monotonic()
            time.sleep(0.05)
        ship.terminate()
        err = ship.communicate()[1].decode("latin-1")
        losses = len(re.findall(r"overwritten|reset", err))
        return written / took, written - (receiver.count() - losses)
    finally:
        receiver.stop()


def main():
    quick = "--quick" in sys.argv
    sizes = (100000,) if quick else (100000, 500000)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for slots in sizes:
            k = "%dk" % (slots // 1000)
            rate, first, cpu = run_ship(folder, slots, "relp", "ship-relp-" + k)
            rows.append(("rimla ship, RELP, %s slots" % k, rate, first, cpu))
            if slots == sizes[0]:
                # What keeping the state costs: one replace and two fsyncs a
                # batch of 2,000 records.
                state = os.path.join(folder, "bench.state")
                rate, first, cpu = run_ship(folder, slots, "relp", "ship-relp-state-" + k,
                                            ("--state", state))
                rows.append(("rimla ship, RELP, %s slots, --state" % k, rate, first, cpu))
            rate, first, cpu = run_forwarder(folder, slots, "relp", "fwd-relp-" + k)
            rows.append(("rsyslog imfile -> omrelp (windowSize 2048), %s" % k, rate, first, cpu))
            rate, first, cpu = run_python_relp(folder, slots, "py-relp-" + k)
            rows.append(("minimal pipelined RELP sender (Python), %s" % k, rate, first, cpu))
            rate, first, cpu = run_ship(folder, slots, "tcp", "ship-tcp-" + k)
            rows.append(("rimla ship, TCP, %s slots" % k, rate, first, cpu))
            rate, first, cpu = run_forwarder(folder, slots, "tcp", "fwd-tcp-" + k)
            rows.append(("rsyslog imfile -> omfwd TCP (octet counted), %s" % k, rate, first, cpu))
        writer_rate, lost = run_full_speed_writer(folder)
    width = max(len(r[0]) for r in rows)
    print("%-*s  %12s  %14s  %16s" % (width, "sender", "records/s", "first record s",
                                       "CPU us/record"))
    for name, rate, first, cpu in rows:
        print("%-*s  %12.0f  %14.3f  %16s" % (width, name, rate, first,
                                              "-" if cpu is None else "%.2f" % (cpu * 1e6)))
    print("one writer at full speed, ring of 1,000 slots, 3 s, RELP: writer %.0f records/s, "
          "%d lost" % (writer_rate, lost))
    by = {r[0]: r for r in rows}
    for slots in sizes:
        k = "%dk" % (slots // 1000)
        ship = by["rimla ship, RELP, %s slots" % k][1]
        fwd = by["rsyslog imfile -> omrelp (windowSize 2048), %s" % k][1]
        py = by["minimal pipelined RELP sender (Python), %s" % k][1]
        tcp = by["rimla ship, TCP, %s slots" % k][1]
        omfwd = by["rsyslog imfile -> omfwd TCP (octet counted), %s" % k][1]
        print("%s: RELP %.2fx the forwarder (goal 1.0), %.2fx the pipelined sender (goal 0.8); "
              "TCP %.2fx omfwd (goal 1.0)" % (k, ship / fwd, ship / py, tcp / omfwd))


class Arrivals:
    """Counts the lines of one sender in a receiver's file as they come,
    reading only what was added since the last look."""

    def __init__(self, path, app):
        self.path, self.prefix = path, app.encode() + b" "
        self.offset, self.rest, self.count = 0, b"", 0

    def look(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return self.count
        self.offset += len(chunk)
        lines = (self.rest + chunk).split(b"\n")
        self.rest = lines.pop()
        self.count += sum(1 for line in lines if line.startswith(self.prefix))
        return self.count

    def wait(self, records, seconds):
        """Looks until `records` lines came or `seconds` passed: the time of
        the first arrival (None when nothing came), how many had come by
        that look, and the time of the last look."""
        first, at_first, deadline = None, 0, time.monotonic() + seconds
        while True:
            self.look()
            now = time.monotonic()
            if first is None and self.count > 0:
                first, at_first = now, self.count
            if self.count >= records or now > deadline:
                return first, at_first, now
            time.sleep(0.001 if first is None else 0.005)


def tls_figures(records=100000):
    """relp+tls:// and tls:// beside relp:// and tcp:// in clear, the same
    shipper into the same rsyslogd, a full ring of 100,000 records; the
    better of two runs each, taken in turn.  The rate runs from the first
    record's arrival to the last: before the first, a reader waits until a
    ring written a moment ago stood still for a second, and the TLS
    handshake is made; both are shown as the time to the first record."""
    import test_tls
    with tempfile.TemporaryDirectory() as folder:
        certs = test_tls.Certificates(os.path.join(folder, "certs"))
        server = test_tls.TlsRsyslogd(folder, certs)
        server.start()
        client = ["--tls-ca", certs.path("ca.pem"), "--tls-cert", certs.path("client.pem"),
                  "--tls-key", certs.path("client.key")]
        targets = {"relp": ("relp://127.0.0.1:%d" % server.relp, []),
                   "relp+tls": ("relp+tls://127.0.0.1:%d" % server.port["relp"], client),
                   "tcp": ("tcp://127.0.0.1:%d" % server.tcp, []),
                   "tls": ("tls://127.0.0.1:%d" % server.port["tls"], client[:2])}
        best, firsts = {}, {}
        try:
            for run in range(2):
                for scheme, (target, args) in targets.items():
                    name = "t%d%s" % (run, scheme.replace("+", ""))
                    log = os.path.join(folder, name + ".log")
                    subprocess.run([TOOL, "create", log, "Len=100", "Max=%d" % records], check=True)
                    subprocess.run([TOOL, "write", log, "-"], check=True,
                                   input=b"".join(b"w0 %d\n" % n for n in range(records)))
                    arrivals = Arrivals(server.out, name)
                    start = time.monotonic()
                    ship = subprocess.Popen([TOOL, "ship", "--interval", "5", *args, log, target])
                    first, firstCount, end = arrivals.wait(records, 120)
                    if arrivals.count < records:
                        raise RuntimeError("%s: received %d of %d" % (scheme, arrivals.count, records))
                    rate = (records - firstCount) / max(end - first, 1e-6)
                    ship.terminate()
                    ship.wait()
                    best[scheme] = max(best.get(scheme, 0), rate)
                    firsts.setdefault(scheme, []).append(first - start)
        finally:
            server.stop()
        for secure, clear in (("relp+tls", "relp"), ("tls", "tcp")):
            print("%-8s %6.0f records/s, %-4s in clear %6.0f records/s: %.2fx (goal 0.7x)"
                  % (secure, best[secure], clear, best[clear], best[secure] / best[clear]))
        print("first record after (s): " + ", ".join(
            "%s %s" % (scheme, " ".join("%.2f" % f for f in firsts[scheme])) for scheme in targets))


def windows_rows(records=100000):
    """rimla.exe ship under Wine beside the Linux tool, a full ring of
    100,000 records, to one rsyslogd (no goal: Wine's figure says little of
    Windows).  The rate runs from the first record's arrival to the last,
    on a ring at rest (a look at a ring written a moment ago waits until
    it stood still for a second).  rimla.exe's tcp:// takes one connection
    a batch (a window's worth) and waits for the receiver's close; the
    smaller window shows what a connection costs.  Needs RIMLA_WINDOWS_TOOL
    (rimla.exe) and RIMLA_TOOL_RUNNER (the build's wine-run)."""
    exe, runner = os.environ.get("RIMLA_WINDOWS_TOOL"), os.environ.get("RIMLA_TOOL_RUNNER")
    if not exe or not runner:
        print("rimla.exe rows skipped: set RIMLA_WINDOWS_TOOL and RIMLA_TOOL_RUNNER")
        return
    t = test_ship
    with tempfile.TemporaryDirectory() as folder:
        server = t.Rsyslogd(folder)
        server.start()
        try:
            runs = (("Linux rimla, tcp://", [TOOL], "tcp", []),
                    ("rimla.exe under Wine, tcp://", [runner, exe], "tcp", []),
                    ("rimla.exe under Wine, tcp:// --window 500", [runner, exe], "tcp",
                     ["--batch", "500", "--window", "500"]),
                    ("rimla.exe under Wine, relp://", [runner, exe], "relp", []))
            for n, (title, command, scheme, options) in enumerate(runs):
                name = "win%d" % n
                log = os.path.join(folder, name + ".log")
                subprocess.run([TOOL, "create", log, "Len=100", "Max=%d" % records], check=True)
                subprocess.run([TOOL, "write", log, "-"], check=True,
                               input=b"".join(b"w0 %d\n" % k for k in range(records)))
                time.sleep(1.2)
                arrivals = Arrivals(server.out, name)
                port = server.tcp if scheme == "tcp" else server.relp
                start = time.monotonic()
                ship = subprocess.Popen(command + ["ship", "--interval", "5", *options, log,
                                                   "%s://127.0.0.1:%d" % (scheme, port)])
                first, firstCount, end = arrivals.wait(records, 300)
                ship.send_signal(2)
                ship.wait()
                if first is None:
                    print("%-44s nothing arrived" % (title + ":"))
                    continue
                print("%-44s %6.0f records/s from the first record (%d of %d; first after %.2f s)"
                      % (title + ":", (arrivals.count - firstCount) / max(end - first, 1e-6), arrivals.count,
                         records, first - start))
        finally:
            server.stop()


if __name__ == "__main__":
    if sys.argv[1:] == ["tls"]:
        tls_figures()
    elif sys.argv[1:] == ["windows"]:
        windows_rows()
    else:
        main()
        tls_figures()
        windows_rows()
