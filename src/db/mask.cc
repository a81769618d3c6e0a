#include "db/mask.h"

#include <optional>
#include <utility>
#include <vector>

namespace tarnhold::db {

namespace {

using Range = std::pair<size_t, size_t>;  // [first, second)

// Where the password sits: between the first ":" of the user-info part and
// the last at sign after "://" (a password may itself contain "@").
std::optional<Range> URLPasswordRange(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  size_t start = scheme_end + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Range{start + colon + 1, at};
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t SkipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Whether a "keyword =" starts at i.
bool KeywordAt(std::string_view s, size_t i) {
  size_t k = i;
  while (k < s.size() && IsWordChar(s[k])) ++k;
  return k > i && SkipSpaces(s, k) < s.size() && s[SkipSpaces(s, k)] == '=';
}

// One past the end of the value starting at i: a single-quoted value to its
// closing quote, else up to the next white space (backslash escapes skip).
size_t ValueEnd(std::string_view s, size_t i) {
  bool quoted = i < s.size() && s[i] == '\'';
  for (size_t k = quoted ? i + 1 : i; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
    } else if (quoted ? s[k] == '\'' : IsSpace(s[k])) {
      return quoted ? k + 1 : k;
    }
  }
  return s.size();
}

// The password values of a keyword form string ("host=h password=pw").
// An unquoted value with a space in it runs on to the next "keyword=", so
// every word of it is hidden, not only the one the client would take.
std::vector<Range> KeywordPasswordRanges(std::string_view s) {
  std::vector<Range> out;
  size_t i = SkipSpaces(s, 0);
  while (i < s.size()) {
    size_t k = i;
    while (k < s.size() && IsWordChar(s[k])) ++k;
    size_t eq = SkipSpaces(s, k);
    if (k == i || eq >= s.size() || s[eq] != '=') {
      i = SkipSpaces(s, ValueEnd(s, i));  // a stray word
      if (i == k) ++i;
      continue;
    }
    std::string_view keyword = s.substr(i, k - i);
    size_t start = SkipSpaces(s, eq + 1);
    size_t end = ValueEnd(s, start);
    if (keyword == "password") {
      bool quoted = start < s.size() && s[start] == '\'';
      while (!quoted && end < s.size() && !KeywordAt(s, SkipSpaces(s, end)) &&
             SkipSpaces(s, end) < s.size()) {
        end = ValueEnd(s, SkipSpaces(s, end));
      }
      out.emplace_back(start, end);
    }
    i = SkipSpaces(s, end);
  }
  return out;
}

std::vector<Range> PasswordRanges(std::string_view conninfo) {
  if (conninfo.find("://") != std::string_view::npos) {
    if (auto r = URLPasswordRange(conninfo)) return {*r};
    return {};
  }
  return KeywordPasswordRanges(conninfo);
}

}  // namespace

std::string MaskURL(std::string_view url) {
  std::string out;
  size_t from = 0;
  for (auto [first, second] : PasswordRanges(url)) {
    out += url.substr(from, first - from);
    out += "****";
    from = second;
  }
  out += url.substr(from);
  return out;
}

std::string_view URLPassword(std::string_view url) {
  auto ranges = PasswordRanges(url);
  if (ranges.empty()) return {};
  return url.substr(ranges.front().first, ranges.front().second - ranges.front().first);
}

}  // namespace tarnhold::db
