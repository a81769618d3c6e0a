/*
 * Turns slash-separated paths into one canonical spelling by string work alone, and builds the
 * other helpers on that. CleanPath splits a path into elements and rejoins what is left; the
 * directory, base name and join functions hand their input or result to it. JoinUnder rejects bad
 * input first, then cleans root and joined path so that a plain prefix comparison can decide
 * containment.
 */
#include "base/path.h"

#include <vector>

#include "base/format.h"

namespace tarnhold {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, but not an earlier unresolved "..". With nothing to
      // cancel it is dropped at "/" and kept in a relative path: "/a/../../b" gives "/b",
      // "a/../../b" gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += out[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/b" yields "/" rather than ".". A trailing slash counts as the last
  // one: "/a/b/" yields "/a/b".
  return CleanPath(slash == std::string_view::npos ? std::string_view{}
                                                   : path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

namespace {

// The explicit length matters: built from the bare literal the view would be empty, and find would
// match every string.
constexpr std::string_view kNul("\0", 1);

bool HasDotDotElement(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    // Whole elements are compared, so a name such as "a..b" passes.
    if (path.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

Status CheckPathElement(std::string_view element, std::string_view what) {
  if (element.empty() || element == "." || element == ".." ||
      element.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid {} {}: not a single path element", what,
                       Quote(element)));
  }
  return Ok();
}

Result<std::string> JoinUnder(std::string_view root, std::string_view element) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid path {} under {}: {}", Quote(element),
                       Quote(root), why));
  };
  if (root.empty() || root.front() != '/' || root.find(kNul) != std::string_view::npos) {
    return refuse("root is not an absolute path");
  }
  if (element.empty()) return refuse("empty");
  if (element.find(kNul) != std::string_view::npos) return refuse("contains a NUL byte");
  if (element.front() == '/') return refuse("absolute");
  if (HasDotDotElement(element)) return refuse("contains \"..\"");
  std::string base = CleanPath(root);
  std::string joined = CleanPath(base + "/" + std::string(element));
  std::string prefix = base == "/" ? base : base + "/";
  // With ".." refused this holds by construction; it stays as the last word.
  if (!joined.starts_with(prefix) || joined.size() == prefix.size()) {
    // An element like "." ends here: under "/srv" it joins to "/srv", which lacks the prefix
    // "/srv/"; under "/" the lengths are equal.
    return refuse("not below the root");
  }
  return joined;
}

}  // namespace tarnhold
