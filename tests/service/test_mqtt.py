"""conveyor-plcd as a Sparkplug B edge node, as a SCADA host sees it: a real
mosquitto broker started here on a loopback port (a password file, an ACL),
the service publishing to it, and an independent decoder, the reference
Sparkplug payload library from npm run by Node, reading every message
through mosquitto_sub. Commands go in through mosquitto_pub with payloads
that the same library encodes.

Every wait is bounded; timing is read from the metrics' timestamps, which
the service derives from the cycles' ticks.
"""
from __future__ import annotations

import json
import os
import pwd
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from ports import free_port
from test_service import LAMP_HALF_PERIOD_CYCLES, PLCD, Service, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
CODEC = os.path.join(HERE, "sparkplug", "spb.js")
NODE_DIR = os.environ.get("SPB_NODE_DIR", "")  # where npm ci installs the decoder
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
PERIOD_MS = 20
GROUP = "conveyor"
PLCD_PASSWORD = "conveyor-edge-7f3a"


def install_codec() -> str:
    """npm ci of the committed lock file into NODE_DIR (once)."""
    os.makedirs(NODE_DIR, exist_ok=True)
    modules = os.path.join(NODE_DIR, "node_modules")
    if not os.path.isdir(os.path.join(modules, "sparkplug-payload")):
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(HERE, "sparkplug", name), NODE_DIR)
        subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=NODE_DIR,
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
    return modules


class Certificates:
    """Made with openssl in `folder`: a CA, the broker's certificate for
    127.0.0.1 signed by it, a client certificate for the user plcd signed by
    it, a second CA that signed only a client certificate of the same name
    (a stranger), the client's key once more under a passphrase, and a file
    that is none of these."""

    def __init__(self, folder: str):
        d = folder

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        def signed(name: str, cn: str, ca: str, ext: str | None = None):
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                    f"/CN={cn}", "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr")
            extra = ["-extfile", ext] if ext else []
            openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{ca}.pem", "-CAkey", f"{d}/{ca}.key",
                    "-CAcreateserial", "-days", "2", *extra, "-out", f"{d}/{name}.pem")

        for name in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                    "2", "-subj", f"/CN=plcd {name}", "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.pem")
        with open(f"{d}/server.ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        signed("server", "127.0.0.1", "ca", f"{d}/server.ext")
        signed("client", "plcd", "ca")
        signed("stranger", "plcd", "other-ca")
        openssl("pkey", "-in", f"{d}/client.key", "-aes256", "-passout", "pass:not-given", "-out",
                f"{d}/client-locked.key")
        with open(f"{d}/garbage.txt", "w") as f:
            f.write("neither a certificate nor a key\n")
        self.ca, self.other_ca = f"{d}/ca.pem", f"{d}/other-ca.pem"
        self.other_ca_key = f"{d}/other-ca.key"
        self.server, self.server_key = f"{d}/server.pem", f"{d}/server.key"
        self.client, self.client_key = f"{d}/client.pem", f"{d}/client.key"
        self.stranger, self.stranger_key = f"{d}/stranger.pem", f"{d}/stranger.key"
        self.locked_key, self.garbage = f"{d}/client-locked.key", f"{d}/garbage.txt"


class Broker:
    """mosquitto on 127.0.0.1 with a password file and an ACL: the user plcd
    may publish and read the Sparkplug namespace; anonymous clients (the
    suite's SCADA) read it and send commands. With tls, two TLS listeners
    as well: one that any client may use, and one that takes only clients
    with a certificate from its CA (the certificate's name is the user)."""

    def __init__(self, password: str = PLCD_PASSWORD, tls: bool = False, log_every_message: bool = True):
        self.dir = tempfile.TemporaryDirectory(prefix="mosq-")
        self.proc = None
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.mtls_port = free_port() if tls else None
        self.log = os.path.join(self.dir.name, "mosquitto.log")
        self.passwords = os.path.join(self.dir.name, "passwords")
        self.set_password(password)
        with open(os.path.join(self.dir.name, "acl"), "w") as f:
            f.write("topic read spBv1.0/#\n"
                    "topic write spBv1.0/+/NCMD/#\n"
                    "topic write spBv1.0/+/DCMD/#\n"
                    "topic write probe/#\n"
                    "topic read probe/#\n"
                    "user plcd\n"
                    "topic readwrite spBv1.0/#\n")
        self.conf = os.path.join(self.dir.name, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\n"
                    "allow_anonymous true\n"
                    f"password_file {self.passwords}\n"
                    f"acl_file {os.path.join(self.dir.name, 'acl')}\n"
                    f"log_dest file {self.log}\n"
                    # Every message logged (debug) for the suite; without it
                    # the broker's own default: errors to information.
                    f"{'log_type all' if log_every_message else ''}\n"
                    # As root mosquitto would become the user mosquitto,
                    # who cannot read this folder.
                    f"user {pwd.getpwuid(os.getuid()).pw_name}\n")
            if tls:
                self.certs = Certificates(self.dir.name)
                self.ca, self.other_ca = self.certs.ca, self.certs.other_ca
                files = f"cafile {self.ca}\ncertfile {self.certs.server}\nkeyfile {self.certs.server_key}\n"
                f.write(f"listener {self.tls_port} 127.0.0.1\n{files}"
                        f"listener {self.mtls_port} 127.0.0.1\n{files}"
                        "require_certificate true\nuse_identity_as_username true\n")
        self.start()

    def failed_connections(self, port: int) -> int:
        """Connections the broker accepted on port that never became a
        client (a TLS handshake that failed), from its log. Counted from
        the accepts, which the broker always logs: what it logs of the
        failure itself depends on which side closed first."""
        try:
            with open(self.log, errors="replace") as f:
                lines = f.readlines()
        except OSError:
            return 0
        accepted = [m.group(1) for m in (re.search(r"New connection from (\S+) on port (\d+)\.", line)
                                         for line in lines) if m and int(m.group(2)) == port]
        clients = {m.group(1) for m in (re.search(r"New client connected from (\S+) as ", line)
                                        for line in lines) if m}
        return sum(1 for peer in accepted if peer not in clients)

    def set_password(self, password: str):
        """Writes the user's password, hashed by mosquitto_passwd -U (the
        clear text never on a command line); a running broker rereads it on
        SIGHUP."""
        plain = self.passwords + ".new"
        with open(plain, "w") as f:
            f.write(f"plcd:{password}\n")
        subprocess.run(["mosquitto_passwd", "-U", plain], check=True, timeout=30)
        os.replace(plain, self.passwords)
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGHUP)

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accepting():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        if not wait_for(accepting, 10, 0.05):
            self.stop()
            raise AssertionError("mosquitto did not start")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def refusals(self) -> int:
        """Connections the broker refused for a wrong password, from its log."""
        try:
            with open(self.log, errors="replace") as f:
                return sum(1 for line in f if "not authorised" in line)
        except OSError:
            return 0

    def close(self):
        self.stop()
        self.dir.cleanup()


class Scada:
    """mosquitto_sub on spBv1.0/# and probe/#, its messages decoded by the
    npm library: a queue of (topic, payload) with payloads as the library
    gives them."""

    def __init__(self, broker: Broker, modules: str):
        self.broker = broker
        self.sub = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", "spBv1.0/#",
             "-t", "probe/#", "-F", "%t %x"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.decoder = subprocess.Popen(["node", CODEC, "decode"], stdin=self.sub.stdout, stdout=subprocess.PIPE,
                                        env={**os.environ, "NODE_PATH": modules}, text=True)
        self.sub.stdout.close()
        self.modules = modules
        self.messages: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self._wait_subscribed()
        except BaseException:
            self.close()
            raise

    def _wait_subscribed(self):
        """Subscribed once a probe comes back."""
        for attempt in range(50):
            self.publish_raw(f"probe/{attempt}", b"probe")
            try:
                while True:
                    topic, _ = self.messages.get(timeout=0.2)
                    if topic.startswith("probe/"):
                        return
            except queue.Empty:
                pass
        raise AssertionError("the subscriber did not get its probe")

    def _read(self):
        for line in self.decoder.stdout:
            record = json.loads(line)
            self.messages.put((record["topic"], record.get("payload")))

    def next(self, topic_re: str, timeout: float = 10.0, payload_test=None):
        """The first message after the ones taken so far whose topic matches
        (and whose payload passes payload_test); others are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no message on {topic_re} within {timeout} s")
            try:
                topic, payload = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if re.fullmatch(topic_re, topic) and (payload_test is None or payload_test(payload)):
                return topic, payload

    def publish_raw(self, topic: str, data: bytes):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q", "1", "-t", topic,
                        "-s"], input=data, check=True, timeout=30)

    def command(self, topic: str, metrics: list[dict]):
        payload = {"timestamp": int(time.time() * 1000), "metrics": metrics}
        hexed = subprocess.run(["node", CODEC, "encode", json.dumps(payload)], check=True, capture_output=True,
                               text=True, env={**os.environ, "NODE_PATH": self.modules}, timeout=60).stdout
        self.publish_raw(topic, bytes.fromhex(hexed.strip()))

    def close(self):
        for p in (self.sub, self.decoder):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def metrics_by_name(payload) -> dict:
    return {m["name"]: m for m in payload["metrics"]}


def iec_datatype(iec_type: str) -> str:
    return {"BOOL": "Boolean", "SINT": "Int8", "INT": "Int16", "DINT": "Int32", "LINT": "Int64",
            "USINT": "UInt8", "UINT": "UInt16", "UDINT": "UInt32", "ULINT": "UInt64", "TIME": "Int64",
            "STRING": "String"}[iec_type]


@unittest.skipUnless(PLCD and os.path.exists(PLCD) and NODE_DIR, "PLCD and SPB_NODE_DIR are not set")
class MqttTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modules = install_codec()
        cls.broker = Broker()
        cls.addClassCleanup(cls.broker.close)
        cls.scada = Scada(cls.broker, cls.modules)
        cls.addClassCleanup(cls.scada.close)
        with open(os.environ["PLC_VARS_FILE"]) as f:
            cls.variables = json.load(f)["variables"]

    def setUp(self):
        self.secret_dir = tempfile.TemporaryDirectory(prefix="plcd-secret-")
        self.addCleanup(self.secret_dir.cleanup)
        self.password_file = os.path.join(self.secret_dir.name, "password")
        with open(os.open(self.password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(PLCD_PASSWORD + "\n")

    def service(self, node: str, *extra: str, broker: Broker | None = None, url: str | None = None,
                terminal: bool = False) -> Service:
        broker = broker or self.broker
        svc = Service("--mqtt", url or f"mqtt://127.0.0.1:{broker.port}", "--mqtt-node", node,
                      "--mqtt-user", "plcd", "--mqtt-password-file", self.password_file, *extra, terminal=terminal)
        # After it stopped: a sanitizer build reports there.
        self.addCleanup(lambda: self.assertFalse([line for line in svc.lines if "Sanitizer" in line],
                                                 "\n".join(svc.lines)))
        self.addCleanup(svc.close)
        return svc

    def births(self, node: str, scada: Scada | None = None):
        scada = scada or self.scada
        _, nbirth = scada.next(f"spBv1.0/{GROUP}/NBIRTH/{node}")
        _, dbirth = scada.next(f"spBv1.0/{GROUP}/DBIRTH/{node}/conveyor")
        return nbirth, dbirth

    def test_births_describe_every_variable_and_seq_runs_on_across_the_wrap(self):
        self.service("births")
        nbirth, dbirth = self.births("births")

        self.assertEqual(nbirth["seq"], 0)
        node = metrics_by_name(nbirth)
        self.assertEqual((node["bdSeq"]["type"], node["bdSeq"]["value"]), ("Int64", 0))
        self.assertEqual((node["Node Control/Rebirth"]["type"], node["Node Control/Rebirth"]["value"]),
                         ("Boolean", False))
        for figure in ("Scan/Cycles", "Scan/Missed Ticks", "Scan/Watchdog Episodes", "Scan/Lateness p99 us",
                       "Scan/Execution p99 us", "MQTT/Dropped Messages"):
            self.assertEqual(node[figure]["type"], "UInt64", figure)
        self.assertGreaterEqual(node["Scan/Cycles"]["value"], 1)

        self.assertEqual(dbirth["seq"], 1)
        device = metrics_by_name(dbirth)
        self.assertEqual(len(dbirth["metrics"]), len(self.variables))
        for var in self.variables:
            m = device[var["name"]]
            self.assertEqual(m["alias"], var["index"], var["name"])
            self.assertEqual(m["type"], iec_datatype(var["iec_type"]), var["name"])
            self.assertEqual(m["timestamp"], dbirth["timestamp"], var["name"])
        self.assertEqual(device["INPUT_05"]["value"], False)
        self.assertEqual(device["BLINK_TIMER.PT"]["value"], 1000)  # T#1s, in ms

        # The timer's elapsed time changes every cycle, so DDATA comes every
        # cycle: 300 node messages take seq past 255 and back through 0.
        aliases = {m["alias"] for m in dbirth["metrics"]}
        seq, last_ts, wrapped = 1, dbirth["timestamp"], False
        for _ in range(300):
            topic, p = self.scada.next(f"spBv1.0/{GROUP}/(NDATA/births|DDATA/births/conveyor)")
            self.assertEqual(p["seq"], (seq + 1) % 256, topic)
            seq = p["seq"]
            wrapped = wrapped or seq == 0
            if topic.startswith(f"spBv1.0/{GROUP}/DDATA"):
                stamps = {m["timestamp"] for m in p["metrics"]}
                self.assertEqual(stamps, {p["timestamp"]})
                self.assertGreater(p["timestamp"], last_ts)  # one message per cycle at most
                self.assertEqual((p["timestamp"] - dbirth["timestamp"]) % PERIOD_MS, 0)
                last_ts = p["timestamp"]
                self.assertTrue({m["alias"] for m in p["metrics"]} <= aliases)
        self.assertTrue(wrapped)

    def test_dcmd_forces_with_allow_writes_and_the_lamp_blinks_every_52_cycles(self):
        svc = self.service("writer", "--mqtt-allow-writes")
        self.births("writer")
        dcmd = f"spBv1.0/{GROUP}/DCMD/writer/conveyor"
        ddata = f"spBv1.0/{GROUP}/DDATA/writer/conveyor"

        # Drive 1 requested and inhibited: its lamp blinks.
        self.scada.command(dcmd, [{"name": "INPUT_05", "type": "Boolean", "value": True},
                                  {"name": "INPUT_01", "type": "Boolean", "value": True}])
        _, p = self.scada.next(ddata, payload_test=lambda p: any(m["alias"] in (1, 5) for m in p["metrics"]))
        changed = {m["alias"]: m["value"] for m in p["metrics"]}
        self.assertEqual((changed.get(1), changed.get(5)), (True, True))
        self.assertTrue(wait_for(lambda: any("audit: mqtt mqtt://127.0.0.1:" in line and "INPUT_05 := TRUE" in line
                                             for line in svc.lines), 5))

        stamps = []
        while len(stamps) < 4:
            _, p = self.scada.next(ddata, payload_test=lambda p: any(m["alias"] == 31 for m in p["metrics"]))
            stamps.append(p["timestamp"])
        for a, b in zip(stamps, stamps[1:]):
            self.assertIn((b - a) // PERIOD_MS, range(LAMP_HALF_PERIOD_CYCLES - 1, LAMP_HALF_PERIOD_CYCLES + 2))

        # A null metric releases; a bad write changes nothing and says why.
        self.scada.command(dcmd, [{"alias": 5, "type": "Boolean", "is_null": True, "value": None}])
        bad = [([{"name": "INPUT_01", "type": "Int8", "value": 2}], "INPUT_01"),
               ([{"name": "NO_SUCH", "type": "Boolean", "value": True}], "NO_SUCH"),
               ([{"name": "INPUT_02", "type": "Boolean", "value": True},
                 {"name": "INPUT_03", "type": "String", "value": "on"}], "INPUT_03")]
        for metrics, word in bad:
            self.scada.command(dcmd, metrics)
            self.assertTrue(wait_for(lambda: any("DCMD ignored, nothing changed" in line and word in line
                                                 for line in svc.lines), 10), word)
        self.scada.command(f"spBv1.0/{GROUP}/NCMD/writer", [{"name": "Node Control/Rebirth", "type": "Boolean",
                                                              "value": True}])
        _, dbirth = self.births("writer")
        device = metrics_by_name(dbirth)
        self.assertEqual([device[n]["value"] for n in ("INPUT_01", "INPUT_02", "INPUT_03")], [True, False, False])
        self.assertFalse(any("forced INPUT_02" in line for line in svc.lines))
        self.assertTrue(any("released INPUT_05" in line for line in svc.lines), "\n".join(svc.lines))

    def test_without_allow_writes_a_dcmd_changes_nothing_and_is_logged_once(self):
        svc = self.service("reader")
        nbirth, _ = self.births("reader")
        for _ in range(2):
            self.scada.command(f"spBv1.0/{GROUP}/DCMD/reader/conveyor",
                               [{"name": "INPUT_05", "type": "Boolean", "value": True}])
        self.scada.command(f"spBv1.0/{GROUP}/NCMD/reader", [{"name": "Node Control/Rebirth", "type": "Boolean",
                                                              "value": True}])
        reborn, dbirth = self.births("reader")
        self.assertEqual(reborn["seq"], 0)
        self.assertEqual(metrics_by_name(reborn)["bdSeq"]["value"], metrics_by_name(nbirth)["bdSeq"]["value"])
        self.assertEqual(dbirth["seq"], 1)
        self.assertFalse(metrics_by_name(dbirth)["INPUT_05"]["value"])
        refusals = [line for line in svc.lines if "DCMD write was refused" in line]
        self.assertEqual(len(refusals), 1, "\n".join(svc.lines))
        self.assertIn("--mqtt-allow-writes", refusals[0])
        self.assertFalse(any("audit:" in line for line in svc.lines))

    def test_ndeath_carries_the_births_bdseq_on_a_clean_stop_and_on_sigkill(self):
        for node, sig in (("stopped", signal.SIGTERM), ("killed", signal.SIGKILL)):
            with self.subTest(signal=sig.name):
                svc = self.service(node)
                nbirth, _ = self.births(node)
                svc.stop(sig)
                _, ndeath = self.scada.next(f"spBv1.0/{GROUP}/NDEATH/{node}")
                self.assertEqual(metrics_by_name(ndeath)["bdSeq"], metrics_by_name(nbirth)["bdSeq"])
                self.assertNotIn("seq", ndeath)

    def test_bdseq_goes_on_across_restarts_from_the_state_folder(self):
        state_dir = tempfile.TemporaryDirectory(prefix="plcd-bdseq-")
        self.addCleanup(state_dir.cleanup)
        state = os.path.join(state_dir.name, "state")
        kept = os.path.join(state, "mqtt-bdseq")

        def session(node: str):
            """One run of the service in the shared state folder: the bdSeq
            of its NBIRTH and of its NDEATH on a clean stop, and its log."""
            svc = self.service(node, "--state-dir", state)
            nbirth, _ = self.births(node)
            self.assertEqual(svc.stop(), 0)
            _, ndeath = self.scada.next(f"spBv1.0/{GROUP}/NDEATH/{node}")
            return metrics_by_name(nbirth)["bdSeq"]["value"], metrics_by_name(ndeath)["bdSeq"]["value"], svc.lines

        self.assertEqual(session("restarted")[:2], (0, 0))
        self.assertEqual(session("restarted")[:2], (1, 1))

        # What the file holds: the next run begins one after it; a file that
        # holds no bdSeq means 0 and one line. The file then holds the
        # session's bdSeq.
        cases = [("41\n", 41 + 1, False), ("254", 255, False), ("255\n", 0, False), ("", 0, True),
                 ("garbage\n", 0, True), ("256\n", 0, True), ("-1\n", 0, True), ("12 13\n", 0, True)]
        for n, (text, expected, complained) in enumerate(cases):
            with self.subTest(file=text):
                with open(kept, "w") as f:
                    f.write(text)
                born, died, lines = session(f"kept-{n}")
                self.assertEqual((born, died), (expected, expected))
                with open(kept) as f:
                    self.assertEqual(f.read(), f"{expected}\n")
                notes = [line for line in lines if "bdSeq file" in line]
                self.assertEqual(len(notes), 1 if complained else 0, "\n".join(lines))
                if complained:
                    self.assertRegex(notes[0], r"WARNING .*does not hold a bdSeq from 0 to 255; bdSeq starts at 0")
        self.assertNotIn("mqtt-bdseq.new", os.listdir(state))

    def test_wrong_password_is_logged_once_and_a_restarted_broker_gets_a_rebirth(self):
        broker = Broker(password="not-the-service-password")
        self.addCleanup(broker.close)
        scada = Scada(broker, self.modules)
        self.addCleanup(scada.close)
        svc = self.service("retrying", broker=broker)

        # Refused at least three times (0.5 s, 1 s, 2 s apart), one line said.
        self.assertTrue(wait_for(lambda: broker.refusals() >= 3, 30, 0.1))
        refused = [line for line in svc.lines if "refused the connection" in line]
        self.assertEqual(len(refused), 1, "\n".join(svc.lines))
        self.assertRegex(refused[0], r"WARNING .*mqtt: the broker mqtt://127\.0\.0\.1:\d+ refused the connection: "
                                     r".*; retrying")
        client = svc.client()
        self.addCleanup(client.close)
        before = client.cycles()
        self.assertTrue(wait_for(lambda: client.cycles() >= before + 10, 10, 0.05))

        broker.set_password(PLCD_PASSWORD)
        nbirth, _ = self.births("retrying", scada)
        self.assertEqual(metrics_by_name(nbirth)["bdSeq"]["value"], 0)

        # The broker goes away and comes back (refusing at first, so that the
        # suite's subscriber is in before the service is let in).
        broker.stop()
        scada.close()
        broker.set_password("not-the-service-password")
        broker.start()
        scada = Scada(broker, self.modules)
        self.addCleanup(scada.close)
        broker.set_password(PLCD_PASSWORD)
        nbirth, dbirth = self.births("retrying", scada)
        self.assertEqual((nbirth["seq"], metrics_by_name(nbirth)["bdSeq"]["value"]), (0, 1))
        self.assertEqual(dbirth["seq"], 1)
        self.assertTrue(svc.proc.poll() is None)

    def test_tls_broker_is_checked_against_the_ca_given(self):
        broker = Broker(tls=True)
        self.addCleanup(broker.close)
        scada = Scada(broker, self.modules)
        self.addCleanup(scada.close)
        url = f"mqtts://127.0.0.1:{broker.tls_port}"

        self.service("tls", "--mqtt-ca", broker.ca, broker=broker, url=url)
        nbirth, dbirth = self.births("tls", scada)
        self.assertEqual((nbirth["seq"], dbirth["seq"]), (0, 1))

        svc = self.service("untrusting", "--mqtt-ca", broker.other_ca, broker=broker, url=url)
        self.assertTrue(wait_for(lambda: broker.failed_connections(broker.tls_port) >= 3, 30, 0.1))
        failures = [line for line in svc.lines if "mqtt:" in line and "WARNING" in line]
        self.assertEqual(len(failures), 1, "\n".join(svc.lines))
        self.assertIn("TLS", failures[0])
        self.assertIn("--mqtt-ca", failures[0])

    def test_a_broker_that_requires_a_client_certificate(self):
        broker = Broker(tls=True)
        self.addCleanup(broker.close)
        scada = Scada(broker, self.modules)
        self.addCleanup(scada.close)
        certs = broker.certs
        url = f"mqtts://127.0.0.1:{broker.mtls_port}"

        # The right certificate, its key readable by every user: born, with
        # a warning about the key that does not show it.
        key = os.path.join(self.secret_dir.name, "client.key")
        shutil.copy(certs.client_key, key)
        os.chmod(key, 0o644)
        svc = self.service("mtls", "--mqtt-ca", certs.ca, "--mqtt-cert", certs.client, "--mqtt-key", key,
                           broker=broker, url=url)
        nbirth, dbirth = self.births("mtls", scada)
        self.assertEqual((nbirth["seq"], dbirth["seq"]), (0, 1))
        warnings = [line for line in svc.lines if "WARNING" in line and "mqtt:" in line]
        self.assertEqual(len(warnings), 1, "\n".join(svc.lines))
        self.assertIn(f"the key file '{key}' (--mqtt-key) can be read by every user", warnings[0])
        with open(key) as f:
            key_lines = [line.strip() for line in f if line.strip() and not line.startswith("-----")]
        self.assertFalse([line for line in svc.lines if any(k in line for k in key_lines)])
        svc.close()

        # Refused by the broker: one line that says what to look at, retries,
        # and the scan runs on.
        cases = [("bare", (), "it may want a client certificate (--mqtt-cert and --mqtt-key)"),
                 ("stranger", ("--mqtt-cert", certs.stranger, "--mqtt-key", certs.stranger_key),
                  f"it may not accept the client certificate in --mqtt-cert {certs.stranger}")]
        for node, extra, words in cases:
            with self.subTest(node=node):
                before = broker.failed_connections(broker.mtls_port)
                svc = self.service(node, "--mqtt-ca", certs.ca, *extra, broker=broker, url=url)
                self.assertTrue(wait_for(lambda: broker.failed_connections(broker.mtls_port) >= before + 3, 30, 0.1))
                failures = [line for line in svc.lines if "WARNING" in line and "mqtt:" in line]
                self.assertEqual(len(failures), 1, "\n".join(svc.lines))
                self.assertRegex(failures[0], r"WARNING .*mqtt: the broker mqtts://127\.0\.0\.1:\d+ ended the TLS "
                                              r"handshake; .*; retrying")
                self.assertIn(words, failures[0])
                client = svc.client()
                cycles = client.cycles()
                self.assertTrue(wait_for(lambda: client.cycles() >= cycles + 10, 10, 0.05))
                client.close()
                svc.close()

    def test_a_key_that_wants_a_passphrase_after_the_start_is_never_asked_for_one(self):
        # The key is checked at the start; the client loads it at its first
        # TLS connect. One replaced in between by a key under a passphrase
        # fails there with one line, and the service still stops, although
        # it has a terminal where a prompt would wait.
        broker = Broker(tls=True)
        self.addCleanup(broker.close)
        broker.stop()
        certs = broker.certs
        key = os.path.join(self.secret_dir.name, "client.key")
        shutil.copy(certs.client_key, key)
        svc = self.service("rotated", "--mqtt-ca", certs.ca, "--mqtt-cert", certs.client, "--mqtt-key", key,
                           broker=broker, url=f"mqtts://127.0.0.1:{broker.mtls_port}", terminal=True)
        self.assertTrue(wait_for(lambda: any("cannot reach the broker" in line for line in svc.lines), 10))
        shutil.copy(certs.locked_key, key)
        broker.start()
        self.assertTrue(wait_for(lambda: any("cannot load the client certificate or key" in line
                                             for line in svc.lines), 60, 0.05), "\n".join(svc.lines))
        self.assertEqual(svc.stop(), 0, "\n".join(svc.lines))
        failures = [line for line in svc.lines if "WARNING" in line and "mqtt:" in line]
        self.assertEqual(len(failures), 2, "\n".join(svc.lines))
        self.assertIn("a key with a passphrase is not taken", failures[1])


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class StartFilesTest(unittest.TestCase):
    """The edge node's files are read and checked before the PLC starts."""

    def test_a_file_that_cannot_work_stops_the_start_with_exit_2(self):
        folder = tempfile.TemporaryDirectory(prefix="plcd-files-")
        self.addCleanup(folder.cleanup)
        d = folder.name
        certs = Certificates(d)
        password, empty, missing = f"{d}/password", f"{d}/empty", f"{d}/missing"
        with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(PLCD_PASSWORD + "\n")
        open(empty, "w").close()
        given = {"--mqtt-password-file": password, "--mqtt-ca": certs.ca, "--mqtt-cert": certs.client,
                 "--mqtt-key": certs.client_key}
        cases = [  # (option, its file, what the line says)
            ("--mqtt-password-file", missing, "cannot read it: No such file or directory"),
            ("--mqtt-password-file", d, "is not a file"),
            ("--mqtt-password-file", empty, "must hold one line with the password"),
            ("--mqtt-ca", missing, "cannot read it: No such file or directory"),
            ("--mqtt-ca", certs.garbage, "holds no CA certificate"),
            ("--mqtt-cert", certs.garbage, "holds no certificate"),
            ("--mqtt-cert", d, "is not a file"),
            ("--mqtt-key", missing, "cannot read it: No such file or directory"),
            ("--mqtt-key", certs.client, "holds no private key"),
            ("--mqtt-key", certs.stranger_key, f"is not the key of the certificate in --mqtt-cert '{certs.client}'"),
            ("--mqtt-key", certs.locked_key, "is protected by a passphrase, which conveyor-plcd does not take"),
        ]
        for option, path, words in cases:
            with self.subTest(option=option, file=os.path.basename(path)):
                state = os.path.join(d, "state")
                files = dict(given, **{option: path})
                args = [PLCD, "--state-dir", state, "--modbus", "127.0.0.1:0", "--mqtt", "mqtts://127.0.0.1:1",
                        "--mqtt-user", "plcd", *[x for item in files.items() for x in item]]
                # On a terminal of its own, where a passphrase prompt would
                # wait (and the run would time out).
                terminal, tty = os.openpty()
                try:
                    p = subprocess.run(["setsid", "--ctty", *args], stdin=tty, capture_output=True, text=True,
                                       timeout=60)
                finally:
                    os.close(tty)
                    os.close(terminal)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertRegex(p.stderr, rf"^conveyor-plcd: {re.escape(option)} '{re.escape(path)}'[^\n]*\n$")
                self.assertIn(words, p.stderr)
                self.assertNotIn(PLCD_PASSWORD, p.stderr)
                self.assertEqual(p.stdout, "", "nothing started")
                self.assertFalse(os.path.exists(state), "nothing started")


if __name__ == "__main__":
    unittest.main()
