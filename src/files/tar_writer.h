// A streaming tar writer (POSIX ustar, with a pax extended header in front
// of any entry whose name, size, ids, owner names or time do not fit the
// ustar fields) over the parallel gzip writer, writing into a file
// descriptor. The SHA-256 and length of the compressed output are taken as
// it is written, so nothing has to be read back afterwards.
//
// Directories are stored without a trailing slash. A regular file is read
// through ReadFileExactly, the one read loop of every tar and zip entry: a
// file that shrinks or grows while it is read fails the entry, so no archive
// ever holds a zero-padded or cut copy as if it were whole.
//
// Thread safety: a writer belongs to one thread; it compresses on the shared
// pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/parallel_gzip.h"

namespace tarnhold::files {

struct TarEntry {
  std::string name{};  // relative, "/"-separated, no trailing slash
  bool directory = false;
  uint32_t mode = 0;  // permission bits with set-id and sticky bits (07777)
  uint64_t uid = 0;
  uint64_t gid = 0;
  std::string uname{};
  std::string gname{};
  int64_t mtime = 0;  // seconds since the epoch
  uint64_t size = 0;  // regular files only
};

// Bytes of a file reach the sink in pieces of at most this size.
inline constexpr size_t kFilePiece = size_t{1} << 20;

// Hands exactly `size` bytes of fd, read from offset 0, to `sink` in pieces
// of at most kFilePiece bytes. The file must keep that size all through the
// read: one that ends early, or holds more bytes once they are read, fails
// with "read <display>: file changed while it was archived"; a read error
// reads "read <display>: <reason>". *read_failed (when given) tells these
// from an error of the sink.
Status ReadFileExactly(int fd, uint64_t size, std::string_view display,
                       const std::function<Status(std::string_view)>& sink,
                       bool* read_failed = nullptr);

// Looks up user and group names once per id for the headers of one archive.
class OwnerNames {
 public:
  const std::string& User(uid_t uid);
  const std::string& Group(gid_t gid);

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// A header describing what `st` describes, under `name`.
TarEntry EntryFromStat(std::string name, const struct stat& st, OwnerNames& names);

class TarGzWriter {
 public:
  // Writes into out_fd, which the caller keeps owning (and syncs).
  explicit TarGzWriter(int out_fd, CompressPool& pool = CompressPool::Shared());

  Status AddDirectory(const TarEntry& entry);
  // A regular file whose bytes are `data` (the entry's size is ignored).
  Status AddData(const TarEntry& entry, std::string_view data);
  // A regular file of entry.size bytes read from fd (ReadFileExactly,
  // `display` naming it in errors). After a failure the archive is
  // incomplete and must be discarded; ReadFailed() tells a read error (or a
  // file that changed size) from an output failure.
  Status AddFile(const TarEntry& entry, int fd, std::string_view display);
  // The end-of-archive blocks and the last gzip members.
  Status Finish();

  // True when the last error came from reading an input file, not from
  // writing the archive.
  bool ReadFailed() const { return read_failed_; }
  uint64_t CompressedSize() const { return out_bytes_; }
  // SHA-256 of the compressed output as 64 lowercase hexadecimal digits;
  // complete after Finish.
  std::string Sha256Hex() const;

  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

 private:
  Status writeHeader(const TarEntry& entry, char typeflag, uint64_t size);
  Status writeRaw(std::string_view bytes);
  Status padTo512(uint64_t written);
  Status sink(std::string_view compressed);

  int out_fd_;
  ParallelGzipWriter gz_;
  void* sha_ = nullptr;  // EVP_MD_CTX*
  uint64_t out_bytes_ = 0;
  uint64_t tar_bytes_ = 0;
  bool read_failed_ = false;
  std::string digest_hex_;
};

// The standard 512-byte ustar header block(s) for an entry, pax extended
// header first when needed (exposed for tests).
std::string TarHeaderBlocks(const TarEntry& entry, char typeflag, uint64_t size);

}  // namespace tarnhold::files
