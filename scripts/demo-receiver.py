#!/usr/bin/env python3
"""A stand-in for the panel's metrics API in the demo: records every POST as
one JSON line (path, the agent's node header, body) and answers 200.

    scripts/demo-receiver.py PORT FILE
"""

import http.server
import json
import sys


def main():
    port, out = int(sys.argv[1]), sys.argv[2]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            record = {"path": self.path, "node": self.headers.get("X-Node-Id", ""),
                      "token_sent": bool(self.headers.get("X-Agent-Token")),
                      "body": body.decode(errors="replace")}
            with open(out, "a") as f:
                f.write(json.dumps(record) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
