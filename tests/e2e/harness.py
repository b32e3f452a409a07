"""A private world for running the desktop application from outside.

Everything a run touches is its own: a mount and network namespace (so port 443 on
loopback is free and the system's CA bundle can be swapped for one that trusts a CA
made for this run), an HTTPS server on https://localhost serving test pages (and the
same pages on https://localhost:8443, another origin of the same host), an Xvfb
display, a D-Bus session bus, and HOME and the XDG directories in a temporary folder.
Nothing of the machine is changed, and runs in parallel do not see each other.

The test page reports what it saw (the shell global, its location, the time of
DOMContentLoaded) back to the server, where the tests read the reports.
"""

import atexit
import contextlib
import ctypes
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

INSIDE_MARKER = "PELLANY_E2E_INSIDE"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
ORIGIN = "https://localhost"
# The same host on another port: another origin, served by the same pages and reports.
OTHER_PORT = 8443
OTHER_PORT_ORIGIN = f"https://localhost:{OTHER_PORT}"
XKB_OUTPUT = "/var/lib/xkb"
X11_SOCKETS = "/tmp/.X11-unix"
# The exit status of a run that could not take place here; CTest reports it as skipped.
SKIPPED = 77

# Waits poll against these limits; they only bound a failing run and assert no time.
WAIT_LIMIT = 90.0
POLL_INTERVAL = 0.1


class HarnessError(Exception):
    pass


def enter_private_namespaces():
    """Re-runs this script in its own mount and network namespace, once."""
    if os.environ.get(INSIDE_MARKER) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # Xvfb compiles its keymap into a file of this folder named after the display;
        # displays of parallel runs in other namespaces may share numbers.
        if os.path.isdir(XKB_OUTPUT):
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", XKB_OUTPUT], check=True)
        # Xvfb picks its display number by the abstract socket, which is private to the
        # network namespace, so parallel runs all take :0 and each replaces the socket
        # file of the same name. Clients here find their own server by the abstract
        # socket; the sandboxed web processes, in a network namespace of their own, can
        # only use the file, which must then be this run's.
        os.makedirs(X11_SOCKETS, mode=0o1777, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", X11_SOCKETS],
                       check=True)
        return
    if os.geteuid() != 0:
        print("SKIP: the end-to-end harness needs root for its private namespaces",
              file=sys.stderr)
        sys.exit(SKIPPED)
    env = dict(os.environ, **{INSIDE_MARKER: "1"})
    argv = ["unshare", "--mount", "--net", "--propagation", "private",
            sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


# The folders a package manager writes to: the installed files, the configuration, and
# dpkg's and apt's records, caches and logs.
SYSTEM_FOLDERS = ("/usr", "/etc", "/var")


def overlay_system(folders=SYSTEM_FOLDERS):
    """Lays a scratch layer over the system folders (or those of `folders`), inside this
    mount namespace only.

    What a test then installs, removes or rewrites there lands in a tmpfs that vanishes
    with the namespace, whether the test passes or not; the machine's own folders, and
    every other namespace, keep seeing the system unchanged. Call it after
    enter_private_namespaces(). Gives the upper layers, where the test's changes show.
    """
    if os.environ.get(INSIDE_MARKER) != "1":
        raise HarnessError("overlay_system() outside the private namespaces")
    scratch = tempfile.mkdtemp(prefix="pellany-overlay-")
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", scratch], check=True)
    atexit.register(_remove_overlays, scratch, folders)
    uppers = {}
    for folder in folders:
        name = folder.strip("/")
        upper = os.path.join(scratch, name, "upper")
        work = os.path.join(scratch, name, "work")
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={folder},upperdir={upper},workdir={work}", folder],
                       check=True)
        uppers[folder] = upper
    # The overlay on /var hides the private keymap folder mounted on the way in.
    if "/var" in folders and os.path.isdir(XKB_OUTPUT):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", XKB_OUTPUT], check=True)
    return uppers


def _remove_overlays(scratch, folders):
    """The mounts die with the namespace, but the folder they were under is the
    machine's; lazy unmounts free it while this process still runs from /usr."""
    for folder in (*folders, scratch):
        subprocess.run(["umount", "--lazy", folder], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with contextlib.suppress(OSError):
        os.rmdir(scratch)


def wait_for(what, predicate, limit=WAIT_LIMIT):
    """Polls until predicate gives something true and returns it; fails after limit."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"gave up waiting for {what}")
        time.sleep(POLL_INTERVAL)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder, hosts=()):
    """A throwaway CA and a certificate for localhost, 127.0.0.1, ::1 and `hosts` signed
    by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
             "-subj", "/CN=Pellany e2e throwaway CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=localhost", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
                  + "".join(",DNS:" + host for host in hosts) + "\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.crt", "-days", "2",
             "-extfile", "server.ext", cwd=folder)
    return os.path.join(folder, "server.crt"), os.path.join(folder, "server.key")


HOSTS_FILE = "/etc/hosts"
# An address of the documentation range, which leads nowhere outside: the world puts it
# on its loopback device. A name must not resolve to 127.0.0.1 or ::1 alone, since GLib
# resolves with AI_ADDRCONFIG, which finds no address for a network namespace that has no
# other address than those.
HOSTS_ADDRESS = "192.0.2.1"


def resolve_to_loopback(folder, hosts):
    """Makes `hosts` name an address of this world's loopback device, in this network and
    mount namespace only (like trust_ca, a bind mount over the system's file)."""
    subprocess.run(["ip", "address", "add", HOSTS_ADDRESS + "/32", "dev", "lo"], check=True)
    private = os.path.join(folder, "hosts")
    with open(private, "w") as out:
        out.write("127.0.0.1 localhost\n::1 localhost\n")
        for host in hosts:
            out.write(f"{HOSTS_ADDRESS} {host}\n")
    subprocess.run(["mount", "--bind", private, HOSTS_FILE], check=True)


def trust_ca(folder):
    """Makes GnuTLS (and so WebKit's network process) trust the CA, in this namespace only.

    GnuTLS on Debian reads the one bundle file; a bind mount over it is private to this
    mount namespace and disappears with it.
    """
    bundle = os.path.join(folder, "ca-bundle.crt")
    with open(bundle, "wb") as out:
        with contextlib.suppress(FileNotFoundError):
            with open(SYSTEM_BUNDLE, "rb") as system:
                out.write(system.read())
        with open(os.path.join(folder, "ca.crt"), "rb") as ca:
            out.write(b"\n" + ca.read())
    subprocess.run(["mount", "--bind", bundle, SYSTEM_BUNDLE], check=True)


TEST_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Pellany e2e</title>
<script>
(function () {
  function report(kind) {
    var shell = typeof window.__PELLANY_SHELL__ === "undefined" ? null : window.__PELLANY_SHELL__;
    var body = JSON.stringify({kind: kind, shell: shell, location: location.href,
                               time: Date.now(), visibility: document.visibilityState,
                               opener: window.opener !== null});
    fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
                      body: body, keepalive: true}).catch(function () {});
  }
  document.addEventListener("DOMContentLoaded", function () { report("DOMContentLoaded"); });
  window.__pellanyE2eReport = report;
  // A page restored from the back/forward cache says so.
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) { report("restored"); }
  });

  // Scripts the test sends to this page: a page with the command bridge takes them under
  // its window label, another page (a frame, a popup) under the name in "?as=". Each is
  // the body of a function of `bridge` whose result (or promise) is reported back.
  var name = window.__PELLANY_BRIDGE__ ? window.__PELLANY_SHELL__
      : new URLSearchParams(location.search).get("as");
  if (!name) { return; }
  var token = String(Math.random()).slice(2);
  function answer(step, ok, value) {
    fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"},
                      body: JSON.stringify({kind: "result", as: name, id: step.id, ok: ok,
                                            value: value === undefined ? null : value})})
      .catch(function () {});
  }
  // Steps offered to this document run only once it has claimed them: a step goes to the
  // one document whose claim came first, however many of its requests were open.
  function claim(steps) {
    if (!steps.length) { return Promise.resolve([]); }
    return fetch("/claim", {method: "POST", headers: {"Content-Type": "application/json"},
                            body: JSON.stringify({page: token,
                                                  ids: steps.map(function (s) { return s.id; })})})
      .then(function (response) { return response.json(); })
      .then(function (granted) {
        return steps.filter(function (step) { return granted.indexOf(step.id) !== -1; });
      });
  }
  function poll() {
    fetch("/next?as=" + encodeURIComponent(name) + "&page=" + token, {cache: "no-store"})
      .then(function (response) { return response.json(); })
      .then(claim)
      .then(function (steps) {
        steps.forEach(function (step) {
          Promise.resolve()
            .then(function () { return new Function("bridge", step.code)(window.__PELLANY_BRIDGE__); })
            .then(function (value) { answer(step, true, value); },
                  function (error) { answer(step, false, String(error)); });
        });
        poll();
      }, function () { setTimeout(poll, 500); });
  }
  poll();
  // What a page restored from the back/forward cache had asked before it was put away
  // may never be answered.
  window.addEventListener("pageshow", function (event) {
    if (event.persisted) { poll(); }
  });
})();
</script></head>
<body><h1>Pellany end-to-end test page</h1></body></html>
"""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        self.server.log_line(fmt % args)

    def _send(self, status, body=b"", content_type="text/plain; charset=utf-8", cookies=(),
              location=None, headers=()):
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        # No page is stored, nor kept in a back/forward cache, unless a test asks.
        if not any(name.lower() == "cache-control" for name, _ in headers):
            self.send_header("Cache-Control", "no-store")
        for cookie in cookies:
            self.send_header("Set-Cookie", cookie)
        if self.server.primary.cross_origin_isolated:
            # A cross-origin isolated page gets a finer performance.now (the benchmarks
            # time single calls with it).
            self.send_header("Cross-Origin-Opener-Policy", "same-origin")
            self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        self.server.add_request(path, self.headers.get("Cookie"), "GET")
        page = self.server.page(path)
        if page is not None:
            body, content_type, location, headers = page
            self._send(200 if location is None else 302, body, content_type,
                       location=location, headers=headers)
        elif path.startswith("/signal/"):
            # A page waits for the test with these: 200 once the test has raised the
            # signal of that name, 204 until then.
            self._send(200 if self.server.signalled(path[len("/signal/"):]) else 204)
        elif path == "/next":
            query = urllib.parse.parse_qs(self.path.split("?", 1)[1] if "?" in self.path else "")
            steps = self.server.take_steps(query.get("as", [""])[0], query.get("page", [""])[0])
            self._send(200, json.dumps(steps).encode(), "application/json")
        elif path == "/desktop/latest.json":
            # The world has no update unless a test serves one: a 404 here would give a
            # test that runs past the first check a diagnostic line it does not expect.
            self._send(204)
        elif path == "/app" or path.startswith("/app/") or path == "/desktop/handoff":
            self._send(200, TEST_PAGE.encode(), "text/html; charset=utf-8",
                       self.server.primary.cookies_to_set)
        else:
            self._send(404, b"not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.add_request(self.path, self.headers.get("Cookie"), "POST")
        if self.path not in ("/report", "/claim"):
            self._send(404, b"not found")
            return
        try:
            report = json.loads(body)
        except ValueError:
            self._send(400, b"bad report")
            return
        if self.path == "/claim":
            granted = self.server.claim_steps(report.get("page"), report.get("ids", []))
            self._send(200, json.dumps(granted).encode(), "application/json")
            return
        report["received"] = time.time()
        self.server.add_report(report)
        self._send(204)


class _Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def __init__(self, context, log_path, port=443, shares=None):
        """A server on `port`; given `shares`, another server, it serves the same pages
        and keeps its reports, requests, steps and signals in the same place."""
        self._context = context
        # The server whose settings (cookies_to_set, cross_origin_isolated) apply.
        self.primary = shares or self
        if shares:
            for name in ("_lock", "_reports", "_requests", "_steps", "_steps_ready", "_pages",
                         "_signals", "_log"):
                setattr(self, name, getattr(shares, name))
        else:
            self._lock = threading.Lock()
            self._reports = []
            self._requests = []
            self._steps = {}
            self._steps_ready = threading.Condition(self._lock)
            self._pages = {}
            self._signals = set()
            self._log = open(log_path, "a", buffering=1)
        # Set-Cookie values that the pages under /app are answered with.
        self.cookies_to_set = []
        self.cross_origin_isolated = False
        super().__init__(("::", port), _Handler)

    def server_bind(self):
        # One socket for both ::1 and 127.0.0.1: the web engine may try either.
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    def get_request(self):
        # The TLS handshake happens on the handler's thread, at its first read, so a
        # client that connects and says nothing cannot stall the accept loop.
        sock, address = self.socket.accept()
        return self._context.wrap_socket(sock, server_side=True,
                                         do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        self.log_line(f"connection error from {client_address}: {sys.exc_info()[1]!r}")

    def log_line(self, line):
        self._log.write(line + "\n")

    def add_report(self, report):
        with self._lock:
            self._reports.append(report)
            if report.get("kind") == "result":
                for name, steps in self._steps.items():
                    self._steps[name] = [s for s in steps if s["id"] != report.get("id")]
        self.log_line("report " + json.dumps(report))

    def reports(self):
        with self._lock:
            return list(self._reports)

    def add_step(self, name, step):
        with self._steps_ready:
            self._steps.setdefault(name, []).append(dict(step, claimed_by=None))
            self._steps_ready.notify_all()

    def take_steps(self, name, page, limit=20.0):
        """The steps for the page `name` that no document has claimed yet; waits for
        some, then gives none. A step is offered to every request until one document
        claims it (claim_steps), and runs only there: a poll answered into the void (a
        document that navigated away, a request the page gave up on while the server
        still held it) leaves it to the next request."""
        deadline = time.monotonic() + limit
        with self._steps_ready:
            while True:
                waiting = [step for step in self._steps.get(name, [])
                           if step["claimed_by"] is None]
                if waiting or time.monotonic() >= deadline:
                    break
                self._steps_ready.wait(deadline - time.monotonic())
            return [{"id": step["id"], "code": step["code"]} for step in waiting]

    def claim_steps(self, page, ids):
        """The ids of `ids` that are now the document `page`'s to run: those no document
        had claimed. Each step is granted once, to one document."""
        granted = []
        with self._lock:
            for steps in self._steps.values():
                for step in steps:
                    if step["id"] in ids and step["claimed_by"] is None and page:
                        step["claimed_by"] = page
                        granted.append(step["id"])
        return granted

    def add_request(self, path, cookie, method):
        with self._lock:
            self._requests.append({"method": method, "path": path, "cookie": cookie})

    def requests(self):
        """The requests so far, oldest first, with the Cookie header each carried."""
        with self._lock:
            return list(self._requests)

    def serve(self, path, body, content_type, location=None, headers=()):
        with self._lock:
            self._pages[path] = (body.encode() if isinstance(body, str) else body,
                                 content_type, location, tuple(headers))

    def page(self, path):
        with self._lock:
            return self._pages.get(path)

    def signal(self, name):
        with self._lock:
            self._signals.add(name)

    def signalled(self, name):
        with self._lock:
            return name in self._signals


class Harness:
    """One private world; use as a context manager inside enter_private_namespaces().

    The server answers as https://localhost and, for a program built for another
    origin, as each host of `hosts`, which then name loopback in this world."""

    def __init__(self, keep=False, hosts=()):
        self.keep = keep
        self.hosts = tuple(hosts)
        self._resolving = False
        self.root = None
        self.server = None
        self._other_port_server = None
        self._processes = []
        self._step_count = 0
        self._trusting = False
        self.env = None

    def __enter__(self):
        try:
            return self._set_up()
        except BaseException:
            self.keep = True
            self.__exit__(None, None, None)
            raise

    def _set_up(self):
        self.root = tempfile.mkdtemp(prefix="pellany-e2e-")
        certs = os.path.join(self.root, "certs")
        os.mkdir(certs)
        cert, key = make_certificates(certs, self.hosts)
        trust_ca(certs)
        self._trusting = True
        if self.hosts:
            resolve_to_loopback(certs, self.hosts)
            self._resolving = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server = _Server(context, os.path.join(self.root, "server.log"))
        self._other_port_server = _Server(context, None, OTHER_PORT, shares=self.server)
        for server in (self.server, self._other_port_server):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.env = self._private_environment()
        self._start_display()
        self._start_bus()
        return self

    def __exit__(self, *exc):
        for process in reversed(self._processes):
            stop(process)
        for server in (self._other_port_server, self.server):
            if server:
                server.shutdown()
                server.server_close()
        if self._trusting:
            # A later world in the same namespace mounts its own bundle.
            subprocess.run(["umount", SYSTEM_BUNDLE], check=False)
        if self._resolving:
            subprocess.run(["umount", HOSTS_FILE], check=False)
            subprocess.run(["ip", "address", "del", HOSTS_ADDRESS + "/32", "dev", "lo"],
                           check=False)
        if self.root and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        return False

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _private_environment(self):
        home = self.path("home")
        dirs = {
            "HOME": home,
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "TMPDIR": self.path("tmp"),
        }
        for folder in dirs.values():
            os.makedirs(folder, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "LANG", "LC_ALL", "TERM")}
        env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
        env.update(dirs)
        env.update({
            "GDK_BACKEND": "x11",
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        return env

    def _start_display(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=open(self.path("xvfb.log"), "w"), start_new_session=True)
        os.close(write_fd)
        self._processes.append(xvfb)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise HarnessError("Xvfb did not start (see xvfb.log)")
        self.env["DISPLAY"] = ":" + number

    def _start_bus(self, options=None, log="dbus.log"):
        """Starts a session bus (the world's, unless `options` configure another) and
        makes it the one the world's programs and the harness's calls use."""
        options = options or ["--session", "--address=unix:path=" + self.path("runtime", "bus")]
        bus = subprocess.Popen(
            ["dbus-daemon", *options, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=open(self.path(log), "w"),
            env=self.env, text=True, start_new_session=True)
        self._processes.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise HarnessError(f"the D-Bus session bus did not start (see {log})")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def user_environment(self, uid):
        """Folders of its own for an ordinary user (HOME, the XDG folders and TMPDIR, owned
        by `uid`), as the environment variables that name them; the world's own folder
        lets the user pass through."""
        os.chmod(self.root, 0o711)
        base = self.path(f"user-{uid}")
        env = {
            "HOME": os.path.join(base, "home"),
            "XDG_RUNTIME_DIR": os.path.join(base, "runtime"),
            "XDG_CONFIG_HOME": os.path.join(base, "home", ".config"),
            "XDG_DATA_HOME": os.path.join(base, "home", ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(base, "home", ".cache"),
            "TMPDIR": os.path.join(base, "tmp"),
        }
        for folder in [base, *env.values()]:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            os.chown(folder, uid, uid)
        return env

    def open_bus_to_all_users(self):
        """Starts a session bus that every user may connect to, in place of the world's
        (which admits only root), for a test that runs the application as another user.
        The harness's own D-Bus calls go to it from then on."""
        folder = self.path("shared-bus")
        os.makedirs(folder, mode=0o755)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration '
                    '1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type>"
                    f"<listen>unix:path={os.path.join(folder, 'bus')}</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
        self._start_bus(["--config-file=" + config], "shared-bus.log")

    def launch(self, argv, name="app", env=None, cwd=None):
        """Starts a program in the private world; its output goes to <name>.out/.err."""
        process = subprocess.Popen(
            argv, env=dict(self.env, **(env or {})), cwd=cwd or self.env["HOME"],
            stdin=subprocess.DEVNULL,
            stdout=open(self.path(name + ".out"), "w"),
            stderr=open(self.path(name + ".err"), "w"),
            start_new_session=True)
        self._processes.append(process)
        return process

    def run(self, argv, name, limit=WAIT_LIMIT, env=None, cwd=None):
        """Runs a program to its end and gives its status."""
        process = self.launch(argv, name, env, cwd)
        try:
            return process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{name} did not end")

    def output(self, name, stream="err"):
        with open(self.path(f"{name}.{stream}"), errors="replace") as f:
            return f.read()

    def reports(self, **match):
        """The reports so far whose fields equal the given values."""
        return [r for r in self.server.reports()
                if all(r.get(k) == v for k, v in match.items())]

    def wait_for_report(self, **match):
        return wait_for(f"a page report with {match}", lambda: self.reports(**match))[0]

    def serve(self, path, body, content_type="text/html; charset=utf-8", headers=()):
        """Serves `body` (text or bytes) at `path` of the origin (and of
        https://127.0.0.1 and OTHER_PORT_ORIGIN, other origins of the same server), in
        place of the test page, with the response headers `headers` ((name, value)
        pairs) besides the usual ones."""
        self.server.serve(path, body, content_type, headers=headers)

    def redirect(self, path, location):
        """Answers `path` (of every origin of the server) with a redirect to `location`."""
        self.server.serve(path, b"", "text/plain; charset=utf-8", location)

    def signal(self, name):
        """Raises the signal that a page polls for at /signal/<name>."""
        self.server.signal(name)

    def observe_default_handlers(self):
        """Makes a recorder the desktop's default handler of web and mail links, so that
        what the application hands to "the browser" is observed instead of opened.

        The recorder appends each URL it is given, one a line, to opened-urls.txt.
        """
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        recorder = self.path("record-url")
        with open(recorder, "w") as script:
            script.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$(dirname "$0")/opened-urls.txt"\n')
        os.chmod(recorder, 0o755)
        schemes = ["http", "https", "mailto"]
        with open(os.path.join(applications, "e2e-recorder.desktop"), "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                        f"Exec={recorder} %u\nNoDisplay=true\n"
                        "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as defaults:
            defaults.write("[Default Applications]\n" + "".join(
                f"x-scheme-handler/{s}=e2e-recorder.desktop\n" for s in schemes))

    def opened_urls(self):
        """The URLs the recorder of observe_default_handlers has been given, in order."""
        with contextlib.suppress(FileNotFoundError):
            with open(self.path("opened-urls.txt")) as f:
                return f.read().splitlines()
        return []

    def watch_notifications(self, sink):
        """Starts `sink`, the tests' notification service, on the session bus: each
        notification shown becomes a line of notifications.out."""
        process = self.launch([sink], "notifications")
        wait_for("the notification service",
                 lambda: "ready" in self.output("notifications", "out"))
        return process

    def notifications(self):
        """The notifications shown so far on the service of watch_notifications, oldest
        first, as {"app", "summary", "body"}."""
        shown = []
        for line in self.output("notifications", "out").splitlines():
            fields = line.split("\t")
            if len(fields) == 3:
                shown.append(dict(zip(("app", "summary", "body"), fields)))
        return shown

    def run_in_page(self, name, code):
        """Runs `code`, the body of a function of `bridge` (the page's command bridge), in
        the page that polls as `name`, and gives (ok, value): the value it returned or
        resolved with, or the text it threw or rejected with."""
        self._step_count += 1
        step_id = self._step_count
        self.server.add_step(name, {"id": step_id, "code": code})
        report = self.wait_for_report(kind="result", id=step_id)
        return report["ok"], report["value"]

    def gdbus(self, *args):
        result = subprocess.run(["gdbus", *args], env=self.env, capture_output=True,
                                text=True, timeout=30)
        if result.returncode != 0:
            raise HarnessError(f"gdbus {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout


def stop(process):
    """Ends a process this harness started (its whole session), politely first."""
    if process.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def parent_pid(pid):
    """The parent of a process, from /proc; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The name in parentheses may hold spaces and parentheses itself.
    return int(stat.rsplit(")", 1)[1].split()[1])


def program_name(pid):
    """The file name of the program a process runs; None once it is gone."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def process_tree(pid):
    """The pid and all its descendants, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        parent = parent_pid(entry)
        if parent is not None:
            children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        tree.append(current)
        todo.extend(children.get(current, []))
    return tree


def _tree_total_kib(pid, file_name, field):
    """The sum of one "<field>: <n> kB" line of /proc/<pid>/<file_name> over a process
    and its descendants."""
    total = 0
    for member in process_tree(pid):
        with contextlib.suppress(OSError):
            with open(f"/proc/{member}/{file_name}") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
    return total


def tree_pss_kib(pid):
    """Proportional set size of a process and its descendants, in KiB: each page shared
    by n processes counts 1/n to each, so the web processes' shared libraries are not
    counted once per process as resident memory counts them."""
    return _tree_total_kib(pid, "smaps_rollup", "Pss")


def tree_rss_kib(pid):
    """Resident memory of a process and its descendants, in KiB."""
    return _tree_total_kib(pid, "status", "VmRSS")


NO_USER_NAMESPACES = "--without-user-namespaces"
CLONE_NEWUSER = 0x10000000


def without_user_namespaces(argv, uid):
    """The command line that runs argv as `uid` where, as far as it can tell, the system
    allows no unprivileged user namespaces.

    The program runs in a user namespace of its own, with every id mapped to itself,
    whose limit on user namespaces made inside it is 0: unprivileged there, it cannot make
    the one that bubblewrap would need. The limit belongs to that namespace alone; the
    machine's own is left as it is.
    """
    return [sys.executable, os.path.abspath(__file__), NO_USER_NAMESPACES, str(uid), "--",
            *argv]


def _run_without_user_namespaces(uid, argv):
    libc = ctypes.CDLL(None, use_errno=True)
    # The child makes the namespace, and the parent, still privileged outside it, writes
    # the id maps that only it may write; two pipes keep them in step.
    unshared_read, unshared_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(unshared_read)
            os.close(mapped_write)
            if libc.unshare(CLONE_NEWUSER) != 0:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUSER)")
            os.write(unshared_write, b"u")
            if os.read(mapped_read, 1) != b"m":
                raise HarnessError("the id maps were not written")
            with open("/proc/sys/user/max_user_namespaces", "w") as limit:
                limit.write("0")
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os.execvp(argv[0], argv)
        except BaseException as error:  # noqa: B036 -- nothing may return into the parent's code
            print(f"harness: {error}", file=sys.stderr)
        os._exit(126)
    os.close(unshared_write)
    os.close(mapped_read)
    if os.read(unshared_read, 1) == b"u":
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{child}/{name}", "w") as idmap:
                idmap.write("0 0 4294967295\n")
        os.write(mapped_write, b"m")
    os.close(mapped_write)
    _, status = os.waitpid(child, 0)
    code = os.waitstatus_to_exitcode(status)
    # A signal, as a shell reports it.
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[1] == NO_USER_NAMESPACES and sys.argv[3] == "--":
        sys.exit(_run_without_user_namespaces(int(sys.argv[2]), sys.argv[4:]))
    sys.exit(f"usage: {sys.argv[0]} {NO_USER_NAMESPACES} UID -- PROGRAM [ARGUMENT...]")
