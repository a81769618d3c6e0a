// SiteDeleteHandler: removes a site from the host without destroying
// anything. Its vhost file moves into the trash ("vhosts") and nginx is
// tested and reloaded, under the nginx change lock; then the site's tree
// moves into the trash ("sites"), with no nginx lock held during a copy.
// Progress is written to config_status through MarkDeletionStatus.
//
// A domain can be reused: rows of nginx_managed_sites count for a site only
// when they carry its site_id (or no site_id, when no live site has the
// domain), and while a live site has the domain neither the fallback vhost
// path nor a tree overlapping its docroot or log directory is touched.
//
// The site's owner controls its tree, so the removal never reaches outside
// it: the docroot and log directory must lie strictly below the owner's home
// or a site root (checked before anything changes and again right before the
// tree moves), the tree is reached beneath its anchor (a link leading out is
// refused), and a tree that holds another live site's docroot or log
// directory stays where it is.
//
// Outcomes ("deleting", "deleted", "delete_failed", the disabled
// nginx_managed_sites rows) are written under a fresh budget of their own
// (OutcomeContext). PostgreSQL out of reach is no outcome: the handler
// returns RetryLater and records nothing. A second run converges: a site
// already "deleted" is skipped, and a vhost or tree already moved counts as
// absent, so a half-done removal completes.
//
// Thread safety: Handle runs concurrently for any number of events; runs
// for one site are serialised by the site lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "nginx/runtime.h"
#include "sites/site_repository.h"

namespace tarnhold::sites {

class SiteDeleteHandler : public daemon::Handler {
 public:
  // `site_roots`: the operator's SITE_ROOTS. `runner` tests and reloads
  // nginx; it must outlive the handler.
  // run_deadline: the time of one run's database work.
  static constexpr std::chrono::milliseconds kRunDeadline{std::chrono::seconds(300)};
  SiteDeleteHandler(db::Querier& pool, std::string node_id, std::vector<std::string> site_roots,
                    Executor& runner, std::chrono::milliseconds run_deadline = kRunDeadline)
      : db_(pool),
        siteRepo_(pool),
        nxRepo_(pool, std::move(node_id)),
        siteRoots_(std::move(site_roots)),
        runner_(runner),
        runDeadline_(run_deadline) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "site-delete-handler"; }

  // As Handle, but only when no other run holds the site right now;
  // nullopt when one does (the reconciler then leaves the site to it).
  std::optional<Status> HandleIfIdle(const daemon::Event& event);

 private:
  struct Namesake {
    std::string docroot;
    std::string log_dir;
  };

  Status run(const Context& ctx, const std::string& site_id);
  Status disableVhost(const Context& ctx, const Site& site, const std::optional<Namesake>& live);
  Result<std::string> lookupVhostPath(const Context& ctx, const Site& site,
                                      const std::string& managed_sites_path, bool has_live);
  Result<std::string> quarantineSiteFiles(const Context& ctx, const Site& site,
                                          const std::optional<Namesake>& live);
  // Where the site may live: its docroot and log directory strictly below
  // the owner's home or a site root. Returns the home ("" without one).
  Result<std::string> checkSitePaths(const Context& ctx, const Site& site);
  // The first live site (other than this one) whose docroot or log
  // directory lies at or below one of `trees`.
  // Moves the site's root-owned nginx logs into the trash beside its files.
  void quarantineSiteLogs(const Site& site);
  Status checkNoLiveSiteInside(const Context& ctx, const Site& site,
                               const std::vector<std::string>& trees);
  // Records "delete_failed" with err's text and returns err; a RetryLater
  // err is returned as it is, with nothing recorded.
  Status failSite(const std::string& site_id, Error err);
  // Writes a deletion status under a budget of its own; a failure is logged
  // naming the row and returned (RetryLater when PostgreSQL is out of reach).
  Status markStatus(const std::string& site_id, std::string_view status,
                    std::optional<std::string> error_text);

  db::Querier& db_;
  SiteRepository siteRepo_;
  nginx::NginxRuntimeRepository nxRepo_;
  std::vector<std::string> siteRoots_;
  Executor& runner_;
  std::chrono::milliseconds runDeadline_;
};

}  // namespace tarnhold::sites
