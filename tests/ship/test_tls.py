"""rimla ship over TLS against a real rsyslogd: relp+tls:// into imrelp with
tls="on", tls:// into imtcp with the gtls stream driver.

The test makes its own certificates with the openssl command: two
authorities, a server certificate for 127.0.0.1 and localhost, one for
another name, an expired one, and a client certificate (EC, and RSA for
rimla.exe, whose Schannel client keys are RSA only).  One rsyslogd listens
with each of them on ports of its own.  Under Wine (RIMLA_TOOL_RUNNER) the
shipper is rimla.exe and TLS is Wine's Schannel.
"""

import datetime
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

import test_ship as t

OPENSSL = shutil.which("openssl")
GTLS = any(os.path.exists(os.path.join(d, "lmnsd_gtls.so"))
           for d in ("/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/rsyslog", "/usr/lib64/rsyslog",
                     "/usr/lib/i386-linux-gnu/rsyslog", "/usr/lib/aarch64-linux-gnu/rsyslog"))

CA_CONF = """[ca]
default_ca = this
[this]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


class Certificates:
    """Every file the test's TLS needs, under `folder`."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.authority("ca")
        self.authority("otherca")
        with open(self.path("ca.cnf"), "w") as f:
            f.write(CA_CONF)
        open(self.path("index.txt"), "w").close()
        with open(self.path("serial"), "w") as f:
            f.write("01\n")
        now = datetime.datetime.now(datetime.timezone.utc)
        day = datetime.timedelta(days=1)
        self.sign("server", "localhost", "IP:127.0.0.1,DNS:localhost", now - day, now + 30 * day)
        self.sign("other", "elsewhere.example", "DNS:elsewhere.example", now - day, now + 30 * day)
        self.sign("expired", "localhost", "IP:127.0.0.1,DNS:localhost", now - 60 * day, now - 30 * day)
        self.sign("client", "rimla-client", "DNS:rimla-client", now - day, now + 30 * day)
        self.sign("client-rsa", "rimla-client", "DNS:rimla-client", now - day, now + 30 * day,
                  key=["-newkey", "rsa:2048", "-nodes", "-keyout", "client-rsa.key"])

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, *args):
        done = subprocess.run([OPENSSL, *args], cwd=self.folder, capture_output=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError("openssl %s: %s" % (args[0], done.stderr.decode("latin-1")))

    def key_args(self, name):
        return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", name + ".key"]

    def authority(self, name):
        # Under Wine the authorities sign with RSA: Wine 8.0's chain engine
        # now and then takes a good ECDSA signature of a certificate for a
        # bad one (CERT_TRUST_IS_NOT_SIGNATURE_VALID).
        key = (["-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key"] if t.RUNNER
               else self.key_args(name))
        self.run("req", "-x509", *key, "-out", name + ".pem", "-days", "30",
                 "-subj", "/CN=rimla test " + name, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=keyCertSign,cRLSign")

    def sign(self, name, cn, names, start, end, key=None):
        self.run("req", *(key or self.key_args(name)), "-out", name + ".csr", "-subj", "/CN=" + cn)
        with open(self.path(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n" % names)
        stamp = "%Y%m%d%H%M%SZ"
        # openssl ca, not x509 -req: only it sets both dates (the expired one).
        self.run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                 "-in", name + ".csr", "-out", name + ".pem", "-notext", "-extfile", name + ".ext",
                 "-startdate", start.strftime(stamp), "-enddate", end.strftime(stamp))


# One plain input of each kind (the clear-text figures of the benchmark),
# and the TLS inputs the cases name.  imrelp with certificates asks the
# client for one of its own whatever tls.authMode says.
TLS_CONFIG = """
global(workDirectory="{work}" defaultNetstreamDriverCAFile="{c}/ca.pem")
main_queue(queue.type="Direct")
module(load="imrelp")
module(load="imtcp")
template(name="line" type="string" string="%app-name% %msgid% %structured-data% %msg%\\n")
ruleset(name="received" queue.type="Direct") {{
  action(type="omfile" file="{out}" template="line" asyncWriting="off" flushOnTXEnd="on")
}}
input(type="imrelp" address="127.0.0.1" port="{relp}" ruleset="received")
input(type="imtcp" address="127.0.0.1" port="{tcp}" ruleset="received")
{tls}
"""

RELP_INPUT = ('input(type="imrelp" address="127.0.0.1" port="{port}" ruleset="received" tls="on" '
              'tls.caCert="{c}/ca.pem" tls.myCert="{c}/{cert}.pem" tls.myPrivKey="{c}/{cert}.key" '
              'tls.authMode="name" tls.permittedPeer=["rimla-client"])')
TCP_INPUT = ('input(type="imtcp" address="127.0.0.1" port="{port}" ruleset="received" '
             'streamDriver.name="gtls" streamDriver.mode="1" streamDriver.authMode="{auth}" {peers} '
             'streamDriver.CAFile="{c}/ca.pem" streamDriver.CertFile="{c}/{cert}.pem" '
             'streamDriver.KeyFile="{c}/{cert}.key")')

# name: (scheme, server certificate, client certificate asked for)
INPUTS = {
    "relp": ("relp+tls", "server", True),
    "relp_other": ("relp+tls", "other", True),
    "relp_expired": ("relp+tls", "expired", True),
    "tls": ("tls", "server", False),
    "tls_mutual": ("tls", "server", True),
    "tls_other": ("tls", "other", False),
    "tls_expired": ("tls", "expired", False),
}


class TlsRsyslogd(t.Rsyslogd):
    def __init__(self, folder, certs):
        super().__init__(folder)
        ports = t.free_ports(len(INPUTS))
        self.port = dict(zip(INPUTS, ports))
        inputs = []
        for name, (scheme, cert, mutual) in INPUTS.items():
            if scheme == "relp+tls":
                inputs.append(RELP_INPUT.format(port=self.port[name], c=certs.folder, cert=cert))
            else:
                inputs.append(TCP_INPUT.format(
                    port=self.port[name], c=certs.folder, cert=cert,
                    auth="x509/name" if mutual else "anon",
                    peers='permittedPeer=["rimla-client"]' if mutual else ""))
        with open(self.conf, "w") as f:
            f.write(TLS_CONFIG.format(work=os.path.join(folder, "work"), c=certs.folder,
                                      out=self.out, relp=self.relp, tcp=self.tcp,
                                      tls="\n".join(inputs)))


class Relay:
    """Forwards 127.0.0.1:port to the receiver's port of the moment and keeps
    every byte the shipper sent.  cut() drops the connections open now."""

    def __init__(self, target):
        self.target = target
        self.sent = bytearray()
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.open = []
        self.done = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.done:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target), timeout=5)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            threading.Thread(target=self.pipe, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self.pipe, args=(server, client, False), daemon=True).start()

    def pipe(self, source, sink, record):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if record:
                    with self.lock:
                        self.sent += data
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.open = []

    def close(self):
        self.done = True
        self.listener.close()
        self.cut()


class OverTls(t.Fixture):
    def setUp(self):
        super().setUp()
        if not os.path.exists(t.RSYSLOGD) or not GTLS:
            self.skipTest("rsyslogd or its TLS driver is missing (apt-get install rsyslog "
                          "rsyslog-relp rsyslog-gnutls)")
        if OPENSSL is None:
            self.skipTest("the openssl command is missing (apt-get install openssl)")
        self.certs = Certificates(os.path.join(self.dir, "certs"))
        self.server = TlsRsyslogd(self.dir, self.certs)
        self.server.start()
        self.addCleanup(self.server.stop)

    # rimla.exe's client certificate is the RSA one.
    CLIENT = "client-rsa" if t.RUNNER else "client"

    def args(self, client=True, ca="ca"):
        args = ["--interval", "5", "--tls-ca", self.certs.path(ca + ".pem")]
        if client:
            args += ["--tls-cert", self.certs.path(self.CLIENT + ".pem"),
                     "--tls-key", self.certs.path(self.CLIENT + ".key")]
        return args

    def target(self, name, port=None):
        return "%s://127.0.0.1:%d" % (INPUTS[name][0], port or self.server.port[name])

    def stopped(self, ship):
        """Stops `ship` (exit 0 asserted) and returns what it said."""
        self.stop_ship(ship)
        with ship.stderr:
            return ship.stderr.read().decode("latin-1")

    def log_with(self, name, count):
        log = self.make_log(name + ".log")
        self.tool("write", log, "-", stdin=b"".join(b"%s secret %d\n" % (name.encode(), n)
                                                    for n in range(count)))
        return log

    def received(self, app):
        return t.messages(self.server.lines(), app)

    def wait_received(self, app, count, seconds=30):
        ok = t.wait_for(lambda: len(self.received(app)) >= count, seconds, 0.05)
        self.assertTrue(ok, "received %d of %d; rsyslogd: %s"
                        % (len(self.received(app)), count, self.server.errors()))

    def test_records_arrive_exactly_once_over_both(self):
        for name in ("relp", "tls"):
            with self.subTest(name=name):
                log = self.log_with(name, 500)
                ship = self.spawn("ship", *self.args(client=INPUTS[name][2]), log,
                                  self.target(name), stderr=subprocess.PIPE)
                self.wait_received(name, 500)
                self.assertEqual(self.stopped(ship), "")
                self.assertEqual(self.received(name), ["%s secret %d" % (name, n) for n in range(500)])

    def test_refused_certificates_stop_the_shipper_before_anything_is_sent(self):
        cases = [  # input, --tls-ca, --tls-peer-name, what the refusal says
            ("%s", "otherca", None, "is not signed by an authority of"),
            ("%s_other", "ca", None, "names another host than '127.0.0.1'"),
            ("%s", "ca", "elsewhere.example", "names another host than 'elsewhere.example'"),
            ("%s_expired", "ca", None, "has expired"),
        ]
        for scheme in ("relp", "tls"):
            for pattern, ca, peer, said in cases:
                name = pattern % scheme
                with self.subTest(input=name, ca=ca, peer=peer):
                    app = "%s_%s_%s" % (name, ca, peer or "host")
                    log = self.log_with(app.replace(".", "_"), 3)
                    args = self.args(ca=ca) + (["--tls-peer-name", peer] if peer else [])
                    done = self.tool("ship", *args, log, self.target(name), status=1)
                    err = done.stderr.decode("latin-1")
                    self.assertIn("refused the TLS certificate of 127.0.0.1:%d: "
                                  % self.server.port[name], err)
                    self.assertIn(said, err)
        # Nothing from any of them reached the receiver.
        self.assertEqual(self.server.lines(), [])

    def test_mutual_authentication_with_and_without_the_client_certificate(self):
        key = self.certs.path(self.CLIENT + ".key")
        loose = self.certs.path("loose.key")
        shutil.copy(key, loose)
        os.chmod(loose, 0o644)
        keys = [(True, key), (True, loose), (False, None)]
        if t.RUNNER:
            # rimla.exe reads PKCS #1 ("RSA PRIVATE KEY") as well as PKCS #8.
            pkcs1 = self.certs.path("pkcs1.key")
            self.certs.run("rsa", "-in", key, "-traditional", "-out", pkcs1)
            keys.append((True, pkcs1))
        for name in ("relp", "tls_mutual"):
            for client, key_file in keys:
                app = "%s_%s" % (name, "none" if not client else os.path.basename(key_file)[:-4])
                with self.subTest(input=name, client=app):
                    log = self.log_with(app, 5)
                    args = self.args(client=False)
                    if client:
                        args += ["--tls-cert", self.certs.path(self.CLIENT + ".pem"), "--tls-key", key_file]
                    ship = self.spawn("ship", *args, "--retry-max", "100", log, self.target(name),
                                      stderr=subprocess.PIPE)
                    if client:
                        self.wait_received(app, 5)
                    else:
                        # The receiver ends the session it did not authenticate;
                        # the shipper goes on trying and sends nothing.
                        time.sleep(1.5)
                        self.assertIsNone(ship.poll())
                    err = self.stopped(ship)
                    # (Windows keeps who may read a file in its ACL: no
                    # warning from rimla.exe.)
                    self.assertEqual("can be read by others" in err, key_file == loose and not t.RUNNER, err)
                    self.assertEqual(len(self.received(app)), 5 if client else 0)
                    if not client:
                        self.assertIn("retrying", err)

    def test_the_wire_carries_no_record_text_and_a_refused_reconnect_is_retried(self):
        # Through a relay that keeps what the shipper sent: in clear over
        # tcp:// the text is there (the relay sees it), over tls:// not.
        for scheme, port in (("tcp", self.server.tcp), ("tls", self.server.port["tls"])):
            with self.subTest(scheme=scheme):
                relay = Relay(port)
                self.addCleanup(relay.close)
                app = "wire" + scheme
                log = self.log_with(app, 50)
                args = self.args(client=False)[:2] if scheme == "tcp" else self.args(client=False)
                ship = self.spawn("ship", "--retry-max", "100", *args, log,
                                  "%s://127.0.0.1:%d" % (scheme, relay.port), stderr=subprocess.PIPE)
                self.wait_received(app, 50)
                if scheme == "tls":
                    # A receiver that turns up later with a certificate that
                    # does not verify is refused and retried, never sent to.
                    relay.target = self.server.port["tls_expired"]
                    relay.cut()
                    self.tool("write", log, "after the cut")
                    time.sleep(1)
                    self.assertIsNone(ship.poll())
                    self.assertEqual(len(self.received(app)), 50)
                    relay.target = self.server.port["tls"]
                    self.wait_received(app, 51)
                err = self.stopped(ship)
                with relay.lock:
                    wire = bytes(relay.sent)
                self.assertEqual(b"%s secret 7" % app.encode() in wire, scheme == "tcp")
                self.assertEqual(b"rimla@32473" in wire, scheme == "tcp")
                if scheme == "tls":
                    self.assertIn("refused the TLS certificate of 127.0.0.1:%d: it has expired; retrying"
                                  % relay.port, err)
                    self.assertIn("delivering again", err)
                self.assertEqual(self.received(app)[:50], ["%s secret %d" % (app, n) for n in range(50)])

    def test_a_client_key_that_cannot_serve_is_refused_before_anything_is_sent(self):
        # The key of another certificate; on Windows an EC key too.
        cases = [("client.pem", "server.key", "is not the key of")] if not t.RUNNER else [
            ("client-rsa.pem", "client.key", "rimla.exe takes RSA keys only"),
        ]
        if t.RUNNER:
            self.certs.run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                           "-out", "other-rsa.key")
            cases.append(("client-rsa.pem", "other-rsa.key", "is not the key of"))
        for cert, key, said in cases:
            with self.subTest(cert=cert, key=key):
                log = self.log_with("badkey_" + key.replace(".", "_").replace("-", "_"), 1)
                args = self.args(client=False) + ["--tls-cert", self.certs.path(cert),
                                                  "--tls-key", self.certs.path(key)]
                done = self.tool("ship", *args, log, self.target("relp"), status=1)
                err = done.stderr.decode("latin-1")
                self.assertIn("--tls-key", err)
                self.assertIn(said, err)
        self.assertEqual(self.server.lines(), [])

    def test_tls_options_need_a_tls_target(self):
        log = self.log_with("options", 1)
        for args in (["--tls-ca", "x", log, "tcp://127.0.0.1:1"],
                     ["--tls-peer-name", "x", log, "relp://127.0.0.1:1"],
                     ["--tls-cert", "c", log, "tls://127.0.0.1:1"],
                     ["--tls-key", "k", log, "relp+tls://127.0.0.1:1"]):
            with self.subTest(args=args):
                self.tool("ship", *args, status=2)
        done = self.tool("ship", "--tls-ca", os.path.join(self.dir, "missing.pem"), log,
                         "tls://127.0.0.1:%d" % self.server.port["tls"], status=1)
        self.assertIn(b"--tls-ca", done.stderr)


if __name__ == "__main__":
    unittest.main()
