#include "files/upload_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/place.h"

namespace tarnhold::files {
namespace {

namespace sfs = std::filesystem;

template <class T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

TEST(UploadPathsTest, CleanRelativePathNeverClimbs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {".", "/"},
      {"../..", "/"},
      {"a/../../b", "/b"},
      {"a\\b", "/a/b"},
      {"//a//./b/", "/a/b"},
      {"..data", "/..data"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRelativePath(c.in), c.want) << c.in;
}

TEST(UploadPathsTest, ValidateBaseName) {
  const std::string ok[] = {".htaccess", "my file.txt", "..data", std::string(255, 'a'),
                            "\xc3\xa9t\xc3\xa9.txt"};
  for (const auto& n : ok) EXPECT_TRUE(validateBaseName(n)) << n;
  const std::string bad[] = {
      "", "a/b", "a\\b", "dir/", ".", "..", "a\nb", std::string("a\0b", 3), "tab\t", "\x7f"};
  for (const auto& n : bad) EXPECT_EQ(Msg(validateBaseName(n)), "invalid file name") << n;
}

TEST(UploadPathsTest, ShortenedTempNamesStayLegal) {
  // 'é' is two bytes: a cut must never split it.
  std::string name;
  for (int i = 0; i < 127; ++i) name += "\xc3\xa9";
  name += "x";  // 255 bytes
  std::string tmp = tempName(name, ".uploading-");
  EXPECT_LE(tmp.size(), 255u);
  EXPECT_TRUE(validateBaseName(tmp));
  std::string kept = tmp.substr(1, tmp.find(".uploading-") - 1);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(tempName("a.txt", ".creating-").substr(0, 16), ".a.txt.creating-");
}

// A scratch tree: root/site (the document root), root/outside, and links
// between them. /tmp is world-writable, so the anchor is /tmp itself and
// everything below is opened beneath it.
class PathTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files-paths-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    root_ = sfs::canonical(root_).string();
    site_ = root_ + "/site";
    sfs::create_directories(site_ + "/a/b");
    sfs::create_directories(root_ + "/outside");
    sfs::create_directory_symlink(site_, root_ + "/docroot-abs");
    sfs::create_directory_symlink("site", root_ + "/docroot-rel");
    sfs::create_directory_symlink("a/b", site_ + "/inner-link");
    sfs::create_directory_symlink("../outside", site_ + "/up-link");
    sfs::create_directory_symlink(root_ + "/outside", site_ + "/abs-link");
    std::ofstream(site_ + "/file.txt") << "x";
  }
  void TearDown() override { sfs::remove_all(root_); }
  std::string root_, site_;
};

TEST_F(PathTreeTest, TargetDirectoriesStayBeneathTheDocumentRoot) {
  SiteDocroot docroot = openDocroot(site_).value();
  EXPECT_TRUE(docroot.account_tree);  // world-writable /tmp is nobody's trusted tree
  struct Case {
    std::string rel, want_path, want_error;
    bool linkless = true;
  } cases[] = {
      {"", site_, ""},
      {"/", site_, ""},
      {"../..", site_, ""},
      {"a\\b", site_ + "/a/b", ""},
      {"x/../../a", site_ + "/a", ""},
      {"inner-link", site_ + "/a/b", "", false},
      {"up-link", "", "open " + site_ + "/up-link: path escapes allowed root"},
      {"abs-link", "", "open " + site_ + "/abs-link: path escapes allowed root"},
      {"file.txt", "", "target path is not a directory"},
      {"missing", "", "resolve target path: open " + site_ + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = safeExistingDir(docroot, c.rel);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->path, c.want_path);
      EXPECT_EQ(r->linkless, c.linkless);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
  }
}

TEST_F(PathTreeTest, ADocrootLinkIsFollowedOnlyWhileItStaysInside) {
  auto rel = openDocroot(root_ + "/docroot-rel");
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(safeExistingDir(*rel, "a").value().path, site_ + "/a");
  // Not linkless: reached through docroot-rel, so never re-owned.
  EXPECT_FALSE(safeExistingDir(*rel, "a").value().linkless);

  struct Case {
    std::string docroot, want;
  } cases[] = {
      {root_ + "/docroot-abs", "open " + root_ + "/docroot-abs: path escapes allowed root"},
      {site_ + "/file.txt", site_ + "/file.txt: not a directory"},
      {root_ + "/nope", "open " + root_ + "/nope: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(openDocroot(c.docroot)), c.want) << c.docroot;
}

TEST_F(PathTreeTest, ExistingDestinationsAreNeverReplaced) {
  SiteDocroot docroot = openDocroot(site_).value();
  TargetDir dir = safeExistingDir(docroot, "").value();
  struct Case {
    std::string name, want;
  } cases[] = {
      {"new.txt", ""},
      {"file.txt", "destination already exists"},
      {"a", "destination is a directory"},
      {"inner-link", "destination symlink overwrite is not allowed"},
      // Too long for the file system: its own text.
      {std::string(256, 'n'),
       "lstat " + dir.path + "/" + std::string(256, 'n') + ": File name too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(validateFinalUploadPath(dir, c.name)), c.want);
}

TEST_F(PathTreeTest, UploadSizeAndType) {
  UniqueFd dir(::open(site_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::mkfifo((site_ + "/fifo").c_str(), 0600), 0);
  sfs::create_symlink("file.txt", site_ + "/file-link");
  auto spool = [&](const std::string& name) {
    SpoolFile f;
    fs::OpenedEntry e = fs::OpenEntryNoFollow(dir.get(), name).value();
    f.fd = std::move(e.fd);
    f.kind = e.kind;
    f.st = e.st;
    return f;
  };
  SpoolFile file = spool("file.txt");
  EXPECT_TRUE(validateUploadSize(file, 0));
  EXPECT_TRUE(validateUploadSize(file, 1));
  EXPECT_EQ(Msg(validateUploadSize(file, 2)), "upload size mismatch");
  for (const char* other : {"a", "fifo", "file-link"})
    EXPECT_EQ(Msg(validateUploadSize(spool(other), 0)), "temp upload is not a regular file")
        << other;
}

TEST(UploadPathsTest, SpoolPathMustNameTheUpload) {
  const std::string id = "3f1c0c39-1c39-4c0e-9b8e-1b2d3c4d5e6f";
  const std::string other[] = {"/var/lib/tarnhold/tmp/uploads/other",
                               "/var/lib/tarnhold/tmp/../tmp/uploads/x/../other", "/tmp/" + id};
  for (const auto& p : other)
    EXPECT_EQ(Msg(safeTempUploadPath(p, id)), "tmp_path does not match upload_id") << p;
  EXPECT_TRUE(isOwnSpoolEntry("/var/lib/tarnhold//tmp/./uploads/" + id, id));
  EXPECT_FALSE(isOwnSpoolEntry("/var/lib/tarnhold/tmp/uploads", ""));
  EXPECT_FALSE(isOwnSpoolEntry("/var/lib/tarnhold/tmp/uploads/..", ".."));
  EXPECT_EQ(Msg(safeTempUploadPath("/var/lib/tarnhold/tmp/uploads/a/b", "a/b")),
            "invalid file name");
}

}  // namespace
}  // namespace tarnhold::files
