/*
 * Cuts the input into blocks, compresses each on the pool as a separate gzip member and passes the
 * members to the sink in input order. Write fills the current block, and full blocks become jobs
 * whose futures queue up oldest first. The writer waits on the oldest when too many are in flight,
 * and Finish sends the partial block and empties the queue.
 */
#include "files/parallel_gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace tarnhold::files {

namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level, reused across blocks (allocating one
// costs far more than compressing a small block).
libdeflate_compressor* ThreadCompressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
  thread_local int compressor_level = -1;
  // A failed allocation leaves the level at -1, so the next call tries again.
  if (!compressor || compressor_level != level) {
    compressor.reset(libdeflate_alloc_compressor(level));
    compressor_level = compressor ? level : -1;
  }
  return compressor.get();
}

}  // namespace

std::string GzipMember(std::string_view data, int level) {
  libdeflate_compressor* c = ThreadCompressor(level);
  if (c == nullptr) return {};
  std::string out(libdeflate_gzip_compress_bound(c, data.size()), '\0');
  size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  out.resize(n);  // 0 only when the bound was wrong: reported as a failure
  return out;
}

ParallelGzipWriter::ParallelGzipWriter(ByteSink sink, CompressPool& pool, int level,
                                       size_t block_size)
    : sink_(std::move(sink)),
      pool_(pool),
      level_(level),
      block_size_(std::max<size_t>(block_size, 1)),
      // Enough blocks in flight to keep every worker busy while the oldest
      // is written, and no more.
      max_inflight_(2 * static_cast<size_t>(pool.Workers()) + 1) {
  current_.reserve(block_size_);
}

Status ParallelGzipWriter::Write(std::string_view data) {
  if (error_) return Fail(*error_);
  bytes_in_ += data.size();
  while (!data.empty()) {
    // With a 1,048,576-byte block holding 1,000,000 bytes, a 100,000-byte write adds 48,576,
    // submits the block and puts the other 51,424 in the next.
    size_t take = std::min(block_size_ - current_.size(), data.size());
    current_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (current_.size() == block_size_) TRY(submitCurrent());
  }
  return Ok();
}

Status ParallelGzipWriter::Finish() {
  if (error_) return Fail(*error_);
  if (!current_.empty() || !any_member_) TRY(submitCurrent());
  while (!inflight_.empty()) TRY(writeOldest());
  return Ok();
}

Status ParallelGzipWriter::submitCurrent() {
  while (inflight_.size() >= max_inflight_) TRY(writeOldest());
  auto block = std::make_shared<std::string>(std::move(current_));
  // A moved-from string has unspecified contents, so a new one is started.
  current_ = std::string();
  current_.reserve(block_size_);
  auto done = std::make_shared<std::promise<std::string>>();
  inflight_.push_back(done->get_future());
  any_member_ = true;
  int level = level_;
  pool_.Submit([block, done, level] {
    // An exception becomes an empty result. A real member has a header and trailer and is never
    // empty, so writeOldest can take empty as failure.
    try {
      done->set_value(GzipMember(*block, level));
    } catch (...) {
      done->set_value(std::string());
    }
  });
  return Ok();
}

Status ParallelGzipWriter::writeOldest() {
  std::string member = inflight_.front().get();
  // Removed before the checks, because a future's result can be fetched only once.
  inflight_.pop_front();
  if (member.empty()) {
    error_ = Error("gzip: compression failed", Code::kInternal);
    return Fail(*error_);
  }
  if (auto st = sink_(member); !st) {
    error_ = st.error();
    return Fail(*error_);
  }
  return Ok();
}

}  // namespace tarnhold::files
