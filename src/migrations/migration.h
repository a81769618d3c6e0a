// The schema shared with the panel is a fixed, compiled-in list of
// migrations. Each is a stateless object whose Up and Down run one SQL script
// (no parameters) as a single batch inside the transaction they are given.
//
// Thread safety: migrations are immutable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::migrations {

class Migration {
 public:
  virtual ~Migration() = default;
  virtual std::string Description() const = 0;
  virtual Status Down(const Context& ctx, db::Tx& tx) const = 0;
  virtual std::string ID() const = 0;
  virtual Status Up(const Context& ctx, db::Tx& tx) const = 0;
};

// A migration defined by its two scripts; an empty script executes nothing.
struct MigrationDef {
  const char* id;
  const char* description;
  const char* up;
  const char* down;
};

class SqlMigration : public Migration {
 public:
  explicit SqlMigration(const MigrationDef& def) : def_(def) {}
  std::string Description() const override { return def_.description; }
  Status Down(const Context& ctx, db::Tx& tx) const override;
  std::string ID() const override { return def_.id; }
  Status Up(const Context& ctx, db::Tx& tx) const override;

 private:
  const MigrationDef& def_;
};

// The definitions, one per file under src/migrations (defs_*.cc), listed here
// in the order in which AllMigrations applies them.
extern const MigrationDef kUserAccount001;
extern const MigrationDef kRoles002;
extern const MigrationDef kUserRoleLink003;
extern const MigrationDef kServerNodes004;
extern const MigrationDef kUserPlan006;
extern const MigrationDef kSites007;
extern const MigrationDef kUserSessions002;
extern const MigrationDef kLoginAudit003;
extern const MigrationDef kPasswordHistory005;
extern const MigrationDef kTrafficMetrics011;
extern const MigrationDef kUserProvisioningTask012;
extern const MigrationDef kUserProvisioningStep013;
extern const MigrationDef kDefaultServerNode014;
extern const MigrationDef kAccountRuntime015;
extern const MigrationDef kReleaseSoftDeleteConstraints016;
extern const MigrationDef kNginxRuntimes017;
extern const MigrationDef kTemplate018;
extern const MigrationDef kSiteConfigStatus018;
extern const MigrationDef kSslCertificates019;
extern const MigrationDef kSslProvisioningTask020;
extern const MigrationDef kSslProvisioningStep021;
extern const MigrationDef kSiteBackups022;
extern const MigrationDef kSiteDatabases023;
extern const MigrationDef kAddAccountStorage024;

// The 24 migrations in application order.
std::vector<std::unique_ptr<Migration>> AllMigrations();

}  // namespace tarnhold::migrations
