// Identity and access: accounts, roles, sessions, login audit, password
// history, plans and storage quotas, and the shared updated_at trigger
// function that most tables of the schema use.
#include "migrations/migration.h"

namespace tarnhold::migrations {

// Has to run first: later tables reference user_account, and their triggers call
// trigger_set_timestamp, which overwrites updated_at on every row update. role_id has no foreign
// key yet because the role table does not exist; 003_user_role_link adds it. The unnamed UNIQUE
// columns get PostgreSQL's names user_account_username_key and user_account_email_key, which
// 016_release_soft_delete_constraints drops by name. bandwidth_usage_check compares two columns,
// so storing 5.00 used needs a total of at least 5.00 in the same row. The down script drops the
// function without CASCADE, which fails while another table's trigger still uses it.
const MigrationDef kUserAccount001 = {
    "001_user_account",
    "Create user_account table with core identity, moderation, and resource fields",
    R"sql(
CREATE TABLE IF NOT EXISTS user_account (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    username VARCHAR(50) NOT NULL UNIQUE,
    email VARCHAR(255) UNIQUE,
    password_hash VARCHAR(255) NOT NULL,
    totp_secret VARCHAR(255),
    totp_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    display_name VARCHAR(100),
    avatar_url VARCHAR(500),
    phone VARCHAR(20),
    locale VARCHAR(10) NOT NULL DEFAULT 'en',
    timezone VARCHAR(50) NOT NULL DEFAULT 'UTC',
    country VARCHAR(2),
    permissions JSONB NOT NULL DEFAULT '[]',
    role_id UUID,
    status VARCHAR(20) NOT NULL DEFAULT 'active'
        CHECK (status IN ('active', 'inactive', 'suspended', 'pending_verification', 'deleted')),
    email_verified BOOLEAN NOT NULL DEFAULT FALSE,
    phone_verified BOOLEAN NOT NULL DEFAULT FALSE,
    failed_login_attempts INT NOT NULL DEFAULT 0,
    locked_until TIMESTAMP,
    last_password_change TIMESTAMP NOT NULL DEFAULT NOW(),
    password_history JSONB DEFAULT '[]',
    login_risk_score INT NOT NULL DEFAULT 0,
    owned_nodes JSONB NOT NULL DEFAULT '[]',
    owned_projects INT NOT NULL DEFAULT 0,
    total_sites INT NOT NULL DEFAULT 0,
    total_bandwidth_gb NUMERIC(10,2) NOT NULL DEFAULT 0,
    used_bandwidth_gb NUMERIC(10,2) NOT NULL DEFAULT 0,
    preferences JSONB DEFAULT '{}',
    metadata JSONB DEFAULT '{}',
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW(),
    last_login_at TIMESTAMP,
    deleted_at TIMESTAMP,
    CONSTRAINT email_format
        CHECK (email IS NULL OR email ~* '^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$'),
    CONSTRAINT login_risk_score_range CHECK (login_risk_score >= 0 AND login_risk_score <= 100),
    CONSTRAINT bandwidth_usage_check CHECK (used_bandwidth_gb <= total_bandwidth_gb)
);

CREATE INDEX idx_user_account_email ON user_account(email) WHERE email IS NOT NULL;
CREATE INDEX idx_user_account_username ON user_account(username);
CREATE INDEX idx_user_account_status ON user_account(status) WHERE deleted_at IS NULL;
CREATE INDEX idx_user_account_created ON user_account(created_at);
CREATE INDEX idx_user_account_deleted ON user_account(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX idx_user_account_active ON user_account(id)
    WHERE status = 'active' AND deleted_at IS NULL AND email_verified = TRUE;
CREATE INDEX idx_user_account_country ON user_account(country) WHERE country IS NOT NULL;
CREATE INDEX idx_user_account_risk ON user_account(login_risk_score) WHERE login_risk_score > 50;

CREATE OR REPLACE FUNCTION trigger_set_timestamp()
RETURNS TRIGGER AS $$
BEGIN
    NEW.updated_at = NOW();
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TRIGGER set_timestamp
    BEFORE UPDATE ON user_account
    FOR EACH ROW
    EXECUTE FUNCTION trigger_set_timestamp();
)sql",
    R"sql(
DROP TRIGGER IF EXISTS set_timestamp ON user_account;
DROP FUNCTION IF EXISTS trigger_set_timestamp();
DROP TABLE IF EXISTS user_account;
)sql",
};

// IF NOT EXISTS on both tables lets the seed run over a database that
// already holds the roles; ON CONFLICT keeps any existing row as it is.
const MigrationDef kRoles002 = {
    "002_roles",
    "Create roles and permissions tables",
    R"sql(
CREATE TABLE IF NOT EXISTS role (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(50) NOT NULL UNIQUE,
    label VARCHAR(100),
    description TEXT,
    permissions JSONB NOT NULL DEFAULT '[]',
    is_system BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMP NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMP NOT NULL DEFAULT NOW()
);

INSERT INTO role (name, label, description, is_system) VALUES
    ('system_admin', 'System Administrator', 'Full system access. Only one allowed.', true),
    ('admin', 'Administrator', 'Standard admin access', false),
    ('user', 'User', 'Regular user', false)
ON CONFLICT (name) DO NOTHING;

CREATE TABLE IF NOT EXISTS user_role (
    user_id UUID NOT NULL REFERENCES user_account(id) ON DELETE CASCADE,
    role_id UUID NOT NULL REFERENCES role(id) ON DELETE CASCADE,
    assigned_at TIMESTAMP NOT NULL DEFAULT NOW(),
    assigned_by UUID REFERENCES user_account(id),
    PRIMARY KEY (user_id, role_id)
);

CREATE INDEX IF NOT EXISTS idx_user_role_user ON user_role(user_id);
CREATE INDEX IF NOT EXISTS idx_user_role_role ON user_role(role_id);
)sql",
    R"sql(
DROP TABLE IF EXISTS user_role;
DROP TABLE IF EXISTS role;
)sql",
};

// Needs both 001_user_account and 002_roles, since it ties the role_id column of one to the table
// of the other. Adding the key checks the existing rows, so a role_id that matches no role makes
// the script fail; NULL passes. Deleting a role clears role_id and keeps the account, which works
// only while the column stays nullable, whereas the rows of user_role for that role are deleted by
// their own CASCADE. The constraint is added without a guard, so applying the script twice in a
// row fails on the duplicate name. The down script removes the constraint and leaves the column
// and its values.
const MigrationDef kUserRoleLink003 = {
    "003_user_role_link",
    "Add role_id foreign key to user_account",
    R"sql(
ALTER TABLE user_account
    ADD CONSTRAINT fk_user_account_role
    FOREIGN KEY (role_id) REFERENCES role(id) ON DELETE SET NULL;
)sql",
    R"sql(
ALTER TABLE user_account DROP CONSTRAINT IF EXISTS fk_user_account_role;
)sql",
};

// NOT NULL with a default fills the accounts that already exist, so each of them reads 'basic'
// right after the script and no separate update is needed. If plan is already there, ADD COLUMN IF
// NOT EXISTS leaves its type, default and values alone, and the script goes on to the index. The
// index has no such guard and fails if its name is taken. The down script loses the stored plans:
// applying the migration again gives every account the default, not its former value.
const MigrationDef kUserPlan006 = {
    "006_user_plan",
    "Add plan column to user_account",
    R"sql(
ALTER TABLE user_account ADD COLUMN IF NOT EXISTS plan VARCHAR(50) NOT NULL DEFAULT 'basic';
CREATE INDEX idx_user_account_plan ON user_account(plan);
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_user_account_plan;
ALTER TABLE user_account DROP COLUMN IF EXISTS plan;
)sql",
};

// Deleting an account row removes its sessions, but a soft delete, which only sets deleted_at,
// leaves them in place. unique_active_session covers revoked and expired rows too, so a token once
// stored for a user cannot be inserted for that user again while the old row exists. An index
// predicate cannot call NOW(), so the partial index selects unrevoked rows only, and expiry is a
// key column elsewhere: idx_user_sessions_active serves a lookup by user_id with revoked_at IS
// NULL and a range on expires_at. These times are TIMESTAMPTZ while those of user_account are
// plain TIMESTAMP, so comparing the two depends on the session's time zone.
const MigrationDef kUserSessions002 = {
    "002_user_sessions",
    "Create user_sessions table for secure session management with refresh token rotation",
    R"sql(
CREATE TABLE user_sessions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID NOT NULL REFERENCES user_account(id) ON DELETE CASCADE,
    refresh_token TEXT NOT NULL,
    ip_address INET,
    user_agent TEXT,
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_used_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    revoked_at TIMESTAMPTZ,
    CONSTRAINT unique_active_session UNIQUE (user_id, refresh_token)
);

CREATE INDEX idx_user_sessions_user_id ON user_sessions(user_id);
CREATE INDEX idx_user_sessions_expires ON user_sessions(expires_at);
CREATE INDEX idx_user_sessions_revoked ON user_sessions(revoked_at) WHERE revoked_at IS NULL;
CREATE INDEX idx_user_sessions_active ON user_sessions(user_id, revoked_at, expires_at);
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_user_sessions_active;
DROP INDEX IF EXISTS idx_user_sessions_revoked;
DROP INDEX IF EXISTS idx_user_sessions_expires;
DROP INDEX IF EXISTS idx_user_sessions_user_id;
DROP TABLE IF EXISTS user_sessions;
)sql",
};

// Audit rows outlive the account: deleting it sets user_id to NULL, and the username stays
// readable because it is stored as text of its own. The same nullable user_id lets an attempt with
// an unknown username be recorded. success defaults to FALSE, so an insert that omits it counts as
// a failure. idx_login_audit_failed holds failed rows only, and a query has to state success =
// FALSE for the planner to use it. idx_login_audit_recent returns one username's attempts newest
// first without a sort. The table has no updated_at column and therefore no timestamp trigger.
const MigrationDef kLoginAudit003 = {
    "003_login_audit",
    "Create login_audit table for security event logging and intrusion detection",
    R"sql(
CREATE TABLE login_audit (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id UUID REFERENCES user_account(id) ON DELETE SET NULL,
    username TEXT NOT NULL,
    ip_address INET,
    user_agent TEXT,
    success BOOLEAN NOT NULL DEFAULT FALSE,
    failure_reason TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_login_audit_user_id ON login_audit(user_id);
CREATE INDEX idx_login_audit_created ON login_audit(created_at);
CREATE INDEX idx_login_audit_ip ON login_audit(ip_address);
CREATE INDEX idx_login_audit_failed ON login_audit(success, created_at) WHERE success = FALSE;
CREATE INDEX idx_login_audit_recent ON login_audit(username, created_at DESC);
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_login_audit_recent;
DROP INDEX IF EXISTS idx_login_audit_failed;
DROP INDEX IF EXISTS idx_login_audit_ip;
DROP INDEX IF EXISTS idx_login_audit_created;
DROP INDEX IF EXISTS idx_login_audit_user_id;
DROP TABLE IF EXISTS login_audit;
)sql",
};

// Both columns normally exist by now (001 and 006), so the first two blocks
// change nothing and `plan` keeps VARCHAR(50) with default 'basic'.
const MigrationDef kPasswordHistory005 = {
    "005_password_history",
    "Add password_history column and security constraints to user_account",
    R"sql(
DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_name = 'user_account' AND column_name = 'password_history'
    ) THEN
        ALTER TABLE user_account ADD COLUMN password_history JSONB DEFAULT '[]';
    END IF;
END $$;

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM information_schema.columns
        WHERE table_name = 'user_account' AND column_name = 'plan'
    ) THEN
        ALTER TABLE user_account ADD COLUMN plan VARCHAR(20) NOT NULL DEFAULT 'free';
    END IF;
END $$;

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_constraint WHERE conname = 'user_account_plan_check'
    ) THEN
        ALTER TABLE user_account ADD CONSTRAINT user_account_plan_check
            CHECK (plan IN ('free', 'pro', 'enterprise', 'system'));
    END IF;
END $$;

CREATE OR REPLACE FUNCTION enforce_password_history_limit()
RETURNS TRIGGER AS $$
BEGIN
    IF NEW.password_history IS NOT NULL THEN
        NEW.password_history := (
            SELECT jsonb_agg(entry ORDER BY entry->>'changed_at' DESC)
            FROM (
                SELECT entry
                FROM jsonb_array_elements(NEW.password_history) AS entry
                ORDER BY entry->>'changed_at' DESC
                LIMIT 5
            ) AS latest
        );
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TRIGGER enforce_password_history
    BEFORE UPDATE OF password_history ON user_account
    FOR EACH ROW
    EXECUTE FUNCTION enforce_password_history_limit();
)sql",
    R"sql(
DROP TRIGGER IF EXISTS enforce_password_history ON user_account;
DROP FUNCTION IF EXISTS enforce_password_history_limit();
ALTER TABLE user_account DROP CONSTRAINT IF EXISTS user_account_plan_check;
ALTER TABLE user_account DROP COLUMN IF EXISTS plan;
ALTER TABLE user_account DROP COLUMN IF EXISTS password_history;
)sql",
};

// Uniqueness now applies to live rows only. With one 'web1' row whose deleted_at is set, a new
// 'web1' can be inserted, but a second live one fails, and so does clearing deleted_at on the old
// row while the new one lives. Several live accounts may still have a NULL email. An upsert with
// ON CONFLICT (username) must repeat WHERE deleted_at IS NULL, or PostgreSQL finds no matching
// unique index. The down script restores uniqueness over all rows, so it fails once a live and a
// deleted account, or two deleted ones, share a username or email.
const MigrationDef kReleaseSoftDeleteConstraints016 = {
    "016_release_soft_delete_constraints",
    "Release unique constraints on soft-deleted users via partial unique indexes",
    R"sql(
ALTER TABLE user_account DROP CONSTRAINT IF EXISTS user_account_username_key;
ALTER TABLE user_account DROP CONSTRAINT IF EXISTS user_account_email_key;

CREATE UNIQUE INDEX IF NOT EXISTS idx_user_account_active_username
    ON user_account(username) WHERE deleted_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_user_account_active_email
    ON user_account(email) WHERE deleted_at IS NULL;
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_user_account_active_username;
DROP INDEX IF EXISTS idx_user_account_active_email;
ALTER TABLE user_account ADD CONSTRAINT user_account_username_key UNIQUE (username);
ALTER TABLE user_account ADD CONSTRAINT user_account_email_key UNIQUE (email);
)sql",
};

// The quota backfill reads account_runtime, which "015_account_runtime"
// creates earlier in the list.
const MigrationDef kAddAccountStorage024 = {
    "024_add_account_storage",
    "Add account storage quota and usage fields to user accounts",
    R"sql(
ALTER TABLE user_account ADD COLUMN IF NOT EXISTS account_storage_gb NUMERIC(10,2) NOT NULL DEFAULT 0;
ALTER TABLE user_account ADD COLUMN IF NOT EXISTS used_storage_gb NUMERIC(10,2) NOT NULL DEFAULT 0;

UPDATE user_account AS ua
SET account_storage_gb = ROUND(ar.disk_quota_mb::numeric / 1024, 2)
FROM account_runtime AS ar
WHERE ar.account_id = ua.id
  AND ar.deleted_at IS NULL
  AND ar.disk_quota_mb > 0
  AND ua.account_storage_gb = 0;

DO $$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM pg_constraint WHERE conname = 'account_storage_usage_check'
    ) THEN
        ALTER TABLE user_account ADD CONSTRAINT account_storage_usage_check
            CHECK (used_storage_gb <= account_storage_gb);
    END IF;
END $$;
)sql",
    R"sql(
ALTER TABLE user_account DROP CONSTRAINT IF EXISTS account_storage_usage_check;
ALTER TABLE user_account DROP COLUMN IF EXISTS used_storage_gb;
ALTER TABLE user_account DROP COLUMN IF EXISTS account_storage_gb;
)sql",
};

}  // namespace tarnhold::migrations
