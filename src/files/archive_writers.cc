/*
 * Writes directories and files into a tar or a zip archive through one buffered, byte-counting
 * output. The tar side finishes each entry before it returns: header, data, padding. The zip side
 * reads on the calling thread, hands Deflate jobs to the pool and queues the entries; only the
 * front entry may be written, so output follows the order of the Add calls whichever job ends
 * first. Each written entry leaves a record behind, and Close empties the queue before turning
 * those records into the central directory. After a failed Add the zip writer refuses further
 * calls.
 */
#include "files/archive_writers.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/fd.h"
#include "files/tar_writer.h"

namespace tarnhold::files {

namespace {

constexpr size_t kOutBuffer = size_t{1} << 20;
constexpr size_t kPiece = kFilePiece;
constexpr size_t kDictionary = 32 * 1024;
constexpr int kDeflateLevel = 6;

// Buffered writes to the archive file, counting every byte (zip offsets).
class Out {
 public:
  explicit Out(int fd) : fd_(fd) { buf_.reserve(kOutBuffer); }
  Status Write(std::string_view data) {
    // Counts bytes when they are accepted, not when they reach the descriptor, so written() gives
    // the offset of the next byte even while data sits in the buffer.
    written_ += data.size();
    // Older bytes must leave before a large block bypasses the buffer, or the order would break.
    // With 1,000,000 bytes held, a 100,000-byte write passes the 1,048,576 limit, so the buffer is
    // emptied and the new data is then buffered.
    if (buf_.size() + data.size() > kOutBuffer) {
      TRY(Flush());
      if (data.size() >= kOutBuffer) return WriteAll(data);
    }
    buf_.append(data);
    return Ok();
  }
  Status Flush() {
    Status st = WriteAll(buf_);
    buf_.clear();
    return st;
  }
  uint64_t written() const { return written_; }

 private:
  Status WriteAll(std::string_view data) { return tarnhold::WriteAll(fd_, data, "write archive"); }
  int fd_;
  std::string buf_;
  uint64_t written_ = 0;
};

// --- tar ---------------------------------------------------------------------

constexpr size_t kBlock = 512;

// Headers come from the backup writer's tar code (files/tar_writer.h).
class TarWriter : public ArchiveWriter {
 public:
  explicit TarWriter(int fd) : out_(fd) {}

  Status Add(const ArchiveEntry& e) override {
    bool dir = S_ISDIR(e.st.st_mode);
    TarEntry entry = EntryFromStat(e.name, e.st, names_);
    uint64_t size = entry.size;
    // The size goes out ahead of the data, so exactly that many bytes plus padding must follow;
    // otherwise a reader looks for the next header in the wrong place.
    TRY(out_.Write(TarHeaderBlocks(entry, dir ? '5' : '0', size)));
    if (dir) return Ok();
    TRY(ReadFileExactly(e.fd, size, e.path, [this](std::string_view b) { return out_.Write(b); }));
    return pad(size);
  }

  Status Close() override {
    // Two zero blocks end the archive; the record is filled to 10240 bytes
    // as tar programs write it.
    TRY(out_.Write(std::string(2 * kBlock, '\0')));
    // Taken after the zero blocks, which count towards the record: at 11,264 bytes the rest is
    // 1,024, so 9,216 more zeros are written.
    uint64_t rest = out_.written() % 10240;
    if (rest != 0) TRY(out_.Write(std::string(10240 - rest, '\0')));
    return out_.Flush();
  }

 private:
  // Fills file data up to the next 512-byte boundary, where the next header must start. A 700-byte
  // file leaves 188 bytes in its last block and gets 324 zeros.
  Status pad(uint64_t size) {
    uint64_t rest = size % kBlock;
    if (rest == 0) return Ok();
    return out_.Write(std::string(kBlock - rest, '\0'));
  }
  Out out_;
  OwnerNames names_;
};

// --- zip ---------------------------------------------------------------------

constexpr uint32_t k32Max = 0xFFFFFFFFu;
// Entries this large stream with Zip64 sizes from the start; the margin
// covers Deflate's worst-case growth.
constexpr uint64_t kZip64Threshold = k32Max - (uint64_t{64} << 20);

// What a compression job hands back. raw must be set even when ok is false, because takePiece
// subtracts it from the in-flight total.
struct Piece {
  std::string data;
  uint32_t crc = 0;
  size_t raw = 0;
  bool ok = true;
};

struct LibdeflateDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A whole file as one Deflate stream.
Piece DeflateWhole(const std::string& raw) {
  // Each worker thread keeps a compressor of its own, since one cannot serve two jobs at once, and
  // reuses it for later files.
  thread_local std::unique_ptr<libdeflate_compressor, LibdeflateDeleter> c(
      libdeflate_alloc_compressor(kDeflateLevel));
  Piece p;
  p.raw = raw.size();
  p.crc = static_cast<uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
  if (!c) {
    p.ok = false;
    return p;
  }
  p.data.resize(libdeflate_deflate_compress_bound(c.get(), raw.size()));
  size_t n =
      libdeflate_deflate_compress(c.get(), raw.data(), raw.size(), p.data.data(), p.data.size());
  // libdeflate returns 0 when the output does not fit. Even an empty input compresses to at least
  // one byte, so 0 always means failure here.
  p.ok = n != 0;
  p.data.resize(n);
  return p;
}

// One piece of a large file: primed with the previous piece's last 32 KiB
// and ended with a sync flush (or the final block), so consecutive pieces
// form one Deflate stream.
Piece DeflatePiece(const std::string& raw, const std::string& dict, bool final) {
  Piece p;
  p.raw = raw.size();
  p.crc = static_cast<uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
  z_stream zs{};
  // Negative window bits select raw Deflate with a 32 KiB window and no zlib header or trailer,
  // which is the form zip stores.
  if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    p.ok = false;
    return p;
  }
  // Lets matches reach back into the previous piece. The dictionary produces no output; a decoder
  // already holds those bytes in its window when it gets here.
  if (!dict.empty())
    (void)deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                               static_cast<uInt>(dict.size()));
  p.data.resize(deflateBound(&zs, raw.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  for (;;) {
    // Recomputed each round, because growing p.data may move it; total_out marks where the output
    // continues.
    zs.next_out = reinterpret_cast<Bytef*>(p.data.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(p.data.size() - zs.total_out);
    int rc = deflate(&zs, final ? Z_FINISH : Z_SYNC_FLUSH);
    if (final && rc == Z_STREAM_END) break;
    // A sync flush is known to be complete only when output space is left over. A full buffer may
    // mean bytes are still held back, so the loop enlarges it and calls again.
    if (!final && rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0) break;
    // Z_BUF_ERROR only says that no progress was possible with the space given, so it leads to a
    // larger buffer rather than a failure.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      p.ok = false;
      break;
    }
    p.data.resize(p.data.size() * 2);
  }
  p.data.resize(zs.total_out);
  deflateEnd(&zs);
  return p;
}

// Low byte first, as zip requires, whatever the host's byte order: 0x4b50 becomes 50 4b. The wider
// helpers build on this one and keep the same order.
void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string* s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v & k32Max));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

struct DosTime {
  // The default date is 1 January 1980, the earliest the format can hold; month and day count from
  // 1, so zero would not be a date.
  uint16_t time = 0, date = (1 << 5) | 1;
};

// Converts to local time in two-second steps. Times before 1980 give the default, and years past
// 2107 are clamped because the year has only seven bits. 5 March 2024, 13:45:30 gives date (44 <<
// 9) | (3 << 5) | 5 = 22629 and time (13 << 11) | (45 << 5) | 15 = 28079.
DosTime ToDos(time_t t) {
  struct tm tm {};
  DosTime d;
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return d;
  if (tm.tm_year > 207) {
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  d.date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

bool HasNonASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Kept in memory for every entry until Close, since the central directory repeats each entry's
// data and adds its offset.
struct CentralRecord {
  std::string name;
  uint16_t flags = 0, method = 0;
  DosTime dos;
  uint32_t crc = 0;
  uint64_t comp = 0, raw = 0, offset = 0;
  uint32_t external = 0;
};

// The queue and counters are touched only by the calling thread. Jobs work on data they captured
// and answer through futures, so no lock is needed here.
class ZipWriter : public ArchiveWriter {
 public:
  // The limit on uncompressed bytes in flight grows with the pool: 4 workers allow 16 pieces'
  // worth, while a single worker still gets 8.
  ZipWriter(int fd, CompressPool& pool)
      : out_(fd),
        pool_(pool),
        max_inflight_bytes_(std::max<size_t>(8, 4 * size_t{pool.Workers()}) * kPiece) {}

  Status Add(const ArchiveEntry& e) override {
    TRY(error_status());
    // A failed entry leaves the writer unusable: Close then only reports it.
    Status st = addEntry(e);
    // drainOne may have stored the error already; the first one is kept.
    if (!st && !error_) error_ = st.error();
    return st;
  }

  // After successful Adds every queued entry has all_added set, so each blocking drainOne call
  // takes a piece or finishes an entry, and the loop ends.
  Status Close() override {
    TRY(error_status());
    while (!pending_.empty()) TRY(drainOne(true));
    return finish();
  }

 private:
  Status addEntry(const ArchiveEntry& e) {
    Pending p;
    p.rec.dos = ToDos(e.st.st_mtime);
    // Bit 11 marks the name as UTF-8. Plain ASCII names read the same either way and go without
    // it.
    p.rec.flags = HasNonASCII(e.name) ? 0x0800 : 0;
    if (S_ISDIR(e.st.st_mode)) {
      p.rec.name = e.name + "/";
      // The upper 16 bits hold the Unix mode, and 0x10 is the DOS directory attribute for readers
      // that ignore the mode.
      p.rec.external = (static_cast<uint32_t>(S_IFDIR | (e.st.st_mode & 07777)) << 16) | 0x10;
      p.all_added = true;
      pending_.push_back(std::move(p));
      return drain(false);
    }
    p.rec.name = e.name;
    p.rec.method = 8;
    p.rec.external = static_cast<uint32_t>(S_IFREG | (e.st.st_mode & 07777)) << 16;
    uint64_t size = static_cast<uint64_t>(e.st.st_size);
    if (size <= kPiece) {
      // Shared with the job, which may run after this call has returned.
      auto raw = std::make_shared<std::string>();
      TRY(ReadFileExactly(e.fd, size, e.path, [&](std::string_view b) {
        raw->append(b);
        return Ok();
      }));
      p.pieces.push_back(submit([raw] { return DeflateWhole(*raw); }, size));
      p.all_added = true;
      pending_.push_back(std::move(p));
      return drain(false);
    }
    // Large files stream: sizes and CRC follow the data in a descriptor.
    p.streamed = true;
    // Decided from the stat size, because the local header is written before the compressed size
    // is known. The limit is 4,294,967,295 - 67,108,864 = 4,227,858,431 bytes.
    p.zip64 = size >= kZip64Threshold;
    p.rec.flags |= 0x0008;
    pending_.push_back(std::move(p));
    // The pointer stays valid during the drains below: an entry is popped only once all_added is
    // set, and removing earlier entries from the front of a deque does not move this one.
    Pending* cur = &pending_.back();
    std::string dict;
    uint64_t off = 0;
    TRY(ReadFileExactly(e.fd, size, e.path, [&](std::string_view b) -> Status {
      auto raw = std::make_shared<std::string>(b);
      off += b.size();
      // Only the last piece may carry the final block; a decoder stops there.
      bool final = off == size;
      cur->pieces.push_back(
          submit([raw, dict, final] { return DeflatePiece(*raw, dict, final); }, b.size()));
      // Taken from the uncompressed data, so the next piece can be compressed without waiting for
      // this one. A piece shorter than 32 KiB is kept whole.
      dict.assign(raw->data() + (raw->size() - std::min(raw->size(), kDictionary)),
                  std::min(raw->size(), kDictionary));
      TRY(drain(false));
      while (inflight_bytes_ > max_inflight_bytes_) TRY(drainOne(true));
      cur = &pending_.back();
      return Ok();
    }));
    // Must come before the drain, which writes the descriptor and pops the entry only when this is
    // set.
    cur->all_added = true;
    return drain(false);
  }

  Status finish() {
    uint64_t cd_offset = out_.written();
    for (const CentralRecord& r : central_) TRY(out_.Write(centralHeader(r)));
    uint64_t cd_size = out_.written() - cd_offset;
    uint64_t count = central_.size();
    std::string end;
    // A field equal to its maximum means "look in the Zip64 record", so exactly 65,535 entries
    // already need one.
    if (count >= 0xFFFF || cd_offset >= k32Max || cd_size >= k32Max) {
      // The record starts here because end is written in one go straight after the directory; the
      // locator below points back to this offset.
      uint64_t z64_offset = out_.written();
      Put32(&end, 0x06064b50);
      // Counts the bytes after this field: the record is 56 bytes long, less the 12 of signature
      // and length.
      Put64(&end, 44);
      Put16(&end, (3 << 8) | 45);
      Put16(&end, 45);
      Put32(&end, 0);
      Put32(&end, 0);
      Put64(&end, count);
      Put64(&end, count);
      Put64(&end, cd_size);
      Put64(&end, cd_offset);
      Put32(&end, 0x07064b50);
      Put32(&end, 0);
      Put64(&end, z64_offset);
      Put32(&end, 1);
    }
    Put32(&end, 0x06054b50);
    Put16(&end, 0);
    Put16(&end, 0);
    // With 70,000 entries this holds 0xFFFF, and the true count stands in the Zip64 record.
    Put16(&end, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    Put16(&end, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    Put32(&end, static_cast<uint32_t>(std::min<uint64_t>(cd_size, k32Max)));
    Put32(&end, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, k32Max)));
    Put16(&end, 0);
    TRY(out_.Write(end));
    return out_.Flush();
  }

  // An entry not yet fully written. For streamed entries rec.crc, rec.raw and rec.comp are running
  // totals over the pieces written so far.
  struct Pending {
    CentralRecord rec;
    std::deque<std::future<Piece>> pieces;
    bool all_added = false;
    bool streamed = false;
    bool zip64 = false;
    bool header_written = false;
  };

  // raw must equal the raw size the finished piece reports, or the in-flight total drifts. The
  // call can block while the pool's queue is full.
  template <class F>
  std::future<Piece> submit(F fn, size_t raw) {
    // Held by shared pointer because std::function needs a copyable closure and a promise can only
    // be moved.
    auto promise = std::make_shared<std::promise<Piece>>();
    std::future<Piece> fut = promise->get_future();
    inflight_bytes_ += raw;
    ++inflight_pieces_;
    pool_.Submit([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return fut;
  }

  Status error_status() const {
    if (error_) return Fail(*error_);
    return Ok();
  }

  static bool Ready(std::future<Piece>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Writes finished entries from the front; with many pieces in flight it
  // waits for the oldest so memory stays bounded.
  Status drain(bool block) {
    while (!pending_.empty()) {
      // Small files add few bytes and empty ones none, so the number of pieces is limited too.
      bool must = block || inflight_bytes_ > max_inflight_bytes_ || inflight_pieces_ > 512;
      size_t before = pending_.size();
      size_t pieces_before = inflight_pieces_;
      TRY(drainOne(must));
      // Progress means an entry was popped or a piece taken. Neither happens when the oldest piece
      // is unfinished or a large file still awaits input; looping on would spin.
      if (pending_.size() == before && inflight_pieces_ == pieces_before) break;
    }
    return Ok();
  }

  // Advances the front entry as far as the finished pieces allow (or, when
  // block is set, waits for them).
  Status drainOne(bool block) {
    if (pending_.empty()) return Ok();
    Pending& p = pending_.front();
    if (!p.streamed) {
      // Directories have no pieces, so they go straight to the header with zero sizes.
      if (!p.pieces.empty() && !block && !Ready(p.pieces.front())) return Ok();
      Piece piece;
      if (!p.pieces.empty()) {
        piece = takePiece(p);
        if (!piece.ok) return setError(Errorf("deflate {}: compression failed", p.rec.name));
        p.rec.crc = piece.crc;
        p.rec.raw = piece.raw;
        p.rec.comp = piece.data.size();
      }
      // Read just before the header is written, since the central directory must point at the
      // header itself.
      p.rec.offset = out_.written();
      TRY(out_.Write(localHeader(p, false)));
      TRY(out_.Write(piece.data));
      // p refers to the front element, so it must not be used after the pop.
      central_.push_back(std::move(p.rec));
      pending_.pop_front();
      return Ok();
    }
    if (!p.header_written) {
      p.rec.offset = out_.written();
      TRY(out_.Write(localHeader(p, p.zip64)));
      p.header_written = true;
    }
    while (!p.pieces.empty()) {
      if (!block && !Ready(p.pieces.front())) return Ok();
      Piece piece = takePiece(p);
      if (!piece.ok) return setError(Errorf("deflate {}: compression failed", p.rec.name));
      // crc32_combine joins the two checksums from their values and the second length, without
      // reading the data again. The first piece has nothing to join with.
      p.rec.crc = p.rec.raw == 0 ? piece.crc
                                 : static_cast<uint32_t>(crc32_combine(
                                       p.rec.crc, piece.crc, static_cast<z_off_t>(piece.raw)));
      p.rec.raw += piece.raw;
      p.rec.comp += piece.data.size();
      TRY(out_.Write(piece.data));
      // A blocking call waits for one piece at most, so the caller can test its limits again.
      if (block) break;
    }
    if (!p.pieces.empty() || !p.all_added) return Ok();
    // The header already promised 32-bit sizes and cannot be changed, so an entry that reaches the
    // limit fails instead of having its sizes cut off.
    if (!p.zip64 && (p.rec.comp >= k32Max || p.rec.raw >= k32Max))
      return setError(Errorf("deflate {}: entry outgrew its header", p.rec.name));
    std::string dd;
    Put32(&dd, 0x08074b50);
    Put32(&dd, p.rec.crc);
    // The descriptor's size width must match the local header: 8 bytes each with the Zip64 field,
    // else 4.
    if (p.zip64) {
      Put64(&dd, p.rec.comp);
      Put64(&dd, p.rec.raw);
    } else {
      Put32(&dd, static_cast<uint32_t>(p.rec.comp));
      Put32(&dd, static_cast<uint32_t>(p.rec.raw));
    }
    TRY(out_.Write(dd));
    central_.push_back(std::move(p.rec));
    pending_.pop_front();
    return Ok();
  }

  // Blocks until the oldest piece is done, then releases its share of both limits.
  Piece takePiece(Pending& p) {
    Piece piece = p.pieces.front().get();
    p.pieces.pop_front();
    inflight_bytes_ -= piece.raw;
    --inflight_pieces_;
    return piece;
  }

  Status setError(Error err) {
    error_ = err;
    return Fail(std::move(err));
  }

  std::string localHeader(const Pending& p, bool zip64) {
    std::string h;
    const CentralRecord& r = p.rec;
    Put32(&h, 0x04034b50);
    Put16(&h, zip64 ? 45 : 20);
    Put16(&h, r.flags);
    Put16(&h, r.method);
    Put16(&h, r.dos.time);
    Put16(&h, r.dos.date);
    // Streamed entries leave these zero or at the Zip64 marker; the descriptor brings the real
    // values.
    Put32(&h, p.streamed ? 0 : r.crc);
    Put32(&h, zip64 ? k32Max : static_cast<uint32_t>(p.streamed ? 0 : r.comp));
    Put32(&h, zip64 ? k32Max : static_cast<uint32_t>(p.streamed ? 0 : r.raw));
    Put16(&h, static_cast<uint16_t>(r.name.size()));
    // Two 2-byte fields and two 8-byte sizes make the 20 bytes appended below.
    Put16(&h, zip64 ? 20 : 0);
    h += r.name;
    if (zip64) {
      Put16(&h, 0x0001);
      Put16(&h, 16);
      Put64(&h, 0);
      Put64(&h, 0);
    }
    return h;
  }

  static std::string centralHeader(const CentralRecord& r) {
    std::string extra;
    // Only values too large for their 32-bit field move to the extra field, in the fixed order
    // raw, compressed, offset. A small file at offset 5 GiB stores just the offset: 8 bytes of
    // data, 12 with the field's own header.
    bool big_raw = r.raw >= k32Max, big_comp = r.comp >= k32Max, big_off = r.offset >= k32Max;
    if (big_raw) Put64(&extra, r.raw);
    if (big_comp) Put64(&extra, r.comp);
    if (big_off) Put64(&extra, r.offset);
    bool zip64 = !extra.empty();
    std::string h;
    Put32(&h, 0x02014b50);
    Put16(&h, (3 << 8) | (zip64 ? 45 : 20));
    Put16(&h, zip64 ? 45 : 20);
    Put16(&h, r.flags);
    Put16(&h, r.method);
    Put16(&h, r.dos.time);
    Put16(&h, r.dos.date);
    Put32(&h, r.crc);
    Put32(&h, big_comp ? k32Max : static_cast<uint32_t>(r.comp));
    Put32(&h, big_raw ? k32Max : static_cast<uint32_t>(r.raw));
    Put16(&h, static_cast<uint16_t>(r.name.size()));
    Put16(&h, static_cast<uint16_t>(zip64 ? extra.size() + 4 : 0));
    Put16(&h, 0);
    Put16(&h, 0);
    Put16(&h, 0);
    Put32(&h, r.external);
    Put32(&h, big_off ? k32Max : static_cast<uint32_t>(r.offset));
    h += r.name;
    if (zip64) {
      Put16(&h, 0x0001);
      Put16(&h, static_cast<uint16_t>(extra.size()));
      h += extra;
    }
    return h;
  }

  Out out_;
  CompressPool& pool_;
  size_t max_inflight_bytes_;
  size_t inflight_bytes_ = 0;
  size_t inflight_pieces_ = 0;
  // In Add order; only the last entry can still be receiving pieces.
  std::deque<Pending> pending_;
  std::vector<CentralRecord> central_;
  std::optional<Error> error_;
};

}  // namespace

std::unique_ptr<ArchiveWriter> NewTarWriter(int out_fd) {
  return std::make_unique<TarWriter>(out_fd);
}

std::unique_ptr<ArchiveWriter> NewZipWriter(int out_fd, CompressPool& pool) {
  return std::make_unique<ZipWriter>(out_fd, pool);
}

}  // namespace tarnhold::files
