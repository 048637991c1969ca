"""acqserver driven over the wire by a second client stack: Python's grpc
with code generated here from proto/, sharing none of the C++ generated code.

One run: the simulated board streams over UDP on 127.0.0.1 into acqserver,
which records it into a run file; the client follows the status and log
streams, inserts user data before and during the run, stops it, and reads
the run file's bytes back against the board's deterministic stream. A
second run is stopped by a call made after the client sat idle for longer
than the server's keepalive, over a channel set up as the README shows.

Exit code 77 (skipped, with the reason) when Python's grpc or protobuf
modules, protoc or grpc_python_plugin are missing.
"""

import argparse
import importlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

SKIP = 77
MAGIC = 0x0000344E4156524F
GROUP_MASK = 0xF000000000000000
TYPE_MASK = 0xFFFF000000000000
STREAM_ID_MASK = 0x0000FFFF00000000
SIZE_MASK = 0x00000000FFFFFFFF
TOATOT = 0x0002000000000000
BOARDINFO = 0x1402000000000000
USER_BINARY = 0x7000000000000000
USER_JSON = 0x7400000000000000

RUN_NUMBER = 21
STREAM_BYTES = 4 << 20
BUFFER_MIB = 32

ARGS = None  # the command line, set in main()

# acqserver pings an idle connection every 20 s and closes it when the ping
# has no answer within 5 s; a Python client that makes no call meanwhile
# does not answer, and its next call then fails once with UNAVAILABLE.
# The remedy the README shows: the channel retries such a call once.
RETRY_UNAVAILABLE = [
    ("grpc.enable_retries", 1),
    ("grpc.service_config", json.dumps({"methodConfig": [{
        "name": [{"service": "orvan4.rpc.Daq"}],
        "retryPolicy": {
            "maxAttempts": 2,
            "initialBackoff": "0.1s",
            "maxBackoff": "1s",
            "backoffMultiplier": 2,
            "retryableStatusCodes": ["UNAVAILABLE"],
        }}]})),
]
IDLE_SECONDS = 30  # longer than the keepalive's 20 s and its 5 s to answer


def stream_word(i):
    """Word i of the simulated board's stream (sim/SimBoardUdpStream.h)."""
    top = ((i >> 4) & 1) << 63
    if i % 16 == 0:
        return top | (224 << 55) | (i & ((1 << 55) - 1))
    eoc = i % 224
    pixnr = (i // 224) % 512
    toa = (i // 114688) & 0xFFFF
    tot = i & 0x7FF
    return top | (eoc << 55) | (pixnr << 46) | (toa << 30) | (tot << 1)


def stream_bytes(length):
    words = (length + 7) // 8
    data = struct.pack("<%dQ" % words, *(stream_word(i) for i in range(words)))
    return data[:length]


def read_run_file(path):
    """The (header, body) pairs of a run file; fails on a malformed one."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 8 or struct.unpack_from("<Q", data, 0)[0] != MAGIC:
        raise AssertionError("no run file header in " + path)
    chunks = []
    at = 8
    while at < len(data):
        if len(data) - at < 8:
            raise AssertionError("torn chunk header at %d in %s" % (at, path))
        header = struct.unpack_from("<Q", data, at)[0]
        at += 8
        length = (header & SIZE_MASK) * 8
        if len(data) - at < length:
            raise AssertionError("torn chunk body at %d in %s" % (at, path))
        chunks.append((header, data[at:at + length]))
        at += length
    return chunks


def file_stream(pb, port, basename, **settings):
    """A stream from a UDP port on 127.0.0.1 into run files without a date."""
    return pb.Stream(
        receiver=pb.Receiver(
            xgbe_address=pb.InetAddress(host="127.0.0.1", port=port),
            buffer_size=BUFFER_MIB),
        consumers=[pb.Consumer(file_destination=pb.FileDestination(
            basename=basename, no_date=True))],
        **settings)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class StreamReader:
    """Collects the messages of a server stream on a thread of its own."""

    def __init__(self, call):
        self.call = call
        self.items = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        import grpc
        try:
            for item in self.call:
                with self.lock:
                    self.items.append(item)
        except grpc.RpcError:
            pass  # cancelled at the end of the test

    def snapshot(self):
        with self.lock:
            return list(self.items)

    def cancel(self):
        self.call.cancel()
        self.thread.join(10)


class DaqOverTheWireTest(unittest.TestCase):
    def setUp(self):
        import grpc  # here, once main() has found it
        self.grpc = grpc
        self.work = tempfile.mkdtemp(prefix="daq_client_e2e-", dir=ARGS.work)
        self.pb, self.rpc = generate_client(self.work)
        self.addCleanup(shutil.rmtree, self.work, True)

        self.board = self.spawn([ARGS.bin + "/sim/boardsim"], "boardsim.out")
        self.assertTrue(wait_for(lambda: "listening on" in read_text(self.board.out_path)),
                        "boardsim did not start: " + read_text(self.board.out_path))
        self.board_address = re.search(r"listening on (\S+)",
                                       read_text(self.board.out_path)).group(1)

        self.address = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        self.server = self.spawn([ARGS.bin + "/src/acqserver", "-s", self.address],
                                 "acqserver.out")
        log = os.path.join(self.work, "myeasylog.log")
        self.assertTrue(wait_for(lambda: "AcqServer - started on" in read_text(log)),
                        "acqserver did not start: " + read_text(self.server.out_path))
        self.channel = grpc.insecure_channel(self.address)
        self.addCleanup(self.channel.close)
        self.stub = self.rpc.DaqStub(self.channel)

    def spawn(self, argv, out_name):
        out_path = os.path.join(self.work, out_name)
        with open(out_path, "w") as out:
            process = subprocess.Popen(argv, cwd=self.work, stdout=out,
                                       stderr=subprocess.STDOUT)
        process.out_path = out_path
        self.addCleanup(self.end, process)
        return process

    def end(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def call(self, method, request):
        return getattr(self.stub, method)(request, timeout=20)

    def send_board_stream(self, port, length):
        run = subprocess.run(
            [ARGS.bin + "/sim/boardsim", "-d", "127.0.0.1:%d" % port,
             "-b", str(length), "-r", "20000000", "-x"],
            cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            timeout=60, text=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("stream done: %d bytes" % length, run.stdout)

    def test_one_run_over_the_wire(self):
        pb = self.pb
        version = self.call("GetVersion", pb.Empty())
        self.assertEqual(version.product, "ORVAN4 AcqServer")

        logging = StreamReader(self.stub.GetLogging(pb.Empty()))
        logging.call.initial_metadata()  # subscribed from here on
        status = StreamReader(self.stub.GetStatus(pb.Empty()))
        status.call.initial_metadata()

        port = free_port(socket.SOCK_DGRAM)
        stream = file_stream(pb, port, "py/run",
                             controller_address=self.board_address, chip_index=0)
        self.call("ConfigPipeline", pb.PipelineConfig(streams=[stream]))

        # Refusals come back as status codes with the server's text.
        with self.assertRaises(self.grpc.RpcError) as refused:
            self.call("InsertUserData", pb.UserDataFrame(stream_idx=3, json="{}"))
        self.assertEqual(refused.exception.code(), self.grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(refused.exception.details(), "stream_idx out of range (0..0) was=3")

        before = '{"operator":"py-client"}'  # 24 bytes: a whole zero word follows
        self.assertTrue(self.call("InsertUserData", pb.UserDataFrame(
            stream_idx=0, content_id=1, json=before)).value)
        properties = pb.RunProperties(run_no=RUN_NUMBER, daq_secs=0)
        self.assertEqual(self.call("Start", properties), properties)
        self.assertTrue(self.call("IsRunning", pb.Empty()).value)

        self.send_board_stream(port, STREAM_BYTES)

        def consumed():
            snapshots = status.snapshot()
            return bool(snapshots) and snapshots[-1].stream_stats and \
                snapshots[-1].stream_stats[0].consumer_stats[0].consumed == STREAM_BYTES
        self.assertTrue(wait_for(consumed, 30),
                        "no status snapshot with all %d bytes written: %s"
                        % (STREAM_BYTES, status.snapshot()[-1:]))
        mark = b"mark\x00\x01\x02"
        self.assertTrue(self.call("InsertUserData", pb.UserDataFrame(
            stream_idx=0, content_id=2, binary=mark)).value)
        # A status query (its value 0 still sets the oneof) queues nothing.
        self.call("InsertUserData", pb.UserDataFrame(stream_idx=0, status=0))

        final = self.call("Stop", pb.Empty())
        self.assertFalse(self.call("IsRunning", pb.Empty()).value)
        # The run's last log line may still be on its way to this client.
        wait_for(lambda: any(line.text.endswith(" DAQ stopped\n")
                             for line in logging.snapshot()), 10)
        logging.cancel()
        status.cancel()

        self.assertTrue(final.stopping)
        self.assertEqual(len(final.stream_stats), 1)
        stats = final.stream_stats[0]
        self.assertEqual(stats.received, STREAM_BYTES)
        self.assertEqual(len(stats.consumer_stats), 1)
        self.assertEqual(stats.consumer_stats[0].consumed, STREAM_BYTES)
        self.assertEqual(stats.consumer_stats[0].userdataqueue_count, 0)
        files = list(stats.consumer_stats[0].artifacts)
        self.assertEqual(len(files), 1, files)
        self.assertTrue(files[0].startswith("py/run-%d" % port), files)

        lines = [line.text for line in logging.snapshot()]
        for text in ("Configuring IP receiver with host 127.0.0.1 and buffer-size %d"
                     % (BUFFER_MIB << 20),
                     "Configuring file consumer for file base name: py/run-%d" % port,
                     "Starting DAQ...", "DAQ Started", "Stopping DAQ...", "DAQ stopped"):
            self.assertTrue(any(line.endswith(" " + text + "\n") for line in lines),
                            "no log line %r in %r" % (text, lines))

        self.check_run_file(os.path.join(self.work, files[0]), before, mark)
        self.channel.close()
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(20), 0, read_text(self.server.out_path))

    def test_call_after_an_idle_period_longer_than_the_keepalive(self):
        pb = self.pb
        channel = self.grpc.insecure_channel(self.address, options=RETRY_UNAVAILABLE)
        self.addCleanup(channel.close)
        stub = self.rpc.DaqStub(channel)
        port = free_port(socket.SOCK_DGRAM)
        stream = file_stream(pb, port, "idle/run")
        stub.ConfigPipeline(pb.PipelineConfig(streams=[stream]), timeout=20)
        stub.Start(pb.RunProperties(run_no=RUN_NUMBER), timeout=20)
        frame = b"\x5a" * (4 << 20)  # large frames, as scripts send them
        for content_id in (1, 2):
            self.assertTrue(stub.InsertUserData(pb.UserDataFrame(
                stream_idx=0, content_id=content_id, binary=frame), timeout=20).value)
        time.sleep(IDLE_SECONDS)  # the run goes on; the client makes no call
        final = stub.Stop(pb.Empty(), timeout=20)
        self.assertTrue(final.stopping)
        stats = final.stream_stats[0].consumer_stats[0]
        self.assertEqual(stats.userdataqueue_count, 0)
        self.assertEqual(len(stats.artifacts), 1, stats.artifacts)
        chunks = read_run_file(os.path.join(self.work, stats.artifacts[0]))
        self.assertEqual([body for header, body in chunks if header & GROUP_MASK == USER_BINARY],
                         [frame, frame])

    def check_run_file(self, path, before, mark):
        chunks = read_run_file(path)
        kinds = []
        data = b""
        for header, body in chunks:
            self.assertEqual(header & STREAM_ID_MASK, 0)
            kind = header & TYPE_MASK
            if header & GROUP_MASK == 0:
                self.assertEqual(kind, TOATOT)  # the board's readout mode 0
                data += body
                if kinds[-1:] != ["data"]:
                    kinds.append("data")
            elif kind == BOARDINFO:
                kinds.append("board")
                self.assertTrue(body.startswith(b"{"), body[:40])
            elif kind == USER_JSON | (1 << 48):
                kinds.append("json")
                # The text, at least one zero byte, zeros to a whole word.
                text = before.encode()
                self.assertEqual(body, text + bytes((len(text) // 8 + 1) * 8 - len(text)))
            elif kind == USER_BINARY | (2 << 48):
                kinds.append("binary")
                self.assertEqual(body, mark + bytes(-len(mark) % 8))
            else:
                self.fail("unexpected chunk header 0x%016x" % header)
        self.assertEqual(kinds, ["board", "json", "data", "binary"])
        self.assertEqual(len(data), STREAM_BYTES)
        expected = stream_bytes(STREAM_BYTES)
        if data != expected:
            at = next(i for i in range(len(data)) if data[i] != expected[i])
            self.fail("stream byte %d is 0x%02x, the board sent 0x%02x"
                      % (at, data[at], expected[at]))


def generate_client(directory):
    """Python message and service code from proto/, made in directory."""
    out = os.path.join(directory, "generated")
    os.mkdir(out)
    subprocess.run(
        [ARGS.protoc, "--proto_path=" + ARGS.proto, "--python_out=" + out,
         "--grpc_out=" + out, "--plugin=protoc-gen-grpc=" + ARGS.plugin,
         os.path.join(ARGS.proto, "common.proto"), os.path.join(ARGS.proto, "daq.proto")],
        check=True)
    sys.path.insert(0, out)
    common = importlib.import_module("common_pb2")
    daq = importlib.import_module("daq_pb2")
    rpc = importlib.import_module("daq_pb2_grpc")

    # The messages of both files under one name.
    messages = types.SimpleNamespace(
        **{name: getattr(module, name) for module in (common, daq)
           for name in module.DESCRIPTOR.message_types_by_name})
    return messages, rpc


def missing_prerequisite():
    """Why the test cannot run here, or None."""
    for module in ("grpc", "google.protobuf"):
        try:
            importlib.import_module(module)
        except ImportError:
            return "Python module %s missing for %s (Debian: python3-grpcio, python3-protobuf)" \
                % (module, sys.executable)
    if not ARGS.plugin or not os.access(ARGS.plugin, os.X_OK):
        return "grpc_python_plugin not found (Debian: protobuf-compiler-grpc)"
    if not ARGS.protoc or not os.access(ARGS.protoc, os.X_OK):
        return "protoc not found (Debian: protobuf-compiler)"
    return None


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the build directory")
    parser.add_argument("--proto", required=True, help="the schema directory")
    parser.add_argument("--work", required=True, help="where temporary files go")
    parser.add_argument("--protoc", default="")
    parser.add_argument("--plugin", default="", help="grpc_python_plugin")
    ARGS, rest = parser.parse_known_args()
    for name in ("bin", "proto", "work"):  # the programs run elsewhere
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    reason = missing_prerequisite()
    if reason:
        print("SKIPPED: " + reason)
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
