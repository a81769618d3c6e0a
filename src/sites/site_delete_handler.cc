#include "sites/site_delete_handler.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "daemon/event.h"
#include "nginx/change_lock.h"
#include "nginx/log_excerpt.h"
#include "nginx/manager.h"
#include "sites/managed_site_repository.h"
#include "sites/nginx_files.h"
#include "sites/site_checks.h"
#include "sites/site_config_handler.h"
#include "sites/trash.h"

namespace tarnhold::sites {

namespace {

using nginx::Excerpt;

// A database error as this handler returns it: PostgreSQL out of reach
// (the pool's kUnavailable) means "deliver again", never a final failure.
Error DbError(const Error& err) { return err.Is(Code::kUnavailable) ? RetryLater(err) : err; }

// Entries created in a tree while it is copied across file systems stay in
// place; they are moved after it, a few times at most (the vhost is gone by
// then, so writers soon stop), before the run gives up for the reconciler.
constexpr int kMoveRounds = 3;

// Whether one of two clean absolute paths lies inside the other.
bool Overlaps(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string ca = CleanPath(a), cb = CleanPath(b);
  auto inside = [](const std::string& x, const std::string& y) {
    return x == y || y == "/" || x.starts_with(y + "/");
  };
  return inside(ca, cb) || inside(cb, ca);
}

std::string TrashPath(const char* scope, std::string_view name) {
  return fmt::format("{}/{}/{}", paths::kTrashRoot, scope, name);
}

std::string NewTrashEntry(const char* scope, std::string_view name) {
  return uniqueTrashPath(TrashPath(scope, name));
}

std::string Stamp() { return TrashTimestamp(std::chrono::system_clock::now()); }

// The manager for a runtime record, or one that finds nginx by itself.
Result<nginx::Manager> nginxManager(const std::optional<nginx::NginxRuntime>& rt,
                                    Executor& runner) {
  if (!rt || !rt->IsInstalled || rt->NginxBinaryPath.empty()) return nginx::NewManager(runner);
  return nginx::managerFromRecord(*rt, runner);
}

// While another live site holds the domain, only this site's own rows are
// its to look up or disable; otherwise also rows of the domain no site claims.
ManagedScope ManagedScopeFor(bool has_live) {
  return has_live ? ManagedScope::kSite : ManagedScope::kSiteOrUnclaimed;
}

}  // namespace

bool SiteDeleteHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSiteDeletionRequested;
}

Status SiteDeleteHandler::Handle(const daemon::Event& event) {
  std::string site_id = TRY(SiteIDFromPayload(event.Payload));
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kSite, site_id);
  return run(Context::Background().WithTimeout(runDeadline_), site_id);
}

std::optional<Status> SiteDeleteHandler::HandleIfIdle(const daemon::Event& event) {
  auto site_id = SiteIDFromPayload(event.Payload);
  if (!site_id) return Status(Fail(site_id.error()));
  KeyedLock lock = KeyedLock::TryAcquire(LockSpace::kSite, *site_id);
  if (!lock.held()) return std::nullopt;
  return run(Context::Background().WithTimeout(runDeadline_), *site_id);
}

Status SiteDeleteHandler::failSite(const std::string& site_id, Error err) {
  // Nothing final is known while PostgreSQL cannot be reached: the event
  // (or the reconciler's next pass) runs the removal again, and every step
  // of it finds what it already did.
  if (IsRetryLater(err)) {
    log::Logf("[SiteDelete] database unreachable, will retry | site_id={} error={}", site_id,
              Excerpt(err.Message()));
    return Fail(std::move(err));
  }
  if (auto st = markStatus(site_id, kConfigStatusDeleteFailed, err.Message());
      !st && st.error().Is(Code::kUnavailable))
    return Fail(RetryLater(Wrap(st.error(), "record delete failure")));
  return Fail(std::move(err));
}

Status SiteDeleteHandler::markStatus(const std::string& site_id, std::string_view status,
                                     std::optional<std::string> error_text) {
  auto st = siteRepo_.MarkDeletionStatus(OutcomeContext(), site_id, status, error_text);
  if (st) return Ok();
  log::Logf("[SiteDelete] error: could not record status {} | table=sites id={} error={}", status,
            site_id, Excerpt(st.error().Message()));
  return Fail(DbError(st.error()));
}

Status SiteDeleteHandler::run(const Context& ctx, const std::string& site_id) {
  auto got = siteRepo_.GetSiteByIDIncludingDeleted(ctx, site_id);
  if (!got) return Fail(Wrap(DbError(got.error()), "get site"));
  auto& loaded = *got;
  if (!loaded) return Fail(Error("site not found", Code::kNotFound));
  // Names are lower-cased wherever they are used (vhost file, managed-site
  // row, logs), as the configuration does.
  Site site = std::move(*loaded);
  const std::string domain_field = Excerpt(site.Domain);
  site.Domain = LowerHostName(site.Domain);
  if (site.DeletedAt && site.ConfigStatus == kConfigStatusDeleted) {
    log::Logf("[SiteDelete] cleanup already completed | site_id={} domain={}", site_id,
              domain_field);
    return Ok();
  }
  log::Logf("[SiteDelete] starting cleanup | site_id={} domain={}", site_id, domain_field);
  if (auto st = markStatus(site_id, kConfigStatusDeleting, std::nullopt); !st)
    return Fail(Wrap(st.error(), "mark deleting"));
  if (auto st = CheckPathElement(site.Domain); !st) return failSite(site_id, st.error());
  // Nothing on the host changes for a site that claims paths outside its
  // owner's reach.
  if (auto home = checkSitePaths(ctx, site); !home) return failSite(site_id, home.error());

  // A live site that now carries the same domain keeps its vhost and files.
  std::optional<Namesake> live;
  auto rows = db_.Query(ctx,
                        "SELECT docroot, log_dir FROM sites WHERE lower(domain) = lower($1) AND "
                        "id <> $2 AND deleted_at IS NULL LIMIT 1",
                        {db::Text(site.Domain), db::Text(site_id)});
  if (!rows) return failSite(site_id, Wrap(DbError(rows.error()), "lookup live namesake"));
  if (!rows->empty()) live = Namesake{std::string(rows->Get(0, 0)), std::string(rows->Get(0, 1))};

  if (auto st = disableVhost(ctx, site, live); !st) return failSite(site_id, st.error());
  auto trash_path = quarantineSiteFiles(ctx, site, live);
  if (!trash_path) return failSite(site_id, trash_path.error());
  if (!live) quarantineSiteLogs(site);
  if (auto st = markStatus(site_id, kConfigStatusDeleted, std::nullopt); !st)
    return Fail(Wrap(st.error(), "mark deleted"));
  log::Logf("[SiteDelete] cleanup queued for retention | site_id={} domain={} trash_path={}",
            site_id, domain_field, Excerpt(*trash_path));
  return Ok();
}

void SiteDeleteHandler::quarantineSiteLogs(const Site& site) {
  // The root-owned logs nginx wrote for the site go with it; a domain that
  // comes back later starts with fresh ones. A failure leaves them for the
  // operator and never fails the removal.
  std::string dir = SiteLogPath(site.Domain, "");
  auto moved = [&]() -> Result<std::string> {
    auto src = TRY(ReachEntry(dir));
    if (!src) return std::string();
    UniqueFd trash_dir = TRY(OpenTrashScope(paths::kTrashRoot, paths::kTrashSitesScope));
    std::string trash =
        NewTrashEntry(paths::kTrashSitesScope, fmt::format("{}-logs-{}", site.Domain, Stamp()));
    MoveResult m = TRY(MoveEntry(src->dir.get(), src->name, trash_dir.get(), BaseName(trash), dir));
    return m.absent ? std::string() : trash;
  }();
  if (!moved)
    log::Logf("[SiteDelete] warning: site logs left in place | path={} error={}", Excerpt(dir),
              Excerpt(moved.error().Message()));
  else if (!moved->empty())
    log::Logf("[SiteDelete] site logs moved to trash | path={} trash_path={}", Excerpt(dir),
              Excerpt(*moved));
}

Result<std::string> SiteDeleteHandler::checkSitePaths(const Context& ctx, const Site& site) {
  std::string home;
  if (site.OwnerID) {
    // A soft-deleted panel account still names the Linux account that owns
    // the files.
    auto found = db_.Query(ctx, "SELECT username FROM user_account WHERE id = $1",
                           {db::Text(*site.OwnerID)});
    if (!found) return Fail(Wrap(DbError(found.error()), "lookup owner"));
    const db::Rows& rows = *found;
    if (!rows.empty()) {
      std::string user(rows.Get(0, 0));
      Result<fs::Account> account = fs::Account{};
      if (auto st = CheckUserName(user); !st)
        account = Fail(st.error());
      else
        account = fs::LookupAccount(user);
      // A home of "/" would put every path below it.
      if (account && CleanPath(account->home) != "/") {
        home = account->home;
      } else {
        log::Logf(
            "[SiteDelete] warning: owner has no usable home; only the site roots apply | "
            "domain={} error={}",
            Excerpt(site.Domain), Excerpt(account ? "home is /" : account.error().Message()));
      }
    }
  }
  TRY(fs::CheckSitePath("docroot", site.Docroot, home, siteRoots_));
  TRY(fs::CheckSitePath("log_dir", site.LogDir, home, siteRoots_));
  return home;
}

Status SiteDeleteHandler::checkNoLiveSiteInside(const Context& ctx, const Site& site,
                                                const std::vector<std::string>& trees) {
  auto found = db_.Query(ctx,
                         "SELECT domain, docroot, log_dir FROM sites WHERE deleted_at IS "
                         "NULL AND id <> $1 ORDER BY domain",
                         {db::Text(site.ID)});
  if (!found) return Fail(Wrap(DbError(found.error()), "lookup live sites"));
  const db::Rows& rows = *found;
  for (int i = 0; i < rows.size(); ++i) {
    for (int col : {1, 2}) {
      std::string_view dir = rows.Get(i, col);
      if (dir.empty() || dir.front() != '/') continue;
      std::string clean = CleanPath(dir);
      for (const std::string& tree : trees) {
        if (fs::IsAtOrBelow(tree, clean))
          return Fail(Errorf(Code::kFailedPrecondition,
                             "quarantine site files: {} holds the files of live site {}", trees[0],
                             rows.Get(i, 0)));
      }
    }
  }
  return Ok();
}

Result<std::string> SiteDeleteHandler::lookupVhostPath(const Context& ctx, const Site& site,
                                                       const std::string& managed_sites_path,
                                                       bool has_live) {
  auto found =
      ManagedSiteRepository(db_).ConfigPath(ctx, site.ID, site.Domain, ManagedScopeFor(has_live));
  if (!found) return Fail(Wrap(DbError(found.error()), "lookup vhost config"));
  auto& recorded = *found;
  if (recorded) return std::move(*recorded);
  if (managed_sites_path.empty() || has_live) return std::string();
  return CleanPath(managed_sites_path + "/" + site.Domain + ".conf");
}

Status SiteDeleteHandler::disableVhost(const Context& ctx, const Site& site,
                                       const std::optional<Namesake>& live) {
  const std::string domain_field = Excerpt(site.Domain);
  std::optional<nginx::NginxRuntime> rt;
  if (auto got = nxRepo_.GetLocalRuntime(ctx); !got) {
    if (got.error().Is(Code::kUnavailable))
      return Fail(Wrap(DbError(got.error()), "lookup nginx runtime"));
    log::Logf("[SiteDelete] warning: lookup nginx runtime failed: {}",
              Excerpt(got.error().Message()));
  } else {
    rt = *got;
  }
  std::string vhost =
      TRY(lookupVhostPath(ctx, site, rt ? ManagedSitesDir(*rt) : "", live.has_value()));
  if (vhost.empty()) {
    log::Logf("[SiteDelete] no vhost config found | domain={}", domain_field);
    return Ok();
  }
  // From the move to the recorded rows, nobody else changes nginx.
  nginx::ChangeGuard guard;
  UniqueFd trash_dir = TRY_CTX(OpenTrashScope(paths::kTrashRoot, paths::kTrashVhostsScope),
                               "create vhost trash dir");
  std::string trash = NewTrashEntry(paths::kTrashVhostsScope,
                                    fmt::format("{}-{}.conf.disabled", site.Domain, Stamp()));
  std::string trash_name = BaseName(trash);
  auto src = TRY_CTX(ReachEntry(vhost), "disable vhost config");
  bool moved = false;
  if (src) {
    MoveResult r = TRY_CTX(MoveEntry(src->dir.get(), src->name, trash_dir.get(), trash_name, vhost),
                           "disable vhost config");
    moved = !r.absent;
  }
  if (!moved) log::Logf("[SiteDelete] vhost config already absent | path={}", Excerpt(vhost));
  auto mgr = nginxManager(rt, runner_);
  if (!mgr) {
    log::Logf("[SiteDelete] nginx runtime is not available; vhost disabled without reload: {}",
              Excerpt(mgr.error().Message()));
    return Ok();
  }
  auto v = mgr->ValidateConfig(Context::Background());
  if (!v.Valid) {
    if (moved) (void)MoveEntry(trash_dir.get(), trash_name, src->dir.get(), src->name, trash);
    std::string reason = !v.Errors.empty()        ? v.Errors.front()
                         : !v.ErrorOutput.empty() ? v.ErrorOutput
                                                  : "nginx config validation failed";
    return Fail(Errorf("nginx validation failed after disabling vhost: {}", reason));
  }
  auto r = mgr->ReloadConfig(Context::Background());
  if (!r.Success) {
    log::Logf(
        "[SiteDelete] warning: nginx reload failed after disabling vhost; keeping vhost disabled "
        "and continuing file quarantine | domain={} error={}",
        domain_field, Excerpt(r.ErrorOutput.empty() ? r.Message : r.ErrorOutput));
  }
  if (auto up = ManagedSiteRepository(db_).Disable(OutcomeContext(), site.ID, site.Domain,
                                                   ManagedScopeFor(live.has_value()));
      !up) {
    log::Logf(
        "[SiteDelete] error: could not mark managed site disabled | table=nginx_managed_sites "
        "site_id={} domain={} error={}",
        site.ID, domain_field, Excerpt(up.error().Message()));
    // The vhost is already in the trash: a second delivery finds it absent,
    // tests and reloads again and disables the rows.
    if (up.error().Is(Code::kUnavailable))
      return Fail(Wrap(RetryLater(up.error()), "mark managed site disabled"));
  }
  log::Logf("[SiteDelete] vhost disabled | domain={} config_trash={} reload_success={}",
            domain_field, Excerpt(trash), r.Success);
  return Ok();
}

Result<std::string> SiteDeleteHandler::quarantineSiteFiles(const Context& ctx, const Site& site,
                                                           const std::optional<Namesake>& live) {
  // Checked again: the owner's home or the row may have changed meanwhile.
  std::string home = TRY(checkSitePaths(ctx, site));
  std::string path = TRY(QuarantineTarget(site.Docroot));
  const std::string docroot = CleanPath(site.Docroot);
  // The parent of a "public_html" docroot goes along only when it is itself
  // strictly inside the owner's home or a site root.
  if (path != docroot && !fs::CheckSitePath("site directory", path, home, siteRoots_))
    path = docroot;
  const std::string path_field = Excerpt(path);
  if (live && (Overlaps(path, live->docroot) || Overlaps(path, live->log_dir))) {
    log::Logf("[SiteDelete] site files kept for live site with the same domain | path={}",
              path_field);
    return std::string();
  }

  // Another live site inside the tree (an addon domain in a sub-folder)
  // keeps its files: the whole tree stays. The tree is compared as named and
  // as reached through the operator's links.
  std::vector<std::string> trees = {path};
  if (auto anchored = fs::Anchor(path); anchored) {
    std::string reached = CleanPath(anchored->anchor_path + "/" + anchored->rest);
    if (reached != path) trees.push_back(reached);
  }
  TRY(checkNoLiveSiteInside(ctx, site, trees));

  // No link may lead the move out of the account's tree: neither on the way
  // to the tree nor in place of the docroot or log directory inside it.
  for (const std::string& dir : {path, docroot, CleanPath(site.LogDir)}) {
    if (!fs::IsAtOrBelow(path, dir)) continue;
    auto opened = fs::OpenSiteDir(dir);
    if (!opened && opened.error().Is(Code::kPermissionDenied))
      return Fail(Wrap(opened.error(), "quarantine site files"));
  }
  auto src = TRY_CTX(ReachEntry(path), "quarantine site files");
  if (!src) {
    log::Logf("[SiteDelete] site files already absent | path={}", path_field);
    return std::string();
  }

  UniqueFd trash_dir =
      TRY_CTX(OpenTrashScope(paths::kTrashRoot, paths::kTrashSitesScope), "create site trash dir");
  std::string first;
  uint64_t left = 0;
  for (int round = 0; round < kMoveRounds; ++round) {
    std::string trash =
        NewTrashEntry(paths::kTrashSitesScope, fmt::format("{}-{}", site.Domain, Stamp()));
    MoveResult moved =
        TRY_CTX(MoveEntry(src->dir.get(), src->name, trash_dir.get(), BaseName(trash), path),
                "quarantine site files");
    if (moved.absent) {
      if (first.empty()) log::Logf("[SiteDelete] site files already absent | path={}", path_field);
      return first;
    }
    if (first.empty()) first = trash;
    left = moved.left_behind;
    if (left == 0) return first;
    log::Logf(
        "[SiteDelete] entries created during the copy were left in place; moving them too | "
        "path={} count={} trash_path={}",
        path_field, left, Excerpt(trash));
  }
  return Fail(
      Errorf("quarantine site files: {} entries created in {} during the copy are still "
             "there; the next attempt moves them",
             left, path));
}

}  // namespace tarnhold::sites
