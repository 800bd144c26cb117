"""A running PLC reached through its HTTP API (conveyor-plcd --http, or
plc web): the client that the commands use with --connect.

It speaks what the page speaks: GET /api/state (variables, values, forces,
log, figures), GET /api/log, the /events stream of Server-Sent Events
(snapshot, frame, bye), POST /api/force and POST /api/release with JSON
bodies. The access token travels in the X-PLC-Token header only; it is
read from a file or the environment, never taken from the command line
or the URL, where other users of the machine could read it. Redirects are
not followed, so the token never reaches another server.

Failures are RemoteError with one line for the user; AccessError (a
missing or refused token, a refused Host, a bad name or literal) is bad
input, the rest (no answer, a lost connection, a server that is not this
API) is not.
"""

from __future__ import annotations

import http.client
import json
import os
import socket
import ssl
import urllib.parse

from . import literals
from .variables import NO_TYPE_CODE, Variable, VariableList

TOKEN_HEADER = "X-PLC-Token"
TIMEOUT_S = 10.0         # connecting, and each answer
STREAM_IDLE_S = 40.0     # the stream's keep-alive comes every 15 s at most
BODY_LIMIT = 64 << 20    # no answer of this API comes near it

# Value sizes of the IEC types, for the waveform files (the server lists
# names and types only).
TYPE_SIZES = {"BOOL": 1, "SINT": 1, "USINT": 1, "BYTE": 1, "INT": 2, "UINT": 2, "WORD": 2, "DINT": 4,
              "UDINT": 4, "DWORD": 4, "REAL": 4, "LINT": 8, "ULINT": 8, "LWORD": 8, "LREAL": 8, "TIME": 8,
              "STRING": 83}


class RemoteError(Exception):
    """A failure, as one line."""


class AccessError(RemoteError):
    """The server refused the request itself: the token, the name used for
    it, or bad input (an unknown variable, a bad literal)."""


def read_token(token_file: str | None) -> str | None:
    """The token from --token-file, else PLC_WEB_TOKEN, else None."""
    if token_file:
        try:
            with open(token_file, encoding="utf-8") as f:
                token = f.readline().strip()
        except OSError as e:
            raise AccessError(f"--token-file {token_file}: {e.strerror}") from None
        if not token:
            raise AccessError(f"--token-file {token_file}: the file holds no token")
        return token
    token = os.environ.get("PLC_WEB_TOKEN", "").strip()
    return token or None


class Remote:
    def __init__(self, url: str, token: str | None = None, timeout: float = TIMEOUT_S):
        parts = urllib.parse.urlsplit(url.strip())
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise AccessError(f"--connect {url!r}: give the server as http://HOST:PORT or https://HOST:PORT")
        if "token" in urllib.parse.parse_qs(parts.query) or parts.password:
            raise AccessError("--connect: keep the access token out of the URL (other users can read command "
                              "lines); give it with --token-file FILE or PLC_WEB_TOKEN")
        try:
            port = parts.port
        except ValueError:
            raise AccessError(f"--connect {url!r}: the port is not a number from 0 to 65535") from None
        self.url = f"{parts.scheme}://{parts.netloc}{parts.path.rstrip('/')}"
        self.scheme = parts.scheme
        self.host = parts.hostname
        self.port = port or (443 if parts.scheme == "https" else 80)
        self.base = parts.path.rstrip("/")
        self.token = token
        self.timeout = timeout

    # -- plumbing -------------------------------------------------------------
    def _connection(self, timeout: float) -> http.client.HTTPConnection:
        if self.scheme == "https":
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout,
                                               context=ssl.create_default_context())
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def _open(self, method: str, path: str, body: bytes | None = None, timeout: float | None = None,
              accept: str = "application/json"):
        headers = {"Accept": accept}
        if self.token is not None:
            headers[TOKEN_HEADER] = self.token
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn = self._connection(self.timeout if timeout is None else timeout)
        try:
            conn.request(method, self.base + path, body=body, headers=headers)
            response = conn.getresponse()
        except ssl.SSLError as e:
            conn.close()
            raise RemoteError(f"cannot reach {self.url}: TLS failed ({e.reason or e})") from None
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise RemoteError(f"cannot reach {self.url}: {_reason(e)}") from None
        return conn, response

    def _refusal(self, status: int, doc) -> RemoteError:
        said = doc.get("error") if isinstance(doc, dict) else None
        said = said or f"HTTP status {status}"
        if status == 401:
            hint = "" if self.token is not None else " (give it with --token-file FILE or PLC_WEB_TOKEN)"
            return AccessError(f"{self.url} refused the request: {said}{hint}")
        if status == 403:
            return AccessError(f"{self.url} refused the request: {said}")
        if 400 <= status < 500:
            return AccessError(said)
        return RemoteError(f"{self.url}: {said}")

    def _call(self, method: str, path: str, doc=None):
        body = None if doc is None else json.dumps(doc).encode()
        conn, response = self._open(method, path, body)
        try:
            raw = response.read(BODY_LIMIT + 1)
        except (OSError, http.client.HTTPException) as e:
            raise RemoteError(f"the connection to {self.url} was lost: {_reason(e)}") from None
        finally:
            conn.close()
        try:
            answer = json.loads(raw.decode("utf-8")) if raw else None
        except (UnicodeDecodeError, ValueError):
            answer = None
        if response.status == 404:
            raise RemoteError(f"{self.url} does not serve {path}: is it a PLC's HTTP API?")
        if response.status >= 300:
            raise self._refusal(response.status, answer)
        if not isinstance(answer, dict):
            raise RemoteError(f"{self.url}{path} did not answer with a JSON object: is it a PLC's HTTP API?")
        return answer

    # -- the API --------------------------------------------------------------
    def state(self) -> dict:
        return self._call("GET", "/api/state")

    def log(self) -> dict:
        return self._call("GET", "/api/log")

    def force(self, name: str, value_text: str) -> dict:
        return self._call("POST", "/api/force", {"name": name, "value": value_text})

    def release(self, name: str | None = None) -> dict:
        return self._call("POST", "/api/release", {"all": True} if name is None else {"name": name})

    def events(self):
        """The event stream: yields (event name, document) until the server
        says bye (the last item yielded) or ends the stream; a stream that
        breaks or stalls raises RemoteError."""
        conn, response = self._open("GET", "/events", timeout=STREAM_IDLE_S, accept="text/event-stream")
        try:
            if response.status != 200:
                raw = response.read(BODY_LIMIT)
                try:
                    doc = json.loads(raw.decode("utf-8"))
                except (UnicodeDecodeError, ValueError):
                    doc = None
                raise self._refusal(response.status, doc)
            name, data = "message", []
            while True:
                try:
                    line = response.readline(BODY_LIMIT)
                except (OSError, http.client.HTTPException) as e:
                    raise RemoteError(f"the connection to {self.url} was lost: {_reason(e)}") from None
                if not line:
                    raise RemoteError(f"{self.url} ended the event stream")
                line = line.decode("utf-8", "replace").rstrip("\r\n")
                if line == "":
                    if data:
                        try:
                            doc = json.loads("\n".join(data))
                        except ValueError:
                            raise RemoteError(f"{self.url} sent an event that is not JSON") from None
                        yield name, doc
                        if name == "bye":
                            return
                    name, data = "message", []
                elif line.startswith(":"):
                    continue
                else:
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        name = value
                    elif field == "data":
                        data.append(value)
        finally:
            conn.close()


def _reason(e: BaseException) -> str:
    if isinstance(e, socket.timeout):
        return "no answer in time"
    if isinstance(e, OSError) and e.strerror:
        return e.strerror.lower() if e.strerror[:1].isupper() and e.strerror[1:2].islower() else e.strerror
    return str(e) or type(e).__name__


# ------------------------------------------------------- the server's variables

def variable_list(state: dict) -> VariableList:
    """The variables that the server lists, as a VariableList (names and
    paths for lookups, types and sizes for the waveform files)."""
    try:
        entries = state["vars"]
        variables = []
        for e in entries:
            iec_type = str(e.get("type") or "").upper()
            variables.append(Variable(int(e["i"]), str(e["path"]), str(e["name"]),
                                      0 if iec_type else NO_TYPE_CODE, iec_type,
                                      TYPE_SIZES.get(iec_type, 1), "value"))
        return VariableList(variables)
    except (KeyError, TypeError, ValueError) as e:
        raise RemoteError(f"the server's variable list is malformed ({e})") from None


def value_of(var: Variable, json_value, text: str | None):
    """A value as the host's own traces hold it: from the literal text where
    the server sent one (every type but BOOL), else from the JSON value."""
    if text is not None and var.iec_type != "BOOL":
        try:
            return literals.parse_value(text, var.iec_type)
        except (literals.LiteralError, ValueError):
            pass
    if json_value is None:
        return None
    if var.iec_type == "BOOL":
        return bool(json_value)
    return json_value
