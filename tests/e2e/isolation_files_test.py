"""A hostile site owner against the file handlers: uploads, archives and
backups through the built agent in the sandbox, while the account
(runuser) swaps its document root or the directory above it for a link to
/etc or to another tenant's site. Every attack must be refused with an error
naming the path, and the host must stay as it was: /etc, the other tenant's
tree and the attacker's own tree are compared entry by entry (owner, mode,
type, link target, content hash, mtime) before and after. A control run of
the same flows on the unattacked site shows that the refusals are not
breakage. Also: docroots outside the owner's home and the site roots, a
2000-level tree made by the account (under a descriptor limit far below its
depth), and newlines in payload fields that must not forge log lines."""

import hashlib
import json
import os
import pwd
import re
import resource
import stat
import subprocess
import tarfile
import uuid
import zipfile

from agent_test import Daemon, daemon_config
from harness import QueueCase, psql, redis_cli, wait_for, write_config

SPOOL = "/var/lib/tarnhold/tmp/uploads"
BACKUPS = "/var/lib/tarnhold/backups"
ATTACKER = "isoowner"
VICTIM = "isoother"
SITE = f"/home/{ATTACKER}/sites/a.test"
DOCROOT = SITE + "/public_html"
VICTIM_SITE = f"/home/{VICTIM}/sites/v.test"
VICTIM_DOCROOT = VICTIM_SITE + "/public_html"
SECRET = "/etc/tarnhold-secret"  # root-only data with a public_html inside
DEPTH = 2000
NOFILE = 512  # far below DEPTH: a walk holding one descriptor per level fails


def sh(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def as_account(user, *args):
    return sh("runuser", "-u", user, "--", *args)


def hgetall(key):
    out = redis_cli("HGETALL", key).splitlines()
    return dict(zip(out[0::2], out[1::2]))


def snapshot(*roots, dir_times=True):
    """Every entry under the roots: owner, mode, link target or content (and
    a directory's mtime, which any entry created and removed again moves)."""
    state = {}
    for root in roots:
        if not os.path.lexists(root):
            state[root] = None
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for p in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                st = os.lstat(p)
                what = st.st_mtime_ns if dir_times else None
                if stat.S_ISLNK(st.st_mode):
                    what = os.readlink(p)
                elif stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        what = (st.st_mtime_ns, hashlib.sha256(f.read()).hexdigest())
                state[p] = (st.st_uid, st.st_gid, st.st_mode, what)
    return state


def shadow_hash():
    with open("/etc/shadow", "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class IsolationFilesTest(QueueCase):
    url = None

    def setUp(self):
        super().setUp()
        for user in (ATTACKER, VICTIM):
            sh("useradd", "-m", user, check=False)
        psql(self.url, "TRUNCATE site_backups, sites, user_account CASCADE")
        self.owner = {user: psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                           f"VALUES ('{user}', 'x', 'free') RETURNING id").splitlines()[0]
                      for user in (ATTACKER, VICTIM)}
        for d in (f"/home/{ATTACKER}/sites", f"/home/{VICTIM}/sites", SECRET, SPOOL, BACKUPS, "/srv/elsewhere"):
            sh("rm", "-rf", d)
        os.makedirs(SPOOL, 0o700)

        # Each account's site tree belongs to it, as the site handler leaves it.
        self.make_tree(ATTACKER, DOCROOT, {"shadow": b"the account's own file\n", "index.html": b"a\n"})
        self.make_tree(VICTIM, VICTIM_DOCROOT, {"index.html": b"victim\n"})
        os.makedirs(SECRET + "/public_html", 0o700)
        with open(SECRET + "/public_html/shadow", "w") as f:
            f.write("root only\n")
        os.chmod(SECRET + "/public_html/shadow", 0o600)

        self.site = self.add_site(ATTACKER, DOCROOT)
        self.victim_site = self.add_site(VICTIM, VICTIM_DOCROOT)

        _, text = daemon_config(self.url)
        write_config(text)
        # The daemon inherits a descriptor limit far below the deep tree's depth.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, hard))
        try:
            self.daemon = Daemon()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.addCleanup(self.daemon.close)
        self.assertTrue(self.daemon.wait_log("[TrashCleanup] worker started", 30), self.daemon.stderr())

    def make_tree(self, user, docroot, files):
        os.makedirs(docroot, 0o755)
        for name, data in files.items():
            with open(os.path.join(docroot, name), "wb") as f:
                f.write(data)
        sh("chown", "-R", f"{user}:{user}", f"/home/{user}/sites")

    def add_site(self, user, docroot):
        domain = f"i{uuid.uuid4().hex[:8]}.test"
        return psql(self.url, "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, is_active) "
                              f"VALUES ('{domain}', '{self.owner[user]}', 'static', '{docroot}', "
                              f"'/tmp/logs', true) RETURNING id").splitlines()[0]

    # --- the three flows ----------------------------------------------------

    def push(self, event_type, payload):
        event = {"type": event_type, "id": str(uuid.uuid4()), "payload": payload}
        redis_cli("RPUSH", "event_queue:" + event_type, json.dumps(event))
        return event["id"]

    def upload(self, site_id, name, target="", task_id=None, data=b"planted\n"):
        upload_id = str(uuid.uuid4())
        with open(f"{SPOOL}/{upload_id}", "wb") as f:
            f.write(data)
        task = task_id or str(uuid.uuid4())
        event = self.push("file.upload.requested", {
            "task_id": task, "site_id": site_id, "upload_id": upload_id, "tmp_path": f"{SPOOL}/{upload_id}",
            "target_relative_path": target, "original_filename": name, "size": len(data)})
        return event, lambda: hgetall("file_upload_task:" + task)

    def archive(self, site_id, output, items, fmt="zip", task_id=None, target=""):
        task = task_id or str(uuid.uuid4())
        event = self.push("file.archive.requested", {
            "task_id": task, "site_id": site_id, "format": fmt, "output_name": output, "items": items,
            "target_relative_path": target})
        return event, lambda: hgetall("file_archive_task:" + task)

    def backup(self, site_id, backup_id=None):
        backup_id = backup_id or psql(
            self.url, f"INSERT INTO site_backups (site_id) VALUES ('{site_id}') RETURNING id").splitlines()[0]
        event = self.push("site.backup.requested", {"site_id": site_id, "backup_id": backup_id})

        def outcome():
            row = psql(self.url, "SELECT status, coalesce(error_message, ''), coalesce(file_path, '') "
                                 f"FROM site_backups WHERE id = '{backup_id}'").split("|")
            return {"status": row[0], "error": row[1], "path": row[2]}
        return event, outcome

    def run_flows(self, site_id, n):
        """One upload, one archive of item "shadow" and one backup; their outcomes."""
        started = {"upload": self.upload(site_id, f"planted-{n}.txt"),
                   "archive": self.archive(site_id, f"loot-{n}.zip", ["shadow"]),
                   "backup": self.backup(site_id)}
        self.wait_done(*[event for event, _ in started.values()])
        return {flow: outcome() for flow, (_, outcome) in started.items()}

    def wait_done(self, *event_ids, timeout=60):
        ok = wait_for(lambda: all(re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" + e,
                                            self.daemon.stderr()) for e in event_ids), timeout)
        self.assertTrue(ok, self.daemon.stderr()[-4000:])

    def backups_of(self, site_id):
        d = f"{BACKUPS}/sites/{site_id}"
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    # --- the tests ----------------------------------------------------------

    def test_linked_docroot_or_parent_is_refused_and_the_host_is_unchanged(self):
        # Control: the same flows on the unattacked site complete.
        outcomes = self.run_flows(self.site, "control")
        for flow, rec in outcomes.items():
            self.assertEqual(rec.get("status"), "completed", (flow, rec, self.daemon.stderr()[-3000:]))
        self.assertTrue(os.path.exists(DOCROOT + "/planted-control.txt"))
        with zipfile.ZipFile(DOCROOT + "/loot-control.zip") as z:
            self.assertEqual(z.read("shadow"), b"the account's own file\n")
        archives = self.backups_of(self.site)
        self.assertEqual(len(archives), 1)

        rows = [
            ("docroot", DOCROOT, "/etc"),
            ("docroot", DOCROOT, "../../../" + VICTIM + "/sites/v.test/public_html"),  # climbs out
            ("parent", SITE, SECRET),
            ("parent", SITE, VICTIM_SITE),
        ]
        def watched():
            # The attacker's own directories change times with its swaps.
            return snapshot("/etc", f"/home/{VICTIM}"), snapshot(f"/home/{ATTACKER}", dir_times=False)

        for n, (what, path, target) in enumerate(rows):
            with self.subTest(swap=what, target=target):
                before, shadow = watched(), shadow_hash()
                as_account(ATTACKER, "mv", path, path + ".real")
                as_account(ATTACKER, "ln", "-s", target, path)
                try:
                    outcomes = self.run_flows(self.site, n)
                finally:
                    os.unlink(path)
                    os.rename(path + ".real", path)
                for flow, rec in outcomes.items():
                    self.assertEqual(rec.get("status"), "failed", (flow, rec))
                    self.assertIn(DOCROOT, rec["error"], flow)
                    self.assertIn("path escapes allowed root", rec["error"], flow)
                self.assertEqual(shadow_hash(), shadow)
                for old, new in zip(before, watched()):
                    changed = sorted(p for p in set(old) | set(new) if old.get(p) != new.get(p))
                    self.assertEqual(changed, [])
                self.assertEqual(self.backups_of(self.site), archives)
        self.assertNotIn("Too many open files", self.daemon.stderr())

    def test_docroots_outside_the_home_and_the_site_roots_are_refused(self):
        os.makedirs("/srv/elsewhere/public_html")
        watched = ("/etc", f"/home/{VICTIM}", "/srv/elsewhere")
        before, shadow = snapshot(*watched), shadow_hash()
        for n, docroot in enumerate(("/etc", VICTIM_DOCROOT, "/srv/elsewhere/public_html")):
            with self.subTest(docroot=docroot):
                psql(self.url, f"UPDATE sites SET docroot = '{docroot}' WHERE id = '{self.site}'")
                for flow, rec in self.run_flows(self.site, n).items():
                    self.assertEqual((rec.get("status"), rec.get("error")),
                                     ("failed", f"docroot {docroot} is outside the owner's home and the site roots"),
                                     flow)
        self.assertEqual(shadow_hash(), shadow)
        self.assertEqual(snapshot(*watched), before)
        self.assertEqual(self.backups_of(self.site), [])

    def test_a_directory_of_another_account_inside_a_root_owned_site_stays_closed(self):
        # An addon layout: the root-owned site holds a directory of another account.
        docroot = "/var/www/iso/public_html"
        sh("rm", "-rf", "/var/www/iso")
        os.makedirs(docroot + "/addon")
        with open(docroot + "/addon/index.html", "w") as f:
            f.write("victim\n")
        sh("chown", "-R", f"{VICTIM}:{VICTIM}", docroot + "/addon")
        psql(self.url, f"UPDATE sites SET docroot = '{docroot}' WHERE id = '{self.site}'")
        before = snapshot(docroot)
        started = [self.upload(self.site, "planted.txt", target="addon"),
                   self.archive(self.site, "loot.zip", ["index.html"], target="addon")]
        self.wait_done(*[event for event, _ in started])
        for _, outcome in started:
            rec = outcome()
            self.assertEqual(rec.get("status"), "failed", rec)
            self.assertIn("Permission denied", rec["error"])
        self.assertEqual(snapshot(docroot), before)

        # The same flows into the site's own root-owned directory complete.
        upload = self.upload(self.site, "fine.txt")
        self.wait_done(upload[0])
        self.assertEqual(upload[1]().get("status"), "completed", upload[1]())
        self.assertEqual(pwd.getpwuid(os.stat(docroot + "/fine.txt").st_uid).pw_name, ATTACKER)

    def test_a_deep_tree_backs_up_and_archives_while_the_daemon_serves_others(self):
        # The account builds DEPTH nested directories (paths far past PATH_MAX).
        script = ("import os, sys\nos.chdir(sys.argv[1])\nos.mkdir('deep')\nos.chdir('deep')\n"
                  f"for _ in range({DEPTH - 1}):\n    os.mkdir('d')\n    os.chdir('d')\n"
                  "open('bottom.txt', 'w').write('deep\\n')\n")
        as_account(ATTACKER, "python3", "-c", script, DOCROOT)
        bottom = "deep/" + "d/" * (DEPTH - 1) + "bottom.txt"

        backup = self.backup(self.site)
        zipped = self.archive(self.site, "deep.zip", ["deep"])
        tarred = self.archive(self.site, "deep.tar", ["deep"], fmt="tar")
        other = self.upload(self.victim_site, "meanwhile.txt")
        self.wait_done(*[event for event, _ in (backup, zipped, tarred, other)], timeout=180)

        self.assertEqual(other[1]().get("status"), "completed", other[1]())
        for name, (_, outcome) in (("backup", backup), ("zip", zipped), ("tar", tarred)):
            rec = outcome()
            self.assertEqual(rec.get("status"), "completed", (name, rec))
        with zipfile.ZipFile(DOCROOT + "/deep.zip") as z:
            names = z.namelist()
            self.assertEqual(len(names), DEPTH + 1)
            self.assertEqual(z.read(bottom), b"deep\n")
        with tarfile.open(DOCROOT + "/deep.tar") as t:
            self.assertEqual(t.extractfile(bottom).read(), b"deep\n")
        with tarfile.open(backup[1]()["path"], "r:gz") as t:
            self.assertEqual(t.extractfile("site_files/" + bottom).read(), b"deep\n")
        self.assertNotIn("Too many open files", self.daemon.stderr())

    def test_newlines_in_payload_fields_forge_no_log_line(self):
        def forged(tag, field, n):
            return f"x\n[{tag}] completed | {field}=forged-{n} | final_path=/etc/shadow"
        events = [
            self.upload(self.site, "ok.txt", task_id=forged("FileUpload", "task_id", 1))[0],
            self.upload(self.site, forged("FileUpload", "task_id", 2))[0],
            self.upload(self.site, "t.txt", target=forged("FileUpload", "task_id", 3))[0],
            self.archive(self.site, forged("FileArchive", "task_id", 4), ["shadow"])[0],
            self.archive(forged("FileArchive", "site_id", 5), "n.zip", ["shadow"])[0],
            self.backup(self.site, backup_id=forged("SiteBackup", "backup_id", 6))[0],
        ]
        self.wait_done(*events)
        log = self.daemon.stderr()
        for n in range(1, 7):
            lines = [line for line in log.splitlines() if f"forged-{n}" in line]
            self.assertTrue(lines, n)
            for line in lines:
                # The payload's newline stays on its line, escaped.
                self.assertIn("x\\n[", line, line)
