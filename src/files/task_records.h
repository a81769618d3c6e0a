// Records of the temporaries the file tasks create in sites' directories
// (".<name>.uploading-<uuid>", ".<name>.creating-<uuid>"). A record is
// written and flushed before its temporary is created, and again with the
// temporary's inode once it exists; it is dropped when the task's outcome
// is recorded. A temporary left behind by a killed run is thus found through
// the agent's own records, never by matching names in an account's tree,
// and a file published just before the kill is told from another file of
// the same name by its inode.
//
// Records live in the agent's own directory (kFileTaskRecordDir, beside the
// upload spool), one JSON file per temporary, named by a UUID.
//
// Thread safety: reentrant; each record is written by the one task that
// owns it (atomic replace), and read by start-up before any task runs or by
// a task for its own id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "files/upload_paths.h"
#include "redis/client.h"

namespace tarnhold::files {

// The agent's records of the temporaries its file tasks create in sites'
// directories (beside the upload spool).
inline constexpr const char* kFileTaskRecordDir = "/var/lib/tarnhold/tmp/file-tasks";

inline constexpr std::string_view kUploadKind = "upload";
inline constexpr std::string_view kArchiveKind = "archive";

struct TempRecord {
  std::string id{};  // the record's own name (a UUID), also the temporary's suffix
  std::string kind{};
  std::string task_id{};
  std::string upload_id{};  // uploads: the spool entry
  std::string docroot{};    // the site's document root as its row names it
  std::string rel{};        // the target directory beneath it ("" for the root)
  std::string temp{};       // the temporary's name in that directory
  std::string name{};       // the name it is published under
  uint64_t dev = 0;         // the temporary once created (0: not yet)
  uint64_t ino = 0;
};

// Writes (or replaces) the record, flushed.
Status SaveRecord(const TempRecord& record);
// Removes the record; a failure is logged.
void DropRecord(const TempRecord& record);
// Every record, in name order. Unreadable ones are logged and skipped.
Result<std::vector<TempRecord>> LoadRecords();
// The records of one task.
Result<std::vector<TempRecord>> FindRecords(std::string_view kind, std::string_view task_id);

// Notes one temporary of a task: Intend before creating it, Created once it
// exists. Without a journal (nullptr where one is taken) nothing is noted.
class TempJournal {
 public:
  explicit TempJournal(TempRecord base) : record_(std::move(base)) {}
  // Saves the record for `temp` (whose name carries record id `id`).
  Status Intend(const std::string& id, const std::string& temp);
  // Saves the created temporary's inode (fd open on it).
  Status Created(int fd);
  // Where the temporary goes: the site's document root as its row names
  // it, the target directory beneath it and the final name.
  void SetPlace(std::string docroot, std::string rel, std::string name) {
    record_.docroot = std::move(docroot);
    record_.rel = std::move(rel);
    record_.name = std::move(name);
  }
  // Drops the record, if one was saved.
  void Done();
  const TempRecord& record() const { return record_; }

 private:
  TempRecord record_;
  bool saved_ = false;
};

// --- shared by the upload and archive tasks ---------------------------------

// A file as the kernel tells it apart: device and inode.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// What earlier, killed runs of one task left: their records, whether a
// temporary was still there (removed now: the run was interrupted), and the
// inodes their temporaries had (a file published under the final name with
// one of them is this task's own).
struct Leftovers {
  std::vector<TempRecord> records;
  bool interrupted = false;
  std::vector<FileID> published;
};
// The leftovers of kind/task_id; an empty task id has none. Failures to
// read or clean are logged under `tag`.
Leftovers ClearLeftovers(std::string_view kind, const std::string& task_id, const char* tag);
void DropRecords(const std::vector<TempRecord>& records);

// Removes the temporary a record names if it is still there (a regular
// file; the very one created, once the record knows its inode). True when
// one was removed.
Result<bool> RemoveRecordedTemp(const TempRecord& record);

// The regular file dir/name, open, when it is one of `ids`.
std::optional<UniqueFd> PlacedBefore(const TargetDir& dir, const std::string& name,
                                     const std::vector<FileID>& ids);

// An error from PostgreSQL or Redis that says the service could not be
// reached becomes RetryLater; any other stays as it is.
Error Transient(const Error& err);

// One status record: HSET of all fields, then the ":logs" entry and both
// keys' 24-hour expiry, under OutcomeContext. A failed HSET is logged under
// `tag`, naming the key, and returned.
Status WriteStatusRecord(redis::RedisClient& redis, const std::string& key,
                         const std::string& status,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const char* tag);
// "completed" or "failed" when the record at key holds a final outcome,
// "" otherwise; RetryLater when Redis cannot be reached.
Result<std::string> ReadFinalStatus(redis::RedisClient& redis, const std::string& key);

// The messages of tasks a kill interrupted.
inline constexpr const char* kUploadInterrupted =
    "upload interrupted: the agent stopped while copying the file; upload it again";
inline constexpr const char* kArchiveInterrupted =
    "archive interrupted: the agent stopped while writing it; request it again";

}  // namespace tarnhold::files
