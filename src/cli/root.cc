#include "cli/root.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "agent/agent.h"
#include "agent/doctor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cli/console.h"
#include "cli/create_admin.h"
#include "cli/init_cmd.h"
#include "cli/migration_cmd.h"
#include "cli/server_register.h"
#include "config/load.h"
#include "db/pool.h"

namespace tarnhold::cli {

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kRootName = "tarnhold-agent";
// Registration is a few statements; a frozen server must not hang it.
constexpr std::chrono::seconds kRegisterTimeout{30};

// Shows a command's long text at the top of its own help, and its short text
// in its parent's list of subcommands.
class Formatter : public CLI::Formatter {
 public:
  void SetLong(const CLI::App* app, std::string text) { long_[app] = std::move(text); }
  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    if (it == long_.end()) return CLI::Formatter::make_description(app);
    return it->second + "\n";
  }

 private:
  std::map<const CLI::App*, std::string> long_;
};

// How a command treats positional arguments it has no use for.
enum class Args { kNone, kIgnored };

struct Command {
  CLI::App* app;
  Args args;
  std::function<Status()> action;
};

std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Refuses leftovers the way operators know from other tools:
// `unknown command "x" for "tarnhold-agent status"`.
Status CheckArgs(const Command& cmd) {
  if (cmd.args == Args::kIgnored) return Ok();
  auto rest = cmd.app->remaining();
  if (rest.empty()) return Ok();
  const std::string& first = rest.front();
  if (first.size() > 1 && first[0] == '-') return Fail(Errorf("unknown flag: {}", first));
  return Fail(Errorf("unknown command {} for {}", Quote(first), Quote(CommandPath(cmd.app))));
}

Status RunStatus() {
  out::Stderr("tarnhold Agent status: ok\n");
  return Ok();
}

Status RunInitCommand(const Context& ctx, Console& console) {
  TRY(RunInit(ctx, console));
  out::Stderr("\nNext step: run database migrations\n  tarnhold-agent migration\n");
  return Ok();
}

Status RunAgent() {
  auto cfg = TRY(config::LoadConfig());
  // The 15-second limit lives until the command returns; OpenPool applies
  // its own 10 seconds inside it.
  auto init_ctx = Context::Background().WithTimeout(std::chrono::seconds(15));
  auto pool = db::OpenPool(init_ctx, cfg.DatabaseURL);
  if (!pool) return Fail(Wrap(pool.error(), "failed to initialize database"));
  // The pool lives for the process and is never closed: handler tasks still
  // running at the shutdown deadline keep using it while the process exits.
  // A static holds it, so it stays reachable to the end (a leak checker
  // sees no leak).
  static db::Pool* const shared = pool->release();
  return agent::Run(cfg, *shared);
}

Status RunDoctor(const Context& ctx) {
  ProcessRunner runner;
  return agent::RunDoctor(ctx, runner, stdout);
}

}  // namespace

int Execute(int argc, char** argv) {
  auto formatter = std::make_shared<Formatter>();
  CLI::App root{"tarnhold Agent", kRootName};
  root.formatter(formatter);
  root.allow_extras();
  root.set_version_flag("--version", std::string(kRootName) + " v" + kVersion,
                        "Print the version and exit");
  formatter->SetLong(&root,
                     "tarnhold Agent is a lightweight server agent for tarnhold automation.");

  Context ctx = Context::Background();
  Console console;
  bool force = false;

  auto* init = root.add_subcommand("init", "Initialize tarnhold Agent");
  auto* migration = root.add_subcommand("migration", "Run database migrations");
  formatter->SetLong(migration,
                     "Apply pending database migrations to bring schema to current version");
  migration->add_flag("--force", force, "Skip confirmation prompts (dangerous operations)");
  auto* mig_status = migration->add_subcommand("status", "Show migration status");
  auto* drop_all =
      migration->add_subcommand("drop-all", "Drop all tables (DANGER: destroys all data)");
  formatter->SetLong(drop_all,
                     "Drops every table in the public schema. Use --force to skip confirmation.");
  auto* reset = migration->add_subcommand(
      "reset", "Drop all tables and re-run migrations (DANGER: destroys all data)");
  formatter->SetLong(
      reset, "Complete database reset: drops all tables then applies all migrations fresh.");
  for (auto* sub : {mig_status, drop_all, reset}) sub->fallthrough();  // --force is inherited
  auto* create_admin =
      root.add_subcommand("create-admin", "Create or reset the system admin user (requires sudo)");
  auto* status = root.add_subcommand("status", "Show tarnhold Agent status");
  auto* agent = root.add_subcommand("agent", "Start tarnhold agent daemon");
  auto* doctor = root.add_subcommand("doctor", "Check this host's set-up for the agent");
  auto* server = root.add_subcommand("server", "Manage this server's node record");
  auto* server_register =
      server->add_subcommand("register", "Register this host as the panel's local server node");

  const std::vector<Command> commands = {
      {&root, Args::kNone,
       [&]() -> Status {
         console.Print(root.help());
         return Ok();
       }},
      {init, Args::kNone, [&] { return RunInitCommand(ctx, console); }},
      {migration, Args::kNone, [&] { return RunMigrate(ctx, console); }},
      {mig_status, Args::kIgnored, [&] { return RunMigrationStatus(ctx); }},
      {drop_all, Args::kIgnored, [&] { return RunDropAll(ctx, force, console); }},
      {reset, Args::kIgnored, [&] { return RunReset(ctx, force, console); }},
      {create_admin, Args::kNone, [&] { return RunCreateAdmin(ctx, console); }},
      {status, Args::kNone, [] { return RunStatus(); }},
      {agent, Args::kIgnored, [] { return RunAgent(); }},
      {doctor, Args::kNone, [&] { return RunDoctor(ctx); }},
      {server, Args::kNone,
       [&]() -> Status {
         console.Print(server->help());
         return Ok();
       }},
      {server_register, Args::kNone,
       [&] { return RunServerRegister(ctx.WithTimeout(kRegisterTimeout), console); }},
  };

  Status result;
  try {
    root.parse(argc, argv);
    // The deepest command that was named runs.
    const Command* chosen = &commands.front();
    for (const auto& cmd : commands) {
      if (cmd.app->parsed()) chosen = &cmd;
    }
    result = CheckArgs(*chosen);
    if (result) result = chosen->action();
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help or --version
      std::fflush(stdout);
      return root.exit(e);
    }
    result = Fail(Error(e.what()));
  }
  std::fflush(stdout);
  if (!result) {
    out::Stderr("Error: " + result.error().Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnhold::cli
