"""The daemon from outside: start-up, events through Redis, stop signals."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from harness import (BIN, E2ETestCase, REDIS_HOST, REDIS_PORT, child_env, migrated_database,
                     redis_cli, run, wait_for, write_config)

QUEUES = [
    "user.provisioning.requested", "user.deprovisioning.requested", "nginx.runtime.action",
    "site.config.requested", "site.deletion.requested", "file.upload.requested",
    "file.archive.requested", "site.backup.requested", "database.action.requested",
    "ssl.issue", "ssl.install",
]


def daemon_config(url, **overrides):
    keys = {
        "DATABASE_TYPE": "postgresql",
        "DATABASE_URL": url,
        "REDIS_HOST": REDIS_HOST,
        "REDIS_PORT": REDIS_PORT,
        "REDIS_DB": "0",
        "NODE_ID": "node-e2e",
        "AGENT_TOKEN": "tok-" + uuid.uuid4().hex,
        "TRAFFIC_API_URL": "http://127.0.0.1:9/api/v1/metrics/traffic",
        "SYSTEM_API_URL": "http://127.0.0.1:9/api/v1/metrics/system",
        "NGINX_LOG_PATH": "/var/log/nginx/access.log",
        "NGINX_STATE_PATH": "/var/lib/tarnhold/traffic.state",
        "TRAFFIC_INTERVAL": "60",
        "SYSTEM_INTERVAL": "60",
    }
    keys.update(overrides)
    return keys, "".join(f"{k}={v}\n" for k, v in keys.items() if v is not None)


class Daemon:
    """A running `tarnhold-agent agent` with its output in files."""

    def __init__(self, env=None):
        self.out = tempfile.NamedTemporaryFile("w+", prefix="agent-out-")
        self.err = tempfile.NamedTemporaryFile("w+", prefix="agent-err-")
        self.proc = subprocess.Popen([BIN, "agent", "ignored-arg"], stdout=self.out, stderr=self.err,
                                     env=child_env(env))

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def stdout(self):
        with open(self.out.name) as f:
            return f.read()

    def wait_log(self, text, timeout=15):
        return wait_for(lambda: text in self.stderr(), timeout)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class AgentTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        redis_cli("FLUSHALL")

    def start(self, config_text, env=None):
        write_config(config_text)
        d = Daemon(env)
        self.addCleanup(d.close)
        return d

    def test_events_are_received_dispatched_and_logged(self):
        keys, text = daemon_config(migrated_database())
        d = self.start(text)
        # The shared lists, then the node's own.
        listening = "event worker started, listening to queues: [" + " ".join(
            ["event_queue:" + q for q in QUEUES] +
            [f"event_queue:{keys['NODE_ID']}:{q}" for q in QUEUES]) + "]"
        self.assertTrue(d.wait_log(listening), d.stderr())

        event = {"type": "site.config.requested", "id": "ev-1", "node_id": "n-1",
                 "timestamp": "2026-12-15T10:00:00Z", "source_id": "panel",
                 "payload": {"site_id": str(uuid.uuid4()), "task_id": "t-1"}}
        # The list an event arrives on plays no part in dispatch.
        redis_cli("RPUSH", "event_queue:ssl.issue", json.dumps(event))
        redis_cli("RPUSH", "event_queue:ssl.install", "not json")
        redis_cli("RPUSH", "event_queue:ssl.install", '{"type":"x","payload":[1]}')
        self.assertTrue(d.wait_log("| raw: {\"type\":\"x\""), d.stderr())
        log = d.stderr()
        self.assertRegex(log, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[EVENT\] received \| type=site\.config\.requested"
                              r" \| id=ev-1 \| node=n-1 \| latency=\S+\n")
        self.assertRegex(log, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[ERROR\] invalid event JSON: .+ \| raw: not json\n")
        self.assertEqual(log.count("[EVENT] received"), 1)
        self.assertEqual(redis_cli("LLEN", "event_queue:ssl.install"), "0")
        self.assertNotIn(keys["AGENT_TOKEN"], d.stdout() + log)

        self.assertEqual(d.stop(signal.SIGTERM), 0)
        # The periodic workers print their own lines in between.
        self.assertTrue(d.stdout().startswith("tarnhold Agent daemon started...\n"), d.stdout())
        self.assertTrue(d.stdout().endswith("service exited: <nil>\n"), d.stdout())

    def test_second_sigint_does_not_kill(self):
        _, text = daemon_config(migrated_database())
        d = self.start(text)
        self.assertTrue(d.wait_log("event worker started"), d.stderr())
        d.proc.send_signal(signal.SIGINT)
        d.proc.send_signal(signal.SIGINT)
        self.assertEqual(d.proc.wait(15), 0)
        self.assertTrue(d.stdout().endswith("service exited: <nil>\n"), d.stdout())

    def test_configuration_errors(self):
        url = migrated_database()
        cases = [
            ({"REDIS_DB": None}, "Error: missing required env: REDIS_DB\n"),
            ({"REDIS_DB": "abc"}, 'Error: invalid REDIS_DB: parsing "abc": invalid syntax\n'),
            ({"NODE_ID": ""}, "Error: missing required env: NODE_ID\n"),
            ({"TRAFFIC_INTERVAL": "0"}, None),
        ]
        for overrides, want in cases:
            with self.subTest(overrides=overrides):
                keys, text = daemon_config(url, **overrides)
                write_config(text)
                res = run(["agent"], timeout=20)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stdout, "")
                if want:
                    self.assertEqual(res.stderr, want)
                else:
                    self.assertTrue(res.stderr.startswith("Error: invalid TRAFFIC_INTERVAL: "), res.stderr)
                self.assertNotIn(keys["AGENT_TOKEN"], res.stderr)

        os.remove("/etc/tarnhold/config.conf")
        res = run(["agent"])
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith("Error: failed to load config: "), res.stderr)

    def test_unreachable_database_and_secrets(self):
        secret = "pw-" + uuid.uuid4().hex
        keys, text = daemon_config(f"postgresql://agent:{secret}@127.0.0.1:1/x", REDIS_PASSWORD=secret)
        write_config(text)
        start = time.monotonic()
        res = run(["agent"], timeout=30)
        self.assertLess(time.monotonic() - start, 16)
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith("Error: failed to initialize database: ping: "), res.stderr)
        self.assertNotIn(secret, res.stdout + res.stderr)
        self.assertNotIn(keys["AGENT_TOKEN"], res.stdout + res.stderr)

    def test_environment_wins_over_file_and_quotes_are_removed(self):
        url = migrated_database()
        # The file's URL is broken; the exported one works.
        _, text = daemon_config("postgresql://nobody@127.0.0.1:1/none")
        d = self.start(text, env={"DATABASE_URL": url})
        self.assertTrue(d.wait_log("event worker started"), d.stderr())
        self.assertEqual(d.stop(), 0)

        _, text = daemon_config('"' + url + '"')
        d = self.start(text)
        self.assertTrue(d.wait_log("event worker started"), d.stderr())
        self.assertEqual(d.stop(), 0)

    def test_redis_password_never_logged(self):
        secret = "rp-" + uuid.uuid4().hex
        _, text = daemon_config(migrated_database(), REDIS_PASSWORD=secret)
        d = self.start(text)
        # This Redis has no password: AUTH fails and the loop keeps retrying.
        self.assertTrue(d.wait_log("queue worker error: "), d.stderr())
        self.assertEqual(d.stop(), 0)
        self.assertNotIn(secret, d.stdout() + d.stderr())


if __name__ == "__main__":
    unittest.main()
