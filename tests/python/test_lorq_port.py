#!/usr/bin/python3
"""Port 4042 as the goods-information terminal sees it, while a point-of-sale client works the
register on port 4041: the register list, binding by serial number, shift events, errors,
encryption, and the refusals."""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_e2e import (EMPTY, PosClient, ServiceTestCase, Terminal, eventually, grpc, lorq_pb2,  # noqa: E402
                      main, vexo_pb2)


class LorqPort(ServiceTestCase):
    def setUp(self):
        self.pos_clients, self.terminals = [], []

    def tearDown(self):
        for t in self.terminals:
            t.close()
        for c in self.pos_clients:
            c.close()

    def pos(self, serial):
        client = PosClient(self.service.vexo_port)
        self.pos_clients.append(client)
        client.open_register(serial)
        return client

    def terminal(self):
        t = Terminal(self.service.lorq_port)
        self.terminals.append(t)
        return t

    def assertStatus(self, code, details, rpc, *args):
        with self.assertRaises(grpc.RpcError) as caught:
            rpc(*args)
        self.assertEqual((caught.exception.code(), caught.exception.details()), (code, details))

    def test_terminal_follows_the_shifts_of_a_register(self):
        pos = self.pos("2000000001")
        terminal = self.terminal()
        listed = [e.ecr_serial for e in terminal.call("GetConnectedEcrList").list]
        self.assertIn("2000000001", listed)
        self.assertEqual(terminal.call("Connect", lorq_pb2.EcrInfo(ecr_serial="2000000001")), lorq_pb2.Error())
        info = terminal.call("GetEcrInfo")
        self.assertEqual((info.ecr_serial, info.ecr_inn, info.shift_state), ("2000000001", "7712345678", lorq_pb2.CLOSED))
        self.assertFalse(info.HasField("error"))

        opened = terminal.subscribe("SubscribeToShiftOpeningEvents")
        closed = terminal.subscribe("SubscribeToShiftClosingEvents")
        errors = terminal.subscribe("SubscribeToEcrErrors")
        cashiers = terminal.subscribe("SubscribeToCashierRegistrationEvents")

        def close_shift():
            pos.set_param(65546, 0)
            return pos.method("Report")

        # Nothing tells when a subscription is in place: shifts are opened and closed until both
        # streams have shown one, then the counting starts.
        def settled():
            pos.set_param(65570, "Петрова А. А.")
            pos.method("OperatorLogin")
            self.assertEqual(pos.method("OpenShift"), 0)
            self.assertEqual(close_shift(), 0)
            return opened.wait_count(1, 2) and closed.wait_count(1, 2) and cashiers.wait_count(1, 2)
        self.assertTrue(eventually(settled))
        # Errors: a refused report (the shift is closed) reaches the error stream with its code.
        self.assertEqual(close_shift(), 42)
        self.assertTrue(errors.wait_count(1))
        self.assertEqual((errors.messages[-1].code, errors.messages[-1].message), (42, "Смена закрыта - операция невозможна"))

        n_opened, n_closed, n_errors, n_cashiers = opened.count(), closed.count(), errors.count(), cashiers.count()
        self.assertEqual(pos.method("OpenShift"), 0)
        self.assertTrue(opened.wait_count(n_opened + 1))
        self.assertTrue(cashiers.wait_count(n_cashiers + 1))
        self.assertEqual(cashiers.messages[-1].operator_name, "Петрова А. А.")
        self.assertEqual(terminal.call("GetEcrInfo").shift_state, lorq_pb2.OPENED)

        # Only a report of the closing type, written last before the report, is a closing.
        pos.set_param(65546, 2)
        self.assertEqual(pos.method("Report"), 0)
        pos.set_param(65546, 0)
        pos.set_param(65536, "между")
        self.assertEqual(pos.method("Report"), 0)  # the register closes its shift, unannounced
        self.assertEqual(terminal.call("GetEcrInfo").shift_state, lorq_pb2.CLOSED)
        self.assertEqual(pos.method("OpenShift"), 0)
        self.assertEqual(close_shift(), 0)
        self.assertTrue(closed.wait_count(n_closed + 1) and opened.wait_count(n_opened + 2))
        # The stream is in order: had one of the reports above been taken for a closing, its
        # event would have come before this one.
        self.assertEqual(closed.count(), n_closed + 1)
        self.assertEqual(opened.count(), n_opened + 2)
        n_opened += 1

        # The same through JSON tasks.
        answer, code = pos.task({"type": "openShift", "operator": {"name": "Сидоров"}})
        self.assertEqual(code, 0, answer)
        self.assertTrue(opened.wait_count(n_opened + 2))
        self.assertTrue(eventually(lambda: cashiers.snapshot()[-1].operator_name == "Сидоров"))
        answer, code = pos.task({"type": "closeShift"})
        self.assertEqual(code, 0, answer)
        self.assertTrue(closed.wait_count(n_closed + 2))
        self.assertEqual(errors.count(), n_errors)

        # The register's client leaves: the terminal is told on the error stream.
        self.assertTrue(pos.unregister())
        self.assertTrue(errors.wait_count(n_errors + 1))
        self.assertEqual(errors.messages[-1], lorq_pb2.Error(code=2, message="Касса была переключена на другой экземпляр ДККТ",
                                                            module="agent"))
        self.assertNotIn("2000000001", [e.ecr_serial for e in terminal.call("GetConnectedEcrList").list])

        # The register comes back through a new client: the terminal's next call moves its
        # binding there, and the subscriptions it holds receive the new session's events.
        again = self.pos("2000000001")
        self.assertEqual(terminal.call("GetEcrInfo").ecr_serial, "2000000001")
        self.assertTrue(eventually(lambda: any(m.startswith("Клиент ") and "восстановил подключение к ЗН 2000000001" in m
                                               for m in self.service.log_messages("qgs_lorq.log"))))
        self.assertEqual(again.method("OpenShift"), 0)
        self.assertTrue(opened.wait_count(n_opened + 3))
        # The subscriptions stay open until the terminal goes away.
        self.assertFalse(opened.ended.is_set())
        opened.cancel()
        self.assertEqual(opened.error.code(), grpc.StatusCode.CANCELLED)

    def test_encryption_through_the_register(self):
        pos = self.pos("2000000002")
        terminal = self.terminal()
        terminal.call("Connect", lorq_pb2.EcrInfo(ecr_serial="2000000002"))
        plain = bytes([0, 1, 2, 3, 250])
        request = lorq_pb2.EncryptedData(data=base64.b64encode(plain).decode(), protocol_type=lorq_pb2.TRUSTED)
        encrypted = terminal.call("EncryptData", request)
        self.assertEqual(encrypted.WhichOneof("Value"), "data")
        self.assertTrue(encrypted.HasField("extra_data"))
        self.assertEqual(encrypted.protocol_type, lorq_pb2.TRUSTED)
        self.assertNotEqual(base64.b64decode(encrypted.data), plain)
        decrypted = terminal.call("DecryptData", encrypted)
        self.assertEqual(base64.b64decode(decrypted.data), plain)

        refused = [
            (lorq_pb2.EncryptedData(), "Field Data is expected"),
            (lorq_pb2.EncryptedData(error=lorq_pb2.Error(code=1)), "Field Data is expected"),
            (lorq_pb2.EncryptedData(data="не base64"), "Base64 error in field Data"),
            (lorq_pb2.EncryptedData(data="AAEC", extra_data="%%"), "Base64 error in field ExtraData"),
        ]
        for message, text in refused:
            with self.subTest(text=text, message=message):
                self.assertStatus(grpc.StatusCode.INVALID_ARGUMENT, text, terminal.call, "EncryptData", message)

        # The point-of-sale client switches the relay off for its register.
        pos.call("SetVexoServiceSettings", vexo_pb2.VexoServiceSettings(mute_esm=True))
        muted = terminal.call("DecryptData", encrypted)
        self.assertEqual(muted, lorq_pb2.EncryptedData(
            error=lorq_pb2.Error(code=410, message="Неверное состояние проверки КМ, работа с ФН заблокирована")))

    def test_refusals(self):
        terminal = self.terminal()
        not_found = (grpc.StatusCode.NOT_FOUND, "Client is not found")
        self.assertStatus(*not_found, terminal.call, "GetEcrInfo")
        self.assertStatus(*not_found, terminal.call, "EncryptData", lorq_pb2.EncryptedData(data="AAEC"))
        self.assertStatus(*not_found, terminal.call, "SetImcPermission", lorq_pb2.ImcPermission(success=True))
        unbound = terminal.subscribe("SubscribeToShiftOpeningEvents")
        self.assertTrue(unbound.wait_end())
        self.assertEqual((unbound.error.code(), unbound.error.details()), not_found)
        self.assertStatus(grpc.StatusCode.NOT_FOUND, "Не найден заводской номер 2999999999",
                          terminal.call, "Connect", lorq_pb2.EcrInfo(ecr_serial="2999999999"))

        # A register whose client has a driver but no connection is not listed and cannot be bound.
        idle = PosClient(self.service.vexo_port)
        self.pos_clients.append(idle)
        idle.register()
        idle.call("Create", vexo_pb2.LibraryInfo())
        idle.call("SetSettings", vexo_pb2.StringIn(string_value=json.dumps({"Emulator": {"SerialNumber": "2000000003"}})))
        self.assertNotIn("2000000003", [e.ecr_serial for e in terminal.call("GetConnectedEcrList").list])

        for rpc, request in [("UpdateSettings", lorq_pb2.OismCheckSettings()),
                             ("ControlledChannelStatus", lorq_pb2.Error())]:
            with self.subTest(rpc=rpc):
                self.assertStatus(grpc.StatusCode.UNIMPLEMENTED, f"method {rpc} not implemented",
                                  terminal.call, rpc, request)
        for rpc in ("SubscribeToReceiptOpenEvents", "SubscribeToReceiptCloseEvents", "SubscribeToSettings"):
            with self.subTest(rpc=rpc):
                stream = terminal.subscribe(rpc)
                self.assertTrue(stream.wait_end())
                self.assertEqual((stream.error.code(), stream.error.details(), stream.count()),
                                 (grpc.StatusCode.UNIMPLEMENTED, f"method {rpc} not implemented", 0))


if __name__ == "__main__":
    main()
