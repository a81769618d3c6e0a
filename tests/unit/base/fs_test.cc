/*
 * Checks file operations that must stay inside a directory tree even when an account controls what
 * lies in it. The fixture gives each of its tests a fresh tree with a secret file in outside;
 * tests plant links that lead out, run operations that mostly start from a directory descriptor,
 * and then look whether anything outside was read, changed or created. Two tests skip without root
 * because they hand files to another account. The site path checks at the end need no fixture.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnhold::fs {
namespace {

namespace stdfs = std::filesystem;

// An account that is not root, for trees an account owns.
constexpr Owner kAccount{65534, 65534};

// A fixture tree below the working directory (root-owned, not world
// writable, unlike /tmp), so the trusted stretch of a path can be tested.
class FsTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, hence the mutable string, and makes the
  // directory with mode 0700; the chmod lets other accounts pass through it.
  void SetUp() override {
    std::string tmpl = (stdfs::current_path() / "fs-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    outside_ = root_ + "/outside";
    stdfs::create_directories(outside_);
    File("outside/secret", "s3cret");
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  void File(const std::string& rel, const std::string& content) {
    stdfs::create_directories(stdfs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  // A missing file reads as an empty string, so compare with non-empty text to prove that a file
  // exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  UniqueFd OpenDir(const std::string& rel) {
    return UniqueFd(::open((root_ + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  static bool IsRoot() { return ::geteuid() == 0; }
  std::string root_, outside_;
};

// The iterator's own descriptor is in the count, so only differences between two calls mean
// anything.
int OpenDescriptors() {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A chain of `depth` directories "d/d/d…" below dir_fd, built through
// descriptors (a path that long is beyond PATH_MAX).
void MakeDeepChain(int dir_fd, int depth) {
  UniqueFd cur(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0);
    cur = UniqueFd(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur.valid());
  }
  UniqueFd f(::openat(cur.get(), "leaf", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(f.valid());
}

// The same path through current passes with Links::kBeneath and fails with Links::kNone, so the
// refusal comes from the mode. An absolute path or link counts as an escape, and the error has to
// name both the reason and the requested path.
TEST_F(FsTest, OpenBeneathFollowsLinksThatStayInsideAndRefusesWaysOut) {
  File("site/public/index.html", "hi");
  File("site/releases/42/app.php", "app");
  stdfs::create_directory_symlink("releases/42", root_ + "/site/current");
  stdfs::create_symlink(outside_ + "/secret", root_ + "/site/abs-link");
  stdfs::create_symlink("../outside/secret", root_ + "/site/up-link");
  stdfs::create_directory_symlink(outside_, root_ + "/site/public/dir-link");
  UniqueFd site = OpenDir("site");
  struct Case {
    std::string rel;
    Links links;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {"public/index.html", Links::kBeneath, true, ""},
      {"current/app.php", Links::kBeneath, true, ""},
      {"current/app.php", Links::kNone, false, "symbolic link not allowed"},
      {"abs-link", Links::kBeneath, false, "path escapes allowed root"},
      {"up-link", Links::kBeneath, false, "path escapes allowed root"},
      {"../outside/secret", Links::kBeneath, false, "path escapes allowed root"},
      {"/etc/passwd", Links::kBeneath, false, "path escapes allowed root"},
      {"public/dir-link/secret", Links::kBeneath, false, "path escapes allowed root"},
      {"public/missing", Links::kBeneath, false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto fd = OpenBeneath(site.get(), c.rel, O_RDONLY, 0, c.links);
    EXPECT_EQ(fd.has_value(), c.ok) << c.rel;
    if (!c.ok && !fd) {
      EXPECT_NE(fd.error().Message().find(c.error), std::string::npos)
          << c.rel << ": " << fd.error().Message();
      EXPECT_NE(fd.error().Message().find(c.rel), std::string::npos) << fd.error().Message();
    }
  }
  // Creating through an escaping link is refused too, and creates nothing.
  stdfs::create_symlink(outside_ + "/planted", root_ + "/site/dangling");
  // The target does not exist yet, so an O_CREAT that followed the link would make the file
  // outside the root.
  auto created = OpenBeneath(site.get(), "dangling", O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(Code::kPermissionDenied));
  EXPECT_FALSE(stdfs::exists(outside_ + "/planted"));
}

// Anchor splits a path into a directory with links resolved and a rest that still has to be opened
// with care. The walk stops at site because the account owns it, although public_html below it was
// made by root.
TEST_F(FsTest, AnchorFollowsOnlyTrustedLinksAndStopsAtTheFirstAccountDirectory) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to hand a directory to an account";
  // An operator's link in a trusted directory: followed.
  stdfs::create_directories(root_ + "/data/www/site/public_html");
  stdfs::create_directory_symlink(root_ + "/data/www", root_ + "/www");
  ASSERT_EQ(::chown((root_ + "/data/www/site").c_str(), kAccount.uid, kAccount.gid), 0);
  auto a = Anchor(root_ + "/www/site/public_html/x");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->anchor_path, root_ + "/data/www/site");
  EXPECT_EQ(a->rest, "public_html/x");
  EXPECT_TRUE(a->account_tree);

  // A link inside the account's directory is never resolved by Anchor: it
  // is left to the beneath-open, which refuses the way out.
  stdfs::remove(root_ + "/data/www/site/public_html");
  stdfs::create_directory_symlink("/etc", root_ + "/data/www/site/public_html");
  a = Anchor(root_ + "/www/site/public_html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->rest, "public_html");
  // The link to /etc sits in a directory the account owns, so the open has to fail with
  // kPermissionDenied instead of reaching /etc.
  auto opened = OpenSiteDir(root_ + "/www/site/public_html");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(Code::kPermissionDenied)) << opened.error().Message();

  // Nothing there yet: the deepest trusted directory anchors what is to be made.
  a = Anchor(root_ + "/data/new/site/public_html");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->anchor_path, root_ + "/data");
  EXPECT_EQ(a->rest, "new/site/public_html");
  // False here, true for the group-writable directory below: the flag tells whether the walk
  // stopped at a directory others can change, not merely whether some of the path is left over.
  EXPECT_FALSE(a->account_tree);

  // A group-writable directory is not trusted even when root owns it.
  stdfs::create_directories(root_ + "/shared/x");
  ::chmod((root_ + "/shared").c_str(), 0775);
  a = Anchor(root_ + "/shared/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->anchor_path, root_ + "/shared");
  EXPECT_TRUE(a->account_tree);
}

// A umask of 077 would cut a plain mkdir with 0755 down to 0700, so reading back 0755 shows the
// mode is set regardless of it. The umask belongs to the whole process and is put to 022 right
// after the call.
TEST_F(FsTest, MkdirAllBeneathSetsExactModesAndNeverCreatesThroughALink) {
  UniqueFd top = OpenDir("");
  ::umask(077);
  auto made = MkdirAllBeneath(top.get(), "a/b/c", 0755);
  ::umask(022);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Existing directories are left as they are.
  ::chmod((root_ + "/a").c_str(), 0711);
  // Only d is new; a must keep 0711 instead of being reset to the 0755 asked for.
  ASSERT_TRUE(MkdirAllBeneath(top.get(), "a/b/c/d", 0755));
  ASSERT_EQ(::stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  stdfs::create_directory_symlink(outside_, root_ + "/a/link");
  auto through = MkdirAllBeneath(top.get(), "a/link/evil", 0755);
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().Is(Code::kPermissionDenied));
  EXPECT_FALSE(stdfs::exists(outside_ + "/evil"));
}

// The steps share their files: target holds new after the atomic write, the refused rename leaves
// from in place for the second one, and the exchange then swaps f and new between moved and
// target.
TEST_F(FsTest, AtomicWriteAndRenameWithoutReplace) {
  UniqueFd top = OpenDir("");
  File("target", "old");
  ASSERT_TRUE(WriteFileAtomicAt(top.get(), "target", "new", 0640));
  EXPECT_EQ(Read("target"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link at the target is replaced, never written through.
  stdfs::create_symlink(outside_ + "/secret", root_ + "/linked");
  ASSERT_TRUE(WriteFileAtomicAt(top.get(), "linked", "mine", 0644));
  EXPECT_EQ(Read("outside/secret"), "s3cret");
  EXPECT_FALSE(stdfs::is_symlink(root_ + "/linked"));
  EXPECT_FALSE(WriteFileAtomicAt(top.get(), "../x", "x", 0644));
  // No temporary file is left behind.
  int entries = 0;
  // A dot name adds 100 and others add 1, so outside, target and linked make 3, while one leftover
  // dot file would reach the limit.
  for (const auto& e : stdfs::directory_iterator(root_))
    entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_LT(entries, 100);

  File("from", "f");
  auto taken = RenameNoReplace(top.get(), "from", top.get(), "target");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(Code::kAlreadyExists));
  EXPECT_EQ(Read("target"), "new");
  ASSERT_TRUE(RenameNoReplace(top.get(), "from", top.get(), "moved"));
  EXPECT_EQ(Read("moved"), "f");

  auto swapped = ExchangeAt(top.get(), "moved", "target");
  ASSERT_TRUE(swapped);
  // The call can succeed with false, in which case the contents are not compared.
  if (*swapped) {
    EXPECT_EQ(Read("moved"), "new");
    EXPECT_EQ(Read("target"), "f");
  }
  auto missing = ExchangeAt(top.get(), "moved", "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));

  // A final link is described, not followed, when no link is allowed.
  auto described = StatBeneath(top.get(), "linked", Links::kNone);
  ASSERT_TRUE(described) << described.error().Message();
  EXPECT_TRUE(S_ISREG(described->st_mode));
  stdfs::create_symlink("target", root_ + "/inner-link");
  // This one is still a link: refused under kNone, followed to target by default.
  EXPECT_FALSE(StatBeneath(top.get(), "inner-link", Links::kNone));
  described = StatBeneath(top.get(), "inner-link");
  ASSERT_TRUE(described);
  EXPECT_TRUE(S_ISREG(described->st_mode));
}

TEST_F(FsTest, DeepTreesWalkCopyAndRemoveWithBoundedDescriptors) {
  constexpr int kDepth = 2000;
  // On a disk, thousands of directories cost seconds of I/O: tmpfs when
  // there is one.
  if (stdfs::is_directory("/dev/shm")) {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
    std::string tmpl = "/dev/shm/fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // TearDown now removes the new tree. outside_ still names the deleted one, so this test must
    // not use it.
    root_ = tmpl;
  }
  UniqueFd top = OpenDir("");
  ASSERT_TRUE(MkdirAllBeneath(top.get(), "src", 0755));
  UniqueFd src = OpenDir("src");
  MakeDeepChain(src.get(), kDepth);
  File("src/top.txt", "hello");
  stdfs::create_symlink("/etc/shadow", root_ + "/src/shadow-link");

  // Taken after top and src are open, so the equal count at the end shows that walk, copy and
  // removal closed what they opened.
  int before = OpenDescriptors();
  int most = 0, dirs = 0, leaves = 0;
  ASSERT_TRUE(WalkTree(
      src.get(),
      [&](WalkEntry& e) -> Status {
        most = std::max(most, OpenDescriptors());
        dirs += e.kind == EntryKind::kDirectory;
        leaves += e.name == "leaf";
        return Ok();
      },
      [&](WalkEntry& e) -> Status {
        EXPECT_GE(e.parent_fd, 0) << e.path;
        return Ok();
      }));
  EXPECT_EQ(dirs, kDepth);
  EXPECT_EQ(leaves, 1);
  EXPECT_LE(most - before, kMaxWalkDescriptors + 8);

  auto copied = CopyTree(top.get(), "src", top.get(), "copy");
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(Read("copy/top.txt"), "hello");
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/copy/shadow-link"));
  EXPECT_EQ(stdfs::read_symlink(root_ + "/copy/shadow-link"), "/etc/shadow");

  // Made after the copy: stays, and so does the directory that holds it.
  File("src/late.txt", "late");
  // Goes by the record CopyTree returned, so late.txt, which is not in it, survives while the
  // copied chain goes.
  auto left = RemoveCopied(top.get(), "src", *copied);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, 1u);
  EXPECT_EQ(Read("src/late.txt"), "late");
  EXPECT_FALSE(stdfs::exists(root_ + "/src/top.txt"));
  EXPECT_FALSE(stdfs::exists(root_ + "/src/d"));

  ASSERT_TRUE(RemoveTree(top.get(), "copy"));
  EXPECT_FALSE(stdfs::exists(root_ + "/copy"));
  EXPECT_TRUE(RemoveTree(top.get(), "copy"));  // already gone
  EXPECT_EQ(OpenDescriptors(), before);
}

// Following out would delete the secret. The removal has to unlink the link itself, and RemoveAll
// refuses the file system root outright.
TEST_F(FsTest, RemoveTreeRemovesLinksAsLinks) {
  File("victim/sub/f", "x");
  stdfs::create_directory_symlink(outside_, root_ + "/victim/sub/out");
  UniqueFd top = OpenDir("");
  ASSERT_TRUE(RemoveTree(top.get(), "victim"));
  EXPECT_FALSE(stdfs::exists(root_ + "/victim"));
  EXPECT_EQ(Read("outside/secret"), "s3cret");
  EXPECT_FALSE(RemoveAll("/"));
}

TEST_F(FsTest, OwnershipThroughDescriptorsAndAccountCredentials) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  File("tree/a/b", "x");
  stdfs::create_symlink(outside_ + "/secret", root_ + "/tree/a/link");
  UniqueFd tree = OpenDir("tree");
  ASSERT_TRUE(ChownTree(tree.get(), kAccount, "tree"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/tree/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount.uid);
  // lstat looks at the link itself, while the stat below goes to the file it points to.
  ASSERT_EQ(::lstat((root_ + "/tree/a/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount.uid);
  ASSERT_EQ(::stat((outside_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // the link's target keeps its owner

  {
    // Until the block ends, file access and new files count as the account's, so made/by belongs
    // to it and the write into root's directory fails.
    ScopedFsCreds as(kAccount);
    ASSERT_TRUE(MkdirAllBeneath(tree.get(), "made/by", 0755));
    // The account cannot write where root alone may.
    UniqueFd out = OpenDir("outside");
    EXPECT_FALSE(WriteFileAtomicAt(out.get(), "planted", "x", 0644));
  }
  ASSERT_EQ(::stat((root_ + "/tree/made/by").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount.uid);
  EXPECT_FALSE(stdfs::exists(outside_ + "/planted"));
  // Back to root afterwards.
  UniqueFd out = OpenDir("outside");
  EXPECT_TRUE(WriteFileAtomicAt(out.get(), "planted", "x", 0644));
}

// Empty pieces and trailing slashes drop out of the list, but one relative root or a bare /
// refuses the whole list.
TEST(SitePaths, RootsAndContainment) {
  auto roots = ParseSiteRoots("/srv/www::/var/www/");
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (std::vector<std::string>{"/srv/www", "/var/www"}));
  EXPECT_FALSE(ParseSiteRoots("srv/www"));
  EXPECT_FALSE(ParseSiteRoots("/srv:/"));

  struct Case {
    std::string path, home;
    bool ok;
  };
  // An empty home leaves only the roots to match. A path has to lie strictly below its root or
  // home, and /srv/www/../../etc is judged as /etc.
  std::vector<Case> cases = {
      {"/srv/www/a/public_html", "", true},
      {"/home/alice/public_html", "/home/alice", true},
      {"/srv/www", "", false},     // the root itself
      {"/srv/wwwx/a", "", false},  // a prefix is not a parent
      {"/home/alice", "/home/alice", false},
      {"/home/bob/x", "/home/alice", false},
      {"/srv/www/../../etc", "", false},  // cleaned first
      {"/etc", "", false},
      {"relative/x", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto st = CheckSitePath("docroot", c.path, c.home, *roots);
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    if (!st) {
      EXPECT_TRUE(st.error().Is(Code::kInvalidArgument));
      EXPECT_NE(st.error().Message().find("docroot " + c.path), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarnhold::fs
