/*
 * Works on files mostly through open directory descriptors, so that steps on one path keep to the
 * same directories while names change around them. OpenBeneath resolves a relative path under an
 * anchor and carries the directory, stat and mkdir helpers; Anchor finds such a starting point for
 * an absolute path. Replacing writers build a temporary sibling and rename it into place. WalkTree
 * drives removal, copying and ownership changes through visitor callbacks. To move a tree by
 * copying, CopyTree runs first and its manifest tells RemoveCopied what may be deleted from the
 * source.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/path.h"
#include "base/paths.h"
#include "base/uuid.h"

namespace tarnhold::fs {

namespace {

// O_DIRECTORY makes an open fail on anything but a directory, so code using these flags need not
// check the type afterwards.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// Bounds the links Anchor follows, so a pair of links pointing at each other ends in ELOOP.
constexpr int kMaxLinks = 40;

// Picks the name for error messages: the caller's display text when given, otherwise the relative
// path, with "." for the anchor itself.
std::string Shown(std::string_view display, std::string_view rel) {
  if (!display.empty()) return std::string(display);
  return rel.empty() ? std::string(".") : std::string(rel);
}

Error Escapes(std::string_view op, std::string_view shown) {
  return Errorf(Code::kPermissionDenied, "{} {}: path escapes allowed root", op, shown);
}

Error LinkRefused(std::string_view op, std::string_view shown) {
  return Errorf(Code::kPermissionDenied, "{} {}: symbolic link not allowed", op, shown);
}

Error FromErr(std::string_view op, std::string_view shown, int err) {
  return Error::FromErrno(fmt::format("{} {}", op, shown), err);
}

// The elements of a relative path, "." and empty ones dropped.
std::vector<std::string> Elements(std::string_view rel) {
  // "a//./b/" gives "a" and "b". A ".." is kept, and each caller decides what to do with it.
  std::vector<std::string> out;
  for (std::string_view e : Split(rel, '/'))
    if (!e.empty() && e != ".") out.emplace_back(e);
  return out;
}

// Set once for the whole process when openat2 proves unusable, and not cleared again. Relaxed
// order is enough because no other data depends on it; a late reader merely makes one more failing
// call.
std::atomic<bool> g_no_openat2{false};

// openat2 beneath dir_fd; -1 with errno set. ENOSYS when the kernel lacks it.
int OpenAt2(int dir_fd, const char* rel, int flags, mode_t mode, Links links) {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 fails with EINVAL on a mode without a flag that can create something, where openat
  // would ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // With RESOLVE_BENEATH the kernel answers EXDEV when "..", an absolute path or a link would
  // leave dir_fd; OpenBeneath turns that into its "escapes" error.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kNone) how.resolve |= RESOLVE_NO_SYMLINKS;
  for (int attempt = 0; attempt < 16; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the resolution; try again.
    if (errno != EAGAIN) break;
  }
  // E2BIG means the kernel does not accept this form of the structure. It is reported as ENOSYS
  // too, so OpenBeneath has one value to test before falling back.
  if (errno == ENOSYS || errno == E2BIG) {
    g_no_openat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return -1;
}

// The fall-back without openat2: one element at a time, no link followed
// anywhere, ".." refused.
Result<UniqueFd> OpenByElements(int anchor_fd, std::string_view rel, int flags, mode_t mode,
                                std::string_view shown) {
  std::vector<std::string> elems = Elements(rel);
  // Nothing below confines ".." the way RESOLVE_BENEATH does, so the whole path is checked before
  // the first element is opened.
  for (const auto& e : elems)
    if (e == "..") return Fail(Escapes("open", shown));
  // A descriptor of its own for the anchor: cur closes what it holds when it moves on, and the
  // caller's anchor_fd must stay open.
  UniqueFd cur(::openat(anchor_fd, ".", kDirFlags));
  if (!cur.valid()) return Fail(FromErr("open", shown, errno));
  if (elems.empty()) {
    // The path names the anchor itself, which is opened again with the caller's flags instead of
    // kDirFlags.
    UniqueFd self(::openat(anchor_fd, ".", flags | O_CLOEXEC | O_NOCTTY));
    if (!self.valid()) return Fail(FromErr("open", shown, errno));
    return self;
  }
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    UniqueFd next(::openat(cur.get(), elems[i].c_str(), kDirFlags | O_NOFOLLOW));
    if (!next.valid()) {
      // With O_DIRECTORY and O_NOFOLLOW together a link may give ENOTDIR as a plain file does, so
      // an lstat tells the two apart for the message.
      if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(cur.get(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
          return Fail(LinkRefused("open", shown));
      }
      return Fail(FromErr("open", shown, errno));
    }
    // Closes the level above; one directory is enough, since the next element is opened relative
    // to it.
    cur = std::move(next);
  }
  // The last element alone gets the caller's flags and mode, so creation can happen here but not
  // for the directories before it.
  UniqueFd fd(
      ::openat(cur.get(), elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(LinkRefused("open", shown));
    return Fail(FromErr("open", shown, errno));
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

Result<UniqueFd> OpenBeneath(int anchor_fd, std::string_view rel, int flags, mode_t mode,
                             Links links, std::string_view display) {
  std::string shown = Shown(display, rel);
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  // c_str() would end at the NUL and a shorter path than the one checked would be opened.
  if (path.find('\0') != std::string::npos)
    return Fail(Errorf(Code::kInvalidArgument, "open {}: contains a NUL byte", shown));
  // For an absolute path the *at calls ignore the directory descriptor, so the anchor would not
  // count.
  if (path.front() == '/') return Fail(Escapes("open", shown));
  // O_PATH takes no other flags than these.
  flags |= O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY);
  int fd = OpenAt2(anchor_fd, path.c_str(), flags, mode, links);
  if (fd >= 0) return UniqueFd(fd);
  // Saved at once, because building messages may change errno.
  int err = errno;
  if (err == ENOSYS) return OpenByElements(anchor_fd, path, flags, mode, shown);
  if (err == EXDEV) return Fail(Escapes("open", shown));
  if (err == ELOOP) return Fail(LinkRefused("open", shown));
  return Fail(FromErr("open", shown, err));
}

Result<UniqueFd> OpenDirBeneath(int anchor_fd, std::string_view rel, Links links,
                                std::string_view display) {
  return OpenBeneath(anchor_fd, rel, O_RDONLY | O_DIRECTORY, 0, links, display);
}

Result<ParentEntry> OpenParentBeneath(int anchor_fd, std::string_view rel, Links links,
                                      std::string_view display) {
  std::string shown = Shown(display, rel);
  std::vector<std::string> elems = Elements(rel);
  // The result must be a name inside the returned directory, which an empty path or a final ".."
  // does not give.
  if (elems.empty() || elems.back() == "..")
    return Fail(Errorf(Code::kInvalidArgument, "open {}: no final element", shown));
  std::string parent;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent += elems[i];
  }
  ParentEntry out;
  // "a/b/c" opens "a/b" and returns the name "c"; a plain "c" leaves parent empty, which opens the
  // anchor. The final name is not looked up, so it may be missing or a link.
  out.dir = TRY(OpenDirBeneath(anchor_fd, parent, links, shown));
  out.name = elems.back();
  return out;
}

Result<UniqueFd> OpenNoLinks(const std::string& path, int flags, mode_t mode) {
  if (path.empty() || path.front() != '/')
    return Fail(Errorf(Code::kInvalidArgument, "open {}: not an absolute path", path));
  UniqueFd root(::open("/", kDirFlags));
  if (!root.valid()) return Fail(FromErr("open", "/", errno));
  // Dropping the leading slash makes the path relative to "/". For "/" alone the rest is empty,
  // which opens the root itself.
  return OpenBeneath(root.get(), std::string_view(path).substr(1), flags, mode, Links::kNone, path);
}

namespace {

// Root must own the directory and neither group nor others may write to it: 0755 passes, while
// 0775 & 022 is 020 and fails.
bool Trusted(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// One directory of Anchor's walk, kept open so that ".." can return to it without looking up a
// name again.
struct Step {
  UniqueFd fd;
  std::string path;
};

}  // namespace

// Walks from "/" one element at a time and stops at the first directory that fails the Trusted
// check, at a missing name or at a final non-directory. The result is an open anchor and the
// unresolved rest below it. account_tree is set just in the first case, where someone other than
// root may change what lies below.
Result<Anchored> Anchor(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return Fail(Errorf(Code::kInvalidArgument, "{}: not an absolute path", Quote(path)));
  if (path.find('\0') != std::string::npos)
    return Fail(Errorf(Code::kInvalidArgument, "{}: contains a NUL byte", Quote(path)));
  std::vector<Step> chain;  // the trusted directories walked, "/" first
  {
    UniqueFd root(::open("/", kDirFlags));
    if (!root.valid()) return Fail(FromErr("open", "/", errno));
    chain.push_back({std::move(root), "/"});
  }
  std::vector<std::string> first = Elements(path);
  // A deque, because the target of a link is put in front of the elements still to come.
  std::deque<std::string> todo(first.begin(), first.end());
  int links = 0;
  // Joins head and the elements left: "a" with b and c to come gives "a/b/c", and an empty head
  // gives "/b/c".
  auto rest_of = [&](std::string head) {
    for (const auto& e : todo) head += "/" + e;
    return head;
  };
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    // Refers into chain, so it must not be used after the chain grows or shrinks; the branches
    // that change it end the round.
    Step& cur = chain.back();
    if (name == "..") {
      // Steps back along the directories really walked, so ".." after a followed link leads to the
      // parent of its target. At "/" it stays there.
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    std::string here = JoinPath(cur.path, name);
    struct stat lst {};
    if (::fstatat(cur.fd.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err != ENOENT) return Fail(FromErr("lstat", here, err));
      // Nothing there yet: the deepest trusted directory anchors the rest.
      Anchored out;
      out.anchor_path = cur.path;
      out.rest = rest_of(name);
      // The anchor's descriptor moves to the caller; the other directories of the chain close on
      // return.
      out.anchor = std::move(cur.fd);
      return out;
    }
    if (S_ISLNK(lst.st_mode)) {
      // Only root can have made a link in a trusted directory: the
      // operator's layout, followed.
      if (++links > kMaxLinks) return Fail(FromErr("resolve", path, ELOOP));
      std::string target(static_cast<size_t>(lst.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(cur.fd.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(FromErr("readlink", here, errno));
      target.resize(static_cast<size_t>(n));
      std::vector<std::string> elems = Elements(target);
      // With www -> data/web under /srv, the path /srv/www/x continues with data, web, x from
      // /srv.
      todo.insert(todo.begin(), elems.begin(), elems.end());
      // An absolute target starts again at "/", the first entry of the chain.
      if (!target.empty() && target.front() == '/') chain.resize(1);
      continue;
    }
    if (!S_ISDIR(lst.st_mode)) {
      // A file can only end a path. As the last element it becomes rest, with the directory that
      // holds it as the anchor.
      if (!todo.empty())
        return Fail(Errorf(Code::kFailedPrecondition, "{}: {} is not a directory", path, here));
      Anchored out;
      out.anchor_path = cur.path;
      out.rest = name;
      out.anchor = std::move(cur.fd);
      return out;
    }
    // The name may have changed since the lstat: O_NOFOLLOW refuses a new link, and the owner and
    // mode are then judged on the opened descriptor instead of lst.
    UniqueFd fd(::openat(cur.fd.get(), name.c_str(), kDirFlags | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return Fail(FromErr("open", here, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(FromErr("stat", here, errno));
    if (!Trusted(st)) {
      Anchored out;
      out.anchor = std::move(fd);
      out.anchor_path = here;
      // With b and c left, rest_of gives "/b/c"; the slash is cut because rest must be relative
      // for OpenBeneath.
      out.rest = todo.empty() ? std::string() : rest_of("").substr(1);
      out.account_tree = true;
      return out;
    }
    chain.push_back({std::move(fd), here});
  }
  // The path is used up, so the anchor is the named directory itself and rest stays empty.
  Anchored out;
  out.anchor_path = chain.back().path;
  out.anchor = std::move(chain.back().fd);
  return out;
}

Result<UniqueFd> OpenSiteDir(const std::string& path) {
  Anchored a = TRY(Anchor(path));
  // An empty rest means that the anchor is the directory asked for. Otherwise links in the rest
  // are followed as long as they stay beneath the anchor.
  if (a.rest.empty()) return std::move(a.anchor);
  return OpenDirBeneath(a.anchor.get(), a.rest, Links::kBeneath, path);
}

// ---------------------------------------------------------------------------
// Creating and replacing

Result<UniqueFd> MkdirAllBeneath(int anchor_fd, std::string_view rel, mode_t mode, Links links,
                                 std::string_view display) {
  std::string shown = Shown(display, rel);
  std::vector<std::string> elems = Elements(rel);
  std::string prefix;
  // An empty path opens the anchor, so cur is valid from the start and an empty rel returns the
  // anchor itself.
  UniqueFd cur = TRY(OpenDirBeneath(anchor_fd, "", links, shown));
  for (const std::string& e : elems) {
    if (e == "..") return Fail(Escapes("mkdir", shown));
    std::string next = prefix.empty() ? e : prefix + "/" + e;
    for (int attempt = 0;; ++attempt) {
      // Opens the whole prefix from the anchor each time instead of e from cur, so the rules for
      // links and escapes apply to the full path.
      auto opened = OpenDirBeneath(anchor_fd, next, links, shown);
      if (opened) {
        cur = std::move(*opened);
        break;
      }
      // Only a missing name leads to creation. The attempt limit ends the loop for a name that
      // exists yet cannot be found by opening, such as a dangling link: mkdirat says EEXIST each
      // time, and the fourth failed open is returned.
      if (!opened.error().Is(Code::kNotFound) || attempt > 2)
        return Fail(Wrapf(opened.error(), "mkdir {}", shown));
      // cur is the directory that holds e, opened beneath the anchor; a
      // name e already there (a link included) is never created through.
      if (::mkdirat(cur.get(), e.c_str(), mode) != 0) {
        // Someone else made the name after the open failed; opening it again decides whether it
        // will do.
        if (errno == EEXIST) continue;
        return Fail(FromErr("mkdir", shown, errno));
      }
      UniqueFd made(::openat(cur.get(), e.c_str(), kDirFlags | O_NOFOLLOW));
      if (!made.valid()) return Fail(FromErr("mkdir", shown, errno));
      // mkdirat's mode is cut by the umask: 0775 under umask 022 becomes 0755, and this restores
      // 0775. Directories that existed before keep their mode.
      if (::fchmod(made.get(), mode) != 0) return Fail(FromErr("chmod", shown, errno));
      cur = std::move(made);
      break;
    }
    prefix = next;
  }
  return cur;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st {};
  // stat follows links, so a link to a directory counts as existing and keeps its mode.
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(FromErr("mkdir", clean, ENOTDIR));
  }
  std::string parent = DirName(clean);
  // Parents come first: for /a/b/c with only /a present, the call for /a/b runs before /a/b/c is
  // made. The comparison stops the recursion where a path is its own parent.
  if (parent != clean) TRY(MkdirAll(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory between the stat and the mkdir, which counts as
    // success.
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(FromErr("mkdir", clean, err));
  }
  if (::chmod(clean.c_str(), mode) != 0) return Fail(FromErr("chmod", clean, errno));
  return Ok();
}

namespace {

// "." + name (shortened at a character boundary) + ".tmp-" + 8 random hex
// digits: a legal name for any legal name.
std::string TempName(std::string_view name) {
  // 1 + 200 + 5 + 8 = 214 bytes at most, which leaves room under the usual limit of 255 for a file
  // name.
  constexpr size_t kKeep = 200;
  size_t keep = std::min(name.size(), kKeep);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return fmt::format(".{}.tmp-{}", name.substr(0, keep), NewUUID().substr(0, 8));
}

}  // namespace

Status WriteFileAtomicAt(int dir_fd, std::string_view name, std::string_view data, mode_t mode,
                         const std::optional<Owner>& owner, std::string_view display) {
  std::string shown = Shown(display, name);
  TRY(CheckPathElement(name, "file name"));
  std::string n(name);
  std::string tmp = TempName(name);
  // O_EXCL makes sure the file is new, and 0600 keeps its content private until the final owner
  // and mode are set.
  UniqueFd fd(::openat(dir_fd, tmp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return Fail(FromErr("create", shown, errno));
  // The caller's Error is built from errno before this runs, so the unlink cannot change the
  // reported cause.
  auto fail = [&](Error err) {
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(std::move(err));
  };
  if (auto st = WriteAll(fd.get(), data, "write " + shown); !st) return fail(st.error());
  // Ownership comes before the mode because a chown may clear the set-ID bits that mode asks for.
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0)
    return fail(FromErr("chown", shown, errno));
  if (::fchmod(fd.get(), mode) != 0) return fail(FromErr("chmod", shown, errno));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(FromErr("fsync", shown, errno));
  fd.Reset();
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, n.c_str()) != 0)
    return fail(FromErr("rename", shown, errno));
  // The rename itself lasts through a crash only once the directory is synced. An error here is
  // reported although the new file already has its name.
  return SyncDir(dir_fd, shown);
}

Status SymlinkAtomicAt(int dir_fd, std::string_view name, std::string_view target,
                       std::string_view display) {
  std::string shown = Shown(display, name);
  TRY(CheckPathElement(name, "file name"));
  std::string n(name), t(target);
  std::string tmp = TempName(name);
  // symlinkat cannot replace an existing name, so the link is made under a temporary one and
  // renamed over the old entry; readers find either the old link or the new one.
  if (::symlinkat(t.c_str(), dir_fd, tmp.c_str()) != 0)
    return Fail(FromErr("symlink", shown, errno));
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, n.c_str()) != 0) {
    int err = errno;
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(FromErr("rename", shown, err));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  UniqueFd fd(::open(dir.c_str(), kDirFlags));
  if (!fd.valid()) return Fail(FromErr("open", dir, errno));
  // The temporary file goes into the target's own directory, since a rename cannot cross file
  // systems. Links in the directory part are followed by the plain open above.
  return WriteFileAtomicAt(fd.get(), BaseName(path), data, mode, std::nullopt, path);
}

// Three outcomes: true when moved, false when the two directories lie on different file systems
// and the caller has to copy, and an error otherwise, a taken destination included.
Result<bool> TryRenameNoReplace(int from_dir, std::string_view from, int to_dir,
                                std::string_view to, std::string_view display) {
  std::string shown = Shown(display, from);
  std::string f(from), t(to);
  if (::renameat2(from_dir, f.c_str(), to_dir, t.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EXDEV) return false;
  if (err == EEXIST || err == ENOTEMPTY)
    return Fail(Errorf(Code::kAlreadyExists, "rename {}: destination already exists", shown));
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
    return Fail(FromErr("rename", shown, err));
  // No RENAME_NOREPLACE here: a hard link refuses a taken name too.
  struct stat st {};
  if (::fstatat(from_dir, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(FromErr("rename", shown, errno));
  // Directories cannot be hard-linked, so for them the first error stands.
  if (S_ISDIR(st.st_mode)) return Fail(FromErr("rename", shown, err));
  // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself, not its target, so it moves like a
  // file.
  if (::linkat(from_dir, f.c_str(), to_dir, t.c_str(), 0) != 0) {
    int lerr = errno;
    if (lerr == EXDEV) return false;
    if (lerr == EEXIST)
      return Fail(Errorf(Code::kAlreadyExists, "rename {}: destination already exists", shown));
    return Fail(FromErr("rename", shown, lerr));
  }
  // Until this succeeds the file has both names; removing the old one completes the move.
  if (::unlinkat(from_dir, f.c_str(), 0) != 0) return Fail(FromErr("rename", shown, errno));
  return true;
}

Status RenameNoReplace(int from_dir, std::string_view from, int to_dir, std::string_view to,
                       std::string_view display) {
  bool moved = TRY(TryRenameNoReplace(from_dir, from, to_dir, to, display));
  // This variant has no "copy instead" answer, so the false result becomes an EXDEV error.
  if (!moved) return Fail(FromErr("rename", Shown(display, from), EXDEV));
  return Ok();
}

Result<bool> ExchangeAt(int dir_fd, std::string_view a, std::string_view b,
                        std::string_view display) {
  std::string na(a), nb(b);
  // Swaps two existing names in one step, so neither is missing in between. False means the kernel
  // or file system lacks the exchange and nothing was changed.
  if (::renameat2(dir_fd, na.c_str(), dir_fd, nb.c_str(), RENAME_EXCHANGE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == EOPNOTSUPP || err == ENOSYS) return false;
  return Fail(FromErr("exchange", Shown(display, b), err));
}

Result<struct stat> StatBeneath(int anchor_fd, std::string_view rel, Links links,
                                std::string_view display) {
  // O_PATH describes a file without opening it for reading, so a FIFO cannot block. Under kNone,
  // O_NOFOLLOW makes a final link be described itself instead of refused.
  int flags = O_PATH | (links == Links::kNone ? O_NOFOLLOW : 0);
  UniqueFd fd = TRY(OpenBeneath(anchor_fd, rel, flags, 0, links, display));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FromErr("stat", Shown(display, rel), errno));
  return st;
}

Status SyncDir(int dir_fd, std::string_view display) {
  if (::fsync(dir_fd) != 0) return Fail(FromErr("sync", display, errno));
  return Ok();
}

namespace {

Result<std::optional<struct stat>> StatWith(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return std::optional<struct stat>(st);
  // Absence is an answer, not a failure: nullopt for a missing name and also for a path that runs
  // through a plain file (ENOTDIR).
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return Fail(FromErr(follow ? "stat" : "lstat", path, errno));
}

}  // namespace

Result<std::optional<struct stat>> Lstat(const std::string& path) { return StatWith(path, false); }
Result<std::optional<struct stat>> Stat(const std::string& path) { return StatWith(path, true); }

// ---------------------------------------------------------------------------
// Walking

namespace {

EntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

bool Openable(EntryKind kind) {
  return kind == EntryKind::kDirectory || kind == EntryKind::kRegular;
}

// Fills `out` for `name` inside dir_fd; returns 0 or an errno value. Links
// and special files are described by lstat and never opened; a name swapped
// between the lstat and the open is caught by O_NOFOLLOW (a link),
// O_NONBLOCK (a FIFO cannot block) and the fstat of what was opened.
int OpenAt(int dir_fd, const char* name, OpenedEntry* out) {
  struct stat lst {};
  if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  EntryKind kind = KindOf(lst.st_mode);
  if (!Openable(kind)) {
    out->kind = kind;
    out->st = lst;
    return 0;
  }
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENXIO) {
      // Replaced by a link (ELOOP) or a socket (ENXIO) since the lstat.
      if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      kind = KindOf(lst.st_mode);
      // By now the name is back to an openable kind, so it keeps changing; the first error is
      // returned instead of another try.
      if (Openable(kind)) return err;
      out->kind = kind;
      out->st = lst;
      return 0;
    }
    return err;
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // Kind and attributes come from the descriptor, so they match the file the caller gets, not the
  // one lstat saw.
  out->kind = KindOf(st.st_mode);
  out->st = st;
  // Something that turned into a FIFO or device after the lstat is described only; owned closes
  // its descriptor on return.
  if (Openable(out->kind)) out->fd = std::move(owned);
  return 0;
}

// The names in a directory (without "." and ".."), in ascending byte order.
Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& shown) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and leaves
  // dir_fd open.
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Fail(FromErr("read directory", shown, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    // fdopendir takes the descriptor over only on success, so after a failure it is closed here,
    // once errno is saved.
    int err = errno;
    ::close(dup_fd);
    return Fail(FromErr("read directory", shown, err));
  }
  // The duplicate shares the offset with dir_fd: start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first tells them apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      // A directory removed since it was opened has nothing left to list.
      if (err != 0 && err != ENOENT) return Fail(FromErr("read directory", shown, err));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // A fixed order makes walks repeatable whatever order the file system returns.
  std::sort(names.begin(), names.end());
  return names;
}

// One directory level of a walk. Its descriptor is closed once the walk is
// kMaxWalkDescriptors levels below it, and opened again through ".." from
// the level below on the way back up.
struct Frame {
  UniqueFd fd;
  // Device and inode identify the directory when its descriptor has to be opened again through
  // "..".
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // relative to the walk's root; "" for the root
  std::string name;
  // A snapshot taken when the directory is entered; names added later are not visited. next is the
  // index of the following name to handle.
  std::vector<std::string> names;
  size_t next = 0;
};

// The walk's stack of open directories.
class DirStack {
 public:
  void Push(Frame frame) {
    frames_.push_back(std::move(frame));
    // With N for kMaxWalkDescriptors, pushing the frame at index N closes index 0, the next push
    // closes index 1, and so on, so a deep tree cannot use up the process's descriptors.
    if (frames_.size() > static_cast<size_t>(kMaxWalkDescriptors))
      frames_[frames_.size() - 1 - kMaxWalkDescriptors].fd.Reset();
  }
  // Makes sure the descriptor of the top frame's parent is open (the walk
  // may have closed it on the way down), reopening it through "..".
  Status EnsureParentOpen() {
    if (frames_.size() < 2) return Ok();
    Frame& top = frames_.back();
    Frame& parent = frames_[frames_.size() - 2];
    if (parent.fd.valid()) return Ok();
    // The top frame is always among the open ones, so ".." can start from it.
    UniqueFd up(::openat(top.fd.get(), "..", kDirFlags | O_NOFOLLOW));
    if (!up.valid()) return Fail(FromErr("open", Shown(parent.path, ""), errno));
    struct stat st {};
    if (::fstat(up.get(), &st) != 0) return Fail(FromErr("stat", Shown(parent.path, ""), errno));
    // If the child was moved, ".." leads to a different directory, and continuing would act on
    // names in the wrong place.
    if (st.st_dev != parent.dev || st.st_ino != parent.ino)
      return Fail(Errorf(Code::kFailedPrecondition, "{}: directory moved during walk",
                         Shown(parent.path, "")));
    parent.fd = std::move(up);
    return Ok();
  }
  void Pop() { frames_.pop_back(); }
  bool empty() const { return frames_.empty(); }
  Frame& top() { return frames_.back(); }
  // -1 for the root frame. For others it is usable after EnsureParentOpen has succeeded.
  int ParentFd() const { return frames_.size() < 2 ? -1 : frames_[frames_.size() - 2].fd.get(); }

 private:
  std::vector<Frame> frames_;
};

Result<Frame> MakeFrame(UniqueFd fd, const struct stat& st, std::string path, std::string name) {
  Frame f;
  // The names are read before fd moves into the frame, while the local descriptor is still valid.
  f.names = TRY(ListNames(fd.get(), Shown(path, "")));
  f.fd = std::move(fd);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.path = std::move(path);
  f.name = std::move(name);
  return f;
}

}  // namespace

// Goes depth first with an explicit stack instead of recursion. visit sees an entry before its
// contents, and leave sees a directory after them; the root gets neither call, so callers handle
// it themselves. The first error from a callback ends the walk.
Status WalkTree(int root_fd, const WalkVisitor& visit, const WalkVisitor& leave) {
  // A fresh open gives the walk its own read position, independent of root_fd.
  UniqueFd root(::openat(root_fd, ".", kDirFlags));
  if (!root.valid()) return Fail(FromErr("open", ".", errno));
  struct stat rst {};
  if (::fstat(root.get(), &rst) != 0) return Fail(FromErr("stat", ".", errno));
  DirStack stack;
  stack.Push(TRY(MakeFrame(std::move(root), rst, "", "")));
  while (!stack.empty()) {
    // Refers into the stack's vector, which a Push may move, so cur is not used once a child has
    // been pushed.
    Frame& cur = stack.top();
    if (cur.next == cur.names.size()) {
      // Must come before the Pop: the parent is reached through the top's descriptor, and leave
      // needs parent_fd.
      TRY(stack.EnsureParentOpen());
      if (leave && !cur.path.empty()) {
        WalkEntry entry;
        entry.path = cur.path;
        entry.name = cur.name;
        entry.parent_fd = stack.ParentFd();
        entry.kind = EntryKind::kDirectory;
        entry.fd = cur.fd.get();
        // Taken anew, because handling the contents may have changed the directory since visit saw
        // it.
        if (::fstat(cur.fd.get(), &entry.st) != 0) return Fail(FromErr("stat", cur.path, errno));
        TRY(leave(entry));
      }
      stack.Pop();
      continue;
    }
    // next moves on before the entry is handled, so the continue for a vanished name does not meet
    // it again.
    const std::string& name = cur.names[cur.next++];
    WalkEntry entry;
    entry.path = cur.path.empty() ? name : cur.path + "/" + name;
    entry.name = name;
    entry.parent_fd = cur.fd.get();
    OpenedEntry opened;
    if (int err = OpenAt(cur.fd.get(), name.c_str(), &opened); err != 0) {
      if (err == ENOENT) continue;  // vanished since the listing
      // ELOOP: swapped for a link and back while it was being opened.
      if (err == ELOOP) return Fail(LinkRefused("open", entry.path));
      return Fail(FromErr("open", entry.path, err));
    }
    entry.kind = opened.kind;
    entry.st = opened.st;
    // Borrowed: opened closes it at the end of the round unless a frame takes it over, so visitors
    // must not keep it. Links and special files have no descriptor.
    entry.fd = opened.fd.get();
    TRY(visit(entry));
    // A visitor can set descend to false to skip a directory's contents; leave is then not called
    // for it either.
    if (entry.kind == EntryKind::kDirectory && entry.descend)
      stack.Push(TRY(MakeFrame(std::move(opened.fd), opened.st, entry.path, name)));
  }
  return Ok();
}

Result<OpenedEntry> OpenEntryNoFollow(int dir_fd, std::string_view name, std::string_view display) {
  OpenedEntry out;
  std::string n(name);
  if (int err = OpenAt(dir_fd, n.c_str(), &out); err != 0) {
    if (err == ELOOP) return Fail(LinkRefused("open", Shown(display, name)));
    return Fail(FromErr("open", Shown(display, name), err));
  }
  return out;
}

Status RemoveTree(int dir_fd, std::string_view name, std::string_view display) {
  std::string shown = Shown(display, name);
  std::string n(name);
  struct stat st {};
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Here and at the removals below a missing name counts as done, so the call can be repeated or
    // overlap with another removal.
    if (errno == ENOENT) return Ok();
    return Fail(FromErr("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // If the directory was swapped for a link after the lstat, the open fails instead of emptying
    // the link's target.
    UniqueFd top(::openat(dir_fd, n.c_str(), kDirFlags | O_NOFOLLOW));
    if (!top.valid()) {
      if (errno == ENOENT) return Ok();
      return Fail(FromErr("open", shown, errno));
    }
    auto unlink_entry = [&](WalkEntry& e) -> Status {
      // A directory still holds entries at this point; remove_dir takes it on the way up.
      if (e.kind == EntryKind::kDirectory) return Ok();
      if (::unlinkat(e.parent_fd, e.name.c_str(), 0) != 0 && errno != ENOENT)
        return Fail(FromErr("unlinkat", JoinPath(shown, e.path), errno));
      return Ok();
    };
    // A directory goes once its contents are gone.
    auto remove_dir = [&](WalkEntry& e) -> Status {
      if (::unlinkat(e.parent_fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Fail(FromErr("unlinkat", JoinPath(shown, e.path), errno));
      return Ok();
    };
    TRY(WalkTree(top.get(), unlink_entry, remove_dir));
    // The walk makes no leave call for its root, so the top directory is removed here through
    // dir_fd.
    if (::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return Fail(FromErr("unlinkat", shown, errno));
    return Ok();
  }
  // For a link this removes the link and leaves its target alone.
  if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT)
    return Fail(FromErr("unlinkat", shown, errno));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::string clean = CleanPath(path);
  // Tested after CleanPath, so that the comparison sees the normalised path.
  if (clean == "/" || clean == ".") return Fail(Errorf("refusing to remove {}", clean));
  std::string parent = DirName(clean);
  UniqueFd dir(::open(parent.c_str(), kDirFlags));
  if (!dir.valid()) {
    if (errno == ENOENT) return Ok();
    return Fail(FromErr("open", parent, errno));
  }
  // The parent was opened through any links in its path, but the last element is not followed by
  // RemoveTree.
  return RemoveTree(dir.get(), BaseName(clean), clean);
}

namespace {

Status CopyBytes(int in, int out, const std::string& shown, uint64_t* total) {
  bool use_cfr = true;
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = -1;
    if (use_cfr) {
      // The null offsets make the calls use and advance the descriptors' own positions, so a
      // switch to sendfile goes on where this stopped. Each call moves up to 1 GiB.
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // Once refused, copy_file_range is not tried again for this file; sendfile does the rest.
        use_cfr = false;
        continue;
      }
    } else {
      n = ::sendfile(out, in, nullptr, 1 << 30);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErr("copy", shown, errno));
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
  }
  *total += copied;
  return Ok();
}

// Copies one non-directory entry of a walk into dst_dir under the same name.
// A moment no later file change can share: the file clock (coarse on many
// kernels) has moved past it when this returns, so whatever changes from now
// on carries a later ctime.
timespec FileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (;;) {
    timespec coarse{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    // With the exact time at 10.0043 s and a coarse clock moving in 4 ms steps, the coarse reading
    // of 10.004 is not enough; the loop ends at 10.008.
    if (coarse.tv_sec > now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec > now.tv_nsec))
      return now;
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

void Record(CopyManifest* m, const struct stat& st) {
  // st was taken before the content was read, so a change made during the copy gives a later ctime
  // that no longer matches this record.
  m->entries[{st.st_dev, st.st_ino}] = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

Status CopyLeaf(const WalkEntry& e, int dst_dir, const std::string& dst_name,
                const std::string& shown, CopyManifest* m,
                const std::function<void(const WalkEntry&)>& skipped) {
  const char* name = dst_name.c_str();
  // Keeps the permission and sticky bits but drops set-user-ID and set-group-ID, so 04755 becomes
  // 0755.
  mode_t perm = e.st.st_mode & 07777 & ~mode_t{06000};
  switch (e.kind) {
    case EntryKind::kRegular: {
      // O_EXCL refuses a name that appeared in the meantime; the file stays 0600 until its bytes
      // are copied and perm is applied.
      UniqueFd out(
          ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.valid()) return Fail(FromErr("create", shown, errno));
      TRY(CopyBytes(e.fd, out.get(), shown, &m->bytes));
      if (::fchmod(out.get(), perm) != 0) return Fail(FromErr("chmod", shown, errno));
      break;
    }
    case EntryKind::kSymlink: {
      std::string buf(static_cast<size_t>(e.st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(e.parent_fd, e.name.c_str(), buf.data(), buf.size());
      if (n < 0) {
        // The link vanished since the walk saw it: it is skipped and stays out of the manifest.
        if (errno == ENOENT) return Ok();
        return Fail(FromErr("readlink", shown, errno));
      }
      buf.resize(static_cast<size_t>(n));
      if (::symlinkat(buf.c_str(), dst_dir, name) != 0)
        return Fail(FromErr("symlink", shown, errno));
      break;
    }
    case EntryKind::kOther:
      if (S_ISFIFO(e.st.st_mode)) {
        // Recreated, never opened: opening a FIFO waits for a writer.
        if (::mkfifoat(dst_dir, name, 0600) != 0 || ::fchmodat(dst_dir, name, perm, 0) != 0)
          return Fail(FromErr("mkfifo", shown, errno));
        break;
      }
      // Sockets and devices are not recreated, only reported. They are still recorded below, so
      // RemoveCopied treats them as handled and may delete them from the source.
      if (skipped) skipped(e);
      break;
    case EntryKind::kDirectory:
      return Ok();
  }
  Record(m, e.st);
  return Ok();
}

}  // namespace

Result<CopyManifest> CopyTree(int src_dir, std::string_view src_name, int dst_dir,
                              std::string_view dst_name, std::string_view display,
                              const std::function<void(const WalkEntry&)>& skipped) {
  std::string shown = Shown(display, src_name);
  std::string sn(src_name), dn(dst_name);
  CopyManifest m;
  // Must be read before the source is opened: RemoveCopied keeps files whose ctime is later than
  // this moment.
  m.started = FileClockNow();
  struct stat probe {};
  // Checked before cleanup can run, since cleanup would otherwise remove a destination this call
  // did not make.
  if (::fstatat(dst_dir, dn.c_str(), &probe, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail(FromErr("create", shown, EEXIST));
  auto top = TRY(OpenEntryNoFollow(src_dir, sn, shown));
  // Removes the partial copy and returns the error that stopped it; a failure of the removal
  // itself is ignored.
  auto cleanup = [&](Error err) -> Result<CopyManifest> {
    (void)RemoveTree(dst_dir, dn, dn);
    return Fail(std::move(err));
  };
  // A single file gets no walk, so its entry is filled in by hand for CopyLeaf.
  if (top.kind != EntryKind::kDirectory) {
    WalkEntry e;
    e.name = sn;
    e.parent_fd = src_dir;
    e.kind = top.kind;
    e.st = top.st;
    e.fd = top.fd.get();
    if (auto st = CopyLeaf(e, dst_dir, dn, shown, &m, skipped); !st) return cleanup(st.error());
    return m;
  }
  // Private while it is being filled; the source's mode is applied at the end. A failure here
  // returns without cleanup, as nothing was created.
  if (::mkdirat(dst_dir, dn.c_str(), 0700) != 0) return Fail(FromErr("mkdir", shown, errno));
  UniqueFd dst_top(::openat(dst_dir, dn.c_str(), kDirFlags | O_NOFOLLOW));
  if (!dst_top.valid()) return cleanup(FromErr("open", shown, errno));
  // The destination's open directories, in step with the walk. Only the
  // innermost kMaxWalkDescriptors stay open; the others are reopened
  // through ".." and checked, like the walk's own.
  struct DstDir {
    UniqueFd fd;
    dev_t dev;
    ino_t ino;
  };
  std::vector<DstDir> dst;
  auto push_dst = [&](UniqueFd fd) -> Status {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(FromErr("stat", shown, errno));
    dst.push_back({std::move(fd), st.st_dev, st.st_ino});
    // The same rule as in DirStack::Push: the directory kMaxWalkDescriptors levels above the new
    // one is closed.
    if (dst.size() > static_cast<size_t>(kMaxWalkDescriptors))
      dst[dst.size() - 1 - kMaxWalkDescriptors].fd.Reset();
    return Ok();
  };
  auto pop_dst = [&]() -> Status {
    // Held until the end of the lambda, because ".." is opened from this descriptor.
    DstDir top_dir = std::move(dst.back());
    dst.pop_back();
    if (dst.empty() || dst.back().fd.valid()) return Ok();
    UniqueFd up(::openat(top_dir.fd.get(), "..", kDirFlags | O_NOFOLLOW));
    struct stat st {};
    // Checks that ".." is still the directory recorded on the way down, so the copy does not go on
    // elsewhere after a move.
    if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != dst.back().dev ||
        st.st_ino != dst.back().ino)
      return Fail(
          Errorf(Code::kFailedPrecondition, "copy {}: destination moved during copy", shown));
    dst.back().fd = std::move(up);
    return Ok();
  };
  if (auto st = push_dst(std::move(dst_top)); !st) return cleanup(st.error());
  Record(&m, top.st);
  auto visit = [&](WalkEntry& e) -> Status {
    std::string at = JoinPath(shown, e.path);
    if (e.kind != EntryKind::kDirectory)
      return CopyLeaf(e, dst.back().fd.get(), e.name, at, &m, skipped);
    if (::mkdirat(dst.back().fd.get(), e.name.c_str(), 0700) != 0)
      return Fail(FromErr("mkdir", at, errno));
    UniqueFd made(::openat(dst.back().fd.get(), e.name.c_str(), kDirFlags | O_NOFOLLOW));
    if (!made.valid()) return Fail(FromErr("open", at, errno));
    Record(&m, e.st);
    // This push and the pop in leave keep dst.back() at the copy of the directory being walked.
    return push_dst(std::move(made));
  };
  auto leave = [&](WalkEntry& e) -> Status {
    // The mode comes last, so a read-only directory can still be filled.
    if (::fchmod(dst.back().fd.get(), e.st.st_mode & 07777 & ~mode_t{06000}) != 0)
      return Fail(FromErr("chmod", JoinPath(shown, e.path), errno));
    return pop_dst();
  };
  if (auto st = WalkTree(top.fd.get(), visit, leave); !st) return cleanup(st.error());
  // Every pushed subdirectory has been popped, so dst.back() is the top again; the walk does not
  // call leave for it.
  if (::fchmod(dst.back().fd.get(), top.st.st_mode & 07777 & ~mode_t{06000}) != 0)
    return cleanup(FromErr("chmod", shown, errno));
  return m;
}

// Deletes from the source what the manifest covers and returns how many entries were left because
// they were not copied or have changed. A skipped subtree counts as one.
Result<uint64_t> RemoveCopied(int src_dir, std::string_view name, const CopyManifest& copied,
                              std::string_view display) {
  std::string shown = Shown(display, name);
  std::string n(name);
  uint64_t left = 0;
  // A file goes only as it was read, and only when it had not changed
  // since the copy started: a file deleted meanwhile frees its inode, which
  // a newcomer may get at once (within the same clock tick, too). A
  // directory's ctime moves with every entry added or removed, and a
  // directory goes only once empty anyway.
  auto was_copied = [&](const struct stat& st) {
    auto it = copied.entries.find({st.st_dev, st.st_ino});
    if (it == copied.entries.end()) return false;
    if (S_ISDIR(st.st_mode)) return true;
    std::pair<time_t, long> ctime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    // With the copy started at 100.5, a file whose ctime was and is 100.2 goes. One changed at
    // 100.7 stays even if it matches its record.
    return it->second == ctime &&
           ctime <= std::pair<time_t, long>{copied.started.tv_sec, copied.started.tv_nsec};
  };
  auto top = TRY(OpenEntryNoFollow(src_dir, n, shown));
  if (top.kind != EntryKind::kDirectory) {
    if (!was_copied(top.st)) return uint64_t{1};
    if (::unlinkat(src_dir, n.c_str(), 0) != 0 && errno != ENOENT)
      return Fail(FromErr("unlinkat", shown, errno));
    return uint64_t{0};
  }
  auto visit = [&](WalkEntry& e) -> Status {
    if (!was_copied(e.st)) {
      ++left;
      // This directory was not copied, so its contents are left alone without being looked at.
      e.descend = false;
      return Ok();
    }
    if (e.kind == EntryKind::kDirectory) return Ok();
    if (::unlinkat(e.parent_fd, e.name.c_str(), 0) != 0 && errno != ENOENT)
      return Fail(FromErr("unlinkat", JoinPath(shown, e.path), errno));
    return Ok();
  };
  auto leave = [&](WalkEntry& e) -> Status {
    struct stat child {};
    // The name must still lead to the directory that was walked; something else under that name is
    // kept.
    if (::fstatat(e.parent_fd, e.name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0 ||
        child.st_ino != e.st.st_ino || child.st_dev != e.st.st_dev)
      return Ok();  // renamed away meanwhile: not what was copied
    if (::unlinkat(e.parent_fd, e.name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return Ok();  // holds what was not copied
      if (errno != ENOENT) return Fail(FromErr("unlinkat", JoinPath(shown, e.path), errno));
    }
    return Ok();
  };
  TRY(WalkTree(top.fd.get(), visit, leave));
  // The top is removed by name because the walk does not leave its root. Finding it not empty is
  // normal when entries were kept.
  if (was_copied(top.st) && ::unlinkat(src_dir, n.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOTEMPTY || errno == EEXIST) return left;
    if (errno != ENOENT) return Fail(FromErr("unlinkat", shown, errno));
  }
  return left;
}

// ---------------------------------------------------------------------------
// Ownership, modes, credentials

Status Chown(int fd, Owner owner, std::string_view display) {
  if (::fchown(fd, owner.uid, owner.gid) != 0) return Fail(FromErr("chown", display, errno));
  return Ok();
}

Status Chmod(int fd, mode_t mode, std::string_view display) {
  if (::fchmod(fd, mode) != 0) return Fail(FromErr("chmod", display, errno));
  return Ok();
}

Status ChownTree(int dir_fd, Owner owner, std::string_view display) {
  // The walk does not report its root, so it is changed first.
  TRY(Chown(dir_fd, owner, display));
  return WalkTree(dir_fd, [&](WalkEntry& e) -> Status {
    std::string at = JoinPath(display, e.path);
    // Files and directories are changed through the descriptor the walk opened. Links and special
    // files have none and are changed by name, the link itself and not its target.
    if (e.fd >= 0) return Chown(e.fd, owner, at);
    if (::fchownat(e.parent_fd, e.name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOENT)
      return Fail(FromErr("chown", at, errno));
    return Ok();
  });
}

ScopedFsCreds::ScopedFsCreds(Owner owner) {
  // For root nothing is switched, and active_ stays false so the destructor does nothing.
  if (owner.uid == 0) return;
  // setfsuid/setfsgid are per thread (the raw calls, not broadcast to the
  // process): other handlers' threads keep root.
  (void)::setfsgid(owner.gid);
  (void)::setfsuid(owner.uid);
  active_ = true;
}

ScopedFsCreds::~ScopedFsCreds() {
  // Goes back to 0 rather than to saved values, so the thread must have been root before. The
  // object has to be destroyed on the thread that made it, since these IDs belong to the thread.
  if (!active_) return;
  (void)::setfsuid(0);
  (void)::setfsgid(0);
}

Result<Account> LookupAccount(const std::string& user) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // Stays EINVAL for a name with a NUL byte, which c_str() would shorten to another user's name.
  int rc = EINVAL;
  if (user.find('\0') == std::string::npos)
    rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns the error number directly. A zero result with found still null means that
  // there is no such user, reported as kNotFound below.
  if (rc != 0)
    return Fail(
        Wrapf(Error::FromErrno("user: lookup username", rc), "lookup linux user {}", Quote(user)));
  if (found == nullptr)
    return Fail(Wrapf(Error("user: unknown user " + user, Code::kNotFound), "lookup linux user {}",
                      Quote(user)));
  Account a;
  a.ids = Owner{pw.pw_uid, pw.pw_gid};
  UidRange range = OrdinaryUidRange();
  bool ordinary = pw.pw_uid >= range.min && pw.pw_uid <= range.max;
  std::string home = pw.pw_dir == nullptr ? "" : CleanPath(pw.pw_dir);
  // A home is set only for an ordinary uid with an absolute directory other than "/".
  // CheckSitePath rejects paths based on an empty home, leaving just the site roots.
  if (ordinary && home.starts_with('/') && home != "/") a.home = std::move(home);
  return a;
}

UidRange ParseLoginDefs(std::string_view text) {
  UidRange range;
  for (std::string_view line : Split(text, '\n')) {
    // Cuts a comment; without a "#", find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    // Takes the next word and shortens line behind it: "UID_MIN  1000" gives "UID_MIN", then
    // "1000", then an empty view.
    auto word = [&line]() {
      size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return std::string_view();
      size_t e = line.find_first_of(" \t\r", b);
      std::string_view w = line.substr(b, e == std::string_view::npos ? line.npos : e - b);
      line = e == std::string_view::npos ? std::string_view() : line.substr(e);
      return w;
    };
    // The two declarators are evaluated from left to right, so the first word becomes the key.
    std::string_view key = word(), value = word();
    if (value.empty() || (key != "UID_MIN" && key != "UID_MAX")) continue;
    auto n = ParseInt(value);
    // A malformed or negative number is ignored and leaves the current value; with repeated keys
    // the last good line wins.
    if (!n || *n < 0) continue;
    (key == "UID_MIN" ? range.min : range.max) = *n;
  }
  return range;
}

UidRange OrdinaryUidRange() {
  // Reads 1 MiB at most; when the file cannot be read, the defaults of UidRange apply.
  auto text = ReadRegularFile(std::string(paths::kLoginDefs), 1 << 20);
  return text ? ParseLoginDefs(*text) : UidRange{};
}

// ---------------------------------------------------------------------------
// Where a site may live

Result<std::vector<std::string>> ParseSiteRoots(std::string_view text) {
  std::vector<std::string> roots;
  for (std::string_view entry : Split(text, ':')) {
    // Empty entries are skipped, so "/srv::/data" gives two roots and an empty text gives none.
    if (entry.empty()) continue;
    if (entry.front() != '/')
      return Fail(Errorf(Code::kInvalidArgument, "invalid SITE_ROOTS entry {}: not absolute",
                         Quote(entry)));
    std::string clean = CleanPath(entry);
    // Below "/" lies every other absolute path, so this entry would switch the check in
    // CheckSitePath off.
    if (clean == "/")
      return Fail(Errorf(Code::kInvalidArgument,
                         "invalid SITE_ROOTS entry {}: the file system root", Quote(entry)));
    roots.push_back(std::move(clean));
  }
  return roots;
}

bool IsStrictlyBelow(std::string_view base, std::string_view path) {
  // Being longer and starting with base is not enough: the next character must be a slash. Base
  // "/srv/www" accepts "/srv/www/a" but not "/srv/www2", whose character at index 8 is "2".
  if (base.empty() || path.size() <= base.size() || !path.starts_with(base)) return false;
  // "/" already ends in the separator, so no further slash can be expected after it.
  return base == "/" || path[base.size()] == '/';
}

bool IsAtOrBelow(std::string_view base, std::string_view path) {
  return path == base || IsStrictlyBelow(base, path);
}

Status CheckSitePath(std::string_view what, std::string_view path, std::string_view home,
                     const std::vector<std::string>& roots) {
  // The check compares cleaned text only and does not resolve symbolic links.
  std::string clean = CleanPath(path);
  bool ok = !path.empty() && path.front() == '/';
  if (ok) {
    ok = !home.empty() && IsStrictlyBelow(CleanPath(home), clean);
    // One match is enough, in the home or in a root. The home and the roots themselves are
    // refused, because the path must lie strictly below them.
    for (const std::string& root : roots) ok = ok || IsStrictlyBelow(root, clean);
  }
  if (!ok)
    return Fail(Errorf(Code::kInvalidArgument,
                       "{} {} is outside the owner's home and the site roots", what, path));
  return Ok();
}

}  // namespace tarnhold::fs
