// Column conversions of Rows, over results built in memory (no server).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>

#include "base/format.h"
#include "db/pool.h"
#include "db/row_reader.h"

namespace tarnhold::db {
namespace {

// One text column, one row per value; nullopt is SQL NULL.
Rows Column(const std::vector<std::optional<std::string>>& values) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  PGresAttDesc attr{};
  attr.name = const_cast<char*>("v");
  attr.format = 0;
  attr.typlen = -1;
  PQsetResultAttrs(res, 1, &attr);
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    const auto& v = values[i];
    PQsetvalue(res, i, 0, v ? const_cast<char*>(v->c_str()) : nullptr,
               v ? static_cast<int>(v->size()) : -1);
  }
  return Rows(res);
}

// One row with one text column per value; nullopt is SQL NULL.
Rows Row(const std::vector<std::optional<std::string>>& values) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> attrs(values.size());
  for (auto& a : attrs) {
    a.name = const_cast<char*>("v");
    a.typlen = -1;
  }
  PQsetResultAttrs(res, static_cast<int>(attrs.size()), attrs.data());
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    const auto& v = values[i];
    PQsetvalue(res, 0, i, v ? const_cast<char*>(v->c_str()) : nullptr,
               v ? static_cast<int>(v->size()) : -1);
  }
  return Rows(res);
}

TEST(RowsTest, GetTimeReadsServerText) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339 in UTC; nullptr: an error
  };
  const Case cases[] = {
      {"2026-12-15 11:20:03", "2026-12-15T11:20:03Z"},
      {"2026-12-15 11:20:03.123456", "2026-12-15T11:20:03.123456Z"},
      {"2026-12-15 11:20:03.25+00", "2026-12-15T11:20:03.25Z"},
      {"2026-12-15 11:20:03+05:30", "2026-12-15T05:50:03Z"},
      {"2026-12-15 01:20:03-05", "2026-12-15T06:20:03Z"},
      {"2026-01-01 00:10:00+01", "2025-12-31T23:10:00Z"},
      {"1890-03-01 00:00:00+00:53:28", "1890-02-28T23:06:32Z"},
      {"2024-02-29 12:00:00", "2024-02-29T12:00:00Z"},
      {"2023-02-29 12:00:00", nullptr},
      {"2026-12-15", nullptr},
      {"2026-12-15 11:20:03 BC", nullptr},
      {"infinity", nullptr},
      {"2026-12-15 11:20:03.", nullptr},
      {"2026-12-15 11:20:03+5", nullptr},
  };
  for (const auto& c : cases) {
    auto rows = Column({c.text});
    auto t = rows.GetTime(0, 0);
    if (c.want) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
      EXPECT_EQ(FormatRFC3339Nano(*t), c.want) << c.text;
    } else {
      EXPECT_FALSE(t) << c.text << " read as " << FormatRFC3339Nano(*t);
    }
  }
}

TEST(RowsTest, GetTextArrayReadsServerText) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<V> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"{}", V{}},
      {"{a,b}", V{"a", "b"}},
      {R"({"a b","",NULL,"NULL",null})", V{"a b", "", "", "NULL", ""}},
      {R"({"say \"hi\"","back\\slash","a,b","{x}"})", V{"say \"hi\"", "back\\slash", "a,b", "{x}"}},
      {"{élan,日本}", V{"élan", "日本"}},
      {"{{a,b},{c,d}}", std::nullopt},
      {"{a,}", std::nullopt},
      {R"({"unterminated})", std::nullopt},
      {"a,b", std::nullopt},
      {"{a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = Column({c.text});
    auto got = rows.GetTextArray(0, 0);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(RowsTest, ScalarConversionsAndNulls) {
  auto rows = Column({"42", "-9223372036854775808", "t", "f", "1.5", "NaN", "abc", std::nullopt});
  EXPECT_EQ(rows.GetInt(0, 0).value(), 42);
  EXPECT_EQ(rows.GetInt(1, 0).value(), INT64_MIN);
  EXPECT_TRUE(rows.GetBool(2, 0).value());
  EXPECT_FALSE(rows.GetBool(3, 0).value());
  EXPECT_DOUBLE_EQ(rows.GetDouble(4, 0).value(), 1.5);
  EXPECT_TRUE(std::isnan(rows.GetDouble(5, 0).value()));
  EXPECT_FALSE(rows.GetInt(6, 0));
  EXPECT_FALSE(rows.GetBool(6, 0));
  EXPECT_FALSE(rows.GetDouble(6, 0));

  // NULL reads as absent, never as a zero value.
  EXPECT_TRUE(rows.IsNull(7, 0));
  EXPECT_EQ(rows.GetOpt(7, 0), std::nullopt);
  EXPECT_EQ(rows.GetOpt(0, 0), "42");
  auto n = rows.GetInt(7, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "row 7 column 0: cannot read NULL as int64");
  EXPECT_FALSE(rows.GetTime(7, 0));
  EXPECT_FALSE(rows.GetTextArray(7, 0));
}

// The reader walks the columns in order, failed reads included, and keeps
// the three NULL rules apart: strict readers fail, Opt reads nullopt, Or
// reads the given value.
TEST(RowReaderTest, ReadsColumnsInOrderWithEachNullRule) {
  auto rows = Row({"id-1", std::nullopt, "7", std::nullopt, "t", std::nullopt, "2.5",
                   "2026-12-15 11:20:03", std::nullopt, "{a,b}", std::nullopt});
  RowReader r(rows, 0);
  EXPECT_EQ(r.Text(), "id-1");
  EXPECT_EQ(r.OptText(), std::nullopt);
  EXPECT_EQ(r.OptInt<int>().value(), 7);
  EXPECT_EQ(r.IntOr(-1).value(), -1);
  EXPECT_TRUE(r.Bool().value());
  auto strict = r.Bool();
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "row 0 column 5: cannot read NULL as bool");
  EXPECT_DOUBLE_EQ(r.DoubleOr(0).value(), 2.5);
  EXPECT_EQ(FormatRFC3339(r.Time().value()), "2026-12-15T11:20:03Z");
  EXPECT_EQ(r.OptTime().value(), std::nullopt);
  EXPECT_EQ(r.TextArray().value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.TextOr("{}"), "{}");
  EXPECT_EQ(r.column(), 11);
  EXPECT_TRUE(r.Done());
}

// Done catches a scan and a column list that drifted apart, either way.
TEST(RowReaderTest, DoneFailsUnlessEveryColumnWasRead) {
  auto rows = Row({"a", "b", "c"});
  RowReader short_scan(rows, 0);
  short_scan.Skip(2);
  auto st = short_scan.Done();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "row 0: read 2 columns of 3");

  RowReader long_scan(rows, 0);
  long_scan.Skip(3);
  EXPECT_FALSE(long_scan.Time()) << "a column past the end reads as NULL";
  EXPECT_FALSE(long_scan.Done());
}

TEST(RowReaderTest, OptIntRefusesValuesOutsideTheFieldsType) {
  auto rows = Row({"2147483648", "-2147483648", "abc"});
  RowReader r(rows, 0);
  auto big = r.OptInt<int32_t>();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "row 0 column 0: 2147483648 is out of range");
  EXPECT_EQ(r.OptInt<int32_t>().value(), INT32_MIN);
  EXPECT_FALSE(r.OptInt<int64_t>());
}

TEST(ParamsTest, BuildersGiveServerText) {
  using namespace std::chrono;
  EXPECT_EQ(TextArray({}), "{}");
  EXPECT_EQ(TextArray({"a", "", "NULL", R"(q"b\s)", "x,y"}), R"({"a","","NULL","q\"b\\s","x,y"})");
  EXPECT_EQ(Int(-7), "-7");
  EXPECT_EQ(Bool(true), "true");
  EXPECT_EQ(Null(), std::nullopt);
  auto t =
      sys_days(year(2026) / 12 / 15) + hours(11) + minutes(20) + seconds(3) + microseconds(250);
  EXPECT_EQ(Time(t), "2026-12-15T11:20:03.00025Z");
  std::optional<int64_t> none;
  EXPECT_EQ(Optional(none, Int), std::nullopt);
  EXPECT_EQ(Optional(std::optional<int64_t>(5), Int), "5");
  EXPECT_EQ(OptionalText(std::nullopt), std::nullopt);
  EXPECT_EQ(OptionalText("x"), "x");
  EXPECT_EQ(OptionalInt(std::optional<int32_t>(-3)), "-3");
  EXPECT_EQ(OptionalInt(std::optional<int>()), std::nullopt);
  EXPECT_EQ(OptionalTime(t), "2026-12-15T11:20:03.00025Z");
  EXPECT_EQ(OptionalTime(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tarnhold::db
