#!/usr/bin/python3
"""A real Prometheus (Debian's `prometheus`) scrapes the service's status port every second, with
the alert rules of monitoring/ loaded: it must see the service up and its call counters move, and
answer every rule's expression and every query of the dashboard without an error, the call panels
with data. Everything is read through Prometheus's own HTTP API, on loopback."""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_e2e import (CALL_TIMEOUT, ROOT, START_DEADLINE, PosClient, ServiceTestCase, accepts, eventually,  # noqa: E402
                      free_port, grpc, main)

MONITORING = os.path.join(ROOT, "monitoring")
RULES = os.path.join(MONITORING, "ovra-alerts.yml")
DASHBOARD = os.path.join(MONITORING, "ovra-dashboard.json")
JOB = "ovra-grpc-service"  # the job name the README's scrape configuration uses
SERIAL = "4100000001"
# Scrapes and rule evaluations come every second; a loaded CI machine may lag a few of them.
SCRAPE_DEADLINE = 60.0  # s
# The panels that show calls, which the calls made here must fill.
CALL_PANELS = {"Calls by method", "Calls not OK, by method and code", "Call latency",
               "Call latency by method, 95th percentile"}
# Grafana's variables, as a dashboard with one service selected would send them.
VARIABLES = {"$__rate_interval": "1m", "$instance": ".+"}


class Prometheus:
    """Debian's prometheus on a free loopback port, with a storage folder of its own."""

    def __init__(self, target_port):
        self.binary = shutil.which("prometheus")
        if self.binary is None:
            raise AssertionError("prometheus is not installed: run scripts/setup")
        self.folder = tempfile.TemporaryDirectory(prefix="ovra-prometheus-")
        self.port = free_port()
        config = os.path.join(self.folder.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - {RULES}
scrape_configs:
  - job_name: {JOB}
    static_configs:
      - targets: ["127.0.0.1:{target_port}"]
""")
        self.log_path = os.path.join(self.folder.name, "prometheus.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [self.binary, f"--config.file={config}", f"--storage.tsdb.path={self.folder.name}/data",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        if not eventually(lambda: self.process.poll() is not None or self._ready(), START_DEADLINE, step=0.2) \
                or self.process.poll() is not None:
            raise AssertionError(f"prometheus did not start: {self.log()}")

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=5) as answer:
                return answer.status == 200
        except (OSError, urllib.error.URLError):
            return False

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]

    def api(self, path, **params):
        """An API answer's "data"; an answer that is not "success" fails with Prometheus's error."""
        url = f"{self.base}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        try:
            with urllib.request.urlopen(url, timeout=CALL_TIMEOUT) as answer:
                body = json.load(answer)
        except urllib.error.HTTPError as error:
            body = json.load(error)
        if body.get("status") != "success":
            raise AssertionError(f"{path} {params}: {body.get('errorType')}: {body.get('error')}")
        return body["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]

    def query_range(self, expr, seconds=30):
        now = time.time()
        return self.api("query_range", query=expr, start=now - seconds, end=now, step=1)["result"]

    def value(self, expr):
        """The one value of an instant query; None when it has none."""
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(START_DEADLINE)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.folder.cleanup()


def has_data(result):
    """Whether a query's result holds a number: a histogram's quantile over no calls is NaN."""
    values = [v for series in result for v in ([series["value"]] if "value" in series else series["values"])]
    return any(not math.isnan(float(v[1])) for v in values)


def dashboard_queries():
    """(panel title, query) of every target of the dashboard, variables filled in, and of its
    variables' label_values() queries, as the PromQL they stand for."""
    with open(DASHBOARD, encoding="utf-8") as f:
        dashboard = json.load(f)
    out = []
    for variable in dashboard["templating"]["list"]:
        definition = variable.get("definition", "")
        if definition.startswith("label_values("):
            metric, label = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", definition).groups()
            out.append((f"variable {variable['name']}", f"group by ({label}) ({metric})", False))
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"]
            for name, value in VARIABLES.items():
                expr = expr.replace(name, value)
            out.append((panel["title"], expr, not target.get("instant", False)))
    return out


class PrometheusScrapesTheService(ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        cls.status_port = free_port()
        cls.extra_env = {"OVRA_STATUS_ADDR": f"127.0.0.1:{cls.status_port}"}
        super().setUpClass()
        cls.addClassCleanup(cls.service.close)  # when what follows cannot be set up
        if not eventually(lambda: accepts(cls.status_port), START_DEADLINE):
            raise AssertionError("the status listener does not accept")
        cls.prometheus = Prometheus(cls.status_port)
        cls.addClassCleanup(cls.prometheus.close)
        cls.pos = PosClient(cls.service.vexo_port)
        cls.addClassCleanup(cls.pos.close)
        cls.pos.open_register(SERIAL)

    @classmethod
    def tearDownClass(cls):
        # The client leaves and Prometheus stops before the service, which must then stop cleanly.
        cls.pos.close()
        cls.prometheus.close()
        super().tearDownClass()

    def calls(self):
        """A few calls: Beeps that pass, and one of a client that never registered (NOT_FOUND)."""
        for _ in range(3):
            self.assertEqual(self.pos.method("Beep"), 0)
        stranger = PosClient(self.service.vexo_port)
        try:
            with self.assertRaises(grpc.RpcError):
                stranger.call("Beep")
        finally:
            stranger.close()

    def test_scraped_and_every_rule_and_panel_query_answers(self):
        p = self.prometheus
        self.assertTrue(eventually(lambda: p.value(f'up{{job="{JOB}"}}') == 1, SCRAPE_DEADLINE, step=0.5),
                        f"never scraped: {p.api('targets')} {p.log()}")
        beeps = f'sum(ovra_rpc_total{{job="{JOB}", method="Beep", code="OK"}})'
        before = p.value(beeps) or 0
        self.calls()
        self.assertTrue(eventually(lambda: (p.value(beeps) or 0) >= before + 3, SCRAPE_DEADLINE, step=0.5),
                        f"the Beeps did not reach Prometheus: {p.value(beeps)} after {before}")

        # The rules loaded, each evaluated by Prometheus without an error, and each expression
        # answers a query of its own.
        def rules():
            return [r for g in p.api("rules")["groups"] for r in g["rules"]]
        self.assertTrue(eventually(lambda: all(r["health"] == "ok" for r in rules()), SCRAPE_DEADLINE, step=0.5),
                        [(r["name"], r["health"], r.get("lastError")) for r in rules()])
        loaded = rules()
        self.assertGreaterEqual(len(loaded), 9)
        for rule in loaded:
            with self.subTest(rule=rule["name"]):
                p.query(rule["query"])

        # Every query of the dashboard answers; the call panels with data, which a rate needs
        # two scrapes of calls for: calls go on meanwhile.
        queries = dashboard_queries()
        self.assertEqual({title for title, _, _ in queries} & CALL_PANELS, CALL_PANELS)
        for title, expr, ranged in queries:
            with self.subTest(panel=title, query=expr):
                (p.query_range if ranged else p.query)(expr)
        empty = [(title, expr) for title, expr, _ in queries if title in CALL_PANELS or title.startswith("variable")]

        def still_empty():
            self.calls()
            empty[:] = [(title, expr) for title, expr in empty if not has_data(p.query(expr))]
            return not empty
        self.assertTrue(eventually(still_empty, SCRAPE_DEADLINE, step=1.0), f"queries without data: {empty}")


if __name__ == "__main__":
    main()
