"""Database actions aimed at an operator's database and account, through the daemon: a site's
create of the same names fails, and no later assign_user, set_password, delete_user or
delete_database may grant, alter or drop them, neither through the site's row for them nor
through a row of the agent's own objects that names them. A control run of the same actions on
the agent's own objects shows the refusals are not a broken setup."""

from databases_test import DatabasesCase, insert, mariadb
from harness import psql


class DatabaseIsolationTest(DatabasesCase):
    def setUp(self):
        super().setUp()
        # The operator's objects, made outside the agent, in use.
        self.op_db, self.op_user = f"op_db_{self.tag}", f"op_u_{self.tag}"
        self.addCleanup(lambda: mariadb(f"DROP DATABASE IF EXISTS `{self.op_db}`; "
                                        f"DROP USER IF EXISTS '{self.op_user}'@'localhost'"))
        rc, out = mariadb(f"CREATE DATABASE `{self.op_db}`; CREATE TABLE `{self.op_db}`.t (i INT); "
                          f"INSERT INTO `{self.op_db}`.t VALUES (7); "
                          f"CREATE USER '{self.op_user}'@'localhost' IDENTIFIED BY 'keep'; "
                          f"GRANT SELECT ON `{self.op_db}`.* TO '{self.op_user}'@'localhost'")
        self.assertEqual(rc, 0, out)

    def row(self, table, columns, values):
        return insert(self.url, f"INSERT INTO {table} (site_id, {columns}) VALUES ('{self.site}', "
                                f"{values}) RETURNING id")

    def operator_state(self):
        """What an attack must not change: the operator's grants, its database with its data
        as the operator's account reads it with its password, and no grant of the site's user
        outside the site's own database."""
        _, grants = mariadb(f"SHOW GRANTS FOR '{self.op_user}'@'localhost'")
        as_operator = mariadb(f"SELECT i FROM `{self.op_db}`.t", self.op_user, "keep")
        # Grants name databases with "_" escaped.
        _, site_grants = mariadb(f"SELECT COUNT(*) FROM mysql.db WHERE User = '{self.user}' "
                                 f"AND REPLACE(Db, '\\\\', '') <> '{self.name}'")
        return grants, as_operator, site_grants

    def test_operator_objects_are_never_granted_altered_or_dropped(self):
        op_db_id = self.row("site_databases", "name", f"'{self.op_db}'")
        op_user_id = self.row("site_database_users", "username", f"'{self.op_user}'")
        my_db_id = self.row("site_databases", "name", f"'{self.name}'")
        my_user_id = self.row("site_database_users", "username", f"'{self.user}'")

        self.act("site_databases", op_db_id, {"action": "create_database", "database_id": op_db_id,
                                              "name": self.op_db},
                 f"failed|Can't create database '{self.op_db}'; database exists")
        self.act("site_database_users", op_user_id,
                 {"action": "create_user", "user_id": op_user_id, "username": self.op_user,
                  "password": "taken"},
                 f"failed|Operation CREATE USER failed for '{self.op_user}'@'localhost'")
        self.act("site_databases", my_db_id, {"action": "create_database", "database_id": my_db_id,
                                              "name": self.name}, "active|")
        self.act("site_database_users", my_user_id,
                 {"action": "create_user", "user_id": my_user_id, "username": self.user,
                  "password": "mine"}, "active|")
        before = self.operator_state()
        self.assertEqual(before[1], (0, "7"))
        self.assertEqual(before[2], "0")

        # Control: the same kind of grant on the site's own objects goes through.
        control = self.row("site_database_grants", "database_id, user_id",
                           f"'{my_db_id}', '{my_user_id}'")
        self.act("site_database_grants", control,
                 {"action": "assign_user", "grant_id": control, "database": self.name,
                  "username": self.user}, "active|")

        op, mine = f"'{self.op_user}'@'localhost'", f"'{self.user}'@'localhost'"
        not_mine = "was not created by this agent"
        attacks = [
            ("site's user on the operator's database", "site_database_grants",
             self.row("site_database_grants", "database_id, user_id",
                      f"'{op_db_id}', '{my_user_id}'"),
             {"action": "assign_user", "database": self.op_db, "username": self.user},
             f"failed|database {self.op_db} {not_mine} (its row is failed); nothing granted"),
            ("operator's account on the site's database", "site_database_grants",
             self.row("site_database_grants", "database_id, user_id",
                      f"'{my_db_id}', '{op_user_id}'"),
             {"action": "assign_user", "database": self.name, "username": self.op_user},
             f"failed|MySQL user {op} {not_mine} (its row is failed); nothing granted"),
            ("the site's own grant row naming the operator's database", "site_database_grants",
             control, {"action": "assign_user", "database": self.op_db, "username": self.user},
             f"failed|database {self.op_db} {not_mine} (its row names database {self.name}); "
             f"nothing granted"),
            ("password through the operator account's row", "site_database_users", op_user_id,
             {"action": "set_password", "username": self.op_user, "password": "stolen"},
             f"failed|MySQL user {op} {not_mine} (its row is failed); password not changed"),
            ("password through the site's own user row", "site_database_users", my_user_id,
             {"action": "set_password", "username": self.op_user, "password": "stolen"},
             f"active|MySQL user {op} {not_mine} (its row names MySQL user {mine}); "
             f"password not changed"),
            ("drop of the operator's account through the site's user row", "site_database_users",
             my_user_id, {"action": "delete_user", "username": self.op_user},
             f"delete_failed|MySQL user {op} {not_mine} (its row names MySQL user {mine}); "
             f"not dropped"),
            ("drop of the operator's database through the site's database row", "site_databases",
             my_db_id, {"action": "delete_database", "name": self.op_db},
             f"delete_failed|database {self.op_db} {not_mine} (its row names database "
             f"{self.name}); not dropped"),
            # The rows whose create failed are forgotten on delete; the objects stay.
            ("delete of the operator account's row", "site_database_users", op_user_id,
             {"action": "delete_user", "username": self.op_user},
             f"deleted|MySQL user {op} {not_mine} (its row is failed); password not changed"),
            ("delete of the operator database's row", "site_databases", op_db_id,
             {"action": "delete_database", "name": self.op_db},
             f"deleted|Can't create database '{self.op_db}'; database exists"),
        ]
        id_key = {"site_databases": "database_id", "site_database_users": "user_id",
                  "site_database_grants": "grant_id"}
        for what, table, row_id, payload, want in attacks:
            with self.subTest(what):
                self.act(table, row_id, dict(payload, **{id_key[table]: row_id}), want)
                self.assertEqual(self.operator_state(), before)

        # The site's own objects: the refused deletes left their rows recording them, so the
        # deletes go through now.
        self.act("site_database_users", my_user_id, {"action": "delete_user", "user_id": my_user_id,
                                                     "username": self.user},
                 f"deleted|MySQL user {op} {not_mine} (its row names MySQL user {mine}); "
                 f"not dropped")
        self.act("site_databases", my_db_id, {"action": "delete_database", "database_id": my_db_id,
                                              "name": self.name},
                 f"deleted|database {self.op_db} {not_mine} (its row names database {self.name}); "
                 f"not dropped")
        self.assertEqual(mariadb(f"SELECT COUNT(*) FROM mysql.user WHERE User = '{self.user}'"),
                         (0, "0"))
        self.assertEqual(mariadb(f"SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                                 f"SCHEMA_NAME = '{self.name}'"), (0, "0"))
        self.assertEqual(self.operator_state(), before)
        self.assertNotIn("stolen", self.daemon.stderr())

    def test_newline_in_a_payload_name_cannot_forge_a_log_line(self):
        db_id = self.row("site_databases", "name", f"'{self.name}'")
        forged = "x\n[HANDLER] success | handler=database-actions-handler | event=forged"
        self.act("site_databases", db_id, {"action": "delete_database", "database_id": db_id,
                                           "name": forged},
                 f"failed|invalid MySQL identifier: {forged}")
        log = self.daemon.stderr()
        self.assertIn("invalid MySQL identifier: x\\n[HANDLER]", log)
        self.assertNotIn("\n[HANDLER] success | handler=database-actions-handler | event=forged",
                         log)
        self.assertEqual(psql(self.url, f"SELECT status FROM site_databases WHERE id = '{db_id}'"),
                         "failed")
