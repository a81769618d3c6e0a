"""File uploads and archives end to end: "file.upload.requested" and
"file.archive.requested" events through Redis into the built agent, with real
accounts; the Redis task records, the placed files (owner, mode, bytes, no
temporaries) and every archive (unzip, GNU tar, Python's zipfile/tarfile)
are read back from outside. /var (the spool, /var/www) and /home are
different overlay mounts in the sandbox: a root under /home takes the copy
path, one under /var/www the link path. A tree under the owner's home is the
account's own (as the site handler leaves it), and the agent writes there
with the account's credentials."""

import io
import json
import os
import pwd
import re
import shutil
import subprocess
import tarfile
import time
import uuid
import zipfile

from agent_test import Daemon, daemon_config
from harness import QueueCase, psql, redis_cli, wait_for, write_config

SPOOL = "/var/lib/tarnhold/tmp/uploads"
RECORDS = "/var/lib/tarnhold/tmp/file-tasks"
USER = "filesowner"


def mode(path):
    return oct(os.lstat(path).st_mode & 0o7777)


def owner(path):
    return pwd.getpwuid(os.lstat(path).st_uid).pw_name


def hgetall(key):
    out = redis_cli("HGETALL", key).splitlines()
    return dict(zip(out[0::2], out[1::2]))


class FilesTest(QueueCase):
    url = None

    def setUp(self):
        super().setUp()
        subprocess.run(["useradd", "-m", USER], capture_output=True)
        psql(self.url, "TRUNCATE sites, user_account CASCADE")
        self.owner_id = psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                                       f"VALUES ('{USER}', 'x', 'free') RETURNING id").splitlines()[0]
        for d in (SPOOL, "/var/www/files", f"/home/{USER}/sites"):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(SPOOL, 0o700)
        keys, text = daemon_config(self.url)
        write_config(text)
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.assertTrue(self.daemon.wait_log("[TrashCleanup] worker started", 30), self.daemon.stderr())

    def give_to_owner(self, path):
        """Under the owner's home, the sites tree from path up belongs to the account."""
        home = f"/home/{USER}/sites"
        if path.startswith(home):
            subprocess.run(["chown", "-R", f"{USER}:{USER}", home], check=True)

    def add_site(self, docroot, domain=None, active=True):
        os.makedirs(docroot, 0o755, exist_ok=True)
        os.chmod(docroot, 0o755)
        self.give_to_owner(docroot)
        domain = domain or f"f{uuid.uuid4().hex[:8]}.test"
        return psql(self.url, "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, is_active) "
                              f"VALUES ('{domain}', '{self.owner_id}', 'static', '{docroot}', "
                              f"'/tmp/logs', {str(active).lower()}) RETURNING id").splitlines()[0]

    def spool(self, data):
        upload_id = str(uuid.uuid4())
        path = f"{SPOOL}/{upload_id}"
        with open(path, "wb") as f:
            f.write(data)
        return upload_id, path

    def push(self, event_type, payload, event_id=None):
        event = {"type": event_type, "id": event_id or str(uuid.uuid4()), "payload": payload}
        redis_cli("RPUSH", "event_queue:" + event_type, json.dumps(event))
        return event["id"]

    def wait_done(self, *event_ids):
        ok = wait_for(lambda: all(re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" + e,
                                            self.daemon.stderr()) for e in event_ids), 60)
        self.assertTrue(ok, self.daemon.stderr()[-4000:])

    def upload(self, site, data, name, target="", task_id=None, **extra):
        upload_id, path = self.spool(data)
        payload = {"task_id": task_id or str(uuid.uuid4()), "site_id": site, "upload_id": upload_id,
                   "tmp_path": path, "target_relative_path": target, "original_filename": name,
                   "size": len(data)}
        payload.update(extra)
        return payload, self.push("file.upload.requested", payload)

    def assert_clean(self, directory):
        left = [n for n in os.listdir(directory) if ".uploading-" in n or ".creating-" in n]
        self.assertEqual(left, [])

    def test_upload_places_the_file_for_the_owner_on_both_paths(self):
        for root in (f"/home/{USER}/sites/a/public_html", "/var/www/files/b/public_html"):
            with self.subTest(root=root):
                site_id = self.add_site(root)
                os.makedirs(root + "/img")
                self.give_to_owner(root)
                data = os.urandom(3 << 20)
                payload, event = self.upload(site_id, data, "photo one.bin", target="img")
                self.wait_done(event)
                dest = root + "/img/photo one.bin"
                rec = hgetall("file_upload_task:" + payload["task_id"])
                self.assertEqual(rec["status"], "completed", self.daemon.stderr()[-3000:])
                self.assertEqual(rec["final_path"], dest)
                self.assertEqual((rec["site_id"], rec["upload_id"], rec["original_name"], rec["size"]),
                                 (site_id, payload["upload_id"], "photo one.bin", str(len(data))))
                self.assertRegex(rec["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertNotIn("error", rec)
                logs = redis_cli("LRANGE", "file_upload_task:" + payload["task_id"] + ":logs", "0", "-1")
                self.assertRegex(logs, r"^\S+Z processing\n\S+Z completed$")
                for key in ("", ":logs"):
                    ttl = int(redis_cli("TTL", "file_upload_task:" + payload["task_id"] + key))
                    self.assertTrue(86390 < ttl <= 86400, ttl)
                with open(dest, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual((owner(dest), mode(dest)), (USER, "0o640"))
                # The directory is re-owned, but keeps the mode the web server reads it by.
                self.assertEqual((owner(root + "/img"), mode(root + "/img")), (USER, "0o755"))
                self.assertFalse(os.path.exists(payload["tmp_path"]))
                self.assert_clean(root + "/img")
                self.assertIn(f"[FileUpload] completed | task_id={payload['task_id']} | final_path={dest}",
                              self.daemon.stderr())

    def test_bad_uploads_fail_with_the_message_and_leave_nothing(self):
        root = f"/home/{USER}/sites/bad/public_html"
        site_id = self.add_site(root)
        with open(root + "/taken.txt", "w") as f:
            f.write("original")
        os.symlink("/etc", root + "/etc-link")
        cases = [
            ({"original_filename": "taken.txt"}, "destination already exists"),
            ({"original_filename": "a/b"}, "invalid file name"),
            ({"original_filename": "x\x01y"}, "invalid file name"),
            ({"target_relative_path": "etc-link"}, f"open {root}/etc-link: path escapes allowed root"),
            ({"target_relative_path": "missing"},
             f"resolve target path: open {root}/missing: No such file or directory"),
            ({"size": 5}, "upload size mismatch"),
            ({"site_id": str(uuid.uuid4())}, "site not found"),
            ({"site_id": "not-a-uuid"}, "invalid site_id: invalid UUID length: 10"),
            # Too long for the file system: the system's own text.
            ({"original_filename": "n" * 256}, f"lstat {root}/{'n' * 256}: File name too long"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                payload, event = self.upload(site_id, b"new bytes", "n.txt", **extra)
                self.wait_done(event)
                rec = hgetall("file_upload_task:" + payload["task_id"])
                self.assertEqual((rec.get("status"), rec.get("error")), ("failed", message))
                self.assertIn("original_name", rec)  # fields of "processing" stay
                self.assertFalse(os.path.exists(payload["tmp_path"]))
        with open(root + "/taken.txt") as f:
            self.assertEqual(f.read(), "original")
        self.assertEqual(sorted(os.listdir(root)), ["etc-link", "taken.txt"])
        self.assertEqual(owner("/etc"), "root")

        # A spool path that does not name the upload is refused and left alone.
        upload_id, path = self.spool(b"keep me")
        other = str(uuid.uuid4())
        event = self.push("file.upload.requested", {"site_id": site_id, "upload_id": other, "tmp_path": path,
                                                    "original_filename": "k.txt"})
        self.wait_done(event)
        self.assertEqual(hgetall("file_upload_task:" + event)["error"], "tmp_path does not match upload_id")
        self.assertTrue(os.path.exists(path))

        # A payload that does not parse writes no record and touches no file.
        for payload in ({"upload_id": upload_id, "tmp_path": path, "original_filename": "z"},
                        {"site_id": site_id, "upload_id": upload_id, "tmp_path": path,
                         "original_filename": "z", "size": 1e30},
                        {"site_id": site_id, "upload_id": upload_id, "tmp_path": path,
                         "original_filename": "z", "size": -1}):
            event = self.push("file.upload.requested", dict(payload, task_id="t-" + uuid.uuid4().hex))
            self.wait_done(event)
            self.assertEqual(redis_cli("KEYS", "file_upload_task:t-*"), "")
        self.assertTrue(os.path.exists(path))
        self.assertIn("invalid size", self.daemon.stderr())

    def test_racing_uploads_for_one_name_leave_one_winner(self):
        root = f"/home/{USER}/sites/race/public_html"
        site_id = self.add_site(root)
        blobs = [bytes([i]) * (8 << 20) for i in range(8)]
        started = [self.upload(site_id, b, "same.bin") for b in blobs]
        self.wait_done(*[e for _, e in started])
        records = [hgetall("file_upload_task:" + p["task_id"]) for p, _ in started]
        winners = [i for i, r in enumerate(records) if r["status"] == "completed"]
        self.assertEqual(len(winners), 1, records)
        for r in records:
            if r["status"] == "failed":
                self.assertIn(r["error"], ("destination already exists",
                                           "move uploaded file: destination already exists"))
        with open(root + "/same.bin", "rb") as f:
            self.assertEqual(f.read(), blobs[winners[0]])
        self.assert_clean(root)
        self.assertEqual(os.listdir(SPOOL), [])

    def test_start_up_removes_a_killed_uploads_temporary_and_fails_its_task(self):
        # As a daemon killed mid-copy leaves it: the record naming the
        # temporary, the half-written temporary, the spool entry and the
        # record "processing". A look-alike name nobody recorded stays.
        root = f"/home/{USER}/sites/killed/public_html"
        site_id = self.add_site(root)
        upload_id, path = self.spool(b"whole file")
        task_id, rec_id = str(uuid.uuid4()), str(uuid.uuid4())
        temp = f".big.iso.uploading-{rec_id}"
        lookalike = f".other.uploading-{uuid.uuid4()}"
        for name in (temp, lookalike):
            with open(f"{root}/{name}", "wb") as f:
                f.write(b"half")
        self.give_to_owner(root)
        os.makedirs(RECORDS, 0o700, exist_ok=True)
        with open(f"{RECORDS}/{rec_id}.json", "w") as f:
            json.dump({"kind": "upload", "task_id": task_id, "upload_id": upload_id, "docroot": root,
                       "rel": "", "temp": temp, "name": "big.iso", "dev": 0, "ino": 0}, f)
        redis_cli("HSET", "file_upload_task:" + task_id, "status", "processing")

        self.daemon.close()
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.assertTrue(wait_for(lambda: "[FileUpload] interrupted | task_id=" + task_id in self.daemon.stderr(), 30),
                        self.daemon.stderr()[-3000:])
        rec = hgetall("file_upload_task:" + task_id)
        self.assertEqual(rec["status"], "failed")
        self.assertIn("upload interrupted", rec["error"])
        self.assertEqual(sorted(os.listdir(root)), [lookalike])
        self.assertFalse(os.path.exists(path))
        self.assertEqual(os.listdir(RECORDS), [])

        # The event, delivered again, is done.
        event = self.push("file.upload.requested", {"task_id": task_id, "site_id": site_id, "upload_id": upload_id,
                                                    "tmp_path": path, "original_filename": "big.iso"})
        self.wait_done(event)
        self.assertIn(f"[FileUpload] already done | task_id={task_id} | status=failed", self.daemon.stderr())
        self.assertEqual(sorted(os.listdir(root)), [lookalike])

    # --- archives ---------------------------------------------------------

    def make_tree(self, root):
        os.makedirs(root + "/docs/a/x")
        os.makedirs(root + "/docs/a-b")
        files = {"docs/a/x/f.txt": b"hello\n", "docs/a.txt": b"text\n", "top.txt": b"top\n",
                 "docs/a-b/big.bin": os.urandom(1 << 20) + b"z" * (3 << 20)}
        for rel, data in files.items():
            with open(f"{root}/{rel}", "wb") as f:
                f.write(data)
        os.chmod(root + "/docs/a.txt", 0o751)
        uid = pwd.getpwnam(USER).pw_uid
        os.chown(root + "/top.txt", uid, uid)
        self.give_to_owner(root)
        return files

    def archive(self, site_id, fmt, output, items, target="", task_id=None):
        payload = {"task_id": task_id or str(uuid.uuid4()), "site_id": site_id, "format": fmt,
                   "output_name": output, "items": items, "target_relative_path": target}
        event = self.push("file.archive.requested", payload)
        self.wait_done(event)
        return hgetall("file_archive_task:" + payload["task_id"])

    def test_zip_and_tar_archives_read_cleanly_everywhere(self):
        root = f"/home/{USER}/sites/arch/public_html"
        site_id = self.add_site(root)
        files = self.make_tree(root)
        want = ["docs", "docs/a", "docs/a/x", "docs/a/x/f.txt", "docs/a-b", "docs/a-b/big.bin",
                "docs/a.txt", "top.txt"]

        rec = self.archive(site_id, "ZIP", "out.zip", ["docs", 5, "top.txt"])
        self.assertEqual(rec["status"], "completed", self.daemon.stderr()[-3000:])
        self.assertEqual((rec["format"], rec["output_path"], rec["output_name"]),
                         ("zip", root + "/out.zip", "out.zip"))
        out = root + "/out.zip"
        self.assertEqual((owner(out), mode(out)), (USER, "0o640"))
        self.assertEqual(mode(root), "0o755")
        test = subprocess.run(["unzip", "-t", out], capture_output=True, text=True)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        with zipfile.ZipFile(out) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
            self.assertEqual(names, [n + "/" if os.path.isdir(f"{root}/{n}") else n for n in want])
            for rel, data in files.items():
                self.assertEqual(z.read(rel), data, rel)
            info = z.getinfo("docs/a.txt")
            self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
            self.assertEqual((info.external_attr >> 16) & 0o7777, 0o751)

        rec = self.archive(site_id, "tar", "out.tar.gz", ["docs", "top.txt"])
        self.assertEqual(rec["status"], "completed", self.daemon.stderr()[-3000:])
        out = root + "/out.tar.gz"
        listing = subprocess.run(["tar", "-tvf", out], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stderr, "")
        self.assertRegex(listing.stdout, rf"-rw-r--r-- {USER}/{USER} +4 .* top.txt\n")
        with tarfile.open(out, "r:") as t:  # stored, even with a .gz name
            members = t.getmembers()
            self.assertEqual([m.name for m in members], want)
            self.assertTrue(members[0].isdir())
            for rel, data in files.items():
                self.assertEqual(t.extractfile(rel).read(), data, rel)
            self.assertEqual(t.getmember("docs/a.txt").mode, 0o751)
        self.assert_clean(root)

    def test_bad_archives_fail_with_the_message_and_leave_nothing(self):
        root = f"/var/www/files/badarch/public_html"
        site_id = self.add_site(root)
        self.make_tree(root)
        os.symlink("/etc/shadow", root + "/docs/a/x/shadow")
        os.symlink("top.txt", root + "/inner-link")
        os.symlink("/etc", root + "/etc-link")
        os.makedirs(root + "/fifo-dir")
        os.mkfifo(root + "/fifo-dir/pipe")
        with open(root + "/taken.zip", "w") as f:
            f.write("mine")
        # A file whose bytes change under the reader: a sysfs attribute
        # announces 4096 bytes and reads fewer.
        os.makedirs(root + "/changing")
        open(root + "/changing/count", "w").close()
        subprocess.run(["mount", "--bind", "/sys/kernel/uevent_seqnum", root + "/changing/count"], check=True)
        self.addCleanup(subprocess.run, ["umount", root + "/changing/count"])
        cases = [
            ("tar", "o.tar", ["changing"], f"read {root}/changing/count: file changed while it was archived"),
            ("zip", "o.zip", ["changing"], f"read {root}/changing/count: file changed while it was archived"),
            ("zip", "o.zip", ["docs"], f"symlinks cannot be archived: {root}/docs/a/x/shadow"),
            ("tar", "o.tar", ["inner-link"], f"symlinks cannot be archived: {root}/inner-link"),
            ("tar", "o.tar", ["etc-link"], f"open {root}/etc-link: path escapes allowed root"),
            ("zip", "o.zip", ["fifo-dir"], f"unsupported file type: {root}/fifo-dir/pipe"),
            ("zip", "o.zip", ["../x"], "invalid file name"),
            ("zip", "o.zip", ["missing"],
             f'resolve archive item "missing": open {root}/missing: No such file or directory'),
            ("zip", "taken.zip", ["top.txt"], "destination already exists"),
            ("zip", "a/b.zip", ["top.txt"], "invalid file name"),
        ]
        for fmt, output, items, message in cases:
            with self.subTest(items=items, output=output):
                rec = self.archive(site_id, fmt, output, items)
                self.assertEqual((rec.get("status"), rec.get("error")), ("failed", message))
                self.assertEqual(rec["format"], fmt)
        self.assertEqual(sorted(os.listdir(root)),
                         ["changing", "docs", "etc-link", "fifo-dir", "inner-link", "taken.zip", "top.txt"])
        with open(root + "/taken.zip") as f:
            self.assertEqual(f.read(), "mine")

        # Payloads that do not parse write no record.
        for payload, message in (({"format": "tgz", "output_name": "o", "items": ["top.txt"]},
                                  "invalid archive format"),
                                 ({"format": "zip", "output_name": "o", "items": [5]}, "missing archive items"),
                                 ({"format": "zip", "items": ["top.txt"]}, "missing output_name")):
            event = self.push("file.archive.requested", dict(payload, site_id=site_id, task_id="t-x"))
            self.wait_done(event)
            self.assertRegex(self.daemon.stderr(), rf"event={event} \| duration=\S+ \| error={message}\n")
        self.assertEqual(redis_cli("KEYS", "file_archive_task:t-*"), "")

    def test_two_archives_for_one_name_leave_one_winner(self):
        root = f"/home/{USER}/sites/arace/public_html"
        site_id = self.add_site(root)
        self.make_tree(root)
        tasks = [str(uuid.uuid4()) for _ in range(4)]
        for t in tasks:
            self.push("file.archive.requested", {"task_id": t, "site_id": site_id, "format": "zip",
                                                 "output_name": "same.zip", "items": ["docs"]})
        self.assertTrue(wait_for(lambda: all(hgetall("file_archive_task:" + t).get("status") in
                                             ("completed", "failed") for t in tasks), 60))
        recs = [hgetall("file_archive_task:" + t) for t in tasks]
        self.assertEqual(sum(r["status"] == "completed" for r in recs), 1, recs)
        for r in recs:
            if r["status"] == "failed":
                self.assertIn(r["error"], ("destination already exists",
                                           "publish archive: destination already exists"))
        self.assertEqual(subprocess.run(["unzip", "-tq", root + "/same.zip"]).returncode, 0)
        self.assert_clean(root)

    def test_full_disk_and_account_runtime_user(self):
        # A 1 MiB file system as the document root: the copy and the archive
        # both run out of space and leave nothing behind.
        root = "/var/www/files/tiny"
        os.makedirs(root)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", root], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", root]))
        site_id = self.add_site(root)
        payload, event = self.upload(site_id, os.urandom(3 << 20), "big.bin")
        self.wait_done(event)
        rec = hgetall("file_upload_task:" + payload["task_id"])
        self.assertEqual(rec["status"], "failed")
        self.assertTrue(rec["error"].startswith("move uploaded file: write "), rec["error"])
        self.assertTrue(rec["error"].endswith("No space left on device"), rec["error"])
        self.assertEqual(os.listdir(root), [])
        self.assertFalse(os.path.exists(payload["tmp_path"]))

        os.makedirs(root + "/d")
        with open(root + "/d/r.bin", "wb") as f:
            f.write(os.urandom(700 << 10))
        rec = self.archive(site_id, "tar", "d.tar", ["d"])
        self.assertEqual(rec["status"], "failed")
        self.assertIn("No space left on device", rec["error"])
        self.assertEqual(os.listdir(root), ["d"])

        # With an account_runtime row, its system user owns the placed file.
        subprocess.run(["useradd", "-M", "rtowner"], capture_output=True)
        psql(self.url, "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, "
                       f"logs_dir, backup_dir) VALUES ('{self.owner_id}', 'rtowner', '/h', '/s', '/l', '/b')")
        site2 = self.add_site("/var/www/files/rt/public_html")
        payload, event = self.upload(site2, b"x", "x.txt")
        self.wait_done(event)
        self.assertEqual(hgetall("file_upload_task:" + payload["task_id"])["status"], "completed")
        self.assertEqual(owner("/var/www/files/rt/public_html/x.txt"), "rtowner")
        psql(self.url, "DELETE FROM account_runtime")
