"""Site backups end to end: "site.backup.requested" events through Redis into
the built agent; rows, log lines and the published archives are read back
from outside, every archive checked with sha256sum, gzip -t, GNU tar and
Python's tarfile."""

import grp
import hashlib
import json
import os
import pwd
import re
import shutil
import subprocess
import tarfile
import tempfile
import uuid

from agent_test import Daemon, daemon_config
from harness import QueueCase, psql, redis_cli, wait_for, write_config

BACKUPS = "/var/lib/tarnhold/backups"
USER = "backupowner"
LONG_DIR = "deep/" + "d" * 90 + "/" + "e" * 90  # needs the ustar prefix or a pax path


def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


class BackupsTest(QueueCase):
    url = None

    def setUp(self):
        super().setUp()
        sh("useradd", "-m", USER)
        self.uid = pwd.getpwnam(USER).pw_uid
        self.gid = pwd.getpwnam(USER).pw_gid
        psql(self.url, "TRUNCATE site_backups, sites, user_account CASCADE")
        self.owner_id = psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                       f"VALUES ('{USER}', 'x', 'free') RETURNING id").splitlines()[0]
        shutil.rmtree("/srv/www", ignore_errors=True)
        shutil.rmtree(BACKUPS, ignore_errors=True)
        self.daemon = None

    def start_agent(self):
        _, text = daemon_config(self.url)
        write_config(text)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.assertTrue(self.daemon.wait_log("[TrashCleanup] worker started", 30), self.daemon.stderr())

    def add_site(self, domain, active=True):
        docroot = f"/srv/www/{domain}/public_html"
        os.makedirs(docroot)
        site_id = psql(self.url, "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, is_active) "
                                 f"VALUES ('{domain}', '{self.owner_id}', 'static', '{docroot}', "
                                 f"'/srv/www/{domain}/logs', {str(active).lower()}) RETURNING id").splitlines()[0]
        return site_id, docroot

    def add_backup(self, site_id):
        return psql(self.url, f"INSERT INTO site_backups (site_id) VALUES ('{site_id}') RETURNING id").splitlines()[0]

    def push(self, site_id, backup_id):
        event = {"type": "site.backup.requested", "id": str(uuid.uuid4()),
                 "payload": {"site_id": site_id, "backup_id": backup_id}}
        redis_cli("RPUSH", "event_queue:site.backup.requested", json.dumps(event))
        return event["id"]

    def wait_done(self, *event_ids):
        ok = wait_for(lambda: all(re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" + e,
                                            self.daemon.stderr()) for e in event_ids), 60)
        self.assertTrue(ok, self.daemon.stderr()[-4000:])

    def row(self, backup_id):
        out = psql(self.url, "SELECT status, coalesce(file_path, ''), coalesce(file_size::text, ''), "
                             "coalesce(checksum, ''), coalesce(error_message, ''), completed_at IS NOT NULL "
                             f"FROM site_backups WHERE id = '{backup_id}'")
        return out.split("|")

    def own(self, path, mode, mtime=None):
        os.lchown(path, self.uid, self.gid)
        os.chmod(path, mode)
        if mtime:
            os.utime(path, (mtime, mtime))

    def seed_tree(self, docroot):
        files = {
            "index.html": (b"<h1>backup</h1>\n", 0o644),
            "bin/run.sh": (b"#!/bin/sh\necho ok\n", 0o4750),
            "big.bin": (os.urandom(3 << 20), 0o600),  # several gzip members
            "text/log.txt": (b"line of text\n" * 200000, 0o640),
            "caf\u00e9.txt": (b"utf-8 name\n", 0o644),
            LONG_DIR + "/file.txt": (b"long path\n", 0o644),
            "p" * 150 + ".txt": (b"one long element: a pax path\n", 0o644),
        }
        for rel, (data, mode) in files.items():
            path = os.path.join(docroot, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            self.own(path, mode, 1600000000)
        for d in ("bin", "text", "deep", "deep/" + "d" * 90, LONG_DIR):
            self.own(os.path.join(docroot, d), 0o750)
        os.symlink("/etc/shadow", os.path.join(docroot, "shadow"))
        os.mkfifo(os.path.join(docroot, "pipe"))
        self.own(docroot, 0o755, 1500000000)
        return files

    def check_archive(self, path, row):
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(row[2], str(len(data)))
        self.assertEqual(row[3], sh("sha256sum", path).stdout.split()[0])
        self.assertEqual(row[3], hashlib.sha256(data).hexdigest())
        self.assertEqual(sh("gzip", "-t", path).returncode, 0)
        listed = sh("tar", "-tzf", path)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return listed.stdout.splitlines()

    def test_backup_streams_the_site_with_its_owners_and_reads_everywhere(self):
        stale = f"{BACKUPS}/temp/{uuid.uuid4()}/payload"
        os.makedirs(stale)
        self.start_agent()
        self.assertFalse(os.path.exists(f"{BACKUPS}/temp"), "stale working directories stay")

        site_id, docroot = self.add_site("b.test")
        files = self.seed_tree(docroot)
        backup_id = self.add_backup(site_id)
        self.wait_done(self.push(site_id, backup_id))

        row = self.row(backup_id)
        self.assertEqual(row[0], "completed", row)
        self.assertEqual(row[4], "")
        self.assertEqual(row[5], "t")
        path = row[1]
        self.assertRegex(path, rf"^{BACKUPS}/sites/{site_id}/backup_\d{{4}}-\d\d-\d\d_\d\d-\d\d-\d\d\.tar\.gz$")
        self.assertEqual(oct(os.stat(path).st_mode & 0o7777), "0o640")
        self.assertEqual(os.listdir(f"{BACKUPS}/temp"), [])

        err = self.daemon.stderr()
        self.assertIn(f"[SiteBackup] processing | backup_id={backup_id} | site_id={site_id} | type=full", err)
        self.assertIn(f"[SiteBackup] completed | backup_id={backup_id} | path={path} | size={row[2]}", err)

        names = self.check_archive(path, row)
        dirs = ["bin", "text", "deep", "deep/" + "d" * 90, LONG_DIR]
        want = sorted("site_files/" + f for f in list(files) + dirs)
        self.assertEqual(sorted(n for n in names if n.startswith("site_files/")), want)
        self.assertEqual(names[:2], ["nginx", "nginx/metadata.json"])
        self.assertEqual(names[-2:], ["site_metadata.json", "ssl_metadata.json"])
        self.assertNotIn("site_files/shadow", names)
        self.assertNotIn("site_files/pipe", names)
        self.assertEqual(names.index("site_files"), 2)

        # GNU tar shows the owner by name; Python agrees on every header.
        verbose = sh("tar", "-tvzf", path).stdout
        self.assertRegex(verbose, rf"-rwsr-x--- {USER}/\S+ +\d+ \S+ \S+ site_files/bin/run.sh")
        with tarfile.open(path, "r:gz") as tf:
            members = {m.name: m for m in tf.getmembers()}
            self.assertEqual(list(members), names)
            root = members["site_files"]
            self.assertEqual((root.mode, root.uid, root.uname, root.mtime), (0o755, self.uid, USER, 1500000000))
            for rel, (data, mode) in files.items():
                m = members["site_files/" + rel]
                self.assertEqual((m.mode, m.uid, m.gid, m.uname, m.mtime), (mode, self.uid, self.gid, USER, 1600000000), rel)
                self.assertEqual(tf.extractfile(m).read(), data, rel)
            nginx_meta = json.loads(tf.extractfile("nginx/metadata.json").read())
            self.assertEqual(nginx_meta, {"error": "no rows in result set"})
            meta_bytes = tf.extractfile("site_metadata.json").read()
            meta = json.loads(meta_bytes)
            self.assertEqual(meta_bytes.decode(), json.dumps(meta, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
            self.assertEqual(meta["id"], site_id)
            ssl = json.loads(tf.extractfile("ssl_metadata.json").read())
            self.assertEqual(ssl["certificates"], [])
            self.assertEqual(members["site_metadata.json"].mode, 0o640)
            self.assertEqual(members["nginx"].mode, 0o750)

        # Extracting as root restores owners, modes and bytes.
        with tempfile.TemporaryDirectory() as out:
            res = sh("tar", "-xzpf", path, "-C", out)
            self.assertEqual(res.returncode, 0, res.stderr)
            st = os.lstat(os.path.join(out, "site_files/bin/run.sh"))
            self.assertEqual((st.st_uid, st.st_mode & 0o7777), (self.uid, 0o4750))
            self.assertEqual(sh("diff", "-r", os.path.join(out, "site_files", "text"),
                                os.path.join(docroot, "text")).returncode, 0)

    def test_concurrent_backups_each_publish_their_own_archive_and_a_redelivery_none(self):
        self.start_agent()
        site_id, docroot = self.add_site("c.test")
        with open(os.path.join(docroot, "data.bin"), "wb") as f:
            f.write(os.urandom(6 << 20))
        inactive_id, _ = self.add_site("off.test", active=False)
        a, b, dead = self.add_backup(site_id), self.add_backup(site_id), self.add_backup(inactive_id)
        events = [self.push(site_id, a), self.push(site_id, b), self.push(site_id, a), self.push(inactive_id, dead)]
        self.wait_done(*events)

        # The redelivered backup finds its row completed: one archive per backup.
        archives = sorted(os.listdir(f"{BACKUPS}/sites/{site_id}"))
        self.assertEqual(len(archives), 2, archives)
        for backup_id in (a, b):
            row = self.row(backup_id)
            self.assertEqual(row[0], "completed", row)
            self.assertIn("site_files/data.bin", self.check_archive(row[1], row))
        self.assertNotEqual(self.row(a)[1], self.row(b)[1])
        self.assertEqual(os.listdir(f"{BACKUPS}/temp"), [])

        row = self.row(dead)
        self.assertEqual(row[:2] + row[4:5], ["failed", "", "site is inactive"])
        self.assertIn(f"[SiteBackup] failed | backup_id={dead} | error=site is inactive", self.daemon.stderr())
