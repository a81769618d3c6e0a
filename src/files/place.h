// Placing files into directories that site owners control, through
// descriptors. A target directory is opened once, refusing symbolic links
// in every component, and everything after that (temporary files, the
// publishing rename, ownership and modes) happens relative to that
// descriptor or on the placed file's own descriptor. A link or directory
// swapped in after the path checks is thus never followed, and root never
// changes the owner of anything but the file it placed and that directory.
//
// Publishing never replaces: renameat2(RENAME_NOREPLACE), or link + unlink
// where the file system lacks it, so of two tasks aiming at one name the
// second fails with "destination already exists" and leaves nothing.
//
// Thread safety: reentrant; the temporary names carry random UUIDs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tarnhold::files {

inline constexpr mode_t kPlacedFileMode = 0640;
inline constexpr mode_t kTempFileMode = 0600;

// An open directory and the resolved path it was opened by (for messages
// and the placed file's full path).
struct TargetDir {
  UniqueFd fd;
  std::string path;
};

// Opens the absolute, resolved directory path refusing a symbolic link in
// any component (openat2 RESOLVE_NO_SYMLINKS, else O_NOFOLLOW per
// component). A link found here was swapped in after resolution.
Result<TargetDir> openTargetDir(const std::string& path);

// "." + name (shortened when needed) + suffix + random UUID: at most 255
// bytes for any legal name.
std::string tempName(std::string_view name, std::string_view suffix);

// Moves the spool file source into dir as name without replacing anything:
// the file is flushed and renamed; across file systems it is copied through
// a temporary file (copyFileSynced) and the source is then removed on a
// best-effort basis (the caller's spool clean-up reports a failure). The
// directory is flushed afterwards. Returns a descriptor of the placed file.
Result<UniqueFd> moveFileAtomicOrCopy(const std::string& source, const TargetDir& dir,
                                      const std::string& name);

// Copies src into dir/name through "." + name + ".uploading-" + UUID
// (created exclusively, 0600), flushed before it is published without
// replacing. On failure only the temporary file is removed. Returns the
// published file's descriptor.
Result<UniqueFd> copyFileSynced(int src_fd, const TargetDir& dir, const std::string& name);

// Publishes dir/tmp as dir/name without replacing: "destination already
// exists" when the name is taken.
Status publishNoReplace(const TargetDir& dir, const std::string& tmp, const std::string& name);

// fsync of the directory that holds path.
Status syncParentDir(const std::string& path);
// fsync of an open directory.
Status syncDir(const TargetDir& dir);

struct UserIDs {
  uid_t uid;
  gid_t gid;
};

// "lookup linux user %q: %w" when the name is unknown or the look-up fails.
Result<UserIDs> lookupUserIDs(const std::string& user);

// Gives the placed file (by its descriptor) to the user with mode 0640 and
// re-owns the target directory, keeping the directory's mode (a document
// root stays readable to the web server).
Status applyUploadPermissions(const TargetDir& dir, int file_fd, const std::string& file_path,
                              const UserIDs& ids);

}  // namespace tarnhold::files
