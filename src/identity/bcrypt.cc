#include "identity/bcrypt.h"

#include <crypt.h>
#include <string.h>

#include <cerrno>
#include <memory>

namespace tarnhold::identity {

namespace {

constexpr size_t kBcryptHashLength = 60;

// libxcrypt's work area is large (tens of KiB): keep it off the stack, and
// wipe it afterwards since it holds key material derived from the password.
struct CryptArea {
  CryptArea() : data(std::make_unique<crypt_data>()) {}
  ~CryptArea() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

Status CheckPasswordBytes(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return Fail(Errorf(Code::kInvalidArgument, "password length exceeds {} bytes",
                       kBcryptMaxPasswordBytes));
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error("password contains a NUL byte", Code::kInvalidArgument));
  }
  return Ok();
}

// Runs the hash function with setting (a salt, or a stored hash).
Result<std::string> Crypt(const std::string& password, const std::string& setting) {
  CryptArea area;
  errno = 0;
  const char* out = crypt_rn(password.c_str(), setting.c_str(), area.data.get(),
                             static_cast<int>(sizeof(crypt_data)));
  if (out == nullptr) {
    int err = errno != 0 ? errno : EINVAL;
    return Fail(Error::FromErrno("bcrypt", err));
  }
  return std::string(out);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// A bcrypt hash: "$2?$NN$" and 53 characters of salt and digest. Anything
// else would make the library fall back to another scheme (plain DES for
// two arbitrary characters).
bool LooksLikeBcrypt(std::string_view hash) {
  return hash.size() == kBcryptHashLength && hash.substr(0, 2) == "$2" && hash[3] == '$' &&
         hash[6] == '$';
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  TRY(CheckPasswordBytes(password));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library draws them from the kernel.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Fail(Error::FromErrno("bcrypt salt", errno != 0 ? errno : EINVAL));
  }
  std::string secret(password);
  auto hash = Crypt(secret, salt);
  explicit_bzero(secret.data(), secret.size());
  return hash;
}

Status ComparePassword(std::string_view hash, std::string_view password) {
  if (!LooksLikeBcrypt(hash)) {
    return Fail(Error("not a bcrypt hash", Code::kInvalidArgument));
  }
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error("password does not match", Code::kPermissionDenied));
  }
  std::string secret(password);
  auto computed = Crypt(secret, std::string(hash));
  explicit_bzero(secret.data(), secret.size());
  if (!computed) return Fail(computed.error());
  if (!ConstantTimeEqual(*computed, hash)) {
    return Fail(Error("password does not match", Code::kPermissionDenied));
  }
  return Ok();
}

}  // namespace tarnhold::identity
