// Uploads and archives run again after a crash, and with PostgreSQL or Redis
// out of reach: the handler against a real database, a leased Redis database
// and the sandbox's spool. Document roots under /srv are another mount than
// the spool (the copy path, through a temporary); under /var/www the spool
// file is linked. The crash states are planted as a killed run leaves them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "daemon_redis_support.h"
#include "files/task_records.h"
#include "files/upload_handler.h"
#include "sites/site_repository.h"
#include "support/pg_fixture.h"

namespace tarnhold::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "filetasks";

bool NoRecords() { return !fs::exists(kFileTaskRecordDir) || fs::is_empty(kFileTaskRecordDir); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class FileTasksTest : public testing::LeasedRedisTest {
 protected:
  static void SetUpTestSuite() {
    if (!tarnhold::testing::HavePostgres() || std::getenv("TARNHOLD_SANDBOX") == nullptr) return;
    scratch_ = tarnhold::testing::MigratedScratchDatabase();
    if (!scratch_) return;
    (void)std::system((std::string("useradd -M ") + kUser + " 2>/dev/null").c_str());
    auto rows = scratch_->pool().Query(
        Context::Background().WithTimeout(60s),
        "INSERT INTO user_account (username, password_hash, plan) VALUES ($1, 'x', 'free') "
        "RETURNING id",
        {db::Text(kUser)});
    ASSERT_TRUE(rows) << rows.error().Message();
    owner_ = std::string(rows->Get(0, 0));
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (std::getenv("TARNHOLD_SANDBOX") == nullptr)
      GTEST_SKIP() << "writes /var/lib/tarnhold and /srv: run inside scripts/sandbox.sh";
    if (!tarnhold::testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set";
    ASSERT_NE(scratch_, nullptr);
    LeasedRedisTest::SetUp();
    fs::create_directories(paths::kUploadSpoolDir);
    fs::remove_all(kFileTaskRecordDir);
  }

  db::Pool& pool() { return scratch_->pool(); }
  std::shared_ptr<redis::RedisClient> redis() { return db_->client(); }

  // A site whose document root lies under `root` (a site root).
  sites::Site NewSite(const std::string& root) {
    sites::Site s;
    s.ID = NewUUID();
    s.Domain = s.ID.substr(0, 8) + ".example";
    s.OwnerID = owner_;
    s.Stack = sites::kSiteStackStatic;
    s.PHPVersion = "0.0";
    s.Docroot = root + "/" + s.Domain + "/public_html";
    s.LogDir = root + "/" + s.Domain + "/logs";
    s.IsActive = true;
    fs::create_directories(s.Docroot);
    EXPECT_TRUE(sites::SiteRepository(pool()).CreateSite(ctx_, s));
    return s;
  }

  daemon::Event Upload(const sites::Site& site, const std::string& name, const std::string& data) {
    std::string upload_id = NewUUID();
    std::string spool = std::string(paths::kUploadSpoolDir) + "/" + upload_id;
    Spit(spool, data);
    daemon::Event ev;
    ev.Type = daemon::kEventFileUploadRequested;
    ev.ID = NewUUID();
    ev.Payload = {{"task_id", NewUUID()}, {"site_id", site.ID},        {"upload_id", upload_id},
                  {"tmp_path", spool},    {"original_filename", name}, {"size", data.size()}};
    return ev;
  }

  daemon::Event Archive(const sites::Site& site, const std::string& output,
                        std::vector<std::string> items) {
    daemon::Event ev;
    ev.Type = daemon::kEventFileArchiveRequested;
    ev.ID = NewUUID();
    ev.Payload = {{"task_id", NewUUID()},
                  {"site_id", site.ID},
                  {"format", "tar"},
                  {"output_name", output},
                  {"items", items}};
    return ev;
  }

  Status Run(const daemon::Event& ev, db::Querier* db = nullptr,
             std::shared_ptr<redis::RedisClient> r = nullptr) {
    FileUploadHandler h(db ? *db : pool(), r ? r : redis(), {"/srv/file-tasks", "/var/www/ft"});
    return h.Handle(ev);
  }

  std::map<std::string, std::string> Record(const std::string& prefix, const daemon::Event& ev) {
    auto h = redis()->HGetAll(ctx_, prefix + ev.Payload["task_id"].get<std::string>());
    EXPECT_TRUE(h);
    return h ? *h : std::map<std::string, std::string>{};
  }
  std::string Spool(const daemon::Event& ev) { return ev.Payload["tmp_path"].get<std::string>(); }
  static std::string TaskID(const daemon::Event& ev) { return ev.Payload["task_id"]; }

  // What a run killed mid-copy leaves: its record, and (with `create`) the
  // temporary, with the inode noted.
  TempRecord Plant(std::string_view kind, const daemon::Event& ev, const sites::Site& site,
                   const std::string& name, bool create) {
    TempRecord r;
    r.id = NewUUID();
    r.kind = std::string(kind);
    r.task_id = TaskID(ev);
    r.upload_id = ev.Payload.value("upload_id", "");
    r.docroot = site.Docroot;
    r.temp = "." + name + (kind == kUploadKind ? ".uploading-" : ".creating-") + r.id;
    r.name = name;
    if (create) {
      Spit(site.Docroot + "/" + r.temp, "half");
      struct stat st {};
      EXPECT_EQ(::stat((site.Docroot + "/" + r.temp).c_str(), &st), 0);
      r.dev = st.st_dev;
      r.ino = st.st_ino;
    }
    EXPECT_TRUE(SaveRecord(r));
    return r;
  }

  static inline std::unique_ptr<tarnhold::testing::ScratchDatabase> scratch_;
  static inline std::string owner_;
};

TEST_F(FileTasksTest, AReplayOfAFinishedTaskIsDoneAndChangesNothing) {
  sites::Site site = NewSite("/srv/file-tasks");
  daemon::Event up = Upload(site, "a.txt", "first");
  ASSERT_TRUE(Run(up));
  daemon::Event ar = Archive(site, "a.tar", {"a.txt"});
  ASSERT_TRUE(Run(ar));
  auto archive_mtime = fs::last_write_time(site.Docroot + "/a.tar");
  // The spool entry reappears (the panel re-spooled it): still done.
  Spit(Spool(up), "second");

  for (const daemon::Event* ev : {&up, &ar}) {
    ASSERT_TRUE(Run(*ev));
    std::string prefix = ev == &up ? "file_upload_task:" : "file_archive_task:";
    EXPECT_EQ(Record(prefix, *ev)["status"], "completed");
    auto logs = redis()->Command(ctx_, {"LLEN", prefix + TaskID(*ev) + ":logs"});
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->integer, 2);  // processing, completed: nothing more
  }
  EXPECT_EQ(Slurp(site.Docroot + "/a.txt"), "first");
  EXPECT_FALSE(fs::exists(Spool(up)));
  EXPECT_EQ(fs::last_write_time(site.Docroot + "/a.tar"), archive_mtime);
}

TEST_F(FileTasksTest, AReplayFinishesAFileItsKilledRunAlreadyPlaced) {
  struct Case {
    std::string root;
    bool linked;  // killed after linking the spool file (same mount)
  };
  for (const Case& c : {Case{"/var/www/ft", true}, Case{"/srv/file-tasks", false}}) {
    SCOPED_TRACE(c.root);
    sites::Site site = NewSite(c.root);
    daemon::Event ev = Upload(site, "placed.bin", "bytes of the upload");
    std::string dest = site.Docroot + "/placed.bin";
    ASSERT_TRUE(redis()->HSet(ctx_, "file_upload_task:" + TaskID(ev), {{"status", "processing"}}));
    if (c.linked) {
      ASSERT_EQ(::link(Spool(ev).c_str(), dest.c_str()), 0);
    } else {
      // Published from a temporary whose inode the record holds.
      Spit(dest, "bytes of the upload");
      TempRecord r = Plant(kUploadKind, ev, site, "placed.bin", false);
      struct stat st {};
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      r.dev = st.st_dev;
      r.ino = st.st_ino;
      ASSERT_TRUE(SaveRecord(r));
    }
    auto st = Run(ev);
    ASSERT_TRUE(st) << st.error().Message();
    auto rec = Record("file_upload_task:", ev);
    EXPECT_EQ(rec["status"], "completed");
    EXPECT_EQ(rec["final_path"], dest);
    EXPECT_EQ(Slurp(dest), "bytes of the upload");
    struct stat placed {};
    ASSERT_EQ(::stat(dest.c_str(), &placed), 0);
    EXPECT_EQ(placed.st_uid, ::getpwnam(kUser)->pw_uid);
    EXPECT_EQ(placed.st_mode & 0777, 0640u);
    EXPECT_FALSE(fs::exists(Spool(ev)));
    EXPECT_TRUE(NoRecords());
  }
  // Someone else's file of that name is still refused.
  sites::Site site = NewSite("/srv/file-tasks");
  daemon::Event ev = Upload(site, "taken.bin", "x");
  Spit(site.Docroot + "/taken.bin", "x");
  auto st = Run(ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "destination already exists");
}

TEST_F(FileTasksTest, TemporariesOfKilledRunsAreRemovedAndTheirTasksFailed) {
  sites::Site site = NewSite("/srv/file-tasks");
  // A name that merely looks like a temporary is never touched.
  std::string lookalike = site.Docroot + "/.x.uploading-" + NewUUID();
  Spit(lookalike, "the account's own");

  // At start-up: the upload's and the archive's temporaries go, both tasks
  // read failed, the upload's spool entry goes with it.
  daemon::Event up = Upload(site, "big.iso", "iso bytes");
  daemon::Event ar = Archive(site, "site.tar", {"big.iso"});
  TempRecord ru = Plant(kUploadKind, up, site, "big.iso", true);
  TempRecord ra = Plant(kArchiveKind, ar, site, "site.tar", true);
  // A record whose temporary was never created is left for the replay.
  daemon::Event later = Upload(site, "later.bin", "later");
  Plant(kUploadKind, later, site, "later.bin", false);
  RecoverFileTasks(redis());
  EXPECT_FALSE(fs::exists(site.Docroot + "/" + ru.temp));
  EXPECT_FALSE(fs::exists(site.Docroot + "/" + ra.temp));
  EXPECT_EQ(Record("file_upload_task:", up)["error"], kUploadInterrupted);
  EXPECT_EQ(Record("file_upload_task:", up)["status"], "failed");
  EXPECT_EQ(Record("file_archive_task:", ar)["error"], kArchiveInterrupted);
  EXPECT_FALSE(fs::exists(Spool(up)));
  EXPECT_TRUE(fs::exists(lookalike));
  auto left = LoadRecords();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().task_id, TaskID(later));
  // Its replay finds nothing placed and does the upload.
  ASSERT_TRUE(Run(later));
  EXPECT_EQ(Slurp(site.Docroot + "/later.bin"), "later");
  EXPECT_TRUE(NoRecords());
  // The failed events, delivered again, are done.
  EXPECT_TRUE(Run(up));
  EXPECT_TRUE(Run(ar));
  EXPECT_FALSE(fs::exists(site.Docroot + "/big.iso"));

  // The same at a replay that comes before any start-up ran.
  daemon::Event again = Upload(site, "again.bin", "again");
  TempRecord r = Plant(kUploadKind, again, site, "again.bin", true);
  auto st = Run(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kUploadInterrupted);
  EXPECT_EQ(Record("file_upload_task:", again)["status"], "failed");
  EXPECT_FALSE(fs::exists(site.Docroot + "/" + r.temp));
  EXPECT_FALSE(fs::exists(site.Docroot + "/again.bin"));
  EXPECT_FALSE(fs::exists(Spool(again)));
}

TEST_F(FileTasksTest, UnreachableServicesRetryLaterAndKeepTheSpool) {
  sites::Site site = NewSite("/srv/file-tasks");
  int port = tarnhold::testing::FreeLoopbackPort();
  auto dead_pool =
      db::Pool::Create(fmt::format("postgres://nobody@127.0.0.1:{}/none?connect_timeout=2", port));
  ASSERT_TRUE(dead_pool) << dead_pool.error().Message();
  auto dead_redis = redis::NewRedisClient(redis::RedisOptions{
      .address = "127.0.0.1:" + std::to_string(tarnhold::testing::FreeLoopbackPort())});

  struct Case {
    const char* what;
    db::Querier* db;
    std::shared_ptr<redis::RedisClient> redis;
  };
  for (const Case& c :
       {Case{"postgres", dead_pool->get(), nullptr}, Case{"redis", nullptr, dead_redis}}) {
    SCOPED_TRACE(c.what);
    daemon::Event up = Upload(site, std::string(c.what) + ".bin", "kept");
    auto st = Run(up, c.db, c.redis);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
    EXPECT_NE(Record("file_upload_task:", up)["status"], "failed");
    EXPECT_EQ(Slurp(Spool(up)), "kept");
    EXPECT_FALSE(fs::exists(site.Docroot + "/" + c.what + ".bin"));
    // Delivered again once the service is back, it completes.
    ASSERT_TRUE(Run(up));
    EXPECT_EQ(Record("file_upload_task:", up)["status"], "completed");

    daemon::Event ar = Archive(site, std::string(c.what) + ".tar", {std::string(c.what) + ".bin"});
    st = Run(ar, c.db, c.redis);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
    EXPECT_FALSE(fs::exists(site.Docroot + "/" + c.what + ".tar"));
  }
}

TEST_F(FileTasksTest, NamesAreCheckedBeforeWorkAndLoggedBounded) {
  sites::Site site = NewSite("/srv/file-tasks");
  // Too long for the file system: its own text, not "invalid file name".
  std::string long_name(256, 'n');
  daemon::Event ev = Upload(site, long_name, "x");
  auto st = Run(ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "lstat " + site.Docroot + "/" + long_name + ": File name too long");
  EXPECT_EQ(Record("file_upload_task:", ev)["error"], st.error().Message());

  // A 2 MiB name with a slash is refused before the site is even looked up
  // (an unknown site would say "site not found"), and no log line carries
  // more than a bounded excerpt of it.
  char path[] = "/tmp/file-tasks-log.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  log::SetFdForTesting(fd);
  daemon::Event huge = Upload(site, "a/" + std::string(2 << 20, 'h'), "x");
  huge.Payload["site_id"] = NewUUID();
  st = Run(huge);
  log::SetFdForTesting(-1);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid file name");
  std::string logs = Slurp(path);
  ::unlink(path);
  EXPECT_NE(logs.find("(2097154 bytes)"), std::string::npos);
  size_t start = 0;
  while (start < logs.size()) {
    size_t end = logs.find('\n', start);
    if (end == std::string::npos) end = logs.size();
    EXPECT_LT(end - start, 4096u) << logs.substr(start, 200);
    start = end + 1;
  }
}

}  // namespace
}  // namespace tarnhold::files
