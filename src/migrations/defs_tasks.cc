// Migrations of the task and step tables (account and certificate
// provisioning), certificates, site backups, site databases, traffic metrics
// and account runtime. The scripts are part of the schema shared with the
// panel: column order, types, defaults, constraint and index names are relied
// on by both sides.

#include "migrations/migration.h"

namespace tarnhold::migrations {

// Needs server_nodes and the function trigger_set_timestamp to exist beforehand. Deleting a node
// cascades to its metrics, but site_id carries no foreign key, so rows stay after their site is
// gone and the database accepts an id that matches no site. One row is allowed per node, site and
// metric_time: a second row for node N, site S at 10:00 is rejected, so a writer has to update the
// first. PostgreSQL treats nulls as distinct in this key, so rows with a null site_id do not
// collide. The response time defaults apply only when the column is omitted; an explicit NULL is
// stored as NULL.
const MigrationDef kTrafficMetrics011 = {
    "011_traffic_metrics",
    "Create traffic metrics tables for realtime and historical analytics",
    R"sql(
CREATE TABLE traffic_metrics (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    server_node_id UUID NOT NULL REFERENCES server_nodes(id) ON DELETE CASCADE,
    site_id UUID,
    metric_time TIMESTAMP NOT NULL,
    total_requests BIGINT NOT NULL DEFAULT 0,
    total_bandwidth BIGINT NOT NULL DEFAULT 0,
    status_2xx BIGINT NOT NULL DEFAULT 0,
    status_3xx BIGINT NOT NULL DEFAULT 0,
    status_4xx BIGINT NOT NULL DEFAULT 0,
    status_5xx BIGINT NOT NULL DEFAULT 0,
    unique_visitors BIGINT NOT NULL DEFAULT 0,
    avg_response_time DOUBLE PRECISION DEFAULT 0,
    max_response_time DOUBLE PRECISION DEFAULT 0,
    top_path TEXT,
    top_method VARCHAR(10),
    is_realtime BOOLEAN NOT NULL DEFAULT false,
    metadata JSONB DEFAULT '{}',
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    UNIQUE (server_node_id, site_id, metric_time)
);

CREATE INDEX idx_traffic_metrics_server ON traffic_metrics(server_node_id);
CREATE INDEX idx_traffic_metrics_site ON traffic_metrics(site_id);
CREATE INDEX idx_traffic_metrics_time ON traffic_metrics(metric_time DESC);
CREATE INDEX idx_traffic_metrics_realtime ON traffic_metrics(is_realtime);
CREATE INDEX idx_traffic_metrics_server_time ON traffic_metrics(server_node_id, metric_time DESC);

CREATE TRIGGER set_timestamp_traffic_metrics
    BEFORE UPDATE ON traffic_metrics
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER set_timestamp_traffic_metrics ON traffic_metrics;
DROP TABLE traffic_metrics;
)sql",
};

// An insert needs only user_id: status starts as 'pending' and progress as 0. Progress is bounded
// inclusively, so 100 is accepted and 101 fails the statement. Nothing ties status to progress,
// started_at or completed_at, so writers must keep them consistent. One account may own several
// tasks, since user_id is indexed but not unique; the index also serves the cascade when an
// account is deleted. node_id has no foreign key and may be null. The down script tolerates a
// missing trigger or table, but without CASCADE it fails while user_provisioning_step still
// references this table, so 013 must be undone first.
const MigrationDef kUserProvisioningTask012 = {
    "012_user_provisioning_task",
    "Create user provisioning task table",
    R"sql(
CREATE TABLE user_provisioning_task (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES user_account(id) ON DELETE CASCADE,
    node_id UUID,
    status VARCHAR(32) NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'queued', 'processing', 'completed', 'failed', 'partial', 'cancelled')),
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
    error_message TEXT,
    started_at TIMESTAMP,
    completed_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_user_provisioning_task_user_id ON user_provisioning_task(user_id);
CREATE INDEX idx_user_provisioning_task_status ON user_provisioning_task(status);
CREATE INDEX idx_user_provisioning_task_created_at ON user_provisioning_task(created_at);
CREATE INDEX idx_user_provisioning_task_node_id ON user_provisioning_task(node_id);

CREATE TRIGGER set_timestamp_user_provisioning_task
    BEFORE UPDATE ON user_provisioning_task
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER IF EXISTS set_timestamp_user_provisioning_task ON user_provisioning_task;
DROP TABLE IF EXISTS user_provisioning_task;
)sql",
};

// Must run after 012, whose table task_id references; deleting an account therefore removes its
// tasks and, through them, these steps. A step_key is unique within one task only: task A and task
// B can both hold a step 'create_user', but a second one in task A is rejected, so a retry has to
// reuse the existing row. step_order is not unique, so a query that needs a fixed order for equal
// values needs another sort column. The status list differs from that of tasks: 'skipped' and
// 'retrying' are valid here, while 'partial' and 'cancelled' fail the check.
const MigrationDef kUserProvisioningStep013 = {
    "013_user_provisioning_step",
    "Create user provisioning step table",
    R"sql(
CREATE TABLE user_provisioning_step (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id UUID NOT NULL REFERENCES user_provisioning_task(id) ON DELETE CASCADE,
    step_key TEXT NOT NULL,
    step_name TEXT NOT NULL,
    status VARCHAR(32) NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'queued', 'processing', 'completed', 'failed', 'skipped', 'retrying')),
    step_order INTEGER NOT NULL,
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
    payload JSONB,
    output_log TEXT,
    error_message TEXT,
    started_at TIMESTAMP,
    completed_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT unique_task_step UNIQUE (task_id, step_key)
);

CREATE INDEX idx_user_provisioning_step_task_id ON user_provisioning_step(task_id);
CREATE INDEX idx_user_provisioning_step_status ON user_provisioning_step(status);
CREATE INDEX idx_user_provisioning_step_step_order ON user_provisioning_step(step_order);
CREATE INDEX idx_user_provisioning_step_created_at ON user_provisioning_step(created_at);

CREATE TRIGGER set_timestamp_user_provisioning_step
    BEFORE UPDATE ON user_provisioning_step
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER set_timestamp_user_provisioning_step ON user_provisioning_step;
DROP TABLE user_provisioning_step;
)sql",
};

// The plain UNIQUE on account_id also counts soft-deleted rows, so bringing an account back means
// updating its row, because a second insert fails. The partial index on system_username ignores
// deleted rows: once row A with 'web1' has deleted_at set, row B may take 'web1', and clearing
// deleted_at on A then fails while B is active. uid and gid may be null, so a row can be stored
// before they are known. The trigger is dropped before it is created so that the script can run
// again over an existing table, but IF NOT EXISTS leaves that table's columns as they are.
const MigrationDef kAccountRuntime015 = {
    "015_account_runtime",
    "Create account_runtime table for system account details",
    R"sql(
CREATE TABLE IF NOT EXISTS account_runtime (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    account_id UUID NOT NULL UNIQUE REFERENCES user_account(id) ON DELETE CASCADE,
    system_username VARCHAR(32) NOT NULL,
    uid INT,
    gid INT,
    home_dir VARCHAR(500) NOT NULL,
    sites_dir VARCHAR(500) NOT NULL,
    logs_dir VARCHAR(500) NOT NULL,
    backup_dir VARCHAR(500) NOT NULL,
    shell VARCHAR(200) DEFAULT '/usr/sbin/nologin',
    php_version VARCHAR(10) DEFAULT '0.0',
    disk_quota_mb BIGINT DEFAULT 0,
    bandwidth_quota_mb BIGINT DEFAULT 0,
    inode_quota BIGINT DEFAULT 0,
    isolated BOOLEAN NOT NULL DEFAULT true,
    metadata JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    deleted_at TIMESTAMP
);

-- The account keeps its one row even when soft-deleted; only the Linux user
-- name is released.
CREATE INDEX IF NOT EXISTS idx_account_runtime_account_id ON account_runtime(account_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_account_runtime_active_system_username
    ON account_runtime(system_username) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_account_runtime_deleted ON account_runtime(deleted_at) WHERE deleted_at IS NOT NULL;

DROP TRIGGER IF EXISTS set_timestamp_account_runtime ON account_runtime;
CREATE TRIGGER set_timestamp_account_runtime
    BEFORE UPDATE ON account_runtime
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER set_timestamp_account_runtime ON account_runtime;
DROP TABLE account_runtime;
)sql",
};

// Writers keep updated_at themselves: there is no trigger on this table.
const MigrationDef kSslCertificates019 = {
    "019_ssl_certificates",
    "Create ssl_certificates table to track site TLS certificates",
    R"sql(
CREATE TABLE IF NOT EXISTS ssl_certificates (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID REFERENCES sites(id),
    provider VARCHAR(50) NOT NULL DEFAULT 'letsencrypt',
    primary_domain VARCHAR(255) NOT NULL,
    domains TEXT[] NOT NULL,
    status VARCHAR(50) NOT NULL DEFAULT 'pending',
    certificate_path TEXT,
    private_key_path TEXT,
    issued_at TIMESTAMP,
    expires_at TIMESTAMP,
    auto_renew BOOLEAN DEFAULT true,
    last_renewal_attempt TIMESTAMP,
    renewal_error TEXT,
    source_type VARCHAR(50) NOT NULL DEFAULT 'letsencrypt',
    created_at TIMESTAMP DEFAULT NOW(),
    updated_at TIMESTAMP DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_ssl_certificates_site_id ON ssl_certificates(site_id);
CREATE INDEX IF NOT EXISTS idx_ssl_certificates_primary_domain ON ssl_certificates(primary_domain);
)sql",
    R"sql(
DROP TABLE ssl_certificates;
)sql",
};

// Has the same shape and status values as user_provisioning_task, but hangs off a site, so sites
// must already exist. Deleting a site cascades to its tasks, whereas ssl_certificates.site_id has
// no delete action: a certificate row that still points at the site blocks the deletion, and then
// the tasks stay too. No column links a task to a certificate row; the two share only the site.
// Several tasks per site are allowed, so code looking for the current one must choose by status or
// created_at. The down script has no CASCADE, so 021 has to be undone before this one.
const MigrationDef kSslProvisioningTask020 = {
    "020_ssl_provisioning_task",
    "Create SSL provisioning task table",
    R"sql(
CREATE TABLE ssl_provisioning_task (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    node_id UUID,
    status VARCHAR(32) NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'queued', 'processing', 'completed', 'failed', 'partial', 'cancelled')),
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
    error_message TEXT,
    started_at TIMESTAMP,
    completed_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_ssl_provisioning_task_site_id ON ssl_provisioning_task(site_id);
CREATE INDEX idx_ssl_provisioning_task_status ON ssl_provisioning_task(status);
CREATE INDEX idx_ssl_provisioning_task_created_at ON ssl_provisioning_task(created_at);
CREATE INDEX idx_ssl_provisioning_task_node_id ON ssl_provisioning_task(node_id);

CREATE TRIGGER set_timestamp_ssl_provisioning_task
    BEFORE UPDATE ON ssl_provisioning_task
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER IF EXISTS set_timestamp_ssl_provisioning_task ON ssl_provisioning_task;
DROP TABLE IF EXISTS ssl_provisioning_task;
)sql",
};

// Must run after 020, and deleting a task removes its steps. The constraint is called
// unique_ssl_task_step because PostgreSQL backs a unique constraint with an index of the same
// name, and index names share one namespace per schema; reusing unique_task_step from 013 would
// make this script fail. Within a task each step_key appears once, while other tasks may repeat
// it. payload has no default, so it is NULL unless supplied and readers must handle that. A new
// status value needs a migration that replaces the CHECK, since the database rejects any string
// outside the list, such as 'partial'.
const MigrationDef kSslProvisioningStep021 = {
    "021_ssl_provisioning_step",
    "Create SSL provisioning step table",
    R"sql(
CREATE TABLE ssl_provisioning_step (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id UUID NOT NULL REFERENCES ssl_provisioning_task(id) ON DELETE CASCADE,
    step_key TEXT NOT NULL,
    step_name TEXT NOT NULL,
    status VARCHAR(32) NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'queued', 'processing', 'completed', 'failed', 'skipped', 'retrying')),
    step_order INTEGER NOT NULL,
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
    payload JSONB,
    output_log TEXT,
    error_message TEXT,
    started_at TIMESTAMP,
    completed_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT unique_ssl_task_step UNIQUE (task_id, step_key)
);

CREATE INDEX idx_ssl_provisioning_step_task_id ON ssl_provisioning_step(task_id);
CREATE INDEX idx_ssl_provisioning_step_status ON ssl_provisioning_step(status);
CREATE INDEX idx_ssl_provisioning_step_step_order ON ssl_provisioning_step(step_order);
CREATE INDEX idx_ssl_provisioning_step_created_at ON ssl_provisioning_step(created_at);

CREATE TRIGGER set_timestamp_ssl_provisioning_step
    BEFORE UPDATE ON ssl_provisioning_step
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER set_timestamp_ssl_provisioning_step ON ssl_provisioning_step;
DROP TABLE ssl_provisioning_step;
)sql",
};

// Unlike the task tables, status and backup_type have no CHECK, so any string of up to 30
// characters is accepted and writers must keep the vocabulary themselves. There is no updated_at
// and no trigger; completed_at is the only later time stored, and writers set it. file_path,
// file_size and checksum are nullable, so a 'pending' row can exist before there is a file.
// Deleting a site removes its rows, but nothing here touches the files they name. Times are
// TIMESTAMPTZ, so comparing them with the plain TIMESTAMP columns of other tables depends on the
// session time zone.
const MigrationDef kSiteBackups022 = {
    "022_site_backups",
    "Create site backups table",
    R"sql(
CREATE TABLE IF NOT EXISTS site_backups (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    backup_type VARCHAR(30) NOT NULL DEFAULT 'full',
    status VARCHAR(30) NOT NULL DEFAULT 'pending',
    file_path TEXT,
    file_size BIGINT,
    checksum TEXT,
    error_message TEXT,
    created_at TIMESTAMPTZ DEFAULT now(),
    completed_at TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS idx_site_backups_site_id ON site_backups(site_id);
CREATE INDEX IF NOT EXISTS idx_site_backups_status ON site_backups(status);
CREATE INDEX IF NOT EXISTS idx_site_backups_created_at ON site_backups(created_at);
)sql",
    R"sql(
DROP TABLE site_backups;
)sql",
};

// No triggers: writers set updated_at themselves. Soft-deleted rows release
// their names through the partial unique indexes.
const MigrationDef kSiteDatabases023 = {
    "023_site_databases",
    "Create site MySQL database management tables",
    R"sql(
CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TABLE IF NOT EXISTS site_databases (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    name VARCHAR(64) NOT NULL,
    engine VARCHAR(30) NOT NULL DEFAULT 'mysql',
    charset VARCHAR(64) NOT NULL DEFAULT 'utf8mb4',
    db_collation VARCHAR(64) NOT NULL DEFAULT 'utf8mb4_unicode_ci',
    status VARCHAR(30) NOT NULL DEFAULT 'pending',
    error_message TEXT,
    created_at TIMESTAMPTZ DEFAULT now(),
    updated_at TIMESTAMPTZ DEFAULT now(),
    deleted_at TIMESTAMPTZ
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_site_databases_name_active
    ON site_databases(name) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_site_databases_site_id
    ON site_databases(site_id) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS site_database_users (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    username VARCHAR(64) NOT NULL,
    host VARCHAR(255) NOT NULL DEFAULT 'localhost',
    status VARCHAR(30) NOT NULL DEFAULT 'pending',
    error_message TEXT,
    password_updated_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ DEFAULT now(),
    updated_at TIMESTAMPTZ DEFAULT now(),
    deleted_at TIMESTAMPTZ
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_site_database_users_username_host_active
    ON site_database_users(username, host) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_site_database_users_site_id
    ON site_database_users(site_id) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS site_database_grants (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    database_id UUID NOT NULL REFERENCES site_databases(id) ON DELETE CASCADE,
    user_id UUID NOT NULL REFERENCES site_database_users(id) ON DELETE CASCADE,
    privileges TEXT[] NOT NULL DEFAULT ARRAY['ALL']::TEXT[],
    status VARCHAR(30) NOT NULL DEFAULT 'pending',
    error_message TEXT,
    created_at TIMESTAMPTZ DEFAULT now(),
    updated_at TIMESTAMPTZ DEFAULT now(),
    deleted_at TIMESTAMPTZ
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_site_database_grants_unique_active
    ON site_database_grants(database_id, user_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_site_database_grants_site_id
    ON site_database_grants(site_id) WHERE deleted_at IS NULL;

CREATE TABLE IF NOT EXISTS site_database_audit_logs (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id UUID NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    action VARCHAR(50) NOT NULL,
    status VARCHAR(30) NOT NULL,
    database_id UUID,
    user_id UUID,
    grant_id UUID,
    database_name VARCHAR(64),
    username VARCHAR(64),
    host VARCHAR(255),
    error_message TEXT,
    metadata JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_site_database_audit_logs_site_id ON site_database_audit_logs(site_id);
CREATE INDEX IF NOT EXISTS idx_site_database_audit_logs_created_at ON site_database_audit_logs(created_at);
)sql",
    // The extension stays: other objects may rely on it.
    R"sql(
DROP TABLE IF EXISTS site_database_audit_logs;
DROP TABLE IF EXISTS site_database_grants;
DROP TABLE IF EXISTS site_database_users;
DROP TABLE IF EXISTS site_databases;
)sql",
};

}  // namespace tarnhold::migrations
