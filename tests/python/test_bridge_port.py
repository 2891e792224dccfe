#!/usr/bin/python3
"""Port 4043 with a plain socket: frames made here from the documented format ("@CC@", a 32-bit
big-endian length, a JSON object), a session that connects, reads its state and sells through
JSON tasks, and how the bridge treats odd frames."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_e2e import MAGIC, BridgeClient, ServiceTestCase, Terminal, eventually, main  # noqa: E402

OK = "Ошибок нет"


def wire(obj):
    """How the bridge writes an object: compact, keys sorted, <, > and & escaped."""
    text = json.dumps(obj, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


def method_call(task):
    return json.dumps({"methodName": "libvexo_process_json",
                       "params": [{"id": 65645, "type": 1, "value": json.dumps(task, ensure_ascii=False)}]},
                      ensure_ascii=False)


def settings_call(emulator):
    return json.dumps({"methodName": "libvexo_set_settings", "settings": json.dumps({"Emulator": emulator})})


class BridgePort(ServiceTestCase):
    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def bridge(self, connect=True):
        client = BridgeClient(self.service.bridge_port)
        self.clients.append(client)
        if connect:
            self.assertEqual(client.request({"task": "connect", "instanceName": "1", "uemFile": ""}),
                             {"error": 0, "description": OK})
        return client

    def call(self, client, text):
        answer = client.request({"task": "callMethod", "json": text})
        self.assertEqual((answer["error"], answer["description"]), (0, OK), answer)
        return answer["json"]

    def test_session_sells_through_the_bridge(self):
        client = self.bridge()
        # A second connect on the ready connection keeps the session.
        self.assertEqual(client.request({"task": "connect", "instanceName": "2", "uemFile": "x"}),
                         {"error": 0, "description": "Соединение уже установлено"})
        state = client.request({"task": "state"})
        self.assertEqual((state["error"], state["description"]), (0, OK))
        s = state["state"]
        self.assertEqual(sorted(s), sorted(["arch", "start", "driverVersion", "serialNumber", "vatin",
                                            "serviceVersion", "isSuccessfully", "isVexoCreated", "isVexoConnected"]))
        self.assertTrue(all(isinstance(v, str) for v in s.values()), s)
        self.assertEqual((s["isSuccessfully"], s["isVexoCreated"], s["isVexoConnected"]), ("true", "true", "false"))
        self.assertEqual((s["arch"], s["serviceVersion"], s["serialNumber"]), ("amd64", "0.0.0.35-29c33d92", ""))
        self.assertRegex(s["start"], r"^\d\d\.\d\d\.\d{4} ([1-9]|1\d|2[0-3]|0):\d\d:\d\d$")

        self.assertEqual(self.call(client, settings_call({"SerialNumber": "3000000001"})),
                         {"result": {"error": 0, "description": OK}})
        self.assertEqual(self.call(client, '{"methodName":"libvexo_open"}'), {"result": {"error": 0, "description": OK}})
        self.assertEqual(self.call(client, '{"methodName":"libvexo_is_opened"}'),
                         {"result": {"error": 0, "description": OK}, "isOpened": True})
        s = client.request({"task": "state"})["state"]
        self.assertEqual((s["isVexoConnected"], s["serialNumber"]), ("true", "3000000001"))

        self.assertIn("fiscalParams", self.call(client, method_call({"type": "openShift", "operator": {"name": "Кассир"}})))
        sale = {"type": "sell", "items": [{"type": "position", "name": "Вода", "price": 30, "quantity": 2}],
                "payments": [{"type": "cash", "sum": 100}]}
        fiscal = self.call(client, method_call(sale))["fiscalParams"]
        self.assertEqual((fiscal["total"], fiscal["change"]), (60, 40))
        # A bridge client is told what went wrong.
        self.assertEqual(self.call(client, method_call({"type": "openShift"})),
                         {"result": {"error": 41, "description": "Смена уже открыта"}})

    def test_answers_on_the_wire(self):
        client = self.bridge(connect=False)
        # Unknown tasks, in the exact form the bridge writes; the uuid comes back as it was sent.
        cases = [
            ({"task": "ping"}, {"error": 705, "description": "Неизвестная задача Tcp Bridge: ping"}),
            ({"task": "<&>", "uuid": 17}, {"error": 705, "description": "Неизвестная задача Tcp Bridge: <&>", "uuid": 17}),
            ({"task": "State", "uuid": None}, {"error": 705, "description": "Неизвестная задача Tcp Bridge: State", "uuid": None}),
            ({"task": "x", "uuid": {"b": [1, 2.5], "a": "q"}},
             {"error": 705, "description": "Неизвестная задача Tcp Bridge: x", "uuid": {"a": "q", "b": [1, 2.5]}}),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                client.send(request)
                self.assertEqual(client.read_payload(), wire(expected))

        # A payload that is not a JSON object is not answered, and the connection goes on.
        for bad in (b"[1,2]", b"{not json"):
            with self.subTest(bad=bad):
                client.send(bad)
                client.send({"task": "nope", "uuid": bad.decode()})
                answer, _ = client.read_answer()
                self.assertEqual(answer["uuid"], bad.decode())

        # A wrong marker ends the connection without an answer.
        client.sock.sendall(b"@CX@" + bytes(4))
        self.assertTrue(client.closed_by_peer())

    def test_pings_while_a_request_runs(self):
        client = self.bridge()
        self.call(client, settings_call({"SerialNumber": "3000000002", "Delay": {"libvexo_process_json": 3500}}))
        self.call(client, '{"methodName":"libvexo_open"}')
        client.send({"task": "callMethod", "json": method_call({"type": "getDeviceStatus"}), "uuid": "slow"})
        answer, pings = client.read_answer()
        self.assertEqual((answer["error"], answer["uuid"]), (0, "slow"))
        self.assertIn("deviceStatus", answer["json"])
        # The request ran over 3 s: at least one ping came first, in its exact form, without uuid.
        self.assertGreaterEqual(len(pings), 1)
        self.assertEqual(set(pings), {b'{"task":"ping"}'})

    def test_each_connection_is_a_session_of_its_own(self):
        first, second = self.bridge(), self.bridge()
        self.call(first, settings_call({"SerialNumber": "3000000003"}))
        self.call(first, '{"methodName":"libvexo_open"}')
        self.assertEqual(first.request({"task": "state"})["state"]["isVexoConnected"], "true")
        self.assertEqual(second.request({"task": "state"})["state"]["isVexoConnected"], "false")
        # The first one leaves: its session goes with it (the terminal's list shows the
        # connected registers), the second one's stays.
        terminal = Terminal(self.service.lorq_port)
        self.addCleanup(terminal.close)

        def listed():
            return "3000000003" in [e.ecr_serial for e in terminal.call("GetConnectedEcrList").list]
        self.assertTrue(listed())
        first.close()
        self.assertTrue(eventually(lambda: not listed()))
        self.assertEqual(self.call(second, '{"methodName":"libvexo_is_opened"}')["isOpened"], False)

    def test_a_key_that_is_no_key_costs_one_task(self):
        # Such a key once reached gRPC's metadata and ended the whole service.
        client = self.bridge()
        self.call(client, settings_call({"SerialNumber": "3000000004"}))
        self.call(client, '{"methodName":"libvexo_open"}')
        self.call(client, method_call({"type": "openShift", "operator": {"name": "Кассир"}}))
        pid = self.service.process.pid
        sale = method_call({"type": "sell", "items": [{"type": "position", "name": "Вода", "price": 30, "quantity": 1}],
                            "payments": [{"type": "cash", "sum": 30}]})
        bad_keys = ["продажа-1", "sale\n1", "sale\t1", "k" * 129, "", "sale 1", 17]
        for key in bad_keys:
            for task in ({"task": "state"}, {"task": "callMethod", "json": sale}):
                with self.subTest(key=key, task=task["task"]):
                    answer = client.request(dict(task, idempotencyKey=key))
                    self.assertEqual(answer["error"], 705, answer)
                    self.assertIn("idempotencyKey", answer["description"])
                    self.assertEqual(client.request({"task": "state"})["error"], 0)
        # A good key goes with callMethod only.
        for task in ({"task": "state"}, {"task": "connect", "instanceName": "1", "uemFile": ""}):
            with self.subTest(good_key_on=task["task"]):
                answer = client.request(dict(task, idempotencyKey="sale-1"))
                self.assertEqual(answer["error"], 705, answer)
                self.assertIn("callMethod", answer["description"])
        first = client.request({"task": "callMethod", "json": sale, "idempotencyKey": "sale-1"})
        again = client.request({"task": "callMethod", "json": sale, "idempotencyKey": "sale-1"})
        self.assertEqual(first["error"], 0, first)
        self.assertEqual(again, first, "the retry is given the first sale's answer")
        self.assertIsNone(self.service.process.poll())
        self.assertEqual(self.service.process.pid, pid)

    def test_frame_without_a_payload(self):
        client = self.bridge(connect=False)
        # An empty request has no task: answered (with an error of the bridge), and the connection stays.
        client.sock.sendall(MAGIC + bytes(4))
        answer, _ = client.read_answer()
        self.assertNotEqual(answer.get("error"), 0, answer)
        self.assertEqual(client.request({"task": "ping", "uuid": 1})["uuid"], 1)


if __name__ == "__main__":
    main()
