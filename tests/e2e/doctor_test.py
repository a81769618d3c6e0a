"""`tarnhold-agent doctor` on a healthy sandbox, then with one fault planted
at a time: each fault gives its own FAIL line and exit status 1."""

import json
import os
import re
import shutil
import uuid

from agent_test import daemon_config
from harness import (REDIS_PORT, E2ETestCase, fresh_database, migrated_database,
                     redis_cli, run, write_config)

SRC_DIR = os.environ.get("TARNHOLD_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
MYSQL_CONFIG = os.environ.get("TARNHOLD_TEST_MYSQL_CONFIG", "")
MYSQL_ROOT_PASSWORD = os.environ.get("TARNHOLD_TEST_MYSQL_ROOT_PASSWORD", "")
SECRETS = "/etc/tarnhold/db/secrets/mysql.json"

# The directories the package makes, with their modes.
STATE_DIRS = {
    "/etc/tarnhold": 0o750, "/etc/tarnhold/db": 0o750, "/etc/tarnhold/db/secrets": 0o700,
    "/etc/tarnhold/ssl": 0o700, "/var/lib/tarnhold": 0o711, "/var/lib/tarnhold/trash": 0o700,
    "/var/lib/tarnhold/backups": 0o700, "/var/lib/tarnhold/tmp": 0o700,
    "/var/lib/tarnhold/tmp/uploads": 0o700, "/opt/tarnhold/templates": 0o755,
    "/etc/tarnhold-nginx/conf.d": 0o755, "/etc/tarnhold-nginx/sites-enabled": 0o755,
    "/var/log/tarnhold-nginx/sites": 0o755, "/var/backups/tarnhold-nginx": 0o700,
    "/var/lib/tarnhold-nginx/temp": 0o755,
}
NGINX_CONF = "/etc/tarnhold-nginx/nginx.conf"


class DoctorTest(E2ETestCase):
    url = None
    # One database, one local node registered in it.
    node_id = str(uuid.uuid4())

    def setUp(self):
        super().setUp()
        if not REDIS_PORT or not shutil.which("nginx") or not shutil.which("lego"):
            self.skipTest("needs Redis, nginx and lego")
        redis_cli("FLUSHALL")
        if DoctorTest.url is None:
            DoctorTest.url = migrated_database()
        self.keys, text = daemon_config(DoctorTest.url, NODE_ID=self.node_id,
                                        MYSQL_CONFIG_PATH=SECRETS)
        for d, mode in STATE_DIRS.items():
            os.makedirs(d, exist_ok=True)
            os.chmod(d, mode)
        shutil.copy(os.path.join(SRC_DIR, "packaging", "nginx", "nginx.conf"), NGINX_CONF)
        if MYSQL_CONFIG:
            with open(MYSQL_CONFIG) as f:
                creds = json.load(f)
            # The root login as the administrative one: nothing to create.
            creds.update(admin_user="root", admin_password=MYSQL_ROOT_PASSWORD, bootstrap_root=False)
            self.write_secret(creds)
        elif os.path.exists(SECRETS):
            os.remove(SECRETS)
        write_config(text)
        os.chmod("/etc/tarnhold/config.conf", 0o600)
        res = run(["server", "register"])
        self.assertEqual(res.returncode, 0, res.stderr)

    def write_secret(self, creds):
        with open(SECRETS, "w") as f:
            json.dump(creds, f)
        os.chmod(SECRETS, 0o600)

    def doctor(self):
        res = run(["doctor"], timeout=60)
        for secret in (self.keys["AGENT_TOKEN"], MYSQL_ROOT_PASSWORD or None):
            if secret:
                self.assertNotIn(secret, res.stdout + res.stderr)
        return res

    def test_healthy_host_is_all_ok(self):
        res = self.doctor()
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertEqual(res.stderr, "")
        names = [re.match(r"(ok|warn|FAIL) +([^:]+)", l).group(2) for l in res.stdout.splitlines()]
        self.assertEqual(names, ["config file", "required keys", "postgresql", "server node",
                                 "clock", "redis", "mariadb", "nginx", "lego",
                                 "state directories"], res.stdout)
        for line in res.stdout.splitlines():
            self.assertTrue(line.startswith("ok   "), res.stdout)
        self.assertIn("options before the command", res.stdout)

    def test_each_fault_gives_its_fail_line(self):
        def unmigrated():
            _, text = daemon_config(fresh_database(), NODE_ID=self.node_id, MYSQL_CONFIG_PATH=SECRETS)
            write_config(text)

        def without_token():
            _, text = daemon_config(DoctorTest.url, NODE_ID=self.node_id, AGENT_TOKEN=None)
            write_config(text)

        def other_node():
            _, text = daemon_config(DoctorTest.url, NODE_ID=str(uuid.uuid4()),
                                    MYSQL_CONFIG_PATH=SECRETS)
            write_config(text)

        def no_include():
            with open(NGINX_CONF) as f:
                conf = f.read()
            with open(NGINX_CONF, "w") as f:
                f.write(conf.replace("include /etc/tarnhold-nginx/sites-enabled/*.conf;", ""))

        def broken_nginx():
            with open("/etc/tarnhold-nginx/conf.d/broken.conf", "w") as f:
                f.write("server { listen 80; bogus_directive on; }\n")
            self.addCleanup(os.remove, "/etc/tarnhold-nginx/conf.d/broken.conf")

        def wrong_mysql_password():
            with open(SECRETS) as f:
                creds = json.load(f)
            creds["admin_password"] = "wrong-" + uuid.uuid4().hex
            self.wrong = creds["admin_password"]
            self.write_secret(creds)

        secret = "pw-" + uuid.uuid4().hex

        def services_with_passwords():
            _, text = daemon_config(f"postgresql://agent:{secret}@127.0.0.1:1/x", NODE_ID=self.node_id,
                                    REDIS_PASSWORD=secret, MYSQL_CONFIG_PATH=SECRETS)
            write_config(text)

        def move_trash_aside():
            # Other suites may have left entries in the trash: it is moved
            # aside, not removed, and put back once the test ends.
            trash = "/var/lib/tarnhold/trash"
            os.rename(trash, trash + ".doctor-aside")

            def put_back():
                shutil.rmtree(trash, ignore_errors=True)
                os.rename(trash + ".doctor-aside", trash)
            self.addCleanup(put_back)

        cases = [
            ("unreachable servers with passwords", services_with_passwords,
             r"^FAIL postgresql: postgresql://agent:\*\*\*\*@127.0.0.1:1/x unreachable: .*\n"
             r"(.*\n)*FAIL redis: 127.0.0.1:\d+ unreachable: "),
            ("world-readable config", lambda: os.chmod("/etc/tarnhold/config.conf", 0o644),
             r"^FAIL config file: /etc/tarnhold/config.conf has mode 0644, readable by every account"),
            ("missing key", without_token, r"^FAIL required keys: missing AGENT_TOKEN$"),
            ("unmigrated database", unmigrated,
             r"^FAIL postgresql: postgresql://postgres@\S*: \d+ pending migrations \(first \S+\); "
             r"run tarnhold-agent migration$"),
            ("node not registered", other_node,
             r"^FAIL server node: no server_nodes row for NODE_ID [0-9a-f-]{36}; run tarnhold-agent server register$"),
            ("queue of the wrong type", lambda: redis_cli("SET", "event_queue:ssl.issue", "x"),
             r"^FAIL redis: event_queue:ssl.issue holds a string, not a list$"),
            ("processing list of the wrong type",
             lambda: redis_cli("HSET", "event_queue:processing:n1", "a", "b"),
             r"^FAIL redis: event_queue:processing:n1 holds a hash, not a list$"),
            ("missing state directory", move_trash_aside,
             r"^FAIL state directory: /var/lib/tarnhold/trash: No such file or directory$"),
            ("state directory too open", lambda: os.chmod("/var/lib/tarnhold/backups", 0o755),
             r"^FAIL state directory: /var/lib/tarnhold/backups has mode 0755, wider than 0700$"),
            ("managed include missing", no_include,
             r'^FAIL nginx: /etc/tarnhold-nginx/nginx.conf lacks "include /etc/tarnhold-nginx/sites-enabled/\*.conf;"$'),
            ("base configuration fails nginx -t", broken_nginx,
             r'^FAIL nginx: \S+ -t -c /etc/tarnhold-nginx/nginx.conf: .*unknown directive "bogus_directive"'),
        ]
        if MYSQL_CONFIG:
            cases.append(("wrong MariaDB password", wrong_mysql_password, r"^FAIL mariadb: admin login: "))
        for name, plant, want in cases:
            with self.subTest(name):
                self.setUp()
                plant()
                res = self.doctor()
                self.assertEqual(res.returncode, 1, res.stdout)
                self.assertRegex(res.stdout, re.compile(want, re.M))
                self.assertRegex(res.stderr, r"^Error: \d+ checks? failed\n$")
                self.assertNotIn(secret, res.stdout + res.stderr)
                if name == "wrong MariaDB password":
                    self.assertNotIn(self.wrong, res.stdout + res.stderr)
                redis_cli("FLUSHALL")


if __name__ == "__main__":
    import unittest
    unittest.main()
