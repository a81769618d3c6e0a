// SiteConfigHandler: brings one site online. For a "site.config.requested"
// event it prepares the site's directories, log files and start page,
// renders the vhost from the default template, and hands it to the vhost
// batcher (sites/vhost_batch.h), which writes it, tests nginx and reloads
// it under the nginx change lock. The outcome goes to the `sites` row
// (config_status, config_error, config_hash) and `nginx_managed_sites`.
//
// Before anything touches the host the site's values are checked: the
// domain must be a host name, the paths absolute and free of characters
// that could end an nginx directive, the owner a plain account name.
//
// Thread safety: Handle runs concurrently for any number of events; runs
// for one site are serialised by the site lock (LockSpace::kSite), and the
// 300-second database deadline starts once that lock is held.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "nginx/runtime.h"
#include "sites/site_repository.h"
#include "sites/template_text.h"

namespace tarnhold::sites {

class SiteConfigHandler : public daemon::Handler {
 public:
  // node_id: the agent's NODE_ID, which picks this host's runtime record.
  SiteConfigHandler(db::Pool& pool, std::string node_id = "")
      : db_(pool), siteRepo_(pool), nxRepo_(pool, std::move(node_id)) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "site-config-handler"; }

 private:
  Status run(const Context& ctx, const std::string& site_id);
  Status provisionDirectories(const Context& ctx, const Site& site, const std::string& user);
  // Marks the site failed with `message` and returns `err`.
  Status failSite(const Context& ctx, const std::string& site_id, const std::string& message,
                  Error err);

  db::Querier& db_;
  SiteRepository siteRepo_;
  nginx::NginxRuntimeRepository nxRepo_;
};

// The values the vhost template sees for a site.
TemplateData BuildRenderData(const Site& site, const nginx::NginxRuntime& rt);

// Reads "site_id" from an event payload as the handlers do: a non-empty
// text that is a UUID ("missing site_id in event payload",
// "invalid site_id: ..."), returned in lower case.
Result<std::string> SiteIDFromPayload(const nlohmann::json& payload);

}  // namespace tarnhold::sites
