// The identity and access tables as the panel relies on them: the exact
// catalogue (types, defaults, indexes, constraints, triggers) after the whole
// migration list, and the rules the schema enforces by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migrations/migration.h"
#include "support/schema_catalogue.h"

namespace tarnhold::migrations {
namespace {

using testing::schema::Case;
using testing::schema::TableShape;

// Checks the migrated identity tables in two ways. The first test compares the catalogue's
// columns, indexes, constraints and triggers with the listing in Shapes(). The second feeds a list
// of cases to RunCases, where setup SQL prepares rows, one probe must end as "ok" or with a given
// SQLSTATE and constraint name, and an optional query then inspects the result. User() and
// Runtime() build the INSERT statements that the cases join into scripts. Both tests work on the
// fixture's db_ and need the whole migration list applied, including the role rows it inserts.
class SchemaIdentityTest : public testing::schema::MigratedSchemaTest {};

// Written from the table definitions, as the compact listing prints them.
const std::vector<TableShape>& Shapes() {
  // Each string must match the compact listing character for character. Type names are shortened
  // everywhere, but casts are dropped only from CHECK constraints, so a default still reads
  // 'en'::varchar and an index predicate still reads (status)::text, while the plan check keeps
  // just the doubled parentheses its casts leave behind. Columns are compared in table order, so a
  // column added by a later migration belongs at the end; the other three lists may be in any
  // order. A primary key or UNIQUE constraint appears twice, as an index and as a constraint, but
  // a partial unique index appears only among the indexes.
  static const std::vector<TableShape> kShapes = {
      {"user_account",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "username varchar(50) NOT NULL",
           "email varchar(255)",
           "password_hash varchar(255) NOT NULL",
           "totp_secret varchar(255)",
           "totp_enabled boolean NOT NULL DEFAULT false",
           "display_name varchar(100)",
           "avatar_url varchar(500)",
           "phone varchar(20)",
           "locale varchar(10) NOT NULL DEFAULT 'en'::varchar",
           "timezone varchar(50) NOT NULL DEFAULT 'UTC'::varchar",
           "country varchar(2)",
           "permissions jsonb NOT NULL DEFAULT '[]'::jsonb",
           "role_id uuid",
           "status varchar(20) NOT NULL DEFAULT 'active'::varchar",
           "email_verified boolean NOT NULL DEFAULT false",
           "phone_verified boolean NOT NULL DEFAULT false",
           "failed_login_attempts integer NOT NULL DEFAULT 0",
           "locked_until timestamp",
           "last_password_change timestamp NOT NULL DEFAULT now()",
           "password_history jsonb DEFAULT '[]'::jsonb",
           "login_risk_score integer NOT NULL DEFAULT 0",
           "owned_nodes jsonb NOT NULL DEFAULT '[]'::jsonb",
           "owned_projects integer NOT NULL DEFAULT 0",
           "total_sites integer NOT NULL DEFAULT 0",
           "total_bandwidth_gb numeric(10,2) NOT NULL DEFAULT 0",
           "used_bandwidth_gb numeric(10,2) NOT NULL DEFAULT 0",
           "preferences jsonb DEFAULT '{}'::jsonb",
           "metadata jsonb DEFAULT '{}'::jsonb",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
           "last_login_at timestamp",
           "deleted_at timestamp",
           "plan varchar(50) NOT NULL DEFAULT 'basic'::varchar",
           "account_storage_gb numeric(10,2) NOT NULL DEFAULT 0",
           "used_storage_gb numeric(10,2) NOT NULL DEFAULT 0",
       },
       {
           "INDEX idx_user_account_active (id) WHERE (((status)::text = 'active'::text) AND "
           "(deleted_at IS NULL) AND (email_verified = true))",
           "UNIQUE INDEX idx_user_account_active_email (email) WHERE (deleted_at IS NULL)",
           "UNIQUE INDEX idx_user_account_active_username (username) WHERE (deleted_at IS NULL)",
           "INDEX idx_user_account_country (country) WHERE (country IS NOT NULL)",
           "INDEX idx_user_account_created (created_at)",
           "INDEX idx_user_account_deleted (deleted_at) WHERE (deleted_at IS NOT NULL)",
           "INDEX idx_user_account_email (email) WHERE (email IS NOT NULL)",
           "INDEX idx_user_account_plan (plan)",
           "INDEX idx_user_account_risk (login_risk_score) WHERE (login_risk_score > 50)",
           "INDEX idx_user_account_status (status) WHERE (deleted_at IS NULL)",
           "INDEX idx_user_account_username (username)",
           "UNIQUE INDEX user_account_pkey (id)",
       },
       {
           "account_storage_usage_check CHECK ((used_storage_gb <= account_storage_gb))",
           "bandwidth_usage_check CHECK ((used_bandwidth_gb <= total_bandwidth_gb))",
           "email_format CHECK (((email IS NULL) OR ((email) ~* "
           "'^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$')))",
           "fk_user_account_role FOREIGN KEY (role_id) REFERENCES role(id) ON DELETE SET NULL",
           "login_risk_score_range CHECK (((login_risk_score >= 0) AND (login_risk_score <= 100)))",
           "user_account_pkey PRIMARY KEY (id)",
           "user_account_plan_check CHECK (((plan) = ANY ((ARRAY['free', 'pro', 'enterprise', "
           "'system']))))",
           "user_account_status_check CHECK (((status) = ANY ((ARRAY['active', 'inactive', "
           "'suspended', 'pending_verification', 'deleted']))))",
       },
       {
           "enforce_password_history BEFORE UPDATE OF password_history FOR EACH ROW "
           "enforce_password_history_limit()",
           "set_timestamp BEFORE UPDATE FOR EACH ROW trigger_set_timestamp()",
       }},

      {"role",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "name varchar(50) NOT NULL",
           "label varchar(100)",
           "description text",
           "permissions jsonb NOT NULL DEFAULT '[]'::jsonb",
           "is_system boolean NOT NULL DEFAULT false",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX role_name_key (name)",
           "UNIQUE INDEX role_pkey (id)",
       },
       {
           "role_name_key UNIQUE (name)",
           "role_pkey PRIMARY KEY (id)",
       },
       {}},

      {"user_role",
       {
           "user_id uuid NOT NULL",
           "role_id uuid NOT NULL",
           "assigned_at timestamp NOT NULL DEFAULT now()",
           "assigned_by uuid",
       },
       {
           "INDEX idx_user_role_role (role_id)",
           "INDEX idx_user_role_user (user_id)",
           "UNIQUE INDEX user_role_pkey (user_id, role_id)",
       },
       {
           "user_role_assigned_by_fkey FOREIGN KEY (assigned_by) REFERENCES user_account(id)",
           "user_role_pkey PRIMARY KEY (user_id, role_id)",
           "user_role_role_id_fkey FOREIGN KEY (role_id) REFERENCES role(id) ON DELETE CASCADE",
           "user_role_user_id_fkey FOREIGN KEY (user_id) REFERENCES user_account(id) ON DELETE "
           "CASCADE",
       },
       {}},

      {"user_sessions",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "user_id uuid NOT NULL",
           "refresh_token text NOT NULL",
           "ip_address inet",
           "user_agent text",
           "expires_at timestamptz NOT NULL",
           "created_at timestamptz NOT NULL DEFAULT now()",
           "last_used_at timestamptz NOT NULL DEFAULT now()",
           "revoked_at timestamptz",
       },
       {
           "INDEX idx_user_sessions_active (user_id, revoked_at, expires_at)",
           "INDEX idx_user_sessions_expires (expires_at)",
           "INDEX idx_user_sessions_revoked (revoked_at) WHERE (revoked_at IS NULL)",
           "INDEX idx_user_sessions_user_id (user_id)",
           "UNIQUE INDEX unique_active_session (user_id, refresh_token)",
           "UNIQUE INDEX user_sessions_pkey (id)",
       },
       {
           "unique_active_session UNIQUE (user_id, refresh_token)",
           "user_sessions_pkey PRIMARY KEY (id)",
           "user_sessions_user_id_fkey FOREIGN KEY (user_id) REFERENCES user_account(id) ON "
           "DELETE CASCADE",
       },
       {}},

      {"login_audit",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "user_id uuid",
           "username text NOT NULL",
           "ip_address inet",
           "user_agent text",
           "success boolean NOT NULL DEFAULT false",
           "failure_reason text",
           "created_at timestamptz NOT NULL DEFAULT now()",
       },
       {
           "INDEX idx_login_audit_created (created_at)",
           "INDEX idx_login_audit_failed (success, created_at) WHERE (success = false)",
           "INDEX idx_login_audit_ip (ip_address)",
           "INDEX idx_login_audit_recent (username, created_at DESC)",
           "INDEX idx_login_audit_user_id (user_id)",
           "UNIQUE INDEX login_audit_pkey (id)",
       },
       {
           "login_audit_pkey PRIMARY KEY (id)",
           "login_audit_user_id_fkey FOREIGN KEY (user_id) REFERENCES user_account(id) ON DELETE "
           "SET NULL",
       },
       {}},
  };
  // The list is static, so it is built on the first call and the returned reference stays valid
  // afterwards.
  return kShapes;
}

// Fails on anything extra as well as on anything missing in a listed table, so a migration that
// adds an index to user_account must be matched by an entry in Shapes(). Tables that Shapes() does
// not list are not looked at, and a listed table that does not exist shows up as an empty column
// list.
TEST_F(SchemaIdentityTest, CatalogueMatchesSharedSchema) {
  testing::schema::ExpectShapes(db_->pool(), Shapes());
}

// Seven history entries in shuffled order; h1 is the oldest.
constexpr const char* kSevenEntries = R"('[{"hash":"h3","changed_at":"2024-01-03T00:00:00Z"},)"
                                      R"({"hash":"h7","changed_at":"2024-01-07T00:00:00Z"},)"
                                      R"({"hash":"h1","changed_at":"2024-01-01T00:00:00Z"},)"
                                      R"({"hash":"h5","changed_at":"2024-01-05T00:00:00Z"},)"
                                      R"({"hash":"h2","changed_at":"2024-01-02T00:00:00Z"},)"
                                      R"({"hash":"h6","changed_at":"2024-01-06T00:00:00Z"},)"
                                      R"({"hash":"h4","changed_at":"2024-01-04T00:00:00Z"}]')";

// A Linux account record for user `u` with the given quota and deletion mark.
std::string Runtime(const std::string& user, const std::string& quota_mb, bool deleted) {
  // Selects the account id by name, so the account must be inserted earlier in the same script;
  // with no such account the statement inserts nothing and raises no error. The arguments are
  // pasted in unescaped: the name must be free of quotes, and the quota is a bare SQL number.
  // Runtime("q_1000", "1000", false) gives home /home/q_1000, a quota of 1000 MB and a NULL
  // deleted_at.
  return "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, "
         "logs_dir, backup_dir, disk_quota_mb, deleted_at) "
         "SELECT id, '" +
         user + "', '/home/" + user + "', '/home/" + user + "/sites', '/home/" + user +
         "/logs', '/home/" + user + "/backups', " + quota_mb + ", " + (deleted ? "NOW()" : "NULL") +
         " FROM user_account WHERE username = '" + user + "';";
}

std::string User(const std::string& name, const std::string& extra_cols = "",
                 const std::string& extra_vals = "") {
  // Names plan because the column's default, 'basic', is not among the four values that
  // user_account_plan_check accepts; without it every account built here would be refused.
  return "INSERT INTO user_account (username, password_hash, plan" + extra_cols + ") VALUES ('" +
         name + "', 'hash', 'free'" + extra_vals + ");";
}

// The cases reuse alice, bob and carol, so each must be undone before the next starts; this also
// takes back the migration scripts some of them run, as PostgreSQL can roll back table changes. A
// soft-deleted alice does not block a new one because the unique indexes cover only rows whose
// deleted_at is null. In the updated_at case the old date survives dave's INSERT since
// set_timestamp fires on updates only, and role keeps its date since it has no such trigger.
TEST_F(SchemaIdentityTest, RulesTheSchemaEnforces) {
  // WITH ORDINALITY numbers the array elements, so the hashes come out in stored order and a wrong
  // sort by the trigger would show. Seven shuffled entries written by an UPDATE become
  // h7,h6,h5,h4,h3, while an INSERT leaves h3,h7,h1,h5,h2,h6,h4, because the trigger fires only on
  // updates that name password_history. A null history yields no elements, so that case tests IS
  // NULL instead.
  const std::string history_of_carol =
      "SELECT string_agg(e->>'hash', ',' ORDER BY n) FROM user_account, "
      "jsonb_array_elements(password_history) WITH ORDINALITY AS t(e, n) WHERE username = 'carol'";
  // The order is fixed because the expected text lists the accounts line by line, with | between
  // name and quota. In LIKE the underscore matches any single character, so another account
  // starting with q would also be listed.
  const std::string storage =
      "SELECT username, account_storage_gb FROM user_account WHERE username LIKE 'q_%' "
      "ORDER BY username";
  // Each User() comes before its Runtime(), which looks the account up. The migration turns
  // megabytes into gigabytes with two decimals: 2048 / 1024 is 2.00, 1536 / 1024 is 1.50, and 1000
  // / 1024 = 0.9766 rounds to 0.98. The last three must stay at 0.00: q_deleted has only a deleted
  // record, q_none has no record and q_zero has a quota of 0.
  const std::string quota_accounts = User("q_2048") + Runtime("q_2048", "2048", false) +  //
                                     User("q_1536") + Runtime("q_1536", "1536", false) +  //
                                     User("q_1000") + Runtime("q_1000", "1000", false) +  //
                                     User("q_deleted") + Runtime("q_deleted", "2048", true) +
                                     User("q_none") + User("q_zero") +
                                     Runtime("q_zero", "0", false);

  // Each entry gives name, setup, probe and wanted outcome, then optionally a query and its
  // result. SQLSTATE 23514 is a failed CHECK and 23505 a duplicate key. A statement expected to be
  // refused must be the probe, since setup has to succeed. The first storage case runs the down
  // script before adding accounts, so the up script meets them without the storage columns; the
  // second leaves the columns in place, and the 5 set by hand survives while the zero quotas are
  // filled. The usage check refuses 0.01 because a new account's quota is 0.
  const std::vector<Case> cases = {
      {"an insert that does not name plan is refused", "",
       "INSERT INTO user_account (username, password_hash) VALUES ('noplan', 'hash')",
       "23514 user_account_plan_check"},
      {"the administrator's insert names the system plan and takes the defaults", "",
       "INSERT INTO user_account (username, password_hash, plan) VALUES ('root', 'hash', 'system')",
       "ok",
       "SELECT plan, status, locale, timezone, password_history::text, account_storage_gb "
       "FROM user_account WHERE username = 'root'",
       "system|active|en|UTC|[]|0.00"},
      {"a soft-deleted account's name and e-mail can be used again",
       User("alice", ", email, deleted_at", ", 'alice@example.com', NOW()"),
       User("alice", ", email", ", 'alice@example.com'"), "ok",
       "SELECT count(*), count(deleted_at) FROM user_account WHERE username = 'alice'", "2|1"},
      {"two live accounts cannot share a user name", User("alice"),
       User("alice", ", email", ", 'other@example.com'"), "23505 idx_user_account_active_username"},
      {"two live accounts cannot share an e-mail", User("alice", ", email", ", 'a@example.com'"),
       User("bob", ", email", ", 'a@example.com'"), "23505 idx_user_account_active_email"},
      {"an e-mail without an at sign is refused", "", User("bob", ", email", ", 'bob.example.com'"),
       "23514 email_format"},
      {"an e-mail with a one-letter top-level label is refused", "",
       User("bob", ", email", ", 'bob@example.c'"), "23514 email_format"},
      {"a null e-mail and a mixed-case one are accepted", "",
       User("bob") + User("eve", ", email", ", 'Eve.Smith+tag@Mail-1.Example.ORG'"), "ok",
       "SELECT count(*) FROM user_account WHERE username IN ('bob', 'eve')", "2"},
      {"deleting a role clears role_id and removes its assignments",
       "INSERT INTO role (name) VALUES ('tester');" +
           User("bob", ", role_id", ", (SELECT id FROM role WHERE name = 'tester')") +
           "INSERT INTO user_role (user_id, role_id) SELECT u.id, r.id FROM user_account u, role r "
           "WHERE u.username = 'bob' AND r.name IN ('tester', 'user');",
       "DELETE FROM role WHERE name = 'tester'", "ok",
       "SELECT u.role_id IS NULL, (SELECT string_agg(r.name, ',') FROM user_role ur "
       "JOIN role r ON r.id = ur.role_id WHERE ur.user_id = u.id) "
       "FROM user_account u WHERE u.username = 'bob'",
       "t|user"},
      {"an update to seven history entries keeps the five latest, newest first", User("carol"),
       std::string("UPDATE user_account SET password_history = ") + kSevenEntries +
           " WHERE username = 'carol'",
       "ok", history_of_carol, "h7,h6,h5,h4,h3"},
      {"an update to an empty history stores null",
       User("carol", ", password_history", std::string(", ") + kSevenEntries),
       "UPDATE user_account SET password_history = '[]' WHERE username = 'carol'", "ok",
       "SELECT password_history IS NULL FROM user_account WHERE username = 'carol'", "t"},
      {"inserts and updates of other columns leave the history whole", "",
       User("carol", ", password_history", std::string(", ") + kSevenEntries) +
           "UPDATE user_account SET display_name = 'Carol' WHERE username = 'carol';",
       "ok", history_of_carol, "h3,h7,h1,h5,h2,h6,h4"},
      {"updated_at follows updates of accounts but not of roles",
       User("dave", ", updated_at", ", '2000-01-01'") +
           "UPDATE role SET updated_at = '2000-01-01' WHERE name = 'user';",
       "UPDATE user_account SET display_name = 'Dave' WHERE username = 'dave';"
       "UPDATE role SET label = 'Member' WHERE name = 'user';",
       "ok",
       "SELECT (SELECT updated_at > '2001-01-01' FROM user_account WHERE username = 'dave'), "
       "(SELECT updated_at FROM role WHERE name = 'user')",
       "t|2000-01-01 00:00:00"},
      {"the storage quota is filled from live Linux account records",
       std::string(kAddAccountStorage024.down) + quota_accounts, kAddAccountStorage024.up, "ok",
       storage, "q_1000|0.98\nq_1536|1.50\nq_2048|2.00\nq_deleted|0.00\nq_none|0.00\nq_zero|0.00"},
      {"a quota already set is kept when the storage migration runs again",
       quota_accounts + "UPDATE user_account SET account_storage_gb = 5 WHERE username = 'q_2048';",
       kAddAccountStorage024.up, "ok", storage,
       "q_1000|0.98\nq_1536|1.50\nq_2048|5.00\nq_deleted|0.00\nq_none|0.00\nq_zero|0.00"},
      {"the storage check keeps usage within the quota", User("q_full"),
       "UPDATE user_account SET used_storage_gb = 0.01 WHERE username = 'q_full'",
       "23514 account_storage_usage_check"},
      {"the roles migration leaves an existing system_admin row untouched",
       "UPDATE role SET label = 'Kept', description = NULL, is_system = false "
       "WHERE name = 'system_admin';"
       "DELETE FROM role WHERE name = 'user';",
       kRoles002.up, "ok",
       "SELECT name, label, coalesce(description, 'NULL'), is_system FROM role ORDER BY name",
       "admin|Administrator|Standard admin access|f\n"
       "system_admin|Kept|NULL|f\n"
       "user|User|Regular user|f"},
  };
  // The seed is empty because every case inserts its own accounts; the roles they touch, such as
  // 'user' and 'system_admin', are already there from the migrations.
  testing::schema::RunCases(db_->pool(), "", cases);
}

}  // namespace
}  // namespace tarnhold::migrations
