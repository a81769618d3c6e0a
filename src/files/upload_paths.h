// Path safety for the file tasks: reading payload values, name checks, and
// opening the document root, target directories and spool entries. The
// messages of these functions travel verbatim into the panel's Redis task
// records, so they are part of the interface with the panel.
//
// Nothing here decides containment on path strings. The document root is
// reached through the file-system layer (base/fs.h): down to the first
// directory the account can write, links are followed only through
// root-owned components; from there everything is opened beneath that
// anchor, and a target directory beneath the document root's own
// descriptor, so a link that leads out ("public_html -> /etc", a parent
// swapped for a link to another tenant's site) is refused by the kernel and
// never followed. Everything written afterwards goes through the descriptors
// opened here (files/place.h).
//
// Thread safety: reentrant apart from the file-system reads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace tarnhold::files {

// Backslashes become slashes, then "/" + text, cleaned: a rooted path that
// cannot climb above "/".
std::string cleanRelativePath(std::string_view text);

// "invalid file name" unless name is a single plain path element: not
// empty, not "." or "..", no slash or backslash and no control character
// (0x00-0x1F, 0x7F). A name too long for the file system passes here and
// fails where the file system is asked ("File name too long").
Status validateBaseName(std::string_view name);

// Outside text as a message or a log line may carry it: at most 1 KiB (cut
// at a character boundary) followed by "… (N bytes)" when cut.
std::string ShortText(std::string_view s);
// The same, escaped for a log line (EscapeField).
std::string LogField(std::string_view s);

// A site's document root, open. `account_tree` says that the anchor it was
// reached from is the account's own tree: what the agent creates there it
// creates with the account's file-system credentials.
struct SiteDocroot {
  UniqueFd anchor;
  std::string rest;  // the document root beneath the anchor; "" for the anchor itself
  UniqueFd fd;       // the document root, O_RDONLY|O_DIRECTORY
  std::string path;  // the site's docroot, cleaned (for messages)
  bool account_tree = false;
};

// Opens the site's document root. Callers run the site-path check first
// (fs::CheckSitePath: the docroot must lie strictly below the owner's home
// or a site root), so nothing is opened for a docroot outside them. Errors
// come back unwrapped for the caller to name the step: a way out of the
// anchor reads "open <docroot>: path escapes allowed root"; a docroot that
// is not a directory fails with kFailedPrecondition "<docroot>: not a
// directory".
Result<SiteDocroot> openDocroot(std::string_view docroot);

// A directory of the site, open, and where it is.
struct TargetDir {
  UniqueFd fd;
  // The directory as the kernel names its descriptor (links resolved), for
  // messages and the placed file's full path.
  std::string path;
  // Reached from the anchor without passing any link: only such a
  // directory is ever re-owned.
  bool linkless = false;
  uid_t uid = 0;  // its owner when opened
};

// The existing directory rel_dir below the document root, opened beneath
// the document root's descriptor: a link inside it that stays inside is
// followed, one that leads out fails with "open <path>: path escapes
// allowed root". A missing directory gives "resolve target path: %w", a
// file "target path is not a directory". It is never created.
Result<TargetDir> safeExistingDir(const SiteDocroot& root, std::string_view rel_dir);

// The spool entry of an upload, opened without following a link.
struct SpoolFile {
  UniqueFd dir;      // the spool directory
  std::string name;  // the upload id
  std::string path;  // spool directory + "/" + name
  UniqueFd fd;       // regular files only
  fs::EntryKind kind = fs::EntryKind::kOther;
  struct stat st {};
};

// The spool entry named by upload_id; the payload path must clean to the
// spool directory joined with the upload id.
Result<SpoolFile> safeTempUploadPath(std::string_view tmp_path, std::string_view upload_id);

// Whether tmp_path names the spool entry of upload_id (the tests that make
// the entry safe to remove).
bool isOwnSpoolEntry(std::string_view tmp_path, std::string_view upload_id);

// The spool entry must be a regular file (a link counts as none) of the
// announced size (0: any).
Status validateUploadSize(const SpoolFile& file, int64_t size);

// Nothing when `name` is free in the directory; otherwise "destination is a
// directory", "destination symlink overwrite is not allowed" or
// "destination already exists".
Status validateFinalUploadPath(const TargetDir& dir, const std::string& name);

// The name shortened (at a UTF-8 character boundary) to at most max_bytes,
// so that a temporary name built from it stays a legal file name.
std::string shortenName(std::string_view name, size_t max_bytes);

// "a/b" for a and b, either of which may be empty.
std::string JoinRelative(std::string_view a, std::string_view b);

}  // namespace tarnhold::files
