"""Certificates attacked by a hostile site owner, through the daemon in the
sandbox: real nginx, real lego against the local ACME CA. Each row plants
what the account can plant (acting as the account with runuser), drives
the flow, and checks that the agent refused with a clear error and that the
host is as it was: /etc (outside the agent's own /etc/tarnhold trees) and
the other tenant's site compared by type, owner, mode, link target and
content hash. A control run of the same flow on the unattacked site shows
that no refusal passes because something was simply broken."""

import hashlib
import os
import shutil
import stat
import subprocess
import uuid

from certs_test import DOMAIN, SSL_DIR, CertsCase, read, self_signed
from harness import psql
from sites_test import USER

OTHER_USER = "othertenant"
OTHER_SITE = "/srv/www/other.test"
DOCROOT = f"/srv/www/{DOMAIN}/public_html"
ESCAPES = "path escapes allowed root"


def snapshot(root, skip=()):
    """path -> (type, uid, gid, mode, link target or content hash)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in [""] + dirnames + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = "->" + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            else:
                what = ""
            out[path] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), what)
    return out


def as_account(*args, user=USER):
    res = subprocess.run(["runuser", "-u", user, "--", *args], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr


def docroot_to(target):
    as_account("mv", DOCROOT, DOCROOT + ".real")
    as_account("ln", "-s", target, DOCROOT)


def restore_docroot():
    if os.path.islink(DOCROOT):
        os.unlink(DOCROOT)
        os.rename(DOCROOT + ".real", DOCROOT)


def well_known_to(target):
    as_account("rm", "-rf", DOCROOT + "/.well-known")
    as_account("ln", "-s", target, DOCROOT + "/.well-known")


def restore_well_known():
    if os.path.islink(DOCROOT + "/.well-known"):
        os.unlink(DOCROOT + "/.well-known")


# Links the account plants before an issue or a renewal.
ATTACKS = [
    ("docroot -> /etc", lambda: docroot_to("/etc"), restore_docroot),
    (".well-known -> /etc", lambda: well_known_to("/etc"), restore_well_known),
    ("docroot -> other tenant's docroot", lambda: docroot_to(OTHER_SITE + "/public_html"),
     restore_docroot),
    (".well-known -> other tenant's docroot", lambda: well_known_to(OTHER_SITE + "/public_html"),
     restore_well_known),
]


class IsolationCertsTest(CertsCase):
    def setUp(self):
        super().setUp()
        subprocess.run(["useradd", "-m", OTHER_USER], capture_output=True)
        shutil.rmtree(OTHER_SITE, ignore_errors=True)
        os.makedirs(OTHER_SITE + "/public_html")
        with open(OTHER_SITE + "/public_html/index.html", "w") as f:
            f.write("other tenant\n")
        shutil.chown(OTHER_SITE, OTHER_USER, OTHER_USER)
        shutil.chown(OTHER_SITE + "/public_html", OTHER_USER, OTHER_USER)

    def host(self):
        return (snapshot("/etc", skip=("/etc/tarnhold", "/etc/tarnhold-nginx")), snapshot(OTHER_SITE))

    def assert_host_unchanged(self, before, row):
        after = self.host()
        for name, was, now in (("/etc", before[0], after[0]), (OTHER_SITE, before[1], after[1])):
            changed = sorted(p for p in set(was) | set(now) if was.get(p) != now.get(p))
            self.assertEqual(changed, [], f"{row}: {name} changed")

    def configured_site(self):
        self.start_agent()
        site_id = self.add_site(DOMAIN)
        self.push("site.config.requested", {"site_id": site_id})
        self.assertTrue(os.path.isdir(DOCROOT), self.daemon.stderr()[-3000:])
        return site_id

    def test_certificate_text_with_a_key_is_refused(self):
        self.start_agent()
        site_id = self.add_site(DOMAIN)
        scratch = "/tmp/upload-" + uuid.uuid4().hex
        self.addCleanup(shutil.rmtree, scratch, True)
        crt, key = self_signed(scratch, DOMAIN)
        rows = [
            ({"certificate": crt + key, "private_key": key},
             "invalid certificate: certificate holds a private key"),
            ({"certificate": key + crt, "private_key": key},
             "invalid certificate: certificate holds a private key"),
            ({"certificate": crt, "private_key": key, "ca_bundle": crt + key},
             "invalid ca_bundle: ca_bundle holds a private key"),
        ]
        before = read(SSL_DIR + f"/{DOMAIN}/fullchain.pem")
        for extra, want in rows:
            task = self.task(site_id)
            self.push("ssl.install", {"site_id": site_id, "provisioning_task_id": task, **extra})
            self.assertEqual(self.task_state(task), ["failed", "5", want], extra)
        self.assertEqual(read(SSL_DIR + f"/{DOMAIN}/fullchain.pem"), before)
        # Nothing that holds a key is readable by others anywhere the agent
        # writes certificates.
        for top in (SSL_DIR, "/etc/tarnhold/lego"):
            for dirpath, _, files in os.walk(top):
                for name in files:
                    path = os.path.join(dirpath, name)
                    if os.lstat(path).st_mode & 0o004:
                        self.assertNotIn("PRIVATE KEY", read(path), path)
        self.assertEqual(psql(self.url, "SELECT count(*) FROM ssl_certificates"), "0")

    def test_payload_newlines_never_forge_a_log_line(self):
        self.start_agent()
        site_id = self.add_site(DOMAIN)
        forged = "FORGED [SSL] certificate issued and installed for " + DOMAIN
        self.push("ssl.issue", {"site_id": site_id, "provisioning_task_id": self.task(site_id),
                                "domains": ["x.invalid\n" + forged], "email": "a@b.test\n" + forged})
        # A task id that is no id is refused before anything of it is logged.
        self.push("ssl.issue", {"site_id": site_id, "provisioning_task_id": "t\n" + forged})
        lines = self.daemon.stderr().splitlines()
        self.assertTrue(any(forged in line for line in lines))
        self.assertEqual([line for line in lines if line.startswith("FORGED")], [])

    def test_links_planted_before_issue_and_renewal_are_refused(self):
        site_id = self.configured_site()
        for name, plant, restore in ATTACKS:
            before = self.host()
            plant()
            task = self.task(site_id)
            self.push("ssl.issue", {"site_id": site_id, "provisioning_task_id": task})
            state = self.task_state(task)
            restore()
            self.assertEqual(state[:2], ["failed", "5"], f"issue, {name}: {state}")
            self.assertTrue(state[2].startswith("mkdir webroot: ") and state[2].endswith(ESCAPES),
                            f"issue, {name}: {state[2]}")
            self.assert_host_unchanged(before, "issue, " + name)
        self.assertEqual(psql(self.url, "SELECT count(*) FROM ssl_certificates"), "0")

        # Control: the unattacked site is issued a certificate through the
        # pinned webroot, and the private webroot is gone afterwards.
        task = self.task(site_id)
        self.push("ssl.issue", {"site_id": site_id, "provisioning_task_id": task})
        self.assertEqual(self.task_state(task), ["completed", "100", ""], self.daemon.stderr()[-4000:])
        self.assertEqual(os.listdir("/var/lib/tarnhold/acme-webroots"), [])
        issued = read(SSL_DIR + f"/{DOMAIN}/fullchain.pem")

        # Renewal: the week-long certificate is due at every daemon start.
        for name, plant, restore in ATTACKS:
            before = self.host()
            plant()
            self.daemon.stop()
            self.start_agent()
            self.assertTrue(self.daemon.wait_log(f"[SslRenewal] renew failed for {DOMAIN}", 60),
                            self.daemon.stderr()[-3000:])
            restore()
            error = psql(self.url, "SELECT renewal_error FROM ssl_certificates "
                                   f"WHERE primary_domain = '{DOMAIN}'")
            self.assertTrue(error.startswith("mkdir webroot: ") and error.endswith(ESCAPES),
                            f"renewal, {name}: {error}")
            self.assert_host_unchanged(before, "renewal, " + name)
            self.assertEqual(read(SSL_DIR + f"/{DOMAIN}/fullchain.pem"), issued)

        # Control: unattacked, the renewal goes through.
        self.daemon.stop()
        self.start_agent()
        self.assertTrue(self.daemon.wait_log(f"[SslRenewal] renew output for {DOMAIN}", 120),
                        self.daemon.stderr()[-3000:])
        self.assertEqual(psql(self.url, "SELECT renewal_error IS NULL FROM ssl_certificates "
                                        f"WHERE primary_domain = '{DOMAIN}'"), "t")
