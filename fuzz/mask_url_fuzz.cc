// MaskURL never crashes and never lets the password it hid through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string out = tarnhold::db::MaskURL(url);

  // Locate the password the same way the masking does, independently.
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // Keyword form: a string without a password keyword stays as it is.
    if (url.find("password") == std::string_view::npos && out != url) std::abort();
    return 0;
  }
  auto rest = url.substr(scheme + 3);
  auto at = rest.rfind('@');
  auto colon = at == std::string_view::npos ? at : rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    if (out != url) std::abort();
    return 0;
  }
  // The output is exactly head + ":****" + tail: every byte of the password
  // is gone, so it can only show up where the user name, host or path
  // already held the same text.
  std::string_view head = url.substr(0, scheme + 3 + colon);
  std::string_view tail = rest.substr(at);
  std::string want = std::string(head) + ":****" + std::string(tail);
  if (out != want) std::abort();
  return 0;
}
