"""Site removal against a hostile site owner: the daemon, on the sandbox's
real nginx, deletes sites whose trees their owner has rigged. Every way out of
the site's own tree is refused with a clear error, and the watched trees (/etc,
another tenant's site and home) keep their owners, modes, link targets and
contents. Control rows run the same flow on sites nobody attacked."""

import hashlib
import json
import os
import pwd
import re
import resource
import stat
import subprocess
import tempfile
import uuid

import sites_test
from agent_test import daemon_config
from harness import (BIN, QueueCase, child_env, psql, redis_cli,
                     wait_for, write_config)

TRASH = sites_test.TRASH
SITES_DIR = sites_test.SITES_DIR
ATTACKER = "mallory"
VICTIM = "victim"


def as_user(user, script):
    """Runs a shell script as the account, as the site owner would."""
    res = subprocess.run(["runuser", "-u", user, "--", "sh", "-ec", script], capture_output=True,
                         text=True)
    if res.returncode != 0:
        raise AssertionError(f"as {user}: {script}: {res.stderr}")


def snapshot(root, skip=()):
    """Type and mode, owner, link target and content hash of everything below root."""
    state = {}
    if not os.path.lexists(root):
        return state
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for path in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            st = os.lstat(path)
            entry = (st.st_mode, st.st_uid, st.st_gid)
            if stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(path),)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(),)
            state[path] = entry
    return state


def chown_to(path, user):
    pw = pwd.getpwnam(user)
    os.chown(path, pw.pw_uid, pw.pw_gid)


def trash_entries(domain):
    scope = TRASH + "/sites"
    names = os.listdir(scope) if os.path.isdir(scope) else []
    # The site's nginx logs go to the trash beside its tree.
    return [n for n in names if n.startswith(domain + "-") and not n.startswith(domain + "-logs-")]


class LimitedDaemon:
    """The agent with a small descriptor limit, as a unit could set it: a walk
    that held one descriptor per level would run out on a deep tree."""

    def __init__(self, nofile):
        self.err = tempfile.NamedTemporaryFile("w+", prefix="agent-err-")
        limit = (nofile, nofile)
        self.proc = subprocess.Popen(
            [BIN, "agent"], stdout=subprocess.DEVNULL, stderr=self.err, env=child_env(),
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit))

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class IsolationDeleteTest(QueueCase):
    url = None

    def setUp(self):
        super().setUp()
        for user in (ATTACKER, VICTIM):
            subprocess.run(["useradd", "-m", user], capture_output=True)
        self.node = str(uuid.uuid4())
        psql(self.url, "TRUNCATE nginx_managed_sites, sites, templates, nginx_runtimes, server_nodes, "
                       "user_account CASCADE; "
                       "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
                       f"VALUES ('{self.node}', 'sandbox', '127.0.0.1', true)")
        self.owners = {}
        for user in (ATTACKER, VICTIM):
            self.owners[user] = psql(
                self.url, "INSERT INTO user_account (username, password_hash, plan) "
                          f"VALUES ('{user}', 'x', 'free') RETURNING id").splitlines()[0]
        sites_test.nginx("stop")
        # rm copes with the very deep trees some rows leave behind.
        subprocess.run(["rm", "-rf", sites_test.CONF_DIR, TRASH, "/srv/www", "/opt/tarnhold/templates",
                        f"/home/{ATTACKER}", f"/home/{VICTIM}"], check=True)
        for user in (ATTACKER, VICTIM):
            os.makedirs(f"/home/{user}", mode=0o750)
            chown_to(f"/home/{user}", user)
        self.assertEqual(sites_test.nginx("setup").returncode, 0)
        conf = sites_test.CONF_DIR + "/nginx.conf"
        with open(conf) as f:
            text = f.read().replace("listen 127.0.0.1:80 default_server", "listen 80 default_server")
        with open(conf, "w") as f:
            f.write(text)
        started = sites_test.nginx("start")
        self.assertEqual(started.returncode, 0, started.stderr)
        self.addCleanup(lambda: sites_test.nginx("stop"))

    def start_agent(self, nofile=4096):
        _, text = daemon_config(self.url, NODE_ID=self.node)
        write_config(text)
        self.daemon = LimitedDaemon(nofile)
        self.addCleanup(self.daemon.close)
        self.assertTrue(wait_for(lambda: "[SiteDeleteReconciler] worker started" in self.daemon.stderr(),
                                 30), self.daemon.stderr())

    def add_site(self, domain, owner=ATTACKER, docroot=None, log_dir=None):
        docroot = docroot or f"/srv/www/{domain}/public_html"
        log_dir = log_dir or f"/srv/www/{domain}/logs"
        return psql(self.url, "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
                              f"VALUES ($${domain}$$, '{self.owners[owner]}', 'static', "
                              f"$${docroot}$$, $${log_dir}$$) RETURNING id").splitlines()[0]

    def site(self, site_id):
        return psql(self.url, "SELECT config_status, coalesce(config_error, '') FROM sites "
                              f"WHERE id = '{site_id}'").split("|", 1)

    def push(self, event_type, site_id):
        event = {"type": event_type, "id": str(uuid.uuid4()), "payload": {"site_id": site_id}}
        redis_cli("RPUSH", "event_queue:" + event_type, json.dumps(event))
        return event["id"]

    def wait_done(self, *event_ids, timeout=60):
        ok = wait_for(lambda: all(re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" + e,
                                            self.daemon.stderr()) for e in event_ids), timeout)
        self.assertTrue(ok, self.daemon.stderr()[-4000:])

    def configure(self, *site_ids):
        self.wait_done(*[self.push("site.config.requested", s) for s in site_ids])
        for s in site_ids:
            self.assertEqual(self.site(s), ["applied", ""], self.daemon.stderr()[-3000:])

    def delete(self, site_id):
        psql(self.url, f"UPDATE sites SET deleted_at = NOW() WHERE id = '{site_id}'")
        self.wait_done(self.push("site.deletion.requested", site_id))
        return self.site(site_id)

    def watched(self):
        return {
            "/etc": snapshot("/etc", skip={sites_test.CONF_DIR}),
            "/srv/www/v.test": snapshot("/srv/www/v.test"),
            "/home/" + VICTIM: snapshot("/home/" + VICTIM),
        }

    def assert_unchanged(self, before):
        after = self.watched()
        for root, state in before.items():
            changed = sorted(p for p in set(state) | set(after[root]) if state.get(p) != after[root].get(p))
            self.assertEqual(changed, [], f"{root} changed")

    def test_links_out_of_the_site_tree_are_refused_and_the_host_is_unchanged(self):
        self.start_agent()
        victim = self.add_site("v.test", owner=VICTIM)
        swapped = {d: self.add_site(d) for d in ("etc-link.test", "tenant-link.test", "ok.test")}
        self.configure(victim, *swapped.values())
        # The account is handed its site directory, so it can swap what lies in it.
        self.assertEqual(pwd.getpwuid(os.lstat("/srv/www/etc-link.test").st_uid).pw_name, ATTACKER)
        as_user(VICTIM, f"mkdir -p /home/{VICTIM}/site/public_html && "
                        f"echo mine > /home/{VICTIM}/site/public_html/index.html")
        home = pwd.getpwnam(ATTACKER).pw_dir

        # Each row: the site, how its owner rigs it, and the path the refusal names.
        rows = [
            ("etc-link.test", swapped["etc-link.test"],
             "mv /srv/www/etc-link.test/public_html /srv/www/etc-link.test/old && "
             "ln -s /etc /srv/www/etc-link.test/public_html",
             "/srv/www/etc-link.test/public_html"),
            ("tenant-link.test", swapped["tenant-link.test"],
             "rm -rf /srv/www/tenant-link.test/public_html && "
             "ln -s ../v.test/public_html /srv/www/tenant-link.test/public_html",
             "/srv/www/tenant-link.test/public_html"),
            ("parent-etc.test",
             self.add_site("parent-etc.test", docroot=f"{home}/parent-etc.test/public_html",
                           log_dir=f"{home}/parent-etc.test/logs"),
             f"ln -s /etc {home}/parent-etc.test", f"{home}/parent-etc.test"),
            ("parent-tenant.test",
             self.add_site("parent-tenant.test", docroot=f"{home}/parent-tenant.test/public_html",
                           log_dir=f"{home}/parent-tenant.test/logs"),
             f"ln -s /srv/www/v.test {home}/parent-tenant.test", f"{home}/parent-tenant.test"),
            ("parent-home.test",
             self.add_site("parent-home.test", docroot=f"{home}/parent-home.test/public_html",
                           log_dir=f"{home}/parent-home.test/logs"),
             f"ln -s ../{VICTIM}/site {home}/parent-home.test", f"{home}/parent-home.test"),
        ]
        for _, _, script, _ in rows:
            as_user(ATTACKER, script)
        before = self.watched()
        for domain, site_id, _, named in rows:
            with self.subTest(domain):
                status, error = self.delete(site_id)
                self.assertEqual(status, "delete_failed", self.daemon.stderr()[-3000:])
                self.assertIn(named, error)
                self.assertIn("path escapes allowed root", error)
                self.assertEqual(trash_entries(domain), [])
                self.assert_unchanged(before)
        self.assertEqual(os.readlink("/srv/www/etc-link.test/public_html"), "/etc")

        # Control: the same flow on a site nobody rigged.
        self.assertEqual(self.delete(swapped["ok.test"]), ["deleted", ""], self.daemon.stderr()[-3000:])
        self.assertFalse(os.path.exists("/srv/www/ok.test"))
        self.assertEqual(len(trash_entries("ok.test")), 1)
        self.assert_unchanged(before)
        self.assertIn("Site ready", sites_test.curl("v.test"))

    def test_paths_outside_the_home_and_the_site_roots_are_refused_before_anything_changes(self):
        self.start_agent()
        rows = [
            ("x1.test", "/etc/nginx", "/srv/www/x1.test/logs", "docroot /etc/nginx is outside"),
            ("x2.test", "/srv/www", "/srv/www/x2.test/logs", "docroot /srv/www is outside"),
            ("x3.test", "/srv/www/x3.test/public_html", "/var/log", "log_dir /var/log is outside"),
            ("x4.test", f"/home/{VICTIM}/site/public_html", "/srv/www/x4.test/logs",
             f"docroot /home/{VICTIM}/site/public_html is outside"),
        ]
        os.makedirs("/srv/www/x3.test/public_html")
        before = self.watched()
        srv = snapshot("/srv/www")
        for domain, docroot, log_dir, want in rows:
            with self.subTest(domain):
                # A vhost the deletion would move first, had it started.
                vhost = f"{SITES_DIR}/{domain}.conf"
                with open(vhost, "w") as f:
                    f.write(f"server {{ listen 80; server_name {domain}; return 200 ok; }}\n")
                site_id = self.add_site(domain, docroot=docroot, log_dir=log_dir)
                status, error = self.delete(site_id)
                self.assertEqual(status, "delete_failed")
                self.assertIn(want, error)
                self.assertIn("the owner's home and the site roots", error)
                self.assertTrue(os.path.isfile(vhost))
                self.assertFalse(os.path.exists(TRASH))
                self.assert_unchanged(before)
                self.assertEqual(snapshot("/srv/www"), srv)

        # A field from the panel never forges a log line.
        forged = "nl.test\n2026/01/01 00:00:00 [SiteDelete] forged"
        site_id = self.add_site(forged, docroot="/srv/www/nl/public_html", log_dir="/srv/www/nl/logs")
        self.assertEqual(self.delete(site_id)[0], "delete_failed")
        log = self.daemon.stderr()
        self.assertNotIn("\n2026/01/01 00:00:00 [SiteDelete] forged", log)
        self.assertIn("domain=nl.test\\n2026/01/01 00:00:00 [SiteDelete] forged", log)

    def test_a_tree_holding_another_live_site_stays_and_that_site_keeps_serving(self):
        self.start_agent()
        main = self.add_site("main.test")
        addon = self.add_site("addon.test", docroot="/srv/www/main.test/public_html/addon",
                              log_dir="/srv/www/main.test/addon-logs")
        self.configure(main, addon)
        self.assertIn("Site ready", sites_test.curl("addon.test"))

        status, error = self.delete(main)
        self.assertEqual(status, "delete_failed")
        self.assertEqual(error, "quarantine site files: /srv/www/main.test holds the files of live "
                                "site addon.test")
        self.assertIn("Site ready", sites_test.curl("addon.test"))
        self.assertEqual(self.site(addon), ["applied", ""])
        self.assertTrue(os.path.isdir("/srv/www/main.test/public_html/addon"))
        self.assertEqual(trash_entries("main.test"), [])

        # Once the nested site is gone too, the next attempt moves the tree.
        psql(self.url, f"UPDATE sites SET deleted_at = NOW() WHERE id = '{addon}'")
        self.assertEqual(self.delete(addon), ["deleted", ""])
        self.assertEqual(self.delete(main), ["deleted", ""], self.daemon.stderr()[-3000:])
        self.assertFalse(os.path.exists("/srv/www/main.test"))

    def test_a_very_deep_tree_is_copied_across_file_systems_while_other_events_run(self):
        # /home and the trash (/var) are separate mounts in the sandbox: the
        # tree is copied, then what was copied removed.
        self.start_agent(nofile=256)
        home = pwd.getpwnam(ATTACKER).pw_dir
        site_id = self.add_site("deep.test", docroot=f"{home}/deep.test/public_html",
                                log_dir=f"{home}/deep.test/logs")
        as_user(ATTACKER, f"mkdir -p {home}/deep.test/public_html {home}/deep.test/logs")
        subprocess.run(["runuser", "-u", ATTACKER, "--", "python3", "-c",
                        "import os\n"
                        f"os.chdir('{home}/deep.test/public_html')\n"
                        "for i in range(2000):\n"
                        "    os.mkdir('d'); os.chdir('d')\n"
                        "open('bottom.txt', 'w').write('deep')\n"], check=True)
        other = self.add_site("other.test")
        before = self.watched()

        psql(self.url, f"UPDATE sites SET deleted_at = NOW() WHERE id = '{site_id}'")
        deletion = self.push("site.deletion.requested", site_id)
        config = self.push("site.config.requested", other)
        self.wait_done(deletion, config, timeout=120)
        self.assertEqual(self.site(site_id), ["deleted", ""], self.daemon.stderr()[-3000:])
        self.assertEqual(self.site(other), ["applied", ""], self.daemon.stderr()[-3000:])
        self.assertIn("Site ready", sites_test.curl("other.test"))
        self.assertFalse(os.path.lexists(f"{home}/deep.test"))
        [entry] = trash_entries("deep.test")
        found = subprocess.run(["find", f"{TRASH}/sites/{entry}", "-name", "bottom.txt"],
                               capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(len(found), 1)
        self.assertEqual(found[0].split("/").count("d"), 2000)
        self.assertIsNone(self.daemon.proc.poll())
        self.assert_unchanged(before)
