// The tar and zip writers read back through libarchive (an independent
// reader that checks CRCs and sizes): names, order, types, modes, owners and
// bytes, including a multi-piece Deflate stream and pax headers.
#include "files/archive_writers.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "files/tar_writer.h"

namespace tarnhold::files {
namespace {

namespace fs = std::filesystem;

struct ReadEntry {
  std::string name;
  mode_t type;
  mode_t perm;
  std::string data;
  int64_t uid;
  std::string uname;
};

std::vector<ReadEntry> ReadBack(const std::string& path) {
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK)
      << archive_error_string(a);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(e), archive_entry_filetype(e),
                archive_entry_perm(e),     "",
                archive_entry_uid(e),      archive_entry_uname(e) ? archive_entry_uname(e) : ""};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.data.append(buf, n);
    EXPECT_GE(n, 0) << r.name << ": " << archive_error_string(a);
    out.push_back(std::move(r));
  }
  archive_read_free(a);
  return out;
}

class ArchiveWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files-archive-XXXXXX";
    root_ = fs::canonical(::mkdtemp(tmpl)).string();
    // a, a/x, a-b, a.txt: byte order puts "a" and its contents first.
    fs::create_directories(root_ + "/src/a/x");
    fs::create_directories(root_ + "/src/a-b");
    Write("src/a/x/f.txt", "hello");
    Write("src/a.txt", "text");
    std::mt19937 rng(7);
    big_.resize((1 << 20) + 300000);  // two Deflate pieces
    for (size_t i = 0; i < big_.size(); ++i)
      big_[i] = i % 3 == 0 ? static_cast<char>(rng()) : "abcdefgh"[i % 8];
    Write("src/a-b/big.bin", big_);
    long_name_ = std::string(120, 'n') + ".txt";
    Write("src/a-b/" + long_name_, "long");
    fs::permissions(root_ + "/src/a.txt", fs::perms(0751));
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& data) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << data;
  }
  // Writes every entry under src (walk order) into a new archive file.
  std::string Build(bool zip) {
    std::string out = root_ + (zip ? "/out.zip" : "/out.tar");
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    auto w = zip ? NewZipWriter(fd.get()) : NewTarWriter(fd.get());
    UniqueFd src(::open((root_ + "/src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(tarnhold::fs::WalkTree(src.get(), [&](tarnhold::fs::WalkEntry& e) {
      return w->Add(ArchiveEntry{e.path, e.path, e.st, e.fd});
    }));
    EXPECT_TRUE(w->Close());
    return out;
  }
  std::string root_, big_, long_name_;
};

TEST_F(ArchiveWritersTest, BothFormatsReadBackExactly) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar");
    auto entries = ReadBack(Build(zip));
    std::string dir_suffix = zip ? "/" : "";
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a" + dir_suffix, "a/x" + dir_suffix, "a/x/f.txt",
                                               "a-b" + dir_suffix, "a-b/big.bin",
                                               "a-b/" + long_name_, "a.txt"}));
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].type, static_cast<mode_t>(AE_IFDIR));
    EXPECT_EQ(entries[2].data, "hello");
    EXPECT_EQ(entries[4].data, big_);
    EXPECT_EQ(entries[5].data, "long");
    EXPECT_EQ(entries[6].perm, 0751u);
    if (!zip) {
      EXPECT_EQ(entries[6].uid, static_cast<int64_t>(::geteuid()));
      EXPECT_FALSE(entries[6].uname.empty());
    }
    std::remove((root_ + (zip ? "/out.zip" : "/out.tar")).c_str());
  }
}

TEST_F(ArchiveWritersTest, TarDirectoriesCarryNoTrailingSlash) {
  std::string out = Build(false);
  std::ifstream in(out, std::ios::binary);
  std::string first(512, '\0');
  in.read(first.data(), 512);
  EXPECT_EQ(std::string(first.c_str()), "a");
  EXPECT_EQ(first[156], '5');
  EXPECT_EQ(fs::file_size(out) % 10240, 0u);
}

// Kernel files whose size is not their length stand in for a file another
// writer changes under the reader: a sysfs attribute announces 4096 bytes
// and reads fewer (shrinks), /proc/uptime announces 0 and reads more
// (grows). Every writer (the archive task's tar and zip, the backup's
// tar.gz) refuses both with one text.
TEST_F(ArchiveWritersTest, AFileThatChangesSizeFailsEveryWriter) {
  for (const char* source : {"/sys/kernel/uevent_seqnum", "/proc/uptime"}) {
    UniqueFd f(::open(source, O_RDONLY));
    if (!f.valid()) GTEST_SKIP() << source << " cannot be read here";
    struct stat st;
    ASSERT_EQ(::fstat(f.get(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    std::string want = std::string("read ") + source + ": file changed while it was archived";
    for (const char* format : {"tar", "zip", "tar.gz"}) {
      SCOPED_TRACE(std::string(source) + " " + format);
      std::string out = root_ + "/x." + format;
      UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
      Status s = Ok();
      if (std::string_view(format) == "tar.gz") {
        TarGzWriter w(fd.get());
        OwnerNames names;
        s = w.AddFile(EntryFromStat("f", st, names), f.get(), source);
        EXPECT_TRUE(w.ReadFailed());
      } else {
        auto w =
            std::string_view(format) == "tar" ? NewTarWriter(fd.get()) : NewZipWriter(fd.get());
        s = w->Add(ArchiveEntry{"f", source, st, f.get()});
        if (s) s = w->Close();
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), want);
    }
  }
}

}  // namespace
}  // namespace tarnhold::files

namespace tarnhold::files {
namespace {

// Past 65,535 entries the end record moves to Zip64; readers that use the
// central directory must still see every entry.
TEST_F(ArchiveWritersTest, ZipPastSixtyFiveThousandEntriesUsesZip64End) {
  std::string out = root_ + "/many.zip";
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto w = NewZipWriter(fd.get());
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  st.st_mtime = 1700000000;
  const int kCount = 65536;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(w->Add(ArchiveEntry{"d" + std::to_string(i), "", st, -1}));
  ASSERT_TRUE(w->Close());
  auto entries = ReadBack(out);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(entries.back().name, "d65535/");
}

}  // namespace
}  // namespace tarnhold::files

namespace tarnhold::files {
namespace {

// A large file that cannot be read to its announced size fails the entry,
// and closing the writer afterwards reports the failure instead of waiting
// for pieces that never come.
TEST_F(ArchiveWritersTest, ZipCloseAfterAFailedLargeEntryReturns) {
  std::string out = root_ + "/broken.zip";
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto w = NewZipWriter(fd.get());
  UniqueFd f(::open((root_ + "/src/a-b/big.bin").c_str(), O_RDONLY));
  struct stat st;
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  st.st_size += 5 << 20;
  ASSERT_FALSE(w->Add(ArchiveEntry{"big.bin", "big.bin", st, f.get()}));
  auto closed = w->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "read big.bin: file changed while it was archived");
}

}  // namespace
}  // namespace tarnhold::files
