"""rimla show and rimla ship as a user runs them, against a real rsyslogd.

Every test that needs a receiver starts its own rsyslogd (imrelp, imtcp and
imudp on 127.0.0.1, free ports, a configuration and a work folder of its
own under a temporary folder) and stops it whatever happens.  Every wait is
bounded in time.
"""

import contextlib
import json
import os
import random
import re
import shutil
import signal
import socket
import select
import subprocess
import tempfile
import threading
import time
import unittest

TOOL = os.environ.get("RIMLA_TOOL", "rimla")
# rimla.exe runs under Wine through the build's wine-run.  Wine makes a
# SIGINT the console's Ctrl+C (an orderly stop) and ends the process at once
# on a SIGTERM; Wine's rimla.exe sees the test's folders on its drive Z:.
RUNNER = os.environ.get("RIMLA_TOOL_RUNNER", "")
COMMAND = [RUNNER, TOOL] if RUNNER else [TOOL]
STOP = signal.SIGINT if RUNNER else signal.SIGTERM
CODEPAGE = int(os.environ.get("RIMLA_CODEPAGE", "1252"))
RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
ENCODING = {932: "cp932", 1252: "cp1252", 65001: "utf-8"}.get(CODEPAGE, "cp1252")
# Windows has no FIFOs, device files or local datagram sockets at a path,
# and Wine 8 shows rimla.exe a Unix symlink as the file it points to, not as
# the reparse point a Windows symlink is.
NOT_ON_WINDOWS = "no FIFOs, device files, Unix sockets or symlinks for rimla.exe under Wine"


def absolute(path):
    """`path` as the tool spells it absolute: on Wine's drive Z: for rimla.exe."""
    return "Z:" + path.replace("/", "\\") if RUNNER else path

# What the receiver writes for each message: app name, msgid, structured
# data, message, one per line.
CONFIG = """
global(workDirectory="{work}")
main_queue(queue.type="Direct")
module(load="imrelp")
module(load="imtcp")
module(load="imudp")
template(name="line" type="string" string="%app-name% %msgid% %structured-data% %msg%\\n")
ruleset(name="received" queue.type="Direct") {{
  action(type="omfile" file="{out}" template="line" asyncWriting="off" flushOnTXEnd="on")
}}
input(type="imrelp" address="127.0.0.1" port="{relp}" ruleset="received")
input(type="imtcp" address="127.0.0.1" port="{tcp}" ruleset="received")
input(type="imudp" address="127.0.0.1" port="{udp}" ruleset="received")
"""


def free_ports(count):
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


def wait_for(predicate, seconds, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Rsyslogd:
    """One receiver of the test's own; start() may be called again after stop()."""

    def __init__(self, folder):
        self.folder = folder
        self.out = os.path.join(folder, "received.txt")
        self.relp, self.tcp, self.udp = free_ports(3)
        self.conf = os.path.join(folder, "rsyslog.conf")
        self.pidfile = os.path.join(folder, "rsyslogd.pid")
        work = os.path.join(folder, "work")
        os.makedirs(work, exist_ok=True)
        with open(self.conf, "w") as f:
            f.write(CONFIG.format(work=work, out=self.out, relp=self.relp, tcp=self.tcp,
                                  udp=self.udp))
        self.process = None

    def start(self):
        errors = self.log_file()
        try:
            self.process = subprocess.Popen(
                [RSYSLOGD, "-n", "-f", self.conf, "-i", self.pidfile],
                stdout=subprocess.DEVNULL, stderr=errors)
        finally:
            os.close(errors)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError("rsyslogd exited: " + self.errors())
            for port in (self.relp, self.tcp):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                except OSError:
                    return False
            return True
        if not wait_for(listening, 15):
            self.stop()
            raise AssertionError("rsyslogd did not listen: " + self.errors())

    def log_file(self):
        with open(os.path.join(self.folder, "rsyslogd.err"), "ab") as f:
            return os.dup(f.fileno())

    def stop(self, abrupt=False):
        if self.process is None or self.process.poll() is not None:
            return
        if abrupt:
            self.process.kill()
            self.process.wait(timeout=15)
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=15)

    def errors(self):
        try:
            with open(os.path.join(self.folder, "rsyslogd.err"), "rb") as f:
                return f.read().decode("latin-1")[-2000:]
        except OSError:
            return ""

    def lines(self):
        try:
            with open(self.out, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return []
        return [line.replace("\ufeff", "") for line in text.splitlines()]


def messages(lines, app):
    """The message texts of the records received from `app`, in order."""
    found = []
    for line in lines:
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[0] == app and parts[1] == "-":
            sd, _, text = parts[3].partition("] ")
            found.append(text.strip())
    return found


class Fixture(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dir = folder.name
        self.children = []
        self.addCleanup(self.stop_children)

    def stop_children(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(timeout=15)

    def tool(self, *args, status=0, stdin=b""):
        done = subprocess.run(COMMAND + list(args), input=stdin, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, status, "%s: %s" % (args, done.stderr.decode("latin-1")))
        return done

    def spawn(self, *args, **kw):
        child = subprocess.Popen(COMMAND + list(args), **kw)
        self.children.append(child)
        return child

    def make_log(self, name="app.log", *settings):
        path = os.path.join(self.dir, name)
        self.tool("create", path, *settings)
        return path

    def receiver(self):
        if not os.path.exists(RSYSLOGD):
            self.skipTest("rsyslogd is not installed (apt-get install rsyslog rsyslog-relp)")
        server = Rsyslogd(self.dir)
        server.start()
        self.addCleanup(server.stop)
        return server

    def writer(self, log, lines, per_burst=10, pause=0.01):
        """A locked writer process fed `lines` at a bounded pace; returns a thread."""
        child = self.spawn("write", log, "-", stdin=subprocess.PIPE)

        def feed():
            for start in range(0, len(lines), per_burst):
                chunk = "".join(l + "\n" for l in lines[start:start + per_burst])
                child.stdin.write(chunk.encode("ascii"))
                child.stdin.flush()
                time.sleep(pause)
            child.stdin.close()
            child.wait(timeout=60)
        thread = threading.Thread(target=feed)
        thread.start()
        return thread

    def stop_ship(self, ship, sig=STOP):
        ship.send_signal(sig)
        ship.wait(timeout=20)
        if sig == STOP:
            self.assertEqual(ship.returncode, 0)


class ShipToRsyslog(Fixture):
    def wait_received(self, server, app, count, seconds=30):
        ok = wait_for(lambda: len(messages(server.lines(), app)) >= count, seconds, 0.05)
        got = messages(server.lines(), app)
        self.assertTrue(ok, "received %d of %d; rsyslogd: %s" % (len(got), count, server.errors()))
        return got

    def check_each_once_in_order(self, got, writers, per_writer, duplicates_allowed=False):
        seen = {}
        for text in got:
            m = re.fullmatch(r"(?:\d\d/\d\d \d\d:\d\d:\d\d )?w(\d+) (\d+)", text)
            self.assertIsNotNone(m, text)
            seen.setdefault(int(m.group(1)), []).append(int(m.group(2)))
        duplicates = 0
        for w in range(writers):
            numbers = seen.get(w, [])
            if duplicates_allowed:
                duplicates += len(numbers) - len(set(numbers))
                # Nothing lost, and a duplicate only repeats what came before.
                self.assertEqual(sorted(set(numbers)), list(range(per_writer)), "writer %d" % w)
                firsts = [n for i, n in enumerate(numbers) if n not in numbers[:i]]
                self.assertEqual(firsts, list(range(per_writer)), "writer %d order" % w)
            else:
                self.assertEqual(numbers, list(range(per_writer)), "writer %d" % w)
        return duplicates

    def test_four_writers_arrive_exactly_once_in_order_over_relp_and_tcp(self):
        server = self.receiver()
        for scheme, port in (("relp", server.relp), ("tcp", server.tcp)):
            with self.subTest(scheme=scheme):
                log = self.make_log(scheme + ".log", "Max=200")
                ship = self.spawn("ship", "--interval", "5", log,
                                  "%s://127.0.0.1:%d" % (scheme, port), stderr=subprocess.PIPE)
                writers = [self.writer(log, ["w%d %d" % (w, n) for n in range(2500)])
                           for w in range(4)]
                for t in writers:
                    t.join(timeout=120)
                ok = wait_for(lambda: len(messages(server.lines(), scheme)) >= 10000, 30, 0.05)
                self.stop_ship(ship)
                err = ship.stderr.read().decode("latin-1")
                self.assertNotIn("overwritten", err)
                got = self.wait_received(server, scheme, 10000, 1)
                self.check_each_once_in_order(messages(server.lines(), scheme), 4, 2500)
                self.assertEqual(len(got), 10000)

    def test_killed_twenty_times_loses_nothing(self):
        server = self.receiver()
        log = self.make_log("killed.log", "Max=1000")
        state = os.path.join(self.dir, "killed.state")
        # rimla.exe's tcp:// is the one whose delivery is its own (one
        # connection a batch, proved by the receiver's close).
        target = ("tcp://127.0.0.1:%d" % server.tcp if RUNNER
                  else "relp://127.0.0.1:%d" % server.relp)
        feed = self.writer(log, ["w0 %d" % n for n in range(3000)], per_burst=5, pause=0.01)
        rng = random.Random(13)
        batch = 500  # the bound on duplicates below is one batch a kill
        for _ in range(20):
            ship = self.spawn("ship", "--interval", "5", "--batch", str(batch), "--window",
                              str(batch), "--state", state, log, target, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.02, 0.15))
            ship.kill()
            ship.wait(timeout=10)
        ship = self.spawn("ship", "--interval", "5", "--state", state, log, target,
                          stderr=subprocess.PIPE)
        feed.join(timeout=120)
        self.wait_for_last(server, "killed", "w0 2999")
        self.stop_ship(ship)
        self.assertNotIn("overwritten", ship.stderr.read().decode("latin-1"))
        duplicates = self.check_each_once_in_order(messages(server.lines(), "killed"), 1, 3000,
                                                   duplicates_allowed=True)
        # Only what was sent and not yet recorded can come again: at most
        # one batch for each kill.
        self.assertLessEqual(duplicates, 20 * batch)
        print("\n  killed twenty times: %d duplicate(s)" % duplicates)

    def wait_for_last(self, server, app, last, seconds=60):
        ok = wait_for(lambda: any(t.endswith(last) for t in messages(server.lines(), app)),
                      seconds, 0.05)
        self.assertTrue(ok, "never received %r; rsyslogd: %s" % (last, server.errors()))

    def test_rsyslogd_restarted_in_the_middle_of_a_relp_stream(self):
        self.restart_in_the_middle("relp")

    def test_rsyslogd_restarted_in_the_middle_of_a_tcp_stream(self):
        # Plain syslog proves less than RELP: on Linux that the receiver's
        # TCP took the bytes, on Windows that rsyslogd read them (its close
        # answered the batch's).  A killed rsyslogd loses what it held and
        # had not written, which no sender can tell: at most the window in
        # flight, in one run at the kill, and nothing after it.
        window = 50
        lost = self.restart_in_the_middle("tcp", ["--window", str(window), "--batch", str(window)])
        self.assertLessEqual(len(lost), window, lost)
        if lost:
            self.assertEqual(lost, list(range(lost[0], lost[0] + len(lost))), "one run: %s" % lost)
        print("\n  tcp:// across a killed receiver: %d record(s) lost" % len(lost))

    def restart_in_the_middle(self, scheme, options=()):
        """The records that never arrived (RELP: none)."""
        server = self.receiver()
        # Room for every record: what is tested is the delivery across the
        # restart, not a race with the ring while rsyslogd starts again.
        log = self.make_log("restart.log", "Max=3000")
        port = server.relp if scheme == "relp" else server.tcp
        ship = self.spawn("ship", "--interval", "5", "--retry-max", "200", *options, log,
                          "%s://127.0.0.1:%d" % (scheme, port), stderr=subprocess.PIPE)
        feed = self.writer(log, ["w0 %d" % n for n in range(2000)], per_burst=5, pause=0.005)
        self.assertTrue(wait_for(lambda: len(messages(server.lines(), "restart")) >= 300, 30))
        # Killed, not stopped: in its orderly stop rsyslogd acknowledges a
        # few messages that it then never writes (5 to 10 of them in one run
        # of six on a loaded machine), which no sender can tell.  A killed
        # rsyslogd has written everything it acknowledged.
        server.stop(abrupt=True)
        time.sleep(0.3)
        server.start()
        feed.join(timeout=120)
        self.wait_for_last(server, "restart", "w0 1999")
        self.stop_ship(ship)
        got = messages(server.lines(), "restart")
        if scheme == "relp":
            self.check_each_once_in_order(got, 1, 2000, duplicates_allowed=True)
            return []
        numbers = [int(text.rsplit(" ", 1)[1]) for text in got]
        firsts = [n for i, n in enumerate(numbers) if n not in numbers[:i]]
        self.assertEqual(firsts, sorted(firsts), "order")
        return sorted(set(range(2000)) - set(numbers))

    def test_stopped_while_the_ring_goes_round_twice_reports_the_loss(self):
        server = self.receiver()
        log = self.make_log("gone.log", "Max=20", "Time=0")
        state = os.path.join(self.dir, "gone.state")
        target = "tcp://127.0.0.1:%d" % server.tcp
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(1, 6)))
        ship = self.spawn("ship", "--state", state, log, target)
        self.wait_for_last(server, "gone", "r5")
        self.stop_ship(ship)
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(6, 51)))
        ship = self.spawn("ship", "--state", state, log, target)
        self.wait_for_last(server, "gone", "r50")
        self.stop_ship(ship)
        lines = [l for l in server.lines() if l.startswith("gone ")]
        after = lines[5:]
        self.assertIn("LOSS", after[0].split(" ")[1])
        lost = int(re.search(r'recordsAtLeast="(\d+)"', after[0]).group(1))
        # r6 to r30 were overwritten unread: 25 records, each in one slot.
        self.assertGreaterEqual(lost, 1)
        self.assertLessEqual(lost, 25)
        self.assertEqual(messages(after[1:], "gone"), ["r%d" % n for n in range(31, 51)])

    def test_a_line_of_figures_when_asked_and_every_so_often(self):
        if not os.path.exists(RSYSLOGD):
            self.skipTest("rsyslogd is not installed (apt-get install rsyslog rsyslog-relp)")
        # The receiver is started only once the shipper has read the ring.
        server = Rsyslogd(self.dir)
        self.addCleanup(server.stop)
        log = self.make_log("figures.log", "Max=20", "Time=0")
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(1, 31)))
        err_path = os.path.join(self.dir, "figures.err")
        with open(err_path, "wb") as err:
            # SIGUSR1 where there is one; else the line every second.
            every = ["--stats-every", "1"] if RUNNER else ["--stats-every", "3600"]
            ship = self.spawn("ship", *every, "--retry-max", "200", log,
                              "tcp://127.0.0.1:%d" % server.tcp, stderr=err)

        def text():
            with open(err_path, "rb") as f:
                return f.read()

        def said():
            return re.findall(rb"stats: (\d+) delivered, (\d+) lost \(at least\), (\d+) retried, "
                              rb"(\d+) behind(, not connected)?\r?\n", text())

        def line(wanted):
            if not RUNNER:
                ship.send_signal(signal.SIGUSR1)
            return wanted in said()
        # Nobody listens: the ring's 20 records (a first run starts at its
        # oldest) are read and wait.
        self.assertTrue(wait_for(lambda: b"retrying" in text(), 20), text())
        self.assertTrue(wait_for(lambda: line((b"0", b"0", b"0", b"20", b", not connected")), 20, 0.3),
                        said())
        server.start()
        self.wait_for_last(server, "figures", "r30")
        self.assertTrue(wait_for(lambda: line((b"20", b"0", b"0", b"0", b"")), 20, 0.3), said())
        self.stop_ship(ship)

    def test_udp_and_the_structured_data(self):
        server = self.receiver()
        log = self.make_log("dgram.log")
        self.tool("write", log, 'say "hi" ] \\ there')
        ship = self.spawn("ship", "--app-name", "udpapp", "--facility", "local3",
                          "--severity", "err", log, "udp://127.0.0.1:%d" % server.udp)
        self.assertTrue(wait_for(lambda: messages(server.lines(), "udpapp"), 20), server.errors())
        self.stop_ship(ship)
        line = [l for l in server.lines() if l.startswith("udpapp ")][0]
        self.assertIn('log="%s"' % log, line)
        self.assertRegex(line, r'slot="1" slots="1" id="[0-9a-f]{16}"')
        self.assertTrue(line.endswith('say "hi" ] \\ there'), line)


class Listener:
    """A TCP port that accepts and never reads; connections are counted."""

    def __init__(self, buffer=None):
        self.socket = socket.socket()
        if buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.accepted = []

    def accept_waiting(self, seconds=0):
        while select.select([self.socket], [], [], seconds)[0]:
            self.accepted.append(self.socket.accept()[0])
            seconds = 0
        return len(self.accepted)

    def close(self):
        for s in self.accepted:
            s.close()
        self.socket.close()


class ShipFailsFast(Fixture):
    """What is wrong with the log or the state is said before anything is sent."""

    def listener(self):
        listener = Listener()
        self.addCleanup(listener.close)
        return listener

    def refused(self, *args, said):
        listener = self.listener()
        done = self.tool("ship", *args, "tcp://127.0.0.1:%d" % listener.port, status=1)
        err = done.stderr.decode("latin-1")
        self.assertIn(said, err)
        self.assertEqual(listener.accept_waiting(), 0, "connected although refused: " + err)
        return err

    def test_a_log_that_is_none_fails_as_show_fails(self):
        os.mkdir(os.path.join(self.dir, "folder"))
        os.mkfifo(os.path.join(self.dir, "fifo"))
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/bash\n")
        for name, said in (("typo.log", "no such log file"), ("folder", "is a directory"),
                           ("fifo", "is a FIFO"), ("passwd", "does not parse"),
                           ("/dev/null", "is a device")):
            with self.subTest(log=name):
                if RUNNER and name in ("fifo", "/dev/null"):
                    self.skipTest(NOT_ON_WINDOWS)
                path = os.path.join(self.dir, name)
                err = self.refused(path, said=said)
                shown = self.tool("show", path, status=1).stderr.decode("latin-1")
                self.assertEqual(err.replace("rimla ship:", ""), shown.replace("rimla show:", ""))

    def test_a_state_that_cannot_be_used_is_named(self):
        log = self.make_log()
        self.tool("write", log, "one")
        state = os.path.join(self.dir, "ship.state")
        head = "rimla-ship 2 len 80 max 1000 "
        tail = " log %s\n" % absolute(log)
        other = absolute("/other.log")
        cases = [
            ("missing folder", None, os.path.join(self.dir, "none", "s.state"), "does not exist"),
            ("corrupt", "rimla-ship 2 len\n", state, "corrupt state file"),
            ("foreign", head + "slot 1 slots 1 hash 0000000000000001 log %s\n" % other, state,
             "another log, " + other),
            ("slots all ones", head + "slot 5 slots 4294967295 hash 0000000000000001" + tail, state,
             "slots 4294967295"),
            ("slots minus one", head + "slot 5 slots -1 hash 0000000000000001" + tail, state, "'-1'"),
            ("slots huge", head + "slot 5 slots 200000000 hash 0000000000000001" + tail, state,
             "slots 200000000"),
            ("slot past max", head + "slot 4294967295 slots 1 hash 0000000000000001" + tail, state,
             "slot 4294967295"),
            ("max huge", "rimla-ship 2 len 80 max 4294967295 slot 1 slots 1 hash 0000000000000001"
             + tail, state, "max 4294967295"),
            ("symlink", "link", state, "symbolic link"),
            ("fifo", "fifo", state, "FIFO"),
        ]
        for name, content, path, said in cases:
            with self.subTest(case=name):
                if RUNNER and content in ("link", "fifo"):
                    self.skipTest(NOT_ON_WINDOWS)
                if os.path.lexists(state):
                    os.unlink(state)
                if content == "link":
                    os.symlink(os.path.join(self.dir, "elsewhere"), state)
                elif content == "fifo":
                    os.mkfifo(state)
                elif content is not None:
                    with open(state, "w") as f:
                        f.write(content)
                err = self.refused("--state", path, log, said=said)
                if name not in ("missing folder",):
                    self.assertIn("to start afresh, remove " + state, err)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "elsewhere")))


class ShipStops(Fixture):
    """Stops that come when they are asked for, and receivers that never read."""

    def wait_line(self, pipe, piece, seconds=20):
        """Reads standard error lines until one holds `piece`."""
        deadline = time.monotonic() + seconds
        seen = b""
        while time.monotonic() < deadline:
            if not select.select([pipe], [], [], max(deadline - time.monotonic(), 0))[0]:
                break
            more = os.read(pipe.fileno(), 4096)
            if not more:
                break
            seen += more
            if piece.encode() in seen:
                return seen.decode("latin-1")
        self.fail("never said %r; said %r" % (piece, seen))

    def full_log(self, name, count):
        log = self.make_log(name, "Max=%d" % count)
        self.tool("write", log, "-", stdin=b"".join(b"w0 %d %s\n" % (n, b"x" * 60) for n in range(count)))
        return log

    def stopped_within(self, ship, seconds):
        start = time.monotonic()
        ship.send_signal(STOP)
        ship.wait(timeout=20)
        took = time.monotonic() - start
        self.assertLess(took, seconds, "took %.1f s to stop" % took)
        return ship.returncode

    def test_a_tcp_receiver_that_never_reads(self):
        listener = Listener(buffer=4096)
        self.addCleanup(listener.close)
        log = self.full_log("stuck.log", 20000)
        state = os.path.join(self.dir, "stuck.state")
        target = "tcp://127.0.0.1:%d" % listener.port
        # The give-up comes when it was asked for, and then a new connection.
        ship = self.spawn("ship", "--ack-timeout", "1000", "--retry-max", "100", "--state", state,
                          log, target, stderr=subprocess.PIPE)
        self.assertEqual(listener.accept_waiting(10), 1)
        start = time.monotonic()
        self.wait_line(ship.stderr, "acknowledged nothing for 1.0 s")
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertGreaterEqual(listener.accept_waiting(10), 2)
        # One SIGTERM ends it, and nothing is sent again afterwards.
        self.assertEqual(self.stopped_within(ship, 5), 0)
        connections = listener.accept_waiting(0.3)
        self.assertEqual(connections, 2)
        # The receiving kernel took a few kilobytes at the most: the state,
        # if any was kept, stands far before the end of the ring.
        if os.path.exists(state):
            with open(state) as f:
                slot = int(f.read().split()[7])
            self.assertLess(slot, 1000, "the state claims what the receiver never took")

    def test_a_local_receiver_that_never_reads(self):
        if RUNNER:
            self.skipTest(NOT_ON_WINDOWS)
        path = os.path.join(self.dir, "dev-log")
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        receiver.bind(path)
        self.addCleanup(receiver.close)
        log = self.full_log("local.log", 5000)
        ship = self.spawn("ship", log, "unix:" + path, stderr=subprocess.PIPE)
        # It reads the whole ring at once; the socket's queue fills.
        self.assertTrue(wait_for(lambda: select.select([receiver], [], [], 0)[0], 10))
        time.sleep(0.2)
        self.assertEqual(self.stopped_within(ship, 5), 0)
        self.assertRegex(ship.stderr.read().decode("latin-1"), r"\d+ message\(s\) dropped")

    def test_a_state_that_can_no_longer_be_kept_stops_it(self):
        folder = os.path.join(self.dir, "state")
        os.mkdir(folder)
        log = self.make_log()
        self.tool("write", log, "one")
        ship = self.spawn("ship", "--state", os.path.join(folder, "s.state"), log, "-",
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(ship.stdout.readline())
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(folder, "s.state")), 10))
        shutil.rmtree(folder)
        self.tool("write", log, "two")
        ship.wait(timeout=20)
        self.assertEqual(ship.returncode, 1)
        self.assertIn("cannot keep the state", ship.stderr.read().decode("latin-1"))
        ship.stdout.close()

    def closed_output(self, *args):
        log = self.make_log()
        self.tool("write", log, "one")
        self.tool("write", log, "two")
        child = self.spawn(*args, log, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(child.stdout.readline())
        child.stdout.close()
        if RUNNER:
            # rimla.exe cannot see a pipe's reader go without writing to
            # it: it ends at its next record.
            self.tool("write", log, "three")
        child.wait(timeout=10)
        return child

    def test_a_reader_of_standard_output_that_went_away(self):
        show = self.closed_output("show", "--follow")
        self.assertEqual(show.returncode, 0, show.stderr.read())
        log = self.make_log("two.log")
        self.tool("write", log, "one")
        ship = self.spawn("ship", log, "-", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(ship.stdout.readline())
        ship.stdout.close()
        if RUNNER:
            # rimla.exe cannot see a pipe's reader go without writing to
            # it: it ends at its next record.
            self.tool("write", log, "two")
        ship.wait(timeout=10)
        self.assertEqual(ship.returncode, 1)
        self.assertIn("standard output", ship.stderr.read().decode("latin-1"))


class FakeRelp(threading.Thread):
    """A RELP "receiver" that opens sessions and answers what `answer` says:
    None for no answer, else the response text."""

    def __init__(self, answer):
        super().__init__(daemon=True)
        self.answer = answer
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.syslog = 0
        self.done = False

    def frames(self, connection):
        data = b""
        while not self.done:
            if not select.select([connection], [], [], 0.1)[0]:
                continue
            more = connection.recv(65536)
            if not more:
                return
            data += more
            while True:
                m = re.match(rb"(\d+) (\w+) (\d+)[ \n]", data)
                if not m or len(data) < m.end() + int(m.group(3)):
                    break
                end = m.end() + int(m.group(3))
                end += 1 if int(m.group(3)) else 0
                yield int(m.group(1)), m.group(2).decode()
                data = data[end:]

    def run(self):
        while not self.done:
            if not select.select([self.server], [], [], 0.1)[0]:
                continue
            connection, _ = self.server.accept()
            with connection:
                for txnr, command in self.frames(connection):
                    reply = None
                    if command == "open":
                        reply = b"200 OK\nrelp_version=0\nrelp_software=fake\ncommands=syslog"
                    elif command == "close":
                        reply = b""
                    else:
                        self.syslog += 1
                        reply = self.answer
                    if reply is None:
                        continue
                    try:
                        connection.sendall(b"%d rsp %d%s\n" % (txnr, len(reply),
                                                              b" " + reply if reply else b""))
                    except OSError:
                        break

    def stop(self):
        self.done = True
        self.join(timeout=5)
        self.server.close()


class ShipRelpAnswers(Fixture):
    def test_only_a_message_answered_200_counts(self):
        for name, answer, said in (("close only", None, "acknowledged nothing"),
                                   ("refusing", b"500 no room", "refused a message: 500 no room")):
            with self.subTest(receiver=name):
                server = FakeRelp(answer)
                server.start()
                self.addCleanup(server.stop)
                log = self.make_log(name.replace(" ", "") + ".log")
                for n in range(20):
                    self.tool("write", log, "r%d" % n)
                state = os.path.join(self.dir, name.replace(" ", "") + ".state")
                ship = self.spawn("ship", "--ack-timeout", "500", "--batch", "5", "--state", state,
                                  log, "relp://127.0.0.1:%d" % server.port, stderr=subprocess.PIPE)
                ShipStops.wait_line(self, ship.stderr, said)
                self.assertGreater(server.syslog, 0)
                self.stop_ship(ship)
                self.assertFalse(os.path.exists(state), "a state kept for what nobody acknowledged")


class ShipLossCauses(Fixture):
    def read_until(self, child, until, objects):
        """JSON lines of `child` up to the one whose text is `until`, read
        from the pipe itself (select cannot see what a buffer took)."""
        deadline = time.monotonic() + 20
        fd = child.stdout.fileno()
        while not any(o.get("text") == until for o in objects):
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                objects.append(json.loads(line))
                continue
            ready = select.select([fd], [], [], max(deadline - time.monotonic(), 0))[0]
            self.assertTrue(ready, "no %r; got %d object(s)" % (until, len(objects)))
            more = os.read(fd, 65536)
            self.assertTrue(more, "ended before %r; got %d object(s)" % (until, len(objects)))
            self.pending += more
        return objects

    def json_objects(self, *args, until):
        child = self.spawn(*args, stdout=subprocess.PIPE)
        self.pending = b""
        objects = self.read_until(child, until, [])
        self.stop_ship(child)
        child.stdout.close()
        return objects

    def test_a_cleared_log_is_a_reset(self):
        log = self.make_log("cleared.log")
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(250)))
        state = os.path.join(self.dir, "cleared.state")
        self.json_objects("ship", "--state", state, log, "-", until="r249")
        self.tool("config", "--clear", log)
        for n in range(3):
            self.tool("write", log, "n%d" % n)
        objects = self.json_objects("ship", "--state", state, log, "-", until="n2")
        self.assertEqual(objects[0]["type"], "loss")
        self.assertEqual(objects[0]["cause"], "reset")
        self.assertEqual(objects[0]["records_at_least"], 0)
        self.assertEqual([o["text"] for o in objects[1:]], ["n0", "n1", "n2"])

    def test_a_ring_read_in_shares_goes_once_in_order_and_resumes(self):
        # A ring gone round, larger than what one look hands out: the shares
        # join without a gap, a duplicate or a loss message, and the state
        # of the last one lets the next run go on after it.
        log = self.make_log("large.log", "Max=10000")
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(10250)))
        state = os.path.join(self.dir, "large.state")
        objects = self.json_objects("ship", "--state", state, log, "-", until="r10249")
        self.assertEqual([o.get("text") for o in objects], ["r%d" % n for n in range(250, 10250)])
        self.tool("write", log, "-", stdin=b"".join(b"s%d\n" % n for n in range(3)))
        objects = self.json_objects("ship", "--state", state, log, "-", until="s2")
        self.assertEqual([o.get("text") for o in objects], ["s0", "s1", "s2"])

    def test_a_log_made_anew_is_said_to_be(self):
        # With the old file held open the new one gets another inode number;
        # after a plain rm it often gets the very number of the old one.
        for held_open in (True, False):
            with self.subTest(held_open=held_open):
                if RUNNER and not held_open:
                    # Wine's file index is the Linux inode number, and it
                    # has no birth time that a new file does not inherit.
                    continue
                log = self.make_log("anew-%d.log" % held_open)
                self.tool("write", log, "old")
                follow = self.spawn("show", "--follow", "--json", "--interval", "20", log,
                                    stdout=subprocess.PIPE)
                self.pending = b""
                self.read_until(follow, "old", [])
                with contextlib.ExitStack() as held:
                    if held_open:
                        held.enter_context(open(log, "rb"))
                    os.unlink(log)
                    self.tool("create", log)
                    self.tool("write", log, "new")
                    objects = self.read_until(follow, "new", [])
                self.stop_ship(follow, signal.SIGINT)
                follow.stdout.close()
                self.assertEqual(objects[0]["type"], "loss")
                self.assertEqual(objects[0]["cause"], "made-anew")
                self.assertEqual(objects[1]["text"], "new")


class BadInvocations(Fixture):
    def test_bad_targets_and_options_exit_2(self):
        log = self.make_log()
        for args in (["ftp://x:1"], ["tcp://nohost"], ["tcp://h:0"], ["relp://h:70000"],
                     ["unix:"], ["--facility", "nope", "-"], ["--severity", "9", "-"],
                     ["--interval", "0", "-"], []):
            with self.subTest(args=args):
                done = self.tool("ship", log, *args, status=2)
                self.assertIn(b"rimla ship", done.stderr)
        self.assertIn(b"--state", self.tool("ship", "--help").stdout)

    def test_settings_file(self):
        log = self.make_log()
        self.tool("write", log, "one")
        conf = os.path.join(self.dir, "ship.conf")

        def settings(text):
            with open(conf, "w") as f:
                f.write(text)
        # Refused before anything is read: the file, its line and why.
        for text, words in (
                ("log = %s\ntarget\n" % log, b"ship.conf:2: 'target' is no 'NAME = VALUE'"),
                ("# c\n\nlog = %s\ntarget = -\nbatchsize = 5\n" % log,
                 b"ship.conf:5: unknown setting 'batchsize'"),
                ("target = -\ntarget = -\n", b"ship.conf:2: target is given twice"),
                ("log =\n", b"ship.conf:1: log needs a value"),
                ("config = other\n", b"ship.conf:1: unknown setting 'config'"),
                ("log = %s\n" % log, b"ship needs LOG and TARGET (or log and target in"),
                ("log = %s\ntarget = -\nwindow = 0\n" % log, b"--window must be from 1"),
                ("log = %s\ntarget = ftp://x:1\n" % log, b"unknown scheme 'ftp'")):
            with self.subTest(text=text):
                settings(text)
                self.assertIn(words, self.tool("ship", "--config", conf, status=2).stderr)
        self.assertIn(b"no-such.conf", self.tool("ship", "--config", self.dir + "/no-such.conf",
                                                 status=2).stderr)
        # Taken: the log, the target and an option from the file (spaces and
        # CRLF lines as an editor leaves them); the command line's state.
        state = os.path.join(self.dir, "s.state")
        settings("\r\n  # shipped by the service\r\n log=%s \r\ntarget = -\r\ninterval = 20\r\n" % log)
        ship = self.spawn("ship", "--config", conf, "--state", state, stdout=subprocess.PIPE)
        self.assertEqual(json.loads(ship.stdout.readline())["text"], "one")
        self.stop_ship(ship)
        ship.stdout.close()
        self.assertTrue(wait_for(lambda: os.path.exists(state), 5))
        # The command line wins over the file.
        other = self.make_log("other.log")
        self.tool("write", other, "two")
        ship = self.spawn("ship", "--config", conf, other, "-", stdout=subprocess.PIPE)
        self.assertEqual(json.loads(ship.stdout.readline())["text"], "two")
        self.stop_ship(ship)
        ship.stdout.close()


class Reading(Fixture):
    """The JSON lines and show --follow, under the code page of the run."""

    def samples(self):
        if CODEPAGE == 932:
            return [("\u65e5\u672c\u8a9e\u306e\u8a18\u9332".encode("cp932"), "\u65e5\u672c\u8a9e\u306e\u8a18\u9332", 0)]
        # 0x81 has no character in code page 1252: replaced, and said so.
        return [(b"caf\xe9 \x80", "caf\u00e9 \u20ac", 0), (b"bad \x81 byte", "bad \ufffd byte", 1)]

    def test_json_lines_parse_back(self):
        log = self.make_log()
        for raw, _, _ in self.samples():
            self.tool("write", log, "-", stdin=raw + b"\n")
        self.tool("write", log, "x" * 100)
        lines = self.tool("show", "--json", log).stdout.decode("utf-8").splitlines()
        objects = [json.loads(l) for l in lines]
        for obj, (_, text, replaced) in zip(objects, self.samples()):
            self.assertEqual(obj["type"], "record")
            self.assertEqual(obj["text"], text)
            self.assertEqual(obj["replaced"], replaced)
            self.assertEqual(obj["log"], log)
            self.assertRegex(obj["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
            self.assertEqual(obj["time"][5:10].replace("-", "/"), obj["stamp"][:5])
        self.assertEqual(objects[-1]["text"], "x" * 100)
        self.assertEqual(objects[-1]["slots"], 2)

    def test_ship_to_standard_output_is_the_same_json(self):
        log = self.make_log()
        raw, text, _ = self.samples()[0]
        self.tool("write", log, "-", stdin=raw + b"\n")
        ship = self.spawn("ship", log, "-", stdout=subprocess.PIPE)
        line = ship.stdout.readline()
        self.stop_ship(ship)
        self.assertEqual(json.loads(line)["text"], text)

    def read_objects_until(self, follow, last_text, seconds=30):
        """The JSON objects the follower prints, up to one whose text is last_text.

        Reads the pipe itself (a buffered reader would take several lines at
        once, and select would then wait for output already read)."""
        objects = []
        deadline = time.monotonic() + seconds
        fd = follow.stdout.fileno()
        while not objects or objects[-1].get("text") != last_text:
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                objects.append(json.loads(line))
                continue
            ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
            self.assertTrue(ready, "no %r from show --follow; got %r" % (last_text, objects))
            more = os.read(fd, 65536)
            self.assertTrue(more, "show --follow ended before %r; got %r" % (last_text, objects))
            self.pending += more
        return objects

    def test_follow_prints_what_is_still_in_the_ring_once_and_reports_the_loss(self):
        # Each step waits for what the follower printed, not for a time, so
        # that a slow machine changes nothing: r0 is seen, then six records
        # go into five slots at once (r1 is lost, and only r1), then three.
        log = self.make_log("f.log", "Max=5")
        self.tool("write", log, "r0")
        follow = self.spawn("show", "--follow", "--json", "--interval", "50", log,
                            stdout=subprocess.PIPE)
        self.pending = b""
        objects = self.read_objects_until(follow, "r0")
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(1, 7)))
        objects += self.read_objects_until(follow, "r6")
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(7, 10)))
        objects += self.read_objects_until(follow, "r9")
        self.stop_ship(follow, signal.SIGINT)
        rest = self.pending + follow.stdout.read()
        objects += [json.loads(l) for l in rest.decode("utf-8").splitlines()]
        follow.stdout.close()
        self.assertEqual(objects[0]["text"], "r0")
        self.assertEqual(objects[1]["type"], "loss")
        self.assertEqual(objects[1]["cause"], "overwritten")
        self.assertNotIn("text", objects[1])
        self.assertEqual(objects[1]["records_at_least"], 1)
        self.assertEqual([o["text"] for o in objects[2:]], ["r%d" % n for n in range(2, 10)])

if __name__ == "__main__":
    unittest.main()
