"""`tarnhold-agent server register` against the real schema."""

import re
import unittest
import uuid

from harness import E2ETestCase, config_text, migrated_database, psql, run, write_config


class ServerRegisterTest(E2ETestCase):
    def test_registers_then_updates_and_keeps_the_panels_columns(self):
        url = migrated_database()
        node = str(uuid.uuid4())
        write_config(config_text(url, extra=f"NODE_ID={node}\n"))

        first = run(["server", "register"])
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertRegex(first.stdout, rf"^Registered server node {node} \(sandbox, [0-9.]+, "
                                       r"\d+ cores, \d+ GiB memory, \d+ GiB disk\)\n$")
        row = psql(url, f"SELECT hostname, is_localhost, cpu_cores > 0, status FROM server_nodes "
                        f"WHERE id = '{node}'")
        self.assertEqual(row, "sandbox|t|t|active")

        # The panel renames and pauses the node; a second run keeps that.
        psql(url, f"UPDATE server_nodes SET display_name = 'web-1', status = 'maintenance', "
                  f"cpu_cores = 999 WHERE id = '{node}'")
        second = run(["server", "register"])
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(second.stdout.startswith(f"Updated server node {node} "))
        row = psql(url, f"SELECT display_name, status, cpu_cores < 999, count(*) OVER () "
                        f"FROM server_nodes")
        self.assertEqual(row, "web-1|maintenance|t|1")

    def test_another_local_node_is_reported_not_overwritten(self):
        url = migrated_database()
        other = str(uuid.uuid4())
        psql(url, f"INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
                  f"VALUES ('{other}', 'old-host', '10.0.0.9', true)")
        write_config(config_text(url, extra=f"NODE_ID={uuid.uuid4()}\n"))
        res = run(["server", "register"])
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stderr, "Error: register server node: another local server node is "
                                     f"registered: {other} (old-host)\n")
        self.assertEqual(psql(url, "SELECT count(*), min(hostname) FROM server_nodes"), "1|old-host")

    def test_bad_node_id(self):
        url = migrated_database()
        for extra, message in (("", "Error: load config: NODE_ID is required in "
                                    "/etc/tarnhold/config.conf\n"),
                               ("NODE_ID=node-1\n", 'Error: NODE_ID is not a UUID: "node-1"\n')):
            with self.subTest(extra=extra):
                write_config(config_text(url, extra=extra))
                res = run(["server", "register"])
                self.assertEqual((res.returncode, res.stderr), (1, message))


if __name__ == "__main__":
    unittest.main()
