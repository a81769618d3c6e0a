#include "sites/site_config_handler.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "nginx/log_excerpt.h"
#include "sites/managed_site_repository.h"
#include "sites/nginx_files.h"
#include "sites/site_checks.h"
#include "sites/templates.h"
#include "sites/vhost_batch.h"

namespace tarnhold::sites {

namespace {

using nginx::Excerpt;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// The root-owned directory of a site's nginx logs: nobody but root may
// change it, the account's group may list and read it. Others may only pass
// through: nginx's workers reopen the logs by name after a rotation (USR1),
// as the worker user; the files themselves are 0640, so other accounts
// read nothing.
constexpr mode_t kSiteLogsDirMode = 0751;
constexpr mode_t kSiteLogFileMode = 0640;
constexpr std::array<std::string_view, 2> kLogNames = {"access.log", "error.log"};

// The first column of the first row; "no rows in result set" when there
// is none.
Result<std::string> QueryText(const Context& ctx, db::Querier& db, std::string_view sql,
                              const db::Params& params) {
  auto rows = TRY(db.Query(ctx, sql, params));
  if (rows.empty()) return Fail(Error("no rows in result set", Code::kNotFound));
  return std::string(rows.Get(0, 0));
}

// The owner's home as the path checks may use it: a home of "/" or a
// relative one would admit any path, so it counts as none.
std::string UsableHome(const fs::Account& account) {
  if (account.home.empty() || account.home.front() != '/') return "";
  std::string home = CleanPath(account.home);
  return home == "/" ? "" : home;
}

// A docroot or log_dir, created with its missing parents beneath its
// anchor (no link leads out of it); inside an account's tree as the
// account.
struct SiteDir {
  UniqueFd fd;
  bool account_tree = false;
};
Result<SiteDir> MakeSiteDir(const std::string& path, const std::optional<fs::Owner>& owner) {
  fs::Anchored a = TRY(fs::Anchor(path));
  std::optional<fs::ScopedFsCreds> creds;
  if (owner && a.account_tree) creds.emplace(*owner);
  UniqueFd fd =
      TRY(fs::MkdirAllBeneath(a.anchor.get(), a.rest, kDirMode, fs::Links::kBeneath, path));
  return SiteDir{std::move(fd), a.account_tree};
}

// "20261218-075420": the stamp of a log file moved aside.
std::string AsideStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The root-owned directory nginx writes the site's logs into, and both log
// files, readable by the account's group.
Status ProvisionNginxLogs(const std::string& domain, gid_t group) {
  const std::string root(paths::kNginxSiteLogsDir);
  TRY(fs::MkdirAll(root, kDirMode));
  UniqueFd root_fd = TRY(fs::OpenNoLinks(root, O_RDONLY | O_DIRECTORY));
  std::string dir = JoinPath(root, domain);
  UniqueFd dir_fd =
      TRY(fs::MkdirAllBeneath(root_fd.get(), domain, kSiteLogsDirMode, fs::Links::kNone, dir));
  // Also for an existing directory: the site may have changed owners.
  TRY(fs::Chown(dir_fd.get(), fs::Owner{0, group}, dir));
  TRY(fs::Chmod(dir_fd.get(), kSiteLogsDirMode, dir));
  for (std::string_view name : kLogNames) {
    std::string path = JoinPath(dir, name);
    // A log of another group holds what was logged for whoever served the
    // domain before (a removed site, a former owner): it moves aside,
    // unreadable to the new group, and the site starts a fresh file.
    struct stat old {};
    if (::fstatat(dir_fd.get(), std::string(name).c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        old.st_gid != group) {
      std::string aside = std::string(name) + ".old-" + AsideStamp();
      TRY(fs::RenameNoReplace(dir_fd.get(), name, dir_fd.get(), aside, path));
      auto moved = TRY(fs::OpenEntryNoFollow(dir_fd.get(), aside, JoinPath(dir, aside)));
      if (moved.fd.valid()) TRY(fs::Chmod(moved.fd.get(), kSiteLogFileMode, JoinPath(dir, aside)));
    }
    UniqueFd fd =
        TRY(fs::OpenBeneath(dir_fd.get(), name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK,
                            kSiteLogFileMode, fs::Links::kNone, path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
    if (!S_ISREG(st.st_mode))
      return Fail(Errorf(Code::kFailedPrecondition, "log file {}: not a regular file", path));
    // nginx re-owns its logs to the worker user when it reopens them; the
    // group stays the account's.
    if (st.st_gid != group) TRY(fs::Chown(fd.get(), fs::Owner{0, group}, path));
    if ((st.st_mode & 07777) != kSiteLogFileMode) TRY(fs::Chmod(fd.get(), kSiteLogFileMode, path));
  }
  return Ok();
}

// Makes dir_fd/name a symbolic link to `target`. A link elsewhere is
// replaced in one rename; anything else (the log file of the layout where
// nginx wrote into log_dir) first moves aside to <name>.old-<stamp>, its
// content kept. Only *at calls on the one name: nothing is followed.
Status LinkLogBeneath(int dir_fd, const std::string& name, const std::string& target,
                      const std::string& display) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir_fd, name.c_str(), buf, sizeof buf);
  if (n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == target) return Ok();
  if (n < 0 && errno == EINVAL) {
    std::string aside = name + ".old-" + AsideStamp();
    TRY(fs::RenameNoReplace(dir_fd, name, dir_fd, aside, display));
    log::Logf("[SiteConfig] moved old log file aside: {}",
              Excerpt(JoinPath(DirName(display), aside)));
  } else if (n < 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("readlink " + display, errno));
  }
  return fs::SymlinkAtomicAt(dir_fd, name, target, display);
}

// Writes the default start page when the docroot has no index.html (any
// other answer than "absent" leaves it alone).
void PlaceStartPage(int docroot_fd, const Site& site) {
  struct stat st {};
  if (::fstatat(docroot_fd, "index.html", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  std::string path = JoinPath(site.Docroot, "index.html");
  if (auto w =
          fs::WriteFileAtomicAt(docroot_fd, "index.html", RenderStartPage(site, StartPageTime()),
                                kFileMode, std::nullopt, path);
      !w)
    log::Logf("[SiteConfig] warning: could not create default index.html: {}",
              Excerpt(w.error().Message()));
}

// Gives the directory `path` and everything below it to `owner`, opened
// beneath its anchor so no link leads the change elsewhere.
Status ChownSiteTree(const std::string& path, fs::Owner owner) {
  UniqueFd fd = TRY(fs::OpenSiteDir(path));
  return fs::ChownTree(fd.get(), owner, path);
}

}  // namespace

Result<std::string> SiteIDFromPayload(const nlohmann::json& payload) {
  return daemon::payload::UUID(payload, "site_id", "missing site_id in event payload");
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
      {"AccessLog", SiteLogPath(site.Domain, "access.log")},
      {"ErrorLog", SiteLogPath(site.Domain, "error.log")},
      {"SSLEnabled", site.SSLEnabled},
      {"SSLFullChainPath", chain},
      {"SSLKeyPath", key},
      {"AcmeWebroot", JoinPath(JoinPath(site.Docroot, ".well-known"), "acme-challenge")},
  };
}

std::string SiteLogPath(std::string_view domain, std::string_view name) {
  return JoinPath(JoinPath(paths::kNginxSiteLogsDir, domain), name);
}

bool SiteConfigHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSiteConfigRequested;
}

Status SiteConfigHandler::Handle(const daemon::Event& event) {
  std::string site_id = TRY(SiteIDFromPayload(event.Payload));
  bool repair = daemon::payload::Bool(event.Payload, "repair");
  log::Logf("[SiteConfig] starting configuration for site_id={} repair={}", site_id, repair);
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kSite, site_id);
  Context ctx = Context::Background().WithTimeout(runDeadline_);
  return run(ctx, site_id, repair, event.Timestamp);
}

Status SiteConfigHandler::failSite(const std::string& site_id, const std::string& message,
                                   Error err) {
  // Nothing final is known while PostgreSQL cannot be reached: the event
  // comes again and the run starts over.
  if (IsRetryLater(err)) {
    log::Logf("[SiteConfig] database unreachable, will retry | site_id={} | error={}", site_id,
              Excerpt(err.Message()));
    return Fail(std::move(err));
  }
  log::Logf("[SiteConfig] FAILED | site_id={} | error={}", site_id, Excerpt(message));
  if (auto st =
          siteRepo_.UpdateConfigStatus(OutcomeContext(), site_id, kConfigStatusFailed, message);
      !st) {
    log::Logf("[SiteConfig] error: could not record status failed | table=sites id={} | error={}",
              site_id, Excerpt(st.error().Message()));
    if (st.error().Is(Code::kUnavailable))
      return Fail(RetryLater(Wrap(st.error(), "record failed status")));
  }
  return Fail(std::move(err));
}

Status SiteConfigHandler::recordApplied(const std::string& site_id, const Site& site,
                                        const nginx::NginxRuntime& rt, const VhostJob& job) {
  // The managed-site row and the hash come first and "applied" last: a run
  // that finds "applied" with its own hash knows the rest is recorded.
  const Context ctx = OutcomeContext();
  std::optional<Error> unreachable;
  auto note = [&](const Status& st, std::string_view row) {
    if (st) return;
    log::Logf("[SiteConfig] error: could not record {} | site_id={} | error={}", row, site_id,
              Excerpt(st.error().Message()));
    if (!unreachable && st.error().Is(Code::kUnavailable)) unreachable = st.error();
  };
  std::string hash = Site::ComputeConfigHash(job.content);
  note(ManagedSiteRepository(db_).RecordDeployed(ctx, rt.ID, site_id, site.Domain, job.vhost_path,
                                                 site.SSLEnabled),
       "nginx_managed_sites row (domain " + Excerpt(site.Domain) + ")");
  if (!unreachable) note(siteRepo_.UpdateConfigHash(ctx, site_id, hash), "config_hash in sites");
  if (!unreachable)
    note(siteRepo_.UpdateConfigStatus(ctx, site_id, kConfigStatusApplied, std::nullopt),
         "status applied in sites");
  if (unreachable) return Fail(RetryLater(Wrap(*unreachable, "record applied configuration")));
  log::Logf("[SiteConfig] site {} configured successfully | domain={} | hash={}", site_id,
            Excerpt(site.Domain), hash.substr(0, 16));
  return Ok();
}

namespace {

// Whether the configuration this event asks for is already in place: the
// row was "applied" after the event was issued, with the hash of what this
// run renders, and the vhost file holds exactly those bytes. That is a
// redelivered event (or one overtaken by a later run): nothing is left to
// do. An event without a timestamp is always carried out.
bool AlreadyApplied(const Site& stored, std::optional<std::chrono::system_clock::time_point> issued,
                    const std::string& vhost_path, const std::string& text) {
  if (!issued || !stored.LastAppliedAt || *issued > *stored.LastAppliedAt) return false;
  if (stored.ConfigStatus != kConfigStatusApplied || !stored.ConfigHash ||
      *stored.ConfigHash != Site::ComputeConfigHash(text))
    return false;
  auto on_disk = ReadFile(vhost_path);
  return on_disk && *on_disk == text;
}

// A database error as this handler returns it: PostgreSQL out of reach
// (the pool's kUnavailable) means "deliver again", never a final failure.
Error DbError(const Error& err) { return err.Is(Code::kUnavailable) ? RetryLater(err) : err; }

}  // namespace

Status SiteConfigHandler::run(const Context& ctx, const std::string& site_id, bool repair,
                              std::optional<std::chrono::system_clock::time_point> issued) {
  // The site is read first, so an event for an unknown or soft-deleted site
  // writes nothing.
  auto loaded = siteRepo_.GetSiteByID(ctx, site_id);
  if (!loaded) {
    Error err = DbError(loaded.error());
    return failSite(site_id, err.Message(), Wrap(err, "get site"));
  }
  if (!*loaded) return Fail(Error("get site: site not found", Code::kNotFound));
  const Site& stored = **loaded;

  log::Logf("[SiteConfig] site loaded | domain={} | stack={} | docroot={}", Excerpt(stored.Domain),
            Excerpt(stored.Stack), Excerpt(stored.Docroot));
  // nginx matches names without regard to case: from here on every use of
  // a name (file names, the vhost, comparisons) is lower-case.
  Site site = stored;
  site.Domain = LowerHostName(site.Domain);
  for (auto& alias : site.Aliases) alias = LowerHostName(alias);
  for (Status st :
       {CheckPathElement(site.Domain), CheckHostName(site.Domain),
        CheckConfigPath("docroot", site.Docroot), CheckConfigPath("log_dir", site.LogDir)}) {
    if (!st) return failSite(site_id, st.error().Message(), st.error());
  }
  if (site.SSLEnabled) {
    for (auto [field, value] : {std::pair{"ssl_cert_path", &site.SSLCertPath},
                                std::pair{"ssl_key_path", &site.SSLKeyPath}}) {
      if (!*value || (*value)->empty()) continue;
      if (auto st = CheckConfigPath(field, **value); !st)
        return failSite(site_id, st.error().Message(), st.error());
    }
  }

  std::optional<SiteOwner> owner;
  if (site.OwnerID) {
    auto name = QueryText(ctx, db_,
                          "SELECT username FROM user_account WHERE id = $1 AND deleted_at IS NULL",
                          {db::Text(*site.OwnerID)});
    if (!name) {
      Error err = DbError(name.error());
      return failSite(site_id, "lookup owner username: " + err.Message(),
                      Wrap(err, "lookup owner"));
    }
    auto account = [&]() -> Result<fs::Account> {
      TRY(CheckUserName(*name));
      return fs::LookupAccount(*name);
    }();
    if (!account)
      return failSite(site_id, "lookup owner username: " + account.error().Message(),
                      Wrap(account.error(), "lookup owner"));
    owner = SiteOwner{*name, *account};
  }
  log::Logf("[SiteConfig] owner={}", Excerpt(owner ? owner->name : ""));
  std::string home = owner ? UsableHome(owner->account) : "";

  // Where the site may live, and which names it may serve, is settled
  // before anything on the host changes.
  for (Status st : {fs::CheckSitePath("docroot", site.Docroot, home, siteRoots_),
                    fs::CheckSitePath("log_dir", site.LogDir, home, siteRoots_)}) {
    if (!st) return failSite(site_id, st.error().Message(), st.error());
  }
  auto others = siteRepo_.GetOtherLiveSites(ctx, site_id);
  if (!others) {
    Error err = DbError(others.error());
    return failSite(site_id, "list live sites: " + err.Message(), Wrap(err, "list live sites"));
  }
  if (auto st = CheckNamesFree(stored, *others); !st)
    return failSite(site_id, st.error().Message(), st.error());

  auto rt_or = nxRepo_.GetLocalRuntime(ctx);
  if (!rt_or && rt_or.error().Is(Code::kUnavailable))
    return failSite(site_id, "", Wrap(DbError(rt_or.error()), "nginx runtime check"));
  if (!rt_or || !*rt_or || !(*rt_or)->IsInstalled)
    return failSite(site_id, "nginx runtime not installed or not detected",
                    Error("nginx runtime check failed", Code::kFailedPrecondition));
  const nginx::NginxRuntime& rt = **rt_or;
  log::Logf("[SiteConfig] nginx runtime found | binary={} | sites_path={}",
            Excerpt(rt.NginxBinaryPath), Excerpt(rt.ManagedSitesPath));

  // The vhost is rendered before anything on the host changes, so a
  // redelivered event whose configuration is already in place stops here.
  auto tpl = QueryText(ctx, db_,
                       "SELECT template_path FROM templates WHERE slug = 'default-nginx-vhost' AND "
                       "enabled = true LIMIT 1",
                       {});
  if (!tpl) {
    Error err = DbError(tpl.error());
    return failSite(site_id, "lookup vhost template: " + err.Message(),
                    Wrap(err, "lookup template"));
  }
  const std::string& template_path = *tpl;
  log::Logf("[SiteConfig] using template: {}", Excerpt(template_path));

  TemplateData data = BuildRenderData(site, rt);
  auto rendered = RenderTemplateWithRecovery(ctx, template_path, data);
  if (!rendered)
    return failSite(site_id, "render template: " + rendered.error().Message(),
                    Wrap(rendered.error(), "render template"));
  std::string text =
      ensureAcmeChallengeLocation(std::move(*rendered), std::get<std::string>(data["AcmeWebroot"]));
  // nginx's master opens what the vhost names as root, at this run's reload
  // and at every later one of any flow: nothing of it may lie where an
  // account can plant a link.
  std::vector<std::string> account_trees = siteRoots_;
  for (const std::string& tree : {home, site.Docroot, site.LogDir})
    if (!tree.empty()) account_trees.push_back(tree);
  if (auto st = CheckRootOpens(text, account_trees); !st)
    return failSite(site_id, st.error().Message(), st.error());

  std::string sites_dir = ManagedSitesDir(rt);
  VhostJob job;
  job.vhost_path = JoinPath(sites_dir, site.Domain + ".conf");
  job.content = text;
  // A repair request always runs the whole flow: it is how the panel asks
  // to put back what someone removed on the host.
  if (!repair && AlreadyApplied(stored, issued, job.vhost_path, text)) {
    log::Logf("[SiteConfig] already done: configuration applied | site_id={} | hash={}", site_id,
              stored.ConfigHash->substr(0, 16));
    return Ok();
  }

  if (auto st = siteRepo_.UpdateConfigStatus(OutcomeContext(), site_id, kConfigStatusGenerating,
                                             std::nullopt);
      !st) {
    log::Logf(
        "[SiteConfig] error: could not record status generating | table=sites id={} | error={}",
        site_id, Excerpt(st.error().Message()));
    return Fail(Wrap(DbError(st.error()), "update status to generating"));
  }

  if (auto st = provisionDirectories(site, owner, *others); !st)
    return failSite(site_id, "provision directories: " + st.error().Message(),
                    Wrap(st.error(), "provision dirs"));

  if (auto st = fs::MkdirAll(sites_dir, kDirMode); !st)
    return failSite(site_id, "create managed sites dir: " + st.error().Message(),
                    Wrap(st.error(), "mkdir sites-enabled"));

  Status outcome;
  job.record = [&](const VhostJob& j) {
    outcome =
        j.ok ? recordApplied(site_id, site, rt, j) : failSite(site_id, j.config_error, *j.error);
  };
  ApplyVhost(rt, runner_, job);
  return outcome;
}

Status SiteConfigHandler::provisionDirectories(const Site& site,
                                               const std::optional<SiteOwner>& owner,
                                               const std::vector<Site>& others) {
  std::optional<fs::Owner> ids;
  if (owner) ids = owner->account.ids;
  SiteDir docroot = TRY(MakeSiteDir(site.Docroot, ids));
  log::Logf("[SiteConfig] created directory: {}", Excerpt(site.Docroot));
  SiteDir log_dir = TRY(MakeSiteDir(site.LogDir, ids));
  log::Logf("[SiteConfig] created directory: {}", Excerpt(site.LogDir));

  // nginx writes the logs as root into a directory only root can change;
  // log_dir shows them through links, made as the account in its tree.
  TRY(ProvisionNginxLogs(site.Domain, ids ? ids->gid : 0));
  {
    std::optional<fs::ScopedFsCreds> creds;
    if (ids && log_dir.account_tree) creds.emplace(*ids);
    for (std::string_view name : kLogNames) {
      std::string shown = JoinPath(site.LogDir, name);
      TRY(LinkLogBeneath(log_dir.fd.get(), std::string(name), SiteLogPath(site.Domain, name),
                         shown));
      log::Logf("[SiteConfig] ensured log file: {}", Excerpt(shown));
    }
  }
  {
    std::optional<fs::ScopedFsCreds> creds;
    if (ids && docroot.account_tree) creds.emplace(*ids);
    PlaceStartPage(docroot.fd.get(), site);
  }
  if (owner) handOver(site, *owner, others);
  return Ok();
}

void SiteConfigHandler::handOver(const Site& site, const SiteOwner& owner,
                                 const std::vector<Site>& others) {
  std::vector<std::string> targets;
  for (const std::string& dir : {site.Docroot, site.LogDir}) {
    std::string target = OwnershipTarget(dir);
    if (target.empty() || target == "." || target == "/") continue;
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(target);
  }
  // Either every directory is the account's to have, or none is handed over.
  for (const std::string& target : targets) {
    if (auto why = OwnershipRefusal(target, site, UsableHome(owner.account), siteRoots_, others)) {
      log::Logf("[SiteConfig] warning: chown failed: {} | output: ", Excerpt(*why));
      return;
    }
  }
  for (const std::string& target : targets) {
    log::Logf("[SiteConfig] handing {} to {}", Excerpt(target), Excerpt(owner.name));
    if (auto st = ChownSiteTree(target, owner.account.ids); !st)
      log::Logf("[SiteConfig] warning: chown failed: {} | output: ", Excerpt(st.error().Message()));
  }
}

}  // namespace tarnhold::sites
