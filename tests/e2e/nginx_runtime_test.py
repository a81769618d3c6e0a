"""The nginx runtime end to end: start-up detection into the runtime row and
the panel's "nginx.runtime.action" events, on the sandbox's real nginx driven
through the systemctl stand-in (scripts/nginx-sandbox.sh,
scripts/systemctl-standin.sh)."""

import json
import os
import re
import shutil
import subprocess
import uuid

from agent_test import Daemon, daemon_config
from harness import (E2ETestCase, REDIS_PORT, migrated_database, psql, redis_cli, wait_for,
                     write_config)

SRC = os.environ.get("TARNHOLD_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
NGINX_HELPER = os.path.join(SRC, "scripts", "nginx-sandbox.sh")
SYSTEMCTL_LOG = "/run/tarnhold-systemctl.log"
CONF_DIR = "/etc/tarnhold-nginx"
QUEUE = "event_queue:nginx.runtime.action"


def nginx(cmd):
    return subprocess.run([NGINX_HELPER, cmd], capture_output=True, text=True)


def master_pid():
    res = nginx("pid")
    return int(res.stdout) if res.returncode == 0 and res.stdout.strip() else 0


def curl():
    res = subprocess.run(["curl", "-s", "-m", "5", "http://127.0.0.1/"], capture_output=True,
                         text=True)
    return res.stdout.strip()


def systemctl_calls():
    try:
        with open(SYSTEMCTL_LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class NginxRuntimeTest(E2ETestCase):
    url = None  # one migrated database for the class; each test empties its tables

    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        if not shutil.which("nginx", path="/usr/sbin"):
            self.skipTest("needs /usr/sbin/nginx")
        redis_cli("FLUSHALL")
        if NginxRuntimeTest.url is None:
            NginxRuntimeTest.url = migrated_database()
        self.node = str(uuid.uuid4())
        psql(self.url, "TRUNCATE nginx_runtimes, server_nodes CASCADE; "
                       "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
                       f"VALUES ('{self.node}', 'sandbox', '127.0.0.1', true)")
        nginx("stop")
        shutil.rmtree(CONF_DIR, ignore_errors=True)
        self.assertEqual(nginx("setup").returncode, 0)
        if os.path.exists(SYSTEMCTL_LOG):
            os.remove(SYSTEMCTL_LOG)
        self.addCleanup(lambda: nginx("stop"))
        self.daemon = None

    def start_agent(self):
        keys, text = daemon_config(self.url, NODE_ID=self.node)
        write_config(text)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        # Start-up ends its nginx part with the status line, or with the
        # uninstalled record when there is no nginx.
        self.assertTrue(wait_for(lambda: any(t in self.daemon.stderr() for t in (
            "[Nginx] Status:", "[Nginx] Creating uninstalled", "[Nginx] runtime initialization")),
            30), self.daemon.stderr())
        return self.daemon

    def runtime(self, cols):
        return psql(self.url, f"SELECT {cols} FROM nginx_runtimes")

    def events(self, cols="action_type, status, config_test_passed, coalesce(error_output, '')"):
        out = psql(self.url, f"SELECT {cols} FROM nginx_reload_events ORDER BY created_at, id")
        return [line.split("|") for line in out.splitlines()] if out else []

    def push(self, payload):
        event = {"type": "nginx.runtime.action", "id": str(uuid.uuid4()), "payload": payload}
        redis_cli("RPUSH", QUEUE, json.dumps(event))
        return event["id"]

    def act(self, payload, table="nginx_reload_events"):
        """Pushes one action and waits for its handler to finish."""
        before = self.daemon.stderr().count("[HANDLER] ")
        event_id = self.push(payload)
        done = wait_for(lambda: re.search(
            r"\[HANDLER\] (success|failed) \| handler=NginxOperationsHandler \| event=" + event_id +
            r"[^\n]*", self.daemon.stderr()), 60)
        self.assertTrue(done, self.daemon.stderr()[-3000:])
        self.assertGreater(self.daemon.stderr().count("[HANDLER] "), before)
        return done.group(0)

    def test_start_up_with_nginx_stopped_records_the_host(self):
        self.start_agent()
        row = self.runtime(
            "node_id, is_installed, status, nginx_binary_path, nginx_config_path, nginx_pid_path, "
            "nginx_service_name, supports_http2, supports_stream, supports_mail, "
            "last_validation_status, coalesce(master_pid, 0), length(binary_hash), "
            "management_mode, install_source").split("|")
        self.assertEqual(row, [self.node, "t", "stopped", "/usr/sbin/nginx", CONF_DIR,
                               "/run/tarnhold-nginx.pid", "tarnhold-nginx", "t", "t", "t", "valid",
                               "0", "32", "full", "discovered"])
        self.assertIn("[Nginx] Detected nginx at: /usr/sbin/nginx", self.daemon.stderr())

        # A restart of the agent keeps the row, its panel columns and the last action.
        psql(self.url, "UPDATE nginx_runtimes SET tags = '{\"env\": \"prod\"}', "
                       "last_reload_status = 'failed'")
        row_id = self.runtime("id")
        self.daemon.stop()
        self.assertEqual(nginx("start").returncode, 0)
        self.start_agent()
        self.assertEqual(self.runtime("id"), row_id)
        self.assertEqual(self.runtime("status || ' ' || master_pid || ' ' || worker_count || ' ' || "
                                      "(tags->>'env') || ' ' || last_reload_status"),
                         f"running {master_pid()} 2 prod failed")

    def test_actions_on_real_nginx(self):
        self.assertEqual(nginx("start").returncode, 0)
        self.start_agent()
        old_master = master_pid()

        self.act({"action": "validate", "triggered_by": "alice"})
        self.act({"action": "reload"})
        self.act({"action": "restart", "triggered_by": "bob"})
        self.assertEqual(curl(), "tarnhold-nginx ok")
        new_master = master_pid()
        self.assertNotEqual(new_master, old_master)
        self.assertEqual(self.events("action_type, status, config_test_passed, triggered_by, "
                                     "validation_output LIKE '%test is successful%'"),
                         [["validate", "success", "t", "alice", "t"],
                          ["reload", "success", "t", "panel", "t"],
                          ["restart", "success", "t", "bob", "t"]])
        self.assertEqual(systemctl_calls()[-2:], ["reload tarnhold-nginx",
                                                  "restart tarnhold-nginx"])
        self.assertEqual(self.runtime("status || ' ' || master_pid || ' ' || worker_count || ' ' || "
                                      "last_reload_status || ' ' || last_validation_status || ' ' "
                                      "|| (last_validation_error IS NULL)"),
                         f"running {new_master} 2 success valid true")

        # A broken include: the test fails, systemctl is not called, nginx keeps serving.
        with open(os.path.join(CONF_DIR, "conf.d", "broken.conf"), "w") as f:
            f.write("this_is_not_a_directive on;\n")
        calls = len(systemctl_calls())
        self.act({"action": "reload"})
        self.act({"action": "restart"})
        self.assertEqual(len(systemctl_calls()), calls)
        self.assertEqual(master_pid(), new_master)
        self.assertEqual(curl(), "tarnhold-nginx ok")
        failed = self.events()[-2:]
        for (action, status, passed, error), want in zip(failed, ["reload", "restart"]):
            self.assertEqual((action, status, passed), (want, "failed", "f"))
            self.assertIn('unknown directive "this_is_not_a_directive"', error)
        self.assertEqual(self.runtime("last_reload_status || ' ' || last_validation_status"),
                         "failed invalid")
        self.assertIn("[emerg]", self.runtime("last_validation_error"))

        # A passing validation does not turn the failed reload into a success.
        os.remove(os.path.join(CONF_DIR, "conf.d", "broken.conf"))
        self.act({"action": "validate"})
        self.assertEqual(self.runtime("last_reload_status || ' ' || last_validation_status || ' ' "
                                      "|| (last_validation_error IS NULL)"),
                         "failed valid true")

        # The configuration copy.
        self.act({"action": "backup", "triggered_by": "carol"})
        name, path, count, size, kind, by = psql(
            self.url, "SELECT backup_name, backup_path, file_count, total_size_bytes, backup_type, "
                      "created_by FROM nginx_config_backups").split("|")
        self.assertTrue(path.startswith("/var/backups/tarnhold-nginx/nginx-config-"))
        self.assertEqual(os.path.basename(path), name)
        self.assertEqual((count, kind, by), ("2", "manual", "carol"))
        self.assertEqual(int(size), sum(os.path.getsize(os.path.join(CONF_DIR, n))
                                        for n in ("nginx.conf", "mime.types")))
        self.assertTrue(os.path.isfile(os.path.join(path, "nginx.conf")))

    def test_failures_and_bad_input(self):
        self.assertEqual(nginx("start").returncode, 0)
        self.start_agent()

        line = self.act({"triggered_by": "x"})
        self.assertIn("error=missing action in payload", line)
        line = self.act({"action": "Reload"})
        self.assertIn("error=nginx action Reload: unsupported action: Reload", line)
        self.assertEqual(self.events(), [])

        # systemd does not know the unit.
        psql(self.url, "UPDATE nginx_runtimes SET nginx_service_name = 'nosuch'")
        self.act({"action": "reload"})
        self.assertEqual(self.events()[-1], ["reload", "failed", "t",
                                             "Unit nosuch.service not found."])
        self.assertEqual(self.runtime("last_reload_error"), "Unit nosuch.service not found.")
        psql(self.url, "UPDATE nginx_runtimes SET nginx_service_name = 'tarnhold-nginx'")

        # Two restarts at once both succeed, one after the other.
        first, second = self.push({"action": "restart"}), self.push({"action": "restart"})
        self.assertTrue(wait_for(lambda: all(
            re.search(r"\[HANDLER\] success \| handler=NginxOperationsHandler \| event=" + e,
                      self.daemon.stderr()) for e in (first, second)), 60), self.daemon.stderr())
        self.assertEqual([e[:2] for e in self.events()[-2:]],
                         [["restart", "success"], ["restart", "success"]])
        self.assertEqual(curl(), "tarnhold-nginx ok")

        # A copy directory inside the configuration tree is refused up front.
        psql(self.url, f"UPDATE nginx_runtimes SET backup_path = '{CONF_DIR}/copies'")
        line = self.act({"action": "backup"})
        self.assertIn("error=nginx action backup: backup failed: Invalid backup directory", line)
        self.assertFalse(os.path.exists(os.path.join(CONF_DIR, "copies")))

        psql(self.url, "UPDATE nginx_runtimes SET is_installed = false")
        line = self.act({"action": "validate"})
        self.assertIn("error=nginx action validate: nginx runtime not installed", line)

    def test_hidden_nginx_turns_the_row_uninstalled(self):
        self.start_agent()
        row_id = self.runtime("id")
        self.daemon.stop()
        os.rename("/usr/sbin/nginx", "/usr/sbin/nginx.hidden")
        self.addCleanup(os.rename, "/usr/sbin/nginx.hidden", "/usr/sbin/nginx")
        self.start_agent()
        self.assertIn("[Nginx] Creating uninstalled nginx record", self.daemon.stderr())
        self.assertEqual(self.runtime("id || ' ' || is_installed || ' ' || status || ' ' || "
                                      "nginx_binary_path || ' ' || management_mode"),
                         f"{row_id} false unknown /usr/local/tarnhold-nginx/sbin/nginx unmanaged")
        line = self.act({"action": "reload"})
        self.assertIn("nginx runtime not installed", line)
