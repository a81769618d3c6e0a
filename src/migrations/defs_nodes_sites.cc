// Migrations of the server node, site, nginx runtime and template tables.
// The scripts are part of the schema shared with the panel: column order,
// types, defaults, constraint and index names are relied on by both sides.

#include "migrations/migration.h"

namespace tarnhold::migrations {

// Must follow 001_user_account, whose trigger_set_timestamp the trigger calls. An insert needs
// only hostname and ip_address; the other NOT NULL columns have defaults. hostname is unique over
// all rows, so a node with deleted_at set keeps its name until the row itself is removed or
// renamed. cluster_id and parent_node_id are plain UUIDs without a foreign key: the database
// neither checks that they exist nor clears them when the other node goes. The index on
// is_localhost is not unique and so does not limit how many nodes carry the flag. The down script
// fails while nginx_runtimes still references this table.
const MigrationDef kServerNodes004 = {
    "004_server_nodes",
    "Create server_nodes table for node management",
    R"sql(
CREATE TABLE server_nodes (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    hostname VARCHAR(100) NOT NULL UNIQUE,
    display_name VARCHAR(200),
    node_type VARCHAR(20) NOT NULL DEFAULT 'single'
        CHECK (node_type IN ('single', 'cluster', 'master', 'worker')),
    status VARCHAR(20) NOT NULL DEFAULT 'active'
        CHECK (status IN ('active', 'inactive', 'maintenance', 'offline')),
    ip_address INET NOT NULL,
    port INT NOT NULL DEFAULT 8443,
    bind_address VARCHAR(50) DEFAULT '0.0.0.0',
    region VARCHAR(50),
    datacenter VARCHAR(100),
    rack_unit VARCHAR(20),
    cpu_cores INT,
    memory_gb INT,
    disk_gb INT,
    supports_web BOOLEAN NOT NULL DEFAULT true,
    supports_db BOOLEAN NOT NULL DEFAULT true,
    supports_mail BOOLEAN NOT NULL DEFAULT true,
    supports_dns BOOLEAN NOT NULL DEFAULT true,
    is_localhost BOOLEAN NOT NULL DEFAULT false,
    cluster_id UUID,
    parent_node_id UUID,
    join_token VARCHAR(500),
    api_key VARCHAR(500),
    tags TEXT[] DEFAULT '{}',
    notes TEXT,
    metadata JSONB DEFAULT '{}',
    first_seen TIMESTAMP NOT NULL DEFAULT NOW(),
    last_heartbeat TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    deleted_at TIMESTAMP
);

CREATE INDEX idx_server_nodes_type ON server_nodes(node_type);
CREATE INDEX idx_server_nodes_status ON server_nodes(status);
CREATE INDEX idx_server_nodes_local ON server_nodes(is_localhost) WHERE is_localhost = true;
CREATE INDEX idx_server_nodes_cluster ON server_nodes(cluster_id) WHERE cluster_id IS NOT NULL;

CREATE TRIGGER set_timestamp_server_nodes
    BEFORE UPDATE ON server_nodes
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER IF EXISTS set_timestamp_server_nodes ON server_nodes;
DROP TABLE IF EXISTS server_nodes;
)sql",
};

// owner_id uses RESTRICT, so an account row cannot be deleted while any site row points to it,
// including a site whose deleted_at is set. The indexes limited to live rows help only queries
// that repeat deleted_at IS NULL. Domain uniqueness compares the domain column alone, with case,
// and does not look into aliases. CREATE TRIGGER fails if the name exists, so the DROP before it
// lets the script run over a database that already has the table. The down script has no IF EXISTS
// and fails if the trigger or table is gone; dropping the table takes its indexes along.
const MigrationDef kSites007 = {
    "007_sites",
    "Create sites table for website hosting management",
    R"sql(
CREATE TABLE IF NOT EXISTS sites (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    domain VARCHAR(255) NOT NULL,
    owner_id UUID NOT NULL REFERENCES user_account(id) ON DELETE RESTRICT,
    stack VARCHAR(20) NOT NULL
        CHECK (stack IN ('php', 'node', 'static', 'proxy', 'python')),
    php_version VARCHAR(10) DEFAULT '0.0',
    node_port INT,
    docroot VARCHAR(500) NOT NULL,
    log_dir VARCHAR(500) NOT NULL,
    ssl_enabled BOOLEAN NOT NULL DEFAULT false,
    ssl_cert_path VARCHAR(500),
    ssl_key_path VARCHAR(500),
    aliases TEXT[] NOT NULL DEFAULT '{}',
    is_active BOOLEAN NOT NULL DEFAULT true,
    config_hash VARCHAR(64),
    last_generated_at TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    deleted_at TIMESTAMP
);

-- A soft-deleted site releases its domain; the plain index serves lookups
-- over every row.
CREATE UNIQUE INDEX IF NOT EXISTS idx_sites_active_domain ON sites(domain) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sites_domain_all ON sites(domain);
CREATE INDEX IF NOT EXISTS idx_sites_owner ON sites(owner_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sites_stack ON sites(stack) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sites_active ON sites(is_active) WHERE is_active = true AND deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_sites_ssl ON sites(ssl_enabled) WHERE ssl_enabled = true AND deleted_at IS NULL;

DROP TRIGGER IF EXISTS set_timestamp_sites ON sites;
CREATE TRIGGER set_timestamp_sites
    BEFORE UPDATE ON sites
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER set_timestamp_sites ON sites;
DROP TABLE sites;
)sql",
};

// Recorded like any other migration; the local node row is created outside
// this program.
const MigrationDef kDefaultServerNode014 = {
    "014_default_server_node",
    "Insert default server node for local agent",
    "",
    "",
};

// nginx_runtimes is the parent of the four other tables, so it is created first and dropped last.
// Deleting a runtime cascades to them, but removes no file named in backup_path. A node cannot be
// deleted while a runtime refers to it. In the metrics table most gauges default to 0, so an
// omitted value reads as zero, while error_rate and the 4xx and 5xx rates stay NULL when not
// given. A managed domain is unique across all runtimes, disabled rows included, so moving it
// means updating its row. site_id has no foreign key and keeps its value after the site is
// deleted.
const MigrationDef kNginxRuntimes017 = {
    "017_nginx_runtimes",
    "Add nginx runtime tables for runtime metadata, metrics, backups, reload events, and managed "
    "sites",
    R"sql(
CREATE TABLE IF NOT EXISTS nginx_runtimes (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    node_id UUID NOT NULL REFERENCES server_nodes(id),
    runtime_name VARCHAR(255),
    runtime_type VARCHAR(50) NOT NULL DEFAULT 'nginx',
    status VARCHAR(50) NOT NULL DEFAULT 'unknown',
    is_installed BOOLEAN NOT NULL DEFAULT FALSE,
    management_mode VARCHAR(50) NOT NULL DEFAULT 'unmanaged',
    config_mode VARCHAR(50) NOT NULL DEFAULT 'full',
    install_source VARCHAR(50),
    discovery_source VARCHAR(50),
    detected_version VARCHAR(100),
    binary_hash TEXT,
    configure_arguments TEXT,
    nginx_binary_path TEXT,
    nginx_config_path TEXT,
    nginx_pid_path TEXT,
    nginx_service_name TEXT,
    nginx_modules_path TEXT,
    nginx_logs_path TEXT,
    nginx_temp_path TEXT,
    managed_include_path TEXT,
    managed_sites_path TEXT,
    managed_ssl_path TEXT,
    managed_upstreams_path TEXT,
    managed_cache_path TEXT,
    backup_path TEXT,
    supports_http2 BOOLEAN DEFAULT FALSE,
    supports_http3 BOOLEAN DEFAULT FALSE,
    supports_stream BOOLEAN DEFAULT FALSE,
    supports_mail BOOLEAN DEFAULT FALSE,
    supports_brotli BOOLEAN DEFAULT FALSE,
    supports_geoip2 BOOLEAN DEFAULT FALSE,
    supports_modsecurity BOOLEAN DEFAULT FALSE,
    supports_lua BOOLEAN DEFAULT FALSE,
    supports_hot_reload BOOLEAN DEFAULT TRUE,
    stub_status_enabled BOOLEAN DEFAULT FALSE,
    stub_status_url TEXT,
    metrics_enabled BOOLEAN DEFAULT FALSE,
    master_pid BIGINT,
    worker_count INTEGER,
    uptime_seconds BIGINT,
    last_validation_status VARCHAR(50),
    last_validation_error TEXT,
    last_validation_at TIMESTAMPTZ,
    last_reload_at TIMESTAMPTZ,
    last_reload_status VARCHAR(50),
    last_reload_error TEXT,
    backup_enabled BOOLEAN DEFAULT TRUE,
    rollback_enabled BOOLEAN DEFAULT TRUE,
    last_known_good_config_at TIMESTAMPTZ,
    last_known_good_backup_path TEXT,
    cluster_role VARCHAR(50),
    tags JSONB DEFAULT '{}'::jsonb,
    metadata JSONB DEFAULT '{}'::jsonb,
    detected_at TIMESTAMPTZ,
    managed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_nginx_runtimes_node_id ON nginx_runtimes(node_id);
CREATE INDEX IF NOT EXISTS idx_nginx_runtimes_status ON nginx_runtimes(status);
CREATE INDEX IF NOT EXISTS idx_nginx_runtimes_management_mode ON nginx_runtimes(management_mode);
CREATE INDEX IF NOT EXISTS idx_nginx_runtimes_runtime_type ON nginx_runtimes(runtime_type);

CREATE TABLE IF NOT EXISTS nginx_runtime_metrics (
    id BIGSERIAL PRIMARY KEY,
    runtime_id UUID NOT NULL REFERENCES nginx_runtimes(id) ON DELETE CASCADE,
    active_connections BIGINT NOT NULL DEFAULT 0,
    accepted_connections BIGINT NOT NULL DEFAULT 0,
    handled_connections BIGINT NOT NULL DEFAULT 0,
    total_requests BIGINT NOT NULL DEFAULT 0,
    reading_connections BIGINT NOT NULL DEFAULT 0,
    writing_connections BIGINT NOT NULL DEFAULT 0,
    waiting_connections BIGINT NOT NULL DEFAULT 0,
    requests_per_second DOUBLE PRECISION NOT NULL DEFAULT 0,
    bytes_in_per_second BIGINT NOT NULL DEFAULT 0,
    bytes_out_per_second BIGINT NOT NULL DEFAULT 0,
    cpu_percent DOUBLE PRECISION NOT NULL DEFAULT 0,
    memory_bytes BIGINT NOT NULL DEFAULT 0,
    open_file_descriptors BIGINT NOT NULL DEFAULT 0,
    avg_request_time_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
    p95_request_time_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
    p99_request_time_ms DOUBLE PRECISION NOT NULL DEFAULT 0,
    error_rate DOUBLE PRECISION,
    http_4xx_per_second DOUBLE PRECISION,
    http_5xx_per_second DOUBLE PRECISION,
    collection_source VARCHAR(50),
    collected_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_nginx_runtime_metrics_runtime_id ON nginx_runtime_metrics(runtime_id);
CREATE INDEX IF NOT EXISTS idx_nginx_runtime_metrics_collected_at ON nginx_runtime_metrics(collected_at DESC);

CREATE TABLE IF NOT EXISTS nginx_config_backups (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    runtime_id UUID NOT NULL REFERENCES nginx_runtimes(id) ON DELETE CASCADE,
    backup_name VARCHAR(255),
    backup_type VARCHAR(50),
    backup_path TEXT NOT NULL,
    checksum TEXT,
    file_count INTEGER,
    total_size_bytes BIGINT,
    created_by VARCHAR(100),
    restore_point BOOLEAN DEFAULT FALSE,
    metadata JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_nginx_config_backups_runtime_id ON nginx_config_backups(runtime_id);

CREATE TABLE IF NOT EXISTS nginx_reload_events (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    runtime_id UUID NOT NULL REFERENCES nginx_runtimes(id) ON DELETE CASCADE,
    action_type VARCHAR(50) NOT NULL,
    status VARCHAR(50) NOT NULL,
    triggered_by VARCHAR(100),
    config_test_passed BOOLEAN,
    validation_output TEXT,
    error_output TEXT,
    duration_ms BIGINT,
    metadata JSONB DEFAULT '{}'::jsonb,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_nginx_reload_events_runtime_id ON nginx_reload_events(runtime_id);
CREATE INDEX IF NOT EXISTS idx_nginx_reload_events_created_at ON nginx_reload_events(created_at DESC);

CREATE TABLE IF NOT EXISTS nginx_managed_sites (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    runtime_id UUID NOT NULL REFERENCES nginx_runtimes(id) ON DELETE CASCADE,
    site_id UUID,
    domain VARCHAR(255) NOT NULL,
    config_path TEXT NOT NULL,
    enabled BOOLEAN DEFAULT TRUE,
    ssl_enabled BOOLEAN DEFAULT FALSE,
    upstream_enabled BOOLEAN DEFAULT FALSE,
    cache_enabled BOOLEAN DEFAULT FALSE,
    waf_enabled BOOLEAN DEFAULT FALSE,
    rate_limit_enabled BOOLEAN DEFAULT FALSE,
    last_deployed_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_nginx_managed_sites_domain ON nginx_managed_sites(domain);
CREATE INDEX IF NOT EXISTS idx_nginx_managed_sites_runtime_id ON nginx_managed_sites(runtime_id);

DROP TRIGGER IF EXISTS set_timestamp_nginx_runtimes ON nginx_runtimes;
CREATE TRIGGER set_timestamp_nginx_runtimes
    BEFORE UPDATE ON nginx_runtimes
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();

DROP TRIGGER IF EXISTS set_timestamp_nginx_managed_sites ON nginx_managed_sites;
CREATE TRIGGER set_timestamp_nginx_managed_sites
    BEFORE UPDATE ON nginx_managed_sites
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER IF EXISTS set_timestamp_nginx_runtimes ON nginx_runtimes;
DROP TRIGGER IF EXISTS set_timestamp_nginx_managed_sites ON nginx_managed_sites;
DROP TABLE IF EXISTS nginx_runtime_metrics;
DROP TABLE IF EXISTS nginx_config_backups;
DROP TABLE IF EXISTS nginx_reload_events;
DROP TABLE IF EXISTS nginx_managed_sites;
DROP TABLE IF EXISTS nginx_runtimes;
)sql",
};

// templates_type_check holds the full list of types, so a new type needs a migration that replaces
// the constraint before a row can use it. type is also NOT NULL, which matters because a CHECK
// accepts NULL. engine and version are limited in length only. The table has no deleted_at:
// deleting a row is final and frees its slug. variables_schema defaults to an empty JSON array,
// default_values and metadata to empty objects, so readers do not meet SQL NULL there. The table
// and trigger are created and dropped without guards, so each script fails if the schema is not in
// the state it expects.
const MigrationDef kTemplate018 = {
    "018_template",
    "Create templates table for nginx/vhost/app configuration templates",
    R"sql(
CREATE TABLE templates (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(120) NOT NULL,
    slug VARCHAR(120) NOT NULL UNIQUE,
    type VARCHAR(50) NOT NULL,
    description TEXT,
    template_path TEXT NOT NULL,
    engine VARCHAR(20) NOT NULL DEFAULT 'tarnt',
    version VARCHAR(20) NOT NULL DEFAULT '1.0',
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    is_system BOOLEAN NOT NULL DEFAULT FALSE,
    variables_schema JSONB NOT NULL DEFAULT '[]',
    default_values JSONB NOT NULL DEFAULT '{}',
    metadata JSONB NOT NULL DEFAULT '{}',
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    CONSTRAINT templates_type_check CHECK (type IN (
        'nginx_vhost', 'nginx_global', 'reverse_proxy', 'static_site', 'php',
        'nodejs', 'python', 'go', 'docker', 'custom'))
);

CREATE INDEX idx_templates_slug ON templates(slug);
CREATE INDEX idx_templates_type ON templates(type);
CREATE INDEX idx_templates_enabled ON templates(enabled);
CREATE INDEX idx_templates_system ON templates(is_system);
CREATE INDEX idx_templates_created_at ON templates(created_at);

CREATE TRIGGER set_timestamp_templates
    BEFORE UPDATE ON templates
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER set_timestamp_templates ON templates;
DROP TABLE templates;
)sql",
};

// Needs the sites table of 007_sites but not 018_template, which touches a different table. Each
// existing site becomes 'pending', even one whose last_generated_at is already set. config_status
// has no CHECK, so the database accepts any text of up to 30 characters. Writing these columns
// fires set_timestamp_sites, so updated_at moves with every status change and does not show when
// the site's own settings were last edited. Guards on each statement let the script run again
// without touching stored values. After the down script the recorded states are lost, and a new up
// starts all sites at 'pending'.
const MigrationDef kSiteConfigStatus018 = {
    "018_site_config_status",
    "Add site configuration status tracking fields",
    R"sql(
ALTER TABLE sites ADD COLUMN IF NOT EXISTS config_status VARCHAR(30) NOT NULL DEFAULT 'pending';
ALTER TABLE sites ADD COLUMN IF NOT EXISTS config_error TEXT;
ALTER TABLE sites ADD COLUMN IF NOT EXISTS last_applied_at TIMESTAMP;

CREATE INDEX IF NOT EXISTS idx_sites_config_status ON sites(config_status) WHERE deleted_at IS NULL;
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_sites_config_status;
ALTER TABLE sites DROP COLUMN IF EXISTS config_status;
ALTER TABLE sites DROP COLUMN IF EXISTS config_error;
ALTER TABLE sites DROP COLUMN IF EXISTS last_applied_at;
)sql",
};

}  // namespace tarnhold::migrations
