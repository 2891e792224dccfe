"""Shared pieces of the Python end-to-end tests: the service binary as a child process, stubs
generated from the project's .proto files, and small clients for the three ports.

Nothing here comes from the service's own code: the clients are written from the wire contract
(api/grpc/*.proto) and the documented behaviour only, so that a fault shared by our C++ client
and server shows up here.

Usage: python3 tests/python/test_<port>.py --build-dir <build folder> [unittest options].
"""

import json
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The sanitizer builds run the binary several times slower: every wait is a deadline, not a pause.
START_DEADLINE = 90.0  # s
CALL_TIMEOUT = 60.0  # s
EVENT_DEADLINE = 30.0  # s

_stub_folder = tempfile.TemporaryDirectory(prefix="ovra-py-stubs-")


def _generate_stubs():
    # The system's protoc: the contracts use proto3 "optional", newer than Debian's grpc_tools.
    protos = ["api/grpc/vexo/vexo.proto", "api/grpc/lorq/lorq.proto"]
    args = ["protoc", f"-I{ROOT}", f"--python_out={_stub_folder.name}", f"--grpc_out={_stub_folder.name}",
            "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin"] + [os.path.join(ROOT, p) for p in protos]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"protoc failed: {done.stderr}")
    sys.path.insert(0, _stub_folder.name)


_generate_stubs()
import grpc  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402
from api.grpc.vexo import vexo_pb2, vexo_pb2_grpc  # noqa: E402,F401
from api.grpc.lorq import lorq_pb2, lorq_pb2_grpc  # noqa: E402,F401

EMPTY = empty_pb2.Empty()
JSON_DATA = 65645  # the driver parameter that carries a JSON task in and its answer out


def build_dir():
    """The build folder whose binary is tested: --build-dir, else OVRA_BUILD_DIR, else build/."""
    if "--build-dir" in sys.argv:
        i = sys.argv.index("--build-dir")
        folder = sys.argv[i + 1]
        del sys.argv[i:i + 2]
        os.environ["OVRA_BUILD_DIR"] = folder
    return os.path.abspath(os.environ.get("OVRA_BUILD_DIR", os.path.join(ROOT, "build")))


def eventually(condition, deadline=EVENT_DEADLINE, step=0.02):
    """Polls `condition` until it is true or the deadline passes; its last value."""
    until = time.monotonic() + deadline
    while True:
        value = condition()
        if value or time.monotonic() >= until:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Service:
    """The service binary of a build folder, on free ports, with a log folder of its own."""

    def __init__(self, build, extra_env=None):
        self.binary = os.path.join(build, "ovra-grpc-service")
        self.folder = tempfile.TemporaryDirectory(prefix="ovra-py-e2e-")
        self.logs = self.folder.name + "/"
        self.extra_env = extra_env or {}
        self.process = None

    def start(self):
        # A port taken from the free list may be grabbed by a neighbouring test before the
        # service binds it: a start that dies early is tried again on fresh ports.
        for attempt in range(3):
            self.vexo_port, self.lorq_port, self.bridge_port = free_port(), free_port(), free_port()
            env = dict(os.environ, OVRA_LOG_DIR=self.logs, OVRA_STATE_DIR=os.path.join(self.logs, "state"), OVRA_VEXO_PORT=str(self.vexo_port),
                       OVRA_LORQ_PORT=str(self.lorq_port), OVRA_BRIDGE_PORT=str(self.bridge_port), **self.extra_env)
            self.out_path = os.path.join(self.logs, f"stdout-{attempt}.txt")
            self.err_path = os.path.join(self.logs, f"stderr-{attempt}.txt")
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.process = subprocess.Popen([self.binary], env=env, stdout=out, stderr=err,
                                                stdin=subprocess.DEVNULL)
            ports = (self.vexo_port, self.lorq_port, self.bridge_port)
            if eventually(lambda: self.process.poll() is not None or all(accepts(p) for p in ports),
                          START_DEADLINE) and self.process.poll() is None:
                return self
        raise RuntimeError(f"the service did not start: {self.err()}")

    def out(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_messages(self, name):
        """The "msg" of every line of a service log ("qgs_vexo.log" or "qgs_lorq.log")."""
        try:
            with open(self.logs + name, encoding="utf-8") as f:
                return [json.loads(line).get("msg", "") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        """Stops the service as the service manager does; its exit status."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(START_DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def close(self):
        self.stop()
        self.folder.cleanup()


class ServiceTestCase(unittest.TestCase):
    """One service for the tests of a class; it must stop cleanly when they are done."""

    extra_env = {}

    @classmethod
    def setUpClass(cls):
        cls.service = Service(build_dir(), cls.extra_env).start()

    @classmethod
    def tearDownClass(cls):
        service = cls.service
        try:
            code = service.stop()
            err = service.err()
            if code != 0 or "Служба остановлена\n" not in err:
                raise AssertionError(f"the service did not stop cleanly (exit {code}):\n{err[-4000:]}")
        finally:
            service.close()


def own_channel(port):
    """A channel that is its own TCP connection, so its own client at the service: gRPC shares
    one connection between channels with equal arguments unless told otherwise."""
    return grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.use_local_subchannel_pool", 1)])


class StreamReader:
    """Drains a server stream on a thread of its own, so tests wait on it with deadlines."""

    def __init__(self, call):
        self.call = call
        self.messages = []
        self.ended = threading.Event()
        self.error = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        try:
            for message in self.call:
                with self._lock:
                    self.messages.append(message)
        except grpc.RpcError as error:
            self.error = error
        finally:
            self.ended.set()

    def count(self):
        with self._lock:
            return len(self.messages)

    def snapshot(self):
        with self._lock:
            return list(self.messages)

    def wait_count(self, n, deadline=EVENT_DEADLINE):
        return eventually(lambda: self.count() >= n, deadline)

    def wait_end(self, deadline=EVENT_DEADLINE):
        return self.ended.wait(deadline)

    def cancel(self):
        self.call.cancel()
        self.ended.wait(EVENT_DEADLINE)


class PosClient:
    """A point-of-sale client on port 4041: its own connection, registration stream, driver."""

    def __init__(self, port):
        self.channel = own_channel(port)
        self.stub = vexo_pb2_grpc.VexoServiceStub(self.channel)
        self._outgoing = queue.Queue()
        self.registration = None

    def register(self, metadata=()):
        """Opens the registration stream; the first message the service sends on it."""
        call = self.stub.VexoServiceRegister(iter(self._outgoing.get, None), metadata=metadata)
        self.registration = StreamReader(call)
        if not self.registration.wait_count(1, CALL_TIMEOUT):
            raise AssertionError(f"no acknowledgement of the registration: {self.registration.error}")
        return self.registration.messages[0]

    def unregister(self):
        """Closes the client's side of the stream; True once the service has ended it."""
        self._outgoing.put(None)
        return self.registration.wait_end(CALL_TIMEOUT)

    def call(self, rpc, request=EMPTY, metadata=()):
        return getattr(self.stub, rpc)(request, timeout=CALL_TIMEOUT, metadata=metadata)

    def method(self, rpc):
        """A driver method: its result code."""
        return self.call(rpc).result

    def set_param(self, pid, value, **flags):
        kinds = {int: ("TNumber", "number_value"), str: ("TString", "string_value"),
                 bool: ("TBoolean", "boolean_value"), float: ("TDouble", "double_value"),
                 bytes: ("TArray", "array_value")}
        kind, field = kinds[type(value)]
        request = vexo_pb2.ParamIn(id=vexo_pb2.ParamId(id=pid, type=vexo_pb2.Type.Value(kind)),
                                   value=vexo_pb2.ParamValue(**{field: value}), **flags)
        self.call("SetParam", request)

    def get_param(self, pid, kind):
        out = self.call("GetParam", vexo_pb2.ParamId(id=pid, type=vexo_pb2.Type.Value(kind)))
        return out

    def call_method(self, text):
        """VexoCallMethod: (answer text, result code)."""
        out = self.call("VexoCallMethod", vexo_pb2.StringIn(string_value=text))
        return out.string_value, out.result.result

    def task(self, task):
        """A JSON task through the driver's JSON processing: (answer text, result code)."""
        request = {"methodName": "libvexo_process_json",
                   "params": [{"id": JSON_DATA, "type": 1, "value": json.dumps(task, ensure_ascii=False)}]}
        return self.call_method(json.dumps(request, ensure_ascii=False))

    def open_register(self, serial, vatin="7712345678"):
        """Register, create the driver, give the register its identity and connect it."""
        assert self.register().result == 0
        assert self.call("Create", vexo_pb2.LibraryInfo(id="")).result == 0
        settings = {"Emulator": {"SerialNumber": serial, "Vatin": vatin}}
        assert self.call("SetSettings", vexo_pb2.StringIn(string_value=json.dumps(settings))).result == 0
        assert self.method("Open") == 0

    def close(self):
        if self.registration is not None and not self.registration.ended.is_set():
            self._outgoing.put(None)
            self.registration.wait_end(CALL_TIMEOUT)
        self.channel.close()


class Terminal:
    """A goods-information terminal on port 4042, over a connection of its own."""

    def __init__(self, port):
        self.channel = own_channel(port)
        self.stub = lorq_pb2_grpc.TSPIOTServiceStub(self.channel)
        self.subscriptions = []

    def call(self, rpc, request=EMPTY):
        return getattr(self.stub, rpc)(request, timeout=CALL_TIMEOUT)

    def subscribe(self, rpc):
        reader = StreamReader(getattr(self.stub, rpc)(EMPTY))
        self.subscriptions.append(reader)
        return reader

    def close(self):
        for s in self.subscriptions:
            s.cancel()
        self.channel.close()


MAGIC = b"@CC@"


def frame(payload):
    """A bridge frame: the marker, the payload length as 4 bytes big-endian, the payload."""
    if not isinstance(payload, bytes):
        payload = json.dumps(payload, ensure_ascii=False).encode()
    return MAGIC + struct.pack(">I", len(payload)) + payload


class BridgeClient:
    """A client of the TCP bridge on port 4043, with a plain socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)

    def send(self, request):
        self.sock.sendall(frame(request))

    def _read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"connection closed after {len(data)} of {n} bytes")
            data += chunk
        return data

    def read_payload(self):
        """The payload of the next frame, as raw bytes."""
        head = self._read_exactly(8)
        if head[:4] != MAGIC:
            raise AssertionError(f"bad marker {head[:4]!r}")
        (length,) = struct.unpack(">I", head[4:])
        return self._read_exactly(length)

    def read_answer(self):
        """The next answer, skipping keep-alive pings: (answer object, raw payloads of the pings)."""
        pings = []
        while True:
            payload = self.read_payload()
            answer = json.loads(payload)
            if answer == {"task": "ping"}:
                pings.append(payload)
                continue
            return answer, pings

    def request(self, request):
        self.send(request)
        return self.read_answer()[0]

    def closed_by_peer(self):
        """True when the bridge has closed the connection (no further byte arrives)."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def main():
    build_dir()
    unittest.main(verbosity=2)
