"""Site databases end to end: the built daemon pops "database.action.requested"
events from Redis, acts on the sandbox's private MariaDB through the
credentials file at its default path, and records status and audit rows."""

import json
import os
import shutil
import subprocess
import uuid

from agent_test import Daemon, daemon_config
from harness import E2ETestCase, REDIS_PORT, migrated_database, psql, redis_cli, wait_for, write_config

MYSQL_SOCKET = os.environ.get("TARNHOLD_TEST_MYSQL_SOCKET", "")
MYSQL_ROOT_PASSWORD = os.environ.get("TARNHOLD_TEST_MYSQL_ROOT_PASSWORD", "")
MYSQL_CONFIG = os.environ.get("TARNHOLD_TEST_MYSQL_CONFIG", "")
DEFAULT_CONFIG = "/etc/tarnhold/db/secrets/mysql.json"
QUEUE = "event_queue:database.action.requested"


def mariadb(sql, user="root", password=MYSQL_ROOT_PASSWORD):
    """Runs SQL through the mariadb client; (exit status, output)."""
    res = subprocess.run(["mariadb", "--no-defaults", "-S", MYSQL_SOCKET, "-u", user, "-N", "-B",
                          "-e", sql], capture_output=True, text=True,
                         env={"MYSQL_PWD": password, "PATH": os.environ.get("PATH", "")})
    return res.returncode, (res.stdout + res.stderr).strip()


def insert(url, sql):
    """The id an INSERT ... RETURNING id gives (psql adds the command tag)."""
    return psql(url, sql).splitlines()[0]


class DatabasesCase(E2ETestCase):
    """A daemon, a migrated database with one site, and the credentials file at its default
    path."""

    def setUp(self):
        super().setUp()
        if not (REDIS_PORT and MYSQL_SOCKET and MYSQL_CONFIG):
            self.skipTest("needs Redis and MariaDB from scripts/services.sh")
        redis_cli("FLUSHALL")
        self.url = migrated_database()
        os.makedirs(os.path.dirname(DEFAULT_CONFIG), exist_ok=True)
        shutil.copy(MYSQL_CONFIG, DEFAULT_CONFIG)
        self.addCleanup(lambda: os.path.exists(DEFAULT_CONFIG) and os.remove(DEFAULT_CONFIG))
        self.site = insert(self.url, "WITH o AS (INSERT INTO user_account (username, password_hash, "
                                   "plan) VALUES ('e2e', 'x', 'free') RETURNING id) INSERT INTO sites "
                                   "(domain, owner_id, stack, docroot, log_dir) SELECT 'e2e.example', "
                                   "id, 'static', '/d', '/l' FROM o RETURNING id")
        self.tag = uuid.uuid4().hex[:8]
        self.name, self.user = f"e2e_db_{self.tag}", f"e2e_u_{self.tag}"
        self.addCleanup(lambda: mariadb(f"DROP DATABASE IF EXISTS `{self.name}`; "
                                        f"DROP USER IF EXISTS '{self.user}'@'localhost'"))
        _, text = daemon_config(self.url)
        write_config(text)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)

    def audits(self):
        return int(psql(self.url, "SELECT count(*) FROM site_database_audit_logs"))

    def push(self, payload):
        """Pushes one action and waits for its audit row, the last thing it writes."""
        before = self.audits()
        payload = dict(payload, site_id=self.site)
        event = {"type": "database.action.requested", "id": str(uuid.uuid4()), "payload": payload}
        redis_cli("RPUSH", QUEUE, json.dumps(event))
        self.assertTrue(wait_for(lambda: self.audits() > before, 30), self.daemon.stderr()[-3000:])

    def act(self, table, row_id, payload, want):
        """Pushes one action; its row then reads want ("status|error")."""
        self.push(payload)
        got = psql(self.url, f"SELECT status || '|' || coalesce(error_message, '') FROM {table} "
                             f"WHERE id = '{row_id}'")
        self.assertEqual(got, want, self.daemon.stderr()[-3000:])


class DatabasesTest(DatabasesCase):
    def test_database_user_and_grant_through_the_daemon(self):
        db_id = insert(self.url, f"INSERT INTO site_databases (site_id, name) VALUES ('{self.site}', "
                               f"'{self.name}') RETURNING id")
        user_id = insert(self.url, f"INSERT INTO site_database_users (site_id, username) VALUES "
                                 f"('{self.site}', '{self.user}') RETURNING id")
        grant_id = insert(self.url, f"INSERT INTO site_database_grants (site_id, database_id, user_id) "
                                  f"VALUES ('{self.site}', '{db_id}', '{user_id}') RETURNING id")
        password = "e2e'pw\\" + self.tag

        self.act("site_databases", db_id, {"action": "create_database", "database_id": db_id,
                                           "name": self.name}, "active|")
        self.act("site_database_users", user_id, {"action": "create_user", "user_id": user_id,
                                                  "username": self.user, "password": password},
                 "active|")
        self.act("site_database_grants", grant_id, {"action": "assign_user", "grant_id": grant_id,
                                                    "database": self.name, "username": self.user,
                                                    "privileges": ["select", "create"]}, "active|")
        rc, out = mariadb(f"CREATE TABLE `{self.name}`.t (i INT); SELECT 'in'", self.user, password)
        self.assertEqual((rc, out), (0, "in"))

        # A refused name: failure status, audit row, the server untouched.
        self.act("site_databases", db_id, {"action": "delete_database", "database_id": db_id,
                                           "name": "mysql"},
                 "delete_failed|reserved MySQL name: mysql")

        self.act("site_database_users", user_id, {"action": "delete_user", "user_id": user_id,
                                                  "username": self.user}, "deleted|")
        self.assertEqual(psql(self.url, f"SELECT status FROM site_database_grants WHERE id = "
                                        f"'{grant_id}'"), "deleted")
        self.act("site_databases", db_id, {"action": "delete_database", "database_id": db_id,
                                           "name": self.name},
                 "deleted|reserved MySQL name: mysql")  # an older error stays
        self.assertEqual(mariadb(f"SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                 f"SCHEMA_NAME = '{self.name}'"), (0, "0"))
        self.assertEqual(mariadb(f"SELECT COUNT(*) FROM mysql.user WHERE User = '{self.user}'"),
                         (0, "0"))

        audit = psql(self.url, "SELECT action || ' ' || status FROM site_database_audit_logs "
                               "ORDER BY created_at, id").splitlines()
        self.assertEqual(audit, ["create_database success", "create_user success",
                                 "assign_user success", "delete_database failed",
                                 "delete_user success", "delete_database success"])
        self.assertNotIn(password, self.daemon.stderr())
        self.assertNotIn(password, psql(self.url, "SELECT coalesce(string_agg(error_message, ' '), "
                                                  "'') FROM site_database_audit_logs"))
