#include "certs/log_field.h"

#include <fmt/format.h>

#include "base/format.h"

namespace tarnhold::certs {

std::string LogField(std::string_view s) {
  if (s.size() <= kFieldExcerpt) return EscapeField(s);
  size_t cut = kFieldExcerpt;
  // Back off over continuation bytes so the cut splits no character.
  while (cut > kFieldExcerpt - 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", EscapeField(s.substr(0, cut)), s.size());
}

}  // namespace tarnhold::certs
