// A gzip writer that compresses fixed-size blocks in parallel on the shared
// compression pool. Each block becomes a complete gzip member of its own
// (standard deflate, CRC-32 and length trailer); concatenated members read as
// one stream in gzip, GNU tar, zlib and Python. Output reaches the sink in
// input order, and at most a few blocks per writer are in flight, so memory
// stays bounded whatever the input size.
//
// Thread safety: a writer belongs to one thread; many writers may share one
// pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "files/compress_pool.h"

namespace tarnhold::files {

// Receives compressed bytes, in order; an error stops the writer.
using ByteSink = std::function<Status(std::string_view)>;

class ParallelGzipWriter {
 public:
  static constexpr size_t kDefaultBlockSize = size_t{1} << 20;
  // The usual default level of gzip.
  static constexpr int kDefaultLevel = 6;

  explicit ParallelGzipWriter(ByteSink sink, CompressPool& pool = CompressPool::Shared(),
                              int level = kDefaultLevel, size_t block_size = kDefaultBlockSize);
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Buffers data and hands full blocks to the pool; may write earlier blocks
  // to the sink. The first error (a sink error or a failed compression) is
  // returned by this and every later call.
  Status Write(std::string_view data);
  // Compresses what is buffered and writes every remaining member. An empty
  // input still yields one (empty) member, so the output is valid gzip.
  Status Finish();

  uint64_t BytesIn() const { return bytes_in_; }

 private:
  Status submitCurrent();
  Status writeOldest();

  ByteSink sink_;
  CompressPool& pool_;
  int level_;
  size_t block_size_;
  size_t max_inflight_;
  std::string current_;
  std::deque<std::future<std::string>> inflight_;
  std::optional<Error> error_;
  uint64_t bytes_in_ = 0;
  bool any_member_ = false;
};

// One gzip member of `data` at `level`, on the calling thread; empty on an
// allocation failure.
std::string GzipMember(std::string_view data, int level);

}  // namespace tarnhold::files
