/*
 * Creates the system administrator, or resets the password of the existing one, through questions
 * on the console. After the root check it opens the database and asks the admin service whether an
 * admin exists; that answer picks the path. Both paths read the new password under the same length
 * limits and pass it to the service, and a failure at any step travels up as the returned Status.
 * The pool opened at the top must outlive the service that is built on it.
 */
#include "cli/create_admin.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli/database.h"
#include "db/pool.h"
#include "identity/admin.h"

namespace tarnhold::cli {

namespace {

// Counted in UTF-8 characters, while the upper limit counts bytes: eight "é" are 16 bytes and pass
// both, but 37 of them are 74 bytes and are refused.
constexpr size_t kMinPasswordChars = 8;
// bcrypt reads no further than this; a longer password would match on its
// first 72 bytes alone.
constexpr size_t kMaxPasswordBytes = 72;
// Each database call of the dialogue; a frozen server must not hold the
// operator's terminal forever.
constexpr auto kDatabaseCallTimeout = std::chrono::seconds(30);

// Runs on the trimmed name, so it catches what is left inside it, such as a tab (0x09) between two
// letters.
bool HasControlChar(std::string_view s) {
  // Unsigned matters: where char is signed, the UTF-8 bytes of "é" (0xC3 0xA9) would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Status CreateNewAdmin(const Context& ctx, identity::AdminService& service, Console& console) {
  console.Print("\n--- Create System Admin ---\n");
  console.Print("Note: Only ONE admin is allowed in the system.\n");

  console.Print("Admin username: ");
  std::string username = TrimNewline(TRY(console.ReadLine()));
  if (username.empty()) return Fail(Error("username cannot be empty", Code::kInvalidArgument));
  if (HasControlChar(username)) {
    return Fail(Error("username must not contain control characters", Code::kInvalidArgument));
  }

  std::string password = TRY(console.ReadNewPassword(
      "Admin password: ", "Retype admin password: ", kMinPasswordChars, kMaxPasswordBytes));
  // Set up before the database call, so the password is overwritten on the failing return as well.
  Wiped wipe_password(password);

  TRY_CTX(service.CreateAdmin(ctx.WithTimeout(kDatabaseCallTimeout), username, password),
          "create admin failed");

  console.Print("\n✓ Admin created successfully\n");
  console.Printf("  Username: {}\n", username);
  console.Print("  Role: system_admin\n");
  return Ok();
}

Status ResetAdminPassword(const Context& ctx, identity::AdminService& service, Console& console,
                          const std::string& id) {
  console.Print("\n--- Reset Admin Password ---\n");

  console.Print("Current password: ");
  std::string current = TRY(console.ReadPassword());
  Wiped wipe_current(current);
  // Echo was off, so the operator's Enter did not move the cursor; ReadNewPassword prints its own
  // line breaks.
  console.Print("\n");
  // A wrong password and a failed lookup read the same to the operator.
  if (!service.VerifyPassword(ctx.WithTimeout(kDatabaseCallTimeout), id, current)) {
    return Fail(Error("invalid current password", Code::kPermissionDenied));
  }

  std::string password = TRY(console.ReadNewPassword(
      "New password: ", "Retype new password: ", kMinPasswordChars, kMaxPasswordBytes));
  Wiped wipe_password(password);

  // The 30 seconds start here, at the call, so time spent typing the passwords does not count
  // against them.
  TRY_CTX(service.ResetPassword(ctx.WithTimeout(kDatabaseCallTimeout), id, password),
          "reset failed");

  console.Print("\n✓ Password changed successfully\n");
  return Ok();
}

Status ManageAdmin(const Context& ctx, db::Pool& pool, Console& console) {
  auto service = identity::NewAdminService(pool);
  std::optional<identity::AdminUser> admin =
      TRY_CTX(service.CheckAdminExists(ctx.WithTimeout(kDatabaseCallTimeout)), "check admin");
  if (!admin) return CreateNewAdmin(ctx, service, console);

  console.Printf("\nAdmin already exists: {}\n", admin->Username);
  console.Print("Do you want to reset password? [y/N]: ");
  // A failed read is an empty answer, which cancels.
  auto line = console.ReadLine();
  std::string answer = line ? TrimNewline(*line) : std::string();
  // Only a lone "y" or "Y" goes on; "yes" cancels, as does just pressing Enter.
  if (answer == "y" || answer == "Y") return ResetAdminPassword(ctx, service, console, admin->ID);
  console.Print("Cancelled.\n");
  return Ok();
}

}  // namespace

Status RunCreateAdmin(const Context& ctx, Console& console) {
  if (geteuid() != 0) {
    return Fail(Error("this command must be run with sudo or as root", Code::kPermissionDenied));
  }
  console.Print("tarnhold Agent - Admin Management\n");
  console.Print("===================================\n");

  config::Config cfg = TRY_CTX(LoadDatabaseConfig(ctx), "load config");
  auto pool = TRY_CTX(db::OpenPool(ctx, cfg.Database.URL), "database");
  return ManageAdmin(ctx, *pool, console);
}

}  // namespace tarnhold::cli
