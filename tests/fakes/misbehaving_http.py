#!/usr/bin/env python3
"""An HTTP server that misbehaves on purpose, for the downloader's tests.

Usage: misbehaving_http.py ROOT. Prints the port it listens on (127.0.0.1) and serves files of ROOT:
  /ignore-range/NAME   always 200 with the whole file
  /bad-range/NAME      a Range request gets 206 with the whole file labelled "bytes 0-..."
  /cut/N/NAME          honours Range, announces the full length, sends N bytes and closes
  /stall/N/NAME        honours Range, sends N bytes and then nothing
  /chunked/NAME        200 with a chunked body and no Content-Length
  /status/CODE         that status with an empty body
  /endless             200 with a chunked body that never ends
  /no-head             reads the request and never answers
"""
import http.server
import os
import re
import sys
import time

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def file(self, name):
        with open(os.path.join(ROOT, name), "rb") as f:
            return f.read()

    def start_of_range(self):
        m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        return int(m.group(1)) if m else None

    def send_part(self, data, limit=None):
        start = self.start_of_range()
        if start is not None and start < len(data):
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            body = data[start:]
        else:
            self.send_response(200)
            body = data
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body if limit is None else body[:limit])
        self.wfile.flush()

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        mode = parts[0]
        if mode == "no-head":
            time.sleep(3600)
            return
        if mode == "status":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass  # the client stopped reading, as it should
            self.close_connection = True
            return
        if mode == "ignore-range":
            data = self.file(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if mode == "bad-range":
            data = self.file(parts[1])
            if self.start_of_range() is not None:
                self.send_response(206)
                self.send_header("Content-Range", f"bytes 0-{len(data) - 1}/{len(data)}")
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if mode == "cut":
            self.send_part(self.file(parts[2]), limit=int(parts[1]))
            self.close_connection = True
            return
        if mode == "stall":
            self.send_part(self.file(parts[2]), limit=int(parts[1]))
            time.sleep(3600)
            return
        if mode == "chunked":
            data = self.file(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 4096):
                chunk = data[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients hang up on purpose in these tests


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
