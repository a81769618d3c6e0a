/*
 * Checks the readers that take single members out of an event payload, and the parsing of UUIDs.
 * One constant payload is run through every simple reader, with a table giving the result for each
 * member and for an absent key. Those readers answer a missing member with a default, whereas
 * ParseUUID and UUID return an error with code kInvalidArgument.
 */
#include "daemon/payload.h"

#include <gtest/gtest.h>

namespace tarnhold::daemon::payload {
namespace {

using nlohmann::json;

// One payload with a member of every JSON kind; each reader is checked
// against all of them, so the "missing or other kind" rules are explicit.
const json kPayload = {
    {"s", "text"},
    {"empty", ""},
    {"t", true},
    {"f", false},
    {"i", 42},
    {"neg", -3},
    {"fl", 7.9},
    {"negfl", -7.9},
    {"big", 1e30},
    {"nbig", -1e30},
    {"max", 9223372036854775807LL},
    {"umax", 18446744073709551615ULL},
    {"million", 1e6},
    {"null", nullptr},
    {"arr", {1, "a"}},
    {"obj", {{"k", 1}}},
};

TEST(PayloadTest, ReadersApplyTheirRuleToEveryKind) {
  struct Case {
    const char* key;
    std::string string;
    // Tells an empty string from no string: "empty" gives "", while null, numbers and absent keys
    // give nothing.
    std::optional<std::string> optional_string;
    // Strings come without quotes, null and absent as empty text, arrays and objects as compact
    // JSON. Numbers print as doubles, so 9223372036854775807 reads 9.223372036854776e+18.
    std::string text;
    bool boolean;
    // Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. A number outside the
    // int64_t range, such as 1e30, gives nullopt, while a missing member or another kind gives 0.
    std::optional<int64_t> integer;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"s", "text", "text", "text", false, 0},
      {"empty", "", "", "", false, 0},
      {"t", "", none, "true", true, 0},
      {"f", "", none, "false", false, 0},
      {"i", "", none, "42", false, 42},
      {"neg", "", none, "-3", false, -3},
      {"fl", "", none, "7.9", false, 7},
      {"negfl", "", none, "-7.9", false, -7},
      {"big", "", none, "1e+30", false, std::nullopt},
      {"nbig", "", none, "-1e+30", false, std::nullopt},
      {"max", "", none, "9.223372036854776e+18", false, 9223372036854775807LL},
      {"umax", "", none, "1.8446744073709552e+19", false, std::nullopt},
      {"million", "", none, "1e+06", false, 1000000},
      {"null", "", none, "", false, 0},
      {"arr", "", none, R"([1,"a"])", false, 0},
      {"obj", "", none, R"({"k":1})", false, 0},
      {"absent", "", none, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(String(kPayload, c.key), c.string);
    EXPECT_EQ(OptionalString(kPayload, c.key), c.optional_string);
    // The overload that takes the object's map directly must agree with the one that takes the
    // whole payload.
    EXPECT_EQ(OptionalString(kPayload.get_ref<const json::object_t&>(), c.key), c.optional_string);
    EXPECT_EQ(Text(kPayload, c.key), c.text);
    EXPECT_EQ(Bool(kPayload, c.key), c.boolean);
    EXPECT_EQ(Int(kPayload, c.key), c.integer);
  }
  // A payload that is not an object has no members.
  for (const json& not_object : {json(nullptr), json("site_id"), json::array({"site_id"})}) {
    // The string and the array both contain the text "site_id", which must not count as a member
    // of that name.
    EXPECT_EQ(Find(not_object, "site_id"), nullptr);
    EXPECT_EQ(String(not_object, "site_id"), "");
    EXPECT_EQ(Int(not_object, "site_id"), 0);
  }
}

TEST(PayloadTest, UUIDFormsBecomeCanonical) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Canonical, upper case, in braces, with the urn:uuid: prefix, and 32 hex digits without dashes.
  for (std::string in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto got = ParseUUID(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  struct Bad {
    std::string in, want;
  };
  // Length is judged before content: "not-a-uuid" is reported by its 10 characters, while the path
  // gets past the length check and is refused for its format.
  for (const Bad& b : std::vector<Bad>{
           {"not-a-uuid", "invalid UUID length: 10"},
           {"", "invalid UUID length: 0"},
           {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
           {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
           // A path element never survives parsing.
           {"../../../../etc/passwd-xx-xxxx-xxxxxxx", "invalid UUID format"},
       }) {
    auto got = ParseUUID(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().Message(), b.want) << b.in;
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
  }
}

TEST(PayloadTest, RequiredUUIDNamesTheKey) {
  const std::string missing = "missing site_id in event payload";
  struct Case {
    json payload;
    std::string want;  // the id, or the error message
    bool ok;
  };
  // An absent, empty, numeric or null member gives the caller's message unchanged. Only a
  // non-empty string is parsed, and a parse error is prefixed with "invalid site_id: ".
  for (const Case& c : std::vector<Case>{
           {{{"site_id", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}},
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
            true},
           {json::object(), missing, false},
           {{{"site_id", ""}}, missing, false},
           {{{"site_id", 7}}, missing, false},
           {{{"site_id", nullptr}}, missing, false},
           {{{"site_id", "not-a-uuid"}}, "invalid site_id: invalid UUID length: 10", false},
       }) {
    auto got = UUID(c.payload, "site_id", missing);
    ASSERT_EQ(bool(got), c.ok) << c.payload.dump();
    // The expected text is the id on success and the message on failure, so one field serves both
    // outcomes.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.payload.dump();
    if (!got) {
      EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace tarnhold::daemon::payload
