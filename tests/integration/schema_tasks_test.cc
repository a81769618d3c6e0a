// Task, step, certificate, backup, site database, traffic and account runtime
// tables as the migrations create them: the catalogue compared with the
// shared listing, the checks, cascades, soft-delete uniqueness and triggers
// the panel relies on, and Down scripts that undo their Up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migrations/migration.h"
#include "support/schema_catalogue.h"

namespace tarnhold::testing::schema {
namespace {

// Writes the listing line for a one-column foreign key to the id of `ref` whose rows go when the
// parent row goes. The name follows PostgreSQL's default pattern of table, column and fkey, so a
// key with a name of its own cannot be written this way. Nor can one with another delete rule: the
// key from ssl_certificates to sites is spelled out in full, because it has no delete action and
// so blocks the delete.
std::string Cascade(const std::string& table, const std::string& column, const std::string& ref) {
  // For ("site_backups", "site_id", "sites") the result is site_backups_site_id_fkey FOREIGN KEY
  // (site_id) REFERENCES sites(id) ON DELETE CASCADE. It has to equal the catalogue text to the
  // letter, including the missing space before (id).
  return table + "_" + column + "_fkey FOREIGN KEY (" + column + ") REFERENCES " + ref +
         "(id) ON DELETE CASCADE";
}

// Puts copies of `more` behind what `to` already holds and keeps their order. The two must be
// different vectors, because insert may not take its range from the vector it is growing; the
// callers pass a braced list, which becomes a temporary.
void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The task and step tables end their columns alike and share the id key, a
// status out of `statuses`, a 0-100 progress, the indexes on status and
// created_at, and the timestamp trigger; `own` holds what is the table's own.
TableShape WithRunParts(TableShape own, const std::string& statuses) {
  // Refers into `own`, which is this function's private copy. The lines below grow only the other
  // members, so the name stays valid through all of them; moving `own` away before the last use
  // would break that.
  const std::string& t = own.table;
  // These five go last because the columns are listed in table order: a task table ends up with 5
  // + 5 columns and a step table with 9 + 5. The caller still has to list status and progress
  // among its own columns, since their place differs between the two kinds, with step_order
  // standing between them in a step. The checks added below name both columns and make no sense
  // without them.
  Append(own.columns, {
                          "error_message text",
                          "started_at timestamp",
                          "completed_at timestamp",
                          "created_at timestamp NOT NULL DEFAULT now()",
                          "updated_at timestamp NOT NULL DEFAULT now()",
                      });
  // The names are built from the table name: for ssl_provisioning_step they are
  // ssl_provisioning_step_pkey, idx_ssl_provisioning_step_status and
  // idx_ssl_provisioning_step_created_at. The key stands here and again among the constraints,
  // because PostgreSQL keeps a primary key in a unique index of the same name.
  Append(own.indexes, {
                          "UNIQUE INDEX " + t + "_pkey (id)",
                          "INDEX idx_" + t + "_status (status)",
                          "INDEX idx_" + t + "_created_at (created_at)",
                      });
  // `statuses` goes between the brackets as it stands, so the caller supplies the quotes, the
  // comma and space between values, and the order used by the constraint. The progress bounds are
  // inclusive: 0 and 100 pass, -1 and 101 do not. A CHECK lets NULL through in PostgreSQL, so it
  // is the NOT NULL in the callers' column lines that keeps a missing status or progress out.
  Append(own.constraints,
         {
             t + "_pkey PRIMARY KEY (id)",
             t + "_status_check CHECK (((status) = ANY ((ARRAY[" + statuses + "]))))",
             t + "_progress_check CHECK (((progress >= 0) AND (progress <= 100)))",
         });
  // Added to the list instead of replacing it, so a table could bring further triggers; both
  // callers pass none. The trigger overwrites whatever updated_at an UPDATE writes, and one case
  // for each of the four task and step tables tests that.
  own.triggers.push_back(TimestampTrigger(t));
  // A by-value parameter is moved out on return, so the four lists are not copied once more. `t`
  // must not be used after this point.
  return own;
}

// The user and SSL task tables share their columns except the owner.
TableShape TaskShape(const std::string& table, const std::string& owner, const std::string& ref) {
  // For ("ssl_provisioning_task", "site_id", "sites") the owner yields three lines: the column
  // site_id uuid NOT NULL, the index idx_ssl_provisioning_task_site_id (site_id) and the cascading
  // foreign key to sites(id). node_id has an index but no foreign key, so deleting a server node
  // leaves the tasks that name it in place. Of the seven states, partial and cancelled exist for
  // tasks only; steps have skipped and retrying in their stead.
  return WithRunParts(
      {table,
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           owner + " uuid NOT NULL",
           "node_id uuid",
           "status varchar(32) NOT NULL DEFAULT 'pending'::varchar",
           "progress integer NOT NULL DEFAULT 0",
       },
       {
           "INDEX idx_" + table + "_" + owner + " (" + owner + ")",
           "INDEX idx_" + table + "_node_id (node_id)",
       },
       {Cascade(table, owner, ref)},
       {}},
      "'pending', 'queued', 'processing', 'completed', 'failed', 'partial', 'cancelled'");
}

// Describes a step table, whose rows belong to one task and are deleted with it. The name of the
// unique constraint is passed in because it cannot be derived from the table name: it is
// unique_task_step for user steps and unique_ssl_task_step for SSL steps. The two must differ,
// since index names are unique within a PostgreSQL schema.
TableShape StepShape(const std::string& table, const std::string& task_table,
                     const std::string& unique_name) {
  // Uniqueness covers task_id together with step_key, so the key 'home' may occur once in each
  // task. It takes an index line and a constraint line, as PostgreSQL keeps both. step_order has a
  // plain index, so two steps of a task may carry the same number. Deletes reach the steps through
  // the task: removing an account removes its user tasks, and those remove their steps.
  return WithRunParts(
      {table,
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "task_id uuid NOT NULL",
           "step_key text NOT NULL",
           "step_name text NOT NULL",
           "status varchar(32) NOT NULL DEFAULT 'pending'::varchar",
           "step_order integer NOT NULL",
           "progress integer NOT NULL DEFAULT 0",
           "payload jsonb",
           "output_log text",
       },
       {
           "UNIQUE INDEX " + unique_name + " (task_id, step_key)",
           "INDEX idx_" + table + "_task_id (task_id)",
           "INDEX idx_" + table + "_step_order (step_order)",
       },
       {
           Cascade(table, "task_id", task_table),
           unique_name + " UNIQUE (task_id, step_key)",
       },
       {}},
      "'pending', 'queued', 'processing', 'completed', 'failed', 'skipped', 'retrying'");
}

// Gives the expected catalogue of twelve tables, four of them assembled by TaskShape and StepShape
// and the others spelled out. A change in a helper therefore changes the expectation for two or
// four tables at once, and a column that only one of them gains must be kept out of the shared
// part. The empty trigger lists are part of the expectation too: ssl_certificates, site_databases,
// site_database_users and site_database_grants have an updated_at column but no trigger, and cases
// below test that a written value stays.
const std::vector<TableShape>& Shapes() {
  // Where a name may be used again after a soft delete, the unique index carries WHERE (deleted_at
  // IS NULL) and has no constraint line. account_runtime has both kinds: account_id is unique
  // among all rows, system_username only among live ones. In traffic_metrics the unique key
  // includes site_id, which may be null; PostgreSQL treats nulls there as distinct by default, so
  // two rows without a site do not collide even for the same node and time.
  static const std::vector<TableShape> kShapes = {
      {"traffic_metrics",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "server_node_id uuid NOT NULL",
           "site_id uuid",
           "metric_time timestamp NOT NULL",
           "total_requests bigint NOT NULL DEFAULT 0",
           "total_bandwidth bigint NOT NULL DEFAULT 0",
           "status_2xx bigint NOT NULL DEFAULT 0",
           "status_3xx bigint NOT NULL DEFAULT 0",
           "status_4xx bigint NOT NULL DEFAULT 0",
           "status_5xx bigint NOT NULL DEFAULT 0",
           "unique_visitors bigint NOT NULL DEFAULT 0",
           "avg_response_time double precision DEFAULT 0",
           "max_response_time double precision DEFAULT 0",
           "top_path text",
           "top_method varchar(10)",
           "is_realtime boolean NOT NULL DEFAULT false",
           "metadata jsonb DEFAULT '{}'::jsonb",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX traffic_metrics_pkey (id)",
           "UNIQUE INDEX traffic_metrics_server_node_id_site_id_metric_time_key (server_node_id, "
           "site_id, metric_time)",
           "INDEX idx_traffic_metrics_server (server_node_id)",
           "INDEX idx_traffic_metrics_site (site_id)",
           "INDEX idx_traffic_metrics_time (metric_time DESC)",
           "INDEX idx_traffic_metrics_realtime (is_realtime)",
           "INDEX idx_traffic_metrics_server_time (server_node_id, metric_time DESC)",
       },
       {
           "traffic_metrics_pkey PRIMARY KEY (id)",
           Cascade("traffic_metrics", "server_node_id", "server_nodes"),
           "traffic_metrics_server_node_id_site_id_metric_time_key UNIQUE (server_node_id, "
           "site_id, metric_time)",
       },
       {TimestampTrigger("traffic_metrics")}},

      TaskShape("user_provisioning_task", "user_id", "user_account"),
      StepShape("user_provisioning_step", "user_provisioning_task", "unique_task_step"),
      TaskShape("ssl_provisioning_task", "site_id", "sites"),
      StepShape("ssl_provisioning_step", "ssl_provisioning_task", "unique_ssl_task_step"),

      {"account_runtime",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "account_id uuid NOT NULL",
           "system_username varchar(32) NOT NULL",
           "uid integer",
           "gid integer",
           "home_dir varchar(500) NOT NULL",
           "sites_dir varchar(500) NOT NULL",
           "logs_dir varchar(500) NOT NULL",
           "backup_dir varchar(500) NOT NULL",
           "shell varchar(200) DEFAULT '/usr/sbin/nologin'::varchar",
           "php_version varchar(10) DEFAULT '0.0'::varchar",
           "disk_quota_mb bigint DEFAULT 0",
           "bandwidth_quota_mb bigint DEFAULT 0",
           "inode_quota bigint DEFAULT 0",
           "isolated boolean NOT NULL DEFAULT true",
           "metadata jsonb NOT NULL DEFAULT '{}'::jsonb",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
           "deleted_at timestamp",
       },
       {
           "UNIQUE INDEX account_runtime_pkey (id)",
           "UNIQUE INDEX account_runtime_account_id_key (account_id)",
           "INDEX idx_account_runtime_account_id (account_id)",
           "UNIQUE INDEX idx_account_runtime_active_system_username (system_username) WHERE "
           "(deleted_at IS NULL)",
           "INDEX idx_account_runtime_deleted (deleted_at) WHERE (deleted_at IS NOT NULL)",
       },
       {
           "account_runtime_pkey PRIMARY KEY (id)",
           "account_runtime_account_id_key UNIQUE (account_id)",
           Cascade("account_runtime", "account_id", "user_account"),
       },
       {TimestampTrigger("account_runtime")}},

      {"ssl_certificates",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "site_id uuid",
           "provider varchar(50) NOT NULL DEFAULT 'letsencrypt'::varchar",
           "primary_domain varchar(255) NOT NULL",
           "domains text[] NOT NULL",
           "status varchar(50) NOT NULL DEFAULT 'pending'::varchar",
           "certificate_path text",
           "private_key_path text",
           "issued_at timestamp",
           "expires_at timestamp",
           "auto_renew boolean DEFAULT true",
           "last_renewal_attempt timestamp",
           "renewal_error text",
           "source_type varchar(50) NOT NULL DEFAULT 'letsencrypt'::varchar",
           "created_at timestamp DEFAULT now()",
           "updated_at timestamp DEFAULT now()",
       },
       {
           "UNIQUE INDEX ssl_certificates_pkey (id)",
           "INDEX idx_ssl_certificates_site_id (site_id)",
           "INDEX idx_ssl_certificates_primary_domain (primary_domain)",
       },
       {
           "ssl_certificates_pkey PRIMARY KEY (id)",
           "ssl_certificates_site_id_fkey FOREIGN KEY (site_id) REFERENCES sites(id)",
       },
       {}},

      {"site_backups",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "site_id uuid NOT NULL",
           "backup_type varchar(30) NOT NULL DEFAULT 'full'::varchar",
           "status varchar(30) NOT NULL DEFAULT 'pending'::varchar",
           "file_path text",
           "file_size bigint",
           "checksum text",
           "error_message text",
           "created_at timestamptz DEFAULT now()",
           "completed_at timestamptz",
       },
       {
           "UNIQUE INDEX site_backups_pkey (id)",
           "INDEX idx_site_backups_site_id (site_id)",
           "INDEX idx_site_backups_status (status)",
           "INDEX idx_site_backups_created_at (created_at)",
       },
       {
           "site_backups_pkey PRIMARY KEY (id)",
           Cascade("site_backups", "site_id", "sites"),
       },
       {}},

      {"site_databases",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "site_id uuid NOT NULL",
           "name varchar(64) NOT NULL",
           "engine varchar(30) NOT NULL DEFAULT 'mysql'::varchar",
           "charset varchar(64) NOT NULL DEFAULT 'utf8mb4'::varchar",
           "db_collation varchar(64) NOT NULL DEFAULT 'utf8mb4_unicode_ci'::varchar",
           "status varchar(30) NOT NULL DEFAULT 'pending'::varchar",
           "error_message text",
           "created_at timestamptz DEFAULT now()",
           "updated_at timestamptz DEFAULT now()",
           "deleted_at timestamptz",
       },
       {
           "UNIQUE INDEX site_databases_pkey (id)",
           "UNIQUE INDEX idx_site_databases_name_active (name) WHERE (deleted_at IS NULL)",
           "INDEX idx_site_databases_site_id (site_id) WHERE (deleted_at IS NULL)",
       },
       {
           "site_databases_pkey PRIMARY KEY (id)",
           Cascade("site_databases", "site_id", "sites"),
       },
       {}},

      {"site_database_users",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "site_id uuid NOT NULL",
           "username varchar(64) NOT NULL",
           "host varchar(255) NOT NULL DEFAULT 'localhost'::varchar",
           "status varchar(30) NOT NULL DEFAULT 'pending'::varchar",
           "error_message text",
           "password_updated_at timestamptz",
           "created_at timestamptz DEFAULT now()",
           "updated_at timestamptz DEFAULT now()",
           "deleted_at timestamptz",
       },
       {
           "UNIQUE INDEX site_database_users_pkey (id)",
           "UNIQUE INDEX idx_site_database_users_username_host_active (username, host) WHERE "
           "(deleted_at IS NULL)",
           "INDEX idx_site_database_users_site_id (site_id) WHERE (deleted_at IS NULL)",
       },
       {
           "site_database_users_pkey PRIMARY KEY (id)",
           Cascade("site_database_users", "site_id", "sites"),
       },
       {}},

      {"site_database_grants",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "site_id uuid NOT NULL",
           "database_id uuid NOT NULL",
           "user_id uuid NOT NULL",
           "privileges text[] NOT NULL DEFAULT ARRAY['ALL'::text]",
           "status varchar(30) NOT NULL DEFAULT 'pending'::varchar",
           "error_message text",
           "created_at timestamptz DEFAULT now()",
           "updated_at timestamptz DEFAULT now()",
           "deleted_at timestamptz",
       },
       {
           "UNIQUE INDEX site_database_grants_pkey (id)",
           "UNIQUE INDEX idx_site_database_grants_unique_active (database_id, user_id) WHERE "
           "(deleted_at IS NULL)",
           "INDEX idx_site_database_grants_site_id (site_id) WHERE (deleted_at IS NULL)",
       },
       {
           "site_database_grants_pkey PRIMARY KEY (id)",
           Cascade("site_database_grants", "site_id", "sites"),
           Cascade("site_database_grants", "database_id", "site_databases"),
           Cascade("site_database_grants", "user_id", "site_database_users"),
       },
       {}},

      {"site_database_audit_logs",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "site_id uuid NOT NULL",
           "action varchar(50) NOT NULL",
           "status varchar(30) NOT NULL",
           "database_id uuid",
           "user_id uuid",
           "grant_id uuid",
           "database_name varchar(64)",
           "username varchar(64)",
           "host varchar(255)",
           "error_message text",
           "metadata jsonb NOT NULL DEFAULT '{}'::jsonb",
           "created_at timestamptz DEFAULT now()",
       },
       {
           "UNIQUE INDEX site_database_audit_logs_pkey (id)",
           "INDEX idx_site_database_audit_logs_site_id (site_id)",
           "INDEX idx_site_database_audit_logs_created_at (created_at)",
       },
       {
           "site_database_audit_logs_pkey PRIMARY KEY (id)",
           Cascade("site_database_audit_logs", "site_id", "sites"),
       },
       {}},
  };
  // Returns a reference to the one static listing, so the test of the migrated state and the test
  // of the rebuilt state are held against the same text.
  return kShapes;
}

// The migrations of these tables in list order.
const std::vector<const migrations::MigrationDef*>& OwnMigrations() {
  using namespace migrations;
  // Nine migrations make the twelve tables. A task table comes before its step table, so that
  // going backwards the step table, which holds the foreign key, is dropped first. The migrations
  // of server_nodes and sites are absent: those tables have no key into the ones removed here, so
  // they can stay. The first entry has a role of its own, as DownUndoesUp takes it for the sign
  // that the last Down script has run; a migration put in front of it takes over that role.
  static const std::vector<const MigrationDef*> kList = {
      &kTrafficMetrics011,      &kUserProvisioningTask012, &kUserProvisioningStep013,
      &kAccountRuntime015,      &kSslCertificates019,      &kSslProvisioningTask020,
      &kSslProvisioningStep021, &kSiteBackups022,          &kSiteDatabases023,
  };
  return kList;
}

// Two accounts, a node, a site of the first account with a user task and an
// SSL task, a second site without certificates, and the first account's
// Linux account row.
const std::string kSeed = std::string(kAccountsNodeSiteSeed) + R"sql(
INSERT INTO sites (id, domain, owner_id, stack, docroot, log_dir) VALUES
  ('00000000-0000-0000-0000-0000000000c2', 'two.example',
   '00000000-0000-0000-0000-0000000000a1', 'static', '/srv/two', '/var/log/two');
INSERT INTO user_provisioning_task (id, user_id) VALUES
  ('00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000a1'),
  ('00000000-0000-0000-0000-0000000000e2', '00000000-0000-0000-0000-0000000000a1');
INSERT INTO ssl_provisioning_task (id, site_id) VALUES
  ('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-0000000000c1');
INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, logs_dir,
                             backup_dir) VALUES
  ('00000000-0000-0000-0000-0000000000a1', 'owner1', '/home/owner1', '/home/owner1/sites',
   '/home/owner1/logs', '/home/owner1/backups');
INSERT INTO site_databases (id, site_id, name) VALUES
  ('00000000-0000-0000-0000-000000000101', '00000000-0000-0000-0000-0000000000c1', 'one_db');
INSERT INTO site_database_users (id, site_id, username) VALUES
  ('00000000-0000-0000-0000-000000000201', '00000000-0000-0000-0000-0000000000c1', 'one_user');
INSERT INTO site_database_grants (site_id, database_id, user_id) VALUES
  ('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000101',
   '00000000-0000-0000-0000-000000000201');
)sql";

// Takes db_ and the migrated schema from the base fixture and adds only a suite name, which keeps
// these tests apart from SchemaNodesSitesTest when they are filtered or reported.
class SchemaTasksTest : public MigratedSchemaTest {};

// Only reads the catalogue and writes no row, so it needs no seed and the two checks do not depend
// on each other's order.
TEST_F(SchemaTasksTest, CatalogueMatchesSharedSchema) {
  // The id columns of these tables default to gen_random_uuid(), a function that pgcrypto provides
  // and that newer PostgreSQL servers also have built in. A matching default therefore does not
  // tell whether the extension is installed, hence the query after this comparison.
  ExpectShapes(db_->pool(), Shapes());

  // pg_extension holds one row for each installed extension, so the count is 0 or 1. Counting,
  // instead of selecting the name, gives a row to read even when the extension is absent.
  auto rows = db_->pool().Query(Context::Background(),
                                "SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'");
  // Ends the test on a failed query, since the next line reads a row that would not be there.
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // The count is compared as text, the form in which it is read here. DownUndoesUp repeats this
  // expectation after the last Down script, and together they show that the extension is there
  // before and after the tables go.
  EXPECT_EQ(rows->Get(0, 0), "1");
}

// Many rules are tested from both sides: progress 101 is refused and 100 accepted, a step key is
// refused within its task and accepted in another, a database name is refused while its row is
// live and accepted after a soft delete. The refusal alone would also pass under a rule that is
// too strict, the acceptance alone under no rule at all. The status cases cross the two lists: a
// task cannot be skipped and a step cannot be partial, though each word is valid for the other
// kind.
TEST_F(SchemaTasksTest, ConstraintsCascadesAndTriggers) {
  // Some setups clear the way for the rule under test. Before the first account is deleted its
  // sites move to the second one, because sites blocks the delete of an owner; only then can the
  // cascade reach the tasks and account_runtime and give 0/0. Where a user task is deleted, two
  // user steps and one SSL step were inserted, so 0/1 means that the SSL step with the same key
  // stayed. A database user inserted without a host gets 'localhost' by default, which makes it
  // the same pair as the seeded one.
  const std::vector<Case> cases = {
      // Checks of the task and step tables.
      {"task progress 101 is refused", "",
       "INSERT INTO user_provisioning_task (user_id, progress) VALUES "
       "('00000000-0000-0000-0000-0000000000a1', 101)",
       "23514 user_provisioning_task_progress_check"},
      {"task progress 100 is accepted", "",
       "INSERT INTO user_provisioning_task (user_id, progress) VALUES "
       "('00000000-0000-0000-0000-0000000000a1', 100)",
       "ok"},
      {"SSL task progress -1 is refused", "", "UPDATE ssl_provisioning_task SET progress = -1",
       "23514 ssl_provisioning_task_progress_check"},
      {"a task cannot be skipped", "", "UPDATE user_provisioning_task SET status = 'skipped'",
       "23514 user_provisioning_task_status_check"},
      {"an SSL task can be partial", "", "UPDATE ssl_provisioning_task SET status = 'partial'",
       "ok"},
      {"a step cannot be partial", "",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order, status) "
       "VALUES ('00000000-0000-0000-0000-0000000000e1', 'k', 'K', 1, 'partial')",
       "23514 user_provisioning_step_status_check"},
      {"an SSL step can be retrying", "",
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order, status) "
       "VALUES ('00000000-0000-0000-0000-0000000000f1', 'k', 'K', 1, 'retrying')",
       "ok"},
      {"a step with progress 101 is refused", "",
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order, progress) "
       "VALUES ('00000000-0000-0000-0000-0000000000f1', 'k', 'K', 1, 101)",
       "23514 ssl_provisioning_step_progress_check"},

      // Step keys are unique per task.
      {"a step key cannot repeat within a task",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000e1', 'home', 'Home', 1);",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000e1', 'home', 'Home again', 2)",
       "23505 unique_task_step"},
      {"a step key can repeat in another task",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000e1', 'home', 'Home', 1);",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000e2', 'home', 'Home', 1)",
       "ok"},
      {"an SSL step key cannot repeat within a task",
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000f1', 'issue', 'Issue', 1);",
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000f1', 'issue', 'Issue again', 2)",
       "23505 unique_ssl_task_step"},

      // Cascades and refusals on delete.
      {"deleting a task deletes its steps",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000e1', 'a', 'A', 1),"
       "('00000000-0000-0000-0000-0000000000e1', 'b', 'B', 2);"
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000f1', 'a', 'A', 1);",
       "DELETE FROM user_provisioning_task WHERE id = '00000000-0000-0000-0000-0000000000e1'", "ok",
       "SELECT concat_ws('/', (SELECT count(*) FROM user_provisioning_step),"
       " (SELECT count(*) FROM ssl_provisioning_step))",
       "0/1"},
      {"deleting an SSL task deletes its steps",
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000f1', 'a', 'A', 1);",
       "DELETE FROM ssl_provisioning_task", "ok", "SELECT count(*) FROM ssl_provisioning_step",
       "0"},
      {"deleting an account deletes its tasks and its Linux account row",
       "UPDATE sites SET owner_id = '00000000-0000-0000-0000-0000000000a2';",
       "DELETE FROM user_account WHERE id = '00000000-0000-0000-0000-0000000000a1'", "ok",
       "SELECT concat_ws('/', (SELECT count(*) FROM user_provisioning_task),"
       " (SELECT count(*) FROM account_runtime))",
       "0/0"},
      {"deleting a site deletes its SSL tasks, backups and database rows",
       "INSERT INTO site_backups (site_id) VALUES ('00000000-0000-0000-0000-0000000000c1');"
       "INSERT INTO site_database_audit_logs (site_id, action, status) VALUES "
       "('00000000-0000-0000-0000-0000000000c1', 'create_database', 'success');",
       "DELETE FROM sites WHERE id = '00000000-0000-0000-0000-0000000000c1'", "ok",
       "SELECT concat_ws('/', (SELECT count(*) FROM ssl_provisioning_task),"
       " (SELECT count(*) FROM site_backups), (SELECT count(*) FROM site_databases),"
       " (SELECT count(*) FROM site_database_users), (SELECT count(*) FROM site_database_grants),"
       " (SELECT count(*) FROM site_database_audit_logs))",
       "0/0/0/0/0/0"},
      {"deleting a database or its user deletes their grants", "", "DELETE FROM site_databases",
       "ok", "SELECT count(*) FROM site_database_grants", "0"},
      {"a site that has a certificate cannot be deleted",
       "INSERT INTO ssl_certificates (site_id, primary_domain, domains) VALUES "
       "('00000000-0000-0000-0000-0000000000c2', 'two.example', '{two.example}');",
       "DELETE FROM sites WHERE id = '00000000-0000-0000-0000-0000000000c2'",
       "23503 ssl_certificates_site_id_fkey"},
      {"deleting a node deletes its traffic metrics",
       "INSERT INTO traffic_metrics (server_node_id, metric_time) VALUES "
       "('00000000-0000-0000-0000-0000000000b1', '2026-01-01 10:00');",
       "DELETE FROM server_nodes", "ok", "SELECT count(*) FROM traffic_metrics", "0"},
      {"one traffic bucket per node, site and time",
       "INSERT INTO traffic_metrics (server_node_id, site_id, metric_time) VALUES "
       "('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-0000000000c1', "
       "'2026-01-01 10:00');",
       "INSERT INTO traffic_metrics (server_node_id, site_id, metric_time) VALUES "
       "('00000000-0000-0000-0000-0000000000b1', '00000000-0000-0000-0000-0000000000c1', "
       "'2026-01-01 10:00')",
       "23505 traffic_metrics_server_node_id_site_id_metric_time_key"},

      // Soft-deleted rows release their names.
      {"a database name of a live database is refused", "",
       "INSERT INTO site_databases (site_id, name) VALUES "
       "('00000000-0000-0000-0000-0000000000c2', 'one_db')",
       "23505 idx_site_databases_name_active"},
      {"a database name of a soft-deleted database is accepted",
       "UPDATE site_databases SET deleted_at = now();",
       "INSERT INTO site_databases (site_id, name) VALUES "
       "('00000000-0000-0000-0000-0000000000c2', 'one_db')",
       "ok"},
      {"a live user name and host pair is refused", "",
       "INSERT INTO site_database_users (site_id, username, host) VALUES "
       "('00000000-0000-0000-0000-0000000000c2', 'one_user', 'localhost')",
       "23505 idx_site_database_users_username_host_active"},
      {"the same user name on another host is accepted", "",
       "INSERT INTO site_database_users (site_id, username, host) VALUES "
       "('00000000-0000-0000-0000-0000000000c2', 'one_user', '%')",
       "ok"},
      {"a soft-deleted user name and host pair is accepted",
       "UPDATE site_database_users SET deleted_at = now();",
       "INSERT INTO site_database_users (site_id, username) VALUES "
       "('00000000-0000-0000-0000-0000000000c2', 'one_user')",
       "ok"},
      {"a second live grant of a user on a database is refused", "",
       "INSERT INTO site_database_grants (site_id, database_id, user_id) VALUES "
       "('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000101', "
       "'00000000-0000-0000-0000-000000000201')",
       "23505 idx_site_database_grants_unique_active"},
      {"a grant after a soft-deleted one is accepted",
       "UPDATE site_database_grants SET deleted_at = now();",
       "INSERT INTO site_database_grants (site_id, database_id, user_id) VALUES "
       "('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-000000000101', "
       "'00000000-0000-0000-0000-000000000201')",
       "ok"},
      {"a second Linux account row is refused even after a soft delete",
       "UPDATE account_runtime SET deleted_at = now();",
       "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, logs_dir, "
       "backup_dir) VALUES ('00000000-0000-0000-0000-0000000000a1', 'owner1b', '/h', '/s', '/l', "
       "'/b')",
       "23505 account_runtime_account_id_key"},
      {"a live system user name cannot be reused by another account", "",
       "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, logs_dir, "
       "backup_dir) VALUES ('00000000-0000-0000-0000-0000000000a2', 'owner1', '/h', '/s', '/l', "
       "'/b')",
       "23505 idx_account_runtime_active_system_username"},
      {"a soft-deleted system user name can be reused by another account",
       "UPDATE account_runtime SET deleted_at = now();",
       "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, logs_dir, "
       "backup_dir) VALUES ('00000000-0000-0000-0000-0000000000a2', 'owner1', '/h', '/s', '/l', "
       "'/b')",
       "ok"},

      // updated_at: replaced by the trigger where there is one, left as
      // written elsewhere.
      {"traffic_metrics update refreshes updated_at",
       "INSERT INTO traffic_metrics (server_node_id, metric_time) VALUES "
       "('00000000-0000-0000-0000-0000000000b1', '2026-01-01 10:00');",
       "UPDATE traffic_metrics SET updated_at = '2000-01-01', total_requests = 5", "ok",
       "SELECT bool_and(updated_at = now()) FROM traffic_metrics", "t"},
      {"user task update refreshes updated_at", "",
       "UPDATE user_provisioning_task SET updated_at = '2000-01-01', progress = 50", "ok",
       "SELECT bool_and(updated_at = now()) FROM user_provisioning_task", "t"},
      {"user step update refreshes updated_at",
       "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000e1', 'a', 'A', 1);",
       "UPDATE user_provisioning_step SET updated_at = '2000-01-01', status = 'completed'", "ok",
       "SELECT bool_and(updated_at = now()) FROM user_provisioning_step", "t"},
      {"SSL task update refreshes updated_at", "",
       "UPDATE ssl_provisioning_task SET updated_at = '2000-01-01', status = 'processing'", "ok",
       "SELECT bool_and(updated_at = now()) FROM ssl_provisioning_task", "t"},
      {"SSL step update refreshes updated_at",
       "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, step_order) VALUES "
       "('00000000-0000-0000-0000-0000000000f1', 'a', 'A', 1);",
       "UPDATE ssl_provisioning_step SET updated_at = '2000-01-01', status = 'failed'", "ok",
       "SELECT bool_and(updated_at = now()) FROM ssl_provisioning_step", "t"},
      {"account_runtime update refreshes updated_at", "",
       "UPDATE account_runtime SET updated_at = '2000-01-01', uid = 1001", "ok",
       "SELECT bool_and(updated_at = now()) FROM account_runtime", "t"},
      {"ssl_certificates keeps the updated_at the statement wrote",
       "INSERT INTO ssl_certificates (site_id, primary_domain, domains) VALUES "
       "('00000000-0000-0000-0000-0000000000c1', 'one.example', '{one.example}');",
       "UPDATE ssl_certificates SET updated_at = '2000-01-01', status = 'active'", "ok",
       "SELECT bool_and(updated_at = '2000-01-01') FROM ssl_certificates", "t"},
      {"site_databases keeps the updated_at the statement wrote", "",
       "UPDATE site_databases SET updated_at = '2000-01-01', status = 'active'", "ok",
       "SELECT bool_and(updated_at = '2000-01-01') FROM site_databases", "t"},
      {"site_database_users keeps the updated_at the statement wrote", "",
       "UPDATE site_database_users SET updated_at = '2000-01-01', status = 'active'", "ok",
       "SELECT bool_and(updated_at = '2000-01-01') FROM site_database_users", "t"},
      {"site_database_grants keeps the updated_at the statement wrote", "",
       "UPDATE site_database_grants SET updated_at = '2000-01-01', status = 'active'", "ok",
       "SELECT bool_and(updated_at = '2000-01-01') FROM site_database_grants", "t"},
  };
  // Each case needs the full seed again: one deletes the site_databases rows, and a later one
  // expects one_db to be live. The updated_at cases use bool_and because an UPDATE without WHERE
  // may touch several rows, such as the two seeded user tasks. It folds them into one value and
  // yields NULL, not t, over no rows, so an empty table does not pass. The comparison with now()
  // holds only if the UPDATE and the query share a transaction, as now() stays the same within
  // one.
  RunCases(db_->pool(), kSeed, cases);
}

// Down scripts, run in reverse list order, remove every table they own (the
// pgcrypto extension stays), and the Up scripts then rebuild the same
// catalogue.
TEST_F(SchemaTasksTest, DownUndoesUp) {
  // One list serves two uses: the helper walks it, and the callback compares with its first entry.
  // Taking both from the same reference keeps them in step when a migration is added.
  const auto& list = OwnMigrations();
  // Captures `list` by reference, which holds because the callback is used only within this test.
  // It must return void, as ASSERT_TRUE inside it expands to a plain return statement.
  auto after_down = [&](db::Tx& tx, const migrations::MigrationDef& undone) {
    // Going backwards, kSiteDatabases023 is undone first and kTrafficMetrics011, the front of the
    // list, last. The check waits for that moment because an earlier one would miss a later script
    // that drops the extension. As in the nodes and sites suite, the comparison is by address, so
    // the list must point at the definitions themselves.
    if (&undone != list.front()) return;  // not yet the last Down script
    // Has to be asked here and not after the rebuild: an Up script could create the extension
    // again, and the final state would then hide that a Down script had removed it. Going through
    // tx shows the state inside the running transaction.
    auto ext = tx.Query(Context::Background(),
                        "SELECT count(*) FROM pg_extension WHERE extname = 'pgcrypto'");
    // On failure this leaves the callback only, not the test, but googletest still counts the test
    // as failed. It keeps ext-> below from being used without a result.
    ASSERT_TRUE(ext.has_value()) << ext.error().Message();
    // An extension belongs to the whole database and not to one table, and the tables that remain
    // may still use its functions. Dropping these tables is therefore no reason for it to go, and
    // the count stays at 1.
    EXPECT_EQ(ext->Get(0, 0), "1");
  };
  // Undoes and redoes the nine migrations while server_nodes and sites stay in place, which the Up
  // scripts need in order to create the foreign keys to them again. Shapes() is the measure for
  // the rebuilt tables, so a Down and Up pair that does not come back to the first catalogue, for
  // instance by losing a trigger or an index, shows up here.
  ExpectDownUndoesUp(db_->pool(), list, Shapes(), after_down);
}

}  // namespace
}  // namespace tarnhold::testing::schema
