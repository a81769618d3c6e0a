/*
 * Writes tar.gz archives with TarGzWriter and compares what libarchive reads back with the entries
 * that went in. ReadBack keeps archive order, so results are matched by index, and Sha256File
 * hashes the finished file to check the writer's own digest. The other tests provoke failures:
 * ReadFailed must tell trouble with the input from trouble with the output, and ReadFileExactly
 * must notice a file that changes under it.
 */
#include "files/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnhold::files {
namespace {

namespace fs = std::filesystem;

// type holds libarchive's AE_IF values. perm includes the setuid and sticky bits, because
// archive_entry_perm strips only the file type.
struct ReadEntry {
  std::string name;
  int type;
  int perm;
  int64_t uid, gid;
  std::string uname, gname;
  int64_t mtime;
  std::string data;
};

// Reads a .tar.gz back with an independent reader.
std::vector<ReadEntry> ReadBack(const std::string& path) {
  std::vector<ReadEntry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* e = nullptr;
  // r outlives the loop so that the check after it can tell a normal end from a damaged archive,
  // which would otherwise merely look short.
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    // libarchive returns null for an owner or group name that is not set, and a std::string must
    // not be built from null.
    ReadEntry re{archive_entry_pathname(e),
                 static_cast<int>(archive_entry_filetype(e)),
                 static_cast<int>(archive_entry_perm(e)),
                 archive_entry_uid(e),
                 archive_entry_gid(e),
                 archive_entry_uname(e) ? archive_entry_uname(e) : "",
                 archive_entry_gname(e) ? archive_entry_gname(e) : "",
                 archive_entry_mtime(e),
                 {}};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      re.data.append(buf, static_cast<size_t>(n));
    // The data loop stops at 0, the end of the entry, and also at a negative value, which is an
    // error.
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.push_back(std::move(re));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

std::string Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex;
  // SHA-256 gives 32 bytes and so 64 digits; the width of 2 keeps the leading zero of bytes below
  // 16.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

class TarWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a string of its own that it can
    // write to.
    std::string tmpl = (fs::temp_directory_path() / "tarnhold-tar-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TarWriterTest, HeadersKeepOwnersModesTimesAndLongValuesThroughPax) {
  std::string long_dir(120, 'd');
  std::string unsplittable(150, 'n');  // one element over 100 bytes: needs pax
  std::string file_data(3 * 1024 * 1024 + 17, 'x');
  // Neighbouring 4096-byte blocks start with different letters (a at offset 0, then 4096 % 26 = 14
  // gives o), so swapping two of them would show.
  for (size_t i = 0; i < file_data.size(); i += 4096) file_data[i] = char('a' + i % 26);
  std::string src = dir_ + "/src";
  std::ofstream(src, std::ios::binary) << file_data;

  std::string out = dir_ + "/out.tar.gz";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  TarEntry base{.name = "",
                .mode = 0,
                .uid = 1001,
                .gid = 1002,
                .uname = "alice",
                .gname = "www",
                .mtime = 1700000000};
  struct Case {
    TarEntry e;
    bool dir;
    std::string data;
  };
  // Copies base and lets tweak change single fields, so a case spells out just what sets it apart.
  auto with = [&](std::string name, uint32_t mode, auto&& tweak) {
    TarEntry e = base;
    e.name = std::move(name);
    e.mode = mode;
    tweak(e);
    return e;
  };
  auto none = [](TarEntry&) {};
  // These cases press on the limits of a ustar header. The 142-byte path fits once split at its
  // slash; ids 3000000 and 4000000 exceed 2097151, the most that seven octal digits hold; a
  // 40-byte owner name overflows its 32-byte field; and -86400, a day before 1970, has no plain
  // octal form.
  std::vector<Case> cases = {
      {with("dir", 0750, none), true, ""},
      {with("dir/setuid", 04750, none), false, "#!/bin/sh\n"},
      {with("dir/sticky", 01777, none), true, ""},
      {with(long_dir + "/split-into-prefix.txt", 0644, none), false, "prefix"},
      {with(long_dir + "/" + unsplittable, 0600, none), false, "pax path"},
      {with("big-ids", 0640,
            [](TarEntry& e) {
              e.uid = 3000000;
              e.gid = 4000000;
            }),
       false, "ids"},
      {with("long-owner", 0640, [](TarEntry& e) { e.uname = std::string(40, 'u'); }), false, ""},
      {with("old", 0644, [](TarEntry& e) { e.mtime = -86400; }), false, "1969"},
      {with("\xc3\xa9t\xc3\xa9", 0644, none), false, "utf-8"},
  };
  {
    TarGzWriter w(fd);
    for (auto& c : cases) {
      // The table entries carry no size, so AddData has to take the length from the data it is
      // given.
      Status st = c.dir ? w.AddDirectory(c.e) : w.AddData(c.e, c.data);
      ASSERT_TRUE(st) << st.error().Message();
    }
    // Streamed from a descriptor; the header says 3 MiB + 17 bytes.
    int in = ::open(src.c_str(), O_RDONLY);
    TarEntry big = with("big", 0644, none);
    // AddFile relies on the size in the entry, so it must be set before the call and match the
    // file exactly.
    big.size = file_data.size();
    ASSERT_TRUE(w.AddFile(big, in, src));
    ::close(in);
    // Finish must come before the two checks below, which compare the writer's totals with the
    // complete file.
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.CompressedSize(), fs::file_size(out));
    EXPECT_EQ(w.Sha256Hex(), Sha256File(out));
  }
  ::close(fd);

  auto got = ReadBack(out);
  // A wrong count stops the test here, because the loop below indexes got by case. The one extra
  // entry is big, added after the table.
  ASSERT_EQ(got.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const TarEntry& e = cases[i].e;
    SCOPED_TRACE(e.name);
    EXPECT_EQ(got[i].name, e.name);  // directories without a trailing slash
    EXPECT_EQ(got[i].type, cases[i].dir ? AE_IFDIR : AE_IFREG);
    EXPECT_EQ(got[i].perm, static_cast<int>(e.mode));
    EXPECT_EQ(got[i].uid, static_cast<int64_t>(e.uid));
    EXPECT_EQ(got[i].gid, static_cast<int64_t>(e.gid));
    EXPECT_EQ(got[i].uname, e.uname);
    EXPECT_EQ(got[i].gname, e.gname);
    EXPECT_EQ(got[i].mtime, e.mtime);
    EXPECT_EQ(got[i].data, cases[i].data);
  }
  EXPECT_EQ(got[cases.size()].name, "big");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(got[cases.size()].data == file_data);
}

TEST_F(TarWriterTest, ReadErrorsAreToldFromOutputErrors) {
  int out = ::open((dir_ + "/o.tar.gz").c_str(), O_WRONLY | O_CREAT, 0600);
  TarGzWriter w(out);
  // A directory descriptor cannot be read: a read error, the stream intact.
  int dirfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  // A size of 10 makes AddFile try to read. The path passed with it serves the error message,
  // while the bytes come from the descriptor.
  TarEntry e{.name = "f", .mode = 0644, .size = 10};
  Status st = w.AddFile(e, dirfd, "/site/f");
  ::close(dirfd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(w.ReadFailed());
  EXPECT_EQ(st.error().Message(), "read /site/f: Is a directory");
  ::close(out);

  // Output that cannot be written is not a read failure.
  int ro = ::open((dir_ + "/o.tar.gz").c_str(), O_RDONLY);
  // The descriptor is open for reading only, so writing to it fails with EBADF.
  TarGzWriter bad(ro);
  st = bad.AddData(TarEntry{.name = "x", .mode = 0644}, "data");
  // AddData may return before its bytes reach the descriptor, in which case the error appears in
  // Finish.
  if (st) st = bad.Finish();
  ::close(ro);
  ASSERT_FALSE(st);
  EXPECT_FALSE(bad.ReadFailed());
  EXPECT_EQ(st.error().Message(), "write: Bad file descriptor");
}

// The one read loop of every tar and zip entry, against a file another
// writer truncates or extends while it is read (between two pieces).
TEST_F(TarWriterTest, AFileThatChangesSizeWhileReadIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // after the first piece
    std::string want;
  };
  const std::string changed = "read /site/f: file changed while it was archived";
  // Shrinking makes the data end early. Growing leaves all the announced bytes readable, so it can
  // be noticed only by looking beyond them.
  std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, ""},
      {"shrinks", [](const std::string& p) { fs::resize_file(p, 1000); }, changed},
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_ + "/f";
    // Truncating undoes the previous case's change. The length needs more than one piece, so data
    // is still unread when the first callback alters the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(2 * kFilePiece + 5, 'x');
    int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t seen = 0;
    bool read_failed = false;
    Status st = ReadFileExactly(
        fd, 2 * kFilePiece + 5, "/site/f",
        [&](std::string_view piece) {
          // seen is 0 only during the first call, so the change is made once.
          if (seen == 0) c.change(path);
          seen += piece.size();
          return Ok();
        },
        &read_failed);
    ::close(fd);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(seen, 2 * kFilePiece + 5);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      // A changed size counts as a failure of the input, the same class of error that ReadFailed
      // reports on the writer.
      EXPECT_TRUE(read_failed);
    }
  }
}

}  // namespace
}  // namespace tarnhold::files
