/*
 * Exercises the site repository against real PostgreSQL: each test writes rows through its
 * methods, reads them back and compares whole records, lists or error text. The suite shares one
 * migrated scratch database, one connection pool and two owner accounts, while the sites table is
 * emptied before each test, so counts and lists start from zero. Rows are mostly re-read through a
 * lookup that also returns soft-deleted sites, which lets a test see what a write really left
 * behind. Without a test database the tests are skipped.
 */
#include "sites/site_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/uuid.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"

namespace tarnhold::sites {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Times in these tests are compared loosely with this host's clock; the
// repository's own pool runs its sessions in UTC so that NOW() in the
// TIMESTAMP columns lands on the same clock as the agent's UTC parameters.
constexpr auto kSlack = 60s;

class SiteRepositoryTest : public ::testing::Test {
 protected:
  // Returning early, for want of PostgreSQL or after a failed assertion, can leave pool_ null, so
  // SetUp checks the pool before it touches it.
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
    const Context ctx = Context::Background().WithTimeout(120s);

    const std::string& url = scratch_->url();
    // The session time zone travels in the connection URL. A URL without a query gets
    // "?options=...", one that already ends in, say, "?sslmode=disable" gets "&options=..."; the
    // escapes decode to "-c TimeZone=UTC".
    auto pool = db::Pool::Create(url + (url.find('?') == std::string::npos ? "?" : "&") +
                                 "options=-c%20TimeZone%3DUTC");
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = std::move(*pool);

    // Looping over the addresses lets each new id be stored straight into its static member, and
    // the address also picks the username. These accounts outlive the single tests, which clear
    // only sites.
    for (std::string* owner : {&owner_a_, &owner_b_}) {
      auto rows = pool_->Query(ctx,
                               "INSERT INTO user_account (username, password_hash, plan) "
                               "VALUES ($1, 'x', 'free') RETURNING id",
                               {db::Text(owner == &owner_a_ ? "alice" : "bob")});
      ASSERT_TRUE(rows) << rows.error().Message();
      *owner = std::string(rows->Get(0, 0));
    }
  }

  static void TearDownTestSuite() {
    // The pool's connections lead into the scratch database, so they are closed before the object
    // that owns it is released. The pool is null when the suite was skipped.
    if (pool_) pool_->Close();
    pool_.reset();
    scratch_.reset();
  }

  void SetUp() override {
    if (!testing::HavePostgres()) {
      GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
    }
    ASSERT_TRUE(pool_) << "suite set-up failed";
    // Tests compare exact counts and complete lists, so rows left by an earlier test would break
    // them.
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM sites"));
  }

  SiteRepository repo() { return NewSiteRepository(*pool_); }

  // A site with every optional field absent.
  Site Bare(std::string domain, const std::string& owner) {
    Site s;
    // The id is made here and not by the database, so a test can look the row up without getting
    // anything back from CreateSite.
    s.ID = NewUUID();
    s.Domain = std::move(domain);
    s.OwnerID = owner;
    s.Stack = kSiteStackStatic;
    s.PHPVersion = "0.0";
    s.Docroot = "/home/u/" + s.Domain + "/public_html";
    s.LogDir = "/home/u/" + s.Domain + "/logs";
    s.IsActive = true;
    return s;
  }

  // Sees soft-deleted rows too. A function that returns a value cannot use ASSERT macros, so a
  // failed read is recorded and a default Site returned; the test goes on and its later
  // comparisons are likely to fail as well.
  Site MustGet(const std::string& id) {
    auto got = repo().GetSiteByIDIncludingDeleted(ctx_, id);
    EXPECT_TRUE(got) << got.error().Message();
    // Lookups have two layers: the outer result says whether the query ran, the inner optional
    // whether a row matched. Both must hold before the double dereference below.
    if (!got || !*got) {
      ADD_FAILURE() << "site " << id << " not found";
      return {};
    }
    return **got;
  }

  // Writes the column directly because UpdateSite leaves created_at alone. A failed assertion here
  // ends only this helper, not the calling test.
  void SetCreatedAt(const std::string& id, system_clock::time_point t) {
    ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE sites SET created_at = $2 WHERE id = $1",
                            {db::Text(id), db::Time(t)}));
  }

  static void ExpectNearNow(const std::optional<system_clock::time_point>& t, const char* what) {
    ASSERT_TRUE(t.has_value()) << what;
    const auto diff = *t - system_clock::now();
    // The gap is made positive first, since the stored time may lie on either side of this host's
    // clock: a time 5s ahead and one 5s behind both count as 5s and pass.
    EXPECT_LT(diff < 0s ? -diff : diff, kSlack) << what << " " << FormatRFC3339Nano(*t);
  }

  // Keeps the order of the input, so comparing the result checks sorting as well as membership.
  static std::vector<std::string> Domains(const std::vector<Site>& sites) {
    std::vector<std::string> out;
    for (const auto& s : sites) out.push_back(s.Domain);
    return out;
  }

  // GoogleTest builds a new fixture for each test, so every test gets its own 60 seconds.
  const Context ctx_ = Context::Background().WithTimeout(60s);
  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  static inline std::unique_ptr<db::Pool> pool_;
  static inline std::string owner_a_;
  static inline std::string owner_b_;
};

TEST_F(SiteRepositoryTest, CreateAndReadRoundTripEveryColumn) {
  // PostgreSQL timestamps hold microseconds. The fraction uses all six digits to show that none is
  // lost, and a finer one could not come back equal.
  const auto generated =
      system_clock::time_point(std::chrono::sys_days{2026y / 3 / 14}) + 9h + 26min + 53s + 589793us;
  Site full = Bare("full.example", owner_a_);
  full.Stack = kSiteStackNode;
  full.PHPVersion = "8.3";
  full.NodePort = 3000;
  full.SSLEnabled = true;
  full.SSLCertPath = "/etc/tarnhold/ssl/full.example/fullchain.pem";
  full.SSLKeyPath = "/etc/tarnhold/ssl/full.example/privkey.pem";
  // Most of these are strings that PostgreSQL's array text form has to quote or escape: "a,b" must
  // come back as one alias, "NULL" as a word, the empty string as an element, and " spaced " with
  // its blanks.
  full.Aliases = {"www.full.example", "a,b",  "say \"hi\"", "{braces}",
                  "back\\slash",      "NULL", "",           " spaced ",
                  "ü.example"};
  full.IsActive = false;
  full.ConfigHash = Site::ComputeConfigHash("server {}");
  full.LastGeneratedAt = generated;
  full.ConfigStatus = kConfigStatusApplied;
  full.ConfigError = "old failure";
  // One second apart from LastGeneratedAt, so swapping the two columns would show.
  full.LastAppliedAt = generated + 1s;

  Site bare = Bare("bare.example", owner_b_);
  bare.Aliases = {};

  auto r = repo();
  for (const Site* want : {&full, &bare}) {
    ASSERT_TRUE(r.CreateSite(ctx_, *want)) << want->Domain;
    auto got = r.GetSiteByID(ctx_, want->ID);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value()) << want->Domain;
    Site s = **got;
    ExpectNearNow(s.CreatedAt, "created_at");
    ExpectNearNow(s.UpdatedAt, "updated_at");
    Site expected = *want;
    // The database sets these two times, so they were checked loosely above and are copied here;
    // every other field must match exactly.
    expected.CreatedAt = s.CreatedAt;
    expected.UpdatedAt = s.UpdatedAt;
    if (expected.ConfigStatus.empty()) expected.ConfigStatus = kConfigStatusPending;
    EXPECT_EQ(s, expected) << want->Domain;
  }
  EXPECT_EQ(MustGet(bare.ID).ConfigStatus, "pending") << "an empty status is stored as pending";

  // The other single-row reads find the same rows; a miss is no error.
  auto by_domain = r.GetSiteByDomain(ctx_, "full.example");
  ASSERT_TRUE(by_domain && *by_domain);
  EXPECT_EQ((*by_domain)->ID, full.ID);
  auto by_domain_all = r.GetSiteByDomainAll(ctx_, "bare.example");
  ASSERT_TRUE(by_domain_all && *by_domain_all);
  EXPECT_EQ((*by_domain_all)->ID, bare.ID);
  for (auto miss :
       {r.GetSiteByID(ctx_, NewUUID()), r.GetSiteByIDIncludingDeleted(ctx_, NewUUID()),
        r.GetSiteByDomain(ctx_, "none.example"), r.GetSiteByDomainAll(ctx_, "none.example")}) {
    ASSERT_TRUE(miss) << miss.error().Message();
    EXPECT_FALSE(miss->has_value());
  }

  // The panel may leave php_version NULL; the record reads it as "".
  ASSERT_TRUE(
      pool_->Exec(ctx_, "UPDATE sites SET php_version = NULL WHERE id = $1", {db::Text(full.ID)}));
  EXPECT_EQ(MustGet(full.ID).PHPVersion, "");
}

TEST_F(SiteRepositoryTest, UpdateSiteRewritesAllButDomainCreationAndDeletion) {
  auto r = repo();
  Site site = Bare("update.example", owner_a_);
  ASSERT_TRUE(r.CreateSite(ctx_, site));
  // Deleting the site first gives DeletedAt a value and turns IsActive off, so the update below
  // can show that it keeps the one and rewrites the other.
  ASSERT_TRUE(r.SoftDeleteSite(ctx_, site.ID));
  const Site before = MustGet(site.ID);
  ASSERT_TRUE(before.DeletedAt);

  Site changed = before;
  changed.Domain = "renamed.example";
  changed.OwnerID = owner_b_;
  changed.Stack = kSiteStackPHP;
  changed.PHPVersion = "8.2";
  changed.NodePort = 8080;
  changed.Docroot = "/srv/new/public";
  changed.LogDir = "/srv/new/logs";
  changed.SSLEnabled = true;
  changed.SSLCertPath = "/c.pem";
  changed.SSLKeyPath = "/k.pem";
  changed.Aliases = {"x.example", "y,z"};
  changed.IsActive = true;
  changed.ConfigHash = std::string(64, 'a');
  changed.LastGeneratedAt = system_clock::time_point(std::chrono::sys_days{2025y / 1 / 2}) + 1us;
  changed.ConfigStatus = kConfigStatusFailed;
  changed.ConfigError = "boom";
  changed.LastAppliedAt = system_clock::time_point(std::chrono::sys_days{2025y / 1 / 3});
  // Like the new domain above, the blank creation time and the cleared deletion time are values
  // the update must ignore.
  changed.CreatedAt = {};
  changed.DeletedAt.reset();
  ASSERT_TRUE(r.UpdateSite(ctx_, changed));

  Site got = MustGet(site.ID);
  EXPECT_EQ(got.Domain, "update.example");
  EXPECT_EQ(got.CreatedAt, before.CreatedAt);
  EXPECT_EQ(got.DeletedAt, before.DeletedAt);
  // Not strictly greater, because the test relies only on the time never going back.
  EXPECT_GE(got.UpdatedAt, before.UpdatedAt);
  // Only four fields are taken from the stored row; all others must equal what was sent, so a
  // column missing from the update fails here.
  Site want = changed;
  want.Domain = got.Domain;
  want.CreatedAt = got.CreatedAt;
  want.UpdatedAt = got.UpdatedAt;
  want.DeletedAt = got.DeletedAt;
  EXPECT_EQ(got, want);

  // Clearing optional fields writes NULLs.
  changed.NodePort.reset();
  changed.SSLCertPath.reset();
  changed.ConfigHash.reset();
  changed.LastGeneratedAt.reset();
  changed.ConfigError.reset();
  changed.Aliases.clear();
  ASSERT_TRUE(r.UpdateSite(ctx_, changed));
  got = MustGet(site.ID);
  EXPECT_FALSE(got.NodePort);
  EXPECT_FALSE(got.SSLCertPath);
  EXPECT_FALSE(got.ConfigHash);
  EXPECT_FALSE(got.LastGeneratedAt);
  EXPECT_FALSE(got.ConfigError);
  EXPECT_TRUE(got.Aliases.empty());
}

TEST_F(SiteRepositoryTest, AgentStatusWrites) {
  auto r = repo();
  Site site = Bare("status.example", owner_a_);
  ASSERT_TRUE(r.CreateSite(ctx_, site));

  // The same write also stamps last_generated_at, which is checked below along with the hash.
  ASSERT_TRUE(r.UpdateConfigHash(ctx_, site.ID, Site::ComputeConfigHash("vhost")));
  Site got = MustGet(site.ID);
  EXPECT_EQ(got.ConfigHash, Site::ComputeConfigHash("vhost"));
  ExpectNearNow(got.LastGeneratedAt, "last_generated_at");
  EXPECT_FALSE(got.HasDrift("vhost"));

  using Text = std::optional<std::string>;
  // Each step starts from the state the previous one left.
  struct Step {
    // Chooses the method under test, as configuration and deletion statuses are written by
    // different calls to the same two columns.
    bool deletion;  // MarkDeletionStatus rather than UpdateConfigStatus
    const char* status;
    Text text;
    Text want_error;
  } steps[] = {
      {false, kConfigStatusFailed, "render: boom", "render: boom"},
      {false, kConfigStatusGenerating, "ignored", "render: boom"},  // error kept
      {false, kConfigStatusFailed, std::nullopt, std::nullopt},     // NULL, not ""
      {false, kConfigStatusFailed, "second", "second"},
      {false, kConfigStatusApplied, "ignored", std::nullopt},  // cleared whatever the text
      {true, kConfigStatusDeleteFailed, "move: busy", "move: busy"},
      {true, kConfigStatusDeleting, "ignored", std::nullopt},
      {true, kConfigStatusDeleteFailed, std::nullopt, std::nullopt},
      {true, kConfigStatusDeleteFailed, "again", "again"},
      {true, kConfigStatusDeleted, std::nullopt, std::nullopt},
  };
  // The row is read after every step because the outcome depends on the text already there. Step
  // two sends "ignored" over "render: boom" and must leave "render: boom"; step four stores
  // "second" and step five, applied, clears it. In the deletion half, "move: busy" is stored by
  // delete_failed and cleared by deleting.
  for (const auto& step : steps) {
    auto st = step.deletion ? r.MarkDeletionStatus(ctx_, site.ID, step.status, step.text)
                            : r.UpdateConfigStatus(ctx_, site.ID, step.status, step.text);
    ASSERT_TRUE(st) << step.status << ": " << st.error().Message();
    got = MustGet(site.ID);
    EXPECT_EQ(got.ConfigStatus, step.status);
    EXPECT_EQ(got.ConfigError, step.want_error) << step.status << " " << step.text.value_or("none");
    // The string_view makes this compare characters; two plain char pointers would be compared by
    // address.
    if (!step.deletion && std::string_view(step.status) == kConfigStatusApplied) {
      ExpectNearNow(got.LastAppliedAt, "last_applied_at");
    }
  }
  // Here got is the row after the last step, five deletion writes after "applied" set the time.
  EXPECT_TRUE(got.LastAppliedAt) << "later statuses keep last_applied_at";
  EXPECT_EQ(got.ConfigHash, Site::ComputeConfigHash("vhost")) << "status writes keep the hash";
}

// The order matters: the same duplicate is refused while the first site is live, then accepted
// once that site is soft-deleted, which leaves two rows with one domain until the hard delete.
TEST_F(SiteRepositoryTest, SoftDeleteDomainChecksCountAndHardDelete) {
  auto r = repo();
  Site gone = Bare("shared.example", owner_a_);
  Site other = Bare("other.example", owner_b_);
  ASSERT_TRUE(r.CreateSite(ctx_, gone));
  ASSERT_TRUE(r.CreateSite(ctx_, other));
  EXPECT_EQ(r.CountSites(ctx_), 2);

  // A second live site with the same domain is refused by the database.
  Site dup = Bare("shared.example", owner_b_);
  auto refused = r.CreateSite(ctx_, dup);
  ASSERT_FALSE(refused);
  // Looking for the index name shows that uniqueness caused the refusal and not some other
  // constraint.
  EXPECT_NE(refused.error().Message().find("idx_sites_active_domain"), std::string::npos)
      << refused.error().Message();

  ASSERT_TRUE(r.SoftDeleteSite(ctx_, gone.ID));
  auto hidden = r.GetSiteByID(ctx_, gone.ID);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->has_value()) << "a soft-deleted site is not found";
  Site deleted = MustGet(gone.ID);
  ExpectNearNow(deleted.DeletedAt, "deleted_at");
  EXPECT_FALSE(deleted.IsActive);
  auto by_domain = r.GetSiteByDomain(ctx_, "shared.example");
  ASSERT_TRUE(by_domain);
  EXPECT_FALSE(by_domain->has_value());
  auto by_domain_all = r.GetSiteByDomainAll(ctx_, "shared.example");
  ASSERT_TRUE(by_domain_all && *by_domain_all);
  EXPECT_EQ((*by_domain_all)->ID, gone.ID);
  EXPECT_EQ(r.CountSites(ctx_), 1);

  // Soft-deleted rows still count for the existence checks.
  struct Case {
    // At this point the only row for shared.example is the soft-deleted one of owner_a_, since the
    // duplicate for owner_b_ was refused. Hence true for the first owner and false for the second.
    const char* domain;
    std::optional<std::string> owner;
    bool want;
  } cases[] = {
      {"shared.example", owner_a_, true},      {"shared.example", owner_b_, false},
      {"shared.example", std::nullopt, false},  // only rows without an owner
      {"other.example", owner_b_, true},       {"none.example", owner_a_, false},
  };
  for (const auto& c : cases) {
    auto exists = r.DomainExists(ctx_, c.domain, c.owner);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(*exists, c.want) << c.domain << " " << c.owner.value_or("no owner");
  }
  EXPECT_EQ(r.DomainExistsGlobally(ctx_, "shared.example"), true);
  EXPECT_EQ(r.DomainExistsGlobally(ctx_, "none.example"), false);

  // The domain is free again for a live site.
  ASSERT_TRUE(r.CreateSite(ctx_, dup));
  by_domain = r.GetSiteByDomain(ctx_, "shared.example");
  ASSERT_TRUE(by_domain && *by_domain);
  // Two rows now carry this domain, and the lookup must pick the live one.
  EXPECT_EQ((*by_domain)->ID, dup.ID);

  ASSERT_TRUE(r.HardDeleteSite(ctx_, gone.ID));
  auto removed = r.GetSiteByIDIncludingDeleted(ctx_, gone.ID);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_value());
  EXPECT_EQ(r.DomainExists(ctx_, "shared.example", owner_a_), false);
  // Still 2, the other site and the duplicate: the removed row was already left out of the count
  // when it was soft-deleted.
  EXPECT_EQ(r.CountSites(ctx_), 2);
}

TEST_F(SiteRepositoryTest, ListsAreNewestFirstAndSkipDeleted) {
  auto r = repo();
  const auto base = system_clock::time_point(std::chrono::sys_days{2026y / 1 / 1});
  struct Seed {
    const char* domain;
    const char* stack;
    const std::string& owner;
    // Days added to the base date, so day 4 becomes 5 January 2026. Larger means newer.
    int day;
    bool deleted;
  } seeds[] = {
      {"p1.example", kSiteStackPHP, owner_a_, 1, false},
      {"s2.example", kSiteStackStatic, owner_a_, 2, false},
      {"p3.example", kSiteStackPHP, owner_b_, 3, false},
      {"p4.example", kSiteStackPHP, owner_a_, 4, true},
      {"n5.example", kSiteStackNode, owner_a_, 5, false},
  };
  std::string s2_id;
  for (const auto& seed : seeds) {
    Site s = Bare(seed.domain, seed.owner);
    s.Stack = seed.stack;
    if (seed.day == 2) s2_id = s.ID;
    ASSERT_TRUE(r.CreateSite(ctx_, s));
    // Explicit times fix the expected order, which would otherwise hang on how quickly the inserts
    // followed each other.
    SetCreatedAt(s.ID, base + std::chrono::days(seed.day));
    if (seed.deleted) {
      ASSERT_TRUE(r.SoftDeleteSite(ctx_, s.ID));
    }
  }

  using List = std::vector<std::string>;
  // An empty stack means no filter, and a stack without sites gives an empty list, not an error.
  // The deleted p4.example would come second in the first list and first in the php one if it were
  // not skipped.
  struct Case {
    const char* stack;
    List want;
  } cases[] = {
      {"", {"n5.example", "p3.example", "s2.example", "p1.example"}},
      {"php", {"p3.example", "p1.example"}},
      {"node", {"n5.example"}},
      {"python", {}},
  };
  for (const auto& c : cases) {
    auto sites = r.ListSites(ctx_, c.stack);
    ASSERT_TRUE(sites) << c.stack << ": " << sites.error().Message();
    EXPECT_EQ(Domains(*sites), c.want) << "stack " << Quote(c.stack);
  }

  auto owned = r.GetSitesByOwner(ctx_, owner_a_);
  ASSERT_TRUE(owned) << owned.error().Message();
  // owner_a_ has four rows, of which the deleted p4.example is left out.
  EXPECT_EQ(Domains(*owned), (List{"n5.example", "s2.example", "p1.example"}));
  owned = r.GetSitesByOwner(ctx_, NewUUID());
  ASSERT_TRUE(owned);
  EXPECT_TRUE(owned->empty());

  // What a configuration is checked against: the other live sites, oldest
  // first.
  auto others = r.GetOtherLiveSites(ctx_, s2_id);
  ASSERT_TRUE(others) << others.error().Message();
  // The site asked about is missing from its own list, and p3.example shows that sites of other
  // owners are included.
  EXPECT_EQ(Domains(*others), (List{"p1.example", "p3.example", "n5.example"}));
}

TEST_F(SiteRepositoryTest, DatabaseErrorsComeBackAsValues) {
  auto r = repo();
  auto bad_id = r.GetSiteByID(ctx_, "not-a-uuid");
  // A malformed id is an error from PostgreSQL, unlike a well-formed unknown one, which is merely
  // not found.
  ASSERT_FALSE(bad_id);
  EXPECT_NE(bad_id.error().Message().find("invalid input syntax for type uuid"), std::string::npos)
      << bad_id.error().Message();
  EXPECT_FALSE(r.GetSitesByOwner(ctx_, "not-a-uuid"));
  EXPECT_FALSE(r.DomainExists(ctx_, "x.example", "not-a-uuid"));
  // Writes must report the bad id too, and not pass it off as an update that matched no row.
  EXPECT_FALSE(r.UpdateConfigStatus(ctx_, "not-a-uuid", kConfigStatusApplied, std::nullopt));
  EXPECT_FALSE(r.MarkDeletionStatus(ctx_, "not-a-uuid", kConfigStatusDeleted, std::nullopt));
  EXPECT_FALSE(r.HardDeleteSite(ctx_, "not-a-uuid"));

  // Rows the schema refuses: an unknown stack, a missing owner.
  Site ruby = Bare("ruby.example", owner_a_);
  // The rest of the record is as valid as in the other tests, so the stack alone can be what is
  // refused.
  ruby.Stack = "ruby";
  EXPECT_FALSE(r.CreateSite(ctx_, ruby));
  Site orphan = Bare("orphan.example", owner_a_);
  orphan.OwnerID.reset();
  EXPECT_FALSE(r.CreateSite(ctx_, orphan));
  // Neither refused insert left a row behind.
  EXPECT_EQ(r.CountSites(ctx_), 0);

  // A cancelled context stops the statement.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto late = r.CountSites(cancelled);
  ASSERT_FALSE(late);
  // The code tells a cancellation apart from a failure of the database itself.
  EXPECT_TRUE(late.error().Is(Code::kCanceled)) << late.error().Message();
}

}  // namespace
}  // namespace tarnhold::sites
