// The daemon's one logger: every line goes to standard error prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS " and is written with a single write(2),
// so lines from concurrent tasks never interleave.
//
// Thread safety: Logf and Printf are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tarnhold::log {

// Writes one prefixed line (a trailing newline is added when missing).
void Line(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for the current local time, e.g. "2026/12/15 11:20:03 ".
std::string Prefix();

// Redirects the log to another descriptor (tests); -1 restores stderr.
void SetFdForTesting(int fd);

}  // namespace tarnhold::log

namespace tarnhold::out {

// Unprefixed lines on standard output / standard error, written atomically.
void Stdout(std::string_view text);
void Stderr(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Stdout(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarnhold::out
