// The trash: where site removal puts vhost files and site trees instead of
// deleting them. Entry names, and the one move that gets an entry there.
//
// Every file operation goes through the file-system layer (base/fs.h): the
// source is reached beneath its anchor, so no link leads the move out of the
// tree it names, and nothing below the source is ever followed. A move is a
// rename when source and trash share a file system; otherwise a copy of the
// tree (directories, regular files, links as links, FIFOs recreated; sockets
// and devices skipped with a log line), synced once, after which only what
// was copied, and has not changed since, is removed from the source: what
// appeared or changed meanwhile stays and is reported. Each move stamps the
// entry's modification time, so retention counts from the move.
//
// Thread safety: reentrant. Concurrent moves of one source race at the file
// system level; the site lock keeps the agent's own runs apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"

namespace tarnhold::sites {

// "20261215-154700": the local time, for trash entry names.
std::string TrashTimestamp(std::chrono::system_clock::time_point t);

// `path` when nothing is there; otherwise the path with "-<unix nanoseconds>"
// before the extension of its last element (one attempt only).
std::string uniqueTrashPath(const std::string& path);

// A directory of the agent's own trees (the trash, its scopes), opened with
// no link below its anchor; links of the operator's root-owned directories
// on the way are followed. A missing directory fails with kNotFound.
Result<UniqueFd> OpenTrustedDir(const std::string& dir);

// The directory root/scope of the trash, created (0750, with parents) when
// missing, opened.
Result<UniqueFd> OpenTrashScope(const std::string& root, std::string_view scope);

// An existing entry named by an absolute path: the directory that holds it,
// opened beneath the path's anchor (so no link on the way leads out of the
// tree the anchor starts), and the entry's last element. nullopt when the
// entry or a directory on the way does not exist; a way out of the anchor
// fails with kPermissionDenied naming the path.
Result<std::optional<fs::ParentEntry>> ReachEntry(const std::string& path);

struct MoveResult {
  // The source did not exist when the move started: nothing was done.
  bool absent = false;
  // Entries created in the source while it was copied: they stay where they
  // are (with the directories that hold them) and still need a move.
  uint64_t left_behind = 0;
};

// Moves src_dir/name to dst_dir/dst_name (which must not exist) and stamps
// it. Only a missing source gives `absent`: an error from inside a copy (a
// full disk, a directory moved away during the walk) is an error, never
// "absent", and a failed copy leaves the source whole and nothing at the
// destination. A file that vanishes during the copy is simply not copied.
// `display` names the source in errors and log lines.
Result<MoveResult> MoveEntry(int src_dir, std::string_view name, int dst_dir,
                             std::string_view dst_name, std::string_view display);

}  // namespace tarnhold::sites
