// Server node, site, nginx runtime and template tables as the migrations
// create them: the catalogue compared with the shared listing, the
// constraint, cascade and trigger behaviour the panel relies on, and Down
// scripts that undo their Up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "migrations/migration.h"
#include "support/schema_catalogue.h"

namespace tarnhold::testing::schema {
namespace {

// Lists, table by table, what the catalogue must hold once the migrations have run. The listing
// serves both ends of the suite: CatalogueMatchesSharedSchema compares the migrated database with
// it, and DownUndoesUp hands it over as the state to come back to and derives from it the shape
// sites has halfway down. An entry gives the table name, then columns, indexes, constraints and
// triggers, in that order, so an empty last list, as for nginx_runtime_metrics, stands for a table
// without a trigger. A migration that changes one of these tables needs the matching line changed
// here.
const std::vector<TableShape>& Shapes() {
  // The texts keep to one spelling: the type is varchar, a string default keeps its cast, as in
  // 'single'::varchar, while the values inside a CHECK carry none. A UNIQUE constraint takes two
  // lines, as server_nodes_hostname_key shows, because PostgreSQL backs it with an index of the
  // same name. A partial unique index such as idx_sites_active_domain has only the index line,
  // since a UNIQUE constraint cannot have a WHERE clause. In sites, config_status, config_error
  // and last_applied_at must stay the last three columns, because DownUndoesUp cuts them off by
  // position.
  static const std::vector<TableShape> kShapes = {
      {"server_nodes",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "hostname varchar(100) NOT NULL",
           "display_name varchar(200)",
           "node_type varchar(20) NOT NULL DEFAULT 'single'::varchar",
           "status varchar(20) NOT NULL DEFAULT 'active'::varchar",
           "ip_address inet NOT NULL",
           "port integer NOT NULL DEFAULT 8443",
           "bind_address varchar(50) DEFAULT '0.0.0.0'::varchar",
           "region varchar(50)",
           "datacenter varchar(100)",
           "rack_unit varchar(20)",
           "cpu_cores integer",
           "memory_gb integer",
           "disk_gb integer",
           "supports_web boolean NOT NULL DEFAULT true",
           "supports_db boolean NOT NULL DEFAULT true",
           "supports_mail boolean NOT NULL DEFAULT true",
           "supports_dns boolean NOT NULL DEFAULT true",
           "is_localhost boolean NOT NULL DEFAULT false",
           "cluster_id uuid",
           "parent_node_id uuid",
           "join_token varchar(500)",
           "api_key varchar(500)",
           "tags text[] DEFAULT '{}'::text[]",
           "notes text",
           "metadata jsonb DEFAULT '{}'::jsonb",
           "first_seen timestamp NOT NULL DEFAULT now()",
           "last_heartbeat timestamp",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
           "deleted_at timestamp",
       },
       {
           "UNIQUE INDEX server_nodes_pkey (id)",
           "UNIQUE INDEX server_nodes_hostname_key (hostname)",
           "INDEX idx_server_nodes_type (node_type)",
           "INDEX idx_server_nodes_status (status)",
           "INDEX idx_server_nodes_local (is_localhost) WHERE (is_localhost = true)",
           "INDEX idx_server_nodes_cluster (cluster_id) WHERE (cluster_id IS NOT NULL)",
       },
       {
           "server_nodes_pkey PRIMARY KEY (id)",
           "server_nodes_hostname_key UNIQUE (hostname)",
           "server_nodes_node_type_check CHECK (((node_type) = ANY ((ARRAY['single', 'cluster', "
           "'master', 'worker']))))",
           "server_nodes_status_check CHECK (((status) = ANY ((ARRAY['active', 'inactive', "
           "'maintenance', 'offline']))))",
       },
       {TimestampTrigger("server_nodes")}},

      {"sites",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "domain varchar(255) NOT NULL",
           "owner_id uuid NOT NULL",
           "stack varchar(20) NOT NULL",
           "php_version varchar(10) DEFAULT '0.0'::varchar",
           "node_port integer",
           "docroot varchar(500) NOT NULL",
           "log_dir varchar(500) NOT NULL",
           "ssl_enabled boolean NOT NULL DEFAULT false",
           "ssl_cert_path varchar(500)",
           "ssl_key_path varchar(500)",
           "aliases text[] NOT NULL DEFAULT '{}'::text[]",
           "is_active boolean NOT NULL DEFAULT true",
           "config_hash varchar(64)",
           "last_generated_at timestamp",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
           "deleted_at timestamp",
           "config_status varchar(30) NOT NULL DEFAULT 'pending'::varchar",
           "config_error text",
           "last_applied_at timestamp",
       },
       {
           "UNIQUE INDEX sites_pkey (id)",
           "UNIQUE INDEX idx_sites_active_domain (domain) WHERE (deleted_at IS NULL)",
           "INDEX idx_sites_domain_all (domain)",
           "INDEX idx_sites_owner (owner_id) WHERE (deleted_at IS NULL)",
           "INDEX idx_sites_stack (stack) WHERE (deleted_at IS NULL)",
           "INDEX idx_sites_active (is_active) WHERE ((is_active = true) AND (deleted_at IS NULL))",
           "INDEX idx_sites_ssl (ssl_enabled) WHERE ((ssl_enabled = true) AND (deleted_at IS "
           "NULL))",
           "INDEX idx_sites_config_status (config_status) WHERE (deleted_at IS NULL)",
       },
       {
           "sites_pkey PRIMARY KEY (id)",
           "sites_owner_id_fkey FOREIGN KEY (owner_id) REFERENCES user_account(id) ON DELETE "
           "RESTRICT",
           "sites_stack_check CHECK (((stack) = ANY ((ARRAY['php', 'node', 'static', 'proxy', "
           "'python']))))",
       },
       {TimestampTrigger("sites")}},

      {"nginx_runtimes",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "node_id uuid NOT NULL",
           "runtime_name varchar(255)",
           "runtime_type varchar(50) NOT NULL DEFAULT 'nginx'::varchar",
           "status varchar(50) NOT NULL DEFAULT 'unknown'::varchar",
           "is_installed boolean NOT NULL DEFAULT false",
           "management_mode varchar(50) NOT NULL DEFAULT 'unmanaged'::varchar",
           "config_mode varchar(50) NOT NULL DEFAULT 'full'::varchar",
           "install_source varchar(50)",
           "discovery_source varchar(50)",
           "detected_version varchar(100)",
           "binary_hash text",
           "configure_arguments text",
           "nginx_binary_path text",
           "nginx_config_path text",
           "nginx_pid_path text",
           "nginx_service_name text",
           "nginx_modules_path text",
           "nginx_logs_path text",
           "nginx_temp_path text",
           "managed_include_path text",
           "managed_sites_path text",
           "managed_ssl_path text",
           "managed_upstreams_path text",
           "managed_cache_path text",
           "backup_path text",
           "supports_http2 boolean DEFAULT false",
           "supports_http3 boolean DEFAULT false",
           "supports_stream boolean DEFAULT false",
           "supports_mail boolean DEFAULT false",
           "supports_brotli boolean DEFAULT false",
           "supports_geoip2 boolean DEFAULT false",
           "supports_modsecurity boolean DEFAULT false",
           "supports_lua boolean DEFAULT false",
           "supports_hot_reload boolean DEFAULT true",
           "stub_status_enabled boolean DEFAULT false",
           "stub_status_url text",
           "metrics_enabled boolean DEFAULT false",
           "master_pid bigint",
           "worker_count integer",
           "uptime_seconds bigint",
           "last_validation_status varchar(50)",
           "last_validation_error text",
           "last_validation_at timestamptz",
           "last_reload_at timestamptz",
           "last_reload_status varchar(50)",
           "last_reload_error text",
           "backup_enabled boolean DEFAULT true",
           "rollback_enabled boolean DEFAULT true",
           "last_known_good_config_at timestamptz",
           "last_known_good_backup_path text",
           "cluster_role varchar(50)",
           "tags jsonb DEFAULT '{}'::jsonb",
           "metadata jsonb DEFAULT '{}'::jsonb",
           "detected_at timestamptz",
           "managed_at timestamptz",
           "created_at timestamptz NOT NULL DEFAULT now()",
           "updated_at timestamptz NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX nginx_runtimes_pkey (id)",
           "INDEX idx_nginx_runtimes_node_id (node_id)",
           "INDEX idx_nginx_runtimes_status (status)",
           "INDEX idx_nginx_runtimes_management_mode (management_mode)",
           "INDEX idx_nginx_runtimes_runtime_type (runtime_type)",
       },
       {
           "nginx_runtimes_pkey PRIMARY KEY (id)",
           "nginx_runtimes_node_id_fkey FOREIGN KEY (node_id) REFERENCES server_nodes(id)",
       },
       {TimestampTrigger("nginx_runtimes")}},

      {"nginx_runtime_metrics",
       {
           "id bigint NOT NULL DEFAULT nextval('nginx_runtime_metrics_id_seq'::regclass)",
           "runtime_id uuid NOT NULL",
           "active_connections bigint NOT NULL DEFAULT 0",
           "accepted_connections bigint NOT NULL DEFAULT 0",
           "handled_connections bigint NOT NULL DEFAULT 0",
           "total_requests bigint NOT NULL DEFAULT 0",
           "reading_connections bigint NOT NULL DEFAULT 0",
           "writing_connections bigint NOT NULL DEFAULT 0",
           "waiting_connections bigint NOT NULL DEFAULT 0",
           "requests_per_second double precision NOT NULL DEFAULT 0",
           "bytes_in_per_second bigint NOT NULL DEFAULT 0",
           "bytes_out_per_second bigint NOT NULL DEFAULT 0",
           "cpu_percent double precision NOT NULL DEFAULT 0",
           "memory_bytes bigint NOT NULL DEFAULT 0",
           "open_file_descriptors bigint NOT NULL DEFAULT 0",
           "avg_request_time_ms double precision NOT NULL DEFAULT 0",
           "p95_request_time_ms double precision NOT NULL DEFAULT 0",
           "p99_request_time_ms double precision NOT NULL DEFAULT 0",
           "error_rate double precision",
           "http_4xx_per_second double precision",
           "http_5xx_per_second double precision",
           "collection_source varchar(50)",
           "collected_at timestamptz NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX nginx_runtime_metrics_pkey (id)",
           "INDEX idx_nginx_runtime_metrics_runtime_id (runtime_id)",
           "INDEX idx_nginx_runtime_metrics_collected_at (collected_at DESC)",
       },
       {
           "nginx_runtime_metrics_pkey PRIMARY KEY (id)",
           "nginx_runtime_metrics_runtime_id_fkey FOREIGN KEY (runtime_id) REFERENCES "
           "nginx_runtimes(id) ON DELETE CASCADE",
       },
       {}},

      {"nginx_config_backups",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "runtime_id uuid NOT NULL",
           "backup_name varchar(255)",
           "backup_type varchar(50)",
           "backup_path text NOT NULL",
           "checksum text",
           "file_count integer",
           "total_size_bytes bigint",
           "created_by varchar(100)",
           "restore_point boolean DEFAULT false",
           "metadata jsonb DEFAULT '{}'::jsonb",
           "created_at timestamptz NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX nginx_config_backups_pkey (id)",
           "INDEX idx_nginx_config_backups_runtime_id (runtime_id)",
       },
       {
           "nginx_config_backups_pkey PRIMARY KEY (id)",
           "nginx_config_backups_runtime_id_fkey FOREIGN KEY (runtime_id) REFERENCES "
           "nginx_runtimes(id) ON DELETE CASCADE",
       },
       {}},

      {"nginx_reload_events",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "runtime_id uuid NOT NULL",
           "action_type varchar(50) NOT NULL",
           "status varchar(50) NOT NULL",
           "triggered_by varchar(100)",
           "config_test_passed boolean",
           "validation_output text",
           "error_output text",
           "duration_ms bigint",
           "metadata jsonb DEFAULT '{}'::jsonb",
           "created_at timestamptz NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX nginx_reload_events_pkey (id)",
           "INDEX idx_nginx_reload_events_runtime_id (runtime_id)",
           "INDEX idx_nginx_reload_events_created_at (created_at DESC)",
       },
       {
           "nginx_reload_events_pkey PRIMARY KEY (id)",
           "nginx_reload_events_runtime_id_fkey FOREIGN KEY (runtime_id) REFERENCES "
           "nginx_runtimes(id) ON DELETE CASCADE",
       },
       {}},

      {"nginx_managed_sites",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "runtime_id uuid NOT NULL",
           "site_id uuid",
           "domain varchar(255) NOT NULL",
           "config_path text NOT NULL",
           "enabled boolean DEFAULT true",
           "ssl_enabled boolean DEFAULT false",
           "upstream_enabled boolean DEFAULT false",
           "cache_enabled boolean DEFAULT false",
           "waf_enabled boolean DEFAULT false",
           "rate_limit_enabled boolean DEFAULT false",
           "last_deployed_at timestamptz",
           "created_at timestamptz NOT NULL DEFAULT now()",
           "updated_at timestamptz NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX nginx_managed_sites_pkey (id)",
           "UNIQUE INDEX idx_nginx_managed_sites_domain (domain)",
           "INDEX idx_nginx_managed_sites_runtime_id (runtime_id)",
       },
       {
           "nginx_managed_sites_pkey PRIMARY KEY (id)",
           "nginx_managed_sites_runtime_id_fkey FOREIGN KEY (runtime_id) REFERENCES "
           "nginx_runtimes(id) ON DELETE CASCADE",
       },
       {TimestampTrigger("nginx_managed_sites")}},

      {"templates",
       {
           "id uuid NOT NULL DEFAULT gen_random_uuid()",
           "name varchar(120) NOT NULL",
           "slug varchar(120) NOT NULL",
           "type varchar(50) NOT NULL",
           "description text",
           "template_path text NOT NULL",
           "engine varchar(20) NOT NULL DEFAULT 'tarnt'::varchar",
           "version varchar(20) NOT NULL DEFAULT '1.0'::varchar",
           "enabled boolean NOT NULL DEFAULT true",
           "is_system boolean NOT NULL DEFAULT false",
           "variables_schema jsonb NOT NULL DEFAULT '[]'::jsonb",
           "default_values jsonb NOT NULL DEFAULT '{}'::jsonb",
           "metadata jsonb NOT NULL DEFAULT '{}'::jsonb",
           "created_at timestamp NOT NULL DEFAULT now()",
           "updated_at timestamp NOT NULL DEFAULT now()",
       },
       {
           "UNIQUE INDEX templates_pkey (id)",
           "UNIQUE INDEX templates_slug_key (slug)",
           "INDEX idx_templates_slug (slug)",
           "INDEX idx_templates_type (type)",
           "INDEX idx_templates_enabled (enabled)",
           "INDEX idx_templates_system (is_system)",
           "INDEX idx_templates_created_at (created_at)",
       },
       {
           "templates_pkey PRIMARY KEY (id)",
           "templates_slug_key UNIQUE (slug)",
           "templates_type_check CHECK (((type) = ANY ((ARRAY['nginx_vhost', 'nginx_global', "
           "'reverse_proxy', 'static_site', 'php', 'nodejs', 'python', 'go', 'docker', "
           "'custom']))))",
       },
       {TimestampTrigger("templates")}},
  };
  // The vector is built on the first call and then lives until the program ends, so a reference
  // into it, such as the sites entry picked in DownUndoesUp, stays valid. Each call gives the same
  // object, which that search needs, as it takes begin() and end() from two separate calls.
  return kShapes;
}

// The migrations of these tables (and of the task tables that reference
// them) in list order.
const std::vector<const migrations::MigrationDef*>& OwnMigrations() {
  using namespace migrations;
  // The order matters in both directions. Going up, kSiteConfigStatus018 can add its columns only
  // after kSites007 has made the table. Going down, the list is walked from the back, so tables
  // whose foreign keys point at sites or server_nodes, such as site_backups and traffic_metrics,
  // are gone before the tables they point at; PostgreSQL refuses a plain DROP TABLE while another
  // table still references it. This is why migrations of tables outside Shapes() have to stand
  // here too. Two entries end in 018, so the number alone does not settle the order.
  static const std::vector<const MigrationDef*> kList = {
      &kServerNodes004,
      &kSites007,
      &kTrafficMetrics011,
      &kUserProvisioningTask012,
      &kUserProvisioningStep013,
      &kDefaultServerNode014,
      &kAccountRuntime015,
      &kNginxRuntimes017,
      &kTemplate018,
      &kSiteConfigStatus018,
      &kSslCertificates019,
      &kSslProvisioningTask020,
      &kSslProvisioningStep021,
      &kSiteBackups022,
      &kSiteDatabases023,
  };
  // The entries point at the migration definitions themselves and are not copies, which lets the
  // callback in DownUndoesUp recognise a migration by its address.
  return kList;
}

// Rows most cases build on: two accounts, one node with one nginx runtime,
// one site of the first account.
const std::string kSeed = std::string(kAccountsNodeSiteSeed) + R"sql(
INSERT INTO nginx_runtimes (id, node_id) VALUES
  ('00000000-0000-0000-0000-0000000000d1', '00000000-0000-0000-0000-0000000000b1');
)sql";

// Adds nothing to the base fixture, from which db_ comes, but gives these tests a suite name of
// their own. googletest wants one fixture class per suite, so state that only these tests need can
// be added here without touching SchemaTasksTest.
class SchemaNodesSitesTest : public MigratedSchemaTest {};

// Looks at the database as the migrations leave it, with no seed loaded, so the row count below
// tells what the migrations themselves inserted.
TEST_F(SchemaNodesSitesTest, CatalogueMatchesSharedSchema) {
  // Covers the eight tables listed in this file; the task, certificate, backup and site database
  // tables that OwnMigrations() also brings in are compared in SchemaTasksTest. A migration that
  // changes no table leaves no trace in a comparison of shapes, hence the separate query that
  // follows for the default node.
  ExpectShapes(db_->pool(), Shapes());

  // The default-node migration is recorded but creates no row.
  auto rows = db_->pool().Query(
      Context::Background(),
      "SELECT (SELECT count(*) FROM server_nodes),"
      " (SELECT count(*) FROM schema_migrations WHERE id = '014_default_server_node')");
  // An ASSERT and not an EXPECT, because a failed query has no rows to read and the test must stop
  // before rows-> is used. The streamed message puts the database's own error into the test
  // output.
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // Both counts are scalar subqueries of one SELECT, so the result is a single row with two
  // columns, and the values arrive as text, hence "0" and not 0. A case further down leans on the
  // table starting empty: it updates server_nodes without a WHERE clause and reads updated_at =
  // now() without an aggregate, which gives a single row only while the seeded node is the sole
  // one.
  EXPECT_EQ(rows->Get(0, 0), "0") << "server_nodes must be empty after the migrations";
  // Gives the zero above its meaning: if 014_default_server_node had not been run at all,
  // server_nodes would be empty as well. A count of 1 shows that the migration is recorded, and
  // recorded once.
  EXPECT_EQ(rows->Get(0, 1), "1");
}

// Checks behaviour where the listing checks text: the listing can say ON DELETE CASCADE, while a
// case here deletes a row and counts what is left. Two neighbouring cases show why both are
// needed. Soft-deleting a site takes it out of idx_sites_active_domain, whose condition is
// deleted_at IS NULL, so one.example is free again. idx_nginx_managed_sites_domain has no
// condition, so there the domain stays taken for as long as the managed-site row exists, whatever
// happens to the site.
TEST_F(SchemaNodesSitesTest, ConstraintsCascadesAndTriggers) {
  // Each trigger case writes a stale updated_at and expects the trigger to
  // replace it with the transaction's now().
  constexpr const char* kFresh = "t";
  // A case gives its name, setup SQL (empty when the seed is enough), the statement under test,
  // the expected outcome and, for some that end in ok, a query with the value it must return. A
  // refusal is written as the SQLSTATE and the constraint or index name. In the first case the
  // seeded site already holds one.example; the INSERT names the other account as owner, but the
  // index covers domain alone, so the outcome is 23505 idx_sites_active_domain. Setups with
  // several statements need their semicolons, because adjacent C++ literals are joined with
  // nothing between them.
  const std::vector<Case> cases = {
      {"live sites cannot share a domain", "",
       "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) VALUES ('one.example', "
       "'00000000-0000-0000-0000-0000000000a2', 'static', '/d', '/l')",
       "23505 idx_sites_active_domain"},
      {"a soft-deleted site releases its domain",
       "UPDATE sites SET deleted_at = now() WHERE domain = 'one.example'",
       "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) VALUES ('one.example', "
       "'00000000-0000-0000-0000-0000000000a2', 'static', '/d', '/l')",
       "ok"},
      {"a managed-site domain stays taken after its site is deleted",
       "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, config_path) VALUES "
       "('00000000-0000-0000-0000-0000000000d1', '00000000-0000-0000-0000-0000000000c1', "
       "'one.example', '/etc/one.conf');"
       "UPDATE sites SET deleted_at = now() WHERE domain = 'one.example';",
       "INSERT INTO nginx_managed_sites (runtime_id, domain, config_path) VALUES "
       "('00000000-0000-0000-0000-0000000000d1', 'one.example', '/etc/one-2.conf')",
       "23505 idx_nginx_managed_sites_domain"},
      {"an account that owns a site cannot be deleted", "",
       "DELETE FROM user_account WHERE id = '00000000-0000-0000-0000-0000000000a1'",
       "23503 sites_owner_id_fkey"},
      {"an account without sites can be deleted", "",
       "DELETE FROM user_account WHERE id = '00000000-0000-0000-0000-0000000000a2'", "ok"},
      {"deleting a runtime removes its metrics, backups, reload events and managed sites",
       "INSERT INTO nginx_runtime_metrics (runtime_id) VALUES "
       "('00000000-0000-0000-0000-0000000000d1');"
       "INSERT INTO nginx_config_backups (runtime_id, backup_path) VALUES "
       "('00000000-0000-0000-0000-0000000000d1', '/b');"
       "INSERT INTO nginx_reload_events (runtime_id, action_type, status) VALUES "
       "('00000000-0000-0000-0000-0000000000d1', 'reload', 'success');"
       "INSERT INTO nginx_managed_sites (runtime_id, domain, config_path) VALUES "
       "('00000000-0000-0000-0000-0000000000d1', 'one.example', '/etc/one.conf');",
       "DELETE FROM nginx_runtimes WHERE id = '00000000-0000-0000-0000-0000000000d1'", "ok",
       "SELECT concat_ws('/', (SELECT count(*) FROM nginx_runtime_metrics),"
       " (SELECT count(*) FROM nginx_config_backups), (SELECT count(*) FROM nginx_reload_events),"
       " (SELECT count(*) FROM nginx_managed_sites))",
       "0/0/0/0"},
      {"a node that a runtime references cannot be deleted", "",
       "DELETE FROM server_nodes WHERE id = '00000000-0000-0000-0000-0000000000b1'",
       "23503 nginx_runtimes_node_id_fkey"},
      {"a site inserted without a configuration status is pending", "",
       "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) VALUES ('two.example', "
       "'00000000-0000-0000-0000-0000000000a1', 'node', '/d', '/l')",
       "ok", "SELECT config_status FROM sites WHERE domain = 'two.example'", "pending"},
      {"templates refuse the type apache", "",
       "INSERT INTO templates (name, slug, type, template_path) VALUES ('A', 'a', 'apache', '/t')",
       "23514 templates_type_check"},
      {"templates accept the type nginx_vhost", "",
       "INSERT INTO templates (name, slug, type, template_path) VALUES ('A', 'a', 'nginx_vhost', "
       "'/t')",
       "ok"},
      {"server_nodes update refreshes updated_at", "",
       "UPDATE server_nodes SET updated_at = '2000-01-01', region = 'eu'", "ok",
       "SELECT updated_at = now() FROM server_nodes", kFresh},
      {"sites update refreshes updated_at", "",
       "UPDATE sites SET updated_at = '2000-01-01', config_status = 'applied'", "ok",
       "SELECT updated_at = now() FROM sites", kFresh},
      {"nginx_runtimes update refreshes updated_at", "",
       "UPDATE nginx_runtimes SET updated_at = '2000-01-01', status = 'running'", "ok",
       "SELECT updated_at = now() FROM nginx_runtimes", kFresh},
      {"nginx_managed_sites update refreshes updated_at",
       "INSERT INTO nginx_managed_sites (runtime_id, domain, config_path) VALUES "
       "('00000000-0000-0000-0000-0000000000d1', 'one.example', '/etc/one.conf');",
       "UPDATE nginx_managed_sites SET updated_at = '2000-01-01', enabled = false", "ok",
       "SELECT updated_at = now() FROM nginx_managed_sites", kFresh},
      {"templates update refreshes updated_at",
       "INSERT INTO templates (name, slug, type, template_path) VALUES ('A', 'a', 'php', '/t');",
       "UPDATE templates SET updated_at = '2000-01-01', enabled = false", "ok",
       "SELECT updated_at = now() FROM templates", kFresh},
  };
  // The cases count on starting from kSeed each time and not from what an earlier case left: two
  // of them insert a template with the slug 'a', and the later INSERT would break
  // templates_slug_key if the earlier row were still there. The trigger cases also need the UPDATE
  // and the follow-up query in one transaction, since now() is fixed per transaction and the check
  // is for equality, not for a recent time. A refused statement aborts a PostgreSQL transaction,
  // so the refusal cases carry no follow-up query.
  RunCases(db_->pool(), kSeed, cases);
}

// Down scripts, run in reverse list order, remove every table they own, and
// the Up scripts then rebuild the same catalogue.
TEST_F(SchemaNodesSitesTest, DownUndoesUp) {
  // Receives the migration that was just undone together with a transaction to look through, so it
  // can check a state that exists only between two Down scripts. The end state could not show it,
  // because sites itself is gone by then. No capture is needed, as Shapes() is a free function and
  // the migration is a global.
  auto after_down = [](db::Tx& tx, const migrations::MigrationDef& undone) {
    // Compares addresses, not names or ids. Going backwards, 023 down to 019 are undone while
    // sites still has its 21 columns; then comes this migration, and the ones after it run until
    // kSites007 takes the whole table away. The shorter shape is therefore checked as soon as it
    // first appears.
    if (&undone != &migrations::kSiteConfigStatus018) return;
    // Only the three status columns and their index go.
    const TableShape& sites = *std::find_if(Shapes().begin(), Shapes().end(),
                                            [](const TableShape& s) { return s.table == "sites"; });
    // Works by position: sites lists 21 columns, so the copy keeps 18 and ends with deleted_at.
    // PostgreSQL appends new columns at the end, so if a later migration adds one to sites, the
    // listing grows behind last_applied_at and the 3 here has to be thought through again. The
    // listing must hold an entry named sites, as the search result is used directly.
    std::vector<std::string> columns(sites.columns.begin(), sites.columns.end() - 3);
    // ElementsAreArray compares length, order and text, so it notices a status column left behind
    // as well as an older column that the script removed or altered. Reading through tx shows what
    // has been done inside that transaction, which a separate connection would not see before the
    // commit. As an EXPECT, it lets the index check below run even when the columns differ.
    EXPECT_THAT(DumpColumns(tx, "sites"), ::testing::ElementsAreArray(columns));
    // Searches the whole text of each index line, so both the name idx_sites_config_status and a
    // mention of the column would count. PostgreSQL drops an index together with a column it
    // covers, so the check holds whether the script names the index or drops only the column. The
    // other seven indexes of sites are not compared at this step.
    EXPECT_THAT(DumpIndexes(tx, "sites"),
                ::testing::Not(::testing::Contains(::testing::HasSubstr("config_status"))));
  };
  // The migration list says what to undo and redo, and Shapes() what must be there again
  // afterwards. The list reaches further than the shapes, so the comparison is about the eight
  // tables of this file only. Running the Up scripts a second time has its own value: an object
  // that a Down script leaves behind under its old name would collide with the new one.
  ExpectDownUndoesUp(db_->pool(), OwnMigrations(), Shapes(), after_down);
}

}  // namespace
}  // namespace tarnhold::testing::schema
