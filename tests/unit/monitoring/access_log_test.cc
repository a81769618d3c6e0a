/*
 * Checks Nginx::ParseLine from three sides: one good line compared field by field, tables of
 * accepted and rejected variants, and 20000 generated lines compared with a regular expression.
 * Failures are told apart by their message, so a line of the wrong shape, a bad timestamp and a
 * byte count out of range are separate outcomes. The rejection table edits one valid line in a
 * single place per case, which ties each error to one cause.
 */
#include "monitoring/access_log.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "base/format.h"

namespace tarnhold::monitoring {
namespace {

// The combined format as a regular expression: the oracle the scanner must
// agree with (\s as [\t\n\f\r ]).
const std::regex& Oracle() {
  // Static, so the costly compilation happens once and not for each generated line. The groups are
  // 1 address, 2 user, 3 time, 4 request, 5 status, 6 bytes, 7 referer and 8 user agent. Nothing
  // anchors the end, so text after the user agent's closing quote is allowed.
  static const std::regex re(
      R"re(([^\t\n\f\r ]+)[\t\n\f\r ]+-[\t\n\f\r ]+([^\t\n\f\r ]+)[\t\n\f\r ]+\[([^\]]+)\])re"
      R"re([\t\n\f\r ]+"([^"]*)"[\t\n\f\r ]+([0-9]{3})[\t\n\f\r ]+([0-9]+|-)[\t\n\f\r ]+"([^"]*)")re"
      R"re([\t\n\f\r ]+"([^"]*)")re");
  return re;
}

// The word after the last quote is deliberate: trailing text must not make the line fail or leak
// into UserAgent.
const char* kGood =
    R"(203.0.113.9 - alice [15/Dec/2026:11:20:03 +0100] "GET /a?b=1 HTTP/1.1" 200 512 "-" "curl/8.0" extra)";

TEST(ParseLine, FieldsOfACombinedLine) {
  auto e = Nginx::ParseLine(kGood);
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->RemoteAddr, "203.0.113.9");
  EXPECT_EQ(e->RemoteUser, "alice");
  EXPECT_EQ(e->Method, "GET");
  EXPECT_EQ(e->Path, "/a?b=1");
  EXPECT_EQ(e->Protocol, "HTTP/1.1");
  EXPECT_EQ(e->StatusCode, 200);
  EXPECT_EQ(e->BytesSent, 512);
  EXPECT_EQ(e->Referer, "-");
  EXPECT_EQ(e->UserAgent, "curl/8.0");
  EXPECT_EQ(e->TimestampOffsetSeconds, 3600);
  using namespace std::chrono;
  // Timestamp is in UTC: 11:20:03 at +0100 is 3600 seconds ahead, which leaves 10:20:03.
  EXPECT_EQ(e->Timestamp, sys_days{2026y / 12 / 15} + 10h + 20min + 3s);
}

TEST(ParseLine, RequestSplitsAndBytes) {
  struct Case {
    std::string request, bytes;
    std::string method, path, protocol;
    int64_t sent;
  };
  // The request is cut at its first two spaces: method, path, then everything left as the
  // protocol. A missing path becomes "/" and a missing protocol "?". Two spaces in a row give an
  // empty path, so "GET  /x" puts "/x" into the protocol. A "-" for the bytes counts as 0, and
  // INT64_MAX is the largest count accepted.
  const Case cases[] = {
      {"-", "-", "-", "/", "?", 0},
      {"", "0", "", "/", "?", 0},
      {"GET /x", "7", "GET", "/x", "?", 7},
      {"GET /x HTTP/1.1 trailing words", "9223372036854775807", "GET", "/x",
       "HTTP/1.1 trailing words", INT64_MAX},
      {"GET  /x", "1", "GET", "", "/x", 1},
  };
  for (const auto& c : cases) {
    std::string line = "1.2.3.4 - - [01/Jan/2026:00:00:00 +0000] \"" + c.request + "\" 404 " +
                       c.bytes + " \"r\" \"u\"";
    auto e = Nginx::ParseLine(line);
    ASSERT_TRUE(e.has_value()) << line << ": " << e.error().Message();
    EXPECT_EQ(e->Method, c.method) << line;
    EXPECT_EQ(e->Path, c.path) << line;
    EXPECT_EQ(e->Protocol, c.protocol) << line;
    EXPECT_EQ(e->BytesSent, c.sent) << line;
  }
}

TEST(ParseLine, RejectsWithTheRightError) {
  const std::string no_match = "parse error: line does not match nginx combined format";
  std::string base = R"(1.2.3.4 - - [01/Jan/2026:00:00:00 +0000] "GET / HTTP/1.1" 200 5 "r" "u")";
  // Replaces the first occurrence only. The searched text must occur in base, because replace
  // throws std::out_of_range when find returns npos. The spaces in " 5 " and " 200 " keep the
  // match on the whole field.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string line;
    std::string error_prefix;
  };
  // The shape is judged first, so a case expecting a timestamp or bytes error must still fit the
  // format. 9223372036854775808 is INT64_MAX + 1: all digits, hence a bytes error and no mismatch.
  const Case cases[] = {
      {"", no_match},
      {std::string(10, '\0'), no_match},
      {" " + base, no_match},
      {with(" - - ", " x - "), no_match},   // ident is not a hyphen
      {with(" 200 ", " 2000 "), no_match},  // four-digit status
      {with(" 200 ", " 20 "), no_match},
      {with(" 5 ", " -5 "), no_match},
      {with("\"u\"", "\"u"), no_match},  // unterminated user agent
      {with("[01/Jan/2026:00:00:00 +0000]", "[]"), no_match},
      {with("01/Jan", "31/Feb"), "parse timestamp: "},
      {with("01/Jan", "29/Feb"), "parse timestamp: "},  // 2026 is no leap year
      {with("Jan", "jan"), "parse timestamp: "},
      {with("00:00:00", "24:00:00"), "parse timestamp: "},
      {with("+0000", "0000"), "parse timestamp: "},
      {with("/2026:", "/7024:"), "parse timestamp: "},  // past the clock's range
      {with("/2026:", "/1600:"), "parse timestamp: "},
      {with("+0000]", "+0000 x]"), "parse timestamp: "},
      {with(" 5 ", " 9223372036854775808 "), "parse bytes: "},
      {with(" 5 ", " 99999999999999999999999 "), "parse bytes: "},
  };
  for (const auto& c : cases) {
    auto e = Nginx::ParseLine(c.line);
    ASSERT_FALSE(e.has_value()) << c.line;
    EXPECT_TRUE(e.error().Message().starts_with(c.error_prefix))
        << c.line << " -> " << e.error().Message();
  }
  // Counterparts of rejected cases: 2024 is a leap year, and a negative offset with half an hour
  // is valid.
  EXPECT_TRUE(Nginx::ParseLine(with("01/Jan/2026", "29/Feb/2024")).has_value());
  EXPECT_TRUE(Nginx::ParseLine(with("+0000", "-1130")).has_value());
}

// Lines built from pieces that are sometimes slightly wrong; scanner and
// oracle must agree on every one, fields included.
TEST(ParseLine, AgreesWithTheRegexOracle) {
  // The fixed seed yields the same random numbers on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The first option four times in five, else any.
  auto pick = [&](std::initializer_list<const char*> options) {
    auto it = options.begin();
    // The second draw may land on the first option again. With four options the first comes up in
    // 0.8 + 0.2 / 4 = 85% of the calls; listing the good piece twice, as for the hyphen, raises
    // that to 90%. Without such odds hardly any line built from so many pieces would be valid.
    if (rng() % 5 == 0) std::advance(it, rng() % options.size());
    return std::string(*it);
  };
  // "\v" is whitespace to many libraries but not in the oracle's set, so the scanner has to treat
  // it as an ordinary character.
  auto ws = [&] { return pick({" ", "  ", "\t", "", "\v", "\r ", "\n"}); };
  size_t accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string line =
        pick({"1.2.3.4", "::1", "", "a\"b", "x]y"}) + ws() + pick({"-", "-", "--", "x"}) + ws() +
        pick({"-", "bob", "", "[x"}) + ws() + pick({"[", "[", "", "x"}) +
        pick({"01/Jan/2026:00:00:00 +0000", "10/Oct/2000:13:55:36 -0700", "", "]", "x"}) +
        pick({"]", "]", "", "]]"}) + ws() +
        pick({"\"GET / HTTP/1.1\"", "\"-\"", "\"\"", "\"a", "GET"}) + ws() +
        pick({"200", "404", "2000", "20", "abc"}) + ws() + pick({"0", "-", "123", "--", "-1", ""}) +
        ws() + pick({"\"-\"", "\"http://r/\"", "\"", "-"}) + ws() +
        pick({"\"ua\"", "\"\"", "\"u", ""}) + pick({"", " tail", "\"", "\n"});
    std::smatch m;
    // match_continuous ties the match to the start of the line while leaving the end open;
    // regex_match would refuse the trailing text.
    bool oracle = std::regex_search(line, m, Oracle(), std::regex_constants::match_continuous);
    auto e = Nginx::ParseLine(line);
    if (!oracle) {
      ASSERT_FALSE(e.has_value()) << Quote(line);
      ASSERT_EQ(e.error().Message(), "parse error: line does not match nginx combined format");
      continue;
    }
    // Once the shape fits, only the time can still be wrong, for example "[x]". The byte pieces
    // are all small, so a bytes error here would be a disagreement.
    if (!e.has_value()) {
      ASSERT_TRUE(e.error().Message().starts_with("parse timestamp: ")) << Quote(line);
      continue;
    }
    ++accepted;
    EXPECT_EQ(e->RemoteAddr, m[1].str());
    EXPECT_EQ(e->RemoteUser, m[2].str());
    EXPECT_EQ(e->StatusCode, std::stoi(m[5].str()));
    EXPECT_EQ(e->BytesSent, m[6].str() == "-" ? 0 : std::stoll(m[6].str()));
    EXPECT_EQ(e->Referer, m[7].str());
    EXPECT_EQ(e->UserAgent, m[8].str());
  }
  // Keeps the test from passing emptily: if no generated line were accepted, the field comparisons
  // above would not run at all.
  EXPECT_GT(accepted, 10u);
}

}  // namespace
}  // namespace tarnhold::monitoring
