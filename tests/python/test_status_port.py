#!/usr/bin/python3
"""The operators' status listener (OVRA_STATUS_ADDR) while two registers and a terminal work:
/metrics read with the Prometheus client's own parser, /status.json, and the page as a headless
Chromium renders it; then a taken status port and a listener switched off."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_e2e import (CALL_TIMEOUT, START_DEADLINE, BridgeClient, PosClient, ServiceTestCase,  # noqa: E402
                      Terminal, accepts, build_dir, eventually, free_port, grpc, lorq_pb2, main, vexo_pb2)

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # reported by the tests that need it, with what to do
    text_string_to_metric_families = None

VEXO = "vexo.VexoService"
LORQ = "dkkt_tspiot.TSPIOTService"
SERIAL_A, SERIAL_B = "4000000001", "4000000002"
# Markup in a cashier's name must reach the page as text.
CASHIER_B = "<i>Ли & Ко</i>"
# Chromium starts slowly on a loaded machine, and more so beside a sanitizer build.
CHROMIUM_DEADLINE = 180.0  # s


def fetch(url):
    with urllib.request.urlopen(url, timeout=CALL_TIMEOUT) as answer:
        return answer.read().decode("utf-8")


class Metrics:
    """One scrape of /metrics, parsed by the Prometheus client library."""

    def __init__(self, text):
        if text_string_to_metric_families is None:
            raise AssertionError("python3-prometheus-client is not installed: run scripts/setup")
        self.families = {f.name: f for f in text_string_to_metric_families(text)}
        self.samples = [s for f in self.families.values() for s in f.samples]

    def get(self, name, **labels):
        """The sum of the samples of that name whose labels include these."""
        return sum(s.value for s in self.samples
                   if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()))

    def labelled(self, name):
        return {tuple(sorted(s.labels.items())): s.value for s in self.samples if s.name == name}


def listening_ports(pid):
    """The TCP ports a process listens on: its socket inodes found in the LISTEN rows of the
    kernel's tables (/proc/<pid>/net/tcp lists the whole network namespace)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # 0A: TCP_LISTEN
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def log_records(service, name):
    """The records of a service log with their level (the harness keeps only the text)."""
    try:
        with open(service.logs + name, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Page(HTMLParser):
    """What the tests read of the page: its table rows, the text of its elements with an id, the
    tags found inside each of those, and whether it asks to be refreshed."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.rows = []  # (id of the table, attributes of the row, text of the row)
        self.text_of, self.tag_of = {}, {}
        self.tags_in = {}
        self.refreshes = False
        self._open = []  # [tag, attributes, pieces of text]
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "meta" and (attrs.get("http-equiv") or "").lower() == "refresh":
            self.refreshes = True
        for _, outer, _ in self._open:
            if "id" in outer:
                self.tags_in.setdefault(outer["id"], []).append(tag)
        if tag not in self.VOID:
            self._open.append([tag, attrs, []])

    def handle_endtag(self, tag):
        if not any(t == tag for t, _, _ in self._open):
            return
        while True:
            name, attrs, text = self._open.pop()
            text = " ".join("".join(text).split())
            if name == "tr":
                table = next((a.get("id") for t, a, _ in reversed(self._open) if t == "table"), None)
                self.rows.append((table, attrs, text))
            if "id" in attrs:
                self.text_of[attrs["id"]], self.tag_of[attrs["id"]] = text, name
            if name == tag:
                return

    def handle_data(self, data):
        for _, _, text in self._open:
            text.append(data)

    def row_serials(self):
        return sorted(a.get("data-serial") for t, a, _ in self.rows
                      if t == "sessions" and "session" in (a.get("class") or "").split())

    def row_text(self, table, cls, **attrs):
        return [text for t, a, text in self.rows if t == table and cls in (a.get("class") or "").split()
                and all(a.get(k) == v for k, v in attrs.items())]


def chromium(*args):
    """Runs headless Chromium on a throwaway profile; its standard output."""
    binary = shutil.which("chromium")
    if binary is None:
        raise AssertionError("chromium is not installed: run scripts/setup")
    with tempfile.TemporaryDirectory(prefix="ovra-chromium-") as profile:
        # As root (containers, CI) Chromium refuses its sandbox; the page is our own, on loopback.
        # /dev/shm is small in containers: shared memory goes to /tmp instead.
        command = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                   f"--user-data-dir={profile}", "--no-first-run", "--hide-scrollbars", *args]
        browser = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        try:
            out, err = browser.communicate(timeout=CHROMIUM_DEADLINE)
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.communicate()
            raise AssertionError(f"chromium did not finish in {CHROMIUM_DEADLINE} s: {command}")
    if browser.returncode != 0:
        raise AssertionError(f"chromium failed (exit {browser.returncode}): {err[-3000:]}")
    return out


class BusyService(ServiceTestCase):
    """Register A is bound to a terminal that holds a subscription; register B has its shift
    open under a cashier whose name holds markup."""

    @classmethod
    def setUpClass(cls):
        cls.status_port = free_port()
        cls.extra_env = {"OVRA_STATUS_ADDR": f"127.0.0.1:{cls.status_port}"}
        cls.started = time.time()
        super().setUpClass()
        cls.addClassCleanup(cls.service.close)  # when the scene below cannot be set up
        cls.base = f"http://127.0.0.1:{cls.status_port}"
        # The listener opens after the front ends the harness waits for.
        if not eventually(lambda: accepts(cls.status_port), START_DEADLINE):
            raise AssertionError(f"the status listener does not accept: {cls.service.log_messages('qgs_vexo.log')[-20:]}")
        cls.clients = []
        cls.pos_a, cls.pos_b = cls.pos(SERIAL_A), cls.pos(SERIAL_B)
        cls.pos_b.set_param(65570, CASHIER_B)
        assert cls.pos_b.method("OperatorLogin") == 0
        assert cls.pos_b.method("OpenShift") == 0
        cls.terminal = Terminal(cls.service.lorq_port)
        cls.clients.append(cls.terminal)
        assert cls.terminal.call("Connect", lorq_pb2.EcrInfo(ecr_serial=SERIAL_A)) == lorq_pb2.Error()
        cls.terminal.subscribe("SubscribeToShiftOpeningEvents")

    @classmethod
    def pos(cls, serial):
        client = PosClient(cls.service.vexo_port)
        cls.clients.append(client)
        client.open_register(serial)
        return client

    @classmethod
    def tearDownClass(cls):
        for c in reversed(cls.clients):
            c.close()
        super().tearDownClass()

    def metrics(self):
        return Metrics(fetch(self.base + "/metrics"))

    def status(self):
        return json.loads(fetch(self.base + "/status.json"))

    def test_metrics_follow_the_calls(self):
        # Nothing tells when the terminal's subscription is in place: polled.
        def gauges():
            m = self.metrics()
            # A register another test let go stays a while at 0: only the live ones are compared.
            live = {k: v for k, v in m.labelled("ovra_register_sessions").items() if v}
            return (m.get("ovra_sessions"), live, m.get("ovra_terminals_bound"),
                    m.get("ovra_subscriptions_open") >= 1)
        want = (2, {(("serial", SERIAL_A),): 1, (("serial", SERIAL_B),): 1}, 1, True)
        eventually(lambda: gauges() == want)
        self.assertEqual(gauges(), want)

        before = self.metrics()
        types = {"ovra_rpc": "counter", "ovra_rpc_duration_seconds": "histogram", "ovra_bridge_connections": "gauge",
                 "ovra_sessions": "gauge", "ovra_register_sessions": "gauge", "ovra_terminals_bound": "gauge",
                 "ovra_subscriptions_open": "gauge", "ovra_driver_hosts_started": "counter",
                 "ovra_driver_hosts_killed": "counter", "ovra_log_lines_lost": "counter",
                 "ovra_driver_logs_sorted": "counter", "ovra_driver_logs_sort_failed": "counter",
                 "ovra_driver_log_sort_backlog": "gauge", "process_resident_memory_bytes": "gauge",
                 "process_open_fds": "gauge", "process_threads": "gauge", "process_cpu_seconds": "counter",
                 "process_start_time_seconds": "gauge"}
        self.assertEqual({n: before.families[n].type for n in types if n in before.families}, types)

        # Calls that succeed, a call the service refuses, a call of the terminal, and a bridge
        # frame whose task the bridge does not know: each is counted once, under a bounded label.
        beep_ok = dict(service=VEXO, method="Beep", code="OK")
        beep_refused = dict(service=VEXO, method="Beep", code="NOT_FOUND")
        ecr_info = dict(service=LORQ, method="GetEcrInfo", code="OK")
        for client in (self.pos_a, self.pos_a, self.pos_b):
            client.call("Beep")
        stranger = PosClient(self.service.vexo_port)  # never registered
        try:
            with self.assertRaises(grpc.RpcError) as refused:
                stranger.call("Beep")
            self.assertEqual(refused.exception.code(), grpc.StatusCode.NOT_FOUND)
        finally:
            stranger.close()
        self.terminal.call("GetEcrInfo")
        task = f"no-such-task-{time.monotonic_ns()}"
        bridge = BridgeClient(self.service.bridge_port)
        try:
            self.assertTrue(eventually(lambda: self.metrics().get("ovra_bridge_connections") == 1))
            self.assertEqual(bridge.request({"task": task})["error"], 705)
        finally:
            bridge.close()

        want = {("ovra_rpc_total", tuple(beep_ok.items())): before.get("ovra_rpc_total", **beep_ok) + 3,
                ("ovra_rpc_total", tuple(beep_refused.items())): before.get("ovra_rpc_total", **beep_refused) + 1,
                ("ovra_rpc_total", tuple(ecr_info.items())): before.get("ovra_rpc_total", **ecr_info) + 1,
                ("ovra_bridge_frames_total", (("task", "unknown"),)):
                    before.get("ovra_bridge_frames_total", task="unknown") + 1,
                ("ovra_bridge_connections", ()): 0}

        def counted():
            m = self.metrics()
            return {key: m.get(key[0], **dict(key[1])) for key in want}
        # Counting may finish just after the answer: waited for, then no more than that.
        eventually(lambda: counted() == want)
        self.maxDiff = None
        self.assertEqual(counted(), want)

        after = self.metrics()
        beeps = dict(service=VEXO, method="Beep")
        self.assertEqual(after.get("ovra_rpc_duration_seconds_count", **beeps), after.get("ovra_rpc_total", **beeps))
        self.assertGreater(after.get("ovra_rpc_duration_seconds_sum", **beeps), 0)
        self.assertEqual(after.families["ovra_bridge_frames"].type, "counter")
        for s in after.samples:
            for value in s.labels.values():
                self.assertNotIn("127.0.0.1", value, s)
                self.assertNotEqual(value, task, s)

        # The process figures, in their units: bytes, seconds since the epoch.
        pid = self.service.process.pid
        for name in ("process_open_fds", "process_threads", "process_cpu_seconds_total"):
            with self.subTest(name=name):
                self.assertGreater(after.get(name), 0)
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
        self.assertLess(rss / 4, after.get("process_resident_memory_bytes"))
        self.assertLess(after.get("process_resident_memory_bytes"), rss * 4)
        self.assertLessEqual(self.started - 60, after.get("process_start_time_seconds"))
        self.assertLessEqual(after.get("process_start_time_seconds"), time.time() + 60)

    def test_registers_bounds_and_the_service(self):
        mode = os.environ.get("OVRA_DRIVER_MODE") or "hosted"
        self.pos_b.call("Beep")
        m = self.metrics()
        # B opened its shift under the service's eyes; both registers answered their last call.
        self.assertEqual(m.get("ovra_register_shift_state", serial=SERIAL_B, state="open"), 1)
        self.assertEqual(m.get("ovra_register_shift_state", serial=SERIAL_B, state="closed"), 0)
        for serial in (SERIAL_A, SERIAL_B):
            with self.subTest(serial=serial):
                self.assertEqual(m.get("ovra_register_link_up", serial=serial), 1)
                self.assertTrue(self.started <= m.get("ovra_register_last_success_timestamp_seconds", serial=serial)
                                <= time.time() + 1)
        self.assertTrue(self.started <= m.get("ovra_register_shift_opened_timestamp_seconds", serial=SERIAL_B)
                        <= time.time() + 1)

        self.assertEqual(m.get("ovra_ready"), 1)
        self.assertEqual(m.labelled("ovra_build_info"),
                         {(("driver_mode", mode), ("version", self.status()["service"]["version"])): 1})
        limits = {dict(k)["bound"]: v for k, v in m.labelled("ovra_bound_limit").items()}
        want = {"blocking_calls": 256, "waiting_calls": 16, "bridge_connections": 512, "terminal_threads": 640}
        if mode == "hosted":
            want["driver_hosts"] = 1024
        self.assertEqual(limits, want)
        in_use = {dict(k)["bound"]: v for k, v in m.labelled("ovra_bound_in_use").items()}
        self.assertEqual(set(in_use), set(want))
        # The terminal's open subscription holds one of port 4042's threads.
        self.assertGreaterEqual(in_use["terminal_threads"], 1)
        if mode == "hosted":
            # One host per register of the scene, and the spare started ahead for the next Create;
            # one another test ended is reaped soon after.
            def hosts():
                now = self.metrics()
                return now.get("ovra_driver_hosts_alive"), now.get("ovra_bound_in_use", bound="driver_hosts")
            self.assertTrue(eventually(lambda: hosts() == (3, 3)), hosts())
            self.assertGreater(m.get("ovra_driver_hosts_resident_memory_bytes"), 1 << 20)
        else:
            self.assertEqual(m.get("ovra_driver_hosts_resident_memory_bytes"), 0)
        self.assertGreater(m.get("process_max_fds"), m.get("process_open_fds"))

    def test_a_register_that_loses_its_link_then_leaves_reads_zero(self):
        serial = "4000000003"
        pos = PosClient(self.service.vexo_port)
        try:
            pos.open_register(serial)
            self.assertEqual(self.metrics().get("ovra_register_link_up", serial=serial), 1)
            # The emulator's register drops its connection: the next method finds none (code 2).
            settings = {"Emulator": {"SerialNumber": serial, "Vatin": "7712345678", "Connect": False}}
            pos.call("SetSettings", vexo_pb2.StringIn(string_value=json.dumps(settings)))
            self.assertEqual(pos.method("Beep"), 2)
            m = self.metrics()
            self.assertEqual((m.get("ovra_register_sessions", serial=serial), m.get("ovra_register_link_up", serial=serial)),
                             (1, 0))
        finally:
            pos.close()
        # Gone, its series stay at 0 rather than stop, so that an alert sees it go.
        def gone():
            m = self.metrics()
            return [s.value for s in m.samples if s.labels.get("serial") == serial
                    and s.name in ("ovra_register_sessions", "ovra_register_link_up")]
        self.assertTrue(eventually(lambda: gone() == [0, 0]), gone())
        # The other tests see the two registers of the scene again.
        self.assertTrue(eventually(lambda: len(self.status()["sessions"]) == 2), self.status()["sessions"])

    def test_status_json(self):
        version = self.pos_a.call("VexoServiceState").service_version
        self.pos_a.call("Beep")
        self.pos_b.call("IsOpened")

        def settled():
            status = self.status()
            rows = {s["serial"]: s for s in status["sessions"]}
            try:
                return (rows[SERIAL_B]["cashier"] == CASHIER_B and status["terminals"][0]["subscriptions"] >= 1
                        and "Beep" in rows[SERIAL_A]["last_call"]["rpc"] and "IsOpened" in rows[SERIAL_B]["last_call"]["rpc"])
            except (KeyError, IndexError, TypeError):
                return False
        eventually(settled)
        status = self.status()

        service = status["service"]
        self.assertEqual(service["version"], version)
        self.assertIsInstance(service["uptime_seconds"], (int, float))
        self.assertTrue(0 <= service["uptime_seconds"] <= time.time() - self.started + 60, service)
        # Hosted unless the suite runs drivers in the service's process (the TSan suite does).
        mode = os.environ.get("OVRA_DRIVER_MODE") or "hosted"
        self.assertEqual(service["driver"]["mode"], mode)
        self.assertTrue(os.path.exists(service["driver"]["path"]), service["driver"])
        # No keyed call of this scene has an unknown outcome: the figure is there, at 0.
        self.assertEqual(service["state"]["unknown_outcomes"], 0, service["state"])
        self.assertEqual(self.metrics().labelled("ovra_outcome_store_unknown_records"), {(): 0})
        ports = {p["name"]: p for p in service["ports"]}
        want = {"registers": self.service.vexo_port, "terminals": self.service.lorq_port,
                "bridge": self.service.bridge_port, "status": self.status_port}
        self.assertEqual(set(ports), set(want))
        for name, port in want.items():
            with self.subTest(port=name):
                self.assertTrue(ports[name]["address"].endswith(f":{port}"), ports[name])
                self.assertEqual(ports[name]["state"], "listening")
        # The listener the page reports is the one the process holds.
        self.assertEqual(listening_ports(self.service.process.pid), set(want.values()))

        rows = {s["serial"]: s for s in status["sessions"]}
        self.assertEqual(len(status["sessions"]), 2, status["sessions"])
        self.assertEqual(set(rows), {SERIAL_A, SERIAL_B})
        self.assertNotEqual(rows[SERIAL_A]["address"], rows[SERIAL_B]["address"])
        # Nothing has asked register A about its shift; B opened one under its cashier.
        for serial, shifts, rpc in ((SERIAL_A, {"closed", "unknown"}, "Beep"), (SERIAL_B, {"open"}, "IsOpened")):
            with self.subTest(serial=serial):
                row = rows[serial]
                self.assertIs(row["connected"], True)
                self.assertIn(row["shift"], shifts)
                self.assertIn(rpc, row["last_call"]["rpc"])
                for key in ("address", "model", "cashier"):
                    self.assertIsInstance(row[key], str, key)
                self.assertIsInstance(row["last_call"], dict)
                self.assertTrue(all(isinstance(row["last_call"][k], str) for k in ("at", "rpc", "result")), row)
                self.assertIsInstance(row["last_error"], (str, type(None)))
        self.assertEqual(rows[SERIAL_B]["cashier"], CASHIER_B)

        self.assertEqual(len(status["terminals"]), 1, status["terminals"])
        terminal = status["terminals"][0]
        self.assertEqual(terminal["register"], SERIAL_A)
        self.assertIsInstance(terminal["address"], str)
        self.assertGreaterEqual(terminal["subscriptions"], 1)
        for record in status["errors"]:
            self.assertEqual({k: type(v) for k, v in record.items()}, {"time": str, "log": str, "msg": str})

        # Hosted, each register runs its driver in a host of its own; inline, none is started.
        started = self.metrics().get("ovra_driver_hosts_started_total")
        if mode == "hosted":
            self.assertGreaterEqual(started, 2)
        else:
            self.assertEqual(started, 0)

    def test_page_in_a_browser(self):
        status = self.status()
        # Rendered by the service: the rows are in the page as served, no script builds them.
        served = Page(fetch(self.base + "/"))
        self.assertTrue(served.refreshes)
        self.assertEqual(served.row_serials(), [SERIAL_A, SERIAL_B])

        started = time.monotonic()
        page = Page(chromium("--dump-dom", self.base + "/"))
        print(f"chromium --dump-dom: {time.monotonic() - started:.1f} s", file=sys.stderr)
        self.assertEqual(page.row_serials(), [SERIAL_A, SERIAL_B])
        self.assertEqual(len(page.row_text("terminals", "terminal")), 1, page.rows)
        self.assertIn(SERIAL_A, page.row_text("terminals", "terminal")[0])
        self.assertIn(CASHIER_B, page.row_text("sessions", "session", **{"data-serial": SERIAL_B})[0])
        self.assertNotIn("i", page.tags_in.get("sessions", []))
        self.assertEqual((page.tag_of.get("errors"), page.tag_of.get("service")), ("ol", "section"))
        facts = page.text_of.get("service", "")
        for fact in [status["service"]["version"], status["service"]["driver"]["path"],
                     status["service"]["driver"]["mode"]] + [p["address"] for p in status["service"]["ports"]]:
            self.assertIn(fact, facts)

        # The picture is kept in the build folder for whoever reads the CI run.
        shot = os.path.join(build_dir(), "status_page.png")
        if os.path.exists(shot):
            os.remove(shot)
        started = time.monotonic()
        chromium(f"--screenshot={shot}", "--window-size=1280,900", self.base + "/")
        print(f"chromium --screenshot: {time.monotonic() - started:.1f} s", file=sys.stderr)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(shot), 0)


class TakenStatusPort(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.squatter = socket.socket()
        cls.squatter.bind(("127.0.0.1", 0))
        cls.squatter.listen()
        cls.addClassCleanup(cls.squatter.close)
        cls.extra_env = {"OVRA_STATUS_ADDR": f"127.0.0.1:{cls.squatter.getsockname()[1]}"}
        super().setUpClass()

    def test_the_service_serves_without_it(self):
        pos = PosClient(self.service.vexo_port)
        try:
            pos.open_register(SERIAL_A)
            self.assertEqual(pos.method("Beep"), 0)
        finally:
            pos.close()
        port = str(self.squatter.getsockname()[1])

        def said():
            return [r for r in log_records(self.service, "qgs_vexo.log")
                    if r.get("level") == "error" and port in str(r.get("msg", ""))]
        self.assertTrue(eventually(said), self.service.log_messages("qgs_vexo.log")[-20:])


class StatusListenerOff(ServiceTestCase):
    extra_env = {"OVRA_STATUS_ADDR": ""}

    def test_no_port_but_the_front_ends(self):
        # The listener would open at start, just after the front ends; a register opened through
        # the service comes long after that.
        pos = PosClient(self.service.vexo_port)
        try:
            pos.open_register(SERIAL_A)
        finally:
            pos.close()
        self.assertEqual(listening_ports(self.service.process.pid),
                         {self.service.vexo_port, self.service.lorq_port, self.service.bridge_port})


if __name__ == "__main__":
    main()
