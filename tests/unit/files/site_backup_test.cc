/*
 * Checks the helpers around a site backup: parsing an event into a task, printing a mode as a
 * listing string, encoding JSON and summarising a certificate path. Each is called directly and
 * compared with exact values; only the path summary touches the disk.
 */
#include "files/site_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarnhold::files {
namespace {

TEST(SiteBackupTaskTest, PayloadDefaultsAndErrors) {
  struct Case {
    nlohmann::json payload;
    std::string want_error;  // empty: parses
    std::string backup_id, type;
  };
  // A wrong JSON type counts as absent: the numeric backup_id falls back to the event's id, while
  // the boolean site_id has no fallback and is an error.
  const std::vector<Case> cases = {
      {{{"backup_id", "b"}, {"site_id", "s"}}, "", "b", "full"},
      {{{"site_id", "s"}}, "", "event-id", "full"},                    // the event's id
      {{{"backup_id", 7}, {"site_id", "s"}}, "", "event-id", "full"},  // not a string
      {{{"site_id", "s"}, {"backup_type", "full"}}, "", "event-id", "full"},
      {{{"backup_id", "b"}}, "missing site_id", "", ""},
      {{{"backup_id", "b"}, {"site_id", true}}, "missing site_id", "", ""},
      {{{"backup_id", "b"}, {"site_id", "s"}, {"backup_type", "incremental"}},
       "unsupported backup type",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    daemon::Event ev;
    ev.ID = "event-id";
    ev.Payload = c.payload;
    auto task = parseSiteBackupTask(ev);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(task);
      EXPECT_EQ(task.error().Message(), c.want_error);
      // A refused payload yields no task, so the field checks below must be passed over.
      continue;
    }
    ASSERT_TRUE(task) << task.error().Message();
    EXPECT_EQ(task->BackupID, c.backup_id);
    EXPECT_EQ(task->BackupType, c.type);
  }
  // With no id in the payload or on the event, the fallback has nothing to offer.
  daemon::Event no_id;
  no_id.Payload = {{"site_id", "s"}};
  EXPECT_EQ(parseSiteBackupTask(no_id).error().Message(), "missing backup_id");
}

TEST(SiteBackupTaskTest, ModeStringsAsListed) {
  struct Case {
    mode_t mode;
    const char* want;
  };
  // The setuid, setgid and sticky marks share the execute column: lower case when x is set as
  // well, upper case when it is not. So 04750 gives rws for the owner and 04640 gives rwS.
  for (const Case& c : std::vector<Case>{{S_IFREG | 0640, "-rw-r-----"},
                                         {S_IFDIR | 0750, "drwxr-x---"},
                                         {S_IFREG | 04750, "-rwsr-x---"},
                                         {S_IFREG | 04640, "-rwSr-----"},
                                         {S_IFREG | 02755, "-rwxr-sr-x"},
                                         {S_IFDIR | 01777, "drwxrwxrwt"},
                                         {S_IFDIR | 01776, "drwxrwxrwT"},
                                         {S_IFLNK | 0777, "lrwxrwxrwx"},
                                         {S_IFIFO | 0600, "prw-------"}})
    EXPECT_EQ(FileModeString(c.mode), c.want);
}

TEST(SiteBackupTaskTest, JsonMembersAndPathSummaries) {
  // b is given before a, and z before _, because the encoder must sort the keys at each level.
  nlohmann::json j = {{"b", {1, 2}},
                      {"a", nullptr},
                      {"c", {{"z", ""}, {"_", false}}},
                      {"e", nlohmann::json::array()}};
  EXPECT_EQ(EncodeJSON(j),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {\n    \"_\": false,\n"
            "    \"z\": \"\"\n  },\n  \"e\": []\n}\n");

  EXPECT_EQ(certificatePathSummary("  "),
            (nlohmann::json{{"path", ""}, {"exists", false}, {"size", 0}}));
  // A directory is reported as not existing, and its summary has no mode or mod_time.
  std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(certificatePathSummary(dir),
            (nlohmann::json{{"path", dir}, {"exists", false}, {"size", 0}}));
  std::string file = dir + "/tarnhold-summary-test.pem";
  std::ofstream(file) << "12345";
  ::chmod(file.c_str(), 0600);
  // UTIME_OMIT leaves the access time alone; the half second in the modification time must print
  // as .5, without trailing zeros.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  // The surrounding space and newline must be trimmed before the lookup, and the reported path
  // comes without them.
  auto s = certificatePathSummary(" " + file + "\n");
  std::filesystem::remove(file);
  EXPECT_EQ(s, (nlohmann::json{{"path", file},
                               {"exists", true},
                               {"size", 5},
                               {"mode", "-rw-------"},
                               {"mod_time", "2023-11-14T22:13:20.5Z"}}));
}

}  // namespace
}  // namespace tarnhold::files
