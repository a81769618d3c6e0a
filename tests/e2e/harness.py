"""Shared helpers for the end-to-end tests.

The e2e tests drive the built binary from outside. They run inside
scripts/sandbox.sh (private /etc, /var, /home ... and network), where
scripts/services.sh has started PostgreSQL and Redis; the environment gives:

  TARNHOLD_BIN       the tarnhold-agent executable
  TARNHOLD_TEST_PG   URL of the test server's maintenance database
  TARNHOLD_TEST_REDIS_HOST / TARNHOLD_TEST_REDIS_PORT
  TARNHOLD_SANDBOX=1 inside the sandbox (tests that write /etc skip otherwise)
"""

import os
import shutil
import subprocess
import time
import unittest
import uuid
from urllib.parse import urlsplit, urlunsplit

BIN = os.environ.get("TARNHOLD_BIN", "")
PG_URL = os.environ.get("TARNHOLD_TEST_PG", "")
REDIS_HOST = os.environ.get("TARNHOLD_TEST_REDIS_HOST", "")
REDIS_PORT = os.environ.get("TARNHOLD_TEST_REDIS_PORT", "")
IN_SANDBOX = os.environ.get("TARNHOLD_SANDBOX") == "1"
CONFIG_DIR = "/etc/tarnhold"
CONFIG_PATH = CONFIG_DIR + "/config.conf"


class E2ETestCase(unittest.TestCase):
    """Skips unless the binary, the services and the sandbox are there."""

    def setUp(self):
        if not (BIN and PG_URL and IN_SANDBOX):
            self.skipTest("needs TARNHOLD_BIN, TARNHOLD_TEST_PG and the sandbox (scripts/sandbox.sh)")
        self.addCleanup(remove_config)


class QueueCase(E2ETestCase):
    """An empty Redis and a migrated database, made once for each class that
    declares `url` (its subclasses share it)."""
    url = None

    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        redis_cli("FLUSHALL")
        owner = next(c for c in type(self).__mro__ if "url" in c.__dict__)
        if owner.url is None:
            owner.url = migrated_database()


def child_env(env=None):
    """The environment for the binary: no test variables leak in."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("TARNHOLD_")}
    e.update(env or {})
    return e


def run(args, input=None, env=None, timeout=30, **kw):
    """Runs the binary; returns a CompletedProcess with text output."""
    return subprocess.run([BIN] + list(args), input=input, capture_output=True, text=True,
                          env=child_env(env), timeout=timeout, **kw)


def write_config(text):
    os.makedirs(CONFIG_DIR, exist_ok=True)
    with open(CONFIG_PATH, "w") as f:
        f.write(text)


def remove_config():
    if os.path.exists(CONFIG_PATH):
        os.remove(CONFIG_PATH)


def db_url(name, base=None):
    """The test server's URL with another database name."""
    parts = urlsplit(base or PG_URL)
    return urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, parts.fragment))


def psql(url, sql):
    """Runs SQL through psql; returns its unaligned, tuples-only output."""
    out = subprocess.run(["psql", url, "-X", "-v", "ON_ERROR_STOP=1", "-Atc", sql],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def fresh_database():
    name = "e2e_" + uuid.uuid4().hex[:12]
    psql(PG_URL, f"CREATE DATABASE {name}")
    return db_url(name)


def config_text(url, db_type="postgresql", extra=""):
    return f"DATABASE_TYPE={db_type}\nDATABASE_URL={url}\n{extra}"


def migrated_database():
    """A new database with the whole schema, and a config file naming it."""
    url = fresh_database()
    write_config(config_text(url))
    res = run(["migration"], timeout=60)
    if res.returncode != 0:
        raise AssertionError(f"migration failed: {res.stdout}\n{res.stderr}")
    return url


def redis_cli(*args):
    out = subprocess.run(["redis-cli", "-h", REDIS_HOST, "-p", REDIS_PORT] + list(args),
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Polls predicate until it is truthy; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def which(name):
    return shutil.which(name)
