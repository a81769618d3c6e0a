// The identity and access tables as the panel relies on them: the exact
// catalogue (types, defaults, indexes, constraints, triggers) after the whole
// migration list, and the rules the schema enforces by itself.
#include <gtest/gtest.h>

#include <string>

#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"
#include "support/schema_cases.h"

namespace tarnhold::migrations {
namespace {

using testing::SchemaCase;
using testing::ScratchDatabase;

class SchemaIdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    db_ = ScratchDatabase::Create();
    if (!db_) return;
    std::FILE* sink = std::fopen("/dev/null", "w");
    auto st = NewRegistry(db_->pool(), AllMigrations(), sink).Up(Context::Background());
    std::fclose(sink);
    if (!st) {
      ADD_FAILURE() << "migrate: " << st.error().Message();
      db_.reset();
    }
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
    ASSERT_TRUE(db_);
  }
  static inline std::unique_ptr<ScratchDatabase> db_;
};

// Written from the table definitions, in PostgreSQL's own spelling.
constexpr const char* kIdentityCatalogue = R"(table user_account
  column id uuid NOT NULL DEFAULT gen_random_uuid()
  column username character varying(50) NOT NULL
  column email character varying(255)
  column password_hash character varying(255) NOT NULL
  column totp_secret character varying(255)
  column totp_enabled boolean NOT NULL DEFAULT false
  column display_name character varying(100)
  column avatar_url character varying(500)
  column phone character varying(20)
  column locale character varying(10) NOT NULL DEFAULT 'en'::character varying
  column timezone character varying(50) NOT NULL DEFAULT 'UTC'::character varying
  column country character varying(2)
  column permissions jsonb NOT NULL DEFAULT '[]'::jsonb
  column role_id uuid
  column status character varying(20) NOT NULL DEFAULT 'active'::character varying
  column email_verified boolean NOT NULL DEFAULT false
  column phone_verified boolean NOT NULL DEFAULT false
  column failed_login_attempts integer NOT NULL DEFAULT 0
  column locked_until timestamp without time zone
  column last_password_change timestamp without time zone NOT NULL DEFAULT now()
  column password_history jsonb DEFAULT '[]'::jsonb
  column login_risk_score integer NOT NULL DEFAULT 0
  column owned_nodes jsonb NOT NULL DEFAULT '[]'::jsonb
  column owned_projects integer NOT NULL DEFAULT 0
  column total_sites integer NOT NULL DEFAULT 0
  column total_bandwidth_gb numeric(10,2) NOT NULL DEFAULT 0
  column used_bandwidth_gb numeric(10,2) NOT NULL DEFAULT 0
  column preferences jsonb DEFAULT '{}'::jsonb
  column metadata jsonb DEFAULT '{}'::jsonb
  column created_at timestamp without time zone NOT NULL DEFAULT now()
  column updated_at timestamp without time zone NOT NULL DEFAULT now()
  column last_login_at timestamp without time zone
  column deleted_at timestamp without time zone
  column plan character varying(50) NOT NULL DEFAULT 'basic'::character varying
  column account_storage_gb numeric(10,2) NOT NULL DEFAULT 0
  column used_storage_gb numeric(10,2) NOT NULL DEFAULT 0
  index idx_user_account_active: CREATE INDEX idx_user_account_active ON public.user_account USING btree (id) WHERE (((status)::text = 'active'::text) AND (deleted_at IS NULL) AND (email_verified = true))
  index idx_user_account_active_email: CREATE UNIQUE INDEX idx_user_account_active_email ON public.user_account USING btree (email) WHERE (deleted_at IS NULL)
  index idx_user_account_active_username: CREATE UNIQUE INDEX idx_user_account_active_username ON public.user_account USING btree (username) WHERE (deleted_at IS NULL)
  index idx_user_account_country: CREATE INDEX idx_user_account_country ON public.user_account USING btree (country) WHERE (country IS NOT NULL)
  index idx_user_account_created: CREATE INDEX idx_user_account_created ON public.user_account USING btree (created_at)
  index idx_user_account_deleted: CREATE INDEX idx_user_account_deleted ON public.user_account USING btree (deleted_at) WHERE (deleted_at IS NOT NULL)
  index idx_user_account_email: CREATE INDEX idx_user_account_email ON public.user_account USING btree (email) WHERE (email IS NOT NULL)
  index idx_user_account_plan: CREATE INDEX idx_user_account_plan ON public.user_account USING btree (plan)
  index idx_user_account_risk: CREATE INDEX idx_user_account_risk ON public.user_account USING btree (login_risk_score) WHERE (login_risk_score > 50)
  index idx_user_account_status: CREATE INDEX idx_user_account_status ON public.user_account USING btree (status) WHERE (deleted_at IS NULL)
  index idx_user_account_username: CREATE INDEX idx_user_account_username ON public.user_account USING btree (username)
  index user_account_pkey: CREATE UNIQUE INDEX user_account_pkey ON public.user_account USING btree (id)
  constraint account_storage_usage_check: CHECK ((used_storage_gb <= account_storage_gb))
  constraint bandwidth_usage_check: CHECK ((used_bandwidth_gb <= total_bandwidth_gb))
  constraint email_format: CHECK (((email IS NULL) OR ((email)::text ~* '^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$'::text)))
  constraint fk_user_account_role: FOREIGN KEY (role_id) REFERENCES role(id) ON DELETE SET NULL
  constraint login_risk_score_range: CHECK (((login_risk_score >= 0) AND (login_risk_score <= 100)))
  constraint user_account_pkey: PRIMARY KEY (id)
  constraint user_account_plan_check: CHECK (((plan)::text = ANY ((ARRAY['free'::character varying, 'pro'::character varying, 'enterprise'::character varying, 'system'::character varying])::text[])))
  constraint user_account_status_check: CHECK (((status)::text = ANY ((ARRAY['active'::character varying, 'inactive'::character varying, 'suspended'::character varying, 'pending_verification'::character varying, 'deleted'::character varying])::text[])))
  trigger enforce_password_history: CREATE TRIGGER enforce_password_history BEFORE UPDATE OF password_history ON public.user_account FOR EACH ROW EXECUTE FUNCTION enforce_password_history_limit()
  trigger set_timestamp: CREATE TRIGGER set_timestamp BEFORE UPDATE ON public.user_account FOR EACH ROW EXECUTE FUNCTION trigger_set_timestamp()
table role
  column id uuid NOT NULL DEFAULT gen_random_uuid()
  column name character varying(50) NOT NULL
  column label character varying(100)
  column description text
  column permissions jsonb NOT NULL DEFAULT '[]'::jsonb
  column is_system boolean NOT NULL DEFAULT false
  column created_at timestamp without time zone NOT NULL DEFAULT now()
  column updated_at timestamp without time zone NOT NULL DEFAULT now()
  index role_name_key: CREATE UNIQUE INDEX role_name_key ON public.role USING btree (name)
  index role_pkey: CREATE UNIQUE INDEX role_pkey ON public.role USING btree (id)
  constraint role_name_key: UNIQUE (name)
  constraint role_pkey: PRIMARY KEY (id)
table user_role
  column user_id uuid NOT NULL
  column role_id uuid NOT NULL
  column assigned_at timestamp without time zone NOT NULL DEFAULT now()
  column assigned_by uuid
  index idx_user_role_role: CREATE INDEX idx_user_role_role ON public.user_role USING btree (role_id)
  index idx_user_role_user: CREATE INDEX idx_user_role_user ON public.user_role USING btree (user_id)
  index user_role_pkey: CREATE UNIQUE INDEX user_role_pkey ON public.user_role USING btree (user_id, role_id)
  constraint user_role_assigned_by_fkey: FOREIGN KEY (assigned_by) REFERENCES user_account(id)
  constraint user_role_pkey: PRIMARY KEY (user_id, role_id)
  constraint user_role_role_id_fkey: FOREIGN KEY (role_id) REFERENCES role(id) ON DELETE CASCADE
  constraint user_role_user_id_fkey: FOREIGN KEY (user_id) REFERENCES user_account(id) ON DELETE CASCADE
table user_sessions
  column id uuid NOT NULL DEFAULT gen_random_uuid()
  column user_id uuid NOT NULL
  column refresh_token text NOT NULL
  column ip_address inet
  column user_agent text
  column expires_at timestamp with time zone NOT NULL
  column created_at timestamp with time zone NOT NULL DEFAULT now()
  column last_used_at timestamp with time zone NOT NULL DEFAULT now()
  column revoked_at timestamp with time zone
  index idx_user_sessions_active: CREATE INDEX idx_user_sessions_active ON public.user_sessions USING btree (user_id, revoked_at, expires_at)
  index idx_user_sessions_expires: CREATE INDEX idx_user_sessions_expires ON public.user_sessions USING btree (expires_at)
  index idx_user_sessions_revoked: CREATE INDEX idx_user_sessions_revoked ON public.user_sessions USING btree (revoked_at) WHERE (revoked_at IS NULL)
  index idx_user_sessions_user_id: CREATE INDEX idx_user_sessions_user_id ON public.user_sessions USING btree (user_id)
  index unique_active_session: CREATE UNIQUE INDEX unique_active_session ON public.user_sessions USING btree (user_id, refresh_token)
  index user_sessions_pkey: CREATE UNIQUE INDEX user_sessions_pkey ON public.user_sessions USING btree (id)
  constraint unique_active_session: UNIQUE (user_id, refresh_token)
  constraint user_sessions_pkey: PRIMARY KEY (id)
  constraint user_sessions_user_id_fkey: FOREIGN KEY (user_id) REFERENCES user_account(id) ON DELETE CASCADE
table login_audit
  column id uuid NOT NULL DEFAULT gen_random_uuid()
  column user_id uuid
  column username text NOT NULL
  column ip_address inet
  column user_agent text
  column success boolean NOT NULL DEFAULT false
  column failure_reason text
  column created_at timestamp with time zone NOT NULL DEFAULT now()
  index idx_login_audit_created: CREATE INDEX idx_login_audit_created ON public.login_audit USING btree (created_at)
  index idx_login_audit_failed: CREATE INDEX idx_login_audit_failed ON public.login_audit USING btree (success, created_at) WHERE (success = false)
  index idx_login_audit_ip: CREATE INDEX idx_login_audit_ip ON public.login_audit USING btree (ip_address)
  index idx_login_audit_recent: CREATE INDEX idx_login_audit_recent ON public.login_audit USING btree (username, created_at DESC)
  index idx_login_audit_user_id: CREATE INDEX idx_login_audit_user_id ON public.login_audit USING btree (user_id)
  index login_audit_pkey: CREATE UNIQUE INDEX login_audit_pkey ON public.login_audit USING btree (id)
  constraint login_audit_pkey: PRIMARY KEY (id)
  constraint login_audit_user_id_fkey: FOREIGN KEY (user_id) REFERENCES user_account(id) ON DELETE SET NULL
)";

TEST_F(SchemaIdentityTest, CatalogueMatchesTheSharedFormat) {
  EXPECT_EQ(testing::DescribeTables(
                db_->pool(), {"user_account", "role", "user_role", "user_sessions", "login_audit"}),
            kIdentityCatalogue);
}

// Seven history entries in shuffled order; h1 is the oldest.
constexpr const char* kSevenEntries =
    R"('[{"hash":"h3","changed_at":"2024-01-03T00:00:00Z"},)"
    R"({"hash":"h7","changed_at":"2024-01-07T00:00:00Z"},)"
    R"({"hash":"h1","changed_at":"2024-01-01T00:00:00Z"},)"
    R"({"hash":"h5","changed_at":"2024-01-05T00:00:00Z"},)"
    R"({"hash":"h2","changed_at":"2024-01-02T00:00:00Z"},)"
    R"({"hash":"h6","changed_at":"2024-01-06T00:00:00Z"},)"
    R"({"hash":"h4","changed_at":"2024-01-04T00:00:00Z"}]')";

// A Linux account record for user `u` with the given quota and deletion mark.
std::string Runtime(const std::string& user, const std::string& quota_mb, bool deleted) {
  return "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, "
         "logs_dir, backup_dir, disk_quota_mb, deleted_at) "
         "SELECT id, '" + user + "', '/home/" + user + "', '/home/" + user + "/sites', '/home/" +
         user + "/logs', '/home/" + user + "/backups', " + quota_mb + ", " +
         (deleted ? "NOW()" : "NULL") + " FROM user_account WHERE username = '" + user + "';";
}

std::string User(const std::string& name, const std::string& extra_cols = "",
                 const std::string& extra_vals = "") {
  return "INSERT INTO user_account (username, password_hash, plan" + extra_cols + ") VALUES ('" +
         name + "', 'hash', 'free'" + extra_vals + ");";
}

TEST_F(SchemaIdentityTest, RulesTheSchemaEnforces) {
  const std::string history_of_carol =
      "SELECT string_agg(e->>'hash', ',' ORDER BY n) FROM user_account, "
      "jsonb_array_elements(password_history) WITH ORDINALITY AS t(e, n) WHERE username = 'carol'";
  const std::string storage =
      "SELECT username, account_storage_gb FROM user_account WHERE username LIKE 'q_%' "
      "ORDER BY username";
  const std::string quota_accounts =
      User("q_2048") + Runtime("q_2048", "2048", false) +  //
      User("q_1536") + Runtime("q_1536", "1536", false) +  //
      User("q_1000") + Runtime("q_1000", "1000", false) +  //
      User("q_deleted") + Runtime("q_deleted", "2048", true) +
      User("q_none") + User("q_zero") + Runtime("q_zero", "0", false);

  const std::vector<SchemaCase> cases = {
      {"an insert that does not name plan is refused", "",
       "INSERT INTO user_account (username, password_hash) VALUES ('noplan', 'hash')",
       "user_account_plan_check", "", ""},
      {"the administrator's insert names the system plan and takes the defaults", "",
       "INSERT INTO user_account (username, password_hash, plan) VALUES ('root', 'hash', 'system')",
       "",
       "SELECT plan, status, locale, timezone, password_history::text, account_storage_gb "
       "FROM user_account WHERE username = 'root'",
       "system|active|en|UTC|[]|0.00"},
      {"a soft-deleted account's name and e-mail can be used again",
       User("alice", ", email, deleted_at", ", 'alice@example.com', NOW()"),
       User("alice", ", email", ", 'alice@example.com'"), "",
       "SELECT count(*), count(deleted_at) FROM user_account WHERE username = 'alice'", "2|1"},
      {"two live accounts cannot share a user name", User("alice"),
       User("alice", ", email", ", 'other@example.com'"), "idx_user_account_active_username", "",
       ""},
      {"two live accounts cannot share an e-mail", User("alice", ", email", ", 'a@example.com'"),
       User("bob", ", email", ", 'a@example.com'"), "idx_user_account_active_email", "", ""},
      {"an e-mail without an at sign is refused", "",
       User("bob", ", email", ", 'bob.example.com'"), "email_format", "", ""},
      {"an e-mail with a one-letter top-level label is refused", "",
       User("bob", ", email", ", 'bob@example.c'"), "email_format", "", ""},
      {"a null e-mail and a mixed-case one are accepted", "",
       User("bob") + User("eve", ", email", ", 'Eve.Smith+tag@Mail-1.Example.ORG'"), "",
       "SELECT count(*) FROM user_account WHERE username IN ('bob', 'eve')", "2"},
      {"deleting a role clears role_id and removes its assignments",
       "INSERT INTO role (name) VALUES ('tester');" +
           User("bob", ", role_id", ", (SELECT id FROM role WHERE name = 'tester')") +
           "INSERT INTO user_role (user_id, role_id) SELECT u.id, r.id FROM user_account u, role r "
           "WHERE u.username = 'bob' AND r.name IN ('tester', 'user');",
       "DELETE FROM role WHERE name = 'tester'", "",
       "SELECT u.role_id IS NULL, (SELECT string_agg(r.name, ',') FROM user_role ur "
       "JOIN role r ON r.id = ur.role_id WHERE ur.user_id = u.id) "
       "FROM user_account u WHERE u.username = 'bob'",
       "t|user"},
      {"an update to seven history entries keeps the five latest, newest first", User("carol"),
       std::string("UPDATE user_account SET password_history = ") + kSevenEntries +
           " WHERE username = 'carol'",
       "", history_of_carol, "h7,h6,h5,h4,h3"},
      {"an update to an empty history stores null",
       User("carol", ", password_history", std::string(", ") + kSevenEntries),
       "UPDATE user_account SET password_history = '[]' WHERE username = 'carol'", "",
       "SELECT password_history IS NULL FROM user_account WHERE username = 'carol'", "t"},
      {"inserts and updates of other columns leave the history whole", "",
       User("carol", ", password_history", std::string(", ") + kSevenEntries) +
           "UPDATE user_account SET display_name = 'Carol' WHERE username = 'carol';",
       "", history_of_carol, "h3,h7,h1,h5,h2,h6,h4"},
      {"updated_at follows updates of accounts but not of roles",
       User("dave", ", updated_at", ", '2000-01-01'") +
           "UPDATE role SET updated_at = '2000-01-01' WHERE name = 'user';",
       "UPDATE user_account SET display_name = 'Dave' WHERE username = 'dave';"
       "UPDATE role SET label = 'Member' WHERE name = 'user';",
       "",
       "SELECT (SELECT updated_at > '2001-01-01' FROM user_account WHERE username = 'dave'), "
       "(SELECT updated_at FROM role WHERE name = 'user')",
       "t|2000-01-01 00:00:00"},
      {"the storage quota is filled from live Linux account records",
       std::string(kAddAccountStorage024.down) + quota_accounts, kAddAccountStorage024.up, "",
       storage,
       "q_1000|0.98\nq_1536|1.50\nq_2048|2.00\nq_deleted|0.00\nq_none|0.00\nq_zero|0.00"},
      {"a quota already set is kept when the storage migration runs again",
       quota_accounts + "UPDATE user_account SET account_storage_gb = 5 WHERE username = 'q_2048';",
       kAddAccountStorage024.up, "", storage,
       "q_1000|0.98\nq_1536|1.50\nq_2048|5.00\nq_deleted|0.00\nq_none|0.00\nq_zero|0.00"},
      {"the storage check keeps usage within the quota", User("q_full"),
       "UPDATE user_account SET used_storage_gb = 0.01 WHERE username = 'q_full'",
       "account_storage_usage_check", "", ""},
      {"the roles migration leaves an existing system_admin row untouched",
       "UPDATE role SET label = 'Kept', description = NULL, is_system = false "
       "WHERE name = 'system_admin';"
       "DELETE FROM role WHERE name = 'user';",
       kRoles002.up, "",
       "SELECT name, label, coalesce(description, 'NULL'), is_system FROM role ORDER BY name",
       "admin|Administrator|Standard admin access|f\n"
       "system_admin|Kept|NULL|f\n"
       "user|User|Regular user|f"},
  };
  testing::RunSchemaCases(db_->pool(), cases);
}

}  // namespace
}  // namespace tarnhold::migrations
