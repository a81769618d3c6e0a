#include "sites/trash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../daemon/log_capture.h"
#include "base/fd.h"
#include "sites/trash_cleanup.h"

namespace tarnhold::sites {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A scratch directory below `base`, removed afterwards.
class Scratch {
 public:
  explicit Scratch(const char* base = "/tmp") {
    std::string tmpl = std::string(base) + "/sites-trash-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

void SetMtime(const std::string& path, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Clock::time_point Mtime(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Every line logged so far, once the capture has read them all.
std::vector<std::string> Settled(testing::LogCapture& logs) {
  log::Line("--settled--");
  logs.WaitForCount("--settled--", 1);
  auto lines = logs.Lines();
  lines.pop_back();
  return lines;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

bool SameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  ::stat(a.c_str(), &sa);
  ::stat(b.c_str(), &sb);
  return sa.st_dev == sb.st_dev;
}

// A site tree with the awkward kinds of entry: a read-only directory, a
// link pointing outside, a FIFO (opening it would block forever), a socket.
void MakeSiteTree(const std::string& root) {
  fs::create_directories(root + "/public_html/ro");
  WriteFile(root + "/public_html/index.html", "<h1>hi</h1>", 0640);
  WriteFile(root + "/public_html/ro/keep.txt", "kept", 0600);
  ::chmod((root + "/public_html/ro").c_str(), 0555);
  fs::create_symlink("/etc/passwd", root + "/public_html/passwd-link");
  ASSERT_EQ(::mkfifo((root + "/public_html/pipe").c_str(), 0620), 0);
  ::chmod((root + "/public_html/pipe").c_str(), 0620);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = root + "/sock";
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
}

TEST(Trash, MovesTreesWithinAndAcrossFileSystemsAndStampsTheEntry) {
  Scratch src_fs("/tmp");
  for (const char* trash_base : {"/tmp", "/dev/shm"}) {
    SCOPED_TRACE(trash_base);
    Scratch trash(trash_base);
    std::string site = src_fs / (std::string("site-") + (trash_base[1] == 't' ? "a" : "b"));
    MakeSiteTree(site);
    SetMtime(site, Clock::now() - std::chrono::hours(24 * 400));
    std::string target = trash / "a.test-20261215-120000";

    testing::LogCapture logs;
    ASSERT_TRUE(movePath(site, target));

    EXPECT_FALSE(fs::exists(fs::symlink_status(site)));
    EXPECT_LT(Clock::now() - Mtime(target), std::chrono::minutes(1))
        << "retention counts from the move";
    std::ifstream index(target + "/public_html/index.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(index), {}), "<h1>hi</h1>");
    EXPECT_EQ(Mode(target + "/public_html/index.html") & 0777, 0640u);
    EXPECT_EQ(Mode(target + "/public_html/ro") & 0777, 0555u);
    EXPECT_TRUE(fs::exists(target + "/public_html/ro/keep.txt"));
    EXPECT_EQ(fs::read_symlink(target + "/public_html/passwd-link"), "/etc/passwd");
    EXPECT_TRUE(S_ISFIFO(Mode(target + "/public_html/pipe")));
    EXPECT_EQ(Mode(target + "/public_html/pipe") & 0777, 0620u);
    if (!SameFileSystem(src_fs.path(), trash.path())) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target + "/sock"))) << "sockets are not copied";
      bool logged = false;
      for (auto& l : Settled(logs)) logged |= l.find("skipped special file") != std::string::npos;
      EXPECT_TRUE(logged);
    }
  }
}

TEST(Trash, MissingSourceIsNotFoundAndTakenTargetIsRefused) {
  Scratch dir;
  auto missing = movePath(dir / "nope", dir / "t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Code::kNotFound)) << missing.error().Message();

  WriteFile(dir / "a.conf", "x");
  WriteFile(dir / "taken", "y");
  EXPECT_FALSE(movePath(dir / "a.conf", dir / "taken"));
  EXPECT_TRUE(fs::exists(dir / "a.conf"));
}

TEST(Trash, FailedCopyKeepsTheSourceAndLeavesNoPartialEntry) {
  Scratch src("/tmp");
  Scratch trash("/dev/shm");
  if (SameFileSystem(src.path(), trash.path())) GTEST_SKIP() << "needs two file systems";
  fs::create_directories(src / "site/public_html");
  WriteFile(src / "site/public_html/small", "s");
  WriteFile(src / "site/public_html/big", std::string(64 * 1024, 'x'));

  // A file size limit makes the copy of the big file fail half-way.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {4096, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto moved = movePath(src / "site", trash / "t");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(moved);
  EXPECT_FALSE(fs::exists(trash / "t"));
  EXPECT_EQ(fs::file_size(src / "site/public_html/big"), 64u * 1024);
  EXPECT_TRUE(fs::exists(src / "site/public_html/small"));
}

TEST(Trash, UniqueNamesPutTheNanosecondsBeforeTheLastDot) {
  Scratch dir;
  EXPECT_EQ(uniqueTrashPath(dir / "a.test-20261215-120000.conf.disabled"),
            dir / "a.test-20261215-120000.conf.disabled");
  WriteFile(dir / "a.test-20261215-120000.conf.disabled", "");
  fs::create_directory(dir / "a.test-20261215-120000");
  EXPECT_TRUE(
      std::regex_match(uniqueTrashPath(dir / "a.test-20261215-120000.conf.disabled"),
                       std::regex(".*/a\\.test-20261215-120000\\.conf-[0-9]{18,}\\.disabled")));
  EXPECT_TRUE(std::regex_match(uniqueTrashPath(dir / "a.test-20261215-120000"),
                               std::regex(".*/a-[0-9]{18,}\\.test-20261215-120000")));
  EXPECT_TRUE(std::regex_match(TrashTimestamp(Clock::now()), std::regex("[0-9]{8}-[0-9]{6}")));
}

TEST(TrashCleanup, EnvironmentBounds) {
  struct Case {
    const char* days;
    const char* interval;
    std::chrono::hours want_retention;
    std::chrono::seconds want_interval;
    bool logs_invalid;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::chrono::hours(720), std::chrono::seconds(86400), false},
      {"abc", "10", std::chrono::hours(720), std::chrono::seconds(60), true},
      {"3", "3600", std::chrono::hours(7 * 24), std::chrono::seconds(3600), false},
      {"-1", " 90", std::chrono::hours(7 * 24), std::chrono::seconds(86400), true},
      {"10", "", std::chrono::hours(240), std::chrono::seconds(86400), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days ? c.days : "unset");
    auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
    set("SITE_TRASH_RETENTION_DAYS", c.days);
    set("SITE_TRASH_CLEANUP_INTERVAL", c.interval);
    testing::LogCapture logs;
    auto w = NewTrashCleanupWorkerFromEnv();
    EXPECT_EQ(w.retention(), c.want_retention);
    EXPECT_EQ(w.interval(), c.want_interval);
    bool invalid = false;
    for (auto& l : Settled(logs)) invalid |= l.starts_with("[TrashCleanup] invalid ");
    EXPECT_EQ(invalid, c.logs_invalid);
  }
  ::setenv("SITE_TRASH_RETENTION_DAYS", "abc", 1);
  testing::LogCapture logs;
  (void)envInt("SITE_TRASH_RETENTION_DAYS", 30);
  auto lines = Settled(logs);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[TrashCleanup] invalid SITE_TRASH_RETENTION_DAYS=\"abc\", using 30");
  ::unsetenv("SITE_TRASH_RETENTION_DAYS");
  ::unsetenv("SITE_TRASH_CLEANUP_INTERVAL");
}

TEST(TrashCleanup, PurgesByTheEntrysOwnTimeAndNeverFollowsLinks) {
  Scratch root;
  Scratch outside;
  const auto now = Clock::now();
  const auto cutoff = now - std::chrono::hours(24 * 7);
  fs::create_directories(root / "sites/at-cutoff/public_html");
  fs::create_directories(root / "sites/newer");
  fs::create_directories(root / "other/old");
  WriteFile(outside / "precious", "keep");
  fs::create_symlink(outside.path(), root / "sites/old-link");
  SetMtime(root / "sites/at-cutoff", cutoff);
  SetMtime(root / "sites/newer", cutoff + std::chrono::seconds(1));
  SetMtime(root / "sites/old-link", cutoff - std::chrono::hours(1));
  SetMtime(root / "other/old", cutoff - std::chrono::hours(100));

  testing::LogCapture logs;
  TrashCleanupWorker w(root.path(), std::chrono::hours(24 * 7), std::chrono::seconds(60),
                       [now] { return now; });
  w.cleanup();

  EXPECT_FALSE(fs::exists(root / "sites/at-cutoff"));
  EXPECT_TRUE(fs::exists(root / "sites/newer"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "sites/old-link")));
  EXPECT_TRUE(fs::exists(outside / "precious")) << "a link is removed as a link";
  EXPECT_TRUE(fs::exists(root / "other/old")) << "only the two scopes are looked at";
  EXPECT_EQ(Settled(logs),
            (std::vector<std::string>{
                "[TrashCleanup] purged expired trash | path=" + root / "sites/at-cutoff",
                "[TrashCleanup] purged expired trash | path=" + root / "sites/old-link",
            }))
      << "a missing vhosts scope logs nothing";
}

TEST(TrashCleanup, StartLogsDurationsAndPurgesAtOnce) {
  Scratch root;
  fs::create_directories(root / "vhosts");
  WriteFile(root / "vhosts/a.conf.disabled", "x");
  SetMtime(root / "vhosts/a.conf.disabled", Clock::now() - std::chrono::hours(24 * 31));
  testing::LogCapture logs;
  auto [ctx, cancel] = Context::Background().WithCancel();
  TrashCleanupWorker w(root.path(), std::chrono::hours(720), std::chrono::seconds(86400));
  Status st;
  std::thread worker([&, ctx = ctx] { st = w.Start(ctx); });
  EXPECT_TRUE(logs.WaitForCount("[TrashCleanup] purged expired trash", 1));
  cancel();
  worker.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kCanceled));
  auto lines = Settled(logs);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[TrashCleanup] worker started | root=" + root.path() +
                          " retention=720h0m0s interval=24h0m0s");
  EXPECT_FALSE(fs::exists(root / "vhosts/a.conf.disabled"));
}

}  // namespace
}  // namespace tarnhold::sites
