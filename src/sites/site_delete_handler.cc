#include "sites/site_delete_handler.h"

#include <sys/stat.h>

#include "base/format.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "daemon/event.h"
#include "nginx/change_lock.h"
#include "nginx/manager.h"
#include "sites/nginx_files.h"
#include "sites/site_checks.h"
#include "sites/site_config_handler.h"
#include "sites/trash.h"

namespace tarnhold::sites {

namespace {

constexpr auto kRunDeadline = std::chrono::seconds(300);
constexpr mode_t kTrashDirMode = 0750;

// Whether one of two clean absolute paths lies inside the other.
bool Overlaps(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string ca = CleanPath(a), cb = CleanPath(b);
  auto inside = [](const std::string& x, const std::string& y) {
    return x == y || y == "/" || x.starts_with(y + "/");
  };
  return inside(ca, cb) || inside(cb, ca);
}

std::string TrashDir(const char* scope) { return JoinPath(paths::kTrashRoot, scope); }

// The manager for a runtime record, or one that finds nginx by itself.
Result<nginx::Manager> nginxManager(const std::optional<nginx::NginxRuntime>& rt) {
  if (!rt || !rt->IsInstalled || rt->NginxBinaryPath.empty()) return nginx::NewManager();
  return nginx::managerFromRecord(*rt);
}

}  // namespace

bool SiteDeleteHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSiteDeletionRequested;
}

Status SiteDeleteHandler::Handle(const daemon::Event& event) {
  std::string site_id = TRY(SiteIDFromPayload(event.Payload));
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kSite, site_id);
  return run(Context::Background().WithTimeout(kRunDeadline), site_id);
}

std::optional<Status> SiteDeleteHandler::HandleIfIdle(const daemon::Event& event) {
  auto site_id = SiteIDFromPayload(event.Payload);
  if (!site_id) return Status(Fail(site_id.error()));
  KeyedLock lock = KeyedLock::TryAcquire(LockSpace::kSite, *site_id);
  if (!lock.held()) return std::nullopt;
  return run(Context::Background().WithTimeout(kRunDeadline), *site_id);
}

Status SiteDeleteHandler::failSite(const Context& ctx, const std::string& site_id, Error err) {
  if (auto st =
          siteRepo_.MarkDeletionStatus(ctx, site_id, kConfigStatusDeleteFailed, err.Message());
      !st)
    log::Logf("[SiteDelete] warning: could not mark delete failure: {}", st.error().Message());
  return Fail(std::move(err));
}

Status SiteDeleteHandler::run(const Context& ctx, const std::string& site_id) {
  auto loaded = TRY_CTX(siteRepo_.GetSiteByIDIncludingDeleted(ctx, site_id), "get site");
  if (!loaded) return Fail(Error("site not found", Code::kNotFound));
  const Site& site = *loaded;
  if (site.DeletedAt && site.ConfigStatus == kConfigStatusDeleted) {
    log::Logf("[SiteDelete] cleanup already completed | site_id={} domain={}", site_id,
              site.Domain);
    return Ok();
  }
  log::Logf("[SiteDelete] starting cleanup | site_id={} domain={}", site_id, site.Domain);
  TRY_CTX(siteRepo_.MarkDeletionStatus(ctx, site_id, kConfigStatusDeleting, std::nullopt),
          "mark deleting");
  if (auto st = CheckPathElement(site.Domain); !st) return failSite(ctx, site_id, st.error());

  // A live site that now carries the same domain keeps its vhost and files.
  std::optional<Namesake> live;
  auto rows = db_.Query(ctx,
                        "SELECT docroot, log_dir FROM sites WHERE domain = $1 AND id <> $2 AND "
                        "deleted_at IS NULL LIMIT 1",
                        {db::Text(site.Domain), db::Text(site_id)});
  if (!rows) return failSite(ctx, site_id, Wrap(rows.error(), "lookup live namesake"));
  if (!rows->empty()) live = Namesake{std::string(rows->Get(0, 0)), std::string(rows->Get(0, 1))};

  if (auto st = disableVhost(ctx, site, live); !st) return failSite(ctx, site_id, st.error());
  auto trash_path = quarantineSiteFiles(site, live);
  if (!trash_path) return failSite(ctx, site_id, trash_path.error());
  TRY_CTX(siteRepo_.MarkDeletionStatus(ctx, site_id, kConfigStatusDeleted, std::nullopt),
          "mark deleted");
  log::Logf("[SiteDelete] cleanup queued for retention | site_id={} domain={} trash_path={}",
            site_id, site.Domain, *trash_path);
  return Ok();
}

Result<std::string> SiteDeleteHandler::lookupVhostPath(const Context& ctx, const Site& site,
                                                       const std::string& managed_sites_path,
                                                       bool has_live) {
  std::string sql =
      has_live ? "SELECT config_path FROM nginx_managed_sites WHERE site_id = $1 AND $2::text IS "
                 "NOT NULL ORDER BY updated_at DESC LIMIT 1"
               : "SELECT config_path FROM nginx_managed_sites WHERE site_id = $1 OR (site_id IS "
                 "NULL AND domain = $2) ORDER BY updated_at DESC LIMIT 1";
  auto rows = TRY_CTX(db_.Query(ctx, sql, {db::Text(site.ID), db::Text(site.Domain)}),
                      "lookup vhost config");
  if (!rows.empty()) return std::string(rows.Get(0, 0));
  if (managed_sites_path.empty() || has_live) return std::string();
  return JoinPath(managed_sites_path, site.Domain + ".conf");
}

Status SiteDeleteHandler::disableVhost(const Context& ctx, const Site& site,
                                       const std::optional<Namesake>& live) {
  std::optional<nginx::NginxRuntime> rt;
  if (auto got = nxRepo_.GetLocalRuntime(ctx); !got) {
    log::Logf("[SiteDelete] warning: lookup nginx runtime failed: {}", got.error().Message());
  } else {
    rt = *got;
  }
  std::string vhost =
      TRY(lookupVhostPath(ctx, site, rt ? ManagedSitesDir(*rt) : "", live.has_value()));
  if (vhost.empty()) {
    log::Logf("[SiteDelete] no vhost config found | domain={}", site.Domain);
    return Ok();
  }
  // From the move to the recorded rows, nobody else changes nginx.
  nginx::ChangeGuard guard;
  std::string dir = TrashDir(paths::kTrashVhostsScope);
  TRY_CTX(fs::MkdirAll(dir, kTrashDirMode), "create vhost trash dir");
  std::string trash =
      uniqueTrashPath(JoinPath(dir, fmt::format("{}-{}.conf.disabled", site.Domain,
                                                TrashTimestamp(std::chrono::system_clock::now()))));
  bool moved = true;
  if (auto st = movePath(vhost, trash); !st) {
    if (!st.error().Is(Code::kNotFound)) return Fail(Wrap(st.error(), "disable vhost config"));
    log::Logf("[SiteDelete] vhost config already absent | path={}", vhost);
    moved = false;
  }
  auto mgr = nginxManager(rt);
  if (!mgr) {
    log::Logf("[SiteDelete] nginx runtime is not available; vhost disabled without reload: {}",
              mgr.error().Message());
    return Ok();
  }
  auto v = mgr->ValidateConfig(Context::Background());
  if (!v.Valid) {
    if (moved) (void)movePath(trash, vhost);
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
        site.Domain, r.ErrorOutput.empty() ? r.Message : r.ErrorOutput);
  }
  std::string sql = live ? "UPDATE nginx_managed_sites SET enabled = false, updated_at = NOW() "
                           "WHERE site_id = $1 AND $2::text IS NOT NULL"
                         : "UPDATE nginx_managed_sites SET enabled = false, updated_at = NOW() "
                           "WHERE site_id = $1 OR (site_id IS NULL AND domain = $2)";
  if (auto up = db_.Exec(ctx, sql, {db::Text(site.ID), db::Text(site.Domain)}); !up)
    log::Logf("[SiteDelete] warning: failed to mark managed site disabled: {}",
              up.error().Message());
  log::Logf("[SiteDelete] vhost disabled | domain={} config_trash={} reload_success={}",
            site.Domain, trash, r.Success);
  return Ok();
}

Result<std::string> SiteDeleteHandler::quarantineSiteFiles(const Site& site,
                                                           const std::optional<Namesake>& live) {
  std::string path = TRY(QuarantineTarget(site.Docroot));
  if (live && (Overlaps(path, live->docroot) || Overlaps(path, live->log_dir))) {
    log::Logf("[SiteDelete] site files kept for live site with the same domain | path={}", path);
    return std::string();
  }
  auto st = TRY_CTX(fs::Lstat(path), "stat site files");
  if (!st) {
    log::Logf("[SiteDelete] site files already absent | path={}", path);
    return std::string();
  }
  std::string dir = TrashDir(paths::kTrashSitesScope);
  TRY_CTX(fs::MkdirAll(dir, kTrashDirMode), "create site trash dir");
  std::string trash = uniqueTrashPath(JoinPath(
      dir, fmt::format("{}-{}", site.Domain, TrashTimestamp(std::chrono::system_clock::now()))));
  if (auto moved = movePath(path, trash); !moved) {
    if (moved.error().Is(Code::kNotFound)) {
      log::Logf("[SiteDelete] site files already absent | path={}", path);
      return std::string();
    }
    return Fail(Wrap(moved.error(), "quarantine site files"));
  }
  return trash;
}

}  // namespace tarnhold::sites
