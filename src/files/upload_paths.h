// Path safety for the file tasks: reading payload values, cleaning and
// containment tests, name checks, and the resolution of the document root,
// target directories and spool entries. The messages of these functions
// travel verbatim into the panel's Redis task records, so they are part of
// the interface with the panel.
//
// Resolution follows links (realpath) and then tests containment on the
// resolved forms. Everything written afterwards goes through descriptors
// (files/place.h), so a link swapped in after the checks is never followed.
//
// Thread safety: pure functions apart from the file-system reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tarnhold::files {

// The text of a JSON string, or "" for any other kind (or a missing value).
std::string stringValue(const nlohmann::json* value);
// An integer payload value: integers unchanged, other numbers truncated
// toward zero, every other kind 0. nullopt for a number outside the int64
// range (or not finite), which cannot be converted.
std::optional<int64_t> int64Value(const nlohmann::json* value);

// Backslashes become slashes, then "/" + text, cleaned: a rooted path that
// cannot climb above "/".
std::string cleanRelativePath(std::string_view text);

// The lexical path from base to target (both cleaned first); fails when one
// is rooted and the other is not.
Result<std::string> relativePath(std::string_view base, std::string_view target);

// "path escapes allowed root" when path lies outside root (lexically).
Status ensureInside(std::string_view root, std::string_view path);

// "invalid file name" unless name is a single plain path element: not
// empty, not "." or "..", no slash or backslash, no control character
// (0x00-0x1F, 0x7F) and at most 255 bytes.
Status validateBaseName(std::string_view name);

// realpath(3) of path; a NUL inside it gives EINVAL's message.
Result<std::string> resolvePath(std::string_view path);

struct ResolvedDir {
  std::string target;   // the resolved target directory
  std::string docroot;  // the resolved document root
};

// The existing directory rel_dir below the document root, both resolved;
// containment is tested on the resolved forms.
Result<ResolvedDir> safeExistingDir(std::string_view docroot, std::string_view rel_dir);

// The resolved spool file of an upload; the payload path must clean to the
// spool directory joined with the upload id.
Result<std::string> safeTempUploadPath(std::string_view tmp_path, std::string_view upload_id);

// Whether tmp_path names the spool entry of upload_id (the tests that make
// the entry safe to remove).
bool isOwnSpoolEntry(std::string_view tmp_path, std::string_view upload_id);

// The spool entry must be a regular file of the announced size (0: any).
Status validateUploadSize(const std::string& path, int64_t size);

// Nothing when dest (inside root) does not exist yet; otherwise "destination
// is a directory", "destination symlink overwrite is not allowed" or
// "destination already exists".
Status validateFinalUploadPath(std::string_view root, std::string_view dest);

// The name shortened (at a UTF-8 character boundary) to at most max_bytes,
// so that a temporary name built from it stays a legal file name.
std::string shortenName(std::string_view name, size_t max_bytes);

}  // namespace tarnhold::files
