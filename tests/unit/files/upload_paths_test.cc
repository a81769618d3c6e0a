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

namespace fs = std::filesystem;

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

TEST(UploadPathsTest, EnsureInsideTestsWholeElements) {
  struct Case {
    std::string root, path;
    bool inside;
  } cases[] = {
      {"/srv/site", "/srv/site", true},        {"/srv/site", "/srv/site/a", true},
      {"/srv/site", "/srv/site/..data", true}, {"/srv/site/", "/srv/site/a/../b", true},
      {"/srv/site", "/srv/site/..", false},    {"/srv/site", "/srv/other", false},
      {"/srv/site", "/srv/site-2", false},     {"/", "/etc", true},
  };
  for (const auto& c : cases) {
    auto st = ensureInside(c.root, c.path);
    EXPECT_EQ(st.has_value(), c.inside) << c.root << " " << c.path;
    if (!c.inside) {
      EXPECT_EQ(Msg(st), "path escapes allowed root");
    }
  }
  EXPECT_FALSE(ensureInside("/srv/site", "relative"));
}

TEST(UploadPathsTest, ValidateBaseName) {
  const std::string ok[] = {".htaccess", "my file.txt", "..data", std::string(255, 'a'),
                            "\xc3\xa9t\xc3\xa9.txt"};
  for (const auto& n : ok) EXPECT_TRUE(validateBaseName(n)) << n;
  const std::string bad[] = {"",
                             "a/b",
                             "a\\b",
                             "dir/",
                             ".",
                             "..",
                             "a\nb",
                             std::string("a\0b", 3),
                             "tab\t",
                             "\x7f",
                             std::string(256, 'a')};
  for (const auto& n : bad) EXPECT_EQ(Msg(validateBaseName(n)), "invalid file name") << n;
}

TEST(UploadPathsTest, Int64ValueConvertsOnlyWhatFits) {
  struct Case {
    nlohmann::json v;
    std::optional<int64_t> want;
  } cases[] = {
      {42, 42},
      {-3, -3},
      {7.9, 7},
      {-7.9, -7},
      {"12", 0},
      {true, 0},
      {nullptr, 0},
      {1e30, std::nullopt},
      {-1e30, std::nullopt},
      {9223372036854775807LL, 9223372036854775807LL},
      {18446744073709551615ULL, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(int64Value(&c.v), c.want) << c.v.dump();
  EXPECT_EQ(int64Value(nullptr), 0);
  nlohmann::json s = "x", n = 5;
  EXPECT_EQ(stringValue(&s), "x");
  EXPECT_EQ(stringValue(&n), "");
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

// A scratch tree: root/site (the document root, reached through a link),
// root/outside, files and links between them.
class PathTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files-paths-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    root_ = fs::canonical(root_).string();
    fs::create_directories(root_ + "/site/a/b");
    fs::create_directories(root_ + "/outside");
    fs::create_directory_symlink(root_ + "/site", root_ + "/docroot-link");
    fs::create_directory_symlink(root_ + "/site/a/b", root_ + "/site/inner-link");
    fs::create_directory_symlink(root_ + "/outside", root_ + "/site/out-link");
    std::ofstream(root_ + "/site/file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(PathTreeTest, SafeExistingDirResolvesAndContains) {
  std::string site = root_ + "/site";
  struct Case {
    std::string docroot, rel, want_target, want_error;
  } cases[] = {
      {site, "", site, ""},
      {site, "/", site, ""},
      {site, "../..", site, ""},
      {site, "a\\b", site + "/a/b", ""},
      {site, "x/../../a", site + "/a", ""},
      {root_ + "/docroot-link", "a", site + "/a", ""},
      {site, "inner-link", site + "/a/b", ""},
      {site, "out-link", "", "path escapes allowed root"},
      {site, "file.txt", "", "target path is not a directory"},
      {site, "missing", "",
       "resolve target path: realpath " + site + "/missing: No such file or directory"},
      {site, std::string("a\0b", 3), "", "resolve target path: realpath: Invalid argument"},
      {root_ + "/nope", "", "",
       "resolve docroot: realpath " + root_ + "/nope: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = safeExistingDir(c.docroot, c.rel);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().Message();
      EXPECT_EQ(r->target, c.want_target) << c.rel;
      EXPECT_EQ(r->docroot, site);
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().Message(), c.want_error) << c.rel;
    }
  }
}

TEST_F(PathTreeTest, ExistingDestinationsAreNeverReplaced) {
  std::string site = root_ + "/site";
  struct Case {
    std::string dest, want;
  } cases[] = {
      {site + "/new.txt", ""},
      {site + "/file.txt", "destination already exists"},
      {site + "/a", "destination is a directory"},
      {site + "/inner-link", "destination symlink overwrite is not allowed"},
      {root_ + "/outside/x", "path escapes allowed root"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(validateFinalUploadPath(site, c.dest)), c.want);
}

TEST_F(PathTreeTest, UploadSizeAndType) {
  std::string f = root_ + "/site/file.txt";
  EXPECT_TRUE(validateUploadSize(f, 0));
  EXPECT_TRUE(validateUploadSize(f, 1));
  EXPECT_EQ(Msg(validateUploadSize(f, 2)), "upload size mismatch");
  EXPECT_EQ(Msg(validateUploadSize(root_ + "/site/a", 0)), "temp upload is not a regular file");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Msg(validateUploadSize(root_ + "/fifo", 0)), "temp upload is not a regular file");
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
