"""Hosting accounts against a hostile account, through the daemon.

Once the permission step has given an account its home, the account can
swap its own directories for links at any moment. Here it does so without
pause (as the account, through runuser) while the agent runs the step again
and again: no run may change anything outside the home (root's files keep
their modes and owners), and each run either completes with the right modes
or fails with an error naming the path it refused."""

import os
import subprocess
import sys
import textwrap

from accounts_test import AccountsCase, STEPS, mode_owner, passwd_entry
from harness import psql

USER = "racer"
HOME = "/home/" + USER
ROOT_FILE = "/etc/tarnhold-race-secret"   # root 0600: chmod 755 would open it up
ROOT_DIR = "/var/lib/tarnhold-race-dir"   # root 0755: chmod 700 would lock it
RUNS = 40

# Exchanges each directory with a link to root's file or directory, in a
# tight loop: renameat2(RENAME_EXCHANGE) leaves no moment where the name is
# missing, so every open of the agent meets either the directory or a link.
FLIPPER = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    AT_FDCWD, RENAME_EXCHANGE = -100, 2
    os.chdir(sys.argv[1])
    pairs = [(b"public_html", b"public_html.swap"), (b".ssh", b".ssh.swap")]
    print("flipping", flush=True)
    while True:
        for a, b in pairs:
            libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
""")


def fstat_mode_owner(fd):
    st = os.fstat(fd)
    return oct(st.st_mode & 0o7777), st.st_uid


class ChmodRaceTest(AccountsCase):
    def setUp(self):
        super().setUp()
        with open(ROOT_FILE, "w") as f:
            f.write("root only\n")
        os.chmod(ROOT_FILE, 0o600)
        os.makedirs(ROOT_DIR, exist_ok=True)
        os.chmod(ROOT_DIR, 0o755)
        with open(ROOT_DIR + "/inside", "w") as f:
            f.write("x\n")
        self.addCleanup(lambda: os.path.exists(ROOT_FILE) and os.remove(ROOT_FILE))

    def root_state(self):
        return [mode_owner(ROOT_FILE), mode_owner(ROOT_DIR), mode_owner(ROOT_DIR + "/inside")]

    def task_row(self, task_id):
        return psql(self.url, "SELECT status, coalesce(error_message, '') FROM "
                              f"user_provisioning_task WHERE id = '{task_id}'").split("|", 1)

    def start_flipper(self):
        proc = subprocess.Popen(["runuser", "-u", USER, "--", sys.executable, "-c", FLIPPER, HOME],
                                stdout=subprocess.PIPE, text=True, start_new_session=True)

        def stop():
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
                proc.wait()
            proc.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(proc.stdout.readline().strip(), "flipping")
        return stop

    def test_flipping_links_never_divert_the_permission_step(self):
        user_id = self.account(USER)
        root_before = self.root_state()

        # Control: the whole account, unattacked, comes out right.
        task_id = self.task(user_id, [
            (key, {"username": USER, "password": "pw"} if key == "set_linux_password"
             else {"username": USER}) for key in STEPS])
        self.assertIn("success", self.provision(task_id))
        uid = int(passwd_entry(USER)[2])
        self.assertEqual(mode_owner(HOME), ("0o711", uid))
        self.assertEqual(mode_owner(HOME + "/public_html"), ("0o755", uid))
        self.assertEqual(mode_owner(HOME + "/.ssh"), ("0o700", uid))

        # The real directories, held open so their modes can be reset and
        # read whatever name they carry at the moment.
        dirs = {name: os.open(f"{HOME}/{name}", os.O_RDONLY | os.O_DIRECTORY)
                for name in ("public_html", ".ssh")}
        for fd in dirs.values():
            self.addCleanup(os.close, fd)
        os.symlink(ROOT_FILE, HOME + "/public_html.swap")
        os.symlink(ROOT_DIR, HOME + "/.ssh.swap")
        stop_flipper = self.start_flipper()

        completed, refused = 0, []
        for run in range(RUNS):
            # Undo the last run's work, so that a completed run shows its own.
            os.chmod(HOME, 0o700)
            os.fchmod(dirs["public_html"], 0o700)
            os.fchmod(dirs[".ssh"], 0o755)
            task_id = self.task(user_id, [("setup_permissions", {"username": USER})])
            self.provision(task_id)
            status, error = self.task_row(task_id)
            with self.subTest(run=run, status=status, error=error):
                self.assertEqual(self.root_state(), root_before)
                if status == "completed":
                    completed += 1
                    self.assertEqual(mode_owner(HOME), ("0o711", uid))
                    self.assertEqual(fstat_mode_owner(dirs["public_html"]), ("0o755", uid))
                    self.assertEqual(fstat_mode_owner(dirs[".ssh"]), ("0o700", uid))
                else:
                    self.assertEqual(status, "failed")
                    # The error names the path: one of the three directories, or the home
                    # for an entry below it that changed under the ownership walk.
                    self.assertRegex(error, r"^setup_permissions: (open|give) " + HOME + r"\S*[: ]")
                    refused.append(error)

        # The race was really run: the agent met the links and refused them.
        self.assertTrue(any("symbolic link not allowed" in e for e in refused), refused)
        self.assertEqual(completed + len(refused), RUNS)
        self.assertEqual(self.root_state(), root_before)

        # Removing the account removes its links, never what they name.
        stop_flipper()
        self.assertIn("success", self.deprovision(user_id, USER))
        self.assertFalse(os.path.lexists(HOME))
        self.assertEqual(self.root_state(), root_before)
