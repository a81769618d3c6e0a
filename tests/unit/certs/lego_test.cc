#include "certs/lego.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "certs/cert_files.h"

namespace tarnhold::certs {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Names = std::vector<std::string>;

TEST(ReadDomainsTest, ListsStringsAndAbsentValues) {
  struct Case {
    json value;
    Names want;
  } cases[] = {
      {"a.example, b.example", {"a.example", "b.example"}},
      {",a.example,, ,b.example,", {"a.example", "b.example"}},
      {" \t", {}},
      {json::array({"a.example", 3, "", nullptr, "b.example"}), {"a.example", "b.example"}},
      {json::array({"only.example"}), {"only.example"}},
      {json(), {}},
      {42, {}},
      {json::object({{"a", "b"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDomains(c.value), c.want) << c.value.dump();
}

TEST(LegoArgsTest, BothDialects) {
  LegoRequest req{"ops@x.example", {"a.example", "www.a.example"}, "/srv/a/public", "/etc/l/a"};
  EXPECT_EQ(LegoRunArgs(LegoDialect::kGlobalOptions, req),
            (Names{"--email", "ops@x.example", "--accept-tos", "--http", "--domains", "a.example",
                   "--domains", "www.a.example", "--http.webroot", "/srv/a/public", "--path",
                   "/etc/l/a", "run"}));
  EXPECT_EQ(LegoRunArgs(LegoDialect::kCommandOptions, req),
            (Names{"run", "--email", "ops@x.example", "--accept-tos", "--http", "--domains",
                   "a.example", "--domains", "www.a.example", "--http.webroot", "/srv/a/public",
                   "--path", "/etc/l/a"}));
  EXPECT_EQ(LegoRenewArgs(LegoDialect::kGlobalOptions, req, 30),
            (Names{"--email", "ops@x.example", "--accept-tos", "--http", "--http.webroot",
                   "/srv/a/public", "--domains", "a.example", "--domains", "www.a.example",
                   "--path", "/etc/l/a", "renew", "--days", "30", "--no-random-sleep"}));
  EXPECT_EQ(LegoRenewArgs(LegoDialect::kCommandOptions, req, 30).front(), "renew");
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/certs-unit.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string dir_;
};

using AccountStoreTest = ScratchDir;

TEST_F(AccountStoreTest, SavedAccountSeedsOtherDataDirectories) {
  const std::string store = dir_ + "/_accounts", a = dir_ + "/a.example", b = dir_ + "/b.example";
  const std::string email = "ops@x.example";
  Write(a + "/accounts/ca.test/" + email + "/account.json", "{\"id\":1}");
  Write(a + "/accounts/ca.test/" + email + "/keys/" + email + ".key", "KEY");
  EXPECT_EQ(RegisteredAccountEmail(a), email);
  EXPECT_EQ(RegisteredAccountEmail(b), "");

  ASSERT_TRUE(SaveAccount(store, a, email));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(SeedAccount(store, b, email));
  EXPECT_EQ(ReadFile(b + "/accounts/ca.test/" + email + "/keys/" + email + ".key").value(), "KEY");
  EXPECT_EQ(RegisteredAccountEmail(b), email);

  // Another contact address gets nothing; an existing account is kept.
  ASSERT_TRUE(SeedAccount(store, dir_ + "/c.example", "other@x.example"));
  EXPECT_FALSE(fs::exists(dir_ + "/c.example/accounts"));
  Write(store + "/accounts/ca.test/" + email + "/account.json", "{\"id\":2}");
  ASSERT_TRUE(SeedAccount(store, b, email));
  EXPECT_EQ(ReadFile(b + "/accounts/ca.test/" + email + "/account.json").value(), "{\"id\":1}");
}

using FileSetTest = ScratchDir;

TEST_F(FileSetTest, CommitReplacesWithExactModesAndLeavesNoTemporaries) {
  const std::string key = dir_ + "/privkey.pem", chain = dir_ + "/fullchain.pem";
  Write(key, "old key");
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  {
    FileSet set;
    ASSERT_TRUE(set.Stage(chain, "new chain", 0644));
    ASSERT_TRUE(set.Stage(key, "new key", 0600));
    ASSERT_TRUE(set.Commit());
  }
  EXPECT_EQ(ReadFile(key).value(), "new key");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(chain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A set dropped before its commit leaves the installed files untouched.
  {
    FileSet set;
    ASSERT_TRUE(set.Stage(key, "half", 0600));
    EXPECT_FALSE(set.Stage(dir_ + "/missing/fullchain.pem", "x", 0644));
  }
  EXPECT_EQ(ReadFile(key).value(), "new key");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++entries;
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace tarnhold::certs
