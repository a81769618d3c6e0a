/*
 * Decodes raw JSON text with DecodeEvent and checks the fields or the error that come back, then
 * checks RedactSecrets on text. The decode tests go from a full envelope through absent, null and
 * oddly cased keys to input that must be refused. Each one first asserts whether a value came
 * back, because the checks after it read that value or the error. RedactSecrets takes plain text,
 * not a decoded event, so its inputs include truncated JSON and text that is not JSON.
 */
#include "daemon/event.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tarnhold::daemon {
namespace {

TEST(DecodeEvent, FullEnvelope) {
  // The member "big" is 2^64 - 1, above the signed 64-bit range. The member "extra" is no envelope
  // field and must not make decoding fail.
  auto ev = DecodeEvent(R"({
    "type": "site.config.requested", "id": "e1", "timestamp": "2026-12-15T11:20:03.25+01:00",
    "source_id": "panel", "node_id": "n1", "user_id": "u1",
    "payload": {"site_id": "s1", "n": 12, "big": 18446744073709551615, "nested": {"k": [1, -2, 1.5]}},
    "metadata": {"trace": "t"}, "extra": [1, 2]
  })");
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Type, "site.config.requested");
  EXPECT_EQ(ev->ID, "e1");
  ASSERT_TRUE(ev->Timestamp.has_value());
  // The offset is folded into UTC: 11:20:03.25 at +01:00 prints as 10:20:03.25Z.
  EXPECT_EQ(FormatRFC3339Nano(*ev->Timestamp), "2026-12-15T10:20:03.25Z");
  EXPECT_EQ(ev->SourceID, "panel");
  EXPECT_EQ(ev->NodeID, "n1");
  EXPECT_EQ(ev->UserID, "u1");
  EXPECT_EQ(ev->Payload["site_id"], "s1");
  EXPECT_EQ(ev->Metadata["trace"], "t");
  // Every number, however written and however deep, is a double.
  EXPECT_TRUE(ev->Payload["n"].is_number_float());
  // Reading as double would also work on a stored integer, so it is the kind check that proves the
  // conversion.
  EXPECT_EQ(ev->Payload["n"].get<double>(), 12.0);
  EXPECT_TRUE(ev->Payload["big"].is_number_float());
  const auto& list = ev->Payload["nested"]["k"];
  ASSERT_EQ(list.size(), 3u);
  for (const auto& v : list) EXPECT_TRUE(v.is_number_float()) << v.dump();
  EXPECT_EQ(list[1].get<double>(), -2.0);
}

TEST(DecodeEvent, OptionalAndNullMembers) {
  // Absent and null members leave their fields empty.
  for (const char* text : {
           R"({"type": "ssl.issue"})",
           R"({"type": "ssl.issue", "timestamp": null, "user_id": null, "payload": null,
               "metadata": null, "id": null, "node_id": null, "source_id": null})",
       }) {
    auto ev = DecodeEvent(text);
    ASSERT_TRUE(ev.has_value()) << text << ": " << ev.error().Message();
    EXPECT_EQ(ev->Type, "ssl.issue");
    EXPECT_EQ(ev->ID, "");
    EXPECT_FALSE(ev->Timestamp.has_value());
    EXPECT_FALSE(ev->UserID.has_value());
    // An absent or null payload must become an empty object. A JSON null also reports empty(), so
    // is_object() is needed to tell the two apart.
    EXPECT_TRUE(ev->Payload.is_object() && ev->Payload.empty());
    EXPECT_TRUE(ev->Metadata.is_object() && ev->Metadata.empty());
  }
  auto empty = DecodeEvent("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Type, "");
}

TEST(DecodeEvent, KeysMatchWithoutRegardToCase) {
  auto ev = DecodeEvent(R"({"TYPE": "a", "Id": "b", "Node_ID": "c", "PayLoad": {"x": 1}})");
  ASSERT_TRUE(ev.has_value()) << ev.error().Message();
  EXPECT_EQ(ev->Type, "a");
  EXPECT_EQ(ev->ID, "b");
  EXPECT_EQ(ev->NodeID, "c");
  // One member shows that "PayLoad" was matched; an unmatched key would leave the payload empty.
  EXPECT_EQ(ev->Payload.size(), 1u);

  // The exact spelling wins over another casing, wherever it stands.
  for (const char* text :
       {R"({"Type": "wrong", "type": "right"})", R"({"type": "right", "TYPE": "wrong"})"}) {
    // "right" stands last in the first text and first in the second, so neither a first-wins nor a
    // last-wins rule could pass both.
    auto exact = DecodeEvent(text);
    ASSERT_TRUE(exact.has_value()) << text;
    EXPECT_EQ(exact->Type, "right") << text;
  }
  // A repeated key: the last value wins.
  auto repeated = DecodeEvent(R"({"id": "first", "id": "second"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->ID, "second");
  // Payload keys keep their case: only the envelope folds.
  auto payload = DecodeEvent(R"({"payload": {"Task_ID": "x"}})");
  ASSERT_TRUE(payload.has_value());
  EXPECT_FALSE(payload->Payload.contains("task_id"));
}

// Covers text that does not parse, including trailing characters and the byte \xff, which is not
// valid UTF-8; then top-level values that are not objects; then members of the wrong kind and bad
// timestamps. A member error uses the lower-case name even when the input wrote "Type".
TEST(DecodeEvent, RejectsMalformedMessages) {
  struct Case {
    const char* text;
    const char* want_error;  // the whole message, or a prefix when it ends in "..."
  } cases[] = {
      {"", "parse error..."},
      {"not json", "parse error..."},
      {R"({"type": "a"} trailing)", "parse error..."},
      {R"({"type": "a")", "parse error..."},
      {"[]", "expected a JSON object, got array"},
      {"null", "expected a JSON object, got null"},
      {R"("text")", "expected a JSON object, got string"},
      {"42", "expected a JSON object, got number"},
      {R"({"type": 5})", "type: expected a JSON string, got number"},
      {R"({"Type": true})", "type: expected a JSON string, got boolean"},
      {R"({"id": {}})", "id: expected a JSON string, got object"},
      {R"({"source_id": []})", "source_id: expected a JSON string, got array"},
      {R"({"node_id": 1.5})", "node_id: expected a JSON string, got number"},
      {R"({"user_id": 7})", "user_id: expected a JSON string, got number"},
      {R"({"timestamp": ""})", "timestamp: parsing time \"\" as RFC 3339: invalid format"},
      {R"({"timestamp": 1700000000})", "timestamp: expected a JSON string, got number"},
      {R"({"timestamp": "2026-12-15 11:20"})",
       "timestamp: parsing time \"2026-12-15 11:20\" as RFC 3339: invalid format"},
      {R"({"payload": [1, 2]})", "payload: expected a JSON object, got array"},
      {R"({"payload": "x"})", "payload: expected a JSON object, got string"},
      {R"({"metadata": 3})", "metadata: expected a JSON object, got number"},
      {"{\"type\": \"a\xff\"}", "parse error..."},
  };
  for (const auto& c : cases) {
    auto ev = DecodeEvent(c.text);
    ASSERT_FALSE(ev.has_value()) << c.text;
    std::string want = c.want_error;
    std::string got = ev.error().Message();
    EXPECT_FALSE(got.empty()) << c.text;
    if (want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, want) << c.text;
    }
    EXPECT_TRUE(ev.error().Is(Code::kInvalidArgument)) << c.text;
  }
}

TEST(DecodeEvent, ParseErrorsDoNotQuoteTheInput) {
  // \q is not a JSON escape, so parsing stops inside the password, right after "s3cr". Manager
  // writes this message to its log, so a quoted fragment would put part of the secret there.
  auto ev = DecodeEvent(R"({"payload": {"password": "s3cr\qt"}})");
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().Message().find("s3cr"), std::string::npos) << ev.error().Message();
}

TEST(DecodeEvent, BoundsNesting) {
  std::string ok = std::string(100, '[') + std::string(100, ']');
  auto shallow = DecodeEvent(R"({"payload": {"a": )" + ok + "}}");
  ASSERT_TRUE(shallow.has_value()) << shallow.error().Message();

  // The 200000 brackets are never closed, so the text is malformed too. Getting the depth message
  // instead of a parse error shows that the limit acts before the end of the text is reached.
  std::string deep = R"({"payload": {"a": )" + std::string(200000, '[');
  auto refused = DecodeEvent(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "nesting deeper than 10000 levels");
}

TEST(RedactSecrets, MasksSecretValuesEvenInBrokenText) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {R"({"payload": {"password": "hunter2", "username": "bob"}})",
       R"({"payload": {"password": "[REDACTED]", "username": "bob"}})"},
      {R"({"private_key" : "-----BEGIN\nKEY-----", "root_Password":"x\"y"})",
       R"({"private_key" : "[REDACTED]", "root_Password":"[REDACTED]"})"},
      {R"({"agent_token": "abc", "n": 1)", R"({"agent_token": "[REDACTED]", "n": 1)"},
      // Cut off inside the secret: everything after the quote is hidden.
      {R"({"password": "hunt)", R"({"password": "[REDACTED]")"},
      // Only values are masked, of every kind, under any key naming a secret.
      {R"({"note": "password", "password_len": 7})",
       R"({"note": "password", "password_len": "[REDACTED]"})"},
      {R"({"password":12345678,"token":["a","b"],"n":1})",
       R"({"password":"[REDACTED]","token":"[REDACTED]","n":1})"},
      {R"({"pass\u0077ord":"x","db_pass":null,"apiKey":{"k":"v","w":[1]},"Credentials":true})",
       R"({"pass\u0077ord":"[REDACTED]","db_pass":"[REDACTED]","apiKey":"[REDACTED]","Credentials":"[REDACTED]"})"},
      {R"({"auth": {"user": "bob", "nested": "}]\""}, "site": "a"})",
       R"({"auth": "[REDACTED]", "site": "a"})"},
      {R"({"secret": [1, {"x": 2)", R"({"secret": "[REDACTED]")"},
      {"not json at all", "not json at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace tarnhold::daemon
