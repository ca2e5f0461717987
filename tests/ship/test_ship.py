"""rimla show and rimla ship as a user runs them, against a real rsyslogd.

Every test that needs a receiver starts its own rsyslogd (imrelp, imtcp and
imudp on 127.0.0.1, free ports, a configuration and a work folder of its
own under a temporary folder) and stops it whatever happens.  Every wait is
bounded in time.
"""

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
        server = self.receiver()
        log = self.make_log("figures.log", "Max=20", "Time=0")
        self.tool("write", log, "-", stdin=b"".join(b"r%d\n" % n for n in range(1, 31)))
        err_path = os.path.join(self.dir, "figures.err")
        with open(err_path, "wb") as err:
            # SIGUSR1 where there is one; else the line every second.
            every = ["--stats-every", "1"] if RUNNER else ["--stats-every", "3600"]
            ship = self.spawn("ship", *every, log, "tcp://127.0.0.1:%d" % server.tcp, stderr=err)
        self.wait_for_last(server, "figures", "r30")

        def said():
            with open(err_path, "rb") as f:
                return re.findall(rb"stats: (\d+) delivered, (\d+) lost \(at least\), (\d+) retried, "
                                  rb"(\d+) behind", f.read())
        # The ring keeps 20 of the 30; a first run starts at its oldest.
        wanted = (b"20", b"0", b"0", b"0")
        if not RUNNER:
            ship.send_signal(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: wanted in said(), 20), said())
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
