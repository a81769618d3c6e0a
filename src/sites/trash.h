// The trash: where site removal puts vhost files and site trees instead of
// deleting them, and the file operations that get them there and, after the
// retention, out again.
//
// Moving: a rename when source and trash share a file system; otherwise a
// copy (directories, regular files, links as links, FIFOs recreated; sockets
// and devices skipped with a log line) synced once with syncfs, after which
// the source is removed. A failed copy is removed and the source kept. No
// link is ever followed while copying or removing: every step works through
// directory descriptors with O_NOFOLLOW. Each move stamps the entry's
// modification time, so retention counts from the move.
//
// Thread safety: reentrant. Concurrent moves of one source race at the file
// system level: the loser finds its source gone (kNotFound).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tarnhold::sites {

// "20261215-154700": the local time, for trash entry names.
std::string TrashTimestamp(std::chrono::system_clock::time_point t);

// `path` when nothing is there; otherwise the path with "-<unix nanoseconds>"
// before the extension of its last element (one attempt only).
std::string uniqueTrashPath(const std::string& path);

// Moves `source` to `target` (which must not exist). A missing source fails
// with Code::kNotFound. `log_tag` prefixes the lines about skipped special
// files ("[SiteDelete]").
Status movePath(const std::string& source, const std::string& target);

// Removes `name` below the directory `dir_fd` recursively, never following
// a link (a link is removed as a link). A missing entry is success.
// `display` names the entry in errors.
Status RemoveAllAt(int dir_fd, const std::string& name, const std::string& display);
// The same for a path: the entry named by its last element, below its
// parent directory.
Status RemoveAll(const std::string& path);

}  // namespace tarnhold::sites
