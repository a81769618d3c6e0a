#include "sites/site_delete_reconciler.h"

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "daemon/ticker.h"
#include "metrics/metrics.h"

namespace tarnhold::sites {

namespace {
constexpr auto kInterval = std::chrono::seconds(300);
}  // namespace

Status SiteDeleteReconciler::Start(const Context& ctx) {
  log::Logf("[SiteDeleteReconciler] worker started");
  daemon::RunTicker(ctx, kInterval, true, [this](const Context& c) { reconcile(c); });
  return Fail(ctx.Err());
}

void SiteDeleteReconciler::reconcile(const Context& ctx) {
  // The list is read whole before any removal runs, so no connection is
  // held while the handler works.
  auto rows = db_.Query(ctx,
                        "SELECT id, domain FROM sites WHERE deleted_at IS NOT NULL AND "
                        "COALESCE(config_status, '') <> 'deleted' ORDER BY updated_at ASC, id "
                        "LIMIT 50");
  if (!rows) {
    log::Logf("[SiteDeleteReconciler] query failed: {}", EscapeField(rows.error().Message()));
    if (!ctx.Done()) metrics::WorkerPass("deletion_reconciler", false);
    return;
  }
  for (int i = 0; i < rows->size() && !ctx.Done(); ++i) {
    std::string id(rows->Get(i, 0));
    std::string domain(rows->Get(i, 1));
    daemon::Event ev;
    ev.Type = std::string(daemon::kEventSiteDeletionRequested);
    ev.ID = NewUUID();
    ev.Timestamp = std::chrono::system_clock::now();
    ev.SourceID = "site-delete-reconciler";
    ev.Payload = {{"site_id", id}, {"domain", domain}};
    ev.Metadata = {{"action", "reconcile_deleted_site"}};
    auto st = handler_.HandleIfIdle(ev);
    if (!st) continue;  // another run holds the site
    if (!*st)
      log::Logf("[SiteDeleteReconciler] cleanup failed | site_id={} domain={} error={}",
                EscapeField(id), LogField(domain), LogField(st->error().Message()));
  }
  // A site whose clean-up failed stays for the next pass; the pass ran.
  if (!ctx.Done()) metrics::WorkerPass("deletion_reconciler", true);
}

}  // namespace tarnhold::sites
