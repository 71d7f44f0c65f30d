#!/usr/bin/env python3
"""A stand-in for the usage endpoint: records every request and answers from a list.

Usage: usage_collector.py RECORD_FILE [ENTRY...]. Listens on 127.0.0.1, port 0, and prints the port.
Each request is appended to RECORD_FILE as one JSON line, before it is answered:
  {"method", "path", "headers": [[name, value], ...], "body": text, "bytes": length}
The n-th request is answered by the n-th entry (the last one repeats; none means 204):
  204            that status with Python's phrase and no body
  404:Nope:gone  status 404 with the phrase "Nope" and the body "gone"
  delay:S:REST   waits S seconds (a number), then answers as REST says
  hang           reads the request and never answers
"""
import http.server
import json
import sys
import threading
import time

RECORD = sys.argv[1]
ENTRIES = sys.argv[2:] or ["204"]
lock = threading.Lock()
served = 0


def next_entry():
    global served
    with lock:
        entry = ENTRIES[min(served, len(ENTRIES) - 1)]
        served += 1
    return entry


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        line = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "bytes": len(body),
        }
        entry = next_entry()
        with lock:
            with open(RECORD, "a") as f:
                f.write(json.dumps(line) + "\n")
        self.answer(entry)

    def answer(self, entry):
        if entry == "hang":
            time.sleep(3600)
            return
        if entry.startswith("delay:"):
            _, seconds, rest = entry.split(":", 2)
            time.sleep(float(seconds))
            self.answer(rest)
            return
        parts = entry.split(":", 2)
        status = int(parts[0])
        phrase = parts[1] if len(parts) > 1 else None
        payload = parts[2].encode() if len(parts) > 2 else b""
        self.send_response(status, phrase)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        self.close_connection = True

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
