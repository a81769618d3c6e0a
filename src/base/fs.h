// The one file-system layer for every handler. The agent is root and site
// owners control the trees it works in, so everything below an account's
// directory is opened beneath an anchor descriptor: a link that stays inside
// is followed (deploy layouts such as `current -> releases/42`), a link that
// leads out (an absolute target, or ".." above the anchor) is refused, never
// followed and never created through. The kernel enforces it (openat2 with
// RESOLVE_BENEATH); where the kernel lacks openat2, a per-component walk
// with O_NOFOLLOW refuses every link instead.
//
// A path is split in two stretches (Anchor): down to the first directory
// that is not root-owned or is group/other-writable, links are followed only
// inside root-owned, not group/other-writable directories (an operator's
// /var/www -> /data/www keeps working); that first untrusted directory is
// the anchor for the rest.
//
// Everything else works on descriptors: mkdir-all beneath an anchor, atomic
// replace (temporary file beside the target with its final mode, fsync,
// rename, directory fsync), rename without replace, tree walk, copy, remove
// and chown through descriptors with a bounded number of open descriptors
// whatever the depth, and a guard that switches the calling thread's
// file-system credentials to an account's, so what the agent creates in an
// account's tree is created as that account.
//
// Error texts name the path the caller gave (`display`), never a descriptor.
// A way out of an anchor fails with Code::kPermissionDenied and
// "<op> <path>: path escapes allowed root"; a link where none is allowed
// with kPermissionDenied and "<op> <path>: symbolic link not allowed".
//
// Thread safety: every function is reentrant. ScopedFsCreds changes the
// credentials of the calling thread only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tarnhold::fs {

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Which links a path beneath an anchor may pass through.
enum class Links {
  kBeneath,  // followed while they stay beneath the anchor
  kNone,     // none in any component, the last included
};

// ---------------------------------------------------------------------------
// Opening

// Opens `rel` (relative; "" or "." is the anchor itself) beneath the
// directory anchor_fd. `flags` are open(2) flags; O_CLOEXEC and O_NOCTTY
// are always added. Errors read "open <display>: ..." (`display` defaults to
// rel).
Result<UniqueFd> OpenBeneath(int anchor_fd, std::string_view rel, int flags, mode_t mode = 0,
                             Links links = Links::kBeneath, std::string_view display = {});
// A directory beneath the anchor, opened O_RDONLY|O_DIRECTORY.
Result<UniqueFd> OpenDirBeneath(int anchor_fd, std::string_view rel, Links links = Links::kBeneath,
                                std::string_view display = {});

// The directory that holds `rel`, opened beneath the anchor, and rel's last
// element; callers act on the element with *at calls that never follow it
// (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW, unlinkat, renameat2).
struct ParentEntry {
  UniqueFd dir;
  std::string name;
};
Result<ParentEntry> OpenParentBeneath(int anchor_fd, std::string_view rel,
                                      Links links = Links::kBeneath, std::string_view display = {});

// Opens an absolute path with no link in any component: for the agent's own
// trees (trash, spool, backups) whose paths are fixed.
Result<UniqueFd> OpenNoLinks(const std::string& path, int flags, mode_t mode = 0);

// The two stretches of an absolute path (see the top of this file).
struct Anchored {
  UniqueFd anchor;            // O_RDONLY|O_DIRECTORY
  std::string anchor_path;    // the anchor as reached (links of the trusted stretch resolved)
  std::string rest;           // beneath the anchor; "" when the anchor is the path itself
  bool account_tree = false;  // the anchor is not root-owned or is group/other-writable
};
// Walks `path` from "/". The anchor is the first untrusted directory, or,
// when every existing component is trusted, the deepest existing directory
// (rest then names what does not exist yet). A component that exists but is
// not a directory (other than the last) fails with kFailedPrecondition.
Result<Anchored> Anchor(const std::string& path);

// Anchor + OpenDirBeneath: an existing directory that no link leads out of.
Result<UniqueFd> OpenSiteDir(const std::string& path);

// ---------------------------------------------------------------------------
// Creating and replacing

// mkdir -p of rel beneath the anchor. Directories it creates get exactly
// `mode` (fchmod after mkdir, so the umask never changes it); existing ones
// are left as they are. Returns the last directory, opened. Errors read
// "mkdir <display>: ...".
Result<UniqueFd> MkdirAllBeneath(int anchor_fd, std::string_view rel, mode_t mode,
                                 Links links = Links::kBeneath, std::string_view display = {});

// mkdir -p of an absolute path in the agent's own trees (links followed as
// the operator laid them out); the same mode rule.
Status MkdirAll(const std::string& path, mode_t mode);

// Replaces dir_fd/name with data: a temporary file beside it, created
// exclusively with `mode` (and `owner` when given), written, fsynced,
// renamed over the name, then the directory fsynced. A failure removes the
// temporary file and leaves the old file whole.
Status WriteFileAtomicAt(int dir_fd, std::string_view name, std::string_view data, mode_t mode,
                         const std::optional<Owner>& owner = std::nullopt,
                         std::string_view display = {});
// The same for an absolute path in the agent's own trees.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Makes dir_fd/name a symbolic link to `target` in one step: a link made
// beside it under a temporary name is renamed over whatever non-directory
// the name held. Nothing is ever opened through the name.
Status SymlinkAtomicAt(int dir_fd, std::string_view name, std::string_view target,
                       std::string_view display = {});

// renameat2(RENAME_NOREPLACE), or link + unlink for a non-directory where
// the file system lacks it. A taken name fails with kAlreadyExists and
// "rename <display>: destination already exists".
Status RenameNoReplace(int from_dir, std::string_view from, int to_dir, std::string_view to,
                       std::string_view display = {});
// The same, but source and target on different file systems is no error:
// false comes back and nothing has changed (the caller copies instead).
Result<bool> TryRenameNoReplace(int from_dir, std::string_view from, int to_dir,
                                std::string_view to, std::string_view display = {});

// Swaps dir_fd/a and dir_fd/b in one step (renameat2 RENAME_EXCHANGE):
// readers see one or the other, never neither. false when the file system
// cannot exchange (nothing has changed); a missing name fails with
// kNotFound.
Result<bool> ExchangeAt(int dir_fd, std::string_view a, std::string_view b,
                        std::string_view display = {});

// fstat of what rel names beneath the anchor, opened O_PATH (nothing is
// read, no FIFO or device is touched); with Links::kNone a final link is
// described, not followed.
Result<struct stat> StatBeneath(int anchor_fd, std::string_view rel, Links links = Links::kBeneath,
                                std::string_view display = {});

// lstat / stat of a path: nullopt when it does not exist (ENOENT, ENOTDIR),
// an error for any other failure.
Result<std::optional<struct stat>> Lstat(const std::string& path);
Result<std::optional<struct stat>> Stat(const std::string& path);

// fsync of a directory: "sync <display>: ...".
Status SyncDir(int dir_fd, std::string_view display);

// ---------------------------------------------------------------------------
// Walking

enum class EntryKind {
  kDirectory,
  kRegular,
  kSymlink,
  kOther,  // FIFO, socket, character or block device
};

struct WalkEntry {
  // Relative to the walk's root, elements joined by "/".
  std::string path;
  // The last element, and the directory that holds it (valid during the
  // visit), for *at calls on the entry itself.
  std::string name;
  int parent_fd = -1;
  EntryKind kind = EntryKind::kOther;
  // Directories and regular files: fstat of the opened descriptor. Links
  // and special files: lstat of the name (they are never opened).
  struct stat st {};
  // Directories and regular files: open read-only (O_NOFOLLOW, O_NONBLOCK),
  // valid during the visit; -1 otherwise.
  int fd = -1;
  // A visitor clears it to keep the walk out of a directory.
  bool descend = true;
};
using WalkVisitor = std::function<Status(WalkEntry&)>;

// Walks everything below the directory root_fd (the root itself is not
// visited): each directory's children in ascending byte order, a directory
// before its contents; `leave` (optional) is called for each directory the
// walk went into, after its contents, with its descriptor and its parent's
// (parent_fd, checked to be the one walked through) open. Links and special
// files are reported, never opened or followed; an entry that vanishes
// between listing and opening is skipped. At most kMaxWalkDescriptors
// directories are held open at any depth: deeper ones are closed and
// reached again through "..", checked against the device and inode seen on
// the way down ("<path>: directory moved during walk"). Errors of the walk
// read "<op> <path>: <system message>"; a visitor's error stops the walk
// and is returned unchanged.
inline constexpr int kMaxWalkDescriptors = 32;
Status WalkTree(int root_fd, const WalkVisitor& visit, const WalkVisitor& leave = nullptr);

// Opens dir_fd/name refusing a final link and never blocking on a FIFO; the
// kind and stat describe what was opened (links and special files come back
// without a descriptor, as in the walk).
struct OpenedEntry {
  UniqueFd fd;
  EntryKind kind = EntryKind::kOther;
  struct stat st {};
};
Result<OpenedEntry> OpenEntryNoFollow(int dir_fd, std::string_view name,
                                      std::string_view display = {});

// Removes dir_fd/name and everything below it, never following a link (a
// link is removed as a link). A missing entry is success.
Status RemoveTree(int dir_fd, std::string_view name, std::string_view display = {});
// The same for an absolute path in the agent's own trees; "/" and "." are
// refused.
Status RemoveAll(const std::string& path);

// What CopyTree took care of: device and inode of every source entry, with
// its change time (ctime) as it was read.
struct CopyManifest {
  std::map<std::pair<dev_t, ino_t>, std::pair<time_t, long>> entries;
  uint64_t bytes = 0;
  // When the copy started: whatever changed later carries a later ctime.
  struct timespec started {};
};
// Copies src_dir/src_name to dst_dir/dst_name (which must not exist):
// directories, regular files, links as links, FIFOs recreated; sockets and
// devices cannot be copied: they are reported to `skipped` when given and
// count as taken care of. Modes are copied, ownership is not (the copy
// belongs to the caller). A failed copy removes what it created.
Result<CopyManifest> CopyTree(int src_dir, std::string_view src_name, int dst_dir,
                              std::string_view dst_name, std::string_view display = {},
                              const std::function<void(const WalkEntry&)>& skipped = nullptr);
// Removes from src_dir/name only what `copied` holds, unchanged: an entry
// created after the copy (even one that got a freed inode back) or changed
// since it was read stays, and so do the directories that hold one.
// Returns the number of entries left behind.
Result<uint64_t> RemoveCopied(int src_dir, std::string_view name, const CopyManifest& copied,
                              std::string_view display = {});

// ---------------------------------------------------------------------------
// Ownership, modes, credentials

Status Chown(int fd, Owner owner, std::string_view display);
Status Chmod(int fd, mode_t mode, std::string_view display);
// Gives the directory dir_fd and everything below it to `owner` (links
// themselves re-owned, never followed). Bounded like WalkTree.
Status ChownTree(int dir_fd, Owner owner, std::string_view display);

// Switches the calling thread's file-system uid and gid to `owner` until it
// goes out of scope; files and directories created meanwhile belong to the
// owner and every access is checked as the owner's. Nothing happens for
// root (uid 0). Not to be nested.
class ScopedFsCreds {
 public:
  explicit ScopedFsCreds(Owner owner);
  ~ScopedFsCreds();
  ScopedFsCreds(const ScopedFsCreds&) = delete;
  ScopedFsCreds& operator=(const ScopedFsCreds&) = delete;

 private:
  bool active_ = false;
};

// The UIDs of ordinary (login) accounts: UID_MIN and UID_MAX of
// login.defs, 1000 and 60000 where it names none.
struct UidRange {
  long long min = 1000;
  long long max = 60000;
};
UidRange ParseLoginDefs(std::string_view text);
// This host's range, read from /etc/login.defs at each call.
UidRange OrdinaryUidRange();

// "lookup linux user %q: ..." for an unknown name or a failed look-up.
struct Account {
  Owner ids;
  // The home directory of an ordinary account (a UID in OrdinaryUidRange,
  // an absolute home other than "/"); empty for root and the system's own
  // accounts, so their homes never count as a place for sites.
  std::string home;
};
Result<Account> LookupAccount(const std::string& user);

// ---------------------------------------------------------------------------
// Where a site may live

// SITE_ROOTS when the operator sets none.
inline constexpr std::string_view kDefaultSiteRoots = "/srv/www:/var/www";
// A colon-separated list of absolute directories, each cleaned; empty
// entries are skipped. "/" or a relative entry fails with kInvalidArgument
// ("invalid SITE_ROOTS entry \"x\": ...").
Result<std::vector<std::string>> ParseSiteRoots(std::string_view text);
// Lexical tests on cleaned absolute paths ("/a/b" is below "/a", "/ab" is not).
bool IsStrictlyBelow(std::string_view base, std::string_view path);
bool IsAtOrBelow(std::string_view base, std::string_view path);
// A site's docroot or log_dir (`what`) must be absolute and lie strictly
// below the owner's home (when `home` is not empty) or strictly below one of
// `roots`; otherwise kInvalidArgument with
// "<what> <path> is outside the owner's home and the site roots".
Status CheckSitePath(std::string_view what, std::string_view path, std::string_view home,
                     const std::vector<std::string>& roots);

}  // namespace tarnhold::fs
