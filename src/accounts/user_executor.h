// The account tool set: one operation per account action, each a fixed
// command line built from the username and run as root through an
// exec::Executor, one command at a time. The permission step is the
// exception: it runs no program but changes owners and modes through
// descriptors (base/fs.h), because the account owns its home by then and
// a program that works by name follows whatever link the account planted.
//
// Every operation first checks the username and runs nothing when it is
// refused: 1 to 32 characters of the portable filename set (A-Z a-z 0-9 . _
// -), no leading "-", not "." or "..", and not the name of an existing
// account whose UID lies outside UID_MIN..UID_MAX of /etc/login.defs (system
// accounts such as root or daemon are never touched). SetPassword also
// refuses a password holding a line break or NUL: chpasswd reads one
// "user:password" per line, so a second line would set another account.
// The password travels only on chpasswd's standard input.
//
// Failures read "command failed: exit status N" (or "signal: <name>", or the
// start failure), followed by ": " and the program's standard error as
// captured when it wrote any.
//
// Thread safety: all operations may be called from any thread; `mu_`
// serialises the commands of one executor (taken per command, and for the
// whole of SetupPermissions). Two executors do not exclude each other.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/executor.h"
#include "base/error.h"

namespace tarnhold::accounts {

// Refuses a name that is not a valid account name (characters and length);
// kInvalidArgument. Pure: does not look at the user database.
Status CheckUsername(std::string_view username);

// Refuses a password chpasswd would read as more than one line (LF, CR or
// NUL); kInvalidArgument. The error never holds the password.
Status CheckPassword(std::string_view password);

// chpasswd's whole input for one account: "user:password", no line end.
std::string ChpasswdInput(std::string_view username, std::string_view password);

// The UID range of ordinary accounts from a login.defs text: UID_MIN and
// UID_MAX, 1000 and 60000 when absent or unreadable.

class UserExecutor {
 public:
  // `shell` must outlive the executor.
  explicit UserExecutor(exec::Executor& shell) : shell_(shell) {}

  Status CreateLinuxUser(std::string_view username);
  Status SetPassword(std::string_view username, std::string_view password);
  Status CreateHomeDirectory(std::string_view username);
  Status CreatePublicHTML(std::string_view username);
  Status CreateLogsDirectory(std::string_view username);
  Status CreateSSHDirectory(std::string_view username);
  // Gives /home/u and everything below it to the user u and the group u
  // (links re-owned as links, never followed), then sets the modes 711 on
  // /home/u, 755 on /home/u/public_html and 700 on /home/u/.ssh, stopping
  // at the first failure. Each directory is opened without following a
  // link and changed through its descriptor: a link (or anything but a
  // directory) in any of the three places fails the step with an error
  // naming the path ("... symbolic link not allowed"), and nothing outside
  // the home is ever changed.
  Status SetupPermissions(std::string_view username);
  Status DeleteLinuxUser(std::string_view username);
  // Whether an ordinary account of that name exists (after the same checks
  // as every operation: a system account is refused). Runs no program.
  Result<bool> AccountExists(std::string_view username);
  Status RemoveHomeDirectory(std::string_view username);

 private:
  // The username check plus the system-account refusal; the home path.
  Result<std::string> checkedHome(std::string_view username);
  Status run(std::string_view name, const std::vector<std::string>& args);
  Status runWithStdin(std::string_view input, std::string_view name,
                      const std::vector<std::string>& args);

  exec::Executor& shell_;
  std::mutex mu_;  // held for one command at a time
};

}  // namespace tarnhold::accounts
