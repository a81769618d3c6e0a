/*
 * Parses JSON payloads into upload and archive tasks and checks the exact error text or the
 * resulting fields. Ev wraps each payload in an event; in the tables an empty error means that the
 * payload must parse.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/event.h"
#include "files/upload_handler.h"

namespace tarnhold::files {
namespace {

// The fixed ID shows when a task falls back to the event's id. The payload must be valid JSON,
// since parse throws otherwise.
daemon::Event Ev(const char* payload) {
  daemon::Event e;
  e.ID = "event-id";
  e.Payload = nlohmann::json::parse(payload);
  return e;
}

// A size may be a number or a numeric string such as "12"; a negative value, or 1e30, which no
// 64-bit integer holds, is refused.
TEST(FilePayloadTest, UploadPayloads) {
  struct Case {
    const char* payload;
    std::string error;
  } cases[] = {
      {R"({"site_id":"s","upload_id":"u","tmp_path":"p","original_filename":"f","size":"12"})", ""},
      {R"({"upload_id":"u","tmp_path":"p","original_filename":"f"})", "missing site_id"},
      {R"({"site_id":5,"upload_id":"u","tmp_path":"p","original_filename":"f"})",
       "missing site_id"},
      {R"({"site_id":"s","tmp_path":"p","original_filename":"f"})", "missing upload_id"},
      {R"({"site_id":"s","upload_id":"u","original_filename":"f"})", "missing tmp_path"},
      {R"({"site_id":"s","upload_id":"u","tmp_path":"p"})", "missing original_filename"},
      {R"({"site_id":"s","upload_id":"u","tmp_path":"p","original_filename":"f","size":-1})",
       "invalid size"},
      {R"({"site_id":"s","upload_id":"u","tmp_path":"p","original_filename":"f","size":1e30})",
       "invalid size"},
  };
  for (const auto& c : cases) {
    auto t = parseFileUploadTask(Ev(c.payload));
    EXPECT_EQ(t ? "" : t.error().Message(), c.error) << c.payload;
  }
  // An empty task_id counts as absent, so the event's id is used, and the fraction of 7.9 is cut
  // off.
  auto t = parseFileUploadTask(Ev(
      R"({"task_id":"","site_id":"s","upload_id":"u","tmp_path":"p","original_filename":"f","size":7.9})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TaskID, "event-id");
  EXPECT_EQ(t->Size, 7);
}

// Items that are not strings are dropped: ["a",5,"b"] gives a and b, while [5] leaves nothing and
// is an error, as is a bare string.
TEST(FilePayloadTest, ArchivePayloads) {
  struct Case {
    const char* payload;
    std::string error;
  } cases[] = {
      {R"({"site_id":"s","format":"TAR","output_name":"o","items":["a",5,"b"]})", ""},
      {R"({"format":"zip","output_name":"o","items":["a"]})", "missing site_id"},
      {R"({"site_id":"s","format":"zip","output_name":"o","items":[5]})", "missing archive items"},
      {R"({"site_id":"s","format":"zip","output_name":"o","items":"a"})", "missing archive items"},
      {R"({"site_id":"s","format":"tgz","output_name":"o","items":["a"]})",
       "invalid archive format"},
      {R"({"site_id":"s","format":"zip","items":["a"]})", "missing output_name"},
  };
  for (const auto& c : cases) {
    auto t = parseFileArchiveTask(Ev(c.payload));
    EXPECT_EQ(t ? "" : t.error().Message(), c.error) << c.payload;
  }
  // The first case also shows that the format is lowercased, from TAR to tar.
  auto t = parseFileArchiveTask(Ev(cases[0].payload));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Format, "tar");
  EXPECT_EQ(t->TaskID, "event-id");
  EXPECT_EQ(t->Items, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarnhold::files
