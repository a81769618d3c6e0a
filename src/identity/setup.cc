/*
 * Tests the configured database from the command line, one step after another. Run loads and
 * validates the configuration, builds a checker from its type and URL, probes the server and asks
 * for its version, printing progress between steps. The first step that fails ends the run with
 * its own prefix on the error.
 */
#include "identity/setup.h"

#include <chrono>
#include <memory>

#include <fmt/core.h>

#include "base/format.h"
#include "base/paths.h"
#include "config/file_loader.h"
#include "db/checker.h"
#include "db/mask.h"

namespace tarnhold::identity::setup {

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Closes the checker on every way out of Run.
struct CheckerCloser {
  db::Checker* checker;
  ~CheckerCloser() { checker->Close(); }
};
}  // namespace

Runner NewRunner(std::FILE* out) { return Runner(out); }

void Runner::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

Status Runner::Run(const Context& ctx) {
  print("Initializing tarnhold Agent...\n");

  auto loader = config::NewFileLoader(paths::kConfigFile);
  auto cfg = TRY_CTX(loader.Load(ctx), "load config");
  TRY_CTX(cfg.Validate(), "validate config");

  print(fmt::format("Database type: {}\n", cfg.Database.Type));
  print(fmt::format("Database URL:  {}\n", db::MaskURL(cfg.Database.URL)));
  print("Connecting to database...\n");

  // Check and Version share this one deadline: if Check takes 7 s, Version has 3 s left.
  Context check_ctx = ctx.WithTimeout(kConnectTimeout);
  std::unique_ptr<db::Checker> checker =
      TRY_CTX(db::Factory(cfg.Database.Type, cfg.Database.URL), "database factory");
  // Declared after checker, so it is destroyed first and Close runs on a live object.
  CheckerCloser closer{checker.get()};

  TRY_CTX(checker->Check(check_ctx), "database unreachable");
  std::string version = TRY_CTX(checker->Version(check_ctx), "database query failed");

  print("✓ Database connection established successfully\n");
  print(fmt::format("✓ PostgreSQL version: {}\n", version));
  return Ok();
}

std::string TrimNewline(std::string_view text) {
  size_t begin = text.find_first_not_of("\r\n");
  // Nothing but line breaks, or empty input, gives an empty string; " yes \r\n" gives "yes".
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of("\r\n");
  return std::string(TrimSpace(text.substr(begin, end - begin + 1)));
}

}  // namespace tarnhold::identity::setup
