#include "sites/site_config_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "sites/nginx_files.h"
#include "sites/site_checks.h"
#include "sites/templates.h"
#include "sites/vhost_batch.h"

namespace tarnhold::sites {

namespace {

constexpr auto kRunDeadline = std::chrono::seconds(300);
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Fails when `path` or any directory between `from` and it is a link.
Status CheckNoLinksBelow(const std::string& from, const std::string& path) {
  std::string cur = CleanPath(path);
  std::string stop = CleanPath(from);
  for (;;) {
    auto st = TRY(fs::Lstat(cur));
    if (st && S_ISLNK(st->st_mode))
      return Fail(Errorf(Code::kFailedPrecondition, "{} is a symbolic link", cur));
    if (cur == stop || cur == "/" || cur == ".") return Ok();
    if (!stop.empty() && !(cur.starts_with(stop + "/"))) return Ok();
    cur = DirName(cur);
  }
}

// Opens a log file for appending, creating it with exactly 0644 when
// missing; never through a link, never blocking on a FIFO.
Status EnsureLogFile(const std::string& path) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), flags | O_EXCL, kFileMode));
  bool created = fd.valid();
  if (!created && errno == EEXIST) fd = UniqueFd(::open(path.c_str(), flags, kFileMode));
  if (!fd.valid())
    return Fail(Wrapf(Error::FromErrno("open " + path, errno), "create log file {}", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Errorf(Code::kFailedPrecondition, "create log file {}: not a regular file", path));
  if (created && ::fchmod(fd.get(), kFileMode) != 0)
    return Fail(Wrapf(Error::FromErrno("chmod " + path, errno), "create log file {}", path));
  return Ok();
}

// The first column of the first row; "no rows in result set" when there
// is none.
Result<std::string> QueryText(const Context& ctx, db::Querier& db, std::string_view sql,
                              const db::Params& params) {
  auto rows = TRY(db.Query(ctx, sql, params));
  if (rows.empty()) return Fail(Error("no rows in result set", Code::kNotFound));
  return std::string(rows.Get(0, 0));
}

const char* const kUpsertManagedSite =
    "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, config_path, enabled, "
    "ssl_enabled, upstream_enabled, cache_enabled, waf_enabled, rate_limit_enabled, "
    "last_deployed_at, created_at, updated_at) VALUES ($1, $2, $3, $4, true, $5, false, false, "
    "false, false, NOW(), NOW(), NOW()) ON CONFLICT (domain) DO UPDATE SET runtime_id = "
    "EXCLUDED.runtime_id, site_id = EXCLUDED.site_id, config_path = EXCLUDED.config_path, "
    "enabled = EXCLUDED.enabled, ssl_enabled = EXCLUDED.ssl_enabled, last_deployed_at = NOW(), "
    "updated_at = NOW()";

}  // namespace

Result<std::string> SiteIDFromPayload(const nlohmann::json& payload) {
  auto it = payload.find("site_id");
  if (it == payload.end() || !it->is_string() || it->get<std::string>().empty())
    return Fail(Error("missing site_id in event payload", Code::kInvalidArgument));
  std::string id = it->get<std::string>();
  if (!IsUUID(id)) {
    Error cause = id.size() != 36 ? Errorf("invalid UUID length: {}", id.size())
                                  : Error("invalid UUID format");
    return Fail(Wrap(Error(cause.Message(), Code::kInvalidArgument), "invalid site_id"));
  }
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

TemplateData BuildRenderData(const Site& site, const nginx::NginxRuntime& rt) {
  std::string ssl_dir =
      rt.ManagedSSLPath.empty() ? std::string(paths::kNginxManagedSslDir) : rt.ManagedSSLPath;
  std::string chain, key;
  if (site.SSLEnabled) {
    chain = site.SSLCertPath && !site.SSLCertPath->empty()
                ? *site.SSLCertPath
                : JoinPath(JoinPath(ssl_dir, site.Domain), "fullchain.pem");
    key = site.SSLKeyPath && !site.SSLKeyPath->empty()
              ? *site.SSLKeyPath
              : JoinPath(JoinPath(ssl_dir, site.Domain), "privkey.pem");
  }
  return TemplateData{
      {"Domain", site.Domain},
      {"RootPath", site.Docroot},
      {"AccessLog", JoinPath(site.LogDir, "access.log")},
      {"ErrorLog", JoinPath(site.LogDir, "error.log")},
      {"SSLEnabled", site.SSLEnabled},
      {"SSLFullChainPath", chain},
      {"SSLKeyPath", key},
      {"AcmeWebroot", JoinPath(JoinPath(site.Docroot, ".well-known"), "acme-challenge")},
  };
}

bool SiteConfigHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSiteConfigRequested;
}

Status SiteConfigHandler::Handle(const daemon::Event& event) {
  std::string site_id = TRY(SiteIDFromPayload(event.Payload));
  auto repair_it = event.Payload.find("repair");
  bool repair =
      repair_it != event.Payload.end() && repair_it->is_boolean() && repair_it->get<bool>();
  log::Logf("[SiteConfig] starting configuration for site_id={} repair={}", site_id, repair);
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kSite, site_id);
  Context ctx = Context::Background().WithTimeout(kRunDeadline);
  return run(ctx, site_id);
}

Status SiteConfigHandler::failSite(const Context& ctx, const std::string& site_id,
                                   const std::string& message, Error err) {
  log::Logf("[SiteConfig] FAILED | site_id={} | error={}", site_id, message);
  if (auto st = siteRepo_.UpdateConfigStatus(ctx, site_id, kConfigStatusFailed, message); !st)
    log::Logf("[SiteConfig] warning: could not update failed status: {}", st.error().Message());
  return Fail(std::move(err));
}

Status SiteConfigHandler::run(const Context& ctx, const std::string& site_id) {
  // The site is read first, so an event for an unknown or soft-deleted site
  // writes nothing.
  auto loaded = siteRepo_.GetSiteByID(ctx, site_id);
  if (!loaded) {
    std::string text = loaded.error().Message();
    return failSite(ctx, site_id, text, Errorf("get site: {}", text));
  }
  if (!*loaded) return Fail(Error("get site: site not found", Code::kNotFound));
  const Site& site = **loaded;
  if (auto st = siteRepo_.UpdateConfigStatus(ctx, site_id, kConfigStatusGenerating, std::nullopt);
      !st)
    return Fail(Wrap(st.error(), "update status to generating"));

  log::Logf("[SiteConfig] site loaded | domain={} | stack={} | docroot={}", site.Domain, site.Stack,
            site.Docroot);
  for (Status st :
       {CheckPathElement(site.Domain), CheckHostName(site.Domain),
        CheckConfigPath("docroot", site.Docroot), CheckConfigPath("log_dir", site.LogDir)}) {
    if (!st) return failSite(ctx, site_id, st.error().Message(), st.error());
  }
  if (site.SSLEnabled) {
    for (auto [field, value] : {std::pair{"ssl_cert_path", &site.SSLCertPath},
                                std::pair{"ssl_key_path", &site.SSLKeyPath}}) {
      if (!*value || (*value)->empty()) continue;
      if (auto st = CheckConfigPath(field, **value); !st)
        return failSite(ctx, site_id, st.error().Message(), st.error());
    }
  }

  std::string user;
  if (site.OwnerID) {
    auto name = QueryText(ctx, db_,
                          "SELECT username FROM user_account WHERE id = $1 AND deleted_at IS NULL",
                          {db::Text(*site.OwnerID)});
    if (!name)
      return failSite(ctx, site_id, "lookup owner username: " + name.error().Message(),
                      Wrap(name.error(), "lookup owner"));
    user = *name;
    if (auto st = CheckUserName(user); !st)
      return failSite(ctx, site_id, "lookup owner username: " + st.error().Message(),
                      Wrap(st.error(), "lookup owner"));
  }
  log::Logf("[SiteConfig] owner={}", user);

  auto rt_or = nxRepo_.GetLocalRuntime(ctx);
  if (!rt_or || !*rt_or || !(*rt_or)->IsInstalled)
    return failSite(ctx, site_id, "nginx runtime not installed or not detected",
                    Error("nginx runtime check failed", Code::kFailedPrecondition));
  const nginx::NginxRuntime& rt = **rt_or;
  log::Logf("[SiteConfig] nginx runtime found | binary={} | sites_path={}", rt.NginxBinaryPath,
            rt.ManagedSitesPath);

  if (auto st = provisionDirectories(ctx, site, user); !st)
    return failSite(ctx, site_id, "provision directories: " + st.error().Message(),
                    Wrap(st.error(), "provision dirs"));

  auto tpl = QueryText(ctx, db_,
                       "SELECT template_path FROM templates WHERE slug = 'default-nginx-vhost' AND "
                       "enabled = true LIMIT 1",
                       {});
  if (!tpl)
    return failSite(ctx, site_id, "lookup vhost template: " + tpl.error().Message(),
                    Wrap(tpl.error(), "lookup template"));
  const std::string& template_path = *tpl;
  log::Logf("[SiteConfig] using template: {}", template_path);

  TemplateData data = BuildRenderData(site, rt);
  auto rendered = RenderTemplateWithRecovery(ctx, template_path, data);
  if (!rendered)
    return failSite(ctx, site_id, "render template: " + rendered.error().Message(),
                    Wrap(rendered.error(), "render template"));
  std::string text =
      ensureAcmeChallengeLocation(std::move(*rendered), std::get<std::string>(data["AcmeWebroot"]));

  std::string sites_dir = ManagedSitesDir(rt);
  if (auto st = fs::MkdirAll(sites_dir, kDirMode); !st)
    return failSite(ctx, site_id, "create managed sites dir: " + st.error().Message(),
                    Wrap(st.error(), "mkdir sites-enabled"));

  VhostJob job;
  job.vhost_path = JoinPath(sites_dir, site.Domain + ".conf");
  job.content = text;
  job.log_dir = site.LogDir;
  job.log_files = {JoinPath(site.LogDir, "access.log"), JoinPath(site.LogDir, "error.log")};
  Status outcome;
  job.record = [&](const VhostJob& j) {
    if (!j.ok) {
      outcome = failSite(ctx, site_id, j.config_error, *j.error);
      return;
    }
    std::string hash = Site::ComputeConfigHash(j.content);
    if (auto st = siteRepo_.UpdateConfigHash(ctx, site_id, hash); !st)
      log::Logf("[SiteConfig] warning: failed to update config hash: {}", st.error().Message());
    if (auto st = siteRepo_.UpdateConfigStatus(ctx, site_id, kConfigStatusApplied, std::nullopt);
        !st)
      log::Logf("[SiteConfig] warning: failed to update status to applied: {}",
                st.error().Message());
    auto up = db_.Exec(ctx, kUpsertManagedSite,
                       {db::Text(rt.ID), db::Text(site_id), db::Text(site.Domain),
                        db::Text(j.vhost_path), db::Bool(site.SSLEnabled)});
    if (!up)
      log::Logf("[SiteConfig] warning: failed to upsert nginx managed site: {}",
                up.error().Message());
    log::Logf("[SiteConfig] site {} configured successfully | domain={} | hash={}", site_id,
              site.Domain, hash.substr(0, 16));
  };
  ApplyVhost(rt, job);
  return outcome;
}

Status SiteConfigHandler::provisionDirectories(const Context& ctx, const Site& site,
                                               const std::string& user) {
  for (const std::string& dir : {site.Docroot, site.LogDir}) {
    // Directories the account owns may hold its links: nothing is created
    // through one, and none may stand in for a site directory.
    std::string owned = OwnershipTarget(dir);
    if (auto st = CheckNoLinksBelow(owned, dir); !st)
      return Fail(Wrapf(st.error(), "mkdir {}", dir));
    if (auto st = fs::MkdirAll(dir, kDirMode); !st) return Fail(Wrapf(st.error(), "mkdir {}", dir));
    if (auto st = CheckNoLinksBelow(owned, dir); !st)
      return Fail(Wrapf(st.error(), "mkdir {}", dir));
    log::Logf("[SiteConfig] created directory: {}", dir);
  }
  for (const char* name : {"access.log", "error.log"}) {
    std::string path = JoinPath(site.LogDir, name);
    TRY(EnsureLogFile(path));
    log::Logf("[SiteConfig] ensured log file: {}", path);
  }
  std::string index = JoinPath(site.Docroot, "index.html");
  if (auto st = fs::Lstat(index); st && !*st) {
    if (auto w = fs::WriteFileAtomic(index, RenderStartPage(site, StartPageTime()), kFileMode); !w)
      log::Logf("[SiteConfig] warning: could not create default index.html: {}",
                w.error().Message());
  }
  if (user.empty()) return Ok();
  std::set<std::string> done;
  for (const std::string& dir : {site.Docroot, site.LogDir}) {
    std::string target = OwnershipTarget(dir);
    if (target.empty() || target == "." || target == "/" || !done.insert(target).second) continue;
    auto st = fs::Lstat(target);
    if (!st || !*st || !S_ISDIR((*st)->st_mode)) {
      log::Logf("[SiteConfig] warning: chown failed: {} is not a directory | output: ", target);
      continue;
    }
    ProcessOptions opts;
    opts.argv = {"chown", "-R", "-P", "-h", "--", user + ":" + user, target};
    opts.merge_output = true;
    opts.kill_on_cancel = false;
    log::Logf("[SiteConfig] running: {}", fmt::format("{}", fmt::join(opts.argv, " ")));
    auto res = RunProcess(ctx, opts);
    if (!res) {
      log::Logf("[SiteConfig] warning: chown failed: {} | output: ", res.error().Message());
    } else if (!res->Success()) {
      log::Logf("[SiteConfig] warning: chown failed: {} | output: {}", res->Describe(), res->out);
    }
  }
  return Ok();
}

}  // namespace tarnhold::sites
