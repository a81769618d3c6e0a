"""The command tree from outside: texts, streams and exit statuses."""

import unittest

from harness import E2ETestCase, config_text, migrated_database, psql, run, write_config


class CommandTreeTest(E2ETestCase):
    def test_root_help_and_version(self):
        res = run([])
        self.assertEqual(res.returncode, 0)
        self.assertIn("tarnhold Agent is a lightweight server agent for tarnhold automation.", res.stdout)
        for sub in ("init", "migration", "create-admin", "status", "agent"):
            self.assertIn(sub, res.stdout)
        self.assertEqual(res.stderr, "")

        res = run(["--version"])
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, "tarnhold-agent v1.0.0\n", ""))

    def test_refusals(self):
        cases = [
            (["help"], 'Error: unknown command "help" for "tarnhold-agent"\n'),
            (["bogus"], 'Error: unknown command "bogus" for "tarnhold-agent"\n'),
            (["status", "extra"], 'Error: unknown command "extra" for "tarnhold-agent status"\n'),
            (["init", "x"], 'Error: unknown command "x" for "tarnhold-agent init"\n'),
            (["create-admin", "x"], 'Error: unknown command "x" for "tarnhold-agent create-admin"\n'),
            (["migration", "x"], 'Error: unknown command "x" for "tarnhold-agent migration"\n'),
            (["migration", "--bogus"], "Error: unknown flag: --bogus\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                res = run(args)
                self.assertEqual(res.returncode, 1)
                self.assertEqual(res.stderr, want)
                self.assertEqual(res.stdout, "")

    def test_bad_boolean_flag_fails_once(self):
        res = run(["migration", "--force=maybe", "drop-all"])
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith("Error: "), res.stderr)
        self.assertEqual(res.stderr.count("\n"), 1)

    def test_status_writes_one_line_to_stderr(self):
        res = run(["status"])
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, "", "tarnhold Agent status: ok\n"))

    def test_subcommand_help(self):
        res = run(["migration", "drop-all", "--help"])
        self.assertEqual(res.returncode, 0)
        self.assertIn("Drops every table in the public schema. Use --force to skip confirmation.", res.stdout)


class DropAllTest(E2ETestCase):
    def test_confirmation_and_inherited_force(self):
        url = migrated_database()
        tables = lambda: psql(url, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")
        self.assertNotEqual(tables(), "0")

        for answer in ("yes\n", "", "DESTROY-ALL-DATA\n"):
            with self.subTest(answer=answer):
                res = run(["migration", "drop-all"], input=answer)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual(res.stdout, "⚠️  WARNING: This will DESTROY all data in the database.\n"
                                             "Type 'destroy-all-data' to confirm: Aborted.\n")
                self.assertNotEqual(tables(), "0")

        res = run(["migration", "drop-all"], input="  destroy-all-data  \n")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("Dropping all tables...\n✓ All tables dropped\n", res.stdout)
        self.assertEqual(tables(), "0")

        for args in (["migration", "drop-all", "--force"], ["migration", "--force", "drop-all"]):
            with self.subTest(args=args):
                res = run(args, input="")
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertNotIn("WARNING", res.stdout)
                self.assertIn("✓ All tables dropped", res.stdout)

    def test_reset_after_abort_still_migrates(self):
        url = migrated_database()
        psql(url, "INSERT INTO role (name) VALUES ('keepme')")
        res = run(["migration", "reset"], input="no\n")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("Aborted.\n\nRe-running migrations...\nRunning database migrations...\n", res.stdout)
        self.assertEqual(res.stdout.count("[SKIP]"), 24)
        self.assertEqual(psql(url, "SELECT count(*) FROM role WHERE name = 'keepme'"), "1")

        res = run(["migration", "reset", "--force"])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.count("[OK]"), 24)
        self.assertEqual(psql(url, "SELECT count(*) FROM role WHERE name = 'keepme'"), "0")

    def test_bad_config_and_unreachable_database(self):
        write_config("DATABASE_URL=\n")
        res = run(["migration", "drop-all", "--force"])
        self.assertEqual(res.returncode, 1)
        write_config(config_text("postgresql://nobody:s3cret@/x?host=/nonexistent&connect_timeout=2"))
        res = run(["migration"])
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith("Error: connect database: ping: "), res.stderr)
        self.assertNotIn("s3cret", res.stdout + res.stderr)


if __name__ == "__main__":
    unittest.main()
