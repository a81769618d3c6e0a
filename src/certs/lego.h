// Everything about driving the external ACME client lego: reading the
// names to certify from an event, the command lines for issuing and
// renewing in the dialect of the installed release, and the host-wide ACME
// account store. Issuing and renewal hold the primary domain's lock
// (LockSpace::kDomain, base/keyed_lock.h) from lego's start to the end of
// installation, so two lego runs never share a data directory.
//
// Dialects: lego 4.x takes its options before the command ("--email E ...
// run"); other releases take them after it. The installed release is asked
// through `lego --help` (4.x lists --domains among its global options), and
// the answer is kept only once a probe succeeded: a missing or failing lego
// is asked again at the next use, so installing it needs no restart.
//
// Thread safety: the functions are reentrant; LegoDialectCache is safe to
// share between threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tarnhold::certs {

// The names of an issue request: a JSON list keeps its non-empty string
// elements; one string is split at commas, each piece trimmed of white
// space and empty pieces dropped; anything else yields nothing.
std::vector<std::string> ReadDomains(const nlohmann::json& value);

// Checks a contact address before it becomes one of lego's arguments and
// the name of its account directory: local@domain, the local part letters,
// digits and "._%+-" (not starting with "-" or ".", no ".."), the domain at
// least two dot-separated labels of letters, digits and inner "-". Errors
// read "invalid email \"<address>\": <why>".
Status CheckEmail(std::string_view email);

enum class LegoDialect {
  kGlobalOptions,   // lego 4.x: options, then the command
  kCommandOptions,  // options after the command
};

// Reads `program --help` (no cache); nullopt when the program could not run
// or its help did not exit 0.
std::optional<LegoDialect> ProbeLegoDialect(const Context& ctx, Executor& exec,
                                            const std::string& program);

// The dialect of "lego", kept from the first successful probe. Until one
// succeeds every Get probes again and answers the command-first dialect.
class LegoDialectCache {
 public:
  LegoDialect Get(const Context& ctx, Executor& exec);

 private:
  std::mutex mu_;
  std::optional<LegoDialect> known_;  // guarded by mu_
};

// The process's LegoDialectCache.
LegoDialect DetectLegoDialect(const Context& ctx, Executor& exec);

struct LegoRequest {
  std::string email;
  std::vector<std::string> domains;
  std::string webroot;
  std::string path;  // lego's data directory
};

// Arguments after the program name.
std::vector<std::string> LegoRunArgs(LegoDialect dialect, const LegoRequest& req);
// Renewal within `days` of expiry, without lego's random start delay.
std::vector<std::string> LegoRenewArgs(LegoDialect dialect, const LegoRequest& req, int days);

// The environment additions for lego: LEGO_LOG=true, plus the agent's own
// LEGO_* settings and proxy variables (the runner otherwise starts programs
// with a clean environment).
std::vector<std::string> LegoEnv();

// The contact address of the account registered in a data directory (the
// name of an accounts/<CA host>/<email>/ directory holding account.json);
// empty when there is none.
std::string RegisteredAccountEmail(const std::string& data_dir);

// Copies the host's registered account for `email` (every CA it is held
// for) from `store` into data_dir/accounts, where data_dir has none of its
// own. Failures are returned for logging; lego then registers anew.
Status SeedAccount(const std::string& store, const std::string& data_dir, const std::string& email);
// Saves the account for `email` that lego registered in data_dir into
// `store` (0700) when the store has none for that CA yet.
Status SaveAccount(const std::string& store, const std::string& data_dir, const std::string& email);

// What lego issued for a primary domain, read from data_dir/certificates:
// D.crt (leaf and issuer) as the full chain, its first certificate as the
// leaf, D.key as the key. A D.pem is never read (with --pem it holds the
// key too). Errors read "copy fullchain: ..." or "copy key: ...", also when
// the key does not belong to the leaf.
struct IssuedFiles {
  std::string chain;
  std::string leaf;
  std::string key;
};
Result<IssuedFiles> ReadIssuedFiles(const std::string& data_dir, const std::string& primary);

}  // namespace tarnhold::certs
