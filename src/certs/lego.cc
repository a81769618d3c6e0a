/*
 * Builds lego's command lines and environment, and moves files between lego's data directory, the
 * account store and the caller. SeedAccount belongs before a lego run, SaveAccount and
 * ReadIssuedFiles after it, all on the same data directory. The argument builders need the
 * dialect, which DetectLegoDialect learns by running lego's help and keeps for the whole process.
 * Apart from that cache, nothing is remembered between calls.
 */
#include "certs/lego.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "certs/pem.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tarnhold::certs {

namespace stdfs = std::filesystem;

namespace {

// The result is a view into `s` and lives no longer than its text; all-space input gives an empty
// view.
std::string_view TrimWs(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Plain ranges, because isalnum would answer by the current locale.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Each name gets its own --domains flag, in the order of the request.
void AppendCommon(std::vector<std::string>& args, const LegoRequest& req) {
  args.insert(args.end(), {"--email", req.email, "--accept-tos", "--http"});
  for (const auto& d : req.domains) args.insert(args.end(), {"--domains", d});
  args.insert(args.end(), {"--http.webroot", req.webroot, "--path", req.path});
}

// Copies the account directory `from` to `to` with the file-system layer:
// no link in either path is followed, modes are kept, and what an earlier
// run left half-copied at `to` is replaced whole.
Status CopyAccountDir(const stdfs::path& from, const stdfs::path& to) {
  const std::string to_parent = to.parent_path().string();
  TRY(fs::MkdirAll(to_parent, 0700));
  // The source parent is opened before anything is removed at the target, so a missing source
  // parent leaves the old copy in place. The target's parent had to be created first for the
  // second open to succeed.
  UniqueFd src = TRY(fs::OpenNoLinks(from.parent_path().string(), O_RDONLY | O_DIRECTORY));
  UniqueFd dst = TRY(fs::OpenNoLinks(to_parent, O_RDONLY | O_DIRECTORY));
  const std::string name = to.filename().string();
  TRY(fs::RemoveTree(dst.get(), name, to.string()));
  TRY(fs::CopyTree(src.get(), from.filename().string(), dst.get(), name, to.string()));
  return Ok();
}

// Every accounts/<CA host>/<email> directory below `root` that holds an
// account.json, with the lego key of the account beside it.
std::vector<stdfs::path> AccountDirs(const stdfs::path& root, const std::string& email) {
  std::vector<stdfs::path> out;
  // An error while opening or advancing ends the scan with what was found so far, so a missing
  // accounts directory yields an empty list. The `ec` that exists() sets in the body does not end
  // the loop, as increment() overwrites it before the condition is tested.
  std::error_code ec;
  for (stdfs::directory_iterator it(root / "accounts", ec), end; !ec && it != end;
       it.increment(ec)) {
    stdfs::path dir = it->path() / email;
    if (stdfs::exists(dir / "account.json", ec)) out.push_back(dir);
  }
  return out;
}

}  // namespace

std::vector<std::string> ReadDomains(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& v : value)
      if (v.is_string() && !v.get_ref<const std::string&>().empty())
        out.push_back(v.get<std::string>());
  } else if (value.is_string()) {
    // The view borrows the string inside `value`, so the pieces are cut without copying the whole.
    // " a.com, ,b.com" gives "a.com" and "b.com". With no comma left, substr(0, npos) takes the
    // remainder and the loop ends after it.
    std::string_view s = value.get_ref<const std::string&>();
    while (true) {
      size_t comma = s.find(',');
      std::string_view piece = TrimWs(s.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The checks build on each other: the length limit comes before any refusal that quotes the
// address, and the local part is known to be non-empty before front() and back() are used.
Status CheckEmail(std::string_view email) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid email {}: {}", Quote(email), why));
  };
  constexpr size_t kMaxAddress = 254, kMaxLocal = 64, kMaxLabel = 63;
  if (email.empty()) return refuse("empty");
  // Too long to quote: an error text lands in a row and a log line.
  if (email.size() > kMaxAddress)
    return Fail(Errorf(Code::kInvalidArgument, "invalid email ({} bytes): too long", email.size()));
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos)
    return refuse("not one local part and one domain");
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.empty() || local.size() > kMaxLocal) return refuse("bad local part length");
  // A leading "-" could be read as an option once the address is an argument.
  if (local.front() == '-' || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return refuse("local part starts or ends badly or holds \"..\"");
  // The list has no "/", so the address stays a single path element when it names a directory.
  for (char c : local) {
    if (!IsAsciiAlnum(c) && std::string_view("._%+-").find(c) == std::string_view::npos)
      return refuse("local part holds a character outside letters, digits and \"._%+-\"");
  }
  size_t labels = 0;
  // `start <= domain.size()` lets a trailing dot be seen: "a.com." has size 6, and the third round
  // starts at 6 with an empty label, which is refused. For "a.com" the last label ends at 5, start
  // becomes 6 and the loop stops with labels at 2. An empty domain fails in the first round.
  for (size_t start = 0; start <= domain.size(); ++labels) {
    size_t dot = std::min(domain.find('.', start), domain.size());
    std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
      return refuse("bad domain label");
    for (char c : label)
      if (!IsAsciiAlnum(c) && c != '-')
        return refuse("domain holds a character outside letters, digits, \"-\" and \".\"");
    start = dot + 1;
  }
  if (labels < 2) return refuse("domain has a single label");
  return Ok();
}

std::optional<LegoDialect> ProbeLegoDialect(const Context& ctx, Executor& exec,
                                            const std::string& program) {
  // Both output streams are merged so the help is found whichever one it is printed to.
  ProcessOptions opts;
  opts.argv = {program, "--help"};
  opts.merge_output = true;
  opts.max_output = 1 << 20;
  auto res = exec.Run(ctx, opts);
  if (!res || !res->Success()) return std::nullopt;
  // 4.x prints its global options, --domains among them, under
  // "GLOBAL OPTIONS"; later releases list them per command.
  const std::string& out = res->out;
  // --domains counts only after the heading, since a per-command listing may also name it. Help
  // without the heading means options after the command.
  size_t global = out.find("GLOBAL OPTIONS");
  if (global != std::string::npos && out.find("--domains", global) != std::string::npos)
    return LegoDialect::kGlobalOptions;
  return LegoDialect::kCommandOptions;
}

LegoDialect LegoDialectCache::Get(const Context& ctx, Executor& exec) {
  // The lock is held while lego runs, so callers arriving together wait for one answer. The
  // fallback returned after a failed probe is not stored in known_, which keeps the next call
  // probing.
  std::lock_guard lock(mu_);
  if (!known_) known_ = ProbeLegoDialect(ctx, exec, "lego");
  return known_.value_or(LegoDialect::kCommandOptions);
}

LegoDialect DetectLegoDialect(const Context& ctx, Executor& exec) {
  static LegoDialectCache cache;
  return cache.Get(ctx, exec);
}

// The result is "run --email E ... --path P" for kCommandOptions and "--email E ... --path P run"
// for kGlobalOptions.
std::vector<std::string> LegoRunArgs(LegoDialect dialect, const LegoRequest& req) {
  std::vector<std::string> args;
  if (dialect == LegoDialect::kCommandOptions) args.push_back("run");
  AppendCommon(args, req);
  if (dialect == LegoDialect::kGlobalOptions) args.push_back("run");
  return args;
}

// --days and --no-random-sleep belong to the renew command, so they follow the word "renew" in
// both dialects. With 30 days, kGlobalOptions gives "--email E ... --path P renew --days 30
// --no-random-sleep".
std::vector<std::string> LegoRenewArgs(LegoDialect dialect, const LegoRequest& req, int days) {
  std::vector<std::string> common = {"--email", req.email,        "--accept-tos",
                                     "--http",  "--http.webroot", req.webroot};
  for (const auto& d : req.domains) common.insert(common.end(), {"--domains", d});
  common.insert(common.end(), {"--path", req.path});
  std::vector<std::string> renew = {"renew", "--days", std::to_string(days), "--no-random-sleep"};
  std::vector<std::string> args;
  if (dialect == LegoDialect::kGlobalOptions) {
    args = common;
    args.insert(args.end(), renew.begin(), renew.end());
  } else {
    args = {"renew"};
    args.insert(args.end(), common.begin(), common.end());
    // Skips the first element, "renew", which already leads the list here.
    args.insert(args.end(), renew.begin() + 1, renew.end());
  }
  return args;
}

std::vector<std::string> LegoEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    // Dropped so that the value appended at the end is the only LEGO_LOG entry.
    if (key == "LEGO_LOG") continue;
    if (key.starts_with("LEGO_") || key == "HTTPS_PROXY" || key == "https_proxy" ||
        key == "HTTP_PROXY" || key == "http_proxy" || key == "NO_PROXY" || key == "no_proxy" ||
        key == "SSL_CERT_FILE" || key == "SSL_CERT_DIR")
      env.emplace_back(kv);
  }
  env.emplace_back("LEGO_LOG=true");
  return env;
}

// Returns the first match in directory order, which is unspecified, so with several accounts the
// choice is not fixed.
std::string RegisteredAccountEmail(const std::string& data_dir) {
  std::error_code ec;
  stdfs::path accounts = stdfs::path(data_dir) / "accounts";
  for (stdfs::directory_iterator host(accounts, ec), end; !ec && host != end; host.increment(ec)) {
    // The inner scan has its own error code: an entry that is no readable directory ends only its
    // own scan, and the outer loop goes on to the next host.
    std::error_code ec2;
    for (stdfs::directory_iterator acct(host->path(), ec2), end2; !ec2 && acct != end2;
         acct.increment(ec2)) {
      std::error_code ec3;
      if (stdfs::exists(acct->path() / "account.json", ec3))
        return acct->path().filename().string();
    }
  }
  return "";
}

Status SeedAccount(const std::string& store, const std::string& data_dir,
                   const std::string& email) {
  for (const stdfs::path& from : AccountDirs(store, email)) {
    // `from` is store/accounts/<CA host>/<email>, so the name of its parent is the CA host.
    stdfs::path to = stdfs::path(data_dir) / "accounts" / from.parent_path().filename() / email;
    std::error_code ec;
    if (stdfs::exists(to / "account.json", ec)) continue;
    TRY(CopyAccountDir(from, to));
  }
  return Ok();
}

// Mirror of SeedAccount with source and target exchanged; an account the store already holds for
// that CA is left as it is.
Status SaveAccount(const std::string& store, const std::string& data_dir,
                   const std::string& email) {
  for (const stdfs::path& from : AccountDirs(data_dir, email)) {
    stdfs::path to = stdfs::path(store) / "accounts" / from.parent_path().filename() / email;
    std::error_code ec;
    if (stdfs::exists(to / "account.json", ec)) continue;
    // The store is created and its mode set before an account key is copied into it. The mode is
    // set through the descriptor, so it applies to the directory that was opened.
    TRY(fs::MkdirAll(store, 0700));
    UniqueFd dir = TRY(fs::OpenNoLinks(store, O_RDONLY | O_DIRECTORY));
    TRY(fs::Chmod(dir.get(), 0700, store));
    TRY(CopyAccountDir(from, to));
  }
  return Ok();
}

Result<IssuedFiles> ReadIssuedFiles(const std::string& data_dir, const std::string& primary) {
  stdfs::path dir = stdfs::path(data_dir) / "certificates";
  IssuedFiles out;
  out.chain = TRY_CTX(ReadFile((dir / (primary + ".crt")).string()), "copy fullchain");
  out.key = TRY_CTX(ReadFile((dir / (primary + ".key")).string()), "copy key");
  // The chain is published world-readable: certificates and nothing else.
  TRY_CTX(CheckCertificateText(out.chain, primary + ".crt"), "copy fullchain");
  auto certs = TRY_CTX(ParseCertificates(out.chain), "copy fullchain");
  // front() is valid because ParseCertificates returns an error instead of an empty list.
  out.leaf = certs.front();
  // Only the first certificate of the chain is compared, which is the one stored as the leaf.
  auto match = TRY_CTX(KeyMatchesCertificate(out.chain, out.key), "copy key");
  if (!match) return Fail(Error("copy key: certificate and private key do not match"));
  return out;
}

}  // namespace tarnhold::certs
