/*
 * Tests the loader that takes the two database keys from a config file, and the separate check of
 * the resulting record. Loading reads values literally and skips lines it has no use for, so an
 * empty file loads successfully; Config::Validate is what refuses empty fields. Each loader test
 * writes its files into a TempDir and goes through LoadFile. Refused files are matched against the
 * full message, which carries the path and, for a bad line, its number.
 */
#include "config/file_loader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "test_files.h"

namespace tarnhold::config {
namespace {

using testing::TempDir;

Result<Config> LoadFile(const std::string& path) {
  return NewFileLoader(path).Load(Context::Background());
}

TEST(FileLoader, TakesTheDatabaseKeysAsWritten) {
  TempDir dir;
  std::string path = dir.Write("config.conf",
                               "# database\n"
                               "\n"
                               "   DATABASE_TYPE = mysql   \r\n"
                               "DATABASE_URL=postgres://first\n"
                               "not a pair\n"
                               "  # DATABASE_TYPE=commented\n"
                               "REDIS_HOST=127.0.0.1\n"
                               "export DATABASE_TYPE=exported\n"
                               "DATABASE_TYPE=\"postgresql\"\n"
                               "\tDATABASE_URL\t=\tpostgres://u:p@h/db?sslmode=disable&x=y");
  auto cfg = LoadFile(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Later lines override; quotes stay; only the first "=" splits; a last
  // line without a newline still counts.
  EXPECT_EQ(cfg->Database.Type, "\"postgresql\"");
  EXPECT_EQ(cfg->Database.URL, "postgres://u:p@h/db?sslmode=disable&x=y");
}

TEST(FileLoader, EmptyFileGivesEmptyRecord) {
  TempDir dir;
  auto cfg = LoadFile(dir.Write("config.conf", ""));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Database.Type, "");
  EXPECT_EQ(cfg->Database.URL, "");
}

TEST(FileLoader, OpenAndReadFailuresNameThePath) {
  TempDir dir;
  std::string missing = dir.path() + "/absent.conf";
  auto cfg = LoadFile(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "open " + missing + ": No such file or directory");
  // The kind survives next to the text, so a caller can tell an absent file without matching
  // words.
  EXPECT_TRUE(cfg.error().Is(Code::kNotFound));
}

// Only a small regular file without NUL bytes is read: a FIFO would hang
// the command, /dev/zero would fill memory, and the client would cut a URL
// at a NUL and connect to another database than the file names.
TEST(FileLoader, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir.path() + "/zero.conf";
  std::filesystem::create_symlink("/dev/zero", zero);
  // At 1003 bytes a line, big.conf fails on its total size and not on a line's length. The loop
  // stops after 1046 lines, at 1049138 bytes.
  std::string line = "# " + std::string(1000, 'x') + "\n";
  // A char array keeps its full size past the embedded NUL, so sizeof minus one for the terminator
  // gives the whole text.
  static constexpr char kNulConfig[] =
      "DATABASE_TYPE=postgresql\nDATABASE_URL=postgres://h/postgr\0es\n";
  std::string big = "";
  while (big.size() <= FileLoader::kMaxFileBytes) big += line;
  // A directory can be opened read-only, so the first row needs a check of the file type, not just
  // a successful open.
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.path(), "open " + dir.path() + ": not a regular file"},
      {fifo, "open " + fifo + ": not a regular file"},
      {zero, "open " + zero + ": not a regular file"},
      {dir.Write("big.conf", big),
       "read " + dir.path() + "/big.conf: file is larger than 1048576 bytes"},
      {dir.Write("nul.conf", std::string(kNulConfig, sizeof(kNulConfig) - 1)),
       "read " + dir.path() + "/nul.conf: line 2: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFile(c.path);
    ASSERT_FALSE(cfg.has_value()) << c.path;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
}

TEST(FileLoader, LineLengthLimit) {
  TempDir dir;
  const size_t limit = FileLoader::kMaxLineBytes;
  const std::string prefix = "DATABASE_URL=";
  // With the prefix this makes a line of limit - 1 bytes, the longest accepted; too_long makes one
  // of exactly limit bytes.
  std::string longest(limit - 1 - prefix.size(), 'u');
  std::string too_long(limit - prefix.size(), 's');

  for (const char* ending : {"\n", ""}) {
    auto ok =
        LoadFile(dir.Write("ok.conf", "DATABASE_TYPE=postgresql\n" + prefix + longest + ending));
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(ok->Database.URL, longest);

    std::string path =
        dir.Write("long.conf", "# one\n" + prefix + too_long + ending + "DATABASE_TYPE=x\n");
    auto bad = LoadFile(path);
    ASSERT_FALSE(bad.has_value());
    // The message names the line, never its content.
    EXPECT_EQ(bad.error().Message(), "read " + path + ": line 2: token too long");
  }

  // A long line is refused even when it is only a comment.
  std::string path = dir.Write("comment.conf", "#" + std::string(10 * limit, 'c') + "\n");
  auto bad = LoadFile(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "read " + path + ": line 1: token too long");
}

// Only emptiness is checked. With both fields empty the message names the type, which fixes the
// order.
TEST(ConfigValidate, ChecksTypeThenURL) {
  struct Case {
    const char* type;
    const char* url;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"", "", "DATABASE_TYPE is required"},
      {"", "postgres://h/db", "DATABASE_TYPE is required"},
      {"postgresql", "", "DATABASE_URL is required"},
      {"postgresql", "postgres://h/db", nullptr},
      // The kind itself is checked by the setup check, not here.
      {"mysql", "x", nullptr},
  };
  for (const auto& c : cases) {
    Config cfg{DatabaseConfig{c.type, c.url}};
    Status st = cfg.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.type << " " << c.url;
    } else {
      ASSERT_FALSE(st.has_value()) << c.type << " " << c.url;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tarnhold::config
