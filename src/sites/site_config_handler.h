// SiteConfigHandler: brings one site online. For a "site.config.requested"
// event it prepares the site's directories, log files and start page,
// renders the vhost from the default template, and hands it to the vhost
// batcher (sites/vhost_batch.h), which writes it, tests nginx and reloads
// it under the nginx change lock. The outcome goes to the `sites` row
// (config_status, config_error, config_hash) and `nginx_managed_sites`.
//
// Before anything touches the host the site's values are checked: the
// domain and aliases (lower-cased before any use) must be host names no
// other live site serves, the paths absolute, free of characters that could
// end an nginx directive, and strictly below the owner's home or a site
// root (SITE_ROOTS); the owner a plain account name.
//
// On the host, a site path is opened beneath its anchor (base/fs.h): no
// link leads the handler out of an account's tree, and what it creates
// there it creates as the account. nginx writes the site's logs into a
// root-owned directory (paths::kNginxSiteLogsDir), which the site's log_dir
// links to; the account is handed its site directory only when that lies in
// its own territory and holds no other account's site.
//
// Outcomes: "generating", "failed" and "applied" (with the hash and the
// nginx_managed_sites row) are written under a fresh budget of their own
// (OutcomeContext), so a run whose deadline went to a long chown or to the
// nginx lock still records how it ended. PostgreSQL out of reach is no
// outcome: the handler returns RetryLater and records nothing.
//
// Replay: a redelivered event whose configuration is already in place (the
// row "applied" after the event's timestamp, with the hash of what this run
// renders, the vhost file holding those bytes) logs "already done" and
// changes nothing; any other state runs the whole flow again, each step of
// which converges. A "repair" request, or an event without a timestamp,
// always runs the whole flow.
//
// Thread safety: Handle runs concurrently for any number of events; runs
// for one site are serialised by the site lock (LockSpace::kSite), and the
// 300-second database deadline starts once that lock is held.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "nginx/runtime.h"
#include "sites/site_repository.h"
#include "sites/template_text.h"
#include "sites/vhost_batch.h"

namespace tarnhold::sites {

class SiteConfigHandler : public daemon::Handler {
 public:
  // node_id: the agent's NODE_ID, which picks this host's runtime record.
  // site_roots: SITE_ROOTS, the directories besides the owners' homes below
  // which a site's docroot and log_dir may lie. runner: tests and reloads
  // nginx; it must outlive the handler. run_deadline: the time of one run's
  // database work, counted from when the site lock is held.
  static constexpr std::chrono::milliseconds kRunDeadline{std::chrono::seconds(300)};
  SiteConfigHandler(db::Querier& pool, std::string node_id, std::vector<std::string> site_roots,
                    Executor& runner, std::chrono::milliseconds run_deadline = kRunDeadline)
      : db_(pool),
        siteRepo_(pool),
        nxRepo_(pool, std::move(node_id)),
        siteRoots_(std::move(site_roots)),
        runner_(runner),
        runDeadline_(run_deadline) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "site-config-handler"; }

 private:
  // The site's owner as the host knows it.
  struct SiteOwner {
    std::string name;
    fs::Account account;
  };

  // issued: the event's timestamp, when it carried one.
  Status run(const Context& ctx, const std::string& site_id, bool repair,
             std::optional<std::chrono::system_clock::time_point> issued);
  Status provisionDirectories(const Site& site, const std::optional<SiteOwner>& owner,
                              const std::vector<Site>& others);
  // Gives the site's directories to its owner where that is safe; logs why
  // not otherwise. Never fails the run.
  void handOver(const Site& site, const SiteOwner& owner, const std::vector<Site>& others);
  // Marks the site failed with `message` and returns `err`; a RetryLater
  // `err` is returned as it is, with nothing recorded.
  Status failSite(const std::string& site_id, const std::string& message, Error err);
  // Records a configuration nginx took: the managed-site row, the hash,
  // then "applied".
  Status recordApplied(const std::string& site_id, const Site& site, const nginx::NginxRuntime& rt,
                       const VhostJob& job);

  db::Querier& db_;
  SiteRepository siteRepo_;
  nginx::NginxRuntimeRepository nxRepo_;
  std::vector<std::string> siteRoots_;
  Executor& runner_;
  std::chrono::milliseconds runDeadline_;
};

// The values the vhost template sees for a site (its domain lower-cased);
// the logs are the root-owned files of SiteLogPath.
TemplateData BuildRenderData(const Site& site, const nginx::NginxRuntime& rt);

// Where nginx writes a site's `name` log ("access.log", "error.log"):
// paths::kNginxSiteLogsDir/<domain>/<name>.
std::string SiteLogPath(std::string_view domain, std::string_view name);

// Reads "site_id" from an event payload as the handlers do: a non-empty
// text that is a UUID ("missing site_id in event payload",
// "invalid site_id: ..."), returned in lower case.
Result<std::string> SiteIDFromPayload(const nlohmann::json& payload);

}  // namespace tarnhold::sites
