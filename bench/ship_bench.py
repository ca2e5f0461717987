"""Shipping figures: records per second delivered over RELP to a local
rsyslogd, and the highest rate of one writer on a ring of 1,000 slots at
which `rimla ship` loses nothing.  Run with RIMLA_TOOL naming the tool:
  RIMLA_TOOL=build/native/tools/rimla python3 bench/ship_bench.py
The receiver is the shipping tests' own rsyslogd (tests/ship)."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "ship"))
import test_ship as t  # noqa: E402

TOOL = os.environ["RIMLA_TOOL"]


def paced_writer(log, count, rate):
    """Writes `count` records at `rate` a second; rate None: as fast as the
    writer goes, all of them handed over at once."""
    child = subprocess.Popen([TOOL, "write", log, "-"], stdin=subprocess.PIPE)
    start = time.monotonic()
    if rate is None:
        child.communicate(b"".join(b"w0 %d\n" % k for k in range(count)))
        return count / (time.monotonic() - start)
    burst = max(1, rate // 200)
    for n in range(0, count, burst):
        child.stdin.write(b"".join(b"w0 %d\n" % k for k in range(n, min(n + burst, count))))
        child.stdin.flush()
        delay = start + (n + burst) / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    child.stdin.close()
    child.wait()
    return count / (time.monotonic() - start)


def main():
    with tempfile.TemporaryDirectory() as folder:
        server = t.Rsyslogd(folder)
        server.start()
        try:
            log = os.path.join(folder, "bulk.log")
            subprocess.run([TOOL, "create", log, "Max=20000"], check=True)
            subprocess.run([TOOL, "write", log, "-"], check=True,
                           input=b"".join(b"w0 %d\n" % n for n in range(20000)))
            start = time.monotonic()
            ship = subprocess.Popen([TOOL, "ship", "--interval", "5", log,
                                     "relp://127.0.0.1:%d" % server.relp])
            t.wait_for(lambda: len(t.messages(server.lines(), "bulk")) >= 20000, 120, 0.01)
            took = time.monotonic() - start
            ship.terminate()
            ship.wait()
            print("RELP, 20000 records already in the ring: %.0f records/s" % (20000 / took))
            for rate in (2000, 10000, 20000, 40000, 70000, None):
                name = "rate%d" % (rate or 0)
                log = os.path.join(folder, name + ".log")
                subprocess.run([TOOL, "create", log, "Max=1000"], check=True)
                ship = subprocess.Popen([TOOL, "ship", "--interval", "5", log,
                                         "relp://127.0.0.1:%d" % server.relp],
                                        stderr=subprocess.PIPE)
                count = (rate or 100000) * 3
                achieved = paced_writer(log, count, rate)
                t.wait_for(lambda: any(m.endswith("w0 %d" % (count - 1))
                                       for m in t.messages(server.lines(), name)), 30, 0.05)
                ship.terminate()
                _, err = ship.communicate()
                got = len(set(t.messages(server.lines(), name)))
                lost = b"overwritten" in err
                print("one writer at %s records/s (achieved %6.0f), ring 1000: %d of %d, %s"
                      % ("%6d" % rate if rate else "  full", achieved, got, count,
                         "LOSS" if lost or got < count else "nothing lost"))
        finally:
            server.stop()


def windows_rows():
    """rimla.exe ship under Wine beside the Linux tool, 20,000 records already
    in a ring, to one rsyslogd (no goal: Wine's figure says little of
    Windows).  rimla.exe's tcp:// takes one connection a batch (a window's
    worth) and waits for the receiver's close; the smaller window shows
    what a connection costs.  Needs RIMLA_WINDOWS_TOOL (rimla.exe) and
    RIMLA_TOOL_RUNNER (the build's wine-run)."""
    exe, runner = os.environ.get("RIMLA_WINDOWS_TOOL"), os.environ.get("RIMLA_TOOL_RUNNER")
    if not exe or not runner:
        print("rimla.exe rows skipped: set RIMLA_WINDOWS_TOOL and RIMLA_TOOL_RUNNER")
        return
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
                subprocess.run([TOOL, "create", log, "Max=20000"], check=True)
                subprocess.run([TOOL, "write", log, "-"], check=True,
                               input=b"".join(b"w0 %d\n" % k for k in range(20000)))
                port = server.tcp if scheme == "tcp" else server.relp
                start = time.monotonic()
                ship = subprocess.Popen(command + ["ship", "--interval", "5", *options, log,
                                                   "%s://127.0.0.1:%d" % (scheme, port)])
                t.wait_for(lambda: len(t.messages(server.lines(), name)) >= 20000, 300, 0.01)
                took = time.monotonic() - start
                got = len(t.messages(server.lines(), name))
                ship.send_signal(2)
                ship.wait()
                print("%-44s %6.0f records/s (%d of 20000, start included)"
                      % (title + ":", got / took, got))
        finally:
            server.stop()


if __name__ == "__main__":
    main()
    windows_rows()
