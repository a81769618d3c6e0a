// Fuzzes the account name and password checks that stand between outside
// input and commands run as root: an accepted name is always a single,
// harmless path element below /home, and chpasswd's input for an accepted
// pair is always exactly one "user:password" line.
//
// Input: the first byte gives the name's length (modulo 40), the name
// follows, the rest is the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/user_executor.h"
#include "base/path.h"

namespace {

bool Portable(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(data[0] % 40, size - 1);
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, n);
  const std::string_view password(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);

  const bool name_ok = tarnhold::accounts::CheckUsername(name).has_value();
  if (name_ok) {
    if (name.empty() || name == "." || name == ".." || name.size() > 32) std::abort();
    if (name.front() == '-') std::abort();
    for (char c : name) {
      if (!Portable(c)) std::abort();  // no "/", ":", NUL, space or line break
    }
    auto home = tarnhold::JoinUnder("/home", name);
    if (!home || *home != "/home/" + std::string(name)) std::abort();
  }

  const bool password_ok = tarnhold::accounts::CheckPassword(password).has_value();
  if (name_ok && password_ok) {
    const std::string input = tarnhold::accounts::ChpasswdInput(name, password);
    if (input.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) std::abort();
    if (input.find(':') != name.size()) std::abort();
    if (input != std::string(name) + ":" + std::string(password)) std::abort();
  }
  return 0;
}
