/*
 * Checks and edits nginx configuration text and applies the edits to the main configuration file.
 * The root-open check and the search for the end of the http block walk the text with
 * nginx::ForEachStatement, while the ACME block is placed by plain string search.
 * ensureManagedIncludes ties the main-file helpers together: it resolves the path, creates the
 * directories, then writes a fresh base file or the extended text and returns a MainFileChange.
 * RestoreMainFile needs that record to undo the edit, so it must be kept until the new
 * configuration has passed. The start page is built separately, from a template and a site's
 * fields.
 */
#include "sites/nginx_files.h"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/paths.h"
#include "nginx/conf_tokens.h"

namespace tarnhold::sites {

namespace {

constexpr mode_t kDirMode = 0755;
// Used for a main file that did not exist, and on restore when the current mode cannot be read;
// otherwise the file keeps its own mode.
constexpr mode_t kFileMode = 0644;

// The position of the "}" that closes the top-level `http` block; npos
// when there is none.
size_t FindHttpClose(std::string_view t) {
  // Doubles as the "done" flag: the callback cannot stop the scan, so it ignores each statement
  // after the first match.
  size_t found = std::string_view::npos;
  bool in_http = false;
  nginx::ForEachStatement(t, [&](const nginx::ConfStatement& st) {
    if (found != std::string_view::npos) return;
    // A closing brace is matched at the same depth, 0, as its opening statement. The "}" of a
    // server block inside http has a greater depth and is passed over, and in_http keeps the "}"
    // of an earlier top-level block such as events from matching.
    if (st.end == '{' && st.depth == 0 && !in_http && !st.words.empty() && st.words[0] == "http")
      in_http = true;
    else if (st.end == '}' && st.depth == 0 && in_http)
      found = st.pos;
  });
  return found;
}

// Directives whose file arguments nginx's master opens (or creates) as root
// while it reads the configuration, at every test and reload.
bool OpensFilesAsRoot(std::string_view name) {
  // These names must match in full.
  static constexpr std::string_view kNames[] = {
      "include",     "access_log",        "error_log",     "pid",        "lock_file",
      "load_module", "working_directory", "geoip_country", "geoip_city", "geoip_org"};
  // Suffixes cover the same setting across nginx modules: "_certificate" takes both
  // ssl_certificate and proxy_ssl_certificate, and "_temp_path" takes proxy_temp_path and
  // fastcgi_temp_path. A new directive that makes the master open a file belongs in one of the two
  // lists, or CheckRootOpens passes over it.
  static constexpr std::string_view kSuffixes[] = {
      "_certificate",   "_certificate_key", "_trusted_certificate", "_client_certificate",
      "_crl",           "_dhparam",         "_password_file",       "_session_ticket_key",
      "_stapling_file", "_temp_path",       "_cache_path"};
  for (auto n : kNames)
    if (name == n) return true;
  for (auto suffix : kSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

// A relative path that climbs out of nginx's prefix with "..".
bool ClimbsOut(std::string_view path) {
  // Cleaning first leaves ".." only at the front: "conf/../../x" becomes "../x" and climbs out,
  // while "conf/../x" becomes "x" and does not. Comparing with "../" rather than ".." keeps a file
  // named "..x" acceptable.
  std::string clean = CleanPath(path);
  return clean == ".." || clean.starts_with("../");
}

// Escapes in one pass over the input, so the "&" of an entity just written is not escaped again.
// Both quote characters are covered, which makes the result fit for quoted attributes as well as
// text.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// RenderStartPage looks for these placeholders byte for byte, so a key renamed here must be
// renamed in its table too; an unknown one would be shown as it stands.
constexpr std::string_view kStartPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{DOMAIN}} | tarnhold</title>
<style>
  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; flex-direction: column;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
         background: #0f1419; color: #e6e9ed; }
  header { display: flex; justify-content: space-between; align-items: center;
           padding: 20px 32px; border-bottom: 1px solid #232b34; }
  .brand { font-weight: 700; letter-spacing: .04em; }
  .badge { padding: 4px 12px; border-radius: 999px; background: #17331f; color: #6fdc8c;
           font-size: .85rem; }
  main { flex: 1; display: grid; grid-template-columns: 1.4fr 1fr; gap: 32px;
         padding: 48px 32px; max-width: 1100px; width: 100%; margin: 0 auto; }
  h1 { margin: 0 0 12px; font-size: 2.2rem; }
  h1 small { display: block; font-size: 1rem; color: #8a96a3; font-weight: 500; }
  p { color: #b4bdc7; line-height: 1.6; }
  .panel { background: #161d24; border: 1px solid #232b34; border-radius: 12px; padding: 24px; }
  .panel h2 { margin: 0 0 16px; font-size: 1.1rem; }
  dl { margin: 0; display: grid; grid-template-columns: auto 1fr; gap: 8px 16px; }
  dt { color: #8a96a3; }
  dd { margin: 0; word-break: break-all; }
  footer { padding: 20px 32px; border-top: 1px solid #232b34; color: #8a96a3; font-size: .9rem; }
  @media (max-width: 820px) { main { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<header>
  <span class="brand">tarnhold</span>
  <span class="badge">{{STATUS}}</span>
</header>
<main>
  <section>
    <h1><small>Site ready</small>{{DOMAIN}}</h1>
    <p>This page was generated automatically after provisioning. Replace it with your site's own content.</p>
  </section>
  <aside class="panel">
    <h2>Site Details</h2>
    <dl>
      <dt>Domain</dt><dd>{{DOMAIN}}</dd>
      <dt>Stack</dt><dd>{{STACK}}</dd>
      <dt>Document Root</dt><dd>{{DOCROOT}}</dd>
      <dt>Generated</dt><dd>{{GENERATED_AT}}</dd>
    </dl>
  </aside>
</main>
<footer>Managed hosting environment &middot; {{DOMAIN}}</footer>
</body>
</html>
)HTML";

}  // namespace

Status CheckRootOpens(std::string_view text, const std::vector<std::string>& account_trees) {
  std::optional<Error> err;
  nginx::ForEachStatement(text, [&](const nginx::ConfStatement& st) {
    // The size test comes before words[0] is read, since a statement may carry no words. Once an
    // error is set, later statements are skipped.
    if (err || st.words.size() < 2 || !OpensFilesAsRoot(st.words[0])) return;
    // Every argument is tested, not just the first, because the path's position differs between
    // directives. Words that are no path do no harm: the format name in "access_log /var/log/a.log
    // combined" counts as a relative path that stays inside the prefix.
    for (size_t k = 1; k < st.words.size(); ++k) {
      const std::string& arg = st.words[k];
      // Paths with variables are opened by the workers, per request.
      if (arg.find('$') != std::string::npos) continue;
      if (!arg.starts_with('/')) {
        if (ClimbsOut(arg))
          err = Errorf(Code::kPermissionDenied, "unsafe vhost: {} {} climbs out of nginx's prefix",
                       st.words[0], Quote(arg));
        continue;
      }
      // Cleaned before the comparison, so "/var/log/../../home/u/x" is judged as "/home/u/x".
      std::string path = CleanPath(arg);
      for (const auto& tree : account_trees) {
        if (tree.empty() || !fs::IsAtOrBelow(CleanPath(tree), path)) continue;
        err = Errorf(Code::kPermissionDenied,
                     "unsafe vhost: {} {} lies in an account's tree, which nginx opens as root",
                     st.words[0], Quote(arg));
        return;
      }
    }
  });
  if (err) return Fail(std::move(*err));
  return Ok();
}

std::string ensureAcmeChallengeLocation(std::string text, std::string_view webroot) {
  // A mention of the challenge path anywhere in the text counts as present, which also makes a
  // second call leave the text alone.
  if (webroot.empty() || text.find(".well-known/acme-challenge") != std::string::npos) return text;
  // The location and the alias both end in "/", so nginx swaps one prefix for the other: a request
  // for /.well-known/acme-challenge/abc reads <webroot>/abc. The doubled braces are fmt's escape
  // for single ones.
  std::string block = fmt::format(
      "\n    location /.well-known/acme-challenge/ {{\n        alias {}/;\n"
      "        try_files $uri =404;\n    }}\n",
      webroot);
  // A "}" at the start of a line is preferred because it normally closes the outermost block,
  // where an indented one closes a nested block. The block goes in before that newline, so the
  // brace keeps its own line.
  size_t pos = text.rfind("\n}");
  if (pos == std::string::npos) pos = text.rfind('}');
  if (pos == std::string::npos) return text + block;
  text.insert(pos, block);
  return text;
}

std::string resolveNginxConfigFile(std::string_view config_path) {
  if (config_path.empty()) return paths::kTarnholdNginxConfigFile;
  // Decided by the spelling alone, without looking at the disk: "/etc/nginx/main.conf" is taken as
  // the file, "/etc/nginx" gives "/etc/nginx/nginx.conf".
  if (config_path.ends_with(".conf")) return std::string(config_path);
  return JoinPath(config_path, "nginx.conf");
}

std::string ManagedSitesDir(const nginx::NginxRuntime& rt) {
  return rt.ManagedSitesPath.empty() ? std::string(paths::kNginxManagedSitesDir)
                                     : rt.ManagedSitesPath;
}

std::string ManagedIncludesDir(const nginx::NginxRuntime& rt) {
  return rt.ManagedIncludePath.empty() ? std::string(paths::kNginxManagedIncludeDir)
                                       : rt.ManagedIncludePath;
}

std::optional<std::string> AddManagedIncludes(std::string_view text, std::string_view includes_dir,
                                              std::string_view sites_dir) {
  std::vector<std::string> selected;
  for (auto dir : {includes_dir, sites_dir}) {
    // BaseConfiguration writes its include lines in this same form, so a file it produced is found
    // complete. Change the two together, or the lines would be added a second time.
    std::string line = fmt::format("include {}/*.conf;", dir);
    if (text.find(line) == std::string_view::npos) selected.push_back("    " + line);
  }
  if (selected.empty()) return std::nullopt;
  std::string block = "\n" + fmt::format("{}", fmt::join(selected, "\n")) + "\n";
  std::string out(text);
  // The position is found in `text` but used on `out`; that holds because `out` is still an exact
  // copy.
  size_t pos = FindHttpClose(text);
  if (pos == std::string_view::npos) pos = text.rfind('}');
  if (pos != std::string_view::npos) {
    out.insert(pos, block);
  } else {
    // The leading newline of the block is dropped here, as the line that opens http already ends
    // with one.
    out += "\nhttp {\n" + block.substr(1) + "}\n";
  }
  return out;
}

std::string BaseConfiguration(std::string_view includes_dir, std::string_view sites_dir) {
  // The six single "{}" are filled in the order of the arguments below. In a raw string the "\n"
  // of the return line stays a backslash and an "n", which nginx itself turns into a newline.
  return fmt::format(R"(worker_processes auto;
pid {};

events {{
    worker_connections 1024;
}}

http {{
    include {};
    default_type application/octet-stream;

    access_log {};
    error_log {};

    # Sized for thousands of vhosts and names as long as DNS allows.
    server_names_hash_max_size 65536;
    server_names_hash_bucket_size 512;

    sendfile on;
    keepalive_timeout 65;

    server {{
        listen 80 default_server;
        server_name _;
        return 200 "tarnhold NGINX Working\n";
        add_header Content-Type text/plain;
    }}

    include {}/*.conf;
    include {}/*.conf;
}}
)",
                     paths::kNginxDefaultPidFile, paths::kTarnholdNginxMimeTypes,
                     paths::kTarnholdNginxAccessLog, paths::kTarnholdNginxErrorLog, includes_dir,
                     sites_dir);
}

// The returned record says whether anything was written. `changed` is set only after a write
// succeeded, so a call that finds both lines present reports no change and RestoreMainFile then
// does nothing.
Result<MainFileChange> ensureManagedIncludes(const nginx::NginxRuntime* rt) {
  if (!rt) return Fail(Error("nginx runtime is not available"));
  MainFileChange change;
  change.path = resolveNginxConfigFile(rt->NginxConfigPath);
  TRY_CTX(fs::MkdirAll(DirName(change.path), kDirMode), "create nginx config dir");
  std::string sites = ManagedSitesDir(*rt);
  std::string includes = ManagedIncludesDir(*rt);
  TRY_CTX(fs::MkdirAll(sites, kDirMode), "create managed sites dir");
  TRY_CTX(fs::MkdirAll(includes, kDirMode), "create managed includes dir");
  // An empty value means that the file does not exist; any other stat failure returns here, so an
  // unreadable state never leads to the base configuration being written.
  auto existing = TRY(fs::Stat(change.path));
  if (!existing) {
    // `previous` stays empty on this path, which tells RestoreMainFile to remove the file instead
    // of rewriting it.
    TRY(fs::WriteFileAtomic(change.path, BaseConfiguration(includes, sites), kFileMode));
    change.changed = true;
    return change;
  }
  std::string text = TRY_CTX(ReadFile(change.path), "read nginx config");
  auto updated = AddManagedIncludes(text, includes, sites);
  if (!updated) return change;
  // The mask strips the file type from st_mode and keeps the permission bits, so the rewritten
  // file has the mode it had before.
  TRY(fs::WriteFileAtomic(change.path, *updated, existing->st_mode & 07777));
  change.changed = true;
  // Moving is fine only now: `updated` owns its own string and nothing reads `text` afterwards.
  change.previous = std::move(text);
  return change;
}

// Best effort: it returns nothing, and a failed unlink or write is not reported. Directories
// created by ensureManagedIncludes stay.
void RestoreMainFile(const MainFileChange& change) {
  if (!change.changed) return;
  if (!change.previous) {
    ::unlink(change.path.c_str());
    return;
  }
  auto st = fs::Stat(change.path);
  mode_t mode = st && *st ? (*st)->st_mode & 07777 : kFileMode;
  (void)fs::WriteFileAtomic(change.path, *change.previous, mode);
}

std::string RenderStartPage(const Site& site, std::string_view generated_at) {
  std::string stack = site.Stack.empty() ? "STATIC" : site.Stack;
  // The cast matters because toupper is undefined for negative values, which a plain char can hold
  // for bytes above 0x7f.
  for (char& c : stack) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string_view, std::string> values[] = {
      {"{{DOMAIN}}", HTMLEscape(site.Domain)},
      {"{{STACK}}", HTMLEscape(stack)},
      {"{{DOCROOT}}", HTMLEscape(site.Docroot)},
      {"{{STATUS}}", HTMLEscape(site.SSLEnabled ? "HTTPS enabled" : "HTTP active")},
      {"{{GENERATED_AT}}", HTMLEscape(generated_at)},
  };
  // One pass: a value that itself reads like a placeholder stays as it is.
  std::string out;
  std::string_view rest = kStartPage;
  // At each position either a whole placeholder is replaced or one byte is copied, so the loop
  // always advances. Values go straight to `out` and are not scanned again.
  while (!rest.empty()) {
    bool hit = false;
    for (const auto& [key, value] : values) {
      if (rest.starts_with(key)) {
        out += value;
        rest.remove_prefix(key.size());
        hit = true;
        break;
      }
    }
    if (!hit) {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string StartPageTime() {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so concurrent callers share no buffer as they would with
  // localtime.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d %b %Y %H:%M %Z", &tm);
  return buf;
}

}  // namespace tarnhold::sites
