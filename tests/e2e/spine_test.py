"""The daemon's spine from outside, as a hostile message source and a faulty
environment would probe it: stops during a backlog, a queue key of the wrong
type, forged log lines, oversized messages and stray signals."""

import json
import random
import re
import signal
import socket
import time
import unittest
import uuid

from harness import (REDIS_HOST, REDIS_PORT, E2ETestCase, migrated_database, redis_cli, run,
                     wait_for, write_config)
from agent_test import Daemon, daemon_config

RECEIVED = re.compile(r"\[EVENT\] received \| type=e2e\.unknown \| id=(ev-\d+) ")


def event(i, **fields):
    ev = {"type": "e2e.unknown", "id": f"ev-{i}", "timestamp": "2026-12-15T10:00:00Z",
          "payload": {}}
    ev.update(fields)
    return json.dumps(ev)


def rpush_bytes(key, *values):
    """RPUSH with values as raw bytes (redis-cli takes only text)."""
    parts = [b"RPUSH", key.encode()] + list(values)
    cmd = b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)
    with socket.create_connection((REDIS_HOST, int(REDIS_PORT))) as s:
        s.sendall(cmd)
        assert s.recv(64).startswith(b":")


class SpineTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        cls.url = None

    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        redis_cli("FLUSHALL")
        if SpineTest.url is None:
            SpineTest.url = migrated_database()

    def start(self, **overrides):
        _, text = daemon_config(SpineTest.url, **overrides)
        write_config(text)
        d = Daemon()
        self.addCleanup(d.close)
        self.assertTrue(d.wait_log("event worker started"), d.stderr())
        return d

    def test_a_stop_loses_no_popped_message(self):
        # Every message the daemon took off a list is logged before it ends;
        # the rest stay in Redis, whenever the stop arrives.
        pushed = 3000
        rng = random.Random(7)
        for run in range(8):
            with self.subTest(run=run):
                redis_cli("DEL", "event_queue:ssl.install")
                d = self.start()
                redis_cli("RPUSH", "event_queue:ssl.install", *[event(i) for i in range(pushed)])
                time.sleep(rng.uniform(0.0, 0.15))
                self.assertEqual(d.stop(signal.SIGTERM), 0, d.stderr())
                logged = RECEIVED.findall(d.stderr())
                left = int(redis_cli("LLEN", "event_queue:ssl.install"))
                self.assertEqual(len(logged), len(set(logged)))
                self.assertEqual(len(logged) + left, pushed,
                                 f"logged {len(logged)}, left {left} of {pushed}")

    def test_a_wrong_typed_key_stalls_no_other_queue(self):
        bad = "event_queue:user.provisioning.requested"
        redis_cli("SET", bad, "x")
        d = self.start()
        for i in range(3):
            redis_cli("RPUSH", "event_queue:ssl.issue", event(i))
        self.assertTrue(wait_for(lambda: len(RECEIVED.findall(d.stderr())) == 3, 10), d.stderr())
        time.sleep(2.5)
        log = d.stderr()
        want = f"[ERROR] queue {bad} holds a string, not a list; skipped"
        self.assertEqual(log.count(want), 1, log)
        self.assertNotIn("queue worker error", log)

        # Once the key is a list again it is served again.
        redis_cli("DEL", bad)
        redis_cli("RPUSH", bad, event(10))
        self.assertTrue(wait_for(lambda: "id=ev-10 " in d.stderr(), 15), d.stderr())
        self.assertEqual(d.stop(), 0)
        self.assertEqual(d.stderr().count(want), 1)

    def test_message_fields_cannot_forge_log_lines(self):
        d = self.start()
        forged = "2026/12/15 10:00:00 [HANDLER] success | handler=x | event=y | duration=1s"
        rpush_bytes("event_queue:ssl.issue",
                    json.dumps({"type": "e2e.unknown\n" + forged, "id": "a\x1b[31m\x00b",
                                "node_id": "n\r1"}).encode(),
                    ('{"type": "x\n' + forged + '", "id": 1}').encode(),
                    b"\xff\xfe not json",
                    b'{"password":12345678,"db_pass":"s3cr3t-db","apiKey":["s3cr3t-key"],'
                    b'"pass\\u0077ord":"s3cr3t-pw"',
                    ("{" + "x" * 5000 + "\u2028").encode())
        self.assertTrue(d.wait_log(" (5004 bytes)"), d.stderr())
        self.assertEqual(d.stop(), 0)
        log = d.stderr()
        self.assertNotIn("\n" + forged, log)
        for secret in ("12345678", "s3cr3t-db", "s3cr3t-key", "s3cr3t-pw"):
            self.assertNotIn(secret, log)
        self.assertIn('raw: {"password":"[REDACTED]","db_pass":"[REDACTED]"', log)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\x00", log)
        self.assertIn("type=e2e.unknown\\n2026/12/15", log)
        self.assertIn("| id=a\\x1b[31m\\x00b | node=n\\r1 |", log)
        self.assertIn("raw: \\xff\\xfe not json", log)
        # A long raw message is cut to 1 KiB with its size noted.
        line = next(l for l in log.splitlines() if "xxxx" in l)
        self.assertLess(len(line), 1200)
        self.assertTrue(line.endswith("… (5004 bytes)"), line[-60:])
        for l in log.splitlines():
            self.assertRegex(l, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

    def test_oversized_messages_are_dropped(self):
        d = self.start(MAX_EVENT_SIZE="4096")
        big = event(1, payload={"pad": "p" * 5000})
        redis_cli("RPUSH", "event_queue:site.backup.requested", big, event(2))
        self.assertTrue(wait_for(lambda: "id=ev-2 " in d.stderr(), 10), d.stderr())
        log = d.stderr()
        self.assertIn(f"[ERROR] message too large | queue=event_queue:site.backup.requested"
                      f" | size={len(big)} bytes | limit=4096 bytes\n", log)
        self.assertNotIn("ppppp", log)
        self.assertNotIn("id=ev-1 ", log)
        self.assertEqual(d.stop(), 0)

    def test_hangup_and_usr1_are_ignored(self):
        d = self.start()
        for sig, name in ((signal.SIGHUP, "SIGHUP"), (signal.SIGUSR1, "SIGUSR1")):
            d.proc.send_signal(sig)
            self.assertTrue(d.wait_log(f"received {name}; ignored"), d.stderr())
        self.assertIsNone(d.proc.poll())
        redis_cli("RPUSH", "event_queue:ssl.issue", event(1))
        self.assertTrue(wait_for(lambda: "id=ev-1 " in d.stderr(), 10), d.stderr())
        self.assertEqual(d.stop(), 0)
        self.assertTrue(d.stdout().endswith("service exited: <nil>\n"), d.stdout())


class ConnectionStringTest(E2ETestCase):
    def test_keyword_form_passwords_are_never_shown(self):
        # A server that is not there, so every command fails after showing
        # what it was given.
        cases = [
            ("host=127.0.0.1 port=1 password=kw-pw-1 dbname=x", "kw-pw-1",
             "host=127.0.0.1 port=1 password=**** dbname=x"),
            ("host=127.0.0.1 port=1 password=first kw-pw-2 dbname=x", "kw-pw-2",
             "host=127.0.0.1 port=1 password=**** dbname=x"),
        ]
        for url, secret, shown in cases:
            for cmd in (["init"], ["migration"], ["agent"]):
                with self.subTest(url=url, cmd=cmd):
                    _, text = daemon_config(url)
                    write_config(text)
                    res = run(cmd, timeout=30)
                    self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                    self.assertNotIn(secret, res.stdout + res.stderr)
                    if cmd == ["init"]:
                        self.assertIn(f"Database URL:  {shown}\n", res.stdout)


class ConfigFileTest(E2ETestCase):
    def test_only_a_small_regular_file_is_read(self):
        import os
        from harness import CONFIG_PATH, CONFIG_DIR, fresh_database
        os.makedirs(CONFIG_DIR, exist_ok=True)
        url = fresh_database()
        cases = [
            ("fifo", "not a regular file"),
            ("zero", "not a regular file"),
            ("nul", "line 2: contains a NUL byte"),
            ("nested", "value of F is longer than 65536 bytes"),
        ]
        for kind, want in cases:
            for cmd in (["init"], ["migration"], ["agent"]):
                if kind == "nested" and cmd != ["agent"]:
                    continue  # only the daemon's reader expands references
                with self.subTest(kind=kind, cmd=cmd):
                    if os.path.lexists(CONFIG_PATH):
                        os.remove(CONFIG_PATH)
                    if kind == "fifo":
                        os.mkfifo(CONFIG_PATH)
                    elif kind == "zero":
                        os.symlink("/dev/zero", CONFIG_PATH)
                    elif kind == "nul":
                        write_config(f"DATABASE_TYPE=postgresql\nDATABASE_URL={url}\0x\n")
                    else:
                        text = "A=xxxxxxxxxxxxxxxx\n" + "".join(
                            f'{k}="' + ("${%s}" % p) * 8 + '"\n' for p, k in zip("ABCDEF", "BCDEFG"))
                        write_config(text)
                    res = run(cmd, timeout=20)
                    self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                    self.assertIn(want, res.stderr)
        os.remove(CONFIG_PATH)


class ConcurrentMigrationTest(E2ETestCase):
    def test_two_runs_on_a_fresh_database_both_succeed(self):
        import subprocess
        from harness import BIN, child_env, config_text, fresh_database, psql
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                url = fresh_database()
                write_config(config_text(url))
                procs = [subprocess.Popen([BIN, "migration"], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True, env=child_env())
                         for _ in range(2)]
                outs = [p.communicate(timeout=120) for p in procs]
                for p, (out, err) in zip(procs, outs):
                    self.assertEqual(p.returncode, 0, out + err)
                self.assertEqual(psql(url, "SELECT count(*) = count(DISTINCT id) FROM schema_migrations"), "t")


class NameLookupTest(E2ETestCase):
    """A resolver that never answers costs a command its deadline, and the
    daemon nothing when it is told to stop."""

    RESOLV = "/etc/resolv.conf"

    def setUp(self):
        super().setUp()
        import os
        # A name server that takes every question and never answers.
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind(("127.0.0.1", 53))
        self.addCleanup(dns.close)
        was_link = os.path.islink(self.RESOLV)
        saved = None
        if was_link:
            saved = os.readlink(self.RESOLV)
        elif os.path.exists(self.RESOLV):
            with open(self.RESOLV) as f:
                saved = f.read()

        def restore():
            if os.path.lexists(self.RESOLV):
                os.remove(self.RESOLV)
            if was_link:
                os.symlink(saved, self.RESOLV)
            elif saved is not None:
                with open(self.RESOLV, "w") as f:
                    f.write(saved)

        self.addCleanup(restore)
        with open(self.RESOLV + ".new", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        os.replace(self.RESOLV + ".new", self.RESOLV)

    def test_commands_keep_their_deadline(self):
        import os
        hosts = [["hosts:", "dns"]]  # the C library's default without the file
        if os.path.exists("/etc/nsswitch.conf"):
            with open("/etc/nsswitch.conf") as f:
                hosts = [l.split() for l in f if l.startswith("hosts:")] or hosts
        if "dns" not in hosts[0]:
            self.skipTest("host names are not looked up through DNS here")
        _, text = daemon_config("postgres://u:secret-pw@db.lookup-hangs.test:5432/x")
        write_config(text)
        for cmd in (["init"], ["migration"], ["agent"]):
            with self.subTest(cmd=cmd):
                started = time.monotonic()
                res = run(cmd, timeout=60)
                took = time.monotonic() - started
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertIn("deadline exceeded", res.stdout + res.stderr)
                self.assertNotIn("secret-pw", res.stdout + res.stderr)
                # The database gets 10 s (15 at the daemon's start); the
                # resolver would take 30.
                self.assertLess(took, 20, res.stdout + res.stderr)

    def test_the_daemon_stops_while_a_redis_look_up_hangs(self):
        url = migrated_database()
        _, text = daemon_config(url, REDIS_HOST="redis.lookup-hangs.test")
        write_config(text)
        d = Daemon()
        self.addCleanup(d.close)
        self.assertTrue(d.wait_log("event worker started"), d.stderr())
        time.sleep(0.5)  # the queue workers are inside their look-ups now
        started = time.monotonic()
        self.assertEqual(d.stop(timeout=30), 0, d.stderr())
        self.assertLess(time.monotonic() - started, 5, d.stderr())


if __name__ == "__main__":
    unittest.main()
