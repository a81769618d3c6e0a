#include "files/upload_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/path.h"
#include "base/paths.h"

namespace tarnhold::files {

namespace {

std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= clean.size()) {
    size_t end = clean.find('/', pos);
    if (end == std::string_view::npos) end = clean.size();
    std::string_view elem = clean.substr(pos, end - pos);
    if (!elem.empty() && elem != ".") out.push_back(elem);
    pos = end + 1;
  }
  return out;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string stringValue(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

std::optional<int64_t> int64Value(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; everything at or past it is not.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string cleanRelativePath(std::string_view text) {
  std::string s = "/";
  s.append(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  return CleanPath(s);
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base), t = CleanPath(target);
  if ((b.front() == '/') != (t.front() == '/'))
    return Fail(Errorf(Code::kInvalidArgument, "Rel: can't make {} relative to {}", t, b));
  if (b == t) return std::string(".");
  auto be = Elements(b), te = Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A relative base that climbs further than the target cannot be undone.
  for (size_t i = common; i < be.size(); ++i)
    if (be[i] == "..")
      return Fail(Errorf(Code::kInvalidArgument, "Rel: can't make {} relative to {}", t, b));
  std::string rel;
  for (size_t i = common; i < be.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel.append(te[i]);
  }
  return rel.empty() ? std::string(".") : rel;
}

Status ensureInside(std::string_view root, std::string_view path) {
  std::string r = CleanPath(root), p = CleanPath(path);
  if (r == p) return Ok();
  std::string rel = TRY(relativePath(r, p));
  if (rel == ".." || rel.starts_with("../") || rel.starts_with("/"))
    return Fail(Error("path escapes allowed root", Code::kPermissionDenied));
  return Ok();
}

Status validateBaseName(std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." || name.size() > NAME_MAX;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || IsControl(c)) bad = true;
  if (bad) return Fail(Error("invalid file name", Code::kInvalidArgument));
  return Ok();
}

Result<std::string> resolvePath(std::string_view path) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return Fail(Error::FromErrno("realpath", EINVAL));
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return Fail(Error::FromErrno("realpath " + p, errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

Result<ResolvedDir> safeExistingDir(std::string_view docroot, std::string_view rel_dir) {
  std::string root = TRY_CTX(resolvePath(CleanPath(docroot)), "resolve docroot");
  std::string rel = cleanRelativePath(rel_dir).substr(1);
  std::string target = TRY_CTX(resolvePath(JoinPath(root, rel)), "resolve target path");
  TRY(ensureInside(root, target));
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + target, errno));
  if (!S_ISDIR(st.st_mode))
    return Fail(Error("target path is not a directory", Code::kFailedPrecondition));
  return ResolvedDir{std::move(target), std::move(root)};
}

bool isOwnSpoolEntry(std::string_view tmp_path, std::string_view upload_id) {
  if (!validateBaseName(upload_id)) return false;
  return CleanPath(tmp_path) == JoinPath(paths::kUploadSpoolDir, upload_id);
}

Result<std::string> safeTempUploadPath(std::string_view tmp_path, std::string_view upload_id) {
  TRY(validateBaseName(upload_id));
  if (!isOwnSpoolEntry(tmp_path, upload_id))
    return Fail(Error("tmp_path does not match upload_id", Code::kInvalidArgument));
  std::string spool = TRY_CTX(resolvePath(paths::kUploadSpoolDir), "resolve upload spool");
  std::string file = TRY_CTX(resolvePath(CleanPath(tmp_path)), "resolve temp upload");
  TRY(ensureInside(spool, file));
  return file;
}

Status validateUploadSize(const std::string& path, int64_t size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Error("temp upload is not a regular file", Code::kInvalidArgument));
  if (size > 0 && size != static_cast<int64_t>(st.st_size))
    return Fail(Error("upload size mismatch", Code::kInvalidArgument));
  return Ok();
}

Status validateFinalUploadPath(std::string_view root, std::string_view dest) {
  std::string d = CleanPath(dest);
  TRY(ensureInside(root, d));
  struct stat st;
  if (::lstat(d.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("lstat " + d, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Error("destination is a directory", Code::kAlreadyExists));
  if (S_ISLNK(st.st_mode))
    return Fail(Error("destination symlink overwrite is not allowed", Code::kAlreadyExists));
  return Fail(Error("destination already exists", Code::kAlreadyExists));
}

std::string shortenName(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  size_t cut = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

}  // namespace tarnhold::files
