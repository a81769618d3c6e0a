#!/usr/bin/env python3
"""Certificate issuance, whole process, inside the sandbox against the local
ACME CA (scripts/sandbox.sh scripts/services.sh with DIR bench/cert_issue.py):
median over 10 fresh domains of (a) bare lego with the agent's command line
and (b) an "ssl.issue" event pushed to Redis until its task reads
"completed" through the daemon; plus the median of nginx validate + reload
alone. Prints a, b, the nginx share and the rest (the agent's own overhead),
and the cost per row of a renewal pass over 1000 rows with none due."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TARNHOLD_SRC", os.path.join(HERE, ".."))
os.environ.setdefault("TARNHOLD_BIN", os.path.join(HERE, "..", "build", "src", "tarnhold-agent"))

import certs_test  # noqa: E402
from harness import psql, redis_cli, wait_for  # noqa: E402

N = 10


class Bench(certs_test.CertsTest):
    def runTest(self):
        names = [f"a{i}.bench.test" for i in range(N)] + [f"b{i}.bench.test" for i in range(N)]
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.1 " + " ".join(names) + "\n")
        self.start_agent()
        self.assertTrue(wait_for(lambda: psql(self.url, "SELECT count(*) FROM templates") == "1", 10))
        sites = {n: self.add_site(n) for n in names}
        for n in names:
            self.push("site.config.requested", {"site_id": sites[n]})

        # Bare and daemon runs alternate, so load from elsewhere on the host
        # falls on both alike.
        bare, daemon = [], []
        # Fresh lego directories: the CA of an earlier run is gone.
        shutil.rmtree("/tmp/bench-lego", ignore_errors=True)
        for i in range(N):
            d = f"a{i}.bench.test"
            path = f"/tmp/bench-lego/{d}"
            os.makedirs(path, exist_ok=True)
            args = ["lego", "--email", "ops@panel.test", "--accept-tos", "--http", "--domains", d,
                    "--http.webroot", f"/srv/www/{d}/public_html", "--path", path, "run"]
            t0 = time.monotonic()
            res = subprocess.run(args, cwd=path, capture_output=True, text=True)
            bare.append(time.monotonic() - t0)
            self.assertEqual(res.returncode, 0, res.stdout + res.stderr)

            d = f"b{i}.bench.test"
            task = self.task(sites[d])
            event = {"type": "ssl.issue", "id": str(uuid.uuid4()),
                     "payload": {"site_id": sites[d], "provisioning_task_id": task}}
            t0 = time.monotonic()
            redis_cli("RPUSH", "event_queue:ssl.issue", json.dumps(event))
            # The handler's last line follows the task's final update.
            mark = "[HANDLER] success | handler=ssl-issue-handler | event=" + event["id"]
            done = wait_for(lambda: mark in self.daemon.stderr(), 120, 0.005)
            daemon.append(time.monotonic() - t0)
            self.assertTrue(done)
            self.assertEqual(self.task_state(task)[0], "completed", self.daemon.stderr()[-3000:])

        reload = []
        for _ in range(N):
            t0 = time.monotonic()
            subprocess.run(["nginx", "-t", "-c", "/etc/tarnhold-nginx/nginx.conf"], capture_output=True)
            subprocess.run(["systemctl", "reload", "tarnhold-nginx"], capture_output=True)
            reload.append(time.monotonic() - t0)

        a, b, r = statistics.median(bare), statistics.median(daemon), statistics.median(reload)
        print(f"(a) bare lego median:            {a * 1000:8.1f} ms")
        print(f"(b) event to task completed:     {b * 1000:8.1f} ms  (b/a = {b / a:.2f})")
        print(f"    nginx validate + reload:     {r * 1000:8.1f} ms")
        print(f"    own overhead b - a - reload: {(b - a - r) * 1000:8.1f} ms  "
              f"({(b - a - r) / a * 100:.1f}% of a)")

        # A renewal pass over 1000 rows, none due: the daemon's first pass.
        psql(self.url, "UPDATE ssl_certificates SET expires_at = now() + interval '60 days'")
        psql(self.url, "INSERT INTO ssl_certificates (provider, primary_domain, domains, status, "
                       "certificate_path, private_key_path, expires_at, auto_renew, source_type) "
                       "SELECT 'letsencrypt', 'r' || g || '.bench.test', ARRAY['r' || g || '.bench.test'], "
                       "'active', '/x', '/y', now() + interval '60 days', true, 'letsencrypt' "
                       "FROM generate_series(1, 1000) g")
        plan = psql(self.url, "EXPLAIN (ANALYZE) SELECT id, provider, primary_domain, domains, status, "
                              "certificate_path, private_key_path, issued_at, expires_at, auto_renew, "
                              "last_renewal_attempt, renewal_error, source_type, created_at, updated_at, "
                              "site_id FROM ssl_certificates WHERE auto_renew = true AND expires_at IS "
                              "NOT NULL AND expires_at < now() + interval '30 days'")
        ms = float(plan.split("Execution Time:")[1].split("ms")[0])
        print(f"renewal pass, 1000 rows none due: {ms:.3f} ms in the database "
              f"({ms / 1000 * 1000:.2f} us per row)")


if __name__ == "__main__":
    import unittest
    result = unittest.TextTestRunner(verbosity=0).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
