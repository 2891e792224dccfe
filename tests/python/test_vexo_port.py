#!/usr/bin/python3
"""Port 4041 as a point-of-sale program sees it: registration, the driver instance, a sale made
with the driver's methods and with JSON tasks, and the answers for callers that are refused."""

import datetime
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_e2e import (EMPTY, PosClient, ServiceTestCase, eventually, grpc, main, own_channel,  # noqa: E402
                      vexo_pb2, vexo_pb2_grpc)

# The service runs 10 hours east of UTC, so a session start reported in UTC is caught.
SERVICE_TZ = "XYZ-10"
SERVICE_OFFSET = datetime.timezone(datetime.timedelta(hours=10))


class VexoPort(ServiceTestCase):
    extra_env = {"TZ": SERVICE_TZ}

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def pos(self):
        client = PosClient(self.service.vexo_port)
        self.clients.append(client)
        return client

    def assertStatus(self, code, details, rpc, *args, **kwargs):
        with self.assertRaises(grpc.RpcError) as caught:
            rpc(*args, **kwargs)
        self.assertEqual((caught.exception.code(), caught.exception.details()), (code, details))

    def test_sale_with_driver_methods(self):
        pos = self.pos()
        pos.open_register("1000000001", vatin="500100732259")
        self.assertEqual(pos.call("IsOpened").state, True)

        state = pos.call("VexoServiceState")
        self.assertEqual((state.is_successfully, state.is_vexo_created, state.is_vexo_connected),
                         (True, True, True))
        self.assertEqual((state.serial_number, state.vatin), ("1000000001", "500100732259"))
        self.assertEqual((state.error_message, state.service_version, state.arch), ("Ok", "0.0.0.35-29c33d92", "amd64"))
        self.assertEqual(state.driver_version, pos.call("Version").version)
        self.assertNotEqual(state.driver_version, "")
        # The session started a moment ago, in the service's local time.
        s = state.start
        start = datetime.datetime(s.year, s.month, s.day, s.hour, s.minute, s.second, tzinfo=SERVICE_OFFSET)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((now - start).total_seconds()), 600, f"start {start} now {now}")

        pos.set_param(65570, "Иванов И. И.")
        self.assertEqual(pos.method("OperatorLogin"), 0)
        self.assertEqual(pos.method("OpenShift"), 0)
        pos.set_param(65545, 1)  # a sale receipt
        self.assertEqual(pos.method("OpenReceipt"), 0)
        pos.set_param(65547, "Хлеб")
        pos.set_param(65548, 45.5)
        pos.set_param(65549, 2.0)
        self.assertEqual(pos.method("Registration"), 0)
        pos.set_param(65550, 0)  # cash
        pos.set_param(65551, 100.0)
        self.assertEqual(pos.method("Payment"), 0)
        self.assertEqual(pos.method("CloseReceipt"), 0)

        change = pos.get_param(65553, "TDouble")
        self.assertEqual(change.result.result, 0)
        self.assertTrue(change.param.HasField("double_value"))
        self.assertAlmostEqual(change.param.double_value, 9.0)
        number = pos.get_param(65555, "TNumber")
        self.assertEqual(number.param.number_value, 1)
        self.assertFalse(number.param.HasField("string_value"))

        # A driver failure travels in the answer and stays readable as the driver's error state.
        self.assertEqual(pos.method("OpenShift"), 41)
        error = pos.call("Error")
        self.assertEqual((error.error_code, error.error_description), (41, "Смена уже открыта"))
        recommendation = pos.call("ErrorRecommendation")
        self.assertFalse(recommendation.HasField("result"))
        # Settings are answered with 0 even while an error is pending.
        self.assertEqual(pos.call("GetSettings").result.result, 0)
        pos.call("ResetError")
        self.assertEqual(pos.call("Error").error_code, 0)

        pos.set_param(65546, 0)
        self.assertEqual(pos.method("Report"), 0)
        pos.set_param(65545, 1)
        self.assertEqual(pos.method("OpenReceipt"), 42)  # the shift is closed

    def test_sale_with_json_tasks(self):
        pos = self.pos()
        pos.open_register("1000000002")
        answer, code = pos.task({"type": "openShift", "operator": {"name": "Иванов И. И."}})
        self.assertEqual(code, 0, answer)
        self.assertIn("fiscalDocumentNumber", json.loads(answer)["fiscalParams"])

        sale = {"type": "sell", "operator": {"name": "Иванов И. И."},
                "items": [{"type": "position", "name": "Хлеб", "price": 45.5, "quantity": 1}],
                "payments": [{"type": "cash", "sum": 50}]}
        answer, code = pos.task(sale)
        self.assertEqual(code, 0, answer)
        fiscal = json.loads(answer)["fiscalParams"]
        self.assertEqual((fiscal["receiptNumber"], fiscal["total"], fiscal["change"]), (1, 45.5, 4.5))

        # Failures are shaped by the service; a point-of-sale client gets no description.
        answer, code = pos.task({"type": "openShift"})
        self.assertEqual((answer, code), ('{"result":{"error":41,"description":""}}', 41))

        # The four calls the service makes itself.
        self.assertEqual(pos.call_method('{"methodName":"libvexo_is_opened"}'),
                         ('{"result":{"error":0,"description":""},"isOpened":true}', 0))
        self.assertEqual(pos.call_method('{"methodName":"libvexo_set_settings","settings":5}'),
                         ('{"result":{"error":501,"description":""}}', 501))
        self.assertEqual(pos.call_method('{"methodName":"libvexo_close"}'),
                         ('{"result":{"error":0,"description":""}}', 0))
        self.assertEqual(pos.call("IsOpened").state, False)
        self.assertEqual(pos.call_method('{"methodName":"libvexo_open"}'),
                         ('{"result":{"error":0,"description":""}}', 0))
        self.assertEqual(pos.call("IsOpened").state, True)
        answer, code = pos.task({"type": "closeShift"})
        self.assertEqual(code, 0, answer)

    def test_callers_without_session_or_instance(self):
        stranger = vexo_pb2_grpc.VexoServiceStub(own_channel(self.service.vexo_port))
        self.assertStatus(grpc.StatusCode.NOT_FOUND, "Client is not found", stranger.Version, EMPTY)
        self.assertStatus(grpc.StatusCode.NOT_FOUND, "Client is not found", stranger.Create, vexo_pb2.LibraryInfo())

        pos = self.pos()
        self.assertEqual(pos.register().result, 0)
        for rpc in ("Version", "Open", "VexoServiceState", "GetVexoServiceSettings", "Destroy"):
            with self.subTest(rpc=rpc):
                self.assertStatus(grpc.StatusCode.UNAVAILABLE, "Vexo instanse is not created", pos.call, rpc)
        self.assertEqual(pos.call("Create", vexo_pb2.LibraryInfo()).result, 0)
        self.assertStatus(grpc.StatusCode.ALREADY_EXISTS, "Vexo instanse has existed already",
                          pos.call, "Create", vexo_pb2.LibraryInfo())
        state = pos.call("VexoServiceState")
        self.assertEqual((state.is_vexo_created, state.is_vexo_connected, state.serial_number), (True, False, ""))

        pos.call("Destroy")
        self.assertStatus(grpc.StatusCode.UNAVAILABLE, "Vexo instanse is not created", pos.call, "Version")
        self.assertEqual(pos.call("Create", vexo_pb2.LibraryInfo(id="x")).result, 0)
        self.assertNotEqual(pos.call("Version").version, "")

        # A library that is not there: the driver's creation fails inside the answer, not as a status.
        missing = vexo_pb2.LibraryInfo(dll_fullpath="/nonexistent/libvexo10.so")
        pos.call("Destroy")
        self.assertEqual(pos.call("Create", missing).result, 15)
        self.assertStatus(grpc.StatusCode.UNAVAILABLE, "Vexo instanse is not created", pos.call, "Version")

        # Once the stream has ended, the same connection is nobody.
        self.assertTrue(pos.unregister())
        self.assertStatus(grpc.StatusCode.NOT_FOUND, "Client is not found", pos.call, "Version")

    def test_another_connection_reaches_a_register_by_serial_number(self):
        owner = self.pos()
        owner.open_register("1000000003")
        owner.set_param(65536, "от владельца")
        other = self.pos()
        self.assertStatus(grpc.StatusCode.NOT_FOUND, "Client is not found", other.call, "IsOpened")
        # The owner's instance answers: it holds the parameter the owner set.
        out = other.call("GetParam", vexo_pb2.ParamId(id=65536, type=vexo_pb2.TString),
                         metadata=(("serialnumber", "1000000003"),))
        self.assertEqual(out.param.string_value, "от владельца")
        # Two values name no register: the caller's own (missing) session is looked for.
        self.assertStatus(grpc.StatusCode.NOT_FOUND, "Client is not found", other.call, "IsOpened",
                          metadata=(("serialnumber", "1000000003"), ("serialnumber", "1000000003")))
        # An unknown serial number falls back to the connection's own session.
        self.assertEqual(owner.call("IsOpened", metadata=(("serialnumber", "nope"),)).state, True)

    def test_parameter_values_and_refusals(self):
        pos = self.pos()
        pos.open_register("1000000004")
        P = vexo_pb2

        def param_in(kind, **value):
            return P.ParamIn(id=P.ParamId(id=65536, type=kind), value=P.ParamValue(**value))

        refused = [
            (P.TNumber, {"string_value": "1"}, "Number value is nil"),
            (P.TString, {"number_value": 0}, "String value is nil"),
            (P.TBoolean, {}, "Boolean value is nil"),
            (P.TDouble, {"number_value": 1}, "Double value is nil"),
            (P.TDateTime, {}, "Datetime value is nil"),
            (7, {"number_value": 1}, "Unsupported param type"),
        ]
        for kind, value, text in refused:
            with self.subTest(kind=kind):
                self.assertStatus(grpc.StatusCode.INVALID_ARGUMENT, text, pos.call, "SetParam", param_in(kind, **value))
        self.assertStatus(grpc.StatusCode.INVALID_ARGUMENT, "Unsupported param type",
                          pos.call, "GetParam", P.ParamId(id=65536, type=7))

        # Present zero values are values; numbers are written as 32 bits; values read back.
        accepted = [
            (P.TNumber, {"number_value": 0}, "number_value", 0),
            (P.TNumber, {"number_value": 4294967297}, "number_value", 1),
            (P.TString, {"string_value": ""}, "string_value", ""),
            (P.TString, {"string_value": "<&> Ёж"}, "string_value", "<&> Ёж"),
            (P.TBoolean, {"boolean_value": False}, "boolean_value", False),
            (P.TBoolean, {"boolean_value": True}, "boolean_value", True),
            (P.TDouble, {"double_value": 0.0}, "double_value", 0.0),
            (P.TDouble, {"double_value": 12.25}, "double_value", 12.25),
            (P.TArray, {"array_value": bytes([0, 1, 2, 255])}, "array_value", bytes([0, 1, 2, 255])),
        ]
        for kind, value, field, expected in accepted:
            with self.subTest(kind=kind, value=value):
                pos.call("SetParam", param_in(kind, **value))
                out = pos.call("GetParam", P.ParamId(id=65536, type=kind))
                self.assertEqual((getattr(out.param, field), out.result.result), (expected, 0))
                pos.call("ResetParams")

        # A date and time goes in and comes out as the same wall-clock moment.
        moment = P.DateTime(year=2024, month=3, day=5, hour=9, minute=7, second=5)
        pos.call("SetParam", param_in(P.TDateTime, datetime_value=moment))
        self.assertEqual(pos.call("GetParam", P.ParamId(id=65536, type=P.TDateTime)).param.datetime_value, moment)

        # The runtime refuses a request over 4 MiB before the service sees it.
        with self.assertRaises(grpc.RpcError) as caught:
            pos.call("SetParam", param_in(P.TArray, array_value=bytes(4194305)))
        self.assertEqual(caught.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assertEqual(pos.call("IsOpened").state, True)

    def test_session_settings_and_end_of_session(self):
        pos = self.pos()
        pos.open_register("1000000005")
        self.assertEqual(pos.call("GetVexoServiceSettings").mute_esm, False)
        self.assertEqual(pos.call("SetVexoServiceSettings", vexo_pb2.VexoServiceSettings(mute_esm=True)).result, 0)
        self.assertEqual(pos.call("GetVexoServiceSettings").mute_esm, True)
        # Messages on the registration stream are read and not answered.
        pos._outgoing.put(EMPTY)
        self.assertEqual(pos.call("IsOpened").state, True)
        self.assertEqual(pos.registration.count(), 1)

        self.assertTrue(pos.unregister())
        self.assertIsNone(pos.registration.error)  # ended by the service without an error
        messages = eventually(lambda: [m for m in self.service.log_messages("qgs_vexo.log")
                                       if m.startswith("Клиент ") and m.endswith(" отключился\n")])
        self.assertTrue(messages)
        address = messages[-1][len("Клиент "):-len(" отключился\n")]
        self.assertRegex(address, r"^127\.0\.0\.1:\d+$")
        self.assertIn(f"Подключился новый клиент: {address}", self.service.log_messages("qgs_vexo.log"))


if __name__ == "__main__":
    main()
