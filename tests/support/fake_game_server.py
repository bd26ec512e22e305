#!/usr/bin/env python3
"""A stand-in for the game server (and for an upstream HTTP proxy) in end-to-end tests.

Python 3 standard library only. Plain HTTP/1.1 with keep-alive and pipelining, or
TLS with --tls-cert/--tls-key. Every reply is set by the test through a small control
interface; every request that arrives is recorded and can be read back.

Start:
    fake_game_server.py [--host 127.0.0.1] [--port 0] [--max-seconds 600]
                        [--tls-cert C --tls-key K [--tls-min 1.2] [--tls-max 1.3]
                         [--tls-ciphers SPEC]] [--config FILE]
Standard output, then nothing more:
    line 1: the port of the game listener
    line 2: "control " and the port of the control listener (always plain HTTP)
The server exits by itself when its parent process dies, after --max-seconds, or on
POST /__control/shutdown.

Control interface: HTTP on the control port (and also under
"/__control/" on the game port). Bodies are JSON, read and written as latin-1, so each
byte of a JSON string is one character: a string carries arbitrary bytes (NUL as
\\u0000). Fields ending in "_b64" take base64 instead. Replies are JSON; errors 400.

    POST /__control/reset            forget pages, statuses, items, settings, record
    POST /__control/page             {"path": P, ["host": H], "reply": SPEC}
                                     {"path": P, ["host": H], "sequence": [SPEC...],
                                      ["cycle": true]}  one SPEC per request; the last
                                      repeats (or the list cycles)
                                     {"path": P, ["host": H], "remove": true}
    POST /__control/default          {"reply": SPEC}   for requests nothing else matches
    POST /__control/status           {"session": S, "status": {...}, "inventory": {...}}
                                     or {"session": S, "body": TEXT} or "remove": true
    POST /__control/item             {"id": "12", "json": VALUE} or {"id", "body": TEXT}
    POST /__control/settings         {"close_after_replies": N|null,
                                      "reset_after_replies": N|null,
                                      "logged_out": SPEC}  (api reply without a session)
    GET  /__control/requests[?min=N&timeout_ms=T&bodies=0]  {"requests": [REQ...]};
                                      waits (up to T ms, default 5000) until N are
                                      recorded; bodies=0 leaves "body" and "body_b64" out
    POST /__control/files            {"root": DIR}  serve fixture files: a request for
                                      host H and path P (no query) that no page answers
                                      gets the bytes of DIR/H/P when that is a file
                                      ({"root": null} stops it)
    GET  /__control/hits             {"hits": {URL: N, ...}}: requests recorded per URL
                                      (an absolute-form target as sent, else "http://",
                                      the Host header and the target)
    POST /__control/release          {"name": NAME}  opens that gate for good
    POST /__control/actionbar        {"session": S, "body": TEXT}  the storage document of
                                      that session (see Action-bar storage), or
                                      {"session": S, "remove": true}
    GET  /__control/actionbar?session=S  {"body": TEXT|null, "body_b64": ...}: the
                                      session's stored document (null: none yet)
    POST /__control/login            {"session": S, ["location": L ("/main.php")],
                                      ["form": HTML], ["cookie_attributes": A
                                      ("; path=/")]}  the login page (see Login), or
                                      {"remove": true}
    POST /__control/clear_requests
    GET  /__control/connections      {"connections": [{"conn", "open", "requests",
                                      "replies", "tls_error"}]}
    POST /__control/shutdown

REQ: {"seq", "conn", "index" (on its connection, from 0), "method", "target",
"version", "headers": [[name, value], ...] as sent and in order, "body", "body_b64",
"replied", "replies_before" (the replies its connection had begun to send when it had
been read: equal to "index" unless it came pipelined behind a request not yet answered),
"body_length", "body_md5" (32 lowercase hex digits)}. Connections of the game port are numbered from 1 in accept order.

Which reply a request gets. P is a path with or without query; H a host name
(without port). Tried in order: a page for the request's path+query (for host H,
then for any host), the game API, a page for the path alone (host, then any), the
fixture files, the default, else 404. The target may be origin-form or absolute-form; in absolute form
(a client using this server as its upstream proxy) the host comes from the target,
else from the Host header. Game API: "/api.php?what=status..." answers the status
of the PHPSESSID in the Cookie header as {"status": {...}, "inventory": {...}};
without a known session it answers the "logged_out" SPEC (default a 302 to
"/login.php"). "/api.php?what=item...&id=N" answers item N as JSON ("[]" when
unknown). After the pages for the path alone come the action-bar storage and the
login page (below), so a page set for "/actionbar.php" or "/login.php" replaces them.

Action-bar storage ("/actionbar.php"): one JSON document per session (the PHPSESSID
of the Cookie header), kept as text. The parameters are those of the query followed
by those of a form body. "action=fetch" answers the session's document (200,
application/json; "{}" until one is stored); "action=set" stores the text of the
field "bar" as the session's document and answers {"ok":true}; any other action
gets a 400. A session without a status (see Game API) is logged out: every request
gets the "logged_out" SPEC and nothing is stored.

Login ("/login.php", only once the "login" control has set it): a request without a
body answers 200 with the login form (text/html; by default a form posting
"loginname" and an empty "password" field to "login.php"); a request with a body
(the posted form, whatever it holds) answers 302 with the headers
"Set-Cookie: PHPSESSID=S" + A and "Location: L". The test sets the status of S
itself.

SPEC, every field optional:
    status (200), reason (standard phrase), headers [[name, value], ...] sent as given
    and in order, body / body_b64,
    framing: "length" (default; adds Content-Length), "chunked" (adds
        Transfer-Encoding: chunked; chunk_size N splits the body, chunks [..] gives
        them), "close" (no length; the body ends with the connection), "none" (no
        framing header, body sent as it is, connection kept). No framing header is
        added when the headers already hold Content-Length or Transfer-Encoding.
    raw / raw_b64: send exactly these bytes instead of a built reply,
    delay_ms: wait before replying (replies on a connection stay in order),
    wait_for: NAME: hold the reply until POST /__control/release {"name": NAME}
        (at most 30 s; a release before the request lets it pass at once),
    chunk_delay_ms: wait between chunks,
    action: "reply" (default), "drop" (close without replying), "reset" (RST
        without replying),
    truncate_at: N: send only the first N bytes of the reply, then end as "after",
    logs_out: true: the session of the request's cookie loses its status as this
        reply is chosen (the game ends it), so its later requests are logged out,
    after: "keep", "close" or "reset" once the reply is sent. A request with
        "Connection: close" (or HTTP/1.0 without keep-alive), a reply holding
        "Connection: close" and framing "close" all end the connection.
        "stall": send nothing more and read on until the client closes (at most
        30 s); requests that come meanwhile are recorded, never answered.
A HEAD request gets the head only.

Bodies that never end (to test a client's limits): SPEC field "endless": "close",
"chunked" or "length" sends the head (status, headers as given, then no framing
header, "Transfer-Encoding: chunked", or "Content-Length: 1099511627776") and then
the body (64 KiB of "x" when it is empty) again and again, one chunk each time when
chunked, until the client closes or "endless_max_mb" MiB (256) have gone; then the
connection closes.

Bytes nobody asked for (to test a client's keep-alive connections):
    setting "greeting": {"raw" / "raw_b64": BYTES, ["count": N (1)]}  sends BYTES on
        each of the next N game connections as soon as it is accepted, before any
        request; null forgets it.
    SPEC field "unsolicited": {"raw" / "raw_b64": BYTES, ["delay_ms": D (0)],
        ["after": "keep" (default), "close" or "half_close"]}  sends BYTES after the
        reply: in the same write when D is 0, else D ms later; then the connection
        goes on, ends, or half-closes (sends nothing more and reads on until the
        client closes; requests that come meanwhile are recorded, never answered).
    Each connection in GET /__control/connections also tells "client_closed": whether
    the client ended it while the server was still reading.
"""

import argparse
import base64
import hashlib
from http import HTTPStatus
import json
import os
import queue
import re
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

CONTROL_PREFIX = "/__control/"


class ssl:  # stands in for the module until TLS mode imports it
    class SSLError(Exception):
        pass

    class SSLWantReadError(Exception):
        pass


def lat(text):
    return text.encode("latin-1")


def unlat(data):
    return data.decode("latin-1")


def bytes_field(spec, name, default=b""):
    if name + "_b64" in spec:
        return base64.b64decode(spec[name + "_b64"])
    if name in spec:
        return lat(spec[name])
    return default


class BadControl(Exception):
    pass


class Page:
    """One path's replies: a single spec or a sequence consumed one per request."""

    def __init__(self, specs, cycle):
        self.specs = specs
        self.cycle = cycle
        self.next = 0

    def take(self):
        if self.next < len(self.specs):
            spec = self.specs[self.next]
            self.next += 1
            if self.cycle and self.next == len(self.specs):
                self.next = 0
            return spec
        return self.specs[-1]


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.conn_counter = 0
        self.connections = {}
        self.reset()

    def reset(self):
        for gate in getattr(self, "gates", {}).values():
            gate.set()  # nobody stays blocked on a gate that is forgotten
        self.gates = {}  # name -> threading.Event
        self.pages = {}  # (host or None, key) -> Page
        self.default = None
        self.statuses = {}  # PHPSESSID value -> body bytes
        self.items = {}  # id text -> body bytes
        self.settings = {"close_after_replies": None, "reset_after_replies": None,
                         "logged_out": {"status": 302, "headers": [["Location", "/login.php"]]},
                         "greeting": None}
        self.requests = []
        self.files_root = None  # fixture folder: <root>/<host>/<path>
        self.actionbars = {}  # PHPSESSID value -> storage document bytes
        self.login = None  # the login page's settings, once set

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
            self.changed.notify_all()

    def snapshot_requests(self, minimum, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.requests) < minimum:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            return [dict(r) for r in self.requests]

    def new_connection(self):
        with self.lock:
            self.conn_counter += 1
            info = {"conn": self.conn_counter, "open": True, "requests": 0, "replies": 0,
                    "tls_error": None, "client_closed": False}
            self.connections[self.conn_counter] = info
            return info

    def update(self, info, **changes):
        with self.lock:
            for key, value in changes.items():
                info[key] = info[key] + value if key in ("requests", "replies") else value
            self.changed.notify_all()


STORE = Store()


# ---------------------------------------------------------------------------------
# Reading requests.

class Closed(Exception):
    pass


class Reader:
    def __init__(self, sock, stop):
        self.sock = sock
        self.stop = stop
        self.buf = bytearray()  # grows in place: a large body is not copied at every receive
        self.eof = False  # the client ended the stream (not our own shutdown)

    def more(self):
        while True:
            if self.stop.is_set():
                raise Closed()
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                raise Closed()
            if not data:
                self.eof = not self.stop.is_set()
                raise Closed()
            self.buf += data
            return

    def line(self):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                out = bytes(self.buf[:i + 1])
                del self.buf[:i + 1]
                return out
            if len(self.buf) > 1 << 20:
                raise Closed()
            self.more()

    def exact(self, n):
        while len(self.buf) < n:
            self.more()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out


def read_request(reader):
    line = reader.line()
    while line in (b"\r\n", b"\n"):
        line = reader.line()
    parts = unlat(line).rstrip("\r\n").split(" ")
    method = parts[0]
    target = parts[1] if len(parts) > 1 else ""
    version = parts[2] if len(parts) > 2 else "HTTP/1.0"
    headers = []
    while True:
        raw = unlat(reader.line())
        if raw in ("\r\n", "\n"):
            break
        raw = raw.rstrip("\r\n")
        if raw[:1] in (" ", "\t") and headers:
            headers[-1][1] += " " + raw.strip()
            continue
        name, _, value = raw.partition(":")
        headers.append([name, value.strip(" \t")])
    te = header(headers, "Transfer-Encoding")
    length = header(headers, "Content-Length")
    if te is not None and "chunked" in te.lower():
        body = b""
        while True:
            size_text = re.match(r"[0-9a-fA-F]*", unlat(reader.line())).group(0)
            size = int(size_text, 16) if size_text else 0
            if size == 0:
                while reader.line() not in (b"\r\n", b"\n"):
                    pass
                break
            body += reader.exact(size)
            reader.line()
    elif length is not None and length.strip().isdigit():
        body = reader.exact(int(length.strip()))
    else:
        body = b""
    return {"method": method, "target": target, "version": version, "headers": headers,
            "body": unlat(body)}


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def wants_close(req):
    conn = (header(req["headers"], "Connection") or "").lower()
    if "close" in conn:
        return True
    return req["version"] == "HTTP/1.0" and "keep-alive" not in conn


# ---------------------------------------------------------------------------------
# Choosing and building replies.

def split_target(req):
    """(host or None, path+query, path) of a request, origin-form or absolute-form."""
    target = req["target"]
    host = None
    if "://" in target.split("?")[0]:
        parts = urlsplit(target)
        host = parts.hostname
        pq = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    else:
        pq = target
        h = header(req["headers"], "Host")
        if h:
            host = urlsplit("//" + h).hostname
    path = pq.split("?", 1)[0]
    return host, pq, path


def session_of(req):
    for n, v in req["headers"]:
        if n.lower() == "cookie":
            m = re.search(r"PHPSESSID=([^;\s]+)", v)
            if m:
                return m.group(1)
    return None


def api_reply(req, pq):
    query = parse_qs(pq.split("?", 1)[1] if "?" in pq else "", keep_blank_values=True)
    what = (query.get("what") or [""])[0]
    if what.startswith("status"):
        body = STORE.statuses.get(session_of(req))
        if body is None:
            return STORE.settings["logged_out"]
        return {"status": 200, "headers": [["Content-Type", "application/json"]],
                "body_b64": base64.b64encode(body).decode()}
    if what == "item":
        body = STORE.items.get((query.get("id") or [""])[0], b"[]")
        return {"status": 200, "headers": [["Content-Type", "application/json"]],
                "body_b64": base64.b64encode(body).decode()}
    return None


def actionbar_reply(req, pq):
    """The action-bar storage's answer; the caller holds STORE.lock."""
    session = session_of(req)
    if session not in STORE.statuses:
        return STORE.settings["logged_out"]
    query = pq.split("?", 1)[1] if "?" in pq else ""
    params = parse_qs(query, keep_blank_values=True, encoding="latin-1")
    for name, values in parse_qs(req["body"], keep_blank_values=True, encoding="latin-1").items():
        params.setdefault(name, []).extend(values)
    action = (params.get("action") or [""])[0]
    json_headers = [["Content-Type", "application/json"]]
    if action == "fetch":
        body = STORE.actionbars.get(session, b"{}")
        return {"status": 200, "headers": json_headers, "body_b64": base64.b64encode(body).decode()}
    if action == "set" and "bar" in params:
        STORE.actionbars[session] = lat(params["bar"][0])
        return {"status": 200, "headers": json_headers, "body": '{"ok":true}'}
    return {"status": 400, "headers": [["Content-Type", "text/plain"]],
            "body": "actionbar.php: unknown action " + action}


DEFAULT_LOGIN_FORM = """<html><head><title>Login</title></head><body>
<form id="loginform" method="post" action="login.php">
<input type="text" name="loginname" id="loginname" value="">
<input type="password" name="password" id="password" value="">
<input type="submit" id="loginbutton" value="Log In">
</form></body></html>"""


def login_reply(req):
    """The login page's answer; the caller holds STORE.lock."""
    login = STORE.login
    if not req["body"]:
        return {"status": 200, "headers": [["Content-Type", "text/html; charset=UTF-8"]],
                "body": login.get("form", DEFAULT_LOGIN_FORM)}
    cookie = "PHPSESSID=" + login["session"] + login.get("cookie_attributes", "; path=/")
    location = login.get("location", "/main.php")
    return {"status": 302, "headers": [["Set-Cookie", cookie], ["Location", location]],
            "body": "<html><body>Logged in.</body></html>"}


def choose_reply(req):
    host, pq, path = split_target(req)
    with STORE.lock:
        for key in ((host, pq), (None, pq)):
            if key in STORE.pages:
                return STORE.pages[key].take()
        if path == "/api.php":
            spec = api_reply(req, pq)
            if spec is not None:
                return spec
        for key in ((host, path), (None, path)):
            if key in STORE.pages:
                return STORE.pages[key].take()
        if path == "/actionbar.php":
            return actionbar_reply(req, pq)
        if path == "/login.php" and STORE.login is not None:
            return login_reply(req)
        root = STORE.files_root
        if root is None and STORE.default is not None:
            return STORE.default
    if root is not None:
        spec = fixture_reply(root, host, path)
        if spec is not None:
            return spec
        with STORE.lock:
            if STORE.default is not None:
                return STORE.default
    return {"status": 404, "headers": [["Content-Type", "text/plain"]],
            "body": "No page set for " + req["target"]}


def fixture_reply(root, host, path):
    """The reply serving <root>/<host>/<path>, or None when that is no file (a path
    with "." or ".." segments never is)."""
    segments = [p for p in path.split("/") if p]
    if not host or not segments or any(p in (".", "..") for p in segments + [host]):
        return None
    full = os.path.join(root, host, *segments)
    if not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        body = f.read()
    return {"status": 200, "body_b64": base64.b64encode(body).decode()}


def request_url(req):
    target = req["target"]
    if "://" in target.split("?")[0]:
        return target
    return "http://" + (header(req["headers"], "Host") or "") + target


def standard_reason(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


def build_reply(spec, req):
    """The reply's bytes as a list of parts (so chunks can be spaced), and whether the
    framing itself ends the connection."""
    raw = bytes_field(spec, "raw", None)
    if raw is not None:
        return [raw], False
    status = int(spec.get("status", 200))
    reason = spec.get("reason", standard_reason(status))
    headers = [list(h) for h in spec.get("headers", [])]
    body = bytes_field(spec, "body")
    framing = spec.get("framing", "length")
    framed = any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers)
    chunks = None
    if framing == "chunked":
        if "chunks" in spec:
            chunks = [lat(c) for c in spec["chunks"]]
        else:
            size = int(spec.get("chunk_size", 0)) or max(len(body), 1)
            chunks = [body[i:i + size] for i in range(0, len(body), size)]
        if not framed:
            headers.append(["Transfer-Encoding", "chunked"])
    elif framing == "length" and not framed:
        headers.append(["Content-Length", str(len(body))])
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
    parts = [lat(head)]
    if req["method"] != "HEAD":
        if chunks is not None:
            parts += [b"%x\r\n%s\r\n" % (len(c), c) for c in chunks if c]
            parts.append(b"0\r\n\r\n")
        elif body:
            parts.append(body)
    closes = framing == "close" or "close" in (header(headers, "Connection") or "").lower()
    return parts, closes


# ---------------------------------------------------------------------------------
# Connections: a reader thread records requests as they arrive; the connection's own
# thread answers them in order.

def serve_connection(sock, tls_context, listed):
    # Connections of the control listener are not numbered or listed.
    info = STORE.new_connection() if listed else {"conn": 0, "open": True, "requests": 0,
                                                  "replies": 0, "tls_error": None,
                                                  "client_closed": False}
    try:
        if tls_context is None:
            serve_plain(sock, info)
        else:
            serve_tls(sock, tls_context, info)
    except Exception as e:  # never let a connection take the server down
        print("fake server connection error:", repr(e), file=sys.stderr)
        try:
            sock.close()
        except OSError:
            pass
    STORE.update(info, open=False)


def take_greeting(info):
    """The bytes to send first on a new game connection, if the greeting setting has
    any left."""
    if not info["conn"]:
        return None
    with STORE.lock:
        greeting = STORE.settings["greeting"]
        if not greeting:
            return None
        count = int(greeting.get("count", 1)) - 1
        STORE.settings["greeting"] = dict(greeting, count=count) if count > 0 else None
    return bytes_field(greeting, "raw")


def serve_plain(sock, info):
    stop = threading.Event()
    pending = queue.Queue()
    sock.settimeout(0.2)
    greeting = take_greeting(info)
    if greeting:
        send(sock, [greeting])
    reader_thread = threading.Thread(target=read_loop, daemon=True,
                                     args=(Reader(sock, stop), pending, info))
    reader_thread.start()
    ending = None
    while ending is None:
        req = pending.get()
        ending = "close" if req is None else answer(sock, req, info)
    if ending == "half_close":
        # Nothing more is sent; the reader goes on until the client closes.
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        reader_thread.join(30)
        ending = "close"
    elif ending == "stall":
        reader_thread.join(30)  # silent, the connection open, until the client closes
        ending = "close"
    stop.set()
    try:
        if ending == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            sock.shutdown(socket.SHUT_WR)  # the client sees the end of the replies now
        sock.shutdown(socket.SHUT_RD)  # wakes the reader
    except OSError:
        pass
    # Only after the reader is gone does closing release the socket (and send the RST).
    reader_thread.join(2)
    sock.close()


def serve_tls(sock, tls_context, info):
    # One thread per TLS connection: an SSL object must not read and write at once.
    sock.settimeout(10)
    try:
        sock = tls_context.wrap_socket(sock, server_side=True)
    except (OSError, ssl.SSLError) as e:
        STORE.update(info, tls_error=str(e))
        sock.close()
        return
    sock.settimeout(0.2)
    reader = Reader(sock, threading.Event())
    index = 0
    ending = None
    while ending is None:
        try:
            req = read_request(reader)
        except Closed:
            ending = "close"
            break
        index = note_request(req, info, index)
        ending = answer(sock, req, info)
    if ending == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        try:
            sock.settimeout(0.05)
            sock.unwrap()  # close_notify, so a body read to the end ends cleanly
        except (OSError, ssl.SSLError, ValueError):
            pass
    sock.close()


def note_request(req, info, index):
    """Records a game request (control requests are not recorded); gives the next index."""
    if urlsplit(req["target"]).path.startswith(CONTROL_PREFIX):
        return index
    with STORE.lock:
        replies_before = info.get("replies_begun", 0)
    body = lat(req["body"])
    req.update({"conn": info["conn"], "index": index, "replied": False,
                "replies_before": replies_before,
                "body_b64": base64.b64encode(body).decode(),
                "body_length": len(body), "body_md5": hashlib.md5(body).hexdigest()})
    STORE.update(info, requests=1)
    STORE.record(req)
    return index + 1


def read_loop(reader, pending, info):
    index = 0
    try:
        while True:
            req = read_request(reader)
            index = note_request(req, info, index)
            pending.put(req)
            if wants_close(req):
                break
    except Closed:
        if reader.eof:
            STORE.update(info, client_closed=True)
    except Exception as e:
        print("fake server read error:", repr(e), file=sys.stderr)
    pending.put(None)


def answer(sock, req, info):
    """Answers one request; gives None to go on, or "close" or "reset" to end."""
    if urlsplit(req["target"]).path.startswith(CONTROL_PREFIX):
        status, body = control(req)
        data = json.dumps(body, ensure_ascii=False).encode("latin-1")
        send(sock, [b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (status, len(data), data)])
        if urlsplit(req["target"]).path == CONTROL_PREFIX + "shutdown":
            os._exit(0)
        return "close" if wants_close(req) else None
    spec = choose_reply(req)
    if spec.get("logs_out"):
        with STORE.lock:
            STORE.statuses.pop(session_of(req), None)
    if spec.get("wait_for"):
        STORE.gate(spec["wait_for"]).wait(30)
    if spec.get("delay_ms"):
        time.sleep(spec["delay_ms"] / 1000.0)
    action = spec.get("action", "reply")
    if action in ("drop", "reset"):
        return action if action == "reset" else "close"
    if spec.get("endless"):
        send_endless(sock, spec)
        return "close"
    parts, closes = build_reply(spec, req)
    extra = spec.get("unsolicited")
    if extra and not extra.get("delay_ms"):
        parts = [b"".join(parts) + bytes_field(extra, "raw")]  # one write: reply and extra
    if "truncate_at" in spec:
        send(sock, [b"".join(parts)[:int(spec["truncate_at"])]])
        after = spec.get("after")
        return after if after in ("reset", "stall") else "close"
    with STORE.lock:
        info["replies_begun"] = info.get("replies_begun", 0) + 1
    if not send(sock, parts, spec.get("chunk_delay_ms", 0)):
        return "close"
    with STORE.lock:
        req["replied"] = True
        info["replies"] += 1
        replies = info["replies"]
        close_after = STORE.settings["close_after_replies"]
        reset_after = STORE.settings["reset_after_replies"]
    if extra:
        if extra.get("delay_ms"):
            time.sleep(extra["delay_ms"] / 1000.0)
            if not send(sock, [bytes_field(extra, "raw")]):
                return "close"
        if extra.get("after", "keep") != "keep":
            return extra["after"]
    after = spec.get("after", "keep")
    if after == "stall":
        return "stall"
    if after == "reset" or (reset_after is not None and replies >= reset_after):
        return "reset"
    if after == "close" or closes or wants_close(req) or \
            (close_after is not None and replies >= close_after):
        return "close"
    return None


ENDLESS_LENGTH = 1 << 40


def send_endless(sock, spec):
    framing = spec["endless"]
    status = int(spec.get("status", 200))
    headers = [list(h) for h in spec.get("headers", [])]
    if framing == "chunked":
        headers.append(["Transfer-Encoding", "chunked"])
    elif framing == "length":
        headers.append(["Content-Length", str(ENDLESS_LENGTH)])
    head = "HTTP/1.1 %d %s\r\n" % (status, spec.get("reason", standard_reason(status)))
    head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
    block = bytes_field(spec, "body") or b"x" * 65536
    if framing == "chunked":
        block = b"%x\r\n%s\r\n" % (len(block), block)
    left = int(spec.get("endless_max_mb", 256)) << 20
    if not send(sock, [lat(head)]):
        return
    while left > 0 and send(sock, [block]):
        left -= len(block)


def send(sock, parts, delay_ms=0):
    try:
        for i, part in enumerate(parts):
            if i and delay_ms:
                time.sleep(delay_ms / 1000.0)
            sock.sendall(part)
        return True
    except (OSError, ssl.SSLError):
        return False


# ---------------------------------------------------------------------------------
# Control.

def check_spec(spec):
    if not isinstance(spec, dict):
        raise BadControl("reply spec must be an object")
    if spec.get("endless") not in (None, "close", "chunked", "length"):
        raise BadControl("endless must be close, chunked or length")
    build_reply(spec, {"method": "GET"})  # fails early on a malformed spec
    extra = spec.get("unsolicited")
    if extra is not None:
        if not isinstance(extra, dict) or extra.get("after", "keep") not in ("keep", "close", "half_close"):
            raise BadControl("unsolicited must be an object with after keep, close or half_close")
        bytes_field(extra, "raw")
    return spec


def control(req):
    parts = urlsplit(req["target"])
    name = parts.path[len(CONTROL_PREFIX):]
    query = parse_qs(parts.query)
    try:
        args = json.loads(req["body"]) if req["body"].strip() else {}
        if not isinstance(args, dict):
            raise BadControl("body must be a JSON object")
        if name == "requests":
            minimum = int((query.get("min") or ["0"])[0])
            timeout = int((query.get("timeout_ms") or ["5000"])[0]) / 1000.0
            requests = STORE.snapshot_requests(minimum, timeout)
            if (query.get("bodies") or ["1"])[0] == "0":
                for r in requests:
                    r.pop("body", None)
                    r.pop("body_b64", None)
            return 200, {"requests": requests}
        if name == "hits":
            with STORE.lock:
                urls = [request_url(r) for r in STORE.requests]
            hits = {}
            for url in urls:
                hits[url] = hits.get(url, 0) + 1
            return 200, {"hits": hits}
        if name == "connections":
            with STORE.lock:
                return 200, {"connections": [dict(c) for c in STORE.connections.values()]}
        if name == "actionbar" and req.get("method") == "GET":
            session = (query.get("session") or [""])[0]
            with STORE.lock:
                body = STORE.actionbars.get(session)
            if body is None:
                return 200, {"body": None, "body_b64": None}
            return 200, {"body": unlat(body), "body_b64": base64.b64encode(body).decode()}
        with STORE.lock:
            if name == "reset":
                STORE.reset()
            elif name == "release":
                STORE.gates.setdefault(args["name"], threading.Event()).set()
            elif name == "clear_requests":
                STORE.requests = []
            elif name == "page":
                key = (args.get("host"), args["path"])
                if args.get("remove"):
                    STORE.pages.pop(key, None)
                elif "sequence" in args:
                    if not args["sequence"]:
                        raise BadControl("empty sequence")
                    STORE.pages[key] = Page([check_spec(s) for s in args["sequence"]],
                                            bool(args.get("cycle")))
                else:
                    STORE.pages[key] = Page([check_spec(args.get("reply", {}))], False)
            elif name == "files":
                root = args.get("root")
                if root is not None and not os.path.isdir(root):
                    raise BadControl("no such folder " + str(root))
                STORE.files_root = root
            elif name == "default":
                STORE.default = check_spec(args["reply"]) if args.get("reply") is not None else None
            elif name == "status":
                session = args["session"]
                if args.get("remove"):
                    STORE.statuses.pop(session, None)
                elif "body" in args or "body_b64" in args:
                    STORE.statuses[session] = bytes_field(args, "body")
                else:
                    value = {"status": args.get("status", {}), "inventory": args.get("inventory", {})}
                    STORE.statuses[session] = lat(json.dumps(value, ensure_ascii=False,
                                                             separators=(",", ":")))
            elif name == "actionbar":
                session = args["session"]
                if args.get("remove"):
                    STORE.actionbars.pop(session, None)
                else:
                    STORE.actionbars[session] = bytes_field(args, "body")
            elif name == "login":
                if args.get("remove"):
                    STORE.login = None
                else:
                    if not isinstance(args.get("session"), str) or \
                            not re.fullmatch(r"[0-9a-z]+", args["session"]):
                        raise BadControl("login needs a session of lowercase letters and digits")
                    STORE.login = dict(args)
            elif name == "item":
                if "body" in args or "body_b64" in args:
                    STORE.items[str(args["id"])] = bytes_field(args, "body")
                else:
                    STORE.items[str(args["id"])] = lat(json.dumps(args.get("json"), ensure_ascii=False,
                                                                  separators=(",", ":")))
            elif name == "settings":
                for key, value in args.items():
                    if key not in STORE.settings:
                        raise BadControl("unknown setting " + key)
                    if key == "logged_out":
                        check_spec(value)
                    if key == "greeting" and value is not None:
                        bytes_field(value, "raw")  # fails early on a malformed field
                    STORE.settings[key] = value
            elif name == "shutdown":
                pass
            else:
                raise BadControl("unknown control " + name)
        return 200, {"ok": True}
    except (BadControl, KeyError, ValueError, TypeError) as e:
        return 400, {"error": "%s: %s" % (type(e).__name__, e)}


# ---------------------------------------------------------------------------------
# Start-up.

TLS_CHOICES = ["1.0", "1.1", "1.2", "1.3"]


def make_tls_context(args):
    global ssl
    import ssl  # only in TLS mode: it is slow to import
    TLS_VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                    "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.tls_min in ("1.0", "1.1") or args.tls_ciphers:
        # Old versions are refused at OpenSSL's default security level.
        ctx.set_ciphers(args.tls_ciphers or "DEFAULT:@SECLEVEL=0")
    ctx.minimum_version = TLS_VERSIONS[args.tls_min]
    ctx.maximum_version = TLS_VERSIONS[args.tls_max]
    ctx.load_cert_chain(args.tls_cert, args.tls_key)
    return ctx


def listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(128)
    return s


def accept_loop(listener, tls_context, listed):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            time.sleep(0.01)
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_connection, daemon=True,
                         args=(sock, tls_context, listed)).start()


def watchdog(max_seconds):
    parent = os.getppid()
    deadline = time.monotonic() + max_seconds
    while True:
        time.sleep(0.2)
        if os.getppid() != parent or time.monotonic() > deadline:
            os._exit(0)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--max-seconds", type=float, default=600)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--tls-min", default="1.2", choices=TLS_CHOICES)
    p.add_argument("--tls-max", default="1.3", choices=TLS_CHOICES)
    p.add_argument("--tls-ciphers")
    p.add_argument("--config", help="JSON file: a list of [control name, arguments]")
    args = p.parse_args()

    threading.Thread(target=watchdog, args=(args.max_seconds,), daemon=True).start()
    tls_context = make_tls_context(args) if args.tls_cert else None
    if args.config:
        with open(args.config, encoding="latin-1") as f:
            for name, body in json.load(f):
                status, reply = control({"target": CONTROL_PREFIX + name,
                                         "body": json.dumps(body, ensure_ascii=False)})
                if status != 200:
                    sys.exit("config: %s: %s" % (name, reply))
    game = listen(args.host, args.port)
    ctl = listen("127.0.0.1", 0)
    print(game.getsockname()[1])
    print("control", ctl.getsockname()[1], flush=True)
    threading.Thread(target=accept_loop, args=(ctl, None, False), daemon=True).start()
    accept_loop(game, tls_context, True)


if __name__ == "__main__":
    main()
