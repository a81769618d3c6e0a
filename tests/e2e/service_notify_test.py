"""The daemon and the service manager: readiness, status, watchdog and
stopping, received on a stand-in for systemd's notification socket."""

import os
import signal
import socket
import tempfile
import time
import unittest

from agent_test import Daemon, daemon_config
from harness import REDIS_PORT, E2ETestCase, migrated_database, redis_cli, write_config


class NotifySocket:
    """An AF_UNIX datagram socket collecting what the daemon sends."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []

    def wait(self, predicate, timeout=15):
        """Reads datagrams until one satisfies predicate; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                msg = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.messages.append(msg)
            if predicate(msg):
                return msg
        return None

    def close(self):
        self.sock.close()
        self.dir.cleanup()


class ServiceNotifyTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        redis_cli("FLUSHALL")

    def test_ready_status_watchdog_and_stopping(self):
        _, text = daemon_config(migrated_database())
        write_config(text)
        ns = NotifySocket()
        self.addCleanup(ns.close)
        # Pings every half interval: 0.5 s here.
        d = Daemon({"NOTIFY_SOCKET": ns.path, "WATCHDOG_USEC": "1000000"})
        self.addCleanup(d.close)

        ready = ns.wait(lambda m: "READY=1" in m.split("\n"))
        self.assertEqual(ready, "READY=1\nSTATUS=0 events served, 0 in flight", ns.messages)
        # The subscriber is up before READY=1.
        self.assertIn("event worker started", d.stderr())

        redis_cli("RPUSH", "event_queue:ssl.install", "not json")
        redis_cli("RPUSH", "event_queue:ssl.install", '{"type":"x"}')
        self.assertIsNotNone(ns.wait(lambda m: m.startswith("STATUS=2 events served")), ns.messages)
        pings = sum(m == "WATCHDOG=1" for m in ns.messages)
        self.assertGreaterEqual(pings, 3, ns.messages)

        d.proc.send_signal(signal.SIGTERM)
        stopping = ns.wait(lambda m: m.startswith("STOPPING=1"))
        self.assertEqual(stopping, "STOPPING=1\nSTATUS=draining, 2 events served, 0 in flight",
                         ns.messages)
        self.assertEqual(d.proc.wait(15), 0)
        # Nothing after STOPPING=1.
        self.assertEqual(ns.messages[-1], stopping)
        self.assertIsNone(ns.wait(lambda m: True, timeout=0.3))

    def test_watchdog_for_another_process_is_not_pinged(self):
        _, text = daemon_config(migrated_database())
        write_config(text)
        ns = NotifySocket()
        self.addCleanup(ns.close)
        # WATCHDOG_PID names the process the manager watches: not this one.
        d = Daemon({"NOTIFY_SOCKET": ns.path, "WATCHDOG_USEC": "200000", "WATCHDOG_PID": "1"})
        self.addCleanup(d.close)
        self.assertIsNotNone(ns.wait(lambda m: m.startswith("READY=1")), ns.messages)
        ns.wait(lambda m: False, timeout=1.0)
        self.assertNotIn("WATCHDOG=1", ns.messages)
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
