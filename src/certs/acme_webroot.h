// The HTTP-01 webroot of one lego run, made safe against the site owner.
//
// The challenge directory lies in a tree the site's account controls
// (docroot/.well-known/acme-challenge), and lego, running as root, writes
// the token file into it by path. So:
//   - the site's docroot must lie where a site may live (below the owner's
//     home or a site root) before anything is touched;
//   - the challenge directory is created beneath its anchor with the
//     file-system layer, as the owner account when the anchor is the
//     account's tree, and a link that leads out fails the run;
//   - lego never gets that path. It gets a private root-only directory
//     whose ".well-known" holds "acme-challenge" as a link to
//     /proc/<agent pid>/fd/<n>, the agent's descriptor of the directory it
//     just opened. The kernel resolves that link to the opened directory
//     itself, so no link the account swaps in later can redirect lego.
// The private directory is removed when the PinnedWebroot goes away; the
// descriptor stays open until then. Directories that an earlier agent
// process left behind (it died mid-run) are removed by the next Prepare.
//
// Thread safety: a PinnedWebroot belongs to one run. Prepare switches the
// calling thread's file-system credentials while it creates directories.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "db/pool.h"
#include "sites/site.h"

namespace tarnhold::certs {

// Where a site's ACME challenges are answered from. `display` is the
// webroot as the task reports it; `challenge_dir` the directory lego's token
// files land in (display/.well-known/acme-challenge for the fallback of a
// site without a docroot, the same directory otherwise).
struct AcmeWebroot {
  std::string display;
  std::string challenge_dir;
};
AcmeWebroot AcmeWebrootFor(const sites::Site& site, const std::string& primary_domain);

// The Linux account of the site's owner (user_account.username looked up in
// the user database); nullopt for a site without an owner.
Result<std::optional<fs::Account>> SiteOwnerAccount(const Context& ctx, db::Querier& db,
                                                    const sites::Site& site);

// The docroot check: a site with a docroot must keep it below the owner's
// home or one of the site roots.
Status CheckSiteDocroot(const sites::Site& site, const std::optional<fs::Account>& owner,
                        const std::vector<std::string>& site_roots);

class PinnedWebroot {
 public:
  // Creates where.challenge_dir (0755, with parents) and the private
  // directory. Errors read "mkdir webroot: ...".
  static Result<std::unique_ptr<PinnedWebroot>> Prepare(const AcmeWebroot& where,
                                                        const std::optional<fs::Owner>& owner);
  ~PinnedWebroot();
  PinnedWebroot(const PinnedWebroot&) = delete;
  PinnedWebroot& operator=(const PinnedWebroot&) = delete;

  // The directory to give lego as --http.webroot.
  const std::string& LegoWebroot() const { return path_; }

 private:
  PinnedWebroot() = default;

  UniqueFd challenge_;  // the site's challenge directory, opened
  UniqueFd root_;       // kAcmePinnedWebrootDir
  std::string name_;    // this run's directory beneath root_
  std::string path_;
};

}  // namespace tarnhold::certs
