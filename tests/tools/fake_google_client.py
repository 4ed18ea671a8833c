"""Drives tests/tools/fake_google from Python tests: starts it, changes its knobs through
/__control, reads its request log and state, and stops it by closing its standard input.

    with FakeGoogleProcess() as fake:          # the executable from $FAKE_GOOGLE
        access, refresh = fake.issue_tokens()
        fake.add_file(b"sealed vault")
        fake.knob("upload", status=503, body="down", count=2)
        ... run the program against fake.urls ...
        assert fake.log(route="upload")[0]["if_match"] == '"tag"'

Knob fields are those of FakeKnob in tests/support/fake_google.h (etag=None sends no ETag;
expires_in as a string is written into the token answer as it is).
"""
import base64
import json
import os
import subprocess
import urllib.request


class FakeGoogleProcess:
    def __init__(self, executable=None, args=()):
        executable = executable or os.environ["FAKE_GOOGLE"]
        self.proc = subprocess.Popen([executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise RuntimeError("fake_google printed nothing (exit %s)" % self.proc.returncode)
        self.urls = json.loads(line)
        self.base = "http://127.0.0.1:%d" % self.urls["port"]
        # Never through a proxy: everything here is on the loopback interface.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def _request(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.base + path, data=data, method="GET" if data is None else "POST")
        with self._opener.open(request, timeout=30) as answer:
            return answer.read()

    def control(self, op, **fields):
        return json.loads(self._request("/__control", {"op": op, **fields}))

    def knob(self, route, **fields):
        return self.control("knob", route=route, **fields)

    def clear_knobs(self):
        return self.control("clear_knobs")

    def deny(self, count=1):
        return self.control("deny", count=count)

    def issue_tokens(self, scope=None, expires_in=None):
        fields = {}
        if scope is not None:
            fields["scope"] = scope
        if expires_in is not None:
            fields["expires_in"] = expires_in
        answer = self.control("issue_tokens", **fields)
        return answer["access_token"], answer["refresh_token"]

    def revoke(self, token):
        return self.control("revoke", token=token)

    def add_file(self, content=b"", name=None, parents=None, size=None):
        """A file in appDataFolder; `size` makes one of that many bytes without sending them."""
        fields = {"content_b64": base64.b64encode(content).decode()}
        if name is not None:
            fields["name"] = name
        if parents is not None:
            fields["parents"] = parents
        if size is not None:
            fields["size"] = size
        return self.control("add_file", **fields)["id"]

    def write_file(self, file_id, content):
        return self.control("write_file", id=file_id, content_b64=base64.b64encode(content).decode())

    def remove_file(self, file_id):
        return self.control("remove_file", id=file_id)

    def roll_back(self, file_id, revisions=1):
        """Writes what the file held `revisions` writes ago again, as a new revision."""
        return self.control("roll_back", id=file_id, revisions=revisions)

    def clear_log(self):
        return self.control("clear_log")

    def log(self, route=None):
        entries = json.loads(self._request("/__log"))
        return [e for e in entries if route is None or e["route"] == route]

    def state(self):
        return json.loads(self._request("/__state"))

    def content(self, file_id):
        return self._request("/__content?id=" + urllib.request.quote(file_id, safe=""))
