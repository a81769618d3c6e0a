#!/usr/bin/env python3
"""Burst of site configurations on a host with 1000 vhosts, whole process,
inside the sandbox with private services
(scripts/sandbox.sh scripts/services.sh with DIR bench/site_burst.py): 50
"site.config.requested" events pushed at once (3 of them TLS sites without a
certificate) against one event alone and against the naive loop of 50
`nginx -t` + reload. Prints the three times and the outcome counts."""

import os
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("TARNHOLD_SRC", os.path.join(HERE, ".."))
os.environ.setdefault("TARNHOLD_BIN", os.path.join(HERE, "..", "build", "src", "tarnhold-agent"))

import sites_test  # noqa: E402
from harness import psql  # noqa: E402

FILLERS = 1000
BURST = 50
BROKEN = 3


class Bench(sites_test.SitesTest):
    def runTest(self):
        for i in range(FILLERS):
            with open(f"{sites_test.SITES_DIR}/filler-{i}.conf", "w") as f:
                f.write(f"server {{\n    listen 80;\n    server_name filler-{i}.test;\n"
                        f"    return 200 \"filler {i}\\n\";\n}}\n")
        sites_test.nginx("stop")
        self.assertEqual(sites_test.nginx("start").returncode, 0)
        self.start_agent()
        self.assertTrue(sites_test.wait_for(
            lambda: psql(self.url, "SELECT count(*) FROM templates") == "1", 10))
        self.use_template(sites_test.TLS_TEMPLATE)

        def final(ids):
            rows = psql(self.url, "SELECT config_status FROM sites WHERE id IN (" +
                        ",".join(f"'{i}'" for i in ids) + ")").split()
            return all(r in ("applied", "failed") for r in rows) and len(rows) == len(ids)

        one = self.add_site("one.test")
        start = time.monotonic()
        self.push("site.config.requested", one)
        self.assertTrue(sites_test.wait_for(lambda: final([one]), 60, 0.005))
        t_one = time.monotonic() - start

        ids = [self.add_site(f"burst-{i}.test", ssl=i < BROKEN) for i in range(BURST)]
        start = time.monotonic()
        for s in ids:
            self.push("site.config.requested", s)
        done = sites_test.wait_for(lambda: final(ids), 120, 0.01)
        if not done:
            with open("/tmp/site-burst-daemon.log", "w") as f:
                f.write(self.daemon.stderr())
        self.assertTrue(done)
        t_burst = time.monotonic() - start
        counts = psql(self.url, "SELECT config_status, count(*) FROM sites WHERE domain LIKE 'burst-%' "
                                "GROUP BY 1 ORDER BY 1")
        self.daemon.stop()

        start = time.monotonic()
        for _ in range(BURST):
            subprocess.run(["nginx", "-t", "-q", "-c", sites_test.CONF_DIR + "/nginx.conf"], check=True)
            subprocess.run(["systemctl", "reload", "tarnhold-nginx"], check=True)
        t_naive = time.monotonic() - start

        print(f"one event alone:       {t_one * 1000:8.0f} ms")
        print(f"burst of {BURST} events:    {t_burst * 1000:8.0f} ms  ({t_burst / t_one:.1f}x one event)")
        print(f"naive test+reload x{BURST}: {t_naive * 1000:8.0f} ms  ({t_naive / t_one:.1f}x one event)")
        print("outcomes:", counts.replace("\n", ", "))


if __name__ == "__main__":
    import unittest
    result = unittest.TextTestRunner(verbosity=0).run(Bench())
    sys.exit(0 if result.wasSuccessful() else 1)
