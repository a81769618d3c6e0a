/*
 * Remembers on disk which temporary files a task has created, so that a later run can clean up or
 * recognise what an interrupted one left. TempJournal saves a record before the temporary exists,
 * saves it again with the file's device and inode, and drops it when done. On a repeat run
 * ClearLeftovers removes recorded temporaries still under their temporary names and returns the
 * known inodes, which PlacedBefore compares with a file at its final name. Separately, task
 * outcomes are written to and read from Redis hashes.
 */
#include "files/task_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"

namespace tarnhold::files {

namespace {

using nlohmann::json;

constexpr std::string_view kSuffix = ".json";
// One day, applied to both a status hash and its log list.
constexpr auto kStatusRecordTTL = std::chrono::seconds(86400);

// Records are the agent's own: written as root even from a task that is
// creating files with an account's file-system credentials at the moment.
class AsRoot {
 public:
  // Both calls return the previous id, which is kept for the destructor. They change the calling
  // thread alone, so tasks on other threads keep their own file-system identity.
  AsRoot() : uid_(::setfsuid(0)), gid_(::setfsgid(0)) {}
  ~AsRoot() {
    (void)::setfsgid(static_cast<gid_t>(gid_));
    (void)::setfsuid(static_cast<uid_t>(uid_));
  }
  AsRoot(const AsRoot&) = delete;
  AsRoot& operator=(const AsRoot&) = delete;

 private:
  int uid_, gid_;
};

// LoadRecords reverses this by cutting the suffix off the file name, so the id must be usable as a
// plain file name.
std::string RecordPath(const std::string& id) {
  return std::string(kFileTaskRecordDir) + "/" + id + std::string(kSuffix);
}

// The id is left out because the file name carries it; FromJSON gets it from the caller. The keys
// here and there have to match.
json ToJSON(const TempRecord& r) {
  return json{{"kind", r.kind},       {"task_id", r.task_id}, {"upload_id", r.upload_id},
              {"docroot", r.docroot}, {"rel", r.rel},         {"temp", r.temp},
              {"name", r.name},       {"dev", r.dev},         {"ino", r.ino}};
}

// Every field is required: at() throws on a missing key and get() on a wrong type, and both end up
// as kInvalidArgument naming the record.
Result<TempRecord> FromJSON(const std::string& id, std::string_view text) {
  try {
    json j = json::parse(text);
    TempRecord r;
    r.id = id;
    r.kind = j.at("kind").get<std::string>();
    r.task_id = j.at("task_id").get<std::string>();
    r.upload_id = j.at("upload_id").get<std::string>();
    r.docroot = j.at("docroot").get<std::string>();
    r.rel = j.at("rel").get<std::string>();
    r.temp = j.at("temp").get<std::string>();
    r.name = j.at("name").get<std::string>();
    r.dev = j.at("dev").get<uint64_t>();
    r.ino = j.at("ino").get<uint64_t>();
    return r;
  } catch (const json::exception& e) {
    return Fail(Errorf(Code::kInvalidArgument, "record {}: {}", id, e.what()));
  }
}

}  // namespace

// Saving again under the same id replaces the earlier record, which is how Created adds the inode
// to what Intend wrote. The atomic write keeps a crash from leaving half a record.
Status SaveRecord(const TempRecord& record) {
  AsRoot root;
  TRY(fs::MkdirAll(std::string(kFileTaskRecordDir), 0700));
  return fs::WriteFileAtomic(RecordPath(record.id), ToJSON(record).dump(), 0600);
}

void DropRecord(const TempRecord& record) {
  AsRoot root;
  std::string path = RecordPath(record.id);
  // A record that is already gone counts as dropped, so repeating the call is harmless. Other
  // failures are logged and not returned.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::Logf("[FileTasks] record cleanup error | path={} | error={}", path,
              Error::FromErrno("remove " + path, errno).Message());
}

Result<std::vector<TempRecord>> LoadRecords() {
  std::vector<TempRecord> out;
  auto dir = fs::OpenNoLinks(std::string(kFileTaskRecordDir), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    // No directory means no record was ever saved, which is an empty result and not an error.
    if (dir.error().Is(Code::kNotFound)) return out;
    return Fail(dir.error());
  }
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dir keeps
  // ownership of the original.
  DIR* d = ::fdopendir(::dup(dir->get()));
  if (d == nullptr)
    return Fail(Error::FromErrno("opendir " + std::string(kFileTaskRecordDir), errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The strict comparison passes over a file called just ".json", which would yield an empty id.
    if (n.size() > kSuffix.size() && n.ends_with(kSuffix)) names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string id = n.substr(0, n.size() - kSuffix.size());
    auto text = ReadFile(RecordPath(id));
    auto record = text ? FromJSON(id, *text) : Result<TempRecord>(Fail(text.error()));
    // One damaged record must not block recovery from the others, so it is logged and skipped, and
    // its file stays in place.
    if (!record) {
      log::Logf("[FileTasks] unreadable record | path={} | error={}", RecordPath(id),
                EscapeField(record.error().Message()));
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<TempRecord>> FindRecords(std::string_view kind, std::string_view task_id) {
  std::vector<TempRecord> all = TRY(LoadRecords());
  std::erase_if(all, [&](const TempRecord& r) { return r.kind != kind || r.task_id != task_id; });
  return all;
}

// Call this before creating the temporary: a crash between the two then leaves a record without a
// file, which cleanup tolerates, and not a file nobody knows of. Zero dev and ino mean that the
// inode is not known yet.
Status TempJournal::Intend(const std::string& id, const std::string& temp) {
  record_.id = id;
  record_.temp = temp;
  record_.dev = record_.ino = 0;
  TRY_CTX(SaveRecord(record_), "record temporary");
  saved_ = true;
  return Ok();
}

// Call this once the file is open and before it gets its final name. A rename keeps the inode, so
// the saved pair still identifies the file afterwards.
Status TempJournal::Created(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + record_.temp, errno));
  record_.dev = st.st_dev;
  record_.ino = st.st_ino;
  TRY_CTX(SaveRecord(record_), "record temporary");
  return Ok();
}

// Does nothing when Intend never succeeded or the record was already dropped, so a second call has
// no effect.
void TempJournal::Done() {
  if (saved_) DropRecord(record_);
  saved_ = false;
}

// True means a file was unlinked by this call; false means there was nothing to remove or the
// entry is not the recorded one. Errors are kept for cases where that could not be determined or
// the removal failed.
Result<bool> RemoveRecordedTemp(const TempRecord& r) {
  // Only a name this agent made: a plain name ending in the record's id.
  if (!validateBaseName(r.temp) || r.id.empty() || !r.temp.ends_with(r.id)) return false;
  // A directory that is gone took its temporary with it.
  auto docroot = openDocroot(r.docroot);
  if (!docroot && docroot.error().Is(Code::kNotFound)) return false;
  if (!docroot) return Fail(docroot.error());
  auto dir = safeExistingDir(*docroot, r.rel);
  if (!dir && dir.error().Is(Code::kNotFound)) return false;
  if (!dir) return Fail(dir.error());
  struct stat st {};
  // The name is examined without following a link, so a symlink fails the regular-file test below
  // and is left alone.
  if (::fstatat(dir->fd.get(), r.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::FromErrno("lstat " + dir->path + "/" + r.temp, errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  // A recorded inode must match: if the record says inode 5120 and the name now belongs to 7000,
  // the file is someone else's and stays. With ino 0 the run stopped before Created had saved, so
  // the name check at the top has to be enough.
  if (r.ino != 0 && (st.st_dev != r.dev || st.st_ino != r.ino)) return false;
  if (::unlinkat(dir->fd.get(), r.temp.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Error::FromErrno("remove " + dir->path + "/" + r.temp, errno));
  }
  (void)fs::SyncDir(dir->fd.get(), dir->path);
  return true;
}

// Problems are logged under tag and never returned; an unreadable record directory gives an empty
// result. The records themselves stay on disk and are handed back in out.records, so the caller
// can pass them to DropRecords when they are no longer needed.
Leftovers ClearLeftovers(std::string_view kind, const std::string& task_id, const char* tag) {
  Leftovers out;
  if (task_id.empty()) return out;
  auto records = FindRecords(kind, task_id);
  if (!records) {
    log::Logf("{} record read error | task_id={} | error={}", tag, LogField(task_id),
              LogField(records.error().Message()));
    return out;
  }
  out.records = std::move(*records);
  for (const TempRecord& r : out.records) {
    auto removed = RemoveRecordedTemp(r);
    if (!removed) {
      log::Logf("{} temp cleanup warning | task_id={} | path={} | error={}", tag, LogField(task_id),
                LogField(r.docroot + "/" + r.rel + "/" + r.temp),
                LogField(removed.error().Message()));
    } else if (*removed) {
      out.interrupted = true;
      log::Logf("{} removed interrupted temporary | task_id={} | path={}", tag, LogField(task_id),
                LogField(JoinRelative(r.docroot, JoinRelative(r.rel, r.temp))));
    }
    // Added whether or not a temporary was removed: when the temporary name is gone, the file may
    // have been published, and its inode is the way to find out.
    if (r.ino != 0) out.published.push_back(FileID{r.dev, r.ino});
  }
  return out;
}

void DropRecords(const std::vector<TempRecord>& records) {
  for (const TempRecord& r : records) DropRecord(r);
}

// Answers whether the file now at name is one that an earlier run recorded. The descriptor
// returned is the one whose stat was compared, so the caller goes on with that very file even if
// the name changes later. An entry that can't be opened counts as no match.
std::optional<UniqueFd> PlacedBefore(const TargetDir& dir, const std::string& name,
                                     const std::vector<FileID>& ids) {
  if (ids.empty()) return std::nullopt;
  auto entry = fs::OpenEntryNoFollow(dir.fd.get(), name, dir.path + "/" + name);
  if (!entry || entry->kind != fs::EntryKind::kRegular) return std::nullopt;
  for (const FileID& id : ids)
    if (entry->st.st_dev == id.dev && entry->st.st_ino == id.ino) return std::move(entry->fd);
  return std::nullopt;
}

// Only kUnavailable is turned into a later delivery; other errors pass through unchanged and stay
// final.
Error Transient(const Error& err) { return err.Is(Code::kUnavailable) ? RetryLater(err) : err; }

// The status argument goes only into the log list and the error message. ReadFinalStatus looks at
// the hash, so fields must contain its own "status" entry.
Status WriteStatusRecord(redis::RedisClient& redis, const std::string& key,
                         const std::string& status,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const char* tag) {
  Context ctx = OutcomeContext();
  if (auto st = redis.HSet(ctx, key, fields); !st) {
    log::Logf("{} status update error | key={} | status={} | error={}", tag, LogField(key), status,
              LogField(st.error().Message()));
    return Fail(st.error());
  }
  // The hash is what counts, so from here on errors are ignored: a lost log line or expiry does
  // not turn a recorded outcome into a failure.
  std::string logs = key + ":logs";
  (void)redis.RPush(ctx, logs, {FormatRFC3339(std::chrono::system_clock::now()) + " " + status});
  (void)redis.Expire(ctx, key, kStatusRecordTTL);
  (void)redis.Expire(ctx, logs, kStatusRecordTTL);
  return Ok();
}

// Returns "completed" or "failed", and an empty string for a missing key or another status such as
// "running", so the caller can treat empty as work still to do. An unreachable Redis is an error
// instead, since reading it as empty could repeat finished work.
Result<std::string> ReadFinalStatus(redis::RedisClient& redis, const std::string& key) {
  auto hash = redis.HGetAll(OutcomeContext(), key);
  if (!hash) {
    if (hash.error().Is(Code::kUnavailable))
      return Fail(RetryLater(Wrap(hash.error(), "read " + ShortText(key))));
    return std::string();  // a reply error (another type at the key): no outcome of ours
  }
  auto it = hash->find("status");
  if (it != hash->end() && (it->second == "completed" || it->second == "failed")) return it->second;
  return std::string();
}

}  // namespace tarnhold::files
