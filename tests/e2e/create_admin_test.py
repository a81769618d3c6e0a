"""`tarnhold-agent create-admin`: the administrator dialogue, driven through a
real pseudo-terminal as an operator would type it."""

import fcntl
import os
import select
import signal
import subprocess
import termios
import time
import unittest

from harness import BIN, E2ETestCase, child_env, migrated_database, psql, run, write_config

HEADER = "tarnhold Agent - Admin Management\n===================================\n"
CREATE_INTRO = "\n--- Create System Admin ---\nNote: Only ONE admin is allowed in the system.\n"


def _take_terminal():
    """In the child: a session of its own with the pty as controlling terminal,
    so ^C typed into the pty reaches it as SIGINT."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """create-admin running on a pseudo-terminal (standard input and output);
    standard error is kept apart."""

    def __init__(self, args=("create-admin",)):
        self.master, self.slave = os.openpty()
        self.proc = subprocess.Popen([BIN] + list(args), stdin=self.slave, stdout=self.slave,
                                     stderr=subprocess.PIPE, env=child_env(),
                                     preexec_fn=_take_terminal)
        self.raw = b""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:  # EIO: every slave descriptor of the child is gone
            return False
        self.raw += data
        return bool(data)

    @property
    def transcript(self):
        """What the operator saw, with the terminal's line ends made plain."""
        return self.raw.decode("utf-8", "replace").replace("\r\n", "\n")

    def expect(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.transcript:
            left = deadline - time.monotonic()
            if left <= 0 or (not self._read_some(left) and self.proc.poll() is not None):
                raise AssertionError(f"{text!r} not shown; transcript so far:\n{self.transcript}"
                                     f"\nstderr: {self._stderr_now()}")

    def _stderr_now(self):
        if self.proc.poll() is None:
            return "(still running)"
        return self.proc.stderr.read().decode()

    def echo_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def wait_echo_off(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.echo_on():
            if time.monotonic() > deadline:
                raise AssertionError("echo never switched off")
            time.sleep(0.01)

    def type(self, text):
        os.write(self.master, text.encode())

    def type_secret(self, text):
        self.wait_echo_off()
        self.type(text)

    def finish(self, timeout=30):
        """Waits for the end; returns (status, transcript, stderr)."""
        self.proc.wait(timeout=timeout)
        while self._read_some(0.2):
            pass
        return self.proc.returncode, self.transcript, self.proc.stderr.read().decode()


class CreateAdminTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.url = migrated_database()

    def terminal(self):
        t = Terminal()
        self.addCleanup(t.close)
        return t

    def stored_hash(self, username):
        return psql(self.url, "SELECT password_hash FROM user_account "
                              f"WHERE username = '{username}' AND deleted_at IS NULL")

    def create(self, typed_name, password, retyped=None):
        t = self.terminal()
        t.expect("Admin username: ")
        t.type(typed_name + "\n")
        t.expect("Admin password: ")
        t.type_secret(password + "\n")
        t.expect("Retype admin password: ")
        t.type_secret((password if retyped is None else retyped) + "\n")
        return t.finish()

    def start_reset(self, answer="Y"):
        t = self.terminal()
        t.expect("Do you want to reset password? [y/N]: ")
        t.type(answer + "\n")
        return t

    def test_creates_the_administrator(self):
        status, transcript, err = self.create("  e2e-admin  ", "pass1234")
        self.assertEqual((status, err), (0, ""))
        # Typed lines appear through the terminal's echo; passwords do not.
        self.assertEqual(transcript, HEADER + CREATE_INTRO +
                         "Admin username:   e2e-admin  \n"
                         "Admin password: \n"
                         "Retype admin password: \n"
                         "\n✓ Admin created successfully\n"
                         "  Username: e2e-admin\n"
                         "  Role: system_admin\n")
        row = psql(self.url, "SELECT u.plan, r.name, u.email IS NULL FROM user_account u "
                             "JOIN role r ON r.id = u.role_id WHERE u.username = 'e2e-admin'")
        self.assertEqual(row, "system|system_admin|t")
        self.assertTrue(self.stored_hash("e2e-admin").startswith("$2a$10$"))

    def test_refused_entries_write_nothing(self):
        cases = [
            ("seven bytes", "e2e-admin", "pass123", None, "password must be at least 8 characters"),
            # Characters count, not bytes; the bcrypt limit stays in bytes.
            ("four characters in eight bytes", "e2e-admin", "éééé", None,
             "password must be at least 8 characters"),
            ("seventy-three bytes", "e2e-admin", "p" * 73, None, "password must be at most 72 bytes"),
            ("control character in the name", "e2e\x1b[2Jadmin", "pass1234", None,
             "username must not contain control characters"),
            ("retyped differently", "e2e-admin", "pass1234", "pass1235", "passwords do not match"),
            ("name too long", "n" * 51, "pass1234", None,
             "create admin failed: user insert: "),
        ]
        for name, user, password, retyped, want in cases:
            with self.subTest(name):
                t = self.terminal()
                t.expect("Admin username: ")
                t.type(user + "\n")
                if not want.startswith("username"):
                    t.expect("Admin password: ")
                    t.type_secret(password + "\n")
                if not want.startswith(("password must", "username")):
                    t.expect("Retype admin password: ")
                    t.type_secret((retyped or password) + "\n")
                status, transcript, err = t.finish()
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith("Error: " + want), err)
                self.assertNotIn(password, transcript)
                self.assertEqual(psql(self.url, "SELECT count(*) FROM user_account"), "0")

    def test_empty_username(self):
        t = self.terminal()
        t.expect("Admin username: ")
        t.type("   \n")
        status, _, err = t.finish()
        self.assertEqual((status, err), (1, "Error: username cannot be empty\n"))

    def test_existing_administrator_answers(self):
        self.assertEqual(self.create("e2e-admin", "first-pass")[0], 0)
        before = self.stored_hash("e2e-admin")

        for answer in ("yes", "n", ""):
            with self.subTest(answer=answer):
                t = self.start_reset(answer)
                status, transcript, err = t.finish()
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(transcript, HEADER +
                                 "\nAdmin already exists: e2e-admin\n"
                                 f"Do you want to reset password? [y/N]: {answer}\n"
                                 "Cancelled.\n")

        # Wrong current password: refused, nothing changed.
        t = self.start_reset("Y")
        t.expect("Current password: ")
        t.type_secret("not-the-pass\n")
        status, transcript, err = t.finish()
        self.assertEqual((status, err), (1, "Error: invalid current password\n"))
        self.assertIn("\n--- Reset Admin Password ---\nCurrent password: \n", transcript)
        self.assertEqual(self.stored_hash("e2e-admin"), before)

        # The full reset.
        t = self.start_reset(" y ")
        t.expect("Current password: ")
        t.type_secret("first-pass\n")
        t.expect("New password: ")
        t.type_secret("second-pass\n")
        t.expect("Retype new password: ")
        t.type_secret("second-pass\n")
        status, transcript, err = t.finish()
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(transcript.endswith(
            "\n--- Reset Admin Password ---\n"
            "Current password: \n"
            "New password: \n"
            "Retype new password: \n"
            "\n✓ Password changed successfully\n"), transcript)
        self.assertNotIn("first-pass", transcript)
        self.assertNotIn("second-pass", transcript)
        after = self.stored_hash("e2e-admin")
        self.assertNotEqual(after, before)
        self.assertTrue(after.startswith("$2a$10$"))

        # The new password is now the current one; a short new one is refused.
        t = self.start_reset("Y")
        t.expect("Current password: ")
        t.type_secret("second-pass\n")
        t.expect("New password: ")
        t.type_secret("short12\n")
        status, _, err = t.finish()
        self.assertEqual((status, err), (1, "Error: password must be at least 8 characters\n"))
        self.assertEqual(self.stored_hash("e2e-admin"), after)

    def test_password_from_a_pipe(self):
        res = run(["create-admin"], input="pipe-admin\nsecret-pass\nsecret-pass\n")
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout, HEADER + CREATE_INTRO + "Admin username: Admin password: ")
        self.assertEqual(res.stderr, "Error: inappropriate ioctl for device\n")
        self.assertEqual(psql(self.url, "SELECT count(*) FROM user_account"), "0")

    def test_interrupt_restores_echo(self):
        t = self.terminal()
        t.expect("Admin username: ")
        t.type("e2e-admin\n")
        t.expect("Admin password: ")
        t.wait_echo_off()
        t.type("\x03")
        t.proc.wait(timeout=10)
        self.assertEqual(t.proc.returncode, -signal.SIGINT)
        self.assertTrue(t.echo_on())

    def test_requires_root(self):
        def become_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        try:
            res = run(["create-admin"], input="", preexec_fn=become_nobody)
        except PermissionError:
            self.skipTest("the binary is not executable by nobody here")
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout, "")
        self.assertEqual(res.stderr, "Error: this command must be run with sudo or as root\n")


if __name__ == "__main__":
    unittest.main()
