#!/usr/bin/env python3
"""The guided part of scripts/demo.sh: plays the panel against a running
`tarnhold-agent agent` inside the sandbox. Each step seeds the rows the panel
would write, pushes the panel's event into Redis, waits for the agent's
"[HANDLER] success|failed" line and shows what came back: rows, files, what
nginx serves, a database login, an archive listing, the metrics posts.

    scripts/demo-tour.py AGENT_LOG METRICS_FILE NODE_ID

Exits 1 when a step did not work (after showing why).
"""

import json
import os
import re
import secrets
import subprocess
import sys
import time
import uuid

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
from harness import PG_URL, psql, redis_cli, wait_for  # noqa: E402

AGENT_LOG, METRICS_FILE, NODE_ID = sys.argv[1:4]
USER = "shopowner"
DOMAIN = "shop.test"
SITE_DIR = f"/srv/www/{DOMAIN}"
MYSQL_SOCKET = os.environ.get("TARNHOLD_TEST_MYSQL_SOCKET", "")
HAVE_ACME = os.environ.get("TARNHOLD_TEST_ACME") == "1"
SPOOL = "/var/lib/tarnhold/tmp/uploads"
# The sandbox's ACME front holds 127.0.0.1:443, so the site's TLS listener
# takes another loopback address.
TLS_ADDR = "127.0.0.2"
TLS_TEMPLATE = """server {
    listen 80;
{{ if .SSLEnabled }}    listen %s:443 ssl;
    ssl_certificate {{ .SSLFullChainPath }};
    ssl_certificate_key {{ .SSLKeyPath }};
{{ end }}    server_name {{ .Domain }};

    root {{ .RootPath }};
    index index.html index.htm;

    access_log {{ .AccessLog }};
    error_log {{ .ErrorLog }};

    location /.well-known/acme-challenge/ {
        alias {{ .AcmeWebroot }}/;
        try_files $uri =404;
    }

    location / {
        try_files $uri $uri/ =404;
    }
}
""" % TLS_ADDR

failures = []


# --- output ----------------------------------------------------------------------

def step(title):
    print(f"\n### {title}", flush=True)


def say(label, text):
    lines = str(text).rstrip("\n").splitlines() or [""]
    print(f"  {label:<8} {lines[0]}")
    for line in lines[1:]:
        print(f"  {'':<8} {line}")
    sys.stdout.flush()


def check(ok, what):
    """Records a failed expectation; the tour goes on so the rest still shows."""
    if not ok:
        failures.append(what)
        say("FAILED", what)
    return ok


def sh(*args, env=None, input=None):
    res = subprocess.run(list(args), capture_output=True, text=True, input=input,
                         env=None if env is None else {**os.environ, **env})
    return res.returncode, res.stdout, res.stderr


def table(sql):
    """A query's rows as psql prints them, without the row count."""
    _, out, err = sh("psql", PG_URL, "-X", "-P", "footer=off", "-c", sql)
    return out or err


def one(sql):
    return psql(PG_URL, sql).splitlines()[0]


def masked(payload):
    return {k: ("****" if k in ("password", "private_key") else v) for k, v in payload.items()}


# --- the agent -------------------------------------------------------------------

def agent_log():
    with open(AGENT_LOG, errors="replace") as f:
        return f.read()


def push(event_type, payload, timeout=90):
    """Pushes one event the way the panel does and waits for its outcome."""
    event = {"type": event_type, "id": str(uuid.uuid4()),
             "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
             "source_id": "panel", "node_id": NODE_ID, "payload": payload}
    redis_cli("LPUSH", "event_queue:" + event_type, json.dumps(event))
    say("pushed", f"LPUSH event_queue:{event_type} payload={json.dumps(masked(payload))}")
    pattern = re.compile(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event=" +
                         event["id"] + r".*")
    found = wait_for(lambda: pattern.search(agent_log()), timeout, 0.1)
    if not found:
        check(False, f"no outcome for {event_type} within {timeout}s (see {AGENT_LOG})")
        return False
    say("agent", found.group(0))
    return check(found.group(1) == "success", f"{event_type} failed")


def curl(*args):
    _, out, err = sh("curl", "-s", "-m", "10", *args)
    return out, err


def title_of(page):
    m = re.search(r"<title>(.*?)</title>", page)
    return m.group(1) if m else page.strip()[:60]


# --- steps -----------------------------------------------------------------------

def hosting_account():
    step("1. a hosting account (user.provisioning.requested)")
    password = secrets.token_urlsafe(12)
    user_id = one("INSERT INTO user_account (username, password_hash, plan) "
                  f"VALUES ('{USER}', 'x', 'free') RETURNING id")
    keys = ["create_linux_user", "set_linux_password", "create_home_directory",
            "create_public_html_directory", "create_logs_directory", "create_ssh_directory",
            "setup_permissions"]
    values = ", ".join(
        f"('{k}', '{k}', {i}, $${json.dumps({'username': USER, 'password': password} if k == 'set_linux_password' else {'username': USER})}$$::jsonb)"
        for i, k in enumerate(keys, 1))
    task_id = one("WITH t AS (INSERT INTO user_provisioning_task (user_id, status) "
                  f"VALUES ('{user_id}', 'queued') RETURNING id), "
                  "s AS (INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order, "
                  f"payload) SELECT t.id, v.* FROM t, (VALUES {values}) AS v) SELECT id FROM t")
    say("seeded", f"user_account {USER}, user_provisioning_task with {len(keys)} steps")
    push("user.provisioning.requested", {"task_id": task_id})
    say("row", one("SELECT 'user_provisioning_task: status=' || status || ' progress=' || progress "
                   f"FROM user_provisioning_task WHERE id = '{task_id}'"))
    _, passwd, _ = sh("getent", "passwd", USER)
    _, status, _ = sh("passwd", "-S", USER)
    _, homes, _ = sh("ls", "-ld", f"/home/{USER}", f"/home/{USER}/public_html", f"/home/{USER}/.ssh")
    say("host", passwd + f"passwd -S: {status.strip()}\n" + homes)
    check(passwd.startswith(USER + ":") and " P " in status, "account missing or without a password")
    return user_id


def site_over_http(owner_id):
    step("2. a site served over HTTP (site.config.requested)")
    site_id = one("INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
                  f"VALUES ('{DOMAIN}', '{owner_id}', 'static', '{SITE_DIR}/public_html', "
                  f"'{SITE_DIR}/logs') RETURNING id")
    say("seeded", f"sites {DOMAIN} (static, docroot {SITE_DIR}/public_html)")
    push("site.config.requested", {"site_id": site_id})
    say("row", table("SELECT domain, config_status, left(config_hash, 16) AS config_hash "
                     f"FROM sites WHERE id = '{site_id}'"))
    vhost = f"/etc/tarnhold-nginx/sites-enabled/{DOMAIN}.conf"
    _, listing, err = sh("ls", "-l", vhost)
    say("file", listing or err)
    out, _ = curl("-i", "-H", f"Host: {DOMAIN}", "http://127.0.0.1/")
    status = out.splitlines()[0] if out else "(no answer)"
    say("http", f"curl -H 'Host: {DOMAIN}' http://127.0.0.1/ -> {status.strip()} | "
                f"<title>{title_of(out)}</title>")
    default, _ = curl("http://127.0.0.1/")
    say("http", f"curl http://127.0.0.1/ (the default server) -> {default.strip()}")
    check(" 200" in status and DOMAIN in title_of(out), "the site is not served over HTTP")
    return site_id


def certificate(site_id):
    step("3. its certificate from the local ACME CA (ssl.issue), then HTTPS")
    if not HAVE_ACME:
        say("skipped", "no local ACME CA (scripts/services.sh starts one when pebble, "
                       "pebble-challtestsrv and lego are installed)")
        return
    task = one(f"INSERT INTO ssl_provisioning_task (site_id) VALUES ('{site_id}') RETURNING id")
    for i, key in enumerate(("validation", "issuance", "installation", "verification"), 1):
        psql(PG_URL, "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) "
                     f"VALUES ('{task}', '{key}', '{key}', {i})")
    say("seeded", "ssl_provisioning_task with 4 steps")
    push("ssl.issue", {"site_id": site_id, "provisioning_task_id": task}, timeout=180)
    # Each step's status and the last line of its output (lego's is long).
    rows = psql(PG_URL, "SELECT step_key || ': ' || status || ' | ' || "
                        "coalesce(substring(rtrim(output_log, E'\\n') from '[^\\n]*$'), '') "
                        f"FROM ssl_provisioning_step WHERE task_id = '{task}' ORDER BY step_order")
    say("steps", "\n".join(re.sub(r"^(\S+ \S+ \| )\d{4}/\d\d/\d\d [\d:]+ ", r"\1", l)[:120]
                           for l in rows.splitlines()))
    say("row", table("SELECT provider, status, domains, to_char(expires_at, 'YYYY-MM-DD') AS expires "
                     f"FROM ssl_certificates WHERE site_id = '{site_id}'"))
    _, files, _ = sh("ls", "-l", f"/etc/tarnhold/ssl/{DOMAIN}")
    say("files", "\n".join(files.splitlines()[1:]))

    # What the panel does next: the site's vhost switches to TLS.
    path = "/opt/tarnhold/templates/tls-vhost.tarnt"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(TLS_TEMPLATE)
    psql(PG_URL, f"UPDATE templates SET template_path = '{path}' WHERE slug = 'default-nginx-vhost'; "
                 f"UPDATE sites SET ssl_enabled = true WHERE id = '{site_id}'")
    say("seeded", f"sites.ssl_enabled = true, vhost template {path} (listens on {TLS_ADDR}:443)")
    push("site.config.requested", {"site_id": site_id})
    # The CA's root signs the served chain: curl checks it for real.
    root = "/run/tarnhold-demo-acme-root.pem"
    pem, _ = curl("-k", "https://127.0.0.1:15000/roots/0")
    with open(root, "w") as f:
        f.write(pem)
    out, err = curl("-v", "--cacert", root, "--resolve", f"{DOMAIN}:443:{TLS_ADDR}",
                    f"https://{DOMAIN}/")
    subject = re.search(r"subject: (.*)", err)
    issuer = re.search(r"issuer: (.*)", err)
    verified = re.search(r"SSL certificate verify ok", err)
    status = re.search(r"< (HTTP/\S+ \d+.*)", err)
    say("https", f"curl --cacert <CA root> https://{DOMAIN}/ -> "
                 f"{status.group(1).strip() if status else '(no answer)'} | <title>{title_of(out)}</title>")
    say("", f"subject {subject.group(1) if subject else '?'}; issuer {issuer.group(1) if issuer else '?'}; "
            f"{'verify ok' if verified else 'NOT verified'}")
    check(bool(status and " 200" in status.group(1) and verified), "the site is not served over HTTPS")


def database(site_id):
    step("4. a MariaDB database and its user (database.action.requested)")
    name, user, password = "shop_db", "shop_user", secrets.token_urlsafe(12)
    db_id = one(f"INSERT INTO site_databases (site_id, name) VALUES ('{site_id}', '{name}') RETURNING id")
    user_id = one("INSERT INTO site_database_users (site_id, username, host) "
                  f"VALUES ('{site_id}', '{user}', 'localhost') RETURNING id")
    grant_id = one("INSERT INTO site_database_grants (site_id, database_id, user_id) "
                   f"VALUES ('{site_id}', '{db_id}', '{user_id}') RETURNING id")
    say("seeded", "site_databases, site_database_users, site_database_grants")
    push("database.action.requested", {"site_id": site_id, "action": "create_database",
                                       "database_id": db_id, "name": name})
    push("database.action.requested", {"site_id": site_id, "action": "create_user",
                                       "user_id": user_id, "username": user, "password": password})
    push("database.action.requested", {"site_id": site_id, "action": "assign_user",
                                       "grant_id": grant_id, "database": name, "username": user,
                                       "privileges": ["all"]})
    say("rows", table(f"SELECT 'database' AS row, name, status FROM site_databases WHERE id = '{db_id}' "
                      f"UNION ALL SELECT 'user', username, status FROM site_database_users WHERE id = '{user_id}' "
                      f"UNION ALL SELECT 'grant', '{user} on {name}', status FROM site_database_grants "
                      f"WHERE id = '{grant_id}'"))
    # The password goes by the environment, never on the command line.
    rc, out, err = sh("mariadb", "--no-defaults", "-S", MYSQL_SOCKET, "-u", user, name, "-t", "-e",
                      "CREATE TABLE orders (id INT PRIMARY KEY, item VARCHAR(40)); "
                      "INSERT INTO orders VALUES (1, 'teapot'), (2, 'kettle'); "
                      "SELECT CURRENT_USER() AS logged_in_as, DATABASE() AS db, COUNT(*) AS orders "
                      "FROM orders;", env={"MYSQL_PWD": password})
    say("login", f"mariadb -u {user} {name} (password from the event)\n" + (out or err))
    check(rc == 0, "login to the new database failed")


def upload(site_id):
    step("5. a file upload (file.upload.requested)")
    os.makedirs(SPOOL, 0o700, exist_ok=True)
    upload_id, task_id = str(uuid.uuid4()), str(uuid.uuid4())
    data = b"Order list, uploaded through the panel.\n"
    tmp = f"{SPOOL}/{upload_id}"
    with open(tmp, "wb") as f:
        f.write(data)
    say("seeded", f"{len(data)} bytes in the upload spool {tmp}")
    push("file.upload.requested", {"task_id": task_id, "site_id": site_id, "upload_id": upload_id,
                                   "tmp_path": tmp, "target_relative_path": "",
                                   "original_filename": "orders.txt", "size": len(data)})
    out = redis_cli("HGETALL", "file_upload_task:" + task_id).splitlines()
    rec = dict(zip(out[0::2], out[1::2]))
    say("redis", f"file_upload_task:{task_id}: status={rec.get('status')} "
                 f"final_path={rec.get('final_path')}")
    dest = rec.get("final_path", "")
    _, listing, err = sh("ls", "-l", dest) if dest else (1, "", "no final_path")
    say("file", listing or err)
    check(rec.get("status") == "completed" and os.path.isfile(dest), "the upload was not placed")


def backup(site_id):
    step("6. a backup of the site (site.backup.requested)")
    backup_id = one(f"INSERT INTO site_backups (site_id) VALUES ('{site_id}') RETURNING id")
    say("seeded", f"site_backups {backup_id}")
    push("site.backup.requested", {"site_id": site_id, "backup_id": backup_id})
    say("row", table("SELECT status, file_size, left(checksum, 16) AS checksum FROM site_backups "
                     f"WHERE id = '{backup_id}'"))
    path = one(f"SELECT coalesce(file_path, '') FROM site_backups WHERE id = '{backup_id}'")
    rc, listing, err = sh("tar", "-tvzf", path) if path else (1, "", "no file_path")
    say("archive", path)
    say("", "\n".join(l for l in listing.splitlines() if "site_files" not in l or
                      l.endswith(("site_files", "site_files/", ".txt", ".html"))) or err)
    check(rc == 0 and "site_files/orders.txt" in listing, "the archive is missing or lacks the upload")


def gib(n):
    return f"{n / (1 << 30):.1f} GiB"


def summary(path, doc):
    """One line of what a metrics document says."""
    if path.endswith("/system"):
        cpu, mem, disk = doc["cpu"], doc["memory"], doc["disk"]
        return (f"cpu {cpu['usage_percent']}% of {cpu['cores']} cores | memory {gib(mem['used_bytes'])} "
                f"of {gib(mem['total_bytes'])} | disk {disk['usage_percent']:.1f}% | "
                f"load {' '.join(str(v) for v in doc['load_average'].values())} | uptime {doc['uptime']['uptime_human']}")
    if path.endswith("/traffic"):
        return ", ".join(f"{m['id']}={m['value']}" for m in doc["metrics"])
    return ", ".join(f"{k}={doc[k]}" for k in ("status", "master_pid", "worker_count",
                                                  "active_connections", "memory_bytes"))


def metrics():
    step("7. metrics the local receiver got (system, traffic, nginx-runtime)")
    paths = ["/api/v1/metrics/system", "/api/v1/metrics/traffic", "/api/v1/metrics/nginx-runtime"]

    def posts():
        try:
            with open(METRICS_FILE) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    wait_for(lambda: all(any(p["path"] == path for p in posts()) for path in paths), 30, 0.2)
    got = posts()
    for path in paths:
        mine = [p for p in got if p["path"] == path]
        if not check(bool(mine), f"no POST to {path}"):
            continue
        last = mine[-1]
        body = last["body"]
        try:
            body = summary(path, json.loads(body))
        except (ValueError, KeyError, TypeError, AttributeError):
            body = body[:160]
        say("POST", f"{path} x{len(mine)} (X-Node-Id {last['node']}, token sent: {last['token_sent']})")
        say("", body)


def main():
    if not wait_for(lambda: "[TrashCleanup] worker started" in agent_log(), 60, 0.2):
        print(agent_log()[-3000:])
        sys.exit("the agent did not start")
    # Name resolution for the site (the agent checks it before asking the CA).
    with open("/etc/hosts", "a") as f:
        f.write(f"127.0.0.1 {DOMAIN}\n")
    owner_id = hosting_account()
    site_id = site_over_http(owner_id)
    certificate(site_id)
    database(site_id)
    upload(site_id)
    backup(site_id)
    metrics()
    print()
    if failures:
        print("### the tour had failures:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("### every step worked")


if __name__ == "__main__":
    main()
