/*
 * Converts between values and text for logs, errors and configuration. Outside text passes through
 * DecodeUtf8 and AppendEscaped, which the quoting and log field functions share; the excerpt
 * functions cut with CutAt first. Durations and times are split into whole units and a fraction
 * whose trailing zeros are dropped. The parsers accept a text only when it is used up to its end,
 * and name the quoted input in their errors.
 */
#include "base/format.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include <fmt/format.h>

namespace tarnhold {

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* out) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp;
  if (b < 0x80) {
    *out = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9,
    // "é".
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses encodings longer than needed (C0 80 gives 0, below kMin[2]), values past the Unicode
  // range and surrogates (ED A0 80 gives 0xD800).
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

// Fraction digits of v / 10^prec without trailing zeros, e.g. (1500, 3) -> "1.5".
std::string FixedTrimmed(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // The fraction is padded to prec digits to keep its leading zeros: (1050000, 6) has frac
    // 50000, padded to "050000" and trimmed to "05", giving "1.05".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

namespace {

// Go's %q escapes: control characters, invalid bytes and unprintable runes
// (C1 controls, line and paragraph separators, BOM). With quote_marks, the
// double quote and the backslash too.
void AppendEscaped(std::string& out, std::string_view s, bool quote_marks) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      // Only one byte is consumed, so a valid character right after a broken sequence is still
      // decoded and kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += quote_marks ? "\\\"" : "\"";
        break;
      case '\\':
        out += quote_marks ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          // Copies the original bytes, so printable non-ASCII text stays readable.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, true);
  out += "\"";
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      // The rest is added even when empty, so "a:" gives "a" and "", and there is one piece more
      // than there are separators.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

namespace {
// The first `max` bytes at most, backing off over UTF-8 continuation bytes
// so the cut splits no character.
std::string_view CutAt(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Steps back three bytes at most, the longest run of continuation bytes in a character. For "aé"
  // (61 C3 A9) and max 2, s[2] is a continuation byte, so the cut moves to 1 and leaves "a".
  size_t cut = max;
  while (cut > 0 && cut + 3 > max && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}
}  // namespace

std::string ShortText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return fmt::format("{}… ({} bytes)", CutAt(s, max), s.size());
}

std::string LogField(std::string_view s) {
  if (s.size() <= kExcerptBytes) return EscapeField(s);
  // Cutting comes before escaping, so no escape is split; the limit counts raw bytes and the
  // escaped text may be longer. The size shown is that of the whole input.
  return fmt::format("{}… ({} bytes)", EscapeField(CutAt(s, kExcerptBytes)), s.size());
}

std::string EscapeField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned avoids overflow for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FixedTrimmed(u, 3) + "µs";
    } else {
      out = FixedTrimmed(u, 6) + "ms";
    }
  } else {
    // For 90.5 s this leaves 30500000000 ns and mins is 1, giving "1m30.5s".
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    std::string sec = FixedTrimmed(secs_ns, 9) + "s";
    if (mins == 0) {
      out = sec;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec;
    } else {
      // Minutes and seconds are printed even when zero: 7200 s is 120 minutes, giving "2h0m0s".
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec;
    }
  }
  return neg ? "-" + out : out;
}

namespace {
std::string UtcSeconds(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}
}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t) { return UtcSeconds(t) + "Z"; }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  // Rounding down keeps the fraction non-negative before 1970: half a second before the epoch is
  // second -1 plus 500000000 ns, printed as 23:59:59.5.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = UtcSeconds(t);
  if (ns != 0) {
    std::string digits = fmt::format("{:09}", ns);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::optional<int> ReadDigits(std::string_view s, size_t pos, size_t n) {
  // pos is checked first, so the subtraction cannot wrap around.
  if (pos > s.size() || n > s.size() - pos) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(
        Errorf(Code::kInvalidArgument, "parsing time {} as RFC 3339: invalid format", Quote(s)));
  };
  auto num = [&](size_t pos, size_t len, int* out) {
    auto v = ReadDigits(s, pos, len);
    if (v) *out = *v;
    return v.has_value();
  };
  int year, mon, day, hh, mm, ss;
  // The order matters: the size test comes before the direct s[...] reads. Twenty is the 19
  // characters of date and time plus at least a "Z".
  if (!num(0, 4, &year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mon) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &hh) ||
      s[13] != ':' || !num(14, 2, &mm) || s[16] != ':' || !num(17, 2, &ss)) {
    return bad();
  }
  // Second 60 is accepted for leap seconds and rolls over in the sum below, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (mon < 1 || mon > 12 || day < 1 || hh > 23 || mm > 59 || ss > 60) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return bad();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000 ns. From the tenth digit on scale is
      // 0, so further digits are read but dropped.
      if (scale > 0) frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted later to reach UTC: "+02:00" gives 120, so 11:20 becomes 09:20Z.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Text after the zone is refused.
  if (i != s.size()) return bad();
  // Whole seconds fit easily; the clock's nanosecond count does not for
  // every year from 0000 to 9999, so the conversion is checked.
  int64_t secs = (sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) - minutes(offset_min))
                     .time_since_epoch()
                     .count();
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, frac_ns, &ns)) {
    return Fail(
        Errorf(Code::kInvalidArgument, "parsing time {} as RFC 3339: out of range", Quote(s)));
  }
  static_assert(std::is_same_v<system_clock::duration, nanoseconds>);
  return system_clock::time_point(nanoseconds(ns));
}

Result<long long> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes "-" but not "+", so one plus is removed here; the next test refuses
  // "++5", "+-5" and a lone "+".
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  long long v = 0;
  if (digits.empty() || digits[0] == '+' || (digits.size() < s.size() && digits[0] == '-')) {
    return Fail(Errorf(Code::kInvalidArgument, "parsing {}: invalid syntax", Quote(s)));
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf(Code::kInvalidArgument, "parsing {}: value out of range", Quote(s)));
  }
  // Digits followed by something else, as in "12a", stop from_chars early and are refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail(Errorf(Code::kInvalidArgument, "parsing {}: invalid syntax", Quote(s)));
  }
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string FormatNumber(double v) {
  char buf[64];
  // The shortest scientific form is made first because its exponent decides the final form:
  // 1234567 gives "1.234567e+06" and stays, while 12 gives "1.2e+01" and is printed again as "12".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  size_t e = text.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  if (exp < -4 || exp >= 6) return std::string(text);
  // Overwrites buf, which text points into, so text must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace tarnhold
