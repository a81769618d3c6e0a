// Outside text (event fields, names read from a payload) in log lines and
// error texts: escaped and cut to 1 KiB with the whole size noted, so one
// hostile payload can neither break a line nor flood the log or a row.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnhold::certs {

inline constexpr size_t kFieldExcerpt = 1024;

// EscapeField of at most kFieldExcerpt bytes of `s` (cut at a character
// boundary), followed by "… (N bytes)" with the whole size when it was cut.
std::string LogField(std::string_view s);

}  // namespace tarnhold::certs
