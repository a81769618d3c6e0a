// Rows: reading a text-form result set and converting its columns.
#include <libpq-fe.h>
#include <strings.h>

#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "db/rows.h"

namespace tarnhold::db {

namespace {

PGresult* Res(void* r) { return static_cast<PGresult*>(r); }

// NULL goes into the message unquoted, which tells it apart from a column holding the text "NULL".
// An index out of range also shows as NULL, since IsNull is true for it.
Error ColumnError(const Rows& rows, int row, int col, std::string_view what) {
  std::string text = rows.IsNull(row, col) ? "NULL" : Quote(rows.Get(row, col));
  return Errorf(Code::kInvalidArgument, "row {} column {}: cannot read {} as {}", row, col, text,
                what);
}

// Reads exactly `len` digits at s[*pos], advancing *pos.
bool Digits(std::string_view s, size_t* pos, size_t len, int* out) {
  // On failure neither *pos nor *out is changed.
  auto v = ReadDigits(s, *pos, len);
  if (!v) return false;
  *pos += len;
  *out = *v;
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff][(+|-)HH[:MM[:SS]]]", no offset meaning UTC.
std::optional<std::chrono::system_clock::time_point> ParsePgTime(std::string_view s) {
  using namespace std::chrono;
  size_t i = 0;
  int y, mo, d, h, mi, sec;
  auto expect = [&](char c, char alt = 0) {
    if (i >= s.size() || (s[i] != c && s[i] != alt)) return false;
    ++i;
    return true;
  };
  // The chain stops at the first mismatch, so the six fields are all set once it is passed. A
  // value such as "infinity" already fails on the year.
  if (!Digits(s, &i, 4, &y) || !expect('-') || !Digits(s, &i, 2, &mo) || !expect('-') ||
      !Digits(s, &i, 2, &d) || !expect(' ', 'T') || !Digits(s, &i, 2, &h) || !expect(':') ||
      !Digits(s, &i, 2, &mi) || !expect(':') || !Digits(s, &i, 2, &sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the calendar lacks, such as February 30. Second 60 is let through, and the
  // sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits after the ninth are stepped over but dropped, so finer fractions are cut, not
      // rounded.
      if (n < 9) frac_ns = frac_ns * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales to nanoseconds by the digits seen: ".25" gives 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (; n < 9; ++n) frac_ns *= 10;
  }
  int offset_s = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!Digits(s, &i, 2, &oh)) return std::nullopt;
    // The comma operator steps over the colon before the digits are read, so a colon without two
    // digits after it fails.
    if (i < s.size() && s[i] == ':' && (++i, !Digits(s, &i, 2, &om))) return std::nullopt;
    if (i < s.size() && s[i] == ':' && (++i, !Digits(s, &i, 2, &os))) return std::nullopt;
    // The sign covers minutes and seconds too: "-03:30" is -(10800 + 1800) = -12600.
    offset_s = sign * (oh * 3600 + om * 60 + os);
  }
  // Text left over, such as a trailing " BC", makes the whole value unreadable instead of being
  // ignored.
  if (i != s.size()) return std::nullopt;
  // The text is local time, so the offset is subtracted: 11:20:03+05:30 becomes 05:50:03 UTC.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(frac_ns) -
           seconds(offset_s);
  return time_point_cast<system_clock::duration>(t);
}

// A one-dimensional array literal as the server prints it.
std::optional<std::vector<std::string>> ParseTextArray(std::string_view s) {
  // The length test comes first because front() and back() need a character, and a lone "{" must
  // not pass. A literal with a bounds prefix such as "[0:1]={a,b}" is refused here.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::vector<std::string> out;
  if (s.size() == 2) return out;
  size_t i = 1;
  // Each round starts with i on the first character of an element. Index s.size() - 1 is the
  // closing brace, and i never passes it here, which keeps s[i] in bounds.
  for (;;) {
    std::string elem;
    if (s[i] == '{') return std::nullopt;  // nested: not a one-dimensional array
    if (s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size() - 1) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\') ++i;
        // Tested again because the backslash moved i: an escape right before the closing brace has
        // no character to stand for.
        if (i >= s.size() - 1) return std::nullopt;
        elem += s[i];
      }
      ++i;
    } else {
      // Remembers a backslash, so that an element spelling null with an escape stays text and is
      // not taken for the null element.
      bool escaped = false;
      for (; i < s.size() - 1 && s[i] != ','; ++i) {
        if (s[i] == '"' || s[i] == '{') return std::nullopt;
        if (s[i] == '\\') {
          escaped = true;
          if (++i >= s.size() - 1) return std::nullopt;
        }
        elem += s[i];
      }
      // An empty string has to be written as "", so "{a,,b}" and "{a,}" are refused.
      if (elem.empty() && !escaped) return std::nullopt;
      // An unquoted NULL is the null element, read as an empty string.
      if (!escaped && elem.size() == 4 && strncasecmp(elem.c_str(), "null", 4) == 0) elem.clear();
    }
    out.push_back(std::move(elem));
    if (i == s.size() - 1) return out;
    // Only a comma may follow an element that is not the last; text after a closing quote, as in
    // "{"a"b}", is refused.
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

Rows::Rows(void* pg_result) : res_(pg_result) {}
// The source is left with a null result, so PQclear runs once per result and the moved-from object
// reads as having no rows.
Rows::Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    if (res_) PQclear(Res(res_));
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (res_) PQclear(Res(res_));
}

int Rows::size() const { return res_ ? PQntuples(Res(res_)) : 0; }
int Rows::columns() const { return res_ ? PQnfields(Res(res_)) : 0; }

// libpq gives the count as text, and an empty string for a command without one, which reads as 0.
int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(Res(res_));
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string_view Rows::Command() const {
  if (!res_) return {};
  const char* c = PQcmdStatus(Res(res_));
  return c ? c : "";
}

// The range tests come before PQgetisnull, so it is asked only about cells that exist. Without a
// result every cell is NULL.
bool Rows::IsNull(int row, int col) const {
  return !res_ || row < 0 || col < 0 || row >= size() || col >= columns() ||
         PQgetisnull(Res(res_), row, col);
}

// The view points into the result's own memory and ends with it: copy the text if it must outlive
// this Rows or an assignment to it.
std::string_view Rows::Get(int row, int col) const {
  if (IsNull(row, col)) return {};
  return {PQgetvalue(Res(res_), row, col), static_cast<size_t>(PQgetlength(Res(res_), row, col))};
}

std::optional<std::string> Rows::GetOpt(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return std::string(Get(row, col));
}

Result<int64_t> Rows::GetInt(int row, int col) const {
  auto v = Get(row, col);
  auto n = ParseInt(v);
  if (IsNull(row, col) || !n) return Fail(ColumnError(*this, row, col, "int64"));
  return static_cast<int64_t>(*n);
}

Result<double> Rows::GetDouble(int row, int col) const {
  // strtod needs a terminated string, hence the copy. The end pointer must reach the last
  // character, so "1.5x" fails instead of reading as 1.5.
  std::string v(Get(row, col));
  char* end = nullptr;
  double d = v.empty() ? 0 : std::strtod(v.c_str(), &end);
  if (IsNull(row, col) || v.empty() || end != v.c_str() + v.size()) {
    return Fail(ColumnError(*this, row, col, "float64"));
  }
  return d;
}

Result<bool> Rows::GetBool(int row, int col) const {
  auto v = Get(row, col);
  if (!IsNull(row, col)) {
    if (v == "t" || v == "true") return true;
    if (v == "f" || v == "false") return false;
  }
  return Fail(ColumnError(*this, row, col, "bool"));
}

Result<std::chrono::system_clock::time_point> Rows::GetTime(int row, int col) const {
  auto v = Get(row, col);
  auto t = IsNull(row, col) ? std::nullopt : ParsePgTime(v);
  if (!t) return Fail(ColumnError(*this, row, col, "timestamp"));
  return *t;
}

// "{}" reads as an empty list, while a NULL column is an error.
Result<std::vector<std::string>> Rows::GetTextArray(int row, int col) const {
  auto v = Get(row, col);
  auto a = IsNull(row, col) ? std::nullopt : ParseTextArray(v);
  if (!a) return Fail(ColumnError(*this, row, col, "text[]"));
  return std::move(*a);
}

// Only the NULL test gives nullopt, and it covers an index out of range as well; text that is
// present but not a number still fails through GetInt.
Result<std::optional<int64_t>> Rows::GetOptInt(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return TRY(GetInt(row, col));
}

Result<std::optional<Rows::TimePoint>> Rows::GetOptTime(int row, int col) const {
  if (IsNull(row, col)) return std::nullopt;
  return TRY(GetTime(row, col));
}

}  // namespace tarnhold::db
