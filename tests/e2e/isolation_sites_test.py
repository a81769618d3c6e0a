"""Site configuration against a hostile site owner, end to end: the daemon on
the sandbox's real nginx, the owner acting through `runuser` between runs.
Every attack is judged by what it left on the host (owner, mode, type, link
target and content hash of the watched trees), and each sits beside a
control run of the same flow that succeeds, so no refusal passes because
something was simply broken."""

import glob
import hashlib
import os
import pwd
import re
import shutil
import stat
import subprocess

from harness import psql, wait_for
from sites_test import CONF_DIR, SITE_LOGS, SITES_DIR, USER, SitesCase, curl, nginx, owner

SRC = os.environ.get("TARNHOLD_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
OTHER = "othertenant"
HOME = f"/home/{USER}"
# What the agent and the test itself write under /etc.
AGENT_ETC = {CONF_DIR, "/etc/tarnhold"}


def snapshot(root, skip=()):
    """Owner, group, mode, type and link target or content hash of root and
    everything below it (links are never followed)."""
    state = {}

    def note(path):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = "link:" + os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                what = hashlib.sha256(f.read()).hexdigest()
        else:
            what = stat.S_IFMT(st.st_mode)
        state[path] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), what)

    if not os.path.lexists(root):
        return state
    note(root)
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if path not in skip:
                note(path)
    return state


def as_account(*argv, user=USER):
    subprocess.run(["runuser", "-u", user, "--"] + list(argv), check=True, capture_output=True)


def master_open_paths():
    """The files nginx's root master holds open."""
    pid = nginx("pid").stdout.strip()
    paths = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            paths.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return paths


class IsolationSitesTest(SitesCase):
    def setUp(self):
        super().setUp()
        subprocess.run(["useradd", "-m", OTHER], capture_output=True)
        self.other_id = psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                       f"VALUES ('{OTHER}', 'x', 'free') RETURNING id").splitlines()[0]
        for path in glob.glob(HOME + "/*.test"):
            if os.path.islink(path) or not os.path.isdir(path):
                os.remove(path)
            else:
                shutil.rmtree(path)
        self.start_agent()

    def watch(self, *roots):
        """A snapshot of /etc (but the agent's own configuration) and of roots."""
        return {r: snapshot(r, AGENT_ETC if r == "/etc" else {r + "/tarnhold-nginx"}) for r in
                ("/etc",) + roots}

    def assertUnchanged(self, before):
        for root, state in before.items():
            now = snapshot(root, AGENT_ETC if root == "/etc" else {root + "/tarnhold-nginx"})
            changed = sorted(p for p in set(state) | set(now) if state.get(p) != now.get(p))
            self.assertEqual(changed, [], f"{root} changed")

    def assertRefused(self, site_id, *parts):
        status, error = self.site(site_id)
        self.assertEqual(status, "failed", self.daemon.stderr()[-3000:])
        for part in parts:
            self.assertIn(part, error)

    def assertApplied(self, *site_ids):
        for s in site_ids:
            self.assertEqual(self.site(s), ["applied", ""], self.daemon.stderr()[-3000:])

    def test_paths_outside_the_owners_home_and_the_site_roots_change_nothing(self):
        control = self.add_site("control.test")
        rows = [
            ("etc.test", "/etc", "/srv/www/etc.test/logs", "docroot /etc"),
            ("bin.test", "/usr/local/bin", "/srv/www/bin.test/logs", "docroot /usr/local/bin"),
            ("other.test", f"/home/{OTHER}/x", "/srv/www/other.test/logs", f"docroot /home/{OTHER}/x"),
            ("varlog.test", "/srv/www/varlog.test/public_html", "/var/log", "log_dir /var/log"),
        ]
        before = self.watch("/usr/local/bin", f"/home/{OTHER}", "/var/log")
        ids = [self.add_site(d, docroot=docroot, log_dir=log_dir) for d, docroot, log_dir, _ in rows]
        self.configure(control, *ids)

        self.assertApplied(control)
        for site_id, (domain, _, _, what) in zip(ids, rows):
            self.assertEqual(self.site(site_id), ["failed", f"{what} is outside the owner's home and the site roots"])
            self.assertFalse(os.path.lexists(f"/srv/www/{domain}"))
            self.assertFalse(os.path.lexists(f"{SITE_LOGS}/{domain}"))
            self.assertFalse(os.path.lexists(f"{SITES_DIR}/{domain}.conf"))
        self.assertUnchanged(before)
        self.assertEqual((owner("/etc"), owner(f"/home/{OTHER}")), ("root", OTHER))

    def test_links_planted_by_the_owner_never_lead_the_agent_out_of_its_tree(self):
        victim = self.add_site("victim.test", owner_id=self.other_id)
        home_site = self.add_site("home.test", docroot=HOME + "/home.test/public_html",
                                  log_dir=HOME + "/home.test/logs")
        srv_site = self.add_site("s.test")
        self.configure(victim, home_site, srv_site)
        self.assertApplied(victim, home_site, srv_site)
        self.assertEqual(owner(HOME + "/home.test/public_html/index.html"), USER)
        self.assertEqual(owner("/srv/www/victim.test/public_html"), OTHER)

        def plant_parent(link_to):
            def attack(domain):
                as_account("ln", "-s", link_to, f"{HOME}/{domain}")
                return self.add_site(domain, docroot=f"{HOME}/{domain}/public_html",
                                     log_dir=f"{HOME}/{domain}/logs")
            return attack

        def swap(site_id, path, link_to):
            def attack(_):
                as_account("mv", path, path + ".moved")
                as_account("ln", "-s", link_to, path)
                return site_id
            return attack

        rows = [
            ("docroot's parent -> /etc", "p1.test", plant_parent("/etc")),
            ("docroot's parent -> another tenant's site", "p2.test", plant_parent("/srv/www/victim.test")),
            ("docroot -> /etc", None, swap(home_site, HOME + "/home.test/public_html", "/etc")),
            ("docroot -> another tenant's docroot", None,
             swap(srv_site, "/srv/www/s.test/public_html", "/srv/www/victim.test/public_html")),
        ]
        for name, domain, attack in rows:
            with self.subTest(name):
                before = self.watch("/srv/www/victim.test", f"{SITE_LOGS}/victim.test")
                site_id = attack(domain)
                self.configure(site_id)
                self.assertRefused(site_id, "path escapes allowed root")
                self.assertUnchanged(before)
        # The log directory swapped for a link to /etc: no log link lands there.
        os.remove("/srv/www/s.test/public_html")
        os.rename("/srv/www/s.test/public_html.moved", "/srv/www/s.test/public_html")
        before = self.watch()
        swap(srv_site, "/srv/www/s.test/logs", "/etc")(None)
        self.configure(srv_site)
        self.assertRefused(srv_site, "path escapes allowed root", "/srv/www/s.test/logs")
        self.assertUnchanged(before)
        self.assertIn("Site ready", curl("victim.test"))

    def test_a_nested_site_of_another_account_is_never_handed_over(self):
        addon = self.add_site("addon.test", owner_id=self.other_id,
                              docroot="/srv/www/host.test/addon/public_html",
                              log_dir="/srv/www/host.test/addon/logs")
        self.configure(addon)
        self.assertApplied(addon)
        self.assertEqual(owner("/srv/www/host.test/addon"), OTHER)
        before = snapshot("/srv/www/host.test/addon")

        host = self.add_site("host.test")
        self.configure(host)
        self.assertApplied(host)
        self.assertIn("/srv/www/host.test holds the files of live site addon.test", self.daemon.stderr())
        self.assertEqual(owner("/srv/www/host.test"), "root")
        self.assertEqual(owner("/srv/www/host.test/public_html"), "root")
        self.assertEqual(snapshot("/srv/www/host.test/addon"), before)
        # Control: the same layout owned by one account is handed over whole.
        psql(self.url, f"UPDATE sites SET owner_id = '{self.owner_id}' WHERE id = '{addon}'")
        self.configure(host)
        self.assertEqual(owner("/srv/www/host.test/addon/public_html"), USER)

    def test_nginx_never_opens_a_log_path_in_an_account_tree(self):
        # A site of the layout where nginx wrote into log_dir.
        os.makedirs("/srv/www/l.test/logs")
        with open("/srv/www/l.test/logs/access.log", "w") as f:
            f.write("old line\n")
        subprocess.run(["chown", "-R", f"{USER}:{USER}", "/srv/www/l.test"], check=True)
        site = self.add_site("l.test")
        control = self.add_site("control.test")
        self.configure(site)
        self.assertApplied(site)
        logs = f"{SITE_LOGS}/l.test"
        self.assertEqual(os.readlink("/srv/www/l.test/logs/access.log"), logs + "/access.log")
        [aside] = glob.glob("/srv/www/l.test/logs/access.log.old-*")
        with open(aside) as f:
            self.assertEqual(f.read(), "old line\n")
        st = os.lstat(logs)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (0, pwd.getpwnam(USER).pw_gid, 0o751))

        def read(path):
            with open(path) as f:
                return f.read()

        def requests_land_in_the_root_owned_log(marker):
            curl_path = f"/{marker}"
            subprocess.run(["curl", "-s", "-m", "5", "-H", "Host: l.test", "http://127.0.0.1" + curl_path],
                           capture_output=True)
            return wait_for(lambda: curl_path in read(logs + "/access.log"), 5)

        self.assertTrue(requests_land_in_the_root_owned_log("before-attack"))
        # The account reads its logs where they were; another account cannot.
        mine = subprocess.run(["runuser", "-u", USER, "--", "cat", "/srv/www/l.test/logs/access.log"],
                              capture_output=True, text=True)
        self.assertIn("/before-attack", mine.stdout)
        theirs = subprocess.run(["runuser", "-u", OTHER, "--", "cat", logs + "/access.log"],
                                capture_output=True, text=True)
        self.assertNotEqual(theirs.returncode, 0)
        attacks = [
            ("attack-1: access.log -> /etc/ld.so.preload", ["sh", "-c", "cd /srv/www/l.test/logs && rm access.log "
                                                  "&& ln -s /etc/ld.so.preload access.log"],
             lambda: self.configure(control)),
            ("attack-2: logs -> /etc", ["sh", "-c", "cd /srv/www/l.test && mv logs logs.moved && ln -s /etc logs"],
             lambda: subprocess.run(["systemctl", "reload", "tarnhold-nginx"], check=True)),
        ]
        for name, argv, reload in attacks:
            with self.subTest(name):
                before = self.watch()
                as_account(*argv)
                reload()
                self.assertTrue(requests_land_in_the_root_owned_log(name.split(":")[0]))
                self.assertFalse(os.path.lexists("/etc/ld.so.preload"))
                self.assertUnchanged(before)
                opened = master_open_paths()
                self.assertIn(logs + "/access.log", opened)
                self.assertEqual([p for p in opened if p.startswith(("/srv/www", "/home", "/etc/ld.so"))], [])
        self.assertApplied(control)

        # Rotation: the packaged postrotate has the master reopen its logs.
        with open(os.path.join(SRC, "packaging", "logrotate", "tarnhold-nginx-sites")) as f:
            postrotate = re.search(r"postrotate\n(.*?)\n\s*endscript", f.read(), re.S).group(1)
        # What logrotate does: rename, "create 0640" (owner and group kept), postrotate.
        st = os.lstat(logs + "/access.log")
        os.rename(logs + "/access.log", logs + "/access.log.1")
        fd = os.open(logs + "/access.log", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o640)
        os.fchown(fd, st.st_uid, st.st_gid)
        os.close(fd)
        subprocess.run(["sh", "-c", postrotate], check=True)
        self.assertTrue(requests_land_in_the_root_owned_log("after-rotation"))
        self.assertIn("/before-attack", read(logs + "/access.log.1"))
        self.assertNotIn("/after-rotation", read(logs + "/access.log.1"))

        # The domain passes to another account: what was logged for the
        # first one stays out of its reach.
        psql(self.url, f"UPDATE sites SET deleted_at = NOW() WHERE id = '{site}'")
        reused = self.add_site("l.test", owner_id=self.other_id, docroot="/srv/www/l2/public_html",
                               log_dir="/srv/www/l2/logs")
        self.configure(reused)
        self.assertApplied(reused)
        self.assertEqual(os.lstat(logs).st_gid, pwd.getpwnam(OTHER).pw_gid)
        [moved] = glob.glob(logs + "/access.log.old-*")
        self.assertIn("/after-rotation", read(moved))
        for path in (moved, logs + "/access.log.1"):
            theirs = subprocess.run(["runuser", "-u", OTHER, "--", "cat", path], capture_output=True)
            self.assertNotEqual(theirs.returncode, 0, path)
        self.assertTrue(requests_land_in_the_root_owned_log("new-owner"))
        self.assertNotIn("/after-rotation", read(logs + "/access.log"))

    def test_an_upper_case_twin_of_a_live_name_fails_and_the_live_site_keeps_serving(self):
        live = self.add_site("example.test", owner_id=self.other_id)
        self.configure(live)
        self.assertApplied(live)
        with open("/srv/www/example.test/public_html/index.html", "w") as f:
            f.write("the live site\n")
        before = self.watch(CONF_DIR)
        twin = self.add_site("EXAMPLE.test", docroot="/srv/www/twin/public_html", log_dir="/srv/www/twin/logs")
        alias = self.add_site("alias.test", aliases=["www.alias.test", "Example.TEST"])
        self.configure(twin, alias)
        self.assertEqual(self.site(twin), ["failed", "domain EXAMPLE.test is already served by another site"])
        self.assertEqual(self.site(alias), ["failed", "alias Example.TEST is already served by another site"])
        self.assertEqual(curl("example.test"), "the live site\n")
        self.assertEqual(curl("EXAMPLE.TEST"), "the live site\n")
        self.assertFalse(os.path.lexists("/srv/www/twin"))
        self.assertFalse(os.path.lexists("/srv/www/alias.test"))
        self.assertUnchanged(before)

        # A name in upper case is served, and stored everywhere, in lower case.
        upper = self.add_site("Upper.TEST")
        self.configure(upper)
        self.assertApplied(upper)
        self.assertTrue(os.path.isfile(SITES_DIR + "/upper.test.conf"))
        self.assertTrue(os.path.isdir(SITE_LOGS + "/upper.test"))
        self.assertIn("Site ready", curl("upper.test"))

    def test_newlines_in_logged_fields_forge_no_log_line(self):
        site = self.add_site("n.test\n[HANDLER] success | handler=forged-domain",
                             docroot="/srv/www/n/public_html\n[SiteConfig] forged-docroot",
                             log_dir="/srv/www/n/logs")
        self.configure(site)
        self.assertEqual(self.site(site)[0], "failed")
        log = self.daemon.stderr()
        self.assertIn("n.test\\n[HANDLER] success | handler=forged-domain", log)
        for line in log.splitlines():
            self.assertFalse(line.startswith(("[HANDLER]", "[SiteConfig] forged")), line)
            if "forged" in line:
                self.assertIn("\\n", line)
