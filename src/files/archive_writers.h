// The two containers the archive task writes, fed entry by entry in archive
// order: a plain tar stream (ustar headers; a ustar prefix or pax extended
// headers where a name, size, id or owner name does not fit) and a zip file
// (directories stored with a trailing "/", files Deflate, Unix permission
// bits in the external attributes, Zip64 past 4 GiB or 65,535 entries).
//
// Both writers are hand-written (the tar headers shared with the backup
// writer in files/tar_writer.h): the tar library available here always
// gives directory names a trailing slash, which the panel's archives do not
// carry, and zip entries are deflated in parallel on the shared compression
// pool (small files whole with libdeflate, large files in 1 MiB pieces with
// zlib, each piece primed with the previous 32 KiB and ended with a sync
// flush so the pieces join into one Deflate stream). Output reaches the file
// in entry order with a bounded amount of data in flight.
//
// Thread safety: a writer belongs to one thread; writers share the pool.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "files/compress_pool.h"

namespace tarnhold::files {

struct ArchiveEntry {
  std::string name;  // entry name without any trailing slash
  std::string path;  // the entry's path, for messages
  struct stat st {};
  int fd = -1;  // regular files: an open descriptor, read from offset 0
};

class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  // Directories and regular files only.
  virtual Status Add(const ArchiveEntry& entry) = 0;
  // Writes what closing writes (end blocks, central directory) and flushes
  // the buffered output; the file descriptor stays open.
  virtual Status Close() = 0;
};

std::unique_ptr<ArchiveWriter> NewTarWriter(int out_fd);
std::unique_ptr<ArchiveWriter> NewZipWriter(int out_fd,
                                            CompressPool& pool = CompressPool::Shared());

}  // namespace tarnhold::files
