/*
 * Places spool files into target directories inside real temporary trees, then checks contents,
 * owners, modes and leftovers. The fixture builds the directories, and its helpers turn paths into
 * the SpoolFile and TargetDir values that the placement functions take. The tests cover refusing
 * to replace an existing name, placing with another account's credentials, and applying
 * permissions afterwards. The tests that switch credentials or change owners are skipped unless
 * run as root.
 */
#include "files/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnhold::files {
namespace {

namespace sfs = std::filesystem;

// An unprivileged account that exists everywhere.
constexpr fs::Owner kNobody{65534, 65534};

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// rather than throws.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat describes a link itself, not its target. On failure the expectation is recorded and a
// zeroed struct is returned.
struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// root/site (the target directory) and a spool directory, by default on
// the same file system; /dev/shm gives a second one for the copy path.
class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTemp("/tmp/files-place-XXXXXX");
    sfs::create_directories(root_ + "/site/sub");
    sfs::create_directories(root_ + "/spool");
  }
  void TearDown() override {
    // shm_ stays empty unless a test creates the second directory, so empty paths are passed over.
    for (const auto& d : {root_, shm_})
      if (!d.empty()) sfs::remove_all(d);
  }
  // The template is taken by value because mkdtemp writes the final name into it; canonical then
  // resolves any links in the path.
  static std::string MakeTemp(std::string tmpl) {
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return sfs::canonical(tmpl).string();
  }
  // A spool entry in dir, opened the way the handler opens it.
  SpoolFile Spool(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name) << bytes;
    SpoolFile f;
    f.dir = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    f.name = name;
    f.path = dir + "/" + name;
    fs::OpenedEntry e = fs::OpenEntryNoFollow(f.dir.get(), name).value();
    // Moving the descriptor into f keeps it open for as long as the SpoolFile lives, after e is
    // gone.
    f.fd = std::move(e.fd);
    f.kind = e.kind;
    f.st = e.st;
    return f;
  }
  // linkless is set by hand and not derived from path; false stands for a directory that was
  // reached through a link.
  TargetDir Dir(const std::string& path, bool linkless = true) {
    TargetDir d;
    d.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
    d.path = path;
    d.linkless = linkless;
    return d;
  }
  // directory_iterator promises no order, so the names are sorted before they are compared with a
  // literal list.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_, shm_;
};

TEST_F(PlaceTest, MovePublishesWithoutReplacing) {
  TargetDir dir = Dir(root_ + "/site/sub");
  SpoolFile first = Spool(root_ + "/spool", "u1", "winner");
  auto placed = moveFileAtomicOrCopy(first, dir, "a.txt", std::nullopt);
  ASSERT_TRUE(placed) << placed.error().Message();
  // The spool entry stays until the caller has recorded the outcome.
  EXPECT_TRUE(sfs::exists(first.path));
  EXPECT_EQ(Slurp(root_ + "/site/sub/a.txt"), "winner");

  // A second task aiming at the same name loses and leaves both files alone.
  SpoolFile second = Spool(root_ + "/spool", "u2", "loser");
  auto lost = moveFileAtomicOrCopy(second, dir, "a.txt", std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "destination already exists");
  EXPECT_EQ(Slurp(root_ + "/site/sub/a.txt"), "winner");
  EXPECT_TRUE(sfs::exists(second.path));
}

TEST_F(PlaceTest, CopyPublishesThroughATemporaryAndCleansUp) {
  TargetDir dir = Dir(root_ + "/site");
  std::string big(3 << 20, 'z');
  SpoolFile src = Spool(root_ + "/spool", "u", big);
  auto placed = copyFileSynced(src.fd.get(), dir, "big.bin");
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(Slurp(root_ + "/site/big.bin"), big);
  struct stat st;
  ASSERT_EQ(::fstat(placed->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // until permissions are applied

  // The same descriptor has already been read once; the second copy must be refused because the
  // name is taken.
  auto again = copyFileSynced(src.fd.get(), dir, "big.bin");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "destination already exists");
  // A temporary left behind by either the successful or the refused copy would show up here as an
  // extra name.
  EXPECT_EQ(Entries(root_ + "/site"), (std::vector<std::string>{"big.bin", "sub"}));
}

// With the account's credentials the placement reaches only what the
// account may write, on both the link and the copy path.
TEST_F(PlaceTest, PlacementAsTheAccountCannotWriteWhereTheAccountCannot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch credentials";
  shm_ = MakeTemp("/dev/shm/files-place-XXXXXX");
  sfs::create_directories(root_ + "/site/mine");
  // The account owns mine but not site, so the same call must succeed in one and fail in the
  // other.
  ASSERT_EQ(::chown((root_ + "/site/mine").c_str(), kNobody.uid, kNobody.gid), 0);
  ASSERT_EQ(::chmod((root_ + "/site").c_str(), 0755), 0);  // root's, not the account's

  for (const std::string& spool_dir : {root_ + "/spool", shm_}) {
    SCOPED_TRACE(spool_dir);
    std::string name = spool_dir == shm_ ? "copied.bin" : "linked.bin";
    SpoolFile refused = Spool(spool_dir, "r", "no");
    auto r = moveFileAtomicOrCopy(refused, Dir(root_ + "/site"), name, kNobody);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Code::kPermissionDenied)) << r.error().Message();
    EXPECT_FALSE(sfs::exists(root_ + "/site/" + name));

    SpoolFile ok = Spool(spool_dir, "o", "yes");
    auto placed = moveFileAtomicOrCopy(ok, Dir(root_ + "/site/mine"), name, kNobody);
    ASSERT_TRUE(placed) << placed.error().Message();
    struct stat st = Stat(root_ + "/site/mine/" + name);
    // Spool created the file as the test's own user, root, so the placement has to end with the
    // account as owner on the link path too.
    EXPECT_EQ(st.st_uid, kNobody.uid);
    EXPECT_EQ(Slurp(root_ + "/site/mine/" + name), "yes");
    // linked.bin from the first round is still there when copied.bin arrives, hence 2 in the
    // second round; a leftover temporary would raise the count.
    EXPECT_EQ(Entries(root_ + "/site/mine").size(), spool_dir == shm_ ? 2u : 1u);
    sfs::remove(spool_dir + "/r");
    sfs::remove(spool_dir + "/o");
  }
}

TEST_F(PlaceTest, PermissionsGoToTheFileAndOnlyToAPlainDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  ASSERT_EQ(::chmod((root_ + "/site").c_str(), 0755), 0);
  sfs::create_directories(root_ + "/site/other");
  ASSERT_EQ(::chown((root_ + "/site/other").c_str(), 1, 1), 0);  // another account's
  // site and sub belong to root because the test created them. site passes to the account, sub
  // keeps uid 0 as its linkless is false, and other keeps uid 1 although its linkless is true.
  struct Case {
    std::string dir;
    bool linkless;
    uid_t want_dir_owner;
  } cases[] = {
      {root_ + "/site", true, kNobody.uid},
      {root_ + "/site/sub", false, 0},  // reached through a link: never re-owned
      {root_ + "/site/other", true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    TargetDir dir = Dir(c.dir, c.linkless);
    // The names p0, p1 and p2 keep the cases apart in the spool directory they share.
    std::string name = "p" + std::to_string(n++);
    // The SpoolFile is a temporary, gone when this statement ends, so placed must hold a
    // descriptor that outlives it.
    auto placed = moveFileAtomicOrCopy(Spool(root_ + "/spool", name, "x"), dir, name, std::nullopt);
    ASSERT_TRUE(placed) << placed.error().Message();
    ASSERT_TRUE(applyUploadPermissions(dir, placed->get(), c.dir + "/" + name, kNobody));
    struct stat st = Stat(c.dir + "/" + name);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kNobody.uid);
    st = Stat(c.dir);
    EXPECT_EQ(st.st_uid, c.want_dir_owner);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

}  // namespace
}  // namespace tarnhold::files
