"""Certificates end to end: "ssl.issue" and "ssl.install" events through
Redis into the built agent, with real lego against the sandbox's local ACME
CA (scripts/acme-sandbox.sh, started by scripts/services.sh), the site's
vhost served by the sandbox's nginx, and a TLS server on 127.0.0.2 that
uses the managed files. Task, step and certificate rows, files, modes and
the certificate nginx serves are read back from outside."""

import json
import os
import re
import shutil
import subprocess
import uuid

from agent_test import Daemon, daemon_config
from harness import E2ETestCase, REDIS_PORT, migrated_database, psql, redis_cli, wait_for, write_config
from sites_test import CONF_DIR, USER, nginx

SSL_DIR = "/etc/tarnhold/ssl"
LEGO_DIR = "/etc/tarnhold/lego"
DOMAIN = "cert.test"
STAGES = ("validation", "issuance", "installation", "verification")


def openssl(*args, input=None):
    res = subprocess.run(["openssl", *args], capture_output=True, text=True, input=input)
    assert res.returncode == 0, res.stderr
    return res.stdout


def self_signed(dirpath, cn):
    os.makedirs(dirpath, exist_ok=True)
    key, crt = os.path.join(dirpath, "key.pem"), os.path.join(dirpath, "crt.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", crt, "-subj", "/CN=" + cn, "-days", "200")
    with open(crt) as c, open(key) as k:
        return c.read(), k.read()


def serial_of(pem):
    return openssl("x509", "-noout", "-serial", input=pem).strip().split("=")[1]


def served_serial(host):
    res = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.2:443", "-servername", host],
                         capture_output=True, text=True, input="", timeout=10)
    return serial_of(res.stdout)


def mode(path):
    return oct(os.lstat(path).st_mode & 0o7777)


def read(path):
    with open(path) as f:
        return f.read()


class CertsCase(E2ETestCase):
    """The sandbox's nginx with a TLS server on the managed files, a fresh
    schema and the site owner's account; the agent started on demand."""
    url = None

    def setUp(self):
        super().setUp()
        if not REDIS_PORT or os.environ.get("TARNHOLD_SANDBOX") != "1":
            self.skipTest("runs inside scripts/sandbox.sh with scripts/services.sh")
        if os.environ.get("TARNHOLD_TEST_ACME") != "1":
            self.skipTest("needs the local ACME CA (pebble, pebble-challtestsrv, lego)")
        redis_cli("FLUSHALL")
        if CertsCase.url is None:
            CertsCase.url = migrated_database()
        subprocess.run(["useradd", "-m", USER], capture_output=True)
        self.node = str(uuid.uuid4())
        psql(self.url, "TRUNCATE ssl_certificates, ssl_provisioning_task, nginx_managed_sites, sites, "
                       "templates, nginx_runtimes, server_nodes, user_account CASCADE; "
                       "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
                       f"VALUES ('{self.node}', 'sandbox', '127.0.0.1', true)")
        self.owner_id = psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                       f"VALUES ('{USER}', 'x', 'free') RETURNING id").splitlines()[0]
        with open("/etc/hosts") as f:
            hosts = f.read()
        if DOMAIN not in hosts:
            with open("/etc/hosts", "a") as f:
                f.write(f"127.0.0.1 {DOMAIN} other.test\n")
        nginx("stop")
        for d in (CONF_DIR, SSL_DIR, LEGO_DIR, "/srv/www"):
            shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(nginx("setup").returncode, 0)
        conf = CONF_DIR + "/nginx.conf"
        text = read(conf).replace("listen 127.0.0.1:80 default_server", "listen 80 default_server")
        with open(conf, "w") as f:
            f.write(text)
        # A TLS server that uses the managed files, with a placeholder until
        # the agent installs a certificate.
        self.placeholder, key = self_signed(SSL_DIR + "/" + DOMAIN, "placeholder")
        os.rename(SSL_DIR + f"/{DOMAIN}/crt.pem", SSL_DIR + f"/{DOMAIN}/fullchain.pem")
        os.rename(SSL_DIR + f"/{DOMAIN}/key.pem", SSL_DIR + f"/{DOMAIN}/privkey.pem")
        with open(CONF_DIR + "/conf.d/tls.conf", "w") as f:
            f.write(f"server {{\n    listen 127.0.0.2:443 ssl;\n    server_name {DOMAIN};\n"
                    f"    ssl_certificate {SSL_DIR}/{DOMAIN}/fullchain.pem;\n"
                    f"    ssl_certificate_key {SSL_DIR}/{DOMAIN}/privkey.pem;\n"
                    "    return 200 \"tls ok\\n\";\n}\n")
        started = nginx("start")
        self.assertEqual(started.returncode, 0, started.stderr)
        self.addCleanup(lambda: nginx("stop"))
        self.daemon = None

    def start_agent(self):
        _, text = daemon_config(self.url, NODE_ID=self.node, ACME_EMAIL="ops@panel.test")
        write_config(text)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.assertTrue(self.daemon.wait_log("[TrashCleanup] worker started", 30), self.daemon.stderr())

    def add_site(self, domain, aliases=()):
        arr = "{" + ",".join(aliases) + "}"
        return psql(self.url, "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, aliases) "
                              f"VALUES ('{domain}', '{self.owner_id}', 'static', "
                              f"'/srv/www/{domain}/public_html', '/srv/www/{domain}/logs', "
                              f"'{arr}') RETURNING id").splitlines()[0]

    def push(self, event_type, payload):
        event = {"type": event_type, "id": str(uuid.uuid4()), "payload": payload}
        redis_cli("RPUSH", "event_queue:" + event_type, json.dumps(event))
        ok = wait_for(lambda: re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" + event["id"],
                                        self.daemon.stderr()), 120)
        self.assertTrue(ok, self.daemon.stderr()[-4000:])

    def task(self, site_id):
        task = psql(self.url, "INSERT INTO ssl_provisioning_task (site_id) "
                              f"VALUES ('{site_id}') RETURNING id").splitlines()[0]
        for i, key in enumerate(STAGES):
            psql(self.url, "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) "
                           f"VALUES ('{task}', '{key}', '{key}', {i + 1})")
        return task

    def task_state(self, task):
        return psql(self.url, "SELECT status, progress, coalesce(error_message, '') "
                              f"FROM ssl_provisioning_task WHERE id = '{task}'").split("|")

    def steps(self, task):
        rows = psql(self.url, "SELECT step_key, status, progress, coalesce(output_log, ''), "
                              "coalesce(error_message, '') FROM ssl_provisioning_step "
                              f"WHERE task_id = '{task}' ORDER BY step_order").split("\n")
        return {r.split("|")[0]: r.split("|")[1:] for r in rows}


class CertsTest(CertsCase):
    def test_issue_then_upload(self):
        self.start_agent()
        self.assertTrue(wait_for(lambda: psql(self.url, "SELECT count(*) FROM templates") == "1", 10))
        # The default vhost answers for the site's domain only, so the alias
        # stays out of the HTTP-01 run here.
        site_id = self.add_site(DOMAIN)
        self.push("site.config.requested", {"site_id": site_id})
        self.assertEqual(served_serial(DOMAIN), serial_of(self.placeholder))

        # Issue through lego against the local CA.
        task = self.task(site_id)
        self.push("ssl.issue", {"site_id": site_id, "provisioning_task_id": task})
        err = self.daemon.stderr()
        self.assertEqual(self.task_state(task), ["completed", "100", ""], err[-4000:])
        steps = self.steps(task)
        for key in STAGES:
            self.assertEqual(steps[key][:2], ["completed", "100"], key)
        self.assertEqual(steps["validation"][2],
                         f"Resolved {DOMAIN} to [127.0.0.1] and prepared ACME webroot "
                         f"/srv/www/{DOMAIN}/public_html/.well-known/acme-challenge")
        self.assertEqual(steps["installation"][2], f"Installed certificate files in {SSL_DIR}/{DOMAIN}")
        self.assertEqual(steps["verification"][2], "Certificate installed and nginx reloaded")
        self.assertIn(f"[SSL] issuing cert for {DOMAIN} domains=[{DOMAIN}]", err)
        self.assertIn(f"[SSL] certificate issued and installed for {DOMAIN}", err)

        cert_dir = f"{SSL_DIR}/{DOMAIN}"
        issued = read(f"{LEGO_DIR}/{DOMAIN}/certificates/{DOMAIN}.crt")
        self.assertEqual(read(cert_dir + "/fullchain.pem"), issued)
        self.assertEqual(serial_of(read(cert_dir + "/cert.pem")), serial_of(issued))
        self.assertEqual(read(cert_dir + "/privkey.pem"), read(f"{LEGO_DIR}/{DOMAIN}/certificates/{DOMAIN}.key"))
        self.assertEqual([mode(cert_dir + "/" + f) for f in ("fullchain.pem", "cert.pem", "privkey.pem")],
                         ["0o644", "0o644", "0o600"])
        self.assertEqual(sorted(os.listdir(cert_dir)), ["cert.pem", "fullchain.pem", "privkey.pem"])
        self.assertEqual(served_serial(DOMAIN), serial_of(issued))
        not_after = openssl("x509", "-noout", "-enddate", "-dateopt", "iso_8601", input=issued)
        row = psql(self.url, "SELECT provider, source_type, domains, status, certificate_path, private_key_path, "
                             "auto_renew, to_char(expires_at, 'YYYY-MM-DD HH24:MI:SS'), site_id "
                             "FROM ssl_certificates").split("|")
        self.assertEqual(row[:8], ["letsencrypt", "letsencrypt", "{cert.test}", "active",
                                   cert_dir + "/fullchain.pem", cert_dir + "/privkey.pem", "t",
                                   not_after.split("=")[1].strip().rstrip("Z").strip()])
        self.assertEqual(row[8], site_id)
        # The account is kept for the host's next certificates.
        self.assertTrue(any(os.path.isdir(os.path.join(LEGO_DIR, "_accounts/accounts", h, "ops@panel.test"))
                            for h in os.listdir(LEGO_DIR + "/_accounts/accounts")))

        # Renewal: the restarted daemon's first pass renews the week-long
        # certificate, installs it, records it, and nginx serves it. A row
        # without an account and a half-filled row do not stop the pass.
        psql(self.url, "INSERT INTO ssl_certificates (provider, primary_domain, domains, status, "
                       "certificate_path, private_key_path, expires_at, auto_renew, source_type) VALUES "
                       "('letsencrypt', 'other.test', '{other.test}', 'active', '/x/fullchain.pem', "
                       "'/x/privkey.pem', now(), true, 'letsencrypt'), "
                       "('letsencrypt', 'half.test', '{half.test}', 'active', NULL, NULL, now(), true, "
                       "'letsencrypt')")
        before = psql(self.url, "SELECT expires_at FROM ssl_certificates WHERE primary_domain = 'cert.test'")
        self.daemon.stop()
        self.start_agent()
        self.assertTrue(self.daemon.wait_log(f"[SslRenewal] renew output for {DOMAIN}", 120),
                        self.daemon.stderr()[-4000:])
        # The pass ends with the reload; the rows come in the database's order.
        self.assertTrue(wait_for(lambda: "[SslRenewal] nginx reloaded" in self.daemon.stderr(), 30))
        err = self.daemon.stderr()
        self.assertIn("[SslRenewal] started interval=86400s", err)
        self.assertIn("[SslRenewal] renew failed for other.test: no ACME account registered in "
                      "/etc/tarnhold/lego/other.test output=", err)
        self.assertIn("[SslRenewal] skipping half.test", err)
        renewed = read(f"{LEGO_DIR}/{DOMAIN}/certificates/{DOMAIN}.crt")
        self.assertNotEqual(serial_of(renewed), serial_of(issued))
        self.assertEqual(read(cert_dir + "/fullchain.pem"), renewed)
        self.assertEqual(served_serial(DOMAIN), serial_of(renewed))
        self.assertEqual(mode(cert_dir + "/privkey.pem"), "0o600")
        row = psql(self.url, "SELECT expires_at <> $$" + before + "$$, renewal_error IS NULL, "
                             "last_renewal_attempt IS NOT NULL FROM ssl_certificates "
                             "WHERE primary_domain = 'cert.test'")
        self.assertEqual(row, "t|t|t")
        self.assertEqual(psql(self.url, "SELECT renewal_error FROM ssl_certificates "
                                        "WHERE primary_domain = 'other.test'"),
                         "no ACME account registered in /etc/tarnhold/lego/other.test")
        self.assertEqual(psql(self.url, "SELECT count(*) FROM ssl_certificates"), "3")
        issued = renewed

        # A mismatched upload is refused in validation and touches nothing.
        upload_crt, upload_key = self_signed("/tmp/upload-" + uuid.uuid4().hex, DOMAIN)
        _, stranger_key = self_signed("/tmp/upload-" + uuid.uuid4().hex, DOMAIN)
        task = self.task(site_id)
        self.push("ssl.install", {"site_id": site_id, "provisioning_task_id": task,
                                  "certificate": upload_crt, "private_key": stranger_key})
        self.assertEqual(self.task_state(task), ["failed", "5", "certificate and private key do not match"])
        self.assertEqual(self.steps(task)["validation"][:2], ["failed", "0"])
        self.assertEqual(self.steps(task)["installation"][0], "pending")
        self.assertEqual(read(cert_dir + "/fullchain.pem"), issued)
        self.assertEqual(psql(self.url, "SELECT count(*) FROM ssl_certificates"), "3")

        # A good upload replaces it, is served, and stops renewal of the issued one.
        task = self.task(site_id)
        self.push("ssl.issue", {"site_id": site_id, "provisioning_task_id": task,
                                "certificate": upload_crt, "private_key": upload_key})
        self.assertEqual(self.task_state(task), ["completed", "100", ""], self.daemon.stderr()[-3000:])
        self.assertEqual(self.steps(task)["validation"][2], "Certificate payload validated")
        self.assertEqual(served_serial(DOMAIN), serial_of(upload_crt))
        self.assertEqual(read(cert_dir + "/privkey.pem"), upload_key)
        self.assertEqual(mode(cert_dir + "/privkey.pem"), "0o600")
        self.assertEqual(psql(self.url, "SELECT provider, auto_renew, domains FROM ssl_certificates "
                                        f"WHERE primary_domain = '{DOMAIN}' ORDER BY created_at"),
                         "letsencrypt|f|{cert.test}\ncustom_upload|f|{cert.test}")
        self.assertIn(f"[SSL] uploaded certificate installed for {DOMAIN}", self.daemon.stderr())

    def test_bad_requests_fail_at_their_stage_and_touch_nothing(self):
        self.start_agent()
        site_id = self.add_site(DOMAIN)
        other_id = self.add_site("other.test")
        before = sorted(os.listdir(SSL_DIR))
        crt, key = self_signed("/tmp/upload-" + uuid.uuid4().hex, DOMAIN)
        cases = [
            ({"site_id": "not-a-uuid"}, ["failed", "0", "invalid site_id: invalid UUID length: 10"], None),
            ({"site_id": site_id, "domains": ["../x"]}, ["failed", "0",
                                                         'invalid primary_domain "../x": not a single path element'], None),
            ({"site_id": site_id, "certificate": "garbage", "private_key": key},
             ["failed", "5", None], "invalid certificate: "),
            ({"site_id": site_id, "certificate": crt}, ["failed", "5", "missing private_key in payload"], None),
            ({"site_id": site_id, "certificate": crt, "private_key": key, "primary_domain": "other.test"},
             ["failed", "5", "primary_domain other.test belongs to another site"], None),
            ({"site_id": other_id, "domains": "nx.invalid"}, ["failed", "5", None], "dns lookup failed for nx.invalid: "),
        ]
        for payload, want, prefix in cases:
            task = self.task(site_id)
            payload["provisioning_task_id"] = task
            self.push("ssl.issue", payload)
            state = self.task_state(task)
            if prefix:
                self.assertTrue(state[2].startswith(prefix), state)
                state[2] = None
            self.assertEqual(state, want, payload)
            self.assertEqual({s[0] for k, s in self.steps(task).items() if k != "validation"}, {"pending"})
        self.assertEqual(sorted(os.listdir(SSL_DIR)), before)
        self.assertEqual(psql(self.url, "SELECT count(*) FROM ssl_certificates"), "0")
