"""The Python tests' handle on qb-test-service (see main.cpp for its control interface):
starts it on a loopback port of the system's choosing, scripts its faults and waits on
what it received. The service ends with the handle, or with the test's process."""
import json
import subprocess
import time
import urllib.request

from tests.support import child_process
from tests.support.hang_limit import HANG_LIMIT

STREAM = "/v1/transcribe/stream"
UPLOAD = "/v1/transcribe"

# Straight to loopback, whatever proxy the environment names.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class TestService:
    def __init__(self, path, recognise=False, tls=None):
        """With `tls` (certificate file, key file) the service also answers https and wss,
        at `tls_base`."""
        args = [path, "--recognise"] if recognise else [path]
        if tls:
            args += ["--tls", *tls]
        self._process = child_process.start(args, stdout=subprocess.PIPE, text=True)
        line = self._process.stdout.readline()
        tls_line = self._process.stdout.readline() if tls else "tls_port "
        self._process.stdout.close()
        if not line.startswith("port ") or not tls_line.startswith("tls_port "):
            child_process.stop(self._process)
            raise RuntimeError("the test service did not start: " + line + tls_line)
        self.base = "http://127.0.0.1:" + line[len("port "):].strip()
        self.tls_base = "https://localhost:" + tls_line[len("tls_port "):].strip() if tls else None

    def stop(self):
        child_process.stop(self._process)

    def _control(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        with _opener.open(request, timeout=timeout) as answer:
            return answer.read()

    def script(self, rules):
        """Appends rules (a list of rule objects) to the fault script."""
        self._control("POST", "/_test/script", rules)

    def reset(self):
        self._control("POST", "/_test/reset")

    def log(self, after=None, timeout_ms=0):
        """The record {"version", "requests", "streams"}; with `after`, waits up to
        `timeout_ms` for a version past it."""
        query = "" if after is None else f"?after={after}&timeout_ms={timeout_ms}"
        return json.loads(self._control("GET", "/_test/log" + query, timeout=timeout_ms / 1000 + 30))

    def wait_for(self, what, done, timeout=HANG_LIMIT):
        """Waits on the service's record until `done(record)` gives a true value, which is
        returned; AssertionError after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        record = self.log()
        while True:
            result = done(record)
            if result:
                return result
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; the service saw {json.dumps(record)[:4000]}")
            record = self.log(after=record["version"], timeout_ms=int(min(left, 1) * 1000))


def requests_to(record, path):
    return [request for request in record["requests"] if request["path"] == path]


def header(entry, name):
    """The value of a logged request's header, or None."""
    for key, value in entry["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def text_frames(stream, message_type, sent_by="client"):
    """The stream's text messages of one type sent by the client (or by the "service"), as
    logged frames whose "message" holds the parsed message."""
    frames = []
    for frame in stream["frames"] if sent_by == "client" else stream["sent"]:
        if "text" not in frame:
            continue
        message = json.loads(frame["text"])
        if isinstance(message, dict) and message.get("type") == message_type:
            frames.append(dict(frame, message=message))
    return frames
