"""`tarnhold-agent init`: the setup check against the configuration file."""

import os
import socket
import tempfile
import threading
import time
import unittest
from urllib.parse import urlsplit, urlunsplit

from harness import E2ETestCase, config_text, db_url, fresh_database, run, write_config

HINT = "\nNext step: run database migrations\n  tarnhold-agent migration\n"


def with_password(url, password):
    """The URL with a password added to its user."""
    parts = urlsplit(url)
    host = parts.netloc.rpartition("@")[2]
    netloc = f"{parts.username or 'postgres'}:{password}@{host}"
    return urlunsplit((parts.scheme, netloc, parts.path, parts.query, parts.fragment))


class InitTest(E2ETestCase):
    def test_reports_the_server_and_hides_the_password(self):
        url = with_password(fresh_database(), "topsecret")
        write_config(config_text(url))
        res = run(["init"])
        self.assertEqual(res.returncode, 0, res.stderr)
        masked = url.replace(":topsecret@", ":****@")
        lines = res.stdout.splitlines()
        self.assertEqual(lines[:5], [
            "Initializing tarnhold Agent...",
            "Database type: postgresql",
            "Database URL:  " + masked,
            "Connecting to database...",
            "✓ Database connection established successfully",
        ])
        self.assertEqual(len(lines), 6, res.stdout)
        self.assertRegex(lines[5], r"^✓ PostgreSQL version: PostgreSQL 1\d\.\d+ .+")
        self.assertEqual(res.stderr, HINT)
        self.assertNotIn("topsecret", res.stdout + res.stderr)

    def test_configuration_errors(self):
        url = db_url("postgres")
        cases = [
            ("no type", f"DATABASE_URL={url}\n",
             "Error: validate config: DATABASE_TYPE is required\n"),
            ("no url", "DATABASE_TYPE=postgresql\n",
             "Error: validate config: DATABASE_URL is required\n"),
            ("type is case sensitive", config_text(url, db_type="PostgreSQL"), None),
        ]
        for name, text, want_err in cases:
            with self.subTest(name):
                write_config(text)
                res = run(["init"])
                self.assertEqual(res.returncode, 1)
                if want_err is not None:
                    self.assertEqual(res.stdout, "Initializing tarnhold Agent...\n")
                    self.assertEqual(res.stderr, want_err)
                else:
                    self.assertEqual(res.stderr, "Error: database factory: "
                                                 "unsupported database type: PostgreSQL\n")

    def test_missing_file(self):
        if os.path.exists("/etc/tarnhold/config.conf"):
            os.remove("/etc/tarnhold/config.conf")
        res = run(["init"])
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout, "Initializing tarnhold Agent...\n")
        self.assertTrue(
            res.stderr.startswith("Error: load config: open /etc/tarnhold/config.conf: "), res.stderr)

    def test_unsupported_type_after_printing_the_settings(self):
        url = "mysql://app:hunter22@127.0.0.1:3306/panel"
        write_config(config_text(url, db_type="mysql"))
        res = run(["init"])
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout, "Initializing tarnhold Agent...\n"
                                     "Database type: mysql\n"
                                     "Database URL:  mysql://app:****@127.0.0.1:3306/panel\n"
                                     "Connecting to database...\n")
        self.assertEqual(res.stderr, "Error: database factory: unsupported database type: mysql\n")

    def test_stopped_server(self):
        with tempfile.TemporaryDirectory() as sockdir:
            url = f"postgresql://postgres:topsecret@/postgres?host={sockdir}&port=5432"
            write_config(config_text(url))
            res = run(["init"])
        self.assertEqual(res.returncode, 1)
        self.assertIn("Database URL:  postgresql://postgres:****@/postgres?host=", res.stdout)
        self.assertTrue(res.stderr.startswith("Error: database unreachable: "), res.stderr)
        self.assertNotIn("topsecret", res.stdout + res.stderr)
        self.assertNotIn("Next step", res.stderr)

    def test_server_that_never_answers_is_given_up_after_ten_seconds(self):
        # A socket that accepts connections and never says a word.
        with tempfile.TemporaryDirectory() as sockdir:
            path = os.path.join(sockdir, ".s.PGSQL.5432")
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(16)
            accepted = []
            stop = threading.Event()

            def accept_loop():
                listener.settimeout(0.2)
                while not stop.is_set():
                    try:
                        accepted.append(listener.accept()[0])
                    except (socket.timeout, OSError):
                        pass

            t = threading.Thread(target=accept_loop, daemon=True)
            t.start()
            try:
                url = f"postgresql://postgres@/postgres?host={sockdir}&port=5432"
                write_config(config_text(url))
                start = time.monotonic()
                res = run(["init"], timeout=40)
                elapsed = time.monotonic() - start
            finally:
                stop.set()
                t.join()
                for c in accepted:
                    c.close()
                listener.close()
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith("Error: database unreachable: "), res.stderr)
        self.assertGreater(elapsed, 9.0)
        self.assertLess(elapsed, 14.0)


if __name__ == "__main__":
    unittest.main()
