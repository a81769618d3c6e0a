// Checks on what a site row carries before any of it reaches the host: the
// domain must be a host name and the paths plain absolute paths, because
// both are written verbatim into nginx configuration; the account name must
// be a plain account name; no two live sites may serve one name, whatever
// its case. And the choices of which directory belongs to a site: what its
// account is handed (and whether it may be) and what removal moves.
//
// Thread safety: pure functions (the home-directory check reads the user
// database through the reentrant getpwent_r family under a lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sites/site.h"

namespace tarnhold::sites {

// Labels of 1-63 letters, digits, "-" or "_", dot-separated, an optional
// leading "*.", at most 253 characters. The error names the value.
Status CheckHostName(std::string_view domain);
// An absolute, clean path without whitespace, control characters or any of
// ;{}#$"'\ . `field` names the value in the error ("docroot").
Status CheckConfigPath(std::string_view field, std::string_view path);
// A Linux account name: a lower-case letter or "_" first, then lower-case
// letters, digits, "_" or "-", at most 32 characters.
Status CheckUserName(std::string_view name);

// A host name in lower case (ASCII letters only: host names are ASCII).
// nginx matches server names without regard to case, so every use of a
// domain or alias (file names, the vhost, comparisons) takes this form.
std::string LowerHostName(std::string_view name);

// Fails when the domain or an alias of `site` equals, ignoring case, a name
// (domain or alias) of a site in `others` that holds it first: one that has
// been applied at least once, or was created earlier. So a newcomer never
// takes over a served name, and of two rows that were never applied the
// older keeps it. "domain EXAMPLE.test is already served by another site".
Status CheckNamesFree(const Site& site, const std::vector<Site>& others);

// Whether `path` is the home directory of an account, or a parent of one.
bool IsHomeOrParentOfHome(std::string_view path);
// Whether `path` is the home directory of an account.
bool IsHomeDirectory(std::string_view path);

// The directory a site's account is handed for `dir` (its docroot or log
// directory): the parent when it has at least three path elements and is
// not a home directory, else `dir` itself.
std::string OwnershipTarget(std::string_view dir);

// Why `target` (an OwnershipTarget) may not be handed to `site`'s account,
// nullopt when it may: it must lie strictly below one of `roots` or at or
// below the owner's `home`, and it must neither hold nor lie inside the
// docroot or log_dir of a site in `others` owned by a different account.
std::optional<std::string> OwnershipRefusal(std::string_view target, const Site& site,
                                            std::string_view home,
                                            const std::vector<std::string>& roots,
                                            const std::vector<Site>& others);

// The tree site removal moves for a docroot: the parent of a "public_html"
// docroot under OwnershipTarget's rule, else the docroot. Refused with
// "refusing to quarantine unsafe site path: %q" when the result is empty,
// ".", "/", a top-level directory, a home directory or a parent of one.
Result<std::string> QuarantineTarget(std::string_view docroot);

}  // namespace tarnhold::sites
