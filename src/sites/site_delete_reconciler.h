// SiteDeleteReconciler: finishes site removals without relying on the
// event queue. Every five minutes it takes up to 50 soft-deleted sites whose
// removal is not recorded as "deleted", least recently attempted first
// (updated_at, which every attempt bumps, so sites that keep failing cannot
// starve newer ones), and runs the deletion handler on each as if an event
// had arrived. A site that another run holds right now is left to it.
//
// Thread safety: one reconciler runs its passes one after another on the
// task that calls Start.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "sites/site_delete_handler.h"

namespace tarnhold::sites {

class SiteDeleteReconciler {
 public:
  // `runner` tests and reloads nginx; it must outlive the reconciler.
  SiteDeleteReconciler(db::Pool& pool, std::string node_id, std::vector<std::string> site_roots,
                       Executor& runner)
      : db_(pool), handler_(pool, std::move(node_id), std::move(site_roots), runner) {}

  // Logs the start line, runs a pass at once and then one every 300
  // seconds until the context ends; returns the context's error.
  Status Start(const Context& ctx);
  // One pass.
  void reconcile(const Context& ctx);

 private:
  db::Querier& db_;
  SiteDeleteHandler handler_;
};

}  // namespace tarnhold::sites
