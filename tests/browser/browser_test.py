#!/usr/bin/env python3
"""The whole system in a real browser: headless Chromium, driven through its WebDriver
(chromedriver, python3-selenium), uses the real program against the fake game server.

Python 3 standard library and selenium only. The test
  - starts tests/support/fake_game_server.py with a few game pages, a login form (an empty
    "password" field, so the proxy posts the login over plain HTTP), the API status of
    one session and that session's action-bar storage;
  - lays out a private root like an installed program: <root>/bin/quillmar (a link to
    the built binary, or a copy) beside <root>/Resources/ (a copy of the build's
    resource folder, a fresh reference-data stamp, and the test's printer.lua, which
    puts a marker element into every page it finishes); HOME and QUILLMAR_DIRECTORY
    inside the root; QUILLMAR_SERVER the fake server; QUILLMAR_LAUNCH_BROWSER=0; a
    free port;
  - drives the browser through the steps below and checks what it shows: element
    texts after the page has rendered (one of them written by the page's own
    JavaScript), the cookies it keeps, and, beside that, what the game server got.

Steps (in this order):
    open      the proxy answers "/quillmar-test"
    login     the login form, shown through the proxy; submitting it ends on "game.php"
              with the game's session cookie in the browser, and the state copy stored
              on the game server is loaded (the marker shows its variable)
    page      a game page through the proxy, rendered (and marked by printer.lua)
    cookie    the session cookie goes with every page: a link followed to a second
              page; the game server got the cookie with both
    logs      the log list ("/custom-logs" with the form hash) lists the character's
              log; following its link shows the report
    logout    "/logout.php": the state copy is stored on the game server (other
              members kept, the copy last, "stored settings on server (N bytes.)"
              with N the stored text's bytes) before the logout page is fetched

The steps build on each other: the cookie, logs and logout steps use the session
that the login step opened.

Usage:
    browser_test.py --binary build/bin/quillmar --stamp-tool build/bin/quillmar_fresh_stamp
                    [--keep] [--chromium PATH] [--chromedriver PATH]
Exit status 0 when every step passes; the first step that fails ends the run. Everything it starts (fake server,
program, browser) is stopped at the end; its temporary folders are removed unless
--keep is given.
"""

import argparse
import base64
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))

WAIT_SECONDS = 15  # for one browser condition; a page normally takes milliseconds

SESSION = "browsertest1session"  # the game's PHPSESSID value (lowercase letters, digits)
CHARACTER = "Browserchar"
ASCENSIONS = 3  # run 4
DAY = 2
TURNS = 120
PWD = "5d41402abc4b2a76b9719d911017c592"  # the game's form hash for the session

MARKER_ID = "quillmar-test-marker"
PET_ID = "quillmar-test-pet"

# Marks every page it finishes: the page's path, and the character variable "pet" when
# the state can be read.
PRINTER_LUA = r"""
return function(t)
  local pet = ""
  if can_read_state() then
    local ok, value = pcall(get_state, "character", "pet")
    if ok and value then pet = value end
  end
  local marker = '<div id="%s">marked by the test printer hook: ' .. t.path .. '</div>' ..
                 '<div id="%s">' .. pet .. '</div>'
  local text, n = string.gsub(t.text, "</body>", function() return marker .. "</body>" end, 1)
  if n == 0 then text = t.text .. marker end
  return text
end
""" % (MARKER_ID, PET_ID)


def game_page(title, heading, extra=""):
    """A game page whose element "scripted" is filled by the page's own JavaScript and
    whose element "cookie" shows the cookies the browser holds for the page."""
    return """<html><head><title>%s</title></head><body>
<h1 id="heading">%s</h1>
<p id="scripted"></p>
<p>Cookies: <span id="cookie"></span></p>
<p><a id="main-link" href="main.php">Main</a> <a id="inventory-link" href="inventory.php">Inventory</a>
<a id="logout-link" href="logout.php">Log out</a></p>
%s
<script>
document.getElementById("scripted").textContent = "Rendered by the browser: " + document.title;
document.getElementById("cookie").textContent = document.cookie;
</script>
</body></html>""" % (title, heading, extra)


LOGIN_FORM = """<html><head><title>The Game: Log In</title></head><body>
<h1 id="heading">Log in</h1>
<form id="loginform" method="post" action="login.php">
<input type="text" name="loginname" id="loginname" value="">
<input type="password" name="password" id="password" value="">
<input type="submit" id="loginbutton" value="Log In">
</form></body></html>"""


def status_json():
    """The session's API status, with the members a page-load report reads."""
    status = {
        "name": CHARACTER, "playerid": "4242", "pwd": PWD,
        "turnsplayed": str(TURNS), "turnsthisrun": str(TURNS - 20),
        "ascensions": str(ASCENSIONS), "daysthisrun": str(DAY), "rollover": "1700000000",
        "rawmuscle": "100", "rawmysticality": "120", "rawmoxie": "140",
        "lastadv": {"id": "15", "name": "The Spooky Forest", "link": "adventure.php?snarfblat=15",
                    "container": "Woods"},
        "effects": {},
    }
    return json.dumps({"status": status, "inventory": {}}, separators=(",", ":"))


def printed_map(pairs):
    """A state map in printed form, as the state copy holds it."""
    def text(s):
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return "fromList [" + ",".join("(%s,%s)" % (text(k), text(v)) for k, v in pairs) + "]"


def stored_copy(pet, turns):
    """A state copy of the character's current run and day, as the proxy stores it."""
    run = ASCENSIONS + 1
    return {
        "character": {"name": CHARACTER, "state": printed_map([("pet", pet)])},
        "ascension": {"ascension": str(run), "state": printed_map([])},
        "day": {"ascension-day": "%d-%d" % (run, DAY), "state": printed_map([])},
        "timestamp": {"turnsplayed": str(turns)},
    }


# The account's storage before the test: a member of the game's own, then a state copy.
STORAGE_BEFORE = json.dumps({"bars": [["skill", "1"], ["item", "2"]],
                             "quillmar state": stored_copy("owl", TURNS - 10)},
                            separators=(",", ":"))


class StepFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise StepFailure(message)


# ---------------------------------------------------------------------------------
# The fake game server.

class FakeGameServer:
    def __init__(self, workdir):
        self.log = open(os.path.join(workdir, "fake-server.err"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "support", "fake_game_server.py"),
             "--max-seconds", "300"],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        self.port = int(self.proc.stdout.readline())
        self.control_port = int(self.proc.stdout.readline().split()[1])

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def control(self, name, body=None, method="POST"):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=30)
        data = json.dumps(body or {}, ensure_ascii=False).encode("latin-1")
        conn.request(method, "/__control/" + name, body=data, headers={"Connection": "close"})
        reply = conn.getresponse()
        text = reply.read().decode("latin-1")
        conn.close()
        if reply.status != 200:
            raise RuntimeError("fake server control %s: %s" % (name, text))
        return json.loads(text)

    def page(self, path, body, status=200, headers=None):
        spec = {"status": status, "body": body,
                "headers": headers or [["Content-Type", "text/html; charset=UTF-8"]]}
        self.control("page", {"path": path, "reply": spec})

    def requests(self):
        """The game requests so far, each with its target in origin form."""
        out = []
        for r in self.control("requests", method="GET")["requests"]:
            target = r["target"]
            if "://" in target.split("?")[0]:
                parts = urllib.parse.urlsplit(target)
                target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
            r["origin_target"] = target
            out.append(r)
        return out

    def action_bar(self, session):
        body = self.control("actionbar?session=" + session, method="GET").get("body_b64")
        return None if body is None else base64.b64decode(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def header_of(request, name):
    for n, v in request["headers"]:
        if n.lower() == name.lower():
            return v
    return None


# ---------------------------------------------------------------------------------
# The program, in a root of its own.

def die_with_parent():
    """In the child before exec: the program is killed when this test process ends, so
    a test that dies leaves no proxy listening behind it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    def __init__(self, root, binary, stamp_tool, server_url):
        self.root = root
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        self.binary = os.path.join(bin_dir, "quillmar")
        try:
            os.link(binary, self.binary)
        except OSError:
            shutil.copy2(binary, self.binary)
        resources = os.path.join(root, "Resources")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(binary)), "..", "Resources"), resources)
        # A program run from the build folder leaves its cache there: start clean.
        shutil.rmtree(os.path.join(resources, "cache", "data"), ignore_errors=True)
        os.makedirs(os.path.join(resources, "cache", "data"))
        stamp = subprocess.run([stamp_tool], check=True, capture_output=True).stdout.rstrip(b"\n")
        with open(os.path.join(resources, "cache", "data", "last_update"), "wb") as f:
            f.write(stamp)
        os.makedirs(os.path.join(resources, "scripts"), exist_ok=True)
        with open(os.path.join(resources, "scripts", "printer.lua"), "w") as f:
            f.write(PRINTER_LUA)
        for folder in ("home", "base"):
            os.makedirs(os.path.join(root, folder))
        self.server_url = server_url
        self.proc = None
        self.port = None
        self.out_path = os.path.join(root, "quillmar.out")
        self.err_path = os.path.join(root, "quillmar.err")

    def start(self):
        # Someone may take the free port between our look and the program's bind.
        for _ in range(5):
            self.port = free_port()
            env = dict(os.environ)
            env.pop("QUILLMAR_USE_PROXY_SERVER", None)
            env.update({"HOME": os.path.join(self.root, "home"),
                        "QUILLMAR_DIRECTORY": os.path.join(self.root, "base") + "/",
                        "QUILLMAR_SERVER": self.server_url,
                        "QUILLMAR_LAUNCH_BROWSER": "0",
                        "QUILLMAR_PORT": str(self.port)})
            with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
                self.proc = subprocess.Popen([self.binary], cwd="/", env=env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err, preexec_fn=die_with_parent)
            if self.wait_serving(20):
                return
            if self.proc.poll() is not None and "Address already in use" in self.out():
                continue
            raise RuntimeError("quillmar did not come up; output:\n%s\nerrors:\n%s" % (self.out(), self.err()))
        raise RuntimeError("quillmar found no free port")

    def wait_serving(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.url("/quillmar-test"), timeout=2) as reply:
                    if reply.status == 200:
                        return True
            except (urllib.error.URLError, ConnectionError, socket.timeout):
                pass
            time.sleep(0.02)
        return False

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


# ---------------------------------------------------------------------------------
# The browser.

def start_browser(args, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = args.chromium
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
              "--disable-extensions", "--disable-background-networking", "--disable-sync",
              "--window-size=1200,900"):
        options.add_argument(a)
    service = Service(executable_path=args.chromedriver, log_path=os.path.join(profile, "..", "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    return driver


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, WAIT_SECONDS).until(lambda d: condition(d))
    except TimeoutException:
        raise StepFailure("the browser never showed " + what)


def text_of(driver, element_id):
    """The rendered text of the element, or None while there is none."""
    found = driver.find_elements(By.ID, element_id)
    return found[0].text if found else None


def wait_text(driver, element_id, expected, contains=False):
    def shown(d):
        t = text_of(d, element_id)
        return t is not None and (expected in t if contains else t == expected)
    wait_for(driver, "#%s %s %r" % (element_id, "holding" if contains else "reading", expected), shown)


# ---------------------------------------------------------------------------------
# The steps.

class Run:
    def __init__(self, driver, server, proxy):
        self.driver = driver
        self.server = server
        self.proxy = proxy

    def expect_marked(self, path, pet=None):
        """The page carries printer.lua's marker for its path (and the pet, if given)."""
        wait_text(self.driver, MARKER_ID, "marked by the test printer hook: " + path)
        if pet is not None:
            wait_text(self.driver, PET_ID, pet)

    def game_requests(self, path):
        return [r for r in self.server.requests() if r["origin_target"].split("?")[0] == path]

    def step_open(self):
        self.driver.get(self.proxy.url("/quillmar-test"))
        wait_for(self.driver, "the text \"Quillmar is alive.\"",
                 lambda d: d.find_element(By.TAG_NAME, "body").text == "Quillmar is alive.")

    def step_login(self):
        d = self.driver
        d.get(self.proxy.url("/login.php"))
        wait_text(d, "heading", "Log in")
        self.expect_marked("/login.php")
        d.find_element(By.ID, "loginname").send_keys(CHARACTER)
        d.find_element(By.ID, "loginbutton").click()
        wait_for(d, "the page after the login (game.php)", lambda d: d.current_url == self.proxy.url("/game.php"))
        wait_text(d, "heading", "The game")
        cookie = d.get_cookie("PHPSESSID")
        check(cookie is not None and cookie["value"] == SESSION,
              "the browser holds no game session cookie after the login: %r" % (cookie,))
        # The state copy on the game server (pet "owl") was loaded at the login.
        self.expect_marked("/game.php", pet="owl")
        # The form went to the game server over plain HTTP, the password empty.
        posts = [r for r in self.game_requests("/login.php") if r["method"] == "POST"]
        check(len(posts) == 1, "the game server got %d login posts" % len(posts))
        fields = urllib.parse.parse_qs(posts[0]["body"], keep_blank_values=True)
        check(fields.get("loginname") == [CHARACTER] and fields.get("password") == [""],
              "the login post held %r" % posts[0]["body"])
        out = self.proxy.out()
        check("Logging in..." in out, "no \"Logging in...\" line:\n" + out)
        check(SESSION not in out, "the session cookie's value is on standard output:\n" + out)

    def step_page(self):
        d = self.driver
        d.get(self.proxy.url("/main.php"))
        wait_text(d, "scripted", "Rendered by the browser: The Kingdom")
        check(text_of(d, "heading") == "Main map", "heading %r" % text_of(d, "heading"))
        check(d.title == "The Kingdom", "title %r" % d.title)
        self.expect_marked("/main.php")

    def step_cookie(self):
        d = self.driver
        self.server.control("clear_requests")
        d.get(self.proxy.url("/main.php"))
        wait_text(d, "scripted", "Rendered by the browser: The Kingdom")
        wait_text(d, "cookie", "PHPSESSID=" + SESSION, contains=True)
        self.expect_marked("/main.php", pet="owl")
        d.find_element(By.ID, "inventory-link").click()
        wait_text(d, "heading", "Your inventory")
        wait_text(d, "scripted", "Rendered by the browser: Inventory")
        wait_text(d, "cookie", "PHPSESSID=" + SESSION, contains=True)
        self.expect_marked("/inventory.php")
        for path in ("/main.php", "/inventory.php"):
            got = self.game_requests(path)
            check(got, "the game server got no request for " + path)
            for r in got:
                cookie = header_of(r, "Cookie") or ""
                check(("PHPSESSID=" + SESSION) in cookie,
                      "%s reached the game server with the cookie %r" % (path, cookie))

    def step_logs(self):
        d = self.driver
        # A page of this session, so its log holds a row.
        d.get(self.proxy.url("/main.php"))
        wait_text(d, "scripted", "Rendered by the browser: The Kingdom")
        d.get(self.proxy.url("/custom-logs?pwd=" + PWD))
        run = str(ASCENSIONS + 1)
        wait_for(d, "the log list with the character's run " + run,
                 lambda d: CHARACTER in d.find_element(By.TAG_NAME, "body").text
                 and d.find_elements(By.LINK_TEXT, run))
        d.find_element(By.LINK_TEXT, run).click()
        wait_for(d, "the report of %s-%s" % (CHARACTER, run),
                 lambda d: ("which=" + CHARACTER + "-" + run) in d.current_url
                 and d.execute_script("return getComputedStyle(document.body).fontFamily") == "monospace")
        body = d.find_element(By.TAG_NAME, "body").text
        check("Error" not in body, "the report shows an error:\n" + body)

    def step_logout(self):
        d = self.driver
        d.get(self.proxy.url("/main.php"))
        wait_text(d, "scripted", "Rendered by the browser: The Kingdom")
        self.server.control("clear_requests")
        d.find_element(By.ID, "logout-link").click()
        wait_text(d, "heading", "You are logged out")
        self.expect_marked("/logout.php")
        # The fetch, the post, then the logout page.
        order = [(r["method"], r["origin_target"].split("?")[0]) for r in self.server.requests()
                 if r["origin_target"].split("?")[0] in ("/actionbar.php", "/logout.php")]
        check(order == [("GET", "/actionbar.php"), ("POST", "/actionbar.php"), ("GET", "/logout.php")],
              "the game server got, in this order: %r" % order)
        stored = self.server.action_bar(SESSION)
        check(stored is not None, "nothing stored on the game server")
        document = json.loads(stored.decode("latin-1"), object_pairs_hook=list)
        names = [name for name, _ in document]
        check(names == ["bars", "quillmar state"], "stored members %r" % names)
        copy = dict(document[-1][1])
        check(dict(copy["character"])["name"] == CHARACTER, "stored copy %r" % copy)
        line = "stored settings on server (%d bytes.)" % len(stored)
        check(line in self.proxy.out(), "no line %r in:\n%s" % (line, self.proxy.out()))


STEPS = [
    ("open", Run.step_open),
    ("login", Run.step_login),
    ("page", Run.step_page),
    ("cookie", Run.step_cookie),
    ("logs", Run.step_logs),
    ("logout", Run.step_logout),
]


def set_up_game(server):
    server.control("status", {"session": SESSION, "body": status_json()})
    server.control("actionbar", {"session": SESSION, "body": STORAGE_BEFORE})
    server.control("login", {"session": SESSION, "location": "/main.php", "form": LOGIN_FORM})
    server.page("/main.php", game_page("The Kingdom", "Main map"))
    server.page("/game.php", game_page("The Game", "The game"))
    server.page("/inventory.php", game_page("Inventory", "Your inventory"))
    server.page("/logout.php", game_page("Logged out", "You are logged out"))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", required=True, help="the built program (its Resources folder beside bin/)")
    p.add_argument("--stamp-tool", required=True, help="quillmar_fresh_stamp")
    p.add_argument("--keep", action="store_true", help="keep the temporary folders")
    p.add_argument("--chromium", default=os.environ.get("QUILLMAR_CHROMIUM", "/usr/bin/chromium"))
    p.add_argument("--chromedriver", default=os.environ.get("QUILLMAR_CHROMEDRIVER", "/usr/bin/chromedriver"))
    return p.parse_args()


def main():
    args = parse_args()
    started = time.monotonic()
    workdir = tempfile.mkdtemp(prefix="quillmar-browser-")
    profile = os.path.join(workdir, "chromium-profile")
    os.makedirs(profile)
    server = proxy = driver = None
    failed = False
    try:
        server = FakeGameServer(workdir)
        set_up_game(server)
        proxy = Proxy(os.path.join(workdir, "root"), args.binary, args.stamp_tool, server.url("/"))
        proxy.start()
        driver = start_browser(args, profile)
        run = Run(driver, server, proxy)
        for name, step in STEPS:
            t = time.monotonic()
            try:
                step(run)
            except (StepFailure, WebDriverException) as e:
                failed = True
                print("step %-7s FAILED: %s" % (name, e))
                print("  at %s; page source:\n%s" % (driver.current_url, driver.page_source[:4000]))
                break
            print("step %-7s ok (%.2f s)" % (name, time.monotonic() - t))
    except Exception:
        failed = True
        traceback.print_exc()
    finally:
        if driver:
            try:
                driver.quit()
            except WebDriverException:
                pass
        if proxy:
            proxy.stop()
            if failed and proxy.proc:
                print("quillmar standard output:\n" + proxy.out()[-6000:])
                print("quillmar standard error:\n" + proxy.err()[-3000:])
        if server:
            server.stop()
        if args.keep:
            print("kept " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    print("%s in %.1f s" % ("FAILED" if failed else "passed", time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
