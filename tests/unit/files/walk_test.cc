#include "files/walk.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnhold::files {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarnhold-walk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void File(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  std::string root_;
};

const char* KindName(EntryKind k) {
  switch (k) {
    case EntryKind::kDirectory:
      return "dir";
    case EntryKind::kRegular:
      return "file";
    case EntryKind::kSymlink:
      return "link";
    case EntryKind::kOther:
      return "other";
  }
  return "?";
}

TEST_F(WalkTest, ByteOrderDirectoryFirstLinksAndSpecialsReportedNotFollowed) {
  File("a/x", "xx");
  File("a-b", "");
  File("a.txt", "hello");
  File("B", "upper sorts first");
  File("\xc3\xa9", "utf-8 sorts after ascii");
  File("deep/1/2/3", "d");
  fs::create_directory(root_ + "/emptydir");
  fs::create_directory_symlink("/etc", root_ + "/etc-link");
  fs::create_symlink("a.txt", root_ + "/a.txt.link");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = root_ + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  UniqueFd dir = OpenDirectory(root_).value();
  std::vector<std::string> seen;
  auto st = WalkTree(dir.get(), [&](const WalkEntry& e) -> Status {
    seen.push_back(e.path + " " + KindName(e.kind));
    bool openable = e.kind == EntryKind::kDirectory || e.kind == EntryKind::kRegular;
    EXPECT_EQ(e.fd >= 0, openable) << e.path;
    if (e.kind == EntryKind::kRegular) {
      // The descriptor is the file that was described.
      struct stat fst {};
      EXPECT_EQ(::fstat(e.fd, &fst), 0);
      EXPECT_EQ(fst.st_ino, e.st.st_ino);
      EXPECT_EQ(fst.st_size, e.st.st_size);
    }
    return Ok();
  });
  ::close(sock);
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> want = {
      "B file",          "a dir",         "a/x file",   "a-b file",     "a.txt file",
      "a.txt.link link", "deep dir",      "deep/1 dir", "deep/1/2 dir", "deep/1/2/3 file",
      "emptydir dir",    "etc-link link", "fifo other", "sock other",   "\xc3\xa9 file",
  };
  EXPECT_EQ(seen, want);
}

TEST_F(WalkTest, VanishedEntriesAreSkippedAndVisitorErrorsStopTheWalk) {
  File("a", "1");
  File("b/inner", "2");
  File("c", "3");
  UniqueFd dir = OpenDirectory(root_).value();
  std::vector<std::string> seen;
  auto st = WalkTree(dir.get(), [&](const WalkEntry& e) -> Status {
    seen.push_back(e.path);
    // Removed after the root was listed: skipped, not an error.
    if (e.path == "a") fs::remove_all(root_ + "/b");
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));

  File("b/inner", "2");
  seen.clear();
  st = WalkTree(dir.get(), [&](const WalkEntry& e) -> Status {
    seen.push_back(e.path);
    if (e.path == "b") return Fail(Error("stop here"));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(WalkTest, OpenDirectoryAndOpenEntryNoFollow) {
  File("f", "x");
  fs::create_symlink("f", root_ + "/l");
  auto notdir = OpenDirectory(root_ + "/f");
  ASSERT_FALSE(notdir);
  EXPECT_TRUE(notdir.error().Is(Code::kFailedPrecondition));
  auto missing = OpenDirectory(root_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));

  UniqueFd dir = OpenDirectory(root_).value();
  auto link = OpenEntryNoFollow(dir.get(), "l").value();
  EXPECT_EQ(link.kind, EntryKind::kSymlink);
  EXPECT_FALSE(link.fd.valid());
  auto file = OpenEntryNoFollow(dir.get(), "f").value();
  EXPECT_EQ(file.kind, EntryKind::kRegular);
  EXPECT_TRUE(file.fd.valid());
}

}  // namespace
}  // namespace tarnhold::files
