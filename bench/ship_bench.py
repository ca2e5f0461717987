"""Shipping figures: records per second delivered over RELP to a local
rsyslogd, and the highest rate of one writer on a ring of 1,000 slots at
which `rimla ship` loses nothing.  Run with RIMLA_TOOL naming the tool:
  RIMLA_TOOL=build/native/tools/rimla python3 bench/ship_bench.py [tls]
The receiver is the shipping tests' own rsyslogd (tests/ship)."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "ship"))
import test_ship as t  # noqa: E402
import test_tls  # noqa: E402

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


def tls_figures():
    """relp+tls:// and tls:// beside relp:// and tcp:// in clear, the same
    shipper into the same rsyslogd, 20,000 records already in the ring;
    the better of two runs each, taken in turn."""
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
        best = {}
        try:
            for run in range(2):
                for scheme, (target, args) in targets.items():
                    name = "t%d%s" % (run, scheme.replace("+", ""))
                    log = os.path.join(folder, name + ".log")
                    subprocess.run([TOOL, "create", log, "Max=20000"], check=True)
                    subprocess.run([TOOL, "write", log, "-"], check=True,
                                   input=b"".join(b"w0 %d\n" % n for n in range(20000)))
                    start = time.monotonic()
                    ship = subprocess.Popen([TOOL, "ship", "--interval", "5", *args, log, target])
                    t.wait_for(lambda: len(t.messages(server.lines(), name)) >= 20000, 120, 0.01)
                    rate = 20000 / (time.monotonic() - start)
                    ship.terminate()
                    ship.wait()
                    best[scheme] = max(best.get(scheme, 0), rate)
        finally:
            server.stop()
        for secure, clear in (("relp+tls", "relp"), ("tls", "tcp")):
            print("%-8s %6.0f records/s, %-4s in clear %6.0f records/s: %.2fx (goal 0.7x)"
                  % (secure, best[secure], clear, best[clear], best[secure] / best[clear]))


if __name__ == "__main__":
    if sys.argv[1:] == ["tls"]:
        tls_figures()
    else:
        main()
        tls_figures()
