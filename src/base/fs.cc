#include "base/fs.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"

namespace tarnhold::fs {

Result<std::vector<std::string>> ParseSiteRoots(std::string_view text) {
  std::vector<std::string> roots;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry.front() != '/')
      return Fail(Errorf(Code::kInvalidArgument, "invalid SITE_ROOTS entry {}: not absolute",
                         Quote(entry)));
    std::string clean = CleanPath(entry);
    if (clean == "/")
      return Fail(Errorf(Code::kInvalidArgument,
                         "invalid SITE_ROOTS entry {}: the file system root", Quote(entry)));
    roots.push_back(std::move(clean));
  }
  return roots;
}

bool IsStrictlyBelow(std::string_view base, std::string_view path) {
  if (base.empty() || path.size() <= base.size() || !path.starts_with(base)) return false;
  return base == "/" || path[base.size()] == '/';
}

bool IsAtOrBelow(std::string_view base, std::string_view path) {
  return path == base || IsStrictlyBelow(base, path);
}

Status CheckSitePath(std::string_view what, std::string_view path, std::string_view home,
                     const std::vector<std::string>& roots) {
  std::string clean = CleanPath(path);
  bool ok = !path.empty() && path.front() == '/';
  if (ok) {
    ok = !home.empty() && IsStrictlyBelow(CleanPath(home), clean);
    for (const std::string& root : roots) ok = ok || IsStrictlyBelow(root, clean);
  }
  if (!ok)
    return Fail(Errorf(Code::kInvalidArgument, "{} {} is outside the owner's home and the site roots",
                       what, path));
  return Ok();
}

}  // namespace tarnhold::fs
