/*
 * Manages the system administrator's account: looks it up, creates it together with its role, and
 * checks or replaces its password. AdminService holds the rules and does the bcrypt work, while
 * the SQL for lookups and creation runs in UserRepository, which receives and returns hashes and
 * not plain passwords. A password reset is the exception, as the service sends that update to the
 * pool itself. What ties an account to this code is the name of its role, kSystemAdminRole, and an
 * account with deleted_at set no longer counts as an administrator.
 */
#include "identity/admin.h"

#include "db/tx.h"
#include "identity/bcrypt.h"

namespace tarnhold::identity {

namespace {

// The test on r.name also drops the rows that LEFT JOIN fills with NULLs, so an account without a
// role is not returned.
constexpr std::string_view kGetSystemAdminSQL = R"(
SELECT u.id, u.username, COALESCE(r.name, '') AS role_name
FROM user_account u
LEFT JOIN role r ON u.role_id = r.id
WHERE r.name = $1 AND u.deleted_at IS NULL
LIMIT 1)";

constexpr std::string_view kCountSystemAdminsSQL = R"(
SELECT COUNT(*)
FROM user_account u
JOIN role r ON u.role_id = r.id
WHERE r.name = $1 AND u.deleted_at IS NULL)";

// The conflict branch rewrites the name to itself so that RETURNING yields
// the existing row's id while its label and description stay as they are.
constexpr std::string_view kUpsertRoleSQL = R"(
INSERT INTO role (name, label, description, is_system)
VALUES ($1, $2, $3, true)
ON CONFLICT (name) DO UPDATE SET name = EXCLUDED.name
RETURNING id)";

// Only the name, the hash and the role id vary. The account starts active and marked as verified
// although its email is NULL.
constexpr std::string_view kInsertAdminSQL = R"(
INSERT INTO user_account
  (username, email, password_hash, status, email_verified, locale, timezone, plan, role_id)
VALUES ($1, NULL, $2, 'active', true, 'en', 'UTC', 'system', $3)
RETURNING id)";

constexpr std::string_view kGetPasswordHashSQL = R"(
SELECT password_hash FROM user_account WHERE id = $1)";

// NOW() keeps one value within a statement, so both timestamps come out equal.
constexpr std::string_view kResetPasswordSQL = R"(
UPDATE user_account
SET password_hash = $1, last_password_change = NOW(), updated_at = NOW()
WHERE id = $2)";

}  // namespace

UserRepository NewUserRepository(db::Pool& pool) { return UserRepository(pool); }

// Having no administrator is a normal answer, an empty optional; an error means that the query
// itself failed.
Result<std::optional<AdminUser>> UserRepository::GetSystemAdmin(const Context& ctx) {
  db::Rows rows = TRY(pool_->Query(ctx, kGetSystemAdminSQL, {db::Text(kSystemAdminRole)}));
  if (rows.empty()) return std::optional<AdminUser>();
  return AdminUser{
      .ID = std::string(rows.Get(0, 0)),
      .Username = std::string(rows.Get(0, 1)),
      .RoleName = std::string(rows.Get(0, 2)),
  };
}

Result<int64_t> UserRepository::CountSystemAdmins(const Context& ctx) {
  db::Rows rows = TRY(pool_->Query(ctx, kCountSystemAdminsSQL, {db::Text(kSystemAdminRole)}));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so row 0 can be read
  // without an empty check.
  return rows.GetInt(0, 0);
}

Status UserRepository::CreateAdmin(const Context& ctx, std::string_view username,
                                   std::string_view password_hash) {
  // Both rows or neither.
  return db::WithTx(ctx, *pool_, [&](db::Tx& tx) -> Status {
    // The role comes first because the account row needs its id, whether the role was just
    // inserted or was there before.
    db::Rows role = TRY_CTX(tx.Query(ctx, kUpsertRoleSQL,
                                     {db::Text(kSystemAdminRole), db::Text("System Administrator"),
                                      db::Text("Full system access")}),
                            "role insert");
    std::string role_id(role.Get(0, 0));
    TRY_CTX(tx.Query(ctx, kInsertAdminSQL,
                     {db::Text(username), db::Text(password_hash), db::Text(role_id)}),
            "user insert");
    return Ok();
  });
}

Result<std::optional<std::string>> UserRepository::GetPasswordHash(const Context& ctx,
                                                                   std::string_view id) {
  db::Rows rows = TRY(pool_->Query(ctx, kGetPasswordHashSQL, {db::Text(id)}));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows.Get(0, 0)));
}

AdminService NewAdminService(db::Pool& pool) { return AdminService(pool); }

Result<std::optional<AdminUser>> AdminService::CheckAdminExists(const Context& ctx) {
  return users_.GetSystemAdmin(ctx);
}

Status AdminService::CreateAdmin(const Context& ctx, std::string_view username,
                                 std::string_view password) {
  // Counting before hashing spares a refused call the deliberately slow bcrypt work. With one
  // deleted administrator and no live one the count is 0, and creation goes ahead.
  int64_t count = TRY(users_.CountSystemAdmins(ctx));
  if (count > 0) {
    return Fail(Error("system admin already exists (only one allowed)", Code::kAlreadyExists));
  }
  std::string hash = TRY_CTX(HashPassword(password, kBcryptCost), "hash password");
  return users_.CreateAdmin(ctx, username, hash);
}

Status AdminService::VerifyPassword(const Context& ctx, std::string_view id,
                                    std::string_view password) {
  // bcrypt compares only the first 72 bytes: anything longer would match
  // the stored password followed by any suffix.
  if (password.size() > kBcryptMaxPasswordBytes) {
    return Fail(Error("password longer than 72 bytes", Code::kInvalidArgument));
  }
  // The length check has already run, so a 73-byte password gives kInvalidArgument even for an
  // unknown id, without a query.
  std::optional<std::string> hash = TRY(users_.GetPasswordHash(ctx, id));
  if (!hash) return Fail(Errorf(Code::kNotFound, "user account {} not found", id));
  return ComparePassword(*hash, password);
}

Status AdminService::ResetPassword(const Context& ctx, std::string_view id,
                                   std::string_view new_password) {
  // Hashing comes before the update, so a password that cannot be hashed leaves the stored one in
  // place.
  std::string hash = TRY_CTX(HashPassword(new_password, kBcryptCost), "hash password");
  TRY(pool_->Exec(ctx, kResetPasswordSQL, {db::Text(hash), db::Text(id)}));
  return Ok();
}

}  // namespace tarnhold::identity
