"""Sites end to end: "site.config.requested" and "site.deletion.requested"
events through Redis into the built agent, on the sandbox's real nginx
(scripts/nginx-sandbox.sh) with real accounts; rows, files, owners, what
nginx serves and the trash are read back from outside."""

import hashlib
import json
import os
import pwd
import re
import shutil
import subprocess
import time
import uuid

from agent_test import Daemon, daemon_config
from harness import E2ETestCase, REDIS_PORT, migrated_database, psql, redis_cli, wait_for, write_config

SRC = os.environ.get("TARNHOLD_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
NGINX_HELPER = os.path.join(SRC, "scripts", "nginx-sandbox.sh")
CONF_DIR = "/etc/tarnhold-nginx"
SITES_DIR = CONF_DIR + "/sites-enabled"
TRASH = "/var/lib/tarnhold/trash"
SITE_LOGS = "/var/log/tarnhold-nginx/sites"
USER = "siteowner"

TLS_TEMPLATE = """server {
    listen 80;
    server_name {{ .Domain }};
    root {{ .RootPath }};
    access_log {{ .AccessLog }};
    error_log {{ .ErrorLog }};
{{ if .SSLEnabled }}    listen 443 ssl;
    ssl_certificate {{ .SSLFullChainPath }};
    ssl_certificate_key {{ .SSLKeyPath }};
{{ end }}}
"""


def nginx(cmd):
    return subprocess.run([NGINX_HELPER, cmd], capture_output=True, text=True)


def curl(host):
    res = subprocess.run(["curl", "-s", "-m", "5", "-H", f"Host: {host}", "http://127.0.0.1/"],
                         capture_output=True, text=True)
    return res.stdout


def mode(path):
    return oct(os.lstat(path).st_mode & 0o7777)


def owner(path):
    return pwd.getpwuid(os.lstat(path).st_uid).pw_name


class SitesCase(E2ETestCase):
    """The agent, real nginx and one account; helpers to add and configure sites."""
    url = None

    def setUp(self):
        super().setUp()
        if not REDIS_PORT:
            self.skipTest("needs TARNHOLD_TEST_REDIS_PORT")
        if os.environ.get("TARNHOLD_SANDBOX") != "1":
            self.skipTest("runs inside scripts/sandbox.sh")
        redis_cli("FLUSHALL")
        if SitesCase.url is None:
            SitesCase.url = migrated_database()
        subprocess.run(["useradd", "-m", USER], capture_output=True)
        self.node = str(uuid.uuid4())
        psql(self.url, "TRUNCATE nginx_managed_sites, sites, templates, nginx_runtimes, server_nodes, "
                       "user_account CASCADE; "
                       "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
                       f"VALUES ('{self.node}', 'sandbox', '127.0.0.1', true)")
        self.owner_id = psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                       f"VALUES ('{USER}', 'x', 'free') RETURNING id").splitlines()[0]
        nginx("stop")
        for d in (CONF_DIR, TRASH, "/srv/www", "/opt/tarnhold/templates", SITE_LOGS):
            shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(nginx("setup").returncode, 0)
        # Sites listen on *:80, so the default server must too.
        conf = CONF_DIR + "/nginx.conf"
        with open(conf) as f:
            text = f.read().replace("listen 127.0.0.1:80 default_server", "listen 80 default_server")
        with open(conf, "w") as f:
            f.write(text)
        self.assertEqual(nginx("start").returncode, 0, nginx("start").stderr)
        self.addCleanup(lambda: nginx("stop"))
        self.daemon = None

    def start_agent(self, **env):
        keys, text = daemon_config(self.url, NODE_ID=self.node, **env)
        write_config(text)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.assertTrue(self.daemon.wait_log("[TrashCleanup] worker started", 30), self.daemon.stderr())

    def add_site(self, domain, ssl=False, docroot=None, log_dir=None, owner_id=None, aliases=()):
        base = f"/srv/www/{domain}"
        docroot = docroot or base + "/public_html"
        log_dir = log_dir or base + "/logs"
        alias_list = ",".join(f"$${a}$$" for a in aliases)
        return psql(self.url, "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, ssl_enabled, "
                              f"aliases) VALUES ($${domain}$$, '{owner_id or self.owner_id}', 'static', "
                              f"$${docroot}$$, $${log_dir}$$, {str(ssl).lower()}, "
                              f"ARRAY[{alias_list}]::text[]) RETURNING id").splitlines()[0]

    def site(self, site_id, cols="config_status, coalesce(config_error, '')"):
        return psql(self.url, f"SELECT {cols} FROM sites WHERE id = '{site_id}'").split("|")

    def push(self, event_type, site_id):
        event = {"type": event_type, "id": str(uuid.uuid4()), "payload": {"site_id": site_id}}
        redis_cli("RPUSH", "event_queue:" + event_type, json.dumps(event))
        return event["id"]

    def wait_done(self, *event_ids):
        ok = wait_for(lambda: all(re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" + e,
                                            self.daemon.stderr()) for e in event_ids), 60)
        self.assertTrue(ok, self.daemon.stderr()[-4000:])

    def configure(self, *site_ids):
        self.wait_done(*[self.push("site.config.requested", s) for s in site_ids])

    def use_template(self, text):
        path = "/opt/tarnhold/templates/custom.tarnt"
        with open(path, "w") as f:
            f.write(text)
        psql(self.url, f"UPDATE templates SET template_path = '{path}' WHERE slug = 'default-nginx-vhost'")



class SitesTest(SitesCase):
    def test_configure_serves_the_site_and_deletion_moves_it_to_the_trash(self):
        self.start_agent()
        site_id = self.add_site("a.test")
        self.configure(site_id)

        status, error, stored_hash = self.site(site_id, "config_status, coalesce(config_error, ''), config_hash")
        self.assertEqual((status, error), ("applied", ""), self.daemon.stderr()[-3000:])
        vhost = SITES_DIR + "/a.test.conf"
        with open(vhost, "rb") as f:
            self.assertEqual(stored_hash, hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(mode(vhost), "0o644")
        page = curl("a.test")
        self.assertIn("Site ready", page)
        self.assertIn("<title>a.test | tarnhold</title>", page)
        self.assertEqual(mode("/srv/www/a.test/public_html/index.html"), "0o644")
        # nginx writes the logs into a root-owned directory; log_dir links to them.
        logs = "/var/log/tarnhold-nginx/sites/a.test"
        self.assertEqual(os.readlink("/srv/www/a.test/logs/access.log"), logs + "/access.log")
        self.assertEqual(os.readlink("/srv/www/a.test/logs/error.log"), logs + "/error.log")
        self.assertTrue(os.path.isfile(logs + "/access.log"))
        self.assertEqual((mode(logs), owner(logs), os.lstat(logs).st_gid),
                         ("0o751", "root", pwd.getpwnam(USER).pw_gid))
        # The account gets its site directory, never the directory of all sites.
        self.assertEqual(owner("/srv/www/a.test"), USER)
        self.assertEqual(owner("/srv/www/a.test/public_html/index.html"), USER)
        self.assertEqual(owner("/srv/www"), "root")
        self.assertIn(f"hash={stored_hash[:16]}", self.daemon.stderr())
        self.assertEqual(psql(self.url, "SELECT enabled, config_path FROM nginx_managed_sites"),
                         f"t|{vhost}")

        psql(self.url, f"UPDATE sites SET deleted_at = NOW() WHERE id = '{site_id}'")
        self.wait_done(self.push("site.deletion.requested", site_id))
        self.assertEqual(self.site(site_id), ["deleted", ""], self.daemon.stderr()[-3000:])
        self.assertFalse(os.path.exists(vhost))
        self.assertFalse(os.path.exists("/srv/www/a.test"))
        self.assertTrue(os.path.isdir("/srv/www"))
        self.assertEqual(curl("a.test").strip(), "tarnhold-nginx ok")
        tree, logs_entry = sorted(os.listdir(TRASH + "/sites"))
        self.assertRegex(tree, r"^a\.test-\d{8}-\d{6}$")
        # The root-owned logs go to the trash with the site.
        self.assertRegex(logs_entry, r"^a\.test-logs-\d{8}-\d{6}$")
        self.assertTrue(os.path.isfile(f"{TRASH}/sites/{logs_entry}/access.log"))
        self.assertFalse(os.path.exists(logs))
        self.assertTrue(os.path.isfile(f"{TRASH}/sites/{tree}/public_html/index.html"))
        self.assertLess(time.time() - os.lstat(f"{TRASH}/sites/{tree}").st_mtime, 120)
        [disabled] = os.listdir(TRASH + "/vhosts")
        self.assertRegex(disabled, r"^a\.test-\d{8}-\d{6}\.conf\.disabled$")
        self.assertEqual(mode(TRASH + "/sites"), "0o750")
        self.assertEqual(psql(self.url, "SELECT enabled FROM nginx_managed_sites"), "f")
        self.assertIn("[SiteDelete] cleanup queued for retention", self.daemon.stderr())

    def test_a_mixed_case_domain_is_served_and_removed_under_its_lower_case_name(self):
        self.start_agent()
        site_id = self.add_site("Mixed.Test", docroot="/srv/www/mixed/public_html",
                                log_dir="/srv/www/mixed/logs")
        self.configure(site_id)
        self.assertEqual(self.site(site_id), ["applied", ""], self.daemon.stderr()[-3000:])
        vhost = SITES_DIR + "/mixed.test.conf"
        self.assertTrue(os.path.isfile(vhost))
        self.assertIn("Site ready", curl("mixed.test"))

        psql(self.url, f"UPDATE sites SET deleted_at = NOW() WHERE id = '{site_id}'")
        self.wait_done(self.push("site.deletion.requested", site_id))
        self.assertEqual(self.site(site_id), ["deleted", ""], self.daemon.stderr()[-3000:])
        self.assertFalse(os.path.exists(vhost))
        self.assertFalse(os.path.exists("/var/log/tarnhold-nginx/sites/mixed.test"))
        self.assertEqual(curl("mixed.test").strip(), "tarnhold-nginx ok")
        self.assertEqual(psql(self.url, "SELECT enabled FROM nginx_managed_sites"), "f")

    def test_bad_input_fails_the_run_and_leaves_nothing_half_written(self):
        self.start_agent()
        hostile = self.add_site("h.test www.victim.test", docroot="/srv/www/h/public_html",
                                log_dir="/srv/www/h/logs")
        injected = self.add_site("i.test", docroot="/srv/www/i/html; add_header X 1")
        self.configure(hostile, injected)
        self.assertEqual(self.site(hostile),
                         ["failed", 'invalid domain "h.test www.victim.test": not a host name'])
        self.assertEqual(self.site(injected)[0], "failed")
        self.assertIn('invalid docroot "/srv/www/i/html; add_header X 1"', self.site(injected)[1])
        self.assertEqual(os.listdir("/srv/www") if os.path.exists("/srv/www") else [], [])

        # Unknown site, bad ids: nothing is written, the handler says why.
        unknown = str(uuid.uuid4())
        self.configure(unknown)
        self.assertIn("get site: site not found", self.daemon.stderr())
        for bad in (7, "", "not-a-uuid"):
            event = {"type": "site.config.requested", "id": str(uuid.uuid4()), "payload": {"site_id": bad}}
            redis_cli("RPUSH", "event_queue:site.config.requested", json.dumps(event))
            self.wait_done(event["id"])
        self.assertIn("missing site_id in event payload", self.daemon.stderr())
        self.assertIn("invalid site_id: invalid UUID length: 10", self.daemon.stderr())

    def test_a_broken_vhost_fails_alone_and_keeps_the_working_one(self):
        self.start_agent()
        self.assertTrue(wait_for(lambda: psql(self.url, "SELECT count(*) FROM templates") == "1", 10))
        self.use_template(TLS_TEMPLATE)
        good = [self.add_site(f"g{i}.test") for i in range(4)]
        broken = self.add_site("tls.test", ssl=True)
        self.configure(*good, broken)
        for s in good:
            self.assertEqual(self.site(s), ["applied", ""], self.daemon.stderr()[-3000:])
        status, error = self.site(broken)
        self.assertEqual(status, "failed")
        self.assertIn("/etc/tarnhold/ssl/tls.test/fullchain.pem", error)
        self.assertFalse(os.path.exists(SITES_DIR + "/tls.test.conf"))
        for i in range(4):
            self.assertIn("Site ready", curl(f"g{i}.test"))

        # A change that breaks a working site gives it its previous vhost back.
        with open(SITES_DIR + "/g0.test.conf") as f:
            before = f.read()
        psql(self.url, f"UPDATE sites SET ssl_enabled = true WHERE id = '{good[0]}'")
        self.configure(good[0])
        self.assertEqual(self.site(good[0])[0], "failed")
        with open(SITES_DIR + "/g0.test.conf") as f:
            self.assertEqual(f.read(), before)
        self.assertIn("Site ready", curl("g0.test"))

    def test_reconciler_redrives_a_lost_deletion_and_old_trash_is_purged_at_start(self):
        os.makedirs(TRASH + "/sites/old.test-20200101-000000/public_html")
        os.makedirs(TRASH + "/sites/recent.test-20200101-000000")
        eight_days = time.time() - 8 * 86400
        os.utime(TRASH + "/sites/old.test-20200101-000000", (eight_days, eight_days))
        os.symlink("/etc", TRASH + "/sites/link-to-etc")
        os.utime(TRASH + "/sites/link-to-etc", (eight_days, eight_days), follow_symlinks=False)
        site_id = self.add_site("lost.test")
        os.makedirs("/srv/www/lost.test/public_html")
        psql(self.url, f"UPDATE sites SET deleted_at = NOW(), config_status = 'delete_failed' "
                       f"WHERE id = '{site_id}'")

        self.start_agent(SITE_TRASH_RETENTION_DAYS="7")
        self.assertTrue(wait_for(lambda: self.site(site_id)[0] == "deleted", 30), self.daemon.stderr())
        self.assertFalse(os.path.exists("/srv/www/lost.test"))
        self.assertIn("[SiteDeleteReconciler] worker started", self.daemon.stderr())
        self.assertTrue(wait_for(lambda: not os.path.exists(TRASH + "/sites/old.test-20200101-000000"), 10))
        self.assertTrue(os.path.exists(TRASH + "/sites/recent.test-20200101-000000"))
        self.assertFalse(os.path.lexists(TRASH + "/sites/link-to-etc"))
        self.assertTrue(os.path.isfile("/etc/passwd"))
        self.assertIn("retention=168h0m0s interval=24h0m0s", self.daemon.stderr())
