"""The agent's own Prometheus endpoint from outside: off unless
METRICS_LISTEN is set, loopback only unless remote access is allowed, and
after a few events a scrape shows them counted."""

import json
import re
import socket
import time
import urllib.error
import urllib.request
import uuid

from agent_test import QUEUES, Daemon, daemon_config
from harness import QueueCase, psql, redis_cli, run, wait_for, write_config

SAMPLE = re.compile(r'^([a-z_]+)(\{.*\})? (\S+)$')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port, path="/metrics"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.headers.get("Content-Type"), r.read().decode()


def samples(text):
    """{'name{labels}': value} of every sample line; checks the format."""
    out = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def event(type_, i, **payload):
    return json.dumps({"type": type_, "id": f"m-{i}", "node_id": "node-e2e",
                       "timestamp": "2026-12-15T10:00:00Z", "payload": payload})


class MetricsTest(QueueCase):
    url = None

    def start(self, **overrides):
        _, text = daemon_config(type(self).url, **overrides)
        write_config(text)
        d = Daemon()
        self.addCleanup(d.close)
        return d

    def test_a_scrape_counts_the_events_sent(self):
        port = free_port()
        psql(self.url, "INSERT INTO ssl_certificates (primary_domain, domains, status, "
                       "certificate_path, expires_at) VALUES ('m.example', '{m.example}', "
                       "'active', '/etc/ssl/m.crt', (now() at time zone 'utc') + interval '10 days')")
        d = self.start(METRICS_LISTEN=f"127.0.0.1:{port}", MAX_EVENT_SIZE="4096",
                       SYSTEM_INTERVAL="1")
        self.assertTrue(d.wait_log(f"[Metrics] serving on http://127.0.0.1:{port}/metrics"),
                        d.stderr())
        self.assertTrue(d.wait_log("event worker started"), d.stderr())

        redis_cli("RPUSH", "event_queue:site.config.requested",
                  event("site.config.requested", 1, site_id=str(uuid.uuid4()), task_id="t-1"))
        redis_cli("RPUSH", "event_queue:ssl.install", event("e2e.unknown", 2), event("e2e.other", 3),
                  "not json", event("e2e.unknown", 4, pad="p" * 5000))
        self.assertTrue(d.wait_log("message too large"), d.stderr())
        self.assertTrue(wait_for(lambda: re.search(r"\[HANDLER\] (success|failed) \| "
                                                   r"handler=site-config-handler", d.stderr()), 15),
                        d.stderr())
        outcome = "success" if "[HANDLER] success" in d.stderr() else "failure"

        # The system monitor posts to a closed port every second.
        def scraped():
            s = samples(scrape(port)[1])
            return s if s.get('tarnhold_agent_worker_failures_total{worker="system_monitor"}', 0) \
                >= 1 else None
        s = wait_for(scraped, 10)
        self.assertTrue(s, scrape(port)[1])
        content_type, _ = scrape(port)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")

        self.assertEqual(s['tarnhold_agent_events_received_total{type="site.config.requested"}'], 1)
        self.assertEqual(s['tarnhold_agent_events_received_total{type="other"}'], 2)
        self.assertEqual(s['tarnhold_agent_messages_dropped_total{reason="decode"}'], 1)
        self.assertEqual(s['tarnhold_agent_messages_dropped_total{reason="size"}'], 1)
        self.assertEqual(s['tarnhold_agent_events_finished_total{type="site.config.requested",'
                           f'outcome="{outcome}"}}'], 1)
        self.assertEqual(s['tarnhold_agent_handler_duration_seconds_count'
                           '{handler="site-config-handler"}'], 1)
        self.assertEqual(s['tarnhold_agent_handler_duration_seconds_bucket'
                           '{handler="site-config-handler",le="+Inf"}'], 1)
        self.assertEqual(s["tarnhold_agent_tasks_in_flight"], 0)
        # Every queue is read at scrape time, and nothing was left in them.
        for q in QUEUES:
            self.assertEqual(s[f'tarnhold_agent_queue_depth{{list="event_queue:{q}"}}'], 0, q)
        left = s['tarnhold_agent_certificate_time_to_expiry_seconds{domain="m.example"}']
        self.assertAlmostEqual(left, 10 * 86400, delta=120)
        self.assertNotIn('tarnhold_agent_worker_last_success_timestamp_seconds'
                         '{worker="system_monitor"}', s)

        # The counters move on between scrapes.
        redis_cli("RPUSH", "event_queue:ssl.issue", event("e2e.unknown", 5))
        self.assertTrue(wait_for(lambda: samples(scrape(port)[1]).get(
            'tarnhold_agent_events_received_total{type="other"}') == 3, 10))

        # Other paths are refused.
        with self.assertRaises(urllib.error.HTTPError) as e:
            scrape(port, "/")
        self.assertEqual(e.exception.code, 404)
        self.assertEqual(d.stop(), 0)
        self.assertIn("service exited: <nil>", d.stdout())

    def test_off_unless_set_and_loopback_unless_allowed(self):
        port = free_port()
        d = self.start()
        self.assertTrue(d.wait_log("event worker started"), d.stderr())
        self.assertNotIn("[Metrics]", d.stderr())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        self.assertEqual(d.stop(), 0)

        for listen in ("0.0.0.0:9469", "[::]:9469", "192.0.2.1:9469"):
            with self.subTest(listen=listen):
                keys, text = daemon_config(type(self).url, METRICS_LISTEN=listen)
                write_config(text)
                res = run(["agent"], timeout=20)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stderr, f'Error: invalid METRICS_LISTEN: "{listen}" is not a '
                                             "loopback address (set METRICS_ALLOW_REMOTE=true to "
                                             "serve metrics to other hosts)\n")

        # Allowed explicitly, every address is served.
        d = self.start(METRICS_LISTEN=f"0.0.0.0:{port}", METRICS_ALLOW_REMOTE="true")
        self.assertTrue(d.wait_log("[Metrics] serving on"), d.stderr())
        self.assertIn("tarnhold_agent_tasks_in_flight 0\n", scrape(port)[1])
        self.assertEqual(d.stop(), 0)

    def test_a_taken_port_stops_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            _, text = daemon_config(type(self).url, METRICS_LISTEN=f"127.0.0.1:{port}")
            write_config(text)
            start = time.monotonic()
            res = run(["agent"], timeout=30)
        self.assertEqual(res.returncode, 1)
        self.assertLess(time.monotonic() - start, 10)
        self.assertIn(f"Error: metrics listen 127.0.0.1:{port}: bind: Address already in use\n",
                      res.stderr)
