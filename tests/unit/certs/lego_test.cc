#include "certs/lego.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <map>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "certs/cert_files.h"
#include "support/fake_runner.h"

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

TEST(CheckEmailTest, PlainAddressesOnly) {
  const char* good[] = {"ops@panel.test", "first.last+tag@mail.example.org", "a_b%c-d@x-y.example",
                        "ADMIN@EXAMPLE.COM"};
  for (const char* e : good) EXPECT_TRUE(CheckEmail(e)) << e;
  const std::string long_local = std::string(65, 'a') + "@x.example";
  const std::string bad[] = {"",
                             "ops",
                             "@panel.test",
                             "ops@",
                             "ops@panel",
                             "-ops@panel.test",
                             "--server=https://evil.example@x.example",
                             ".ops@panel.test",
                             "ops.@panel.test",
                             "o..ps@panel.test",
                             "ops@@panel.test",
                             "o@ps@panel.test",
                             "ops @panel.test",
                             "ops@panel.test\n",
                             "ops\t@panel.test",
                             "../../x@panel.test",
                             "ops@-panel.test",
                             "ops@panel-.test",
                             "ops@panel..test",
                             "ops@panel.test.",
                             "ops@pan_el.test",
                             "\"ops\"@panel.test",
                             long_local};
  for (const auto& e : bad) EXPECT_FALSE(CheckEmail(e)) << Quote(e);
  EXPECT_EQ(CheckEmail("-x@panel.test").error().Message(),
            "invalid email \"-x@panel.test\": local part starts or ends badly or holds \"..\"");
}

// A probe that fails (lego missing, or its help exiting non-zero) answers
// the command-first dialect without keeping it: once lego is installed the
// next use finds its real dialect, and only that answer is kept.
TEST(LegoDialectCacheTest, KeepsOnlyASuccessfulProbe) {
  const Context ctx = Context::Background();
  int step = 0;
  FakeRunner runner([&](const ProcessOptions&) -> Result<ProcessResult> {
    switch (step) {
      case 0:
        return Fail(Error("exec lego: No such file or directory", Code::kNotFound));
      case 1:
        return Exited(2, "panic\n");
      default:
        return Exited(0, "GLOBAL OPTIONS:\n   --domains value, -d value\n");
    }
  });
  LegoDialectCache cache;
  EXPECT_EQ(cache.Get(ctx, runner), LegoDialect::kCommandOptions);
  step = 1;
  EXPECT_EQ(cache.Get(ctx, runner), LegoDialect::kCommandOptions);
  step = 2;
  EXPECT_EQ(cache.Get(ctx, runner), LegoDialect::kGlobalOptions);
  step = 0;
  EXPECT_EQ(cache.Get(ctx, runner), LegoDialect::kGlobalOptions);
  EXPECT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[0], (Names{"lego", "--help"}));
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

class CertSetTest : public ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_EQ(::mkdir((dir_ + "/ssl").c_str(), 0755), 0);
    base_ = UniqueFd(::open((dir_ + "/ssl").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_.valid());
  }

  static std::vector<CertFile> Set(const std::string& tag, size_t key_size = 0) {
    std::string key = "key " + tag;
    key.resize(std::max(key.size(), key_size), 'k');
    return {{kFullchainFile, "chain " + tag, 0644, "write fullchain"},
            {kCertFile, "cert " + tag, 0644, "write cert.pem"},
            {kPrivkeyFile, key, 0600, "write key"}};
  }
  Status Publish(const std::vector<CertFile>& files) {
    return PublishCertSet(base_.get(), "a.example", files, dir_ + "/ssl/a.example");
  }
  // name -> "content mode" of the certificate directory, and the names in
  // the base (nothing staged or set aside may stay behind).
  std::map<std::string, std::string> Installed() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/ssl/a.example")) {
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      out[e.path().filename()] =
          ReadFile(e.path()).value_or("?") + " " + std::to_string(st.st_mode & 07777);
    }
    return out;
  }
  std::vector<std::string> BaseNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/ssl")) out.push_back(e.path().filename());
    return out;
  }
  static std::map<std::string, std::string> Want(const std::string& tag) {
    return {{kFullchainFile, "chain " + tag + " 420"},
            {kCertFile, "cert " + tag + " 420"},
            {kPrivkeyFile, "key " + tag + " 384"}};
  }

  UniqueFd base_;
};

TEST_F(CertSetTest, PublishReplacesTheWholeSet) {
  ASSERT_TRUE(Publish(Set("one")));
  EXPECT_EQ(Installed(), Want("one"));
  ASSERT_TRUE(Publish(Set("two")));
  EXPECT_EQ(Installed(), Want("two"));
  EXPECT_EQ(BaseNames(), std::vector<std::string>{"a.example"});

  // What a run that died midway left behind never joins the next set.
  fs::create_directories(dir_ + "/ssl/.a.example.staged");
  Write(dir_ + "/ssl/.a.example.staged/stray.pem", "stray");
  Write(dir_ + "/ssl/a.example/extra.pem", "old extra");
  ASSERT_TRUE(Publish(Set("three")));
  EXPECT_EQ(Installed(), Want("three"));
  EXPECT_EQ(BaseNames(), std::vector<std::string>{"a.example"});
}

TEST_F(CertSetTest, FailureMidwayLeavesThePreviousSetWhole) {
  ASSERT_TRUE(Publish(Set("old")));
  // The key is staged last: a file-size limit lets the chain and the
  // certificate through and fails the key's write.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto st = Publish(Set("new", 4096));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write key: ")) << st.error().Message();
  EXPECT_EQ(Installed(), Want("old"));
  EXPECT_EQ(BaseNames(), std::vector<std::string>{"a.example"});
}

TEST_F(CertSetTest, SslBaseMustBeRootsAlone) {
  // The scratch directory lies in world-writable /tmp.
  auto under_tmp = OpenSslBase(dir_ + "/ssl/new");
  ASSERT_FALSE(under_tmp);
  EXPECT_TRUE(under_tmp.error().Is(Code::kPermissionDenied)) << under_tmp.error().Message();
  EXPECT_FALSE(fs::exists(dir_ + "/ssl/new"));
}

}  // namespace
}  // namespace tarnhold::certs
