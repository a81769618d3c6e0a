/*
 * Chooses where a site's ACME challenge files go and gives each run a private webroot leading
 * there. AcmeWebrootFor derives the directories; PinnedWebroot::Prepare opens the challenge
 * directory, then builds a run directory whose acme-challenge link names that open descriptor
 * through /proc. The link works only while this process keeps the descriptor open, so the
 * PinnedWebroot must outlive the run that uses it. Its destructor removes the run directory.
 */
#include "certs/acme_webroot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/path.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "db/params.h"

namespace tarnhold::certs {

namespace {

constexpr mode_t kChallengeDirMode = 0755;
constexpr mode_t kPrivateDirMode = 0700;
constexpr char kWellKnown[] = ".well-known";
constexpr char kChallenge[] = "acme-challenge";

std::string ChallengeBelow(std::string_view dir) {
  return JoinPath(JoinPath(dir, kWellKnown), kChallenge);
}

// Creates the challenge directory beneath its anchor and returns it opened.
// Inside an account's tree it is created as the account, so even a missed
// check reaches only what the account itself could.
Result<UniqueFd> MakeChallengeDir(const std::string& path, const std::optional<fs::Owner>& owner) {
  fs::Anchored at = TRY(fs::Anchor(path));
  std::optional<fs::ScopedFsCreds> creds;
  if (at.account_tree && owner) creds.emplace(*owner);
  if (at.rest.empty()) return fs::OpenDirBeneath(at.anchor.get(), ".", fs::Links::kBeneath, path);
  return fs::MkdirAllBeneath(at.anchor.get(), at.rest, kChallengeDirMode, fs::Links::kBeneath,
                             path);
}

// Removes what runs of an earlier agent process left (it died before
// removing its own directory). This process's runs are named "<pid>-...".
void RemoveStaleRuns(int root_fd, const std::string& root) {
  // closedir also closes the descriptor under its stream, so the stream gets a duplicate and
  // root_fd stays open for RemoveTree.
  int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // The hyphen keeps pid 12 from claiming the runs of pid 123.
  const std::string mine = fmt::format("{}-", ::getpid());
  // Names are collected first so that the removals do not change the directory while readdir walks
  // it.
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && !name.starts_with(mine)) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) (void)fs::RemoveTree(root_fd, name, JoinPath(root, name));
}

}  // namespace

AcmeWebroot AcmeWebrootFor(const sites::Site& site, const std::string& primary_domain) {
  // Without a docroot, example.com gets /var/www/_acme/example.com and the challenge directory
  // below it; with one, both members name the challenge directory under the docroot.
  if (site.Docroot.empty()) {
    std::string w = JoinPath(paths::kAcmeFallbackWebrootDir, primary_domain);
    return {w, ChallengeBelow(w)};
  }
  std::string dir = ChallengeBelow(site.Docroot);
  return {dir, dir};
}

Result<std::optional<fs::Account>> SiteOwnerAccount(const Context& ctx, db::Querier& db,
                                                    const sites::Site& site) {
  // A site without an owner yields an empty optional, while an owner id with no live account row
  // is an error, so callers can tell the two apart.
  if (!site.OwnerID || site.OwnerID->empty()) return std::optional<fs::Account>();
  auto rows =
      db.Query(ctx, "SELECT username FROM user_account WHERE id = $1 AND deleted_at IS NULL",
               {db::Text(*site.OwnerID)});
  if (!rows) return Fail(Wrap(rows.error(), "lookup owner username"));
  if (rows->empty() || rows->IsNull(0, 0) || rows->Get(0, 0).empty())
    return Fail(Error("lookup owner username: the site's owner has no account", Code::kNotFound));
  return std::optional<fs::Account>(TRY(fs::LookupAccount(std::string(rows->Get(0, 0)))));
}

Status CheckSiteDocroot(const sites::Site& site, const std::optional<fs::Account>& owner,
                        const std::vector<std::string>& site_roots) {
  if (site.Docroot.empty()) return Ok();
  return fs::CheckSitePath("docroot", site.Docroot, owner ? owner->home : "", site_roots);
}

Result<std::unique_ptr<PinnedWebroot>> PinnedWebroot::Prepare(
    const AcmeWebroot& where, const std::optional<fs::Owner>& owner) {
  std::unique_ptr<PinnedWebroot> w(new PinnedWebroot());
  w->challenge_ = TRY_CTX(MakeChallengeDir(where.challenge_dir, owner), "mkdir webroot");

  const std::string root(paths::kAcmePinnedWebrootDir);
  // Only the last element is private; the agent's state directory above it
  // keeps its usual mode.
  TRY_CTX(fs::MkdirAll(DirName(root), kChallengeDirMode), "mkdir webroot");
  TRY_CTX(fs::MkdirAll(root, kPrivateDirMode), "mkdir webroot");
  w->root_ = TRY_CTX(fs::OpenNoLinks(root, O_RDONLY | O_DIRECTORY), "mkdir webroot");
  // Set through the open descriptor, so the mode lands on the very directory the later steps use.
  TRY_CTX(fs::Chmod(w->root_.get(), kPrivateDirMode, root), "mkdir webroot");
  RemoveStaleRuns(w->root_.get(), root);
  // name_ is set before the run directory is created: on a later failure, w's destructor removes
  // whatever part of it exists.
  w->name_ = fmt::format("{}-{}", ::getpid(), NewUUID());
  w->path_ = JoinPath(root, w->name_);
  UniqueFd well_known =
      TRY_CTX(fs::MkdirAllBeneath(w->root_.get(), JoinPath(w->name_, kWellKnown), kPrivateDirMode,
                                  fs::Links::kNone, JoinPath(w->path_, kWellKnown)),
              "mkdir webroot");
  // The pid is spelled out because /proc/self would mean lego's own process when lego follows the
  // link.
  std::string target = fmt::format("/proc/{}/fd/{}", ::getpid(), w->challenge_.get());
  if (::symlinkat(target.c_str(), well_known.get(), kChallenge) != 0) {
    return Fail(
        Wrap(Error::FromErrno("symlink " + ChallengeBelow(w->path_), errno), "mkdir webroot"));
  }
  return w;
}

PinnedWebroot::~PinnedWebroot() {
  // The body runs before the members are destroyed, so root_ is still open here. An empty name_
  // means Prepare stopped before naming a run, and there is nothing to remove.
  if (root_.valid() && !name_.empty()) (void)fs::RemoveTree(root_.get(), name_, path_);
}

}  // namespace tarnhold::certs
