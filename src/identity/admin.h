// The panel's single system administrator: a `user_account` row whose role is
// the role named 'system_admin'. UserRepository holds the SQL, AdminService
// the rules (one administrator at most, bcrypt hashes of cost 10, passwords
// verified before they are replaced).
//
// Thread safety: both types hold only a reference to the pool, which is safe
// for concurrent use, and no state of their own; they may be used from any
// thread. The pool must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::identity {

inline constexpr std::string_view kSystemAdminRole = "system_admin";

struct AdminUser {
  std::string ID;        // column id
  std::string Username;  // column username
  std::string RoleName;  // column role_name: the role's name, or empty
};

class UserRepository {
 public:
  explicit UserRepository(db::Pool& pool) : pool_(&pool) {}

  // One live (not soft-deleted) account whose role is 'system_admin';
  // nullopt when there is none.
  Result<std::optional<AdminUser>> GetSystemAdmin(const Context& ctx);
  // Live accounts whose role is 'system_admin'.
  Result<int64_t> CountSystemAdmins(const Context& ctx);
  // In one transaction: makes sure the 'system_admin' role exists (an
  // existing row is left as it is) and inserts the account with plan
  // 'system'. Errors: the transaction's own, "role insert: ...",
  // "user insert: ...", the commit's.
  Status CreateAdmin(const Context& ctx, std::string_view username, std::string_view password_hash);
  // The stored hash of the account with that id; nullopt when no row has it.
  Result<std::optional<std::string>> GetPasswordHash(const Context& ctx, std::string_view id);

 private:
  db::Pool* pool_;
};

UserRepository NewUserRepository(db::Pool& pool);

class AdminService {
 public:
  explicit AdminService(db::Pool& pool) : pool_(&pool), users_(pool) {}

  // The administrator, or nullopt when there is none.
  Result<std::optional<AdminUser>> CheckAdminExists(const Context& ctx);
  // Refuses a second administrator ("system admin already exists (only one
  // allowed)"), hashes the password ("hash password: ...": over 72 bytes is
  // refused) and stores the account.
  Status CreateAdmin(const Context& ctx, std::string_view username, std::string_view password);
  // Ok when password matches the stored hash of account id. A wrong password
  // fails with kPermissionDenied, an unknown id with kNotFound.
  Status VerifyPassword(const Context& ctx, std::string_view id, std::string_view password);
  // Stores a hash of new_password and stamps last_password_change and
  // updated_at. An id that matches no row is not reported.
  Status ResetPassword(const Context& ctx, std::string_view id, std::string_view new_password);

 private:
  db::Pool* pool_;
  UserRepository users_;
};

AdminService NewAdminService(db::Pool& pool);

}  // namespace tarnhold::identity
