/*
 * Runs SslRepository against a migrated scratch PostgreSQL database and checks the stored rows
 * with raw SQL, then probes lego help dialects through a real process runner. The suite shares one
 * database and one inserted site, whose id Cert puts into the certificates it builds. SetUp
 * empties ssl_certificates before each repository test, so rows don't carry over. Rows go in
 * through Create and are read back through the repository or through Column, which fetches one SQL
 * expression as text. The dialect test needs no database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/format.h"
#include "base/process.h"
#include "base/uuid.h"
#include "certs/lego.h"
#include "certs/ssl_certificate.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"

namespace tarnhold::certs {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

class SslRepositoryTest : public ::testing::Test {
 protected:
  // Without a configured server or a scratch database this returns early and leaves scratch_ null,
  // which SetUp turns into a skip or a failure.
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
    const Context ctx = Context::Background().WithTimeout(120s);
    // The user goes in first because the sites insert binds the returned id as owner_id.
    auto rows = scratch_->pool().Query(
        ctx,
        "INSERT INTO user_account (username, password_hash, plan) VALUES ('carol', 'x', 'free') "
        "RETURNING id");
    ASSERT_TRUE(rows) << rows.error().Message();
    auto site =
        scratch_->pool().Query(ctx,
                               "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
                               "VALUES ('shop.example', $1, 'static', '/d', '/l') RETURNING id",
                               {db::Text(rows->Get(0, 0))});
    ASSERT_TRUE(site) << site.error().Message();
    site_id_ = std::string(site->Get(0, 0));
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (!testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set";
    // A configured server without a scratch database is a failure, while no server at all is only
    // a skip.
    ASSERT_NE(scratch_, nullptr);
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM ssl_certificates"));
  }

  db::Pool& pool() { return scratch_->pool(); }
  SslRepository repo() { return SslRepository(pool()); }

  // expires_in is relative to now: a negative value gives a certificate that has already expired,
  // and nullopt leaves ExpiresAt unset.
  SslCertificate Cert(std::string domain, std::optional<system_clock::duration> expires_in,
                      bool auto_renew = true) {
    SslCertificate c;
    c.SiteID = site_id_;
    c.Provider = c.SourceType = kProviderLetsEncrypt;
    c.PrimaryDomain = domain;
    c.Domains = {domain, "www." + domain};
    c.Status = kCertStatusActive;
    c.CertificatePath = "/etc/tarnhold/ssl/" + domain + "/fullchain.pem";
    c.PrivateKeyPath = "/etc/tarnhold/ssl/" + domain + "/privkey.pem";
    c.IssuedAt = system_clock::now();
    if (expires_in) c.ExpiresAt = system_clock::now() + *expires_in;
    c.AutoRenew = auto_renew;
    return c;
  }

  // expr is spliced into the SQL, so it may be a column or a whole condition, while id is bound.
  // The cast to text makes booleans read "true" or "false". SQL NULL comes back as "NULL", and "?"
  // follows a recorded failure.
  std::string Column(const std::string& id, const std::string& expr) {
    auto rows = pool().Query(
        ctx_, "SELECT (" + expr + ")::text FROM ssl_certificates WHERE id = $1", {db::Text(id)});
    EXPECT_TRUE(rows && rows->size() == 1);
    if (!rows || rows->size() != 1) return "?";
    return rows->IsNull(0, 0) ? "NULL" : std::string(rows->Get(0, 0));
  }

  // gtest builds a new fixture object for each test, so the 60 seconds start afresh every time.
  const Context ctx_ = Context::Background().WithTimeout(60s);
  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  static inline std::string site_id_;
};

TEST_F(SslRepositoryTest, CreateStoresEveryFieldAndDrawsIds) {
  auto fresh = repo().Create(ctx_, Cert("a.example", 90 * 24h));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(IsUUID(fresh->ID));
  EXPECT_EQ(Column(fresh->ID, "domains"), "{a.example,www.a.example}");
  EXPECT_EQ(Column(fresh->ID, "site_id"), site_id_);
  EXPECT_EQ(Column(fresh->ID, "renewal_error IS NULL AND last_renewal_attempt IS NULL"), "true");
  // Host-clock UTC times: the TIMESTAMP columns hold UTC wall time.
  EXPECT_EQ(
      Column(fresh->ID, "abs(extract(epoch from (created_at - (now() AT TIME ZONE 'UTC')))) < 60"),
      "true");

  // Covers the optional fields: an absent site, issue time and expiry must be stored as SQL NULL.
  SslCertificate nil = Cert("b.example", std::nullopt);
  nil.ID = "00000000-0000-0000-0000-000000000000";
  nil.SiteID.reset();
  nil.IssuedAt.reset();
  auto drawn = repo().Create(ctx_, nil);
  ASSERT_TRUE(drawn) << drawn.error().Message();
  EXPECT_NE(drawn->ID, nil.ID);
  EXPECT_EQ(Column(drawn->ID, "site_id IS NULL AND issued_at IS NULL AND expires_at IS NULL"),
            "true");

  // An id given by the caller is kept, so inserting the same certificate again has to collide.
  SslCertificate fixed = Cert("c.example", 1h);
  fixed.ID = NewUUID();
  EXPECT_EQ(repo().Create(ctx_, fixed)->ID, fixed.ID);
  EXPECT_FALSE(repo().Create(ctx_, fixed)) << "duplicate id";
  // The new id rules out the duplicate, leaving the site id that matches no row as the cause of
  // failure.
  fixed.ID = NewUUID();
  fixed.SiteID = NewUUID();
  EXPECT_FALSE(repo().Create(ctx_, fixed)) << "unknown site";
}

TEST_F(SslRepositoryTest, ExpiringSelectsTheWindowAndSurvivesHalfFilledRows) {
  // want marks the rows expected for a 30-day window. nullrenew.example is created with auto_renew
  // true and set to NULL below, so its want is false.
  struct Row {
    const char* domain;
    std::optional<system_clock::duration> expires_in;
    bool auto_renew;
    bool want;
  } rows[] = {
      {"in29.example", 29 * 24h, true, true},          {"expired.example", -24h, true, true},
      {"in31.example", 31 * 24h, true, false},         {"manual.example", 24h, false, false},
      {"noexpiry.example", std::nullopt, true, false}, {"nullrenew.example", 24h, true, false},
      {"nullpaths.example", 24h, true, true},
  };
  std::map<std::string, std::string> ids;
  for (const auto& r : rows) {
    auto c = repo().Create(ctx_, Cert(r.domain, r.expires_in, r.auto_renew));
    ASSERT_TRUE(c) << c.error().Message();
    ids[r.domain] = c->ID;
  }
  // Cert takes a plain bool, so a NULL auto_renew has to be set by SQL.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE ssl_certificates SET auto_renew = NULL WHERE id = $1",
                          {db::Text(ids["nullrenew.example"])}));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE ssl_certificates SET certificate_path = NULL, private_key_path = "
                          "NULL, created_at = NULL, updated_at = NULL WHERE id = $1",
                          {db::Text(ids["nullpaths.example"])}));

  // The limit is now plus 720 hours: 29 days (696 hours) falls inside and 31 days (744 hours)
  // outside. There is no lower bound, so the row that expired a day ago is due as well.
  auto due = repo().GetExpiringCertificates(ctx_, 30 * 24h);
  ASSERT_TRUE(due) << due.error().Message();
  std::set<std::string> got;
  for (const auto& c : *due) {
    got.insert(c.PrimaryDomain);
    EXPECT_EQ(c.SiteID, site_id_) << c.PrimaryDomain;
    if (c.PrimaryDomain == "nullpaths.example") {
      // NULL paths are read as empty strings instead of failing the whole query.
      EXPECT_EQ(c.CertificatePath, "");
      EXPECT_EQ(c.PrivateKeyPath, "");
    }
  }
  std::set<std::string> want;
  for (const auto& r : rows)
    if (r.want) want.insert(r.domain);
  // Comparing sets catches missing and surplus domains alike, whatever order the query returns.
  EXPECT_EQ(got, want);
}

TEST_F(SslRepositoryTest, UpdatesAndRenewalHandOver) {
  // old_row and new_row share a primary domain, as after a renewal; other has its own and shows
  // what must stay untouched.
  auto old_row = repo().Create(ctx_, Cert("d.example", 10 * 24h));
  auto new_row = repo().Create(ctx_, Cert("d.example", 80 * 24h));
  auto other = repo().Create(ctx_, Cert("e.example", 10 * 24h));
  ASSERT_TRUE(old_row && new_row && other);

  ASSERT_TRUE(repo().UpdateStatus(ctx_, old_row->ID, "active", "lego command failed"));
  EXPECT_EQ(Column(old_row->ID, "renewal_error"), "lego command failed");
  // Passing nullopt clears the stored error to NULL instead of keeping the earlier text.
  ASSERT_TRUE(repo().UpdateStatus(ctx_, old_row->ID, "active", std::nullopt));
  EXPECT_EQ(Column(old_row->ID, "renewal_error IS NULL AND last_renewal_attempt IS NOT NULL"),
            "true");

  // A fixed instant, midnight UTC plus 12 hours, so the stored column can be compared with a
  // literal string.
  const auto expires = system_clock::time_point(std::chrono::sys_days{2027y / 2 / 1}) + 12h;
  // The nullopt issue time overwrites the one Cert had set, so issued_at ends up NULL.
  ASSERT_TRUE(repo().UpdatePaths(ctx_, other->ID, "/n/fullchain.pem", "/n/privkey.pem",
                                 std::nullopt, expires, "active"));
  EXPECT_EQ(Column(other->ID, "certificate_path || ' ' || private_key_path"),
            "/n/fullchain.pem /n/privkey.pem");
  EXPECT_EQ(Column(other->ID, "issued_at"), "NULL");
  EXPECT_EQ(Column(other->ID, "expires_at"), "2027-02-01 12:00:00");
  // An unknown id changes nothing and is no error.
  EXPECT_TRUE(repo().UpdateStatus(ctx_, NewUUID(), "active", std::nullopt));

  // Only rows of the given domain lose auto_renew, and the row with the given id is spared.
  ASSERT_TRUE(repo().DisableAutoRenewExcept(ctx_, "d.example", new_row->ID));
  EXPECT_EQ(Column(old_row->ID, "auto_renew"), "false");
  EXPECT_EQ(Column(new_row->ID, "auto_renew"), "true");
  EXPECT_EQ(Column(other->ID, "auto_renew"), "true");
}

// The dialect of the installed lego, and a release that lists its options
// per command.
TEST(LegoDialectTest, DetectsInstalledAndOtherHelp) {
  const Context ctx = Context::Background().WithTimeout(30s);
  ProcessRunner runner;
  if (std::filesystem::exists("/usr/bin/lego")) {
    EXPECT_EQ(ProbeLegoDialect(ctx, runner, "lego"), LegoDialect::kGlobalOptions);
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/lego-help.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string script = std::string(tmpl) + "/lego";
  std::ofstream(script) << "#!/bin/sh\ncat <<'EOF'\nUSAGE:\n   lego [global options] command\n"
                           "COMMANDS:\n   run  Register an account\n      --domains value\n"
                           "GLOBAL OPTIONS:\n   --help, -h  show help\nEOF\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  EXPECT_EQ(ProbeLegoDialect(ctx, runner, script), LegoDialect::kCommandOptions);
  // A program that can't be started yields no dialect at all, not a default one.
  EXPECT_EQ(ProbeLegoDialect(ctx, runner, std::string(tmpl) + "/absent"), std::nullopt);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tarnhold::certs
