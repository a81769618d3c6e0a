"""The monitoring workers through the built daemon: host metrics, nginx
runtime metrics and access-log traffic arriving at a local receiver, with
real nginx writing its combined log in the sandbox."""

import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import uuid

from agent_test import Daemon, daemon_config
from harness import E2ETestCase, REDIS_PORT, migrated_database, psql, redis_cli, wait_for, write_config
from nginx_runtime_test import master_pid, nginx

ACCESS_LOG = "/var/log/tarnhold-nginx/access.log"
STATE = "/var/lib/tarnhold/traffic.state"


class Receiver:
    """Records every POST (path, header names as sent, body) and answers 200."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.requests.append({"method": "POST", "path": self.path,
                                           "headers": list(self.headers.items()),
                                           "body": body.decode()})
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def posts(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def get(source_ip, path="/"):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "5", "--interface", source_ip,
                    "http://127.0.0.1" + path], check=True)


def log_lines():
    with open(ACCESS_LOG) as f:
        return f.read().count("\n")


def traffic_total(post):
    return json.loads(post["body"])["metrics"][0]["value"]


class MonitoringTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        if not shutil.which("nginx", path="/usr/sbin"):
            self.skipTest("needs /usr/sbin/nginx")
        redis_cli("FLUSHALL")
        self.url = migrated_database()
        self.node = str(uuid.uuid4())
        psql(self.url, "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
                       f"VALUES ('{self.node}', 'sandbox', '127.0.0.1', true)")
        nginx("stop")
        shutil.rmtree("/etc/tarnhold-nginx", ignore_errors=True)
        self.assertEqual(nginx("setup").returncode, 0)
        # Before nginx opens the log: it would write on into a deleted file.
        for path in (ACCESS_LOG, STATE):
            if os.path.exists(path):
                os.remove(path)
        self.assertEqual(nginx("start").returncode, 0)
        self.addCleanup(lambda: nginx("stop"))
        self.receiver = Receiver()
        self.addCleanup(self.receiver.close)

    def start_agent(self):
        base = f"http://127.0.0.1:{self.receiver.port}/api/v1/metrics"
        self.keys, text = daemon_config(
            self.url, NODE_ID=self.node,
            SYSTEM_API_URL=f"http://panel:pw-{self.node}@127.0.0.1:{self.receiver.port}"
                           "/api/v1/metrics/system",
            TRAFFIC_API_URL=base + "/traffic", NGINX_RUNTIME_API_URL=base + "/nginx-runtime",
            NGINX_LOG_PATH=ACCESS_LOG, NGINX_STATE_PATH=STATE, TRAFFIC_INTERVAL="1",
            SYSTEM_INTERVAL="1", NGINX_RUNTIME_INTERVAL="1")
        write_config(text)
        d = Daemon()
        self.addCleanup(d.close)
        return d

    def test_three_documents_arrive_and_traffic_survives_a_restart(self):
        for ip in ("127.0.0.1", "127.0.0.2", "127.0.0.3"):
            get(ip, "/a?x=1")
            get(ip)
        d = self.start_agent()
        traffic = "/api/v1/metrics/traffic"
        self.assertTrue(wait_for(lambda: any(traffic_total(p) == 6 for p in
                                             self.receiver.posts(traffic)), 20),
                        [traffic_total(p) for p in self.receiver.posts(traffic)] +
                        [os.path.getsize(ACCESS_LOG) if os.path.exists(ACCESS_LOG) else -1])
        self.assertTrue(wait_for(lambda: self.receiver.posts("/api/v1/metrics/system"), 10))
        self.assertTrue(wait_for(lambda: any(json.loads(p["body"])["status"] == "running" for p in
                                             self.receiver.posts("/api/v1/metrics/nginx-runtime")),
                                 15), d.stdout())

        for path in (traffic, "/api/v1/metrics/system", "/api/v1/metrics/nginx-runtime"):
            post = self.receiver.posts(path)[-1]
            names = [k for k, _ in post["headers"]]
            for want in ("Content-Type", "X-Agent-Token", "X-Node-Id"):
                self.assertIn(want, names, path)
            headers = dict(post["headers"])
            self.assertEqual(headers["X-Agent-Token"], self.keys["AGENT_TOKEN"])
            self.assertEqual(headers["X-Node-Id"], self.node)
            self.assertEqual(headers["Content-Type"], "application/json")

        system = json.loads(self.receiver.posts("/api/v1/metrics/system")[-1]["body"])
        self.assertEqual(list(system), ["node_id", "timestamp", "uptime", "cpu", "memory", "disk",
                                        "load_average"])
        runtime = [json.loads(p["body"]) for p in
                   self.receiver.posts("/api/v1/metrics/nginx-runtime")][-1]
        self.assertEqual(runtime["master_pid"], master_pid())
        self.assertGreaterEqual(runtime["worker_count"], 1)
        metrics = json.loads(self.receiver.posts(traffic)[-1]["body"])["metrics"]
        self.assertEqual([m["id"] for m in metrics],
                         ["traffic", "bandwidth", "error_rate", "unique_visitors"])
        self.assertEqual(metrics[3]["value"], 3)

        out = d.stdout()
        self.assertIn(f"[SystemMonitor] Started for node {self.node}, interval=1s, "
                      f"API=http://panel:****@127.0.0.1:{self.receiver.port}/api/v1/metrics/system\n",
                      out)
        self.assertIn(f"[NginxRuntime] Started node={self.node} interval=1s api=", out)
        self.assertRegex(out, r"\[SystemMonitor\] Node=\S+ \| CPU=\d+\.\d% \| RAM=\d+\.\d% \| "
                              r"Disk=\d+\.\d% \| Load=\d+\.\d\d \d+\.\d\d \d+\.\d\d \| "
                              r"Uptime=\d+d \d+h \d+m \| Status=200\n")

        # nginx writes its log line after the answer: wait for all of them.
        for _ in range(4):
            get("127.0.0.4")
        self.assertTrue(wait_for(lambda: log_lines() == 10, 5))
        self.assertTrue(wait_for(lambda: traffic_total(self.receiver.posts(traffic)[-1]) == 10, 5))
        self.assertEqual(d.stop(signal.SIGTERM), 0)
        out = d.stdout()
        for line in ("[SystemMonitor] Shutting down...\n", "[NginxRuntime] Shutting down...\n",
                     "Nginx traffic worker shutting down...\n"):
            self.assertIn(line, out)
        self.assertNotIn("reader error", out)
        self.assertEqual(traffic_total(self.receiver.posts(traffic)[-1]), 10)
        with open(STATE) as f:
            state = json.load(f)
        self.assertEqual(state["offset"], os.path.getsize(ACCESS_LOG))
        self.assertEqual(state["ino"], os.stat(ACCESS_LOG).st_ino)
        secret = f"pw-{self.node}"
        self.assertNotIn(secret, out + d.stderr())
        self.assertNotIn(self.keys["AGENT_TOKEN"], out + d.stderr())

        # A restart neither re-counts nor skips: one request while stopped.
        get("127.0.0.5")
        before = len(self.receiver.posts(traffic))
        d2 = self.start_agent()
        self.assertTrue(wait_for(lambda: len(self.receiver.posts(traffic)) > before, 15))
        self.assertEqual(traffic_total(self.receiver.posts(traffic)[before]), 1)
        self.assertEqual(d2.stop(signal.SIGTERM), 0)
        self.assertEqual(traffic_total(self.receiver.posts(traffic)[-1]), 1)
