/*
 * Decides whether a site's names, paths and account may be used on the host, and which directory
 * counts as the site's own. The syntax checks look only at their argument, and the name check
 * compares the site with the other rows passed in. The directory choices also read the system's
 * account list, so their answer can change as accounts come and go. OwnershipTarget picks a
 * directory and OwnershipRefusal then judges it, so the two are called in that order.
 */
#include "sites/site_checks.h"

#include <pwd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"

namespace tarnhold::sites {

namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Counts the starts of elements: "/srv/www/a" gives 3 and "/" gives 0.
size_t CountElements(std::string_view clean) {
  size_t n = 0;
  for (size_t i = 0; i < clean.size(); ++i)
    if (clean[i] != '/' && (i == 0 || clean[i - 1] == '/')) ++n;
  return n;
}

std::vector<std::string> HomeDirectories() {
  static std::mutex mu;
  // getpwent walks one process-wide position and reuses its result, so walks made here must not
  // overlap.
  std::lock_guard lock(mu);
  std::vector<std::string> homes;
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    // The path is copied out before the next getpwent call can overwrite the entry.
    if (pw->pw_dir && pw->pw_dir[0] == '/') homes.push_back(CleanPath(pw->pw_dir));
  }
  ::endpwent();
  return homes;
}

// Whether `other` holds its names before `site` does.
bool HoldsNamesFirst(const Site& other, const Site& site) {
  // An applied site comes first whatever the creation times. Between sites never applied the older
  // wins, and the ID settles equal times, so two rows cannot both give way.
  if (other.LastAppliedAt) return true;
  if (other.CreatedAt != site.CreatedAt) return other.CreatedAt < site.CreatedAt;
  return other.ID < site.ID;
}

}  // namespace

std::string LowerHostName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Status CheckNamesFree(const Site& site, const std::vector<Site>& others) {
  // Names keep their original case here and are lowered only for the comparison, so the error
  // shows them as they were entered.
  std::vector<std::pair<std::string_view, std::string_view>> mine = {{"domain", site.Domain}};
  for (const auto& alias : site.Aliases) mine.emplace_back("alias", alias);
  for (const Site& other : others) {
    if (other.ID == site.ID || !HoldsNamesFirst(other, site)) continue;
    std::vector<std::string> taken = {LowerHostName(other.Domain)};
    for (const auto& alias : other.Aliases) taken.push_back(LowerHostName(alias));
    for (const auto& [what, name] : mine) {
      if (std::find(taken.begin(), taken.end(), LowerHostName(name)) != taken.end())
        return Fail(
            Errorf(Code::kAlreadyExists, "{} {} is already served by another site", what, name));
    }
  }
  return Ok();
}

Status CheckHostName(std::string_view domain) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid domain {}: {}", Quote(domain), why));
  };
  std::string_view rest = domain;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  if (domain.size() > 253) return bad("longer than 253 characters");
  if (rest.empty()) return bad("not a host name");
  size_t start = 0;
  // "<=" gives a trailing dot its own empty label: for "a." the second round starts at 2, the
  // size, and fails. For "a.b" the start ends at 4, past the size of 3.
  while (start <= rest.size()) {
    size_t dot = rest.find('.', start);
    if (dot == std::string_view::npos) dot = rest.size();
    std::string_view label = rest.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return bad("not a host name");
    for (char c : label)
      if (!IsLabelChar(c)) return bad("not a host name");
    start = dot + 1;
  }
  return Ok();
}

Status CheckConfigPath(std::string_view field, std::string_view path) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid {} {}: {}", field, Quote(path), why));
  };
  if (path.empty() || path.front() != '/') return bad("not an absolute path");
  // Rejects doubled slashes, "." and ".." elements and a trailing "/", so each directory has one
  // spelling.
  if (CleanPath(path) != path) return bad("not a clean path");
  for (char c : path) {
    // Without the cast, bytes above 0x7f could be negative and would count as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || std::string_view(";{}#$\"'\\").contains(c))
      return bad("contains whitespace, a control character or one of ;{}#$\"'\\");
  }
  return Ok();
}

Status CheckUserName(std::string_view name) {
  bool ok =
      !name.empty() && name.size() <= 32 && ((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_');
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!ok) return Fail(Errorf(Code::kInvalidArgument, "invalid user name {}", Quote(name)));
  return Ok();
}

bool IsHomeDirectory(std::string_view path) {
  std::string clean = CleanPath(path);
  for (const auto& h : HomeDirectories())
    if (h == clean) return true;
  return false;
}

bool IsHomeOrParentOfHome(std::string_view path) {
  std::string clean = CleanPath(path);
  // The slash stops "/home/al" from passing as a parent of "/home/alice"; "/" already ends in one.
  std::string prefix = clean == "/" ? "/" : clean + "/";
  for (const auto& h : HomeDirectories())
    if (h == clean || h.starts_with(prefix)) return true;
  return false;
}

std::string OwnershipTarget(std::string_view dir) {
  std::string parent = DirName(CleanPath(dir));
  // "/srv/www/a/public_html" gives "/srv/www/a", but "/srv/a/public_html" stays as it is, since
  // its parent has only two elements and may be shared.
  if (CountElements(parent) >= 3 && !IsHomeDirectory(parent)) return parent;
  return CleanPath(dir);
}

std::optional<std::string> OwnershipRefusal(std::string_view target, const Site& site,
                                            std::string_view home,
                                            const std::vector<std::string>& roots,
                                            const std::vector<Site>& others) {
  std::string t = CleanPath(target);
  // The home itself may be handed over, but a root may not, as it holds other sites too.
  bool allowed = !home.empty() && fs::IsAtOrBelow(CleanPath(home), t);
  for (const auto& root : roots) allowed = allowed || fs::IsStrictlyBelow(CleanPath(root), t);
  if (!allowed) return fmt::format("{} is outside the site roots and the owner's home", t);
  for (const Site& other : others) {
    if (other.ID == site.ID || other.OwnerID == site.OwnerID) continue;
    for (const std::string* dir : {&other.Docroot, &other.LogDir}) {
      if (dir->empty()) continue;
      std::string d = CleanPath(*dir);
      // Both directions count: a target above another account's directory would take its files
      // along, and one inside it would take a part. Equal paths are caught here.
      if (fs::IsAtOrBelow(t, d))
        return fmt::format("{} holds the files of live site {}", t, other.Domain);
      if (fs::IsAtOrBelow(d, t))
        return fmt::format("{} lies in the files of live site {}", t, other.Domain);
    }
  }
  return std::nullopt;
}

Result<std::string> QuarantineTarget(std::string_view docroot) {
  std::string target = CleanPath(docroot);
  if (!docroot.empty() && BaseName(target) == "public_html") {
    std::string parent = DirName(target);
    // Stricter than OwnershipTarget: a parent that contains some account's home is not chosen
    // either.
    if (CountElements(parent) >= 3 && !IsHomeOrParentOfHome(parent)) target = parent;
  }
  // Tested on the final target, whichever branch chose it. "/srv" has one element and is refused.
  if (docroot.empty() || target == "." || target == "/" || target.front() != '/' ||
      CountElements(target) < 2 || IsHomeOrParentOfHome(target))
    return Fail(Errorf("refusing to quarantine unsafe site path: {}", Quote(target)));
  return target;
}

}  // namespace tarnhold::sites
