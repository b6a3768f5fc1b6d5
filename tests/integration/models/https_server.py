#!/usr/bin/env python3
"""Local HTTPS file server for the download tests.

Usage: https_server.py <folder> <cert.pem> <key.pem>
Binds 127.0.0.1 on a free port, prints the port on the first line, then serves
GET /<mode>/<file> from <folder>, the mode choosing how the body is delivered:
  len      Content-Length and the whole body
  nolen    no length: the body ends when the connection closes
  chunked  chunked transfer encoding
  abort    the full Content-Length declared, half the body sent, then the connection closed
  slow     Content-Length, the body in small pieces with pauses
  tohttp   a redirect to the same file over plain HTTP
  tohttps  a redirect to the same file (mode len) over HTTPS
  stall    Content-Length, a quarter of the body, then nothing more for a minute
  drip     Content-Length, then the body at two bytes a second
  endless  chunked transfer encoding, the file over and over until the client leaves
  status<code>  that status with a short body; a code without a registered phrase gets
           the phrase "Custom Reason"
A missing file answers 404. Every request's path is appended to <folder>/requests.log.
The server ends by itself after five minutes.
"""
import http
import http.server
import os
import ssl
import sys
import threading
import time

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        parts = self.path.lstrip("/").split("/", 1)
        mode, name = (parts + [""])[:2]
        port = self.server.server_address[1]
        if mode in ("tohttp", "tohttps"):
            scheme = "http" if mode == "tohttp" else "https"
            self.send_response(302)
            self.send_header("Location", f"{scheme}://127.0.0.1:{port}/len/{name}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode.startswith("status"):
            code = int(mode[len("status"):])
            known = code in http.HTTPStatus._value2member_map_
            body = b"refused"
            self.send_response(code, None if known else "Custom Reason")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        path = os.path.join(ROOT, name)
        if "/" in name or not name or not os.path.isfile(path):
            body = b"not here"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        if mode == "nolen":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 7000):
                piece = body[i:i + 7000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "abort":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
        elif mode == "drip":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(0, len(body), 2):
                    self.wfile.write(body[i:i + 2])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
        elif mode == "endless":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            except OSError:
                pass
            self.close_connection = True
        elif mode == "stall":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 4])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode == "slow":
                for i in range(0, len(body), 16384):
                    self.wfile.write(body[i:i + 16384])
                    self.wfile.flush()
                    time.sleep(0.02)
            else:
                self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Timer(300, lambda: os._exit(0)).start()
server.serve_forever()
