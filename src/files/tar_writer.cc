/*
 * Turns directories, memory buffers and open files into tar entries and streams them out
 * compressed. Each header, data piece and padding run goes through writeRaw, which counts
 * uncompressed bytes and feeds the gzip writer; its output returns through sink, which hashes it,
 * writes it to the descriptor and counts it. Values that overflow a ustar field move into a pax
 * record placed before the entry. Entries are added one after another and Finish comes last,
 * because the trailer length depends on the bytes counted so far and the digest on the last
 * compressed bytes.
 */
#include "files/tar_writer.h"

#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"

namespace tarnhold::files {

namespace {

constexpr size_t kBlock = 512;
// GNU tar pads the archive to whole records of 20 blocks; readers that
// expect it are happier when we do too.
constexpr uint64_t kRecord = 20 * kBlock;

// Largest value an octal field of `len` bytes holds (len-1 digits + NUL).
uint64_t OctalMax(size_t len) { return (uint64_t{1} << (3 * (len - 1))) - 1; }

// Writes len-1 zero-padded octal digits and a NUL. The clamp keeps the digits from outgrowing the
// field: with len 8 the largest value is 2097151, written as 7777777. Callers replace values that
// don't fit with 0 beforehand and put the real one in a pax record.
void PutOctal(char* field, size_t len, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", std::min(value, OctalMax(len)), len - 1);
  std::memcpy(field, digits.data(), len - 1);
  field[len - 1] = '\0';
}

// Copies at most len bytes and adds no terminator, relying on the block being zeroed already. A
// 100-byte name therefore fills its field with no NUL, which ustar permits.
void PutString(char* field, size_t len, std::string_view s) {
  if (!s.empty()) std::memcpy(field, s.data(), std::min(len, s.size()));
}

size_t Digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t n = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // The length prefix counts its own digits, so adding them can lengthen it. With key "path" and a
  // 92-byte value, n is 99 and d starts at 2; 99 + 2 = 101 has three digits, so d becomes 3 and
  // the record is 102 bytes long.
  size_t d = Digits(n);
  while (Digits(n + d) != d) d = Digits(n + d);
  return fmt::format("{} {}={}\n", n + d, key, value);
}

// Splits a name that is too long for the name field into a ustar prefix
// (up to 155 bytes) and name (up to 100 bytes) at a slash; nullopt when no
// slash allows it.
std::optional<std::pair<std::string_view, std::string_view>> SplitUstarName(std::string_view name) {
  // 155 prefix bytes, the slash and 100 name bytes make 256, the longest name that can be split.
  if (name.size() > 256) return std::nullopt;
  // Takes the leftmost slash that leaves at most 100 bytes behind it. For a 120-byte name with
  // slashes at offsets 10 and 40, the first leaves 109 bytes and is passed over; the second gives
  // a 40-byte prefix and a 79-byte name. The slash itself is not stored, since readers put it
  // back.
  for (size_t i = 0; i < name.size() && i <= 155; ++i) {
    if (name[i] != '/') continue;
    size_t rest = name.size() - i - 1;
    if (rest == 0) return std::nullopt;
    if (rest <= 100) return std::make_pair(name.substr(0, i), name.substr(i + 1));
  }
  return std::nullopt;
}

std::string HeaderBlock(std::string_view name, std::string_view prefix, const TarEntry& e,
                        char typeflag, uint64_t size, bool mtime_fits) {
  std::string block(kBlock, '\0');
  char* h = block.data();
  PutString(h + 0, 100, name);
  PutOctal(h + 100, 8, e.mode & 07777);
  // An id too large for the field is stored as 0 here; TarHeaderBlocks tests the same limit and
  // emits the real value as a pax record. The two conditions have to stay in step, as do those for
  // size, time and owner names.
  PutOctal(h + 108, 8, e.uid <= OctalMax(8) ? e.uid : 0);
  PutOctal(h + 116, 8, e.gid <= OctalMax(8) ? e.gid : 0);
  PutOctal(h + 124, 12, size <= OctalMax(12) ? size : 0);
  PutOctal(h + 136, 12, mtime_fits ? static_cast<uint64_t>(e.mtime) : 0);
  // The checksum is defined over the block with its own field read as eight spaces, so they must
  // be in place before the sum is taken.
  std::memset(h + 148, ' ', 8);
  h[156] = typeflag;
  // The literal is split because "\000" would be read as one octal escape, leaving out the version
  // digits.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  if (e.uname.size() < 32) PutString(h + 265, 32, e.uname);
  if (e.gname.size() < 32) PutString(h + 297, 32, e.gname);
  PutOctal(h + 329, 8, 0);
  PutOctal(h + 337, 8, 0);
  PutString(h + 345, 155, prefix);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return block;
}

}  // namespace

std::string TarHeaderBlocks(const TarEntry& e, char typeflag, uint64_t size) {
  std::string pax;
  std::string_view name = e.name, prefix;
  if (e.name.size() > 100) {
    if (auto split = SplitUstarName(e.name)) {
      prefix = split->first;
      name = split->second;
    } else {
      pax += PaxRecord("path", e.name);
      // The cut name is only a fallback for readers that ignore pax; the full one is in the "path"
      // record.
      name = std::string_view(e.name).substr(0, 100);
    }
  }
  if (e.uid > OctalMax(8)) pax += PaxRecord("uid", std::to_string(e.uid));
  if (e.gid > OctalMax(8)) pax += PaxRecord("gid", std::to_string(e.gid));
  if (e.uname.size() >= 32) pax += PaxRecord("uname", e.uname);
  if (e.gname.size() >= 32) pax += PaxRecord("gname", e.gname);
  if (size > OctalMax(12)) pax += PaxRecord("size", std::to_string(size));
  // Times before 1970 cannot be written as plain octal, so a negative mtime takes the pax route
  // like one that is too large.
  bool mtime_fits = e.mtime >= 0 && static_cast<uint64_t>(e.mtime) <= OctalMax(12);
  if (!mtime_fits) pax += PaxRecord("mtime", std::to_string(e.mtime));

  std::string out;
  if (!pax.empty()) {
    std::string_view base = e.name;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    // "PaxHeaders/" is 11 bytes, so 89 bytes of the base name fill the 100-byte field exactly and
    // this header never needs a pax record of its own.
    std::string pax_name = "PaxHeaders/" + std::string(base.substr(0, 89));
    TarEntry pe;
    pe.mode = 0644;
    pe.mtime = mtime_fits ? e.mtime : 0;
    out += HeaderBlock(pax_name, "", pe, 'x', pax.size(), true);
    out += pax;
    // Pads the records to a whole block: 600 bytes get 424 zeros. The outer modulo turns a full
    // block of padding into none when the size is already a multiple of 512.
    out.append((kBlock - pax.size() % kBlock) % kBlock, '\0');
  }
  out += HeaderBlock(name, prefix, e, typeflag, size, mtime_fits);
  return out;
}

Status ReadFileExactly(int fd, uint64_t size, std::string_view display,
                       const std::function<Status(std::string_view)>& sink, bool* read_failed) {
  auto read_error = [&](Error err) {
    if (read_failed != nullptr) *read_failed = true;
    return Fail(std::move(err));
  };
  auto changed = [&] {
    return read_error(
        Errorf(Code::kFailedPrecondition, "read {}: file changed while it was archived", display));
  };
  if (read_failed != nullptr) *read_failed = false;
  // A zero size gives an empty buffer and skips the loop, but the probe after it still runs, so an
  // empty file that has gained bytes is noticed.
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(kFilePiece, size)));
  uint64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    size_t got = 0;
    // pread may return less than asked, so the piece is filled before the sink sees it. Explicit
    // offsets leave the descriptor's own position untouched.
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(done + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return read_error(Error::FromErrno(fmt::format("read {}", display), errno));
      }
      if (n == 0) return changed();  // shrank while it was read
      got += static_cast<size_t>(n);
    }
    // A sink error leaves here with *read_failed still false, which is how callers tell the two
    // sides apart.
    TRY(sink(std::string_view(buf.data(), got)));
    done += got;
  }
  // A byte past the announced end: the file grew while it was read.
  char extra;
  for (;;) {
    ssize_t n = ::pread(fd, &extra, 1, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(Error::FromErrno(fmt::format("read {}", display), errno));
    if (n > 0) return changed();
    return Ok();
  }
}

// A failed lookup or an unknown id is cached as an empty name, so it is not repeated and the
// header carries just the number. The returned reference stays valid as later ids are added,
// because std::map does not move its elements.
const std::string& OwnerNames::User(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  std::string name;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    name = found->pw_name;
  return users_.emplace(uid, std::move(name)).first->second;
}

const std::string& OwnerNames::Group(gid_t gid) {
  auto it = groups_.find(gid);
  if (it != groups_.end()) return it->second;
  std::string name;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    name = found->gr_name;
  return groups_.emplace(gid, std::move(name)).first->second;
}

TarEntry EntryFromStat(std::string name, const struct stat& st, OwnerNames& names) {
  TarEntry e;
  e.name = std::move(name);
  e.directory = S_ISDIR(st.st_mode);
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.uname = names.User(st.st_uid);
  e.gname = names.Group(st.st_gid);
  e.mtime = st.st_mtim.tv_sec;
  // For a regular file this is the size at stat time; AddFile announces it in the header and then
  // holds the file to it.
  e.size = e.directory ? 0 : static_cast<uint64_t>(st.st_size);
  return e;
}

TarGzWriter::TarGzWriter(int out_fd, CompressPool& pool)
    : out_fd_(out_fd), gz_([this](std::string_view b) { return sink(b); }, pool) {
  auto* md = EVP_MD_CTX_new();
  if (md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    md = nullptr;
  }
  // A constructor can't return a Status, so a digest that could not be set up stays null here and
  // is reported by the first call to sink.
  sha_ = md;
}

TarGzWriter::~TarGzWriter() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_)); }

Status TarGzWriter::sink(std::string_view b) {
  if (sha_ == nullptr) return Fail(Error("sha256: digest unavailable", Code::kInternal));
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), b.data(), b.size()) != 1)
    return Fail(Error("sha256: digest update failed", Code::kInternal));
  TRY(WriteAll(out_fd_, b));
  out_bytes_ += b.size();
  return Ok();
}

Status TarGzWriter::writeRaw(std::string_view bytes) {
  // Clearing the flag on each write makes an output failure report false from ReadFailed, whatever
  // happened before.
  read_failed_ = false;
  TRY(gz_.Write(bytes));
  tar_bytes_ += bytes.size();
  return Ok();
}

Status TarGzWriter::padTo512(uint64_t written) {
  static const std::string kZeros(kBlock, '\0');
  // 1000 bytes of data need 24 zeros; zero bytes or an exact multiple of 512 need none.
  size_t pad = (kBlock - written % kBlock) % kBlock;
  return writeRaw(std::string_view(kZeros).substr(0, pad));
}

Status TarGzWriter::writeHeader(const TarEntry& entry, char typeflag, uint64_t size) {
  return writeRaw(TarHeaderBlocks(entry, typeflag, size));
}

Status TarGzWriter::AddDirectory(const TarEntry& entry) { return writeHeader(entry, '5', 0); }

Status TarGzWriter::AddData(const TarEntry& entry, std::string_view data) {
  TRY(writeHeader(entry, '0', data.size()));
  TRY(writeRaw(data));
  return padTo512(data.size());
}

Status TarGzWriter::AddFile(const TarEntry& entry, int fd, std::string_view display) {
  TRY(writeHeader(entry, '0', entry.size));
  // The result is kept in a local because writeRaw resets the member for each piece; it is copied
  // over once the read has failed. The header is already in the stream by then, so the entry can't
  // be taken back.
  bool read_failed = false;
  Status st = ReadFileExactly(
      fd, entry.size, display, [this](std::string_view b) { return writeRaw(b); }, &read_failed);
  if (!st) {
    read_failed_ = read_failed;
    return st;
  }
  return padTo512(entry.size);
}

Status TarGzWriter::Finish() {
  uint64_t end = tar_bytes_ + 2 * kBlock;
  // Two zero blocks end the archive, then the total is rounded up to a 10240-byte record. With
  // 3072 bytes written, end is 4096 and total 10240, so 7168 zeros follow.
  uint64_t total = (end + kRecord - 1) / kRecord * kRecord;
  TRY(writeRaw(std::string(static_cast<size_t>(total - tar_bytes_), '\0')));
  // Must run before the digest is finalised, since the remaining compressed bytes still pass
  // through sink and its hash.
  TRY(gz_.Finish());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (sha_ == nullptr || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha_), digest, &len) != 1)
    return Fail(Error("sha256: digest failed", Code::kInternal));
  digest_hex_.clear();
  for (unsigned i = 0; i < len; ++i) digest_hex_ += fmt::format("{:02x}", digest[i]);
  return Ok();
}

std::string TarGzWriter::Sha256Hex() const { return digest_hex_; }

}  // namespace tarnhold::files
