// Placing files into directories of a site, through descriptors. The target
// directory was opened once beneath the document root (files/upload_paths.h);
// everything after that (temporary files, the publishing link or rename,
// ownership and modes) happens relative to that descriptor or on the placed
// file's own descriptor. A link or directory swapped in after the checks is
// thus never followed, and root never changes the owner of anything but the
// file it placed and a directory it reached without a link.
//
// Where the document root lies in the account's own tree, or the target
// directory is not root's, the file is put in place with the account's
// file-system credentials (fs::ScopedFsCreds, see creatorFor): the
// spool file is handed to the account first, then linked (same file system)
// or copied (across file systems) into the directory as the account, so even
// a missed check could only reach what the account itself could.
//
// Publishing never replaces: a hard link, or a rename without replace, so of
// two tasks aiming at one name the second fails with "destination already
// exists" and leaves nothing.
//
// Thread safety: reentrant; the temporary names carry random UUIDs, and
// credentials change on the calling thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "files/task_records.h"
#include "files/upload_paths.h"

namespace tarnhold::files {

inline constexpr mode_t kPlacedFileMode = 0640;
inline constexpr mode_t kTempFileMode = 0600;

// "." + name (shortened when needed) + suffix + id (a UUID, random when
// empty): at most 255 bytes for any legal name.
std::string tempName(std::string_view name, std::string_view suffix, std::string_view id = {});

// Whose file-system credentials create files in dir: the account's where
// the document root lies in the account's tree or dir is not root's (so a
// directory of another account stays as closed to the task as it is to the
// account); root's only for a root-owned directory in a root-owned tree.
std::optional<fs::Owner> creatorFor(const SiteDocroot& docroot, const TargetDir& dir,
                                    const fs::Owner& account);

// Puts the spool file into dir as name without replacing anything. The bytes
// are flushed before the name can appear. With `account`, the spool file is
// given to the account and placed with its credentials; without, as root.
// On one file system the file is linked; across file systems it is copied
// through a temporary file (copyFileSynced, noted in `journal` when given).
// Either way the spool entry stays: the caller removes it once the upload's
// outcome is recorded, so a replay still finds it. The directory is flushed
// afterwards. Returns a descriptor of the placed file.
Result<UniqueFd> moveFileAtomicOrCopy(const SpoolFile& src, const TargetDir& dir,
                                      const std::string& name,
                                      const std::optional<fs::Owner>& account,
                                      TempJournal* journal = nullptr);

// Copies src into dir/name through "." + name + ".uploading-" + UUID
// (created exclusively, 0600, by the calling thread's credentials), flushed
// before it is published without replacing. The journal, when given, notes
// the temporary before it is created and once it exists. On failure only
// the temporary file is removed. Returns the published file's descriptor.
Result<UniqueFd> copyFileSynced(int src_fd, const TargetDir& dir, const std::string& name,
                                TempJournal* journal = nullptr);

// Publishes dir/tmp as dir/name without replacing: "destination already
// exists" (kAlreadyExists) when the name is taken.
Status publishNoReplace(const TargetDir& dir, const std::string& tmp, const std::string& name);

// Gives the placed file (by its descriptor) to the owner with mode 0640,
// and re-owns the target directory only when it was reached without a link
// and belongs to root or the owner already (a directory of another account
// is never taken over). The directory keeps its mode, so a document root
// stays readable to the web server. Runs as root.
Status applyUploadPermissions(const TargetDir& dir, int file_fd, const std::string& file_path,
                              const fs::Owner& owner);

}  // namespace tarnhold::files
