/*
 * Turns the paths an upload names into open descriptors and checks the objects behind them, so
 * that later steps need not trust path text. openDocroot yields the root beneath which
 * safeExistingDir opens the target, and validateFinalUploadPath then looks for the final name
 * inside it. On the source side safeTempUploadPath opens the spool file whose stat
 * validateUploadSize compares. The returned structs own their descriptors, and nothing is kept
 * between calls.
 */
#include "files/upload_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/paths.h"

namespace tarnhold::files {

namespace {

// The parameter is unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be
// negative and count as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// True when rel names something beneath the anchor that exists and is
// neither a directory nor a link: an open as a directory failed because of
// what it is, not because of where it leads.
bool IsNonDirectory(int anchor_fd, std::string_view rel) {
  // An empty or "." path is the anchor itself, already open as a directory. Any failure further
  // down also answers false, which makes the callers report their original error.
  if (rel.empty() || rel == ".") return false;
  auto parent = fs::OpenParentBeneath(anchor_fd, rel);
  if (!parent) return false;
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// Where the kernel says an open directory is; `fallback` when /proc cannot
// tell. Only for messages and reported paths, never for a decision.
std::string DescriptorPath(int fd, const std::string& fallback) {
  char buf[PATH_MAX];
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts silently, so a full buffer may be a truncated path and is
  // rejected. Targets without a leading slash, such as "pipe:[123]", are not paths.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return fallback;
  return std::string(buf, static_cast<size_t>(n));
}

// Inode numbers are unique only within one device, so both are compared. A failed fstat counts as
// different.
bool SameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// The leading slash keeps ".." from climbing out: "..\..\etc" becomes "/../../etc" and then
// "/etc". Callers rely on that slash when they strip it with substr(1).
std::string cleanRelativePath(std::string_view text) {
  std::string s = "/";
  s.append(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  return CleanPath(s);
}

// Accepts a single path component; spaces, leading dots and UTF-8 pass. Refusing control bytes
// also rules out an embedded NUL, at which c_str() would end the name early in a system call.
Status validateBaseName(std::string_view name) {
  bool bad = name.empty() || name == "." || name == "..";
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || IsControl(c)) bad = true;
  if (bad) return Fail(Error("invalid file name", Code::kInvalidArgument));
  return Ok();
}

// The limit applies to the excerpt alone, so the result can be longer than kMax: 1500 bytes of
// input give at most 1024 of them plus the note "… (1500 bytes)".
std::string ShortText(std::string_view s) {
  constexpr size_t kMax = 1024;
  if (s.size() <= kMax) return std::string(s);
  return shortenName(s, kMax) + fmt::format("… ({} bytes)", s.size());
}

// The cut comes before the escaping, so it counts input bytes and cannot split an escape sequence.
std::string LogField(std::string_view s) {
  if (s.size() <= 1024) return EscapeField(s);
  return EscapeField(shortenName(s, 1024)) + fmt::format("… ({} bytes)", s.size());
}

// Treats "" and "." as no part at all: "" with "img" gives "img", where plain joining would give
// the absolute "/img".
std::string JoinRelative(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  if (b.empty() || b == ".") return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

// The anchor and the rest are kept beside the descriptor because safeExistingDir walks the path
// again from there to learn whether it holds links.
Result<SiteDocroot> openDocroot(std::string_view docroot) {
  SiteDocroot out;
  out.path = CleanPath(docroot);
  fs::Anchored anchored = TRY(fs::Anchor(out.path));
  auto fd = fs::OpenDirBeneath(anchored.anchor.get(), anchored.rest, fs::Links::kBeneath, out.path);
  if (!fd) {
    if (IsNonDirectory(anchored.anchor.get(), anchored.rest))
      return Fail(Errorf(Code::kFailedPrecondition, "{}: not a directory", out.path));
    return Fail(fd.error());
  }
  out.anchor = std::move(anchored.anchor);
  out.rest = std::move(anchored.rest);
  out.fd = std::move(*fd);
  out.account_tree = anchored.account_tree;
  return out;
}

Result<TargetDir> safeExistingDir(const SiteDocroot& root, std::string_view rel_dir) {
  std::string rel = cleanRelativePath(rel_dir).substr(1);
  std::string display = rel.empty() ? root.path : root.path + "/" + ShortText(rel);
  auto fd = fs::OpenDirBeneath(root.fd.get(), rel, fs::Links::kBeneath, display);
  if (!fd) {
    // A way out of the document root is refused as it is.
    if (fd.error().Is(Code::kPermissionDenied)) return Fail(fd.error());
    if (IsNonDirectory(root.fd.get(), rel))
      return Fail(Error("target path is not a directory", Code::kFailedPrecondition));
    return Fail(Wrap(fd.error(), "resolve target path"));
  }
  TargetDir out;
  // The path reported has links resolved: if "media" is a link to "files" in the same root, it
  // ends in "files".
  out.path = DescriptorPath(fd->get(), display);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::FromErrno("stat " + out.path, errno));
  out.uid = st.st_uid;
  // The same directory reached with no link at all, from the anchor on.
  auto plain = fs::OpenDirBeneath(root.anchor.get(), JoinRelative(root.rest, rel), fs::Links::kNone,
                                  display);
  // False when a link stops the second open, and also when the path now leads to another
  // directory.
  out.linkless = plain && SameFile(plain->get(), fd->get());
  out.fd = std::move(*fd);
  return out;
}

// Compares text only and touches no disk. The id must be a plain name first, or an id like "a/b"
// would match a path nested below the spool.
bool isOwnSpoolEntry(std::string_view tmp_path, std::string_view upload_id) {
  if (!validateBaseName(upload_id)) return false;
  return CleanPath(tmp_path) == std::string(paths::kUploadSpoolDir) + "/" + std::string(upload_id);
}

Result<SpoolFile> safeTempUploadPath(std::string_view tmp_path, std::string_view upload_id) {
  // Tested separately so that a bad id gets its own error instead of the mismatch below.
  TRY(validateBaseName(upload_id));
  if (!isOwnSpoolEntry(tmp_path, upload_id))
    return Fail(Error("tmp_path does not match upload_id", Code::kInvalidArgument));
  SpoolFile out;
  out.name = std::string(upload_id);
  out.path = std::string(paths::kUploadSpoolDir) + "/" + out.name;
  out.dir = TRY_CTX(fs::OpenNoLinks(std::string(paths::kUploadSpoolDir), O_RDONLY | O_DIRECTORY),
                    "resolve upload spool");
  // Opened relative to the held spool directory and by the id, never by the payload's path. The
  // kind is only passed on; validateUploadSize refuses what is not a regular file.
  fs::OpenedEntry entry = TRY_CTX(
      fs::OpenEntryNoFollow(out.dir.get(), out.name,
                            std::string(paths::kUploadSpoolDir) + "/" + ShortText(out.name)),
      "resolve temp upload");
  out.fd = std::move(entry.fd);
  out.kind = entry.kind;
  out.st = entry.st;
  return out;
}

Status validateUploadSize(const SpoolFile& file, int64_t size) {
  if (file.kind != fs::EntryKind::kRegular || !file.fd.valid())
    return Fail(Error("temp upload is not a regular file", Code::kInvalidArgument));
  // A declared size of 0 turns the comparison off: 0 accepts a spool file of any length, 500 only
  // one of exactly 500 bytes.
  if (size > 0 && size != static_cast<int64_t>(file.st.st_size))
    return Fail(Error("upload size mismatch", Code::kInvalidArgument));
  return Ok();
}

// Ok means the name was free at this moment; the publish still has to refuse a name taken since.
// Links are not followed, so a dangling one counts as occupied.
Status validateFinalUploadPath(const TargetDir& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("lstat " + dir.path + "/" + ShortText(name), errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Error("destination is a directory", Code::kAlreadyExists));
  if (S_ISLNK(st.st_mode))
    return Fail(Error("destination symlink overwrite is not allowed", Code::kAlreadyExists));
  return Fail(Error("destination already exists", Code::kAlreadyExists));
}

// name[cut] is the first byte left out; if it continues a character, that character goes entirely.
// "aé" is 61 C3 A9: with a limit of 2, A9 moves the cut back to 1 and "a" remains.
std::string shortenName(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  size_t cut = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace tarnhold::files
