// Bounded log fields. A value from outside (a payload member, a row the
// panel wrote) reaches a log line or an error text escaped and cut to 1 KiB,
// with its whole size noted, so one hostile message cannot write megabytes
// of log.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"

namespace tarnhold::nginx {

inline constexpr size_t kLogExcerpt = 1024;

// EscapeField of `s`, or of its first kLogExcerpt bytes (cut at a character
// boundary) followed by "… (N bytes)".
inline std::string Excerpt(std::string_view s) {
  if (s.size() <= kLogExcerpt) return EscapeField(s);
  size_t cut = kLogExcerpt;
  while (cut > kLogExcerpt - 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", EscapeField(s.substr(0, cut)), s.size());
}

}  // namespace tarnhold::nginx
