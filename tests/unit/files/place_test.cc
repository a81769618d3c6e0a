#include "files/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tarnhold::files {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files-place-XXXXXX";
    root_ = fs::canonical(::mkdtemp(tmpl)).string();
    fs::create_directories(root_ + "/site/sub");
    fs::create_directories(root_ + "/spool");
    fs::create_directory_symlink(root_ + "/site/sub", root_ + "/site/link");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Spool(const std::string& name, const std::string& bytes) {
    std::string p = root_ + "/spool/" + name;
    std::ofstream(p) << bytes;
    return p;
  }
  // Entries of dir other than the given ones (temporary leftovers).
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_;
};

TEST_F(PlaceTest, OpenTargetDirRefusesLinksInAnyComponent) {
  EXPECT_TRUE(openTargetDir(root_ + "/site/sub"));
  auto r = openTargetDir(root_ + "/site/link");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("open " + root_ + "/site/link"), std::string::npos);
}

TEST_F(PlaceTest, MovePublishesWithoutReplacing) {
  TargetDir dir = openTargetDir(root_ + "/site/sub").value();
  std::string first = Spool("u1", "winner");
  auto placed = moveFileAtomicOrCopy(first, dir, "a.txt");
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(Slurp(root_ + "/site/sub/a.txt"), "winner");

  // A second task aiming at the same name loses and leaves both files alone.
  std::string second = Spool("u2", "loser");
  auto lost = moveFileAtomicOrCopy(second, dir, "a.txt");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "destination already exists");
  EXPECT_EQ(Slurp(root_ + "/site/sub/a.txt"), "winner");
  EXPECT_TRUE(fs::exists(second));

  ASSERT_EQ(::mkfifo((root_ + "/spool/fifo").c_str(), 0600), 0);
  auto fifo = moveFileAtomicOrCopy(root_ + "/spool/fifo", dir, "f");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "temp upload is not a regular file");
}

TEST_F(PlaceTest, CopyPublishesThroughATemporaryAndCleansUp) {
  TargetDir dir = openTargetDir(root_ + "/site").value();
  std::string big(3 << 20, 'z');
  std::string src_path = Spool("u", big);
  UniqueFd src(::open(src_path.c_str(), O_RDONLY));
  auto placed = copyFileSynced(src.get(), dir, "big.bin");
  ASSERT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(Slurp(root_ + "/site/big.bin"), big);
  struct stat st;
  ASSERT_EQ(::fstat(placed->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // until permissions are applied

  auto again = copyFileSynced(src.get(), dir, "big.bin");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "destination already exists");
  EXPECT_EQ(Entries(root_ + "/site"), (std::vector<std::string>{"big.bin", "link", "sub"}));
}

TEST_F(PlaceTest, PermissionsGoToTheFileAndKeepTheDirectoryMode) {
  ASSERT_EQ(::chmod((root_ + "/site").c_str(), 0755), 0);
  TargetDir dir = openTargetDir(root_ + "/site").value();
  auto placed = moveFileAtomicOrCopy(Spool("u", "x"), dir, "p.txt");
  ASSERT_TRUE(placed);
  UserIDs ids{::geteuid(), ::getegid()};
  ASSERT_TRUE(applyUploadPermissions(dir, placed->get(), root_ + "/site/p.txt", ids));
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/site/p.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((root_ + "/site").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto unknown = lookupUserIDs("no-such-user-xyz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "lookup linux user \"no-such-user-xyz\": user: unknown user no-such-user-xyz");
}

}  // namespace
}  // namespace tarnhold::files
