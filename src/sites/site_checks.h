// Checks on what a site row carries before any of it reaches the host: the
// domain must be a host name and the paths plain absolute paths, because
// both are written verbatim into nginx configuration; the account name must
// be a plain account name. And the two choices of which directory belongs
// to a site: what its account is handed and what removal moves.
//
// Thread safety: pure functions (the home-directory check reads the user
// database through the reentrant getpwent_r family under a lock).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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

// Whether `path` is the home directory of an account, or a parent of one.
bool IsHomeOrParentOfHome(std::string_view path);
// Whether `path` is the home directory of an account.
bool IsHomeDirectory(std::string_view path);

// The directory a site's account is handed for `dir` (its docroot or log
// directory): the parent when it has at least three path elements and is
// not a home directory, else `dir` itself.
std::string OwnershipTarget(std::string_view dir);

// The tree site removal moves for a docroot: the parent of a "public_html"
// docroot under OwnershipTarget's rule, else the docroot. Refused with
// "refusing to quarantine unsafe site path: %q" when the result is empty,
// ".", "/", a top-level directory, a home directory or a parent of one.
Result<std::string> QuarantineTarget(std::string_view docroot);

}  // namespace tarnhold::sites
