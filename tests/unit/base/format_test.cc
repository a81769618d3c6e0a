/*
 * Checks the text helpers: those that render durations, times, quoted strings and single-line
 * fields, and those that parse times, digits and integers or split text. Tables pair inputs with
 * expected results and put the edges of the accepted range beside ordinary values.
 */
#include "base/format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace tarnhold {
namespace {

using namespace std::chrono_literals;

// Below a second the largest fitting unit takes a fraction; from a second up, hours, minutes and
// seconds are chained and smaller units stay even when zero, as in 2h0m0s. 3723500 ms is 3600 s
// plus 120 s plus 3.5 s.
TEST(FormatDuration, CompactUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {999ns, "999ns"},        {12us, "12µs"}, {1500ns, "1.5µs"},
      {250ms, "250ms"},   {1500ms, "1.5s"},        {90s, "1m30s"}, {2h, "2h0m0s"},
      {-250ms, "-250ms"}, {3723500ms, "1h2m3.5s"}, {1s, "1s"},     {1234567ns, "1.234567ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote("help"), "\"help\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("é✓"), "\"é✓\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

// The length of 7 keeps the NUL inside the input. In the fourth case the byte c3 opens a two-byte
// sequence that 28 cannot continue, so it alone is escaped and 28 stays an opening parenthesis.
TEST(EscapeField, KeepsLinesWhole) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"site.config.requested", "site.config.requested"},
      {"a\nb\r\t", "a\\nb\\r\\t"},
      {std::string("\x1b[31m\0x", 7), "\\x1b[31m\\x00x"},
      {"\xc3\x28 \xff", "\\xc3( \\xff"},
      {"\u2028\u0085é", "\\u2028\\u0085é"},
      // Quote marks and backslashes stay as they are: JSON reads as JSON.
      {R"({"a":"b\"c"})", R"({"a":"b\"c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeField(c.in), c.want) << Quote(c.in);
}

TEST(RFC3339, RoundTripAndRejects) {
  auto t = ParseRFC3339("2026-12-15T11:20:03.25+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T10:20:03.25Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-15T10:20:03Z");
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-15T11:20:03", "2026-12-15T11:20:03Zjunk", "12"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// The offset counts before the range check: 23:00 at -01:00 is midnight UTC on April 12, just past
// the end. The last value accepted ends in 807, one nanosecond below the first refused.
TEST(RFC3339, TimesOutsideTheClockAreRefused) {
  // The clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
  for (const char* far :
       {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1677-09-21T00:00:00Z",
        "2262-04-12T00:00:00Z", "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:00:00-01:00"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t.has_value()) << far;
    EXPECT_EQ(t.error().Message(),
              fmt::format("parsing time {} as RFC 3339: out of range", Quote(far)));
  }
  for (const char* near :
       {"1677-09-22T00:00:00Z", "2262-04-11T23:47:16.854775807Z", "1970-01-01T00:00:00Z"}) {
    EXPECT_TRUE(ParseRFC3339(near).has_value()) << near;
  }
}

// Asking for zero digits yields 0, while a position past the end or a field cut short yields no
// value.
TEST(ReadDigits, ExactlyNDigits) {
  struct Case {
    const char* text;
    size_t pos, n;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"2026-12", 0, 4, 2026},         {"2026-12", 5, 2, 12},
      {"2026-12", 5, 3, std::nullopt}, {"20x6", 0, 4, std::nullopt},
      {"12", 3, 1, std::nullopt},      {"007", 0, 3, 7},
      {"-1", 0, 2, std::nullopt},      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadDigits(c.text, c.pos, c.n), c.want) << c.text << " at " << c.pos;
  }
}

TEST(ParseInt, SignsAndErrors) {
  EXPECT_EQ(ParseInt("42").value(), 42);
  EXPECT_EQ(ParseInt("-7").value(), -7);
  EXPECT_EQ(ParseInt("+7").value(), 7);
  for (const char* bad : {"", "abc", "1.5", " 1", "+-1", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseInt("abc").error().Message(), "parsing \"abc\": invalid syntax");
}

// n separators give n + 1 pieces, so empty text gives one empty piece.
TEST(Split, KeepsEveryPieceIncludingEmptyOnes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a::b", ':'), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ':'), (V{""}));
  EXPECT_EQ(Split("/a/", '/'), (V{"", "a", ""}));
  EXPECT_EQ(Split("line\n", '\n'), (V{"line", ""}));
}

}  // namespace
}  // namespace tarnhold
