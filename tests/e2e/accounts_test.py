"""Hosting accounts end to end: "user.provisioning.requested" and
"user.deprovisioning.requested" events through Redis into the built agent,
with the sandbox's real useradd, chpasswd, mkdir, userdel and rm (the
permission step changes owners and modes itself, on descriptors). Rows,
log lines, /etc/passwd, /etc/shadow and /home are read back from outside;
the programs the agent starts are recorded with strace when it is
installed."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import uuid
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

from agent_test import daemon_config
from harness import (BIN, QueueCase, child_env, psql, redis_cli,
                     wait_for, write_config)

STEPS = ["create_linux_user", "set_linux_password", "create_home_directory",
         "create_public_html_directory", "create_logs_directory", "create_ssh_directory",
         "setup_permissions"]
TIME = re.compile(r"\b(total_duration|duration|elapsed)=[0-9][^ ]*")


def passwd_entry(name, path="/etc/passwd"):
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


def mode_owner(path):
    st = os.lstat(path)
    return oct(st.st_mode & 0o7777), st.st_uid


class TracedDaemon:
    """`tarnhold-agent agent`, under `strace -f -e trace=execve` when strace
    is installed, with its standard error in a file."""

    use_strace = True  # benchmarks turn it off

    def __init__(self):
        self.err = tempfile.NamedTemporaryFile("w+", prefix="agent-err-")
        self.trace = tempfile.NamedTemporaryFile("w+", prefix="agent-execve-")
        self.strace = shutil.which("strace") if self.use_strace else None
        prefix = [self.strace, "-f", "-qq", "-e", "trace=execve", "-s", "4096",
                  "-o", self.trace.name] if self.strace else []
        self.proc = subprocess.Popen(prefix + [BIN, "agent"], stdout=subprocess.DEVNULL,
                                     stderr=self.err, env=child_env())

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def execs(self):
        """The argument lists of every successful execve."""
        with open(self.trace.name) as f:
            text = f.read()
        calls = []
        for m in re.finditer(r'execve\("[^"]*", \[(.*?)\](?:, .*?)?\) = 0', text):
            calls.append(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)))
        return text, calls

    def close(self):
        # A killed strace lets its tracee run on: end the agent first.
        if self.strace and self.proc.poll() is None:
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    for pid in f.read().split():
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class AccountsCase(QueueCase):
    """A traced daemon over a migrated database, and the panel's side of
    accounts: user rows, planned tasks, events and the log lines."""
    url = None

    def setUp(self):
        super().setUp()
        psql(self.url, "TRUNCATE user_account CASCADE")
        write_config(daemon_config(self.url)[1])
        self.daemon = TracedDaemon()
        self.addCleanup(self.daemon.close)
        self.assertTrue(wait_for(lambda: "event worker started" in self.daemon.stderr(), 30),
                        self.daemon.stderr())

    def account(self, name):
        return psql(self.url, "INSERT INTO user_account (username, password_hash, plan) "
                              f"VALUES ('{name}', 'x', 'free') RETURNING id").splitlines()[0]

    def task(self, user_id, steps):
        """A task with (key, payload) steps in order, as the panel plans it."""
        values = ", ".join(f"('{key}', '{key}', {i}, $${json.dumps(payload)}$$::jsonb)"
                           for i, (key, payload) in enumerate(steps, 1))
        sql = ("WITH t AS (INSERT INTO user_provisioning_task (user_id, status) "
               f"VALUES ('{user_id}', 'queued') RETURNING id)")
        if steps:
            sql += (", s AS (INSERT INTO user_provisioning_step (task_id, step_key, step_name, "
                    f"step_order, payload) SELECT t.id, v.* FROM t, (VALUES {values}) AS v)")
        return psql(self.url, sql + " SELECT id FROM t").splitlines()[0]

    def push(self, event_type, payload):
        event_id = str(uuid.uuid4())
        redis_cli("RPUSH", "event_queue:" + event_type,
                  json.dumps({"type": event_type, "id": event_id, "payload": payload}))
        done = wait_for(lambda: re.search(r"\[HANDLER\] (success|failed) \| handler=\S+ \| event="
                                          + event_id + r" \|.*", self.daemon.stderr()), 60)
        self.assertTrue(done, self.daemon.stderr()[-4000:])
        return done.group(0)

    def provision(self, task_id):
        return self.push("user.provisioning.requested", {"task_id": task_id})

    def deprovision(self, user_id, username):
        return self.push("user.deprovisioning.requested", {"user_id": user_id, "username": username})

    def lines(self, tag_re, needle):
        out = []
        for line in self.daemon.stderr().splitlines():
            text = line[20:]  # without "YYYY/MM/DD HH:MM:SS "
            if re.match(tag_re, text) and needle in text:
                out.append(TIME.sub(r"\1=<d>", text))
        return out


class AccountsTest(AccountsCase):
    def test_seven_step_account_then_deprovisioning(self):
        user_id = self.account("hostacct")
        password = "Pw:e2e secret 7"
        task_id = self.task(user_id, [
            (key, {"username": "hostacct", "password": password} if key == "set_linux_password"
             else {"username": "hostacct"}) for key in STEPS])
        self.assertIn("[HANDLER] success | handler=user-provisioning-handler", self.provision(task_id))

        self.assertEqual(psql(self.url, "SELECT status, progress, error_message IS NULL FROM "
                                        f"user_provisioning_task WHERE id = '{task_id}'"),
                         "completed|100|t")
        rows = psql(self.url, "SELECT step_key, status, progress, payload::text FROM user_provisioning_step "
                              f"WHERE task_id = '{task_id}' ORDER BY step_order").splitlines()
        self.assertEqual(rows, [f'{k}|completed|100|{{"username": "hostacct"}}' for k in STEPS])

        step_ids = psql(self.url, "SELECT id FROM user_provisioning_step "
                                  f"WHERE task_id = '{task_id}' ORDER BY step_order").splitlines()
        want = [f"[TASK] start | task_id={task_id} | handler=user-provisioning-handler",
                f"[TASK] loaded | task_id={task_id} | steps=7 | duration=<d>"]
        for k, (key, sid, pct) in enumerate(zip(STEPS, step_ids, [14, 28, 42, 57, 71, 85, 100]), 1):
            want += [f"[STEP] start | task_id={task_id} | step={k}/7 | key={key} | step_id={sid}",
                     f"[EXEC] running | step={key} | username=hostacct",
                     f"[EXEC] done | step={key} | username=hostacct",
                     f"[STEP] success | task_id={task_id} | step={k}/7 | key={key} | duration=<d>",
                     f"[TASK] progress | task_id={task_id} | step={k}/7 | progress={pct}% | elapsed=<d>"]
        want.append(f"[TASK] completed | task_id={task_id} | steps=7 | total_duration=<d>")
        got = [l for l in self.lines(r"\[(TASK|STEP|EXEC)\]", "")
               if task_id in l or "username=hostacct" in l]
        self.assertEqual(got, want)
        self.assertNotIn(password, self.daemon.stderr())

        entry = passwd_entry("hostacct")
        self.assertIsNotNone(entry)
        self.assertEqual(entry[6], "/bin/bash")
        uid = int(entry[2])
        shadow = passwd_entry("hostacct", "/etc/shadow")
        self.assertEqual(crypt.crypt(password, shadow[1]), shadow[1])
        self.assertEqual(mode_owner("/home/hostacct"), ("0o711", uid))
        self.assertEqual(mode_owner("/home/hostacct/public_html"), ("0o755", uid))
        self.assertEqual(mode_owner("/home/hostacct/.ssh"), ("0o700", uid))
        self.assertEqual(mode_owner("/home/hostacct/logs")[1], uid)

        if self.daemon.strace:
            text, calls = self.daemon.execs()
            self.assertNotIn(password, text)
            self.assertIn(["chpasswd"], calls)
            self.assertIn(["useradd", "-s", "/bin/bash", "hostacct"], calls)
            self.assertEqual([c for c in calls if c and c[0] in ("chown", "chmod")], [])

        self.assertIn("[HANDLER] success | handler=user-deprovisioning-handler",
                      self.deprovision(user_id, "hostacct"))
        self.assertIsNone(passwd_entry("hostacct"))
        self.assertFalse(os.path.exists("/home/hostacct"))
        self.assertEqual(psql(self.url, "SELECT count(*) FROM user_provisioning_task"), "0")
        self.assertEqual(psql(self.url, "SELECT count(*) FROM user_provisioning_step"), "0")

        # Already gone: a warning, and still a success.
        self.assertIn("success", self.deprovision(user_id, "hostacct"))
        self.assertIn("[DEPROVISION] delete linux user warning (may not exist): command failed: "
                      "exit status 6: userdel: user 'hostacct' does not exist", self.daemon.stderr())

    def test_refusals_hold_from_outside(self):
        user_id = self.account("victim")
        root_before = passwd_entry("root", "/etc/shadow")
        # A second chpasswd line would replace root's password.
        inject = self.task(user_id, [("set_linux_password",
                                      {"username": "nobody1", "password": "pw1\nroot:owned"})])
        system = self.task(user_id, [("set_linux_password", {"username": "root", "password": "pw"})])
        dash = self.task(user_id, [("create_linux_user", {"username": "-rf"})])
        dots = self.task(user_id, [("create_home_directory", {"username": ".."})])
        want = {
            inject: "invalid password in step payload",
            system: 'set_linux_password: invalid username "root": system account',
            dash: 'create_linux_user: invalid username "-rf"',
            dots: 'create_home_directory: invalid username ".."',
        }
        for task_id, error in want.items():
            self.assertIn("[HANDLER] failed | handler=user-provisioning-handler",
                          self.provision(task_id))
            status, progress, message = psql(
                self.url, f"SELECT status, progress, error_message FROM user_provisioning_task "
                          f"WHERE id = '{task_id}'").split("|")
            self.assertEqual((status, progress), ("failed", "0"))
            self.assertTrue(message.startswith(error), message)
        self.assertEqual(passwd_entry("root", "/etc/shadow"), root_before)

        homes = sorted(os.listdir("/home"))
        # A system account is refused by the account tools (the rows still go);
        # a name that is no account name is refused before anything is done.
        self.assertIn("success", self.deprovision(user_id, "daemon"))
        for name in ("..", ""):
            self.assertIn("failed", self.deprovision(user_id, name))
        self.assertIsNotNone(passwd_entry("daemon"))
        self.assertEqual(sorted(os.listdir("/home")), homes)
        self.assertEqual(psql(self.url, "SELECT count(*) FROM user_provisioning_task"), "0")

        if self.daemon.strace:
            _, calls = self.daemon.execs()
            account_tools = {"useradd", "chpasswd", "userdel", "rm", "mkdir", "chown", "chmod"}
            self.assertEqual([c for c in calls if c and os.path.basename(c[0]) in account_tools], [])
