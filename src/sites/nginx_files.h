// The text work of a site's nginx configuration: the ACME challenge block a
// custom template may lack, the check that a vhost makes nginx's root master
// open nothing in an account's tree, the main nginx file (found from the
// runtime record, extended with the managed include lines or written from
// the base configuration), and the default start page of a new site.
//
// Thread safety: the text functions are pure. ensureManagedIncludes edits a
// shared file: callers hold the nginx change lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nginx/runtime.h"
#include "sites/site.h"

namespace tarnhold::sites {

// nginx's master runs as root and opens the files its configuration names
// (logs, includes, certificates and keys, temp and cache directories) at
// every test and reload, whichever flow triggers it. Fails when a directive
// of `text` names such a path at or below one of `account_trees`, or a
// relative one that climbs out of nginx's prefix. Paths with variables are
// opened by the workers and are not checked.
Status CheckRootOpens(std::string_view text, const std::vector<std::string>& account_trees);

// `text` with a location block for the ACME HTTP-01 challenge, aliased to
// `webroot`, inserted before its last closing brace, unless it has one.
std::string ensureAcmeChallengeLocation(std::string text, std::string_view webroot);

// The main nginx file of a configuration path: the default file for an
// empty path, the path itself when it names a .conf file, else its
// nginx.conf.
std::string resolveNginxConfigFile(std::string_view config_path);
// The managed sites and includes directories of a record, with defaults.
std::string ManagedSitesDir(const nginx::NginxRuntime& rt);
std::string ManagedIncludesDir(const nginx::NginxRuntime& rt);

// The main file's text with the two include lines (includes, then sites)
// added where missing: before the brace that closes the `http` block (a
// scan that skips comments and quoted strings), else before the last "}",
// else in a new http block. nullopt when nothing is missing.
std::optional<std::string> AddManagedIncludes(std::string_view text, std::string_view includes_dir,
                                              std::string_view sites_dir);
// The configuration written when the main file does not exist.
std::string BaseConfiguration(std::string_view includes_dir, std::string_view sites_dir);

// What ensureManagedIncludes changed, so a failed test can put it back.
struct MainFileChange {
  std::string path;
  bool changed = false;
  std::optional<std::string> previous;  // nullopt: the file did not exist
};
// Makes the main nginx file include the managed directories (creating the
// directories, and the file from the base configuration when missing).
Result<MainFileChange> ensureManagedIncludes(const nginx::NginxRuntime* rt);
// Puts the main file back as it was before `change`.
void RestoreMainFile(const MainFileChange& change);

// The default start page with its five placeholders filled in (each value
// HTML-escaped, all replaced in one pass).
std::string RenderStartPage(const Site& site, std::string_view generated_at);
// "15 Dec 2026 15:47 UTC": the local time for the start page.
std::string StartPageTime();

}  // namespace tarnhold::sites
