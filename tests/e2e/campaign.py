"""A burst of mixed events for the crash and outage tests: what the panel
prepares (rows, spool files, accounts, databases), the events themselves,
and the tally of what became of each one.

Every event carries the outcome it must end with: good work ends
"applied"/"completed"/"active", a refused payload ends with its failure row
or hash, a payload that does not parse ends with its log line. The tally
reads rows, Redis hashes, /etc/passwd, MariaDB and the sites' trees once and
prints the figures (`Tally.line()`); the tests assert on them.

Sizes: `Mix(n)` shares n events out as a quarter site configurations, a
tenth account provisioning, 15 % database actions, a quarter uploads, 15 %
backups and 10 % bad payloads; the sites number n / 20 (at least 10)."""

import hashlib
import json
import os
import re
import subprocess
import uuid

from databases_test import DEFAULT_CONFIG, MYSQL_CONFIG, mariadb
from harness import REDIS_HOST, REDIS_PORT, redis_cli

SPOOL = "/var/lib/tarnhold/tmp/uploads"
BACKUPS = "/var/lib/tarnhold/backups"
WORKING = {"pending", "queued", "processing", "generating", "retrying"}
BAD_KINDS = ["bad_json", "bad_config", "bad_upload", "bad_backup", "bad_db", "bad_account"]
ACCOUNT_STEPS = ["create_linux_user", "set_linux_password", "create_home_directory",
                 "create_public_html_directory", "create_logs_directory", "create_ssh_directory",
                 "setup_permissions"]
DONE_LINE = re.compile(r"\[HANDLER\] (?:success|failed) \| handler=\S+ \| event=(\S+) ")
BAD_JSON_LINE = re.compile(r"\[ERROR\] invalid event JSON: .* \| raw: not json (\S+)")


def psql_script(url, sql):
    """Runs a long SQL script through psql's standard input; returns its rows."""
    out = subprocess.run(["psql", url, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At"], input=sql,
                         capture_output=True, text=True, check=True)
    return [line.split("|") for line in out.stdout.splitlines() if line]


def redis_pipe(commands):
    """Runs Redis commands (lists of words without blanks) in one redis-cli; one reply each."""
    text = "".join(" ".join(c) + "\n" for c in commands)
    out = subprocess.run(["redis-cli", "-h", REDIS_HOST, "-p", REDIS_PORT], input=text,
                         capture_output=True, text=True, check=True)
    return out.stdout.split("\n")[:len(commands)]


def q(text):
    return "'" + text.replace("'", "''") + "'"


class Event:
    def __init__(self, kind, event_type, payload, expect, key=None):
        self.id = str(uuid.uuid4())
        self.kind, self.type, self.expect, self.key = kind, event_type, expect, key
        if kind == "bad_json":
            self.raw = "not json " + self.id
        else:
            self.raw = json.dumps({"type": event_type, "id": self.id, "payload": payload})


class Mix:
    """The panel's side of n mixed events over a migrated database with one
    account owning the sites (SitesCase's), nginx and MariaDB running."""

    def __init__(self, n, url, owner_id, owner_name):
        self.url, self.owner_id, self.owner = url, owner_id, owner_name
        self.tag = uuid.uuid4().hex[:6]
        shares = {"config": 0.25, "account": 0.10, "db": 0.15, "upload": 0.25, "backup": 0.15}
        counts = {k: int(n * v) for k, v in shares.items()}
        counts["bad"] = n - sum(counts.values())
        self.sites = [(str(uuid.uuid4()), f"c{self.tag}-{i}.test") for i in range(max(10, n // 20))]
        self.inactive = str(uuid.uuid4())
        self.events, self.accounts, self.dbs, self.db_users = [], [], [], []
        self.sql, self.grant_objects = [], []
        self._add_sites()
        for kind, count in counts.items():
            for i in range(count):
                getattr(self, "_" + kind)(i)

    def docroot(self, domain):
        return f"/srv/www/{domain}/public_html"

    # --- what the panel writes before it queues -----------------------------

    def _add_sites(self):
        rows = []
        for site_id, domain in self.sites + [(self.inactive, f"off-{self.tag}.test")]:
            root = self.docroot(domain)
            os.makedirs(root)
            with open(root + "/page.html", "w") as f:
                f.write(domain)
            active = "false" if site_id == self.inactive else "true"
            rows.append(f"('{site_id}', {q(domain)}, '{self.owner_id}', 'static', {q(root)}, "
                        f"{q(os.path.dirname(root) + '/logs')}, {active})")
        # The tree is the account's, as a first configuration leaves it.
        subprocess.run(["chown", "-R", f"{self.owner}:{self.owner}", "/srv/www"], check=True)
        self.sql.append("INSERT INTO sites (id, domain, owner_id, stack, docroot, log_dir, is_active) "
                        "VALUES " + ", ".join(rows) + ";")

    def site(self, i):
        return self.sites[i % len(self.sites)]

    def _config(self, i):
        site_id, _ = self.site(i)
        self.events.append(Event("config", "site.config.requested", {"site_id": site_id}, "applied",
                                 site_id))

    def _account(self, i, username=None):
        """A panel account and its seven planned steps; a username the steps refuse
        makes a bad one."""
        name = username or f"c{self.tag}a{i}"
        user_id, task_id = str(uuid.uuid4()), str(uuid.uuid4())
        self.sql.append(f"INSERT INTO user_account (id, username, password_hash, plan) VALUES "
                        f"('{user_id}', 'p{self.tag}{i}{'bad' if username else ''}', 'x', 'free');"
                        f"INSERT INTO user_provisioning_task (id, user_id, status) VALUES "
                        f"('{task_id}', '{user_id}', 'queued');")
        steps = []
        for order, key in enumerate(ACCOUNT_STEPS, 1):
            payload = {"username": name}
            if key == "set_linux_password":
                payload["password"] = "Pw-" + uuid.uuid4().hex
            steps.append(f"('{task_id}', '{key}', '{key}', {order}, {q(json.dumps(payload))}::jsonb)")
        self.sql.append("INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order, "
                        "payload) VALUES " + ", ".join(steps) + ";")
        if not username:
            self.accounts.append(name)
        kind = "bad_account" if username else "account"
        self.events.append(Event(kind, "user.provisioning.requested", {"task_id": task_id},
                                 "failed" if username else "completed", task_id))

    def _db(self, i):
        site_id, _ = self.site(i)
        row = str(uuid.uuid4())
        which = i % 3
        if which == 0:
            name = f"c{self.tag}d{i}"
            self.dbs.append(name)
            self.sql.append(f"INSERT INTO site_databases (id, site_id, name) VALUES "
                            f"('{row}', '{site_id}', '{name}');")
            payload = {"action": "create_database", "database_id": row, "name": name}
            table = "site_databases"
        elif which == 1:
            name = f"c{self.tag}u{i}"
            self.db_users.append(name)
            self.sql.append(f"INSERT INTO site_database_users (id, site_id, username) VALUES "
                            f"('{row}', '{site_id}', '{name}');")
            payload = {"action": "create_user", "user_id": row, "username": name,
                       "password": "Pw-" + uuid.uuid4().hex}
            table = "site_database_users"
        else:
            # A grant joins a database and a user the panel already has.
            db, user = f"c{self.tag}gd{i}", f"c{self.tag}gu{i}"
            self.dbs.append(db)
            self.db_users.append(user)
            db_row, user_row = str(uuid.uuid4()), str(uuid.uuid4())
            self.sql.append(
                f"INSERT INTO site_databases (id, site_id, name, status) VALUES "
                f"('{db_row}', '{site_id}', '{db}', 'active');"
                f"INSERT INTO site_database_users (id, site_id, username, status) VALUES "
                f"('{user_row}', '{site_id}', '{user}', 'active');"
                f"INSERT INTO site_database_grants (id, site_id, database_id, user_id) VALUES "
                f"('{row}', '{site_id}', '{db_row}', '{user_row}');")
            self.grant_objects.append(f"CREATE DATABASE `{db}`; CREATE USER '{user}'@'localhost' "
                                      f"IDENTIFIED BY 'Pw-{uuid.uuid4().hex}';")
            payload = {"action": "assign_user", "grant_id": row, "database": db, "username": user,
                       "privileges": ["select", "insert"]}
            table = "site_database_grants"
        payload["site_id"] = site_id
        self.events.append(Event("db", "database.action.requested", payload, "active",
                                 (table, row)))

    def _upload(self, i, site_id=None):
        sid, domain = self.site(i)
        upload_id, task_id = str(uuid.uuid4()), str(uuid.uuid4())
        data = hashlib.sha256(upload_id.encode()).hexdigest().encode() * (1 + i % 64)
        path = f"{SPOOL}/{upload_id}"
        os.makedirs(SPOOL, 0o700, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        name = f"u{i}-{self.tag}.bin"
        payload = {"task_id": task_id, "site_id": site_id or sid, "upload_id": upload_id,
                   "tmp_path": path, "target_relative_path": "", "original_filename": name,
                   "size": len(data)}
        ev = Event("bad_upload" if site_id else "upload", "file.upload.requested", payload,
                   "failed" if site_id else "completed", task_id)
        ev.dest = f"{self.docroot(domain)}/{name}"
        ev.data, ev.spool = data, path
        self.events.append(ev)

    def _backup(self, i, site_id=None):
        sid = site_id or self.site(i)[0]
        row = str(uuid.uuid4())
        self.sql.append(f"INSERT INTO site_backups (id, site_id) VALUES ('{row}', '{sid}');")
        self.events.append(Event("bad_backup" if site_id else "backup", "site.backup.requested",
                                 {"site_id": sid, "backup_id": row},
                                 "failed" if site_id else "completed", row))

    def _bad(self, i):
        kind = BAD_KINDS[i % len(BAD_KINDS)]
        if kind == "bad_json":
            self.events.append(Event(kind, "site.config.requested", None, "logged"))
        elif kind == "bad_config":
            self.events.append(Event(kind, "site.config.requested", {"site_id": 5}, "logged"))
        elif kind == "bad_upload":
            self._upload(10_000 + i, site_id=str(uuid.uuid4()))
        elif kind == "bad_backup":
            self._backup(i, site_id=self.inactive)
        elif kind == "bad_db":
            row, site_id = str(uuid.uuid4()), self.site(i)[0]
            name = f"bad-{self.tag}-{i}"
            self.sql.append(f"INSERT INTO site_databases (id, site_id, name) VALUES "
                            f"('{row}', '{site_id}', '{name}');")
            self.events.append(Event(kind, "database.action.requested",
                                     {"action": "create_database", "database_id": row, "name": name,
                                      "site_id": site_id}, "failed", ("site_databases", row)))
        else:
            self._account(i, username="-rf")

    def prepare(self):
        """Writes the rows and the MariaDB objects the grants need."""
        psql_script(self.url, "BEGIN;\n" + "\n".join(self.sql) + "\nCOMMIT;\n")
        if self.grant_objects:
            rc, out = mariadb(" ".join(self.grant_objects))
            assert rc == 0, out
        os.makedirs(os.path.dirname(DEFAULT_CONFIG), exist_ok=True)
        subprocess.run(["cp", MYSQL_CONFIG, DEFAULT_CONFIG], check=True)

    def push(self, part=slice(None)):
        """Queues the events (or a slice of them) at once, each type on its own
        list in one call."""
        by_type = {}
        for ev in self.events[part]:
            by_type.setdefault(ev.type, []).append(ev.raw)
        for event_type, raws in by_type.items():
            redis_cli("RPUSH", "event_queue:" + event_type, *raws)

    def cleanup(self):
        """Drops what the burst left in MariaDB and /etc/passwd (the sandbox goes anyway)."""
        drops = [f"DROP DATABASE IF EXISTS `{d}`;" for d in self.dbs]
        drops += [f"DROP USER IF EXISTS '{u}'@'localhost';" for u in self.db_users]
        if drops:
            mariadb(" ".join(drops))
        for name in self.accounts:
            subprocess.run(["userdel", "-r", name], capture_output=True)

    # --- the tally ----------------------------------------------------------

    def tally(self, logs):
        return Tally(self, logs)


class Tally:
    """What became of every event: final (its expected outcome), wrong (a final
    outcome that is not the one its work earned), missing (no final outcome
    at all), duplicates (a second account, uid, database user or grant), strays
    (files no row or hash accounts for: a second archive, a half-written upload
    or working directory) and rows left in a working state."""

    def __init__(self, mix, logs):
        self.mix = mix
        text = "\n".join(logs)
        done = set(DONE_LINE.findall(text)) | set(BAD_JSON_LINE.findall(text))
        dead = redis_cli("LRANGE", "event_queue:dead", "0", "-1")
        states = self._states()
        self.final, self.wrong, self.missing, self.dead = [], [], [], []
        for ev in mix.events:
            got = states.get(ev.id)
            if ev.id in dead:
                self.dead.append(ev)
            if ev.expect in ("logged", "applied") and ev.id not in done:
                self.missing.append(ev)
            elif ev.kind == "config" and got in WORKING:
                # This run ended; the site's row waits for a later event, the one missing.
                self.final.append(ev)
            elif got is None or got in WORKING:
                self.missing.append(ev)
            elif got == ev.expect:
                self.final.append(ev)
            else:
                self.wrong.append((ev, got))
        self.stuck = self._stuck()
        self.duplicates, self.strays = self._duplicates(), self._strays()
        self.spool_lost = [ev for ev in mix.events if ev.kind == "upload"
                           and not os.path.exists(ev.spool) and not self._placed(ev)]

    def _states(self):
        """The recorded status of each event's own row or hash ("logged" for
        events whose only outcome is a log line)."""
        mix, out = self.mix, {}
        rows = {}
        for table in ("site_databases", "site_database_users", "site_database_grants"):
            for rid, status in psql_script(mix.url, f"SELECT id, status FROM {table};"):
                rows[(table, rid)] = status
        for table in ("site_backups", "user_provisioning_task"):
            for rid, status in psql_script(mix.url, f"SELECT id, status FROM {table};"):
                rows[rid] = status
        sites = dict(psql_script(mix.url, "SELECT id, config_status FROM sites;"))
        uploads = [ev for ev in mix.events if ev.type == "file.upload.requested"]
        hashes = redis_pipe([["HGET", "file_upload_task:" + ev.key, "status"] for ev in uploads])
        for ev, status in zip(uploads, hashes):
            # A completed upload is only as good as the bytes at its place.
            if status == "completed" and not self._placed(ev):
                status = "completed without its file"
            out[ev.id] = status or None
        for ev in mix.events:
            if ev.expect == "logged":
                out[ev.id] = "logged"
            elif ev.kind == "config":
                out[ev.id] = sites.get(ev.key)
            elif ev.type != "file.upload.requested":
                out[ev.id] = rows.get(ev.key)
        return out

    def _placed(self, ev):
        try:
            with open(ev.dest, "rb") as f:
                return f.read() == ev.data
        except OSError:
            return False

    def _stuck(self):
        mix = self.mix
        stuck = psql_script(mix.url, """
            SELECT 'site ' || domain || ' ' || config_status FROM sites
             WHERE config_status IN ('generating') OR (config_status = 'pending' AND is_active);
            SELECT 'backup ' || id || ' ' || status FROM site_backups WHERE status IN ('pending', 'processing');
            SELECT 'task ' || id || ' ' || status FROM user_provisioning_task
             WHERE status IN ('pending', 'queued', 'processing');
            SELECT 'step ' || id || ' ' || status FROM user_provisioning_step
             WHERE status IN ('processing', 'retrying');
            SELECT 'database ' || name || ' ' || status FROM site_databases WHERE status = 'pending';
            SELECT 'db user ' || username || ' ' || status FROM site_database_users WHERE status = 'pending';
            SELECT 'grant ' || id || ' ' || status FROM site_database_grants WHERE status = 'pending';
        """)
        uploads = [ev for ev in mix.events if ev.type == "file.upload.requested"]
        hashes = redis_pipe([["HGET", "file_upload_task:" + ev.key, "status"] for ev in uploads])
        return [r[0] for r in stuck] + [f"upload {ev.key} processing" for ev, s in zip(uploads, hashes)
                                         if s == "processing"]

    def _duplicates(self):
        mix, dups = self.mix, []
        with open("/etc/passwd") as f:
            entries = [line.split(":") for line in f]
        for name in set(mix.accounts):
            lines = [e for e in entries if e[0] == name]
            if len(lines) > 1:
                dups.append(f"account {name} x{len(lines)}")
        uids = [e[2] for e in entries]
        dups += [f"uid {u} x{uids.count(u)}" for u in set(uids) if uids.count(u) > 1]
        rc, out = mariadb(f"SELECT CONCAT('grant ', User, ' on ', Db, ' x', COUNT(*)) FROM mysql.db "
                          f"WHERE User LIKE 'c{mix.tag}%' GROUP BY User, Db HAVING COUNT(*) > 1; "
                          f"SELECT CONCAT('db user ', User, ' x', COUNT(*)) FROM mysql.user "
                          f"WHERE User LIKE 'c{mix.tag}%' GROUP BY User, Host HAVING COUNT(*) > 1")
        dups += out.splitlines() if rc == 0 else [f"mariadb: {out}"]
        return dups

    def _strays(self):
        mix, strays = self.mix, []
        # Every file in a site's tree is one the burst placed (or the site's own).
        placed = {ev.dest for ev in mix.events if ev.kind == "upload"}
        for _, domain in mix.sites:
            root = mix.docroot(domain)
            for name in os.listdir(root):
                path = f"{root}/{name}"
                if os.path.isfile(path) and name not in ("index.html", "page.html") and path not in placed:
                    strays.append(f"file {path}")
        # One archive per completed backup, nothing half-written beside them.
        recorded = {r[0] for r in psql_script(mix.url, "SELECT file_path FROM site_backups "
                                                       "WHERE file_path IS NOT NULL;")}
        for site_id, _ in mix.sites:
            d = f"{BACKUPS}/sites/{site_id}"
            for name in os.listdir(d) if os.path.isdir(d) else []:
                if f"{d}/{name}" not in recorded:
                    strays.append(f"archive {d}/{name}")
        for name in os.listdir(f"{BACKUPS}/temp") if os.path.isdir(f"{BACKUPS}/temp") else []:
            strays.append(f"backup working dir {name}")
        return strays

    def figures(self):
        return {"events": len(self.mix.events), "final": len(self.final), "wrong": len(self.wrong),
                "missing": len(self.missing), "dead_lettered": len(self.dead),
                "duplicates": len(self.duplicates), "strays": len(self.strays),
                "stuck_rows": len(self.stuck),
                "spool_lost": len(self.spool_lost)}

    def line(self):
        kinds = {}
        for ev in self.missing:
            kinds[ev.kind] = kinds.get(ev.kind, 0) + 1
        by_kind = " ".join(f"{k}={v}" for k, v in sorted(kinds.items()))
        return " ".join(f"{k}={v}" for k, v in self.figures().items()) + f" (missing: {by_kind or 'none'})"

    def details(self, limit=15):
        """A few of each kind of fault, for the failure message."""
        parts = [f"missing: {ev.kind} {ev.id}" for ev in self.missing[:limit]]
        parts += [f"wrong: {ev.kind} {ev.id} is {got!r}, wants {ev.expect!r}" for ev, got in self.wrong[:limit]]
        parts += ["duplicate: " + d for d in self.duplicates[:limit]]
        parts += ["stray: " + d for d in self.strays[:limit]]
        parts += ["stuck: " + s for s in self.stuck[:limit]]
        parts += [f"spool lost: {ev.key}" for ev in self.spool_lost[:limit]]
        return "\n".join(parts)
