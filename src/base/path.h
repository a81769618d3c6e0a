// Lexical path handling for paths the agent builds from outside input
// (domains, user names, upload and archive entry names): cleaning, the
// directory part, the single-element check and the one join that refuses
// every way out of its root. All of it is lexical: symbolic links are not
// resolved, so callers that write below directories other users control
// still open with O_NOFOLLOW or the like.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnhold {

// Lexical clean of a slash-separated path: repeated slashes, "." elements
// and ".." elements that can be resolved are removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// The directory part of a path: everything before the last slash, cleaned.
std::string DirName(std::string_view path);

// The last element of a path ("/a/b.conf" -> "b.conf", "/" -> "/").
std::string BaseName(std::string_view path);

// Lexical join that cleans the result: single separators, "." and ".."
// resolved, no trailing separator. For names from outside use JoinUnder.
std::string JoinPath(std::string_view a, std::string_view b);

// Refuses a name that is not a single path element: empty, "." or "..",
// containing "/" or a NUL byte. Callers run it before a name becomes a file
// or directory name, so a crafted one can never leave its directory. The
// error reads "invalid <what> "<name>": not a single path element".
Status CheckPathElement(std::string_view element, std::string_view what = "domain");

// root/element, cleaned, for an element that must stay strictly below root:
// one or more relative path elements ("site1/public_html"). Refused with
// kInvalidArgument: an empty or absolute element, any ".." element (even one
// that would resolve inside root), a NUL byte, an element that cleans to
// root itself, and a root that is not absolute.
Result<std::string> JoinUnder(std::string_view root, std::string_view element);

}  // namespace tarnhold
