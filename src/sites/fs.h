// Small file-system helpers for the site flows: directories with exact
// modes, files replaced atomically (written beside the target, synced,
// renamed), and existence checks that tell "absent" from other failures.
// Modes are applied with chmod after creation, so the umask never changes
// them.
//
// Thread safety: reentrant; concurrent writers of one path each leave a
// whole file (the last rename wins).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"

namespace tarnhold::sites {

// Creates `path` and its missing parents with `mode`; existing directories
// are left as they are. Errors read "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

// Replaces `path` with `data` (mode `mode`) through a temporary file in the
// same directory, synced before the rename and the directory after it.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// lstat/stat of `path`: nullopt when it does not exist (ENOENT/ENOTDIR),
// an error for any other failure.
Result<std::optional<struct stat>> Lstat(const std::string& path);
Result<std::optional<struct stat>> Stat(const std::string& path);

// The lexical parent of a cleaned absolute or relative path ("/a/b" -> "/a",
// "/a" -> "/", "a" -> ".").
std::string Dir(std::string_view path);
// The last element ("/a/b.conf" -> "b.conf").
std::string Base(std::string_view path);
// Lexical join that cleans the result: single separators, "." and ".."
// resolved, no trailing separator.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tarnhold::sites
