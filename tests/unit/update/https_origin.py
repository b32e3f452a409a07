#!/usr/bin/env python3
"""A local HTTPS origin for the updater's unit tests.

Usage: https_origin.py FOLDER. Makes a throwaway CA and a certificate for 127.0.0.1 in
FOLDER (with the end-to-end harness's own code), listens on 127.0.0.1 at a free port,
and prints that port on its first line. Each GET looks its path up in FOLDER/routes.json
({"/path": {"status": 200, "file": "name"}}, read at every request, so a test changes
answers by rewriting it); an unknown path is a 404. Each request's path, Accept and
User-Agent are appended as one JSON line to FOLDER/requests.log. It stops by itself
after ten minutes, or when its standard input closes.
"""

import http.server
import json
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
import harness  # noqa: E402

LIFETIME = 600.0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        folder = self.server.folder
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path,
                                  "accept": self.headers.get("Accept"),
                                  "user_agent": self.headers.get("User-Agent"),
                                  "headers": sorted(self.headers.keys())}) + "\n")
        with open(os.path.join(folder, "routes.json")) as routes_file:
            routes = json.load(routes_file)
        route = routes.get(self.path, {"status": 404})
        body = b"not found" if route["status"] == 404 else b""
        if "file" in route:
            with open(os.path.join(folder, route["file"]), "rb") as content:
                body = content.read()
        self.send_response(route["status"])
        if route["status"] != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route["status"] != 204:
            self.wfile.write(body)


def main():
    folder = sys.argv[1]
    cert, key = harness.make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(folder, "routes.json"), "w") as routes:
        routes.write("{}")
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # Ends with the test that started it, or after its lifetime at the latest.
    threading.Timer(LIFETIME, lambda: os._exit(0)).start()
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
