// A descriptor-based walk of a directory tree that site owners control while
// the agent reads it as root. Every entry is opened relative to its parent's
// descriptor with O_NOFOLLOW|O_NONBLOCK and described by fstat of what was
// actually opened, so a name swapped for a symbolic link or a FIFO between
// listing and opening can neither lead the walk out of the tree nor hang it.
//
// Order: each directory's children in ascending byte order of their names, a
// directory before its contents (a, a/x, a-b, a.txt). Symbolic links and
// special files (FIFOs, sockets, devices) are reported to the visitor but
// never opened for reading or followed; an entry that vanishes between
// listing and opening (ENOENT) is skipped.
//
// Thread safety: WalkTree is reentrant; a walk belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tarnhold::files {

enum class EntryKind {
  kDirectory,
  kRegular,
  kSymlink,
  kOther,  // FIFO, socket, character or block device
};

struct WalkEntry {
  // Path relative to the walk's root, elements joined by "/", no leading
  // "./" and no trailing slash.
  std::string path;
  EntryKind kind = EntryKind::kOther;
  // For directories and regular files: fstat of the opened descriptor. For
  // links and special files: lstat of the name (they are never opened).
  struct stat st {};
  // An open read-only descriptor for directories and regular files (valid
  // only during the visit; the walker closes it), -1 otherwise.
  int fd = -1;
};

// Called once per entry; an error stops the walk and is returned unchanged.
using WalkVisitor = std::function<Status(const WalkEntry&)>;

// Walks everything below the directory open at root_fd (the root itself is
// not visited). Errors other than a vanished entry read "<op> <path>: <system
// message>" with the path relative to the root.
Status WalkTree(int root_fd, const WalkVisitor& visit);

// Opens an existing directory for a walk, following links in `path` (the
// caller has resolved and checked it): "open <path>: ..." on failure, or
// "<path>: not a directory" with kFailedPrecondition.
Result<UniqueFd> OpenDirectory(const std::string& path);

// Opens `name` inside dir_fd refusing a final symbolic link and never
// blocking on a FIFO; kind and st describe what was opened (links and special
// files are reported without a descriptor, as the walk does).
struct OpenedEntry {
  UniqueFd fd;
  EntryKind kind = EntryKind::kOther;
  struct stat st {};
};
Result<OpenedEntry> OpenEntryNoFollow(int dir_fd, const std::string& name);

}  // namespace tarnhold::files
