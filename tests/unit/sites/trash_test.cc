/*
 * Moves and purges real entries in temporary directories, then inspects the disk and the captured
 * log. The move tests reach a source through its parent directory and hand open descriptors to
 * MoveEntry, with /tmp and /dev/shm serving as two file systems where a copy is needed. The
 * cleanup tests create entries, set their modification times and run a TrashCleanupWorker. Times
 * must be set after a directory has been filled, because adding an entry renews its time. Some
 * tests change process-wide resource limits and restore them before they assert anything.
 */
#include "sites/trash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../daemon/log_capture.h"
#include "base/fd.h"
#include "base/fs.h"
#include "sites/trash_cleanup.h"

namespace tarnhold::sites {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::system_clock;

// A scratch directory below `base`, removed afterwards.
class Scratch {
 public:
  explicit Scratch(const char* base = "/tmp") {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer that lives until
    // the result has been copied.
    std::string tmpl = std::string(base) + "/sites-trash-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // The error_code overloads keep the destructor from throwing. Write permission is added to the
    // top directory first, as its entries could not be removed without it.
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the data is written before the
  // mode changes. The chmod that follows gives the exact mode whatever the umask is.
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

void SetMtime(const std::string& path, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The same time is set for access and modification, split into whole seconds and the remaining
  // nanoseconds. A link gets the time itself and its target is left alone, which the purge test
  // needs in order to age a link.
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
  // Once this marker has been read, so have the lines logged before it. Dropping the last line
  // removes the marker, which holds only if no other thread is still logging, so a running worker
  // has to be joined first.
  log::Line("--settled--");
  logs.WaitForCount("--settled--", 1);
  auto lines = logs.Lines();
  lines.pop_back();
  return lines;
}

// The result includes the file type bits, so callers mask it with 0777 for permissions or pass it
// to S_ISFIFO.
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
  // A rename works only within one device. This therefore tells whether a move can be a rename or
  // has to be a copy followed by a removal.
  return sa.st_dev == sb.st_dev;
}

// A site tree with the awkward kinds of entry: a read-only directory, a
// link pointing outside, a FIFO (opening it would block forever), a socket.
void MakeSiteTree(const std::string& root) {
  stdfs::create_directories(root + "/public_html/ro");
  WriteFile(root + "/public_html/index.html", "<h1>hi</h1>", 0640);
  // Written before the directory loses its write bits, since a user other than root could not
  // create it afterwards.
  WriteFile(root + "/public_html/ro/keep.txt", "kept", 0600);
  ::chmod((root + "/public_html/ro").c_str(), 0555);
  stdfs::create_symlink("/etc/passwd", root + "/public_html/passwd-link");
  // The umask filters the mode given to mkfifo, so a chmod follows to make it exactly 0620.
  ASSERT_EQ(::mkfifo((root + "/public_html/pipe").c_str(), 0620), 0);
  ::chmod((root + "/public_html/pipe").c_str(), 0620);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = root + "/sock";
  // sun_path is a small fixed array, 108 bytes on Linux. snprintf cuts off a longer path instead
  // of writing past the end, so the scratch path has to stay short.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  // Binding creates the socket's entry on disk, and it stays there after the descriptor is closed.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
}

// The directory that holds `path`, and its last element, as the handler
// reaches them.
fs::ParentEntry Reach(const std::string& path) {
  // There are two layers to the result: an error, or success with an empty value when the path
  // does not exist. Callers must pass a path that exists, because the value is moved out at the
  // end.
  auto reached = ReachEntry(path);
  EXPECT_TRUE(reached) << reached.error().Message();
  EXPECT_TRUE(reached && *reached) << path << " not found";
  return std::move(**reached);
}

UniqueFd OpenDir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(Trash, MovesTreesWithinAndAcrossFileSystemsAndStampsTheEntry) {
  Scratch src_fs("/tmp");
  for (const char* trash_base : {"/tmp", "/dev/shm"}) {
    SCOPED_TRACE(trash_base);
    Scratch trash(trash_base);
    // The second character of the base tells the rounds apart: /tmp gives site-a and /dev/shm
    // gives site-b, so each round moves a tree of its own.
    std::string site = src_fs / (std::string("site-") + (trash_base[1] == 't' ? "a" : "b"));
    MakeSiteTree(site);
    // The source is made 400 days old. If the move kept that time, the next cleanup would purge
    // the entry at once, and the check on the target's age below would fail.
    SetMtime(site, Clock::now() - std::chrono::hours(24 * 400));
    UniqueFd trash_fd = OpenDir(trash.path());

    testing::LogCapture logs;
    fs::ParentEntry src = Reach(site);
    auto moved = MoveEntry(src.dir.get(), src.name, trash_fd.get(), "a.test-20261215-120000", site);
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_FALSE(moved->absent);
    EXPECT_EQ(moved->left_behind, 0u);
    std::string target = trash / "a.test-20261215-120000";

    // symlink_status does not follow links, so even a dangling link left at the old path would be
    // noticed.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(site)));
    EXPECT_LT(Clock::now() - Mtime(target), std::chrono::minutes(1))
        << "retention counts from the move";
    std::ifstream index(target + "/public_html/index.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(index), {}), "<h1>hi</h1>");
    EXPECT_EQ(Mode(target + "/public_html/index.html") & 0777, 0640u);
    EXPECT_EQ(Mode(target + "/public_html/ro") & 0777, 0555u);
    EXPECT_TRUE(stdfs::exists(target + "/public_html/ro/keep.txt"));
    EXPECT_EQ(stdfs::read_symlink(target + "/public_html/passwd-link"), "/etc/passwd");
    EXPECT_TRUE(S_ISFIFO(Mode(target + "/public_html/pipe")));
    // A rename carries the socket along, while a copy skips it and logs that. The check therefore
    // applies only when the two directories are on different file systems.
    if (!SameFileSystem(src_fs.path(), trash.path())) {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target + "/sock")))
          << "sockets are not copied";
      bool logged = false;
      for (auto& l : Settled(logs)) logged |= l.find("skipped special file") != std::string::npos;
      EXPECT_TRUE(logged);
    }
  }
}

TEST(Trash, OnlyAMissingSourceIsAbsentAndATakenTargetIsRefused) {
  Scratch dir;
  UniqueFd dir_fd = OpenDir(dir.path());
  // A missing source is a success with the absent flag set, so a caller can tell "nothing to move"
  // from a failure.
  auto missing = MoveEntry(dir_fd.get(), "nope", dir_fd.get(), "t", dir / "nope");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->absent);

  WriteFile(dir / "a.conf", "x");
  WriteFile(dir / "taken", "y");
  // A plain rename would silently replace an existing file. The move must report the conflict and
  // leave the source where it was.
  auto taken = MoveEntry(dir_fd.get(), "a.conf", dir_fd.get(), "taken", dir / "a.conf");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(Code::kAlreadyExists)) << taken.error().Message();
  EXPECT_TRUE(stdfs::exists(dir / "a.conf"));
}

// A copy that fails half-way is a failure, never "already absent": the
// source stays whole and nothing is left in the trash.
TEST(Trash, FailedCopyKeepsTheSourceWholeAndLeavesNoPartialEntry) {
  Scratch src("/tmp");
  Scratch trash("/dev/shm");
  // On one file system the move could be a rename, which writes no file data and so never meets
  // the size limit.
  if (SameFileSystem(src.path(), trash.path())) GTEST_SKIP() << "needs two file systems";
  stdfs::create_directories(src / "site/public_html");
  WriteFile(src / "site/public_html/small", "s");
  // At 64 KiB this file is well over the 4096-byte limit set below, while the one-byte file fits.
  WriteFile(src / "site/public_html/big", std::string(64 * 1024, 'x'));
  fs::ParentEntry from = Reach(src / "site");
  UniqueFd trash_fd = OpenDir(trash.path());

  // A file size limit makes the copy of the big file fail half-way.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the copy can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise it again.
  struct rlimit small = {4096, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the handler are restored right after this call, before the first ASSERT. A
  // failed ASSERT leaves the test at once and would otherwise pass the small limit on to later
  // tests.
  auto moved = MoveEntry(from.dir.get(), from.name, trash_fd.get(), "t", src / "site");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(moved);
  EXPECT_FALSE(stdfs::exists(trash / "t"));
  EXPECT_EQ(stdfs::file_size(src / "site/public_html/big"), 64u * 1024);
  EXPECT_TRUE(stdfs::exists(src / "site/public_html/small"));
}

// A site that keeps writing (sessions, logs) while its tree is copied to
// another file system: files that vanish are skipped, files that appear stay
// in the source and are reported, and nothing that was not copied is
// removed. Whatever the interleaving, every file ends up either in the
// trash or still in the source.
TEST(Trash, CopyRemovesOnlyWhatItCopied) {
  Scratch src("/tmp");
  Scratch trash("/dev/shm");
  if (SameFileSystem(src.path(), trash.path())) GTEST_SKIP() << "needs two file systems";
  stdfs::create_directories(src / "site/sessions");
  for (int i = 0; i < 400; ++i) WriteFile(src / ("site/sessions/old-" + std::to_string(i)), "s");
  fs::ParentEntry from = Reach(src / "site");
  UniqueFd trash_fd = OpenDir(trash.path());

  std::atomic<bool> stop = false;
  // Only the writer thread touches this set until it has been joined, and the main thread reads it
  // afterwards, so it needs no lock.
  std::set<std::string> created;
  std::thread writer([&] {
    // Each round creates new-i and unlinks old-(i % 400). After round 399 the old names are used
    // up and further unlinks just fail, which is ignored. The upper bound ends the loop even if
    // the move takes very long.
    for (int i = 0; !stop && i < 100000; ++i) {
      std::string name = "new-" + std::to_string(i);
      int fd = ::open((src / ("site/sessions/" + name)).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) break;  // the directory was removed
      ::close(fd);
      // A name is recorded only after its file was really created, so each one must be found
      // somewhere at the end.
      created.insert(name);
      // Some sessions end while the copy runs.
      ::unlink((src / ("site/sessions/old-" + std::to_string(i % 400))).c_str());
    }
  });
  auto moved = MoveEntry(from.dir.get(), from.name, trash_fd.get(), "t", src / "site");
  stop = true;
  writer.join();

  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_FALSE(moved->absent);
  size_t left = 0;
  // The directory is gone if everything in it was copied and removed, and iterating over a missing
  // path would throw.
  if (stdfs::exists(src / "site/sessions"))
    for (auto& e : stdfs::directory_iterator(src / "site/sessions")) {
      (void)e;
      ++left;
    }
  // Only "nothing left" is compared, not the exact number: a report of zero must mean an empty
  // source, and any remaining file must be reported.
  EXPECT_EQ(moved->left_behind == 0, left == 0);
  for (const auto& name : created) {
    bool in_trash = stdfs::exists(trash / ("t/sessions/" + name));
    bool in_source = stdfs::exists(src / ("site/sessions/" + name));
    // Being in both places is allowed, since a file may be copied and then kept. Being in neither
    // means data was lost.
    EXPECT_TRUE(in_trash || in_source) << name << " was removed without being copied";
  }
}

TEST(Trash, ReachEntryRefusesALinkOutAndFollowsOneThatStaysInside) {
  Scratch dir;
  stdfs::create_directories(dir / "releases/42/public_html");
  // This link is relative and stays below the scratch directory, like a "current" link that points
  // to a release. The next one leaves it.
  stdfs::create_symlink("releases/42", dir / "current");
  stdfs::create_symlink("/etc", dir / "out");

  fs::ParentEntry inside = Reach(dir / "current/public_html");
  EXPECT_EQ(inside.name, "public_html");
  struct stat st {};
  // Looking the name up through the returned descriptor proves that it refers to the directory
  // behind the link.
  ASSERT_EQ(::fstatat(inside.dir.get(), "public_html", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto out = ReachEntry(dir / "out/nginx");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(Code::kPermissionDenied)) << out.error().Message();
  // The error has to name the path that was asked for, so a log reader can find the link.
  EXPECT_NE(out.error().Message().find(dir / "out/nginx"), std::string::npos)
      << out.error().Message();

  // A missing last element and a missing parent are treated alike, as success with an empty value.
  for (const std::string& missing : {dir / "gone", dir / "gone/deeper/still"}) {
    auto r = ReachEntry(missing);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r) << missing;
  }
}

TEST(Trash, UniqueNamesPutTheNanosecondsBeforeTheLastDot) {
  Scratch dir;
  // A free name is returned unchanged.
  EXPECT_EQ(uniqueTrashPath(dir / "a.test-20261215-120000.conf.disabled"),
            dir / "a.test-20261215-120000.conf.disabled");
  WriteFile(dir / "a.test-20261215-120000.conf.disabled", "");
  stdfs::create_directory(dir / "a.test-20261215-120000");
  // With the name taken, the number goes before the final extension, so the entry still ends in
  // .disabled.
  EXPECT_TRUE(
      std::regex_match(uniqueTrashPath(dir / "a.test-20261215-120000.conf.disabled"),
                       std::regex(".*/a\\.test-20261215-120000\\.conf-[0-9]{18,}\\.disabled")));
  // A directory name has no extension, so its last dot is the one inside the domain: a.test-...
  // becomes a-<number>.test-....
  EXPECT_TRUE(std::regex_match(uniqueTrashPath(dir / "a.test-20261215-120000"),
                               std::regex(".*/a-[0-9]{18,}\\.test-20261215-120000")));
  EXPECT_TRUE(std::regex_match(TrashTimestamp(Clock::now()), std::regex("[0-9]{8}-[0-9]{6}")));
}

TEST(TrashCleanup, PurgesByTheEntrysOwnTimeAndNeverFollowsLinks) {
  Scratch root;
  Scratch outside;
  // The worker gets this fixed time as its clock, so an entry can sit exactly on the cutoff. One
  // that is exactly seven days old is purged, and one that is a second younger stays.
  const auto now = Clock::now();
  const auto cutoff = now - std::chrono::hours(24 * 7);
  // The inner public_html keeps its fresh time, which must not save the entry, as only the entry's
  // own time counts.
  stdfs::create_directories(root / "sites/at-cutoff/public_html");
  stdfs::create_directories(root / "sites/newer");
  stdfs::create_directories(root / "other/old");
  WriteFile(outside / "precious", "keep");
  stdfs::create_symlink(outside.path(), root / "sites/old-link");
  SetMtime(root / "sites/at-cutoff", cutoff);
  SetMtime(root / "sites/newer", cutoff + std::chrono::seconds(1));
  SetMtime(root / "sites/old-link", cutoff - std::chrono::hours(1));
  SetMtime(root / "other/old", cutoff - std::chrono::hours(100));

  testing::LogCapture logs;
  TrashCleanupWorker w(root.path(), std::chrono::hours(24 * 7), std::chrono::seconds(60),
                       [now] { return now; });
  w.cleanup();

  EXPECT_FALSE(stdfs::exists(root / "sites/at-cutoff"));
  EXPECT_TRUE(stdfs::exists(root / "sites/newer"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "sites/old-link")));
  EXPECT_TRUE(stdfs::exists(outside / "precious")) << "a link is removed as a link";
  EXPECT_TRUE(stdfs::exists(root / "other/old")) << "only the two scopes are looked at";
  // The whole log is compared, so an extra line would fail too. In these expressions the slash
  // binds before the plus, which completes the path before it joins the text.
  EXPECT_EQ(Settled(logs),
            (std::vector<std::string>{
                "[TrashCleanup] purged expired trash | path=" + root / "sites/at-cutoff",
                "[TrashCleanup] purged expired trash | path=" + root / "sites/old-link",
            }))
      << "a missing vhosts scope logs nothing";
}

// Purging holds a bounded number of descriptors, so an account's very deep
// tree cannot exhaust them.
TEST(TrashCleanup, PurgesADeepTreeWithFewDescriptors) {
  Scratch root;
  stdfs::create_directories(root / "sites/deep.test-20200101-000000");
  {
    // The tree is built one level at a time with only the current directory open, so building it
    // needs few descriptors as well.
    UniqueFd dir = OpenDir(root / "sites/deep.test-20200101-000000");
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << i;
      // The child is opened before the assignment closes its parent.
      dir = UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir.valid()) << i;
    }
  }
  SetMtime(root / "sites/deep.test-20200101-000000", Clock::now() - std::chrono::hours(24 * 400));
  testing::LogCapture logs;
  TrashCleanupWorker w(root.path(), std::chrono::hours(24 * 7), std::chrono::seconds(60));
  struct rlimit old {};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // With 128 descriptors, a purge that kept one open for each of the 200 levels would run out. The
  // old limit is restored before the check, so reporting a failure is not affected.
  struct rlimit few = {128, old.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &few);
  w.cleanup();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(stdfs::exists(root / "sites/deep.test-20200101-000000")) << Settled(logs).back();
}

TEST(TrashCleanup, StartLogsDurationsAndPurgesAtOnce) {
  Scratch root;
  // Only the vhosts scope exists, so the worker also has to cope with a missing sites directory.
  stdfs::create_directories(root / "vhosts");
  WriteFile(root / "vhosts/a.conf.disabled", "x");
  // 31 days is one day past the retention of 720 hours.
  SetMtime(root / "vhosts/a.conf.disabled", Clock::now() - std::chrono::hours(24 * 31));
  testing::LogCapture logs;
  auto [ctx, cancel] = Context::Background().WithCancel();
  TrashCleanupWorker w(root.path(), std::chrono::hours(720), std::chrono::seconds(86400));
  Status st;
  // The context is copied into the lambda under its own name, because it comes from a structured
  // binding. The status is written by this thread and read only after the join.
  std::thread worker([&, ctx = ctx] { st = w.Start(ctx); });
  // The interval is a whole day, so seeing this line now proves that the first pass does not wait
  // for it.
  EXPECT_TRUE(logs.WaitForCount("[TrashCleanup] purged expired trash", 1));
  cancel();
  worker.join();
  // Cancelling is reported as an error with its own code, not as success.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kCanceled));
  auto lines = Settled(logs);
  ASSERT_GE(lines.size(), 2u);
  // Durations are printed as Go prints them: 86400 seconds becomes 24h0m0s.
  EXPECT_EQ(lines[0], "[TrashCleanup] worker started | root=" + root.path() +
                          " retention=720h0m0s interval=24h0m0s");
  EXPECT_FALSE(stdfs::exists(root / "vhosts/a.conf.disabled"));
}

// A pass purges at most its limit of entries, over both scopes in order;
// what is left goes at the next pass.
TEST(TrashCleanup, APassStopsAtItsLimitAndTheNextTakesTheRest) {
  Scratch root;
  const auto old = Clock::now() - std::chrono::hours(24 * 40);
  stdfs::create_directories(root / "sites");
  stdfs::create_directories(root / "vhosts");
  // Four expired entries against a limit of two: the first pass takes a and b, which leaves one
  // entry in each scope.
  for (const char* name : {"sites/a", "sites/b", "sites/c", "vhosts/d.conf.disabled"}) {
    WriteFile(root / name, "x");
    SetMtime(root / name, old);
  }
  // This file keeps its current time, so it must outlive both passes and does not count towards
  // the limit.
  WriteFile(root / "sites/fresh", "x");

  testing::LogCapture logs;
  TrashCleanupWorker w(
      root.path(), std::chrono::hours(24 * 7), std::chrono::seconds(60),
      [] { return Clock::now(); }, 2);
  w.cleanup();
  EXPECT_FALSE(stdfs::exists(root / "sites/a"));
  EXPECT_FALSE(stdfs::exists(root / "sites/b"));
  EXPECT_TRUE(stdfs::exists(root / "sites/c"));
  EXPECT_TRUE(stdfs::exists(root / "vhosts/d.conf.disabled"));
  auto lines = Settled(logs);
  // One message is expected per scope, for c in sites and for d in vhosts, although the limit was
  // already used up in the first.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("[TrashCleanup] pass limit of 2 entries reached");
                          }),
            2)
      << "both scopes say that they kept expired entries";

  // The limit starts afresh with each pass, so the two remaining entries just fit.
  w.cleanup();
  EXPECT_FALSE(stdfs::exists(root / "sites/c"));
  EXPECT_FALSE(stdfs::exists(root / "vhosts/d.conf.disabled"));
  EXPECT_TRUE(stdfs::exists(root / "sites/fresh"));
}

}  // namespace
}  // namespace tarnhold::sites
