/*
 * Fixes the sequence of schema migrations and wraps each static definition in a newly allocated
 * SqlMigration owned by the caller. The sequence follows dependencies: 001_user_account comes
 * first because later scripts refer to its table and its trigger function.
 */
#include <iterator>

#include "migrations/migration.h"

namespace tarnhold::migrations {

// 005_password_history must stay behind 006_user_plan: run earlier, it would add plan itself as
// VARCHAR(20) with default 'free', and 006 would then skip the column.
std::vector<std::unique_ptr<Migration>> AllMigrations() {
  // The identifiers are labels: the position in this list alone decides the
  // order in which the migrations are applied.
  static const MigrationDef* const kOrder[] = {
      &kUserAccount001,
      &kRoles002,
      &kUserRoleLink003,
      &kServerNodes004,
      &kUserPlan006,
      &kSites007,
      &kUserSessions002,
      &kLoginAudit003,
      &kPasswordHistory005,
      &kTrafficMetrics011,
      &kUserProvisioningTask012,
      &kUserProvisioningStep013,
      &kDefaultServerNode014,
      &kAccountRuntime015,
      &kReleaseSoftDeleteConstraints016,
      &kNginxRuntimes017,
      &kTemplate018,
      &kSiteConfigStatus018,
      &kSslCertificates019,
      &kSslProvisioningTask020,
      &kSslProvisioningStep021,
      &kSiteBackups022,
      &kSiteDatabases023,
      &kAddAccountStorage024,
  };
  std::vector<std::unique_ptr<Migration>> list;
  list.reserve(std::size(kOrder));
  for (const MigrationDef* def : kOrder) list.push_back(std::make_unique<SqlMigration>(*def));
  return list;
}

}  // namespace tarnhold::migrations
