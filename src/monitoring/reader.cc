/*
 * Carries log lines to the counting side and the counted position back to disk. Reader::Start
 * loads the saved position and runs the follower on its own thread, with a BatchSink that parses
 * lines and pushes batches into the EventQueue, while a second thread runs saveLoop. The consumer
 * reports progress through Counted, which stores the position and arms a delayed save. mu_ guards
 * the position, saveMu_ the timer state and writeMu_ the file; saveLoop releases saveMu_ before it
 * writes, so Counted does not wait for the disk.
 */
#include "monitoring/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "monitoring/json.h"

namespace tarnhold::monitoring {

namespace {

using Clock = std::chrono::steady_clock;
// Counted calls that arrive within this delay share one write and fsync.
constexpr std::chrono::seconds kSaveDelay{5};

Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  // Creates each prefix in turn: "/var/lib/x" gives "/var", "/var/lib" and "/var/lib/x". Starting
  // at 1 skips the leading slash, and EEXIST lets existing levels pass.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + part, errno));
    }
  }
  return Ok();
}

// The reader's view of the follower: parses lines into the pending batch
// and hands the batch over whenever the follower has read a chunk.
class BatchSink final : public FollowerSink {
 public:
  BatchSink(const Context& ctx, EventQueue& out, ParseFunc parse)
      : ctx_(ctx), out_(out), parse_(parse) {}

  void Line(std::string_view line, int64_t end, FileIdentity file) override {
    moved(end, file);
    auto ev = parse_(line);
    if (!ev) {
      out::Printf("parse error: {}\n", ev.error().Message());
      return;
    }
    batch_.events.push_back(std::move(*ev));
  }
  void TooLong(int64_t end, FileIdentity file) override {
    moved(end, file);
    out::Printf("parse error: line longer than {} bytes dropped\n", FollowerOptions{}.max_line);
  }
  void Error(const std::string& text) override { out::Printf("tail error: {}\n", text); }
  Status Caught() override {
    // Tests pending_ and not the event list: a chunk of nothing but bad lines still pushes a batch
    // without events, so that its position reaches the counting side.
    if (!pending_) return Ok();
    pending_ = false;
    if (!out_.Push(ctx_, std::move(batch_))) return Fail(ctx_.Err());
    // The moved-from batch has no dependable content, so a new one is put in its place.
    batch_ = EventBatch{};
    return Ok();
  }

 private:
  void moved(int64_t end, FileIdentity file) {
    batch_.position = LogPosition{end, file};
    pending_ = true;
  }

  const Context& ctx_;
  EventQueue& out_;
  ParseFunc parse_;
  EventBatch batch_;
  bool pending_ = false;
};

}  // namespace

bool EventQueue::Push(const Context& ctx, EventBatch batch) {
  std::unique_lock lock(mu_);
  size_t n = batch.events.size();
  // With capacity 100 and 40 events held, a batch of 70 waits, since 110 is over. A batch of 150
  // could never fit, so count_ > 0 lets it in once no events are held.
  while (count_ > 0 && count_ + n > capacity_) {
    if (ctx.Done()) return false;
    // Short waits keep cancellation prompt without a callback per push.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (ctx.Done()) return false;
  count_ += n;
  items_.push_back(std::move(batch));
  // Pushers and poppers wait on the same condition variable, so all are woken; waking one could
  // pick the wrong side.
  cv_.notify_all();
  return true;
}

std::optional<EventBatch> EventQueue::Pop(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (items_.empty()) {
    // Looked at only when the queue is empty, so batches already queued are still handed out after
    // ctx has ended.
    if (ctx.Done()) return std::nullopt;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  EventBatch b = std::move(items_.front());
  items_.pop_front();
  count_ -= b.events.size();
  cv_.notify_all();
  return b;
}

std::optional<EventBatch> EventQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  EventBatch b = std::move(items_.front());
  items_.pop_front();
  count_ -= b.events.size();
  cv_.notify_all();
  return b;
}

Reader::Reader(std::string log_path, std::string state_path, FollowerOptions follow)
    : logPath_(std::move(log_path)), statePath_(std::move(state_path)), follow_(follow) {}

LogPosition Reader::position() const {
  std::shared_lock lock(mu_);
  return offset_;
}

// Clears the position first and stores the loaded one only after every check has passed, so a
// missing or invalid file leaves offset 0 and no file identity.
Status Reader::loadState() {
  auto set = [&](LogPosition p) {
    std::unique_lock lock(mu_);
    offset_ = p;
  };
  set({});
  auto text = ReadFile(statePath_);
  if (!text) {
    if (text.error().Is(Code::kNotFound)) return Ok();
    return Fail(text.error());
  }
  Json j;
  try {
    j = Json::parse(*text);
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid state file {}: {}", statePath_, e.what()));
  }
  if (!j.is_object()) return Fail(Errorf("invalid state file {}: not an object", statePath_));
  LogPosition p;
  if (j.contains("offset")) {
    const auto& o = j["offset"];
    // The unsigned test comes first because is_number_integer is also true for unsigned values. It
    // needs the range check before the cast; the second branch then sees negative integers only,
    // and 1.5 ends in the error.
    if (o.is_number_unsigned()) {
      if (o.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(Errorf("invalid state file {}: offset out of range", statePath_));
      }
      p.offset = static_cast<int64_t>(o.get<uint64_t>());
    } else if (o.is_number_integer()) {
      p.offset = o.get<int64_t>();
    } else {
      return Fail(Errorf("invalid state file {}: offset is not an integer", statePath_));
    }
  }
  // The identity is valid only as a pair: one key without the other is an error, while neither
  // leaves p.file empty.
  if (j.contains("dev") || j.contains("ino")) {
    if (!j.contains("dev") || !j.contains("ino") || !j["dev"].is_number_unsigned() ||
        !j["ino"].is_number_unsigned()) {
      return Fail(Errorf("invalid state file {}: bad file identity", statePath_));
    }
    p.file = FileIdentity{j["dev"].get<uint64_t>(), j["ino"].get<uint64_t>()};
  }
  set(p);
  return Ok();
}

void Reader::Counted(const LogPosition& position) {
  {
    // The position is stored before scheduleSave sets dirty_. A save that clears the flag and then
    // reads the position therefore either sees this value or finds dirty_ set again afterwards.
    std::unique_lock lock(mu_);
    offset_ = position;
  }
  scheduleSave();
}

void Reader::scheduleSave() {
  std::lock_guard lock(saveMu_);
  dirty_ = true;
  // While a timer is set, including during the write itself, a call only marks dirty_; saveLoop
  // looks at the flag when the write is done.
  if (!saveTimer_) {
    saveTimer_ = Clock::now() + kSaveDelay;
    followUp_ = false;
    saveCv_.notify_all();
  }
}

void Reader::saveLoop(std::stop_token stop) {
  std::unique_lock lock(saveMu_);
  while (!stop.stop_requested()) {
    if (!saveCv_.wait(lock, stop, [&] { return saveTimer_.has_value(); })) return;
    // The wait below has a predicate that is never true, so notifications do not shorten it: it
    // ends at the due time or on a stop request.
    auto due = *saveTimer_;
    (void)saveCv_.wait_until(lock, stop, due, [] { return false; });
    // A save still waiting is dropped here; Start writes the position itself once this thread has
    // ended.
    if (stop.stop_requested()) return;
    bool follow_up = followUp_;
    if (!follow_up) dirty_ = false;
    lock.unlock();
    auto st = flushState();
    if (!st && !follow_up) out::Printf("state save error: {}\n", st.error().Message());
    lock.lock();
    saveTimer_.reset();
    followUp_ = false;
    // If Counted ran during the write, one more save follows: a write at 5 s is followed by
    // another at about 10 s. That follow-up logs no error and arms no further save.
    if (!follow_up && dirty_) {
      saveTimer_ = Clock::now() + kSaveDelay;
      followUp_ = true;
    }
  }
}

Status Reader::flushState() {
  std::lock_guard write(writeMu_);
  // Read under writeMu_, so a save that had to wait for another cannot put an older position back.
  LogPosition p = position();
  size_t slash = statePath_.rfind('/');
  // A path without a slash, or with only the leading one as in "/state", has no directory to
  // create.
  if (slash != std::string::npos && slash > 0) TRY(MkdirAll(statePath_.substr(0, slash)));
  Json j = {{"offset", p.offset}};
  if (p.file) {
    j["dev"] = p.file->dev;
    j["ino"] = p.file->ino;
  }
  std::string body = Compact(j);
  std::string tmp = statePath_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  Status written = WriteAll(fd, body, "write " + tmp);
  // The data must be on disk before the rename, or a crash could leave the state file's name on
  // incomplete content. close runs even after a failure, to release the descriptor, and the first
  // error is the one kept.
  if (written && ::fsync(fd) != 0) written = Fail(Error::FromErrno("fsync " + tmp, errno));
  if (::close(fd) != 0 && written) written = Fail(Error::FromErrno("close " + tmp, errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), statePath_.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + tmp, errno));
  }
  return Ok();
}

Status Reader::Start(const Context& ctx, EventQueue& out, ParseFunc parse) {
  if (auto st = loadState(); !st) {
    out::Printf("warning: could not load state: {}\n", st.error().Message());
  }
  LogPosition from = position();
  Follower follower(logPath_, StartPosition{from.offset, from.file}, follow_);
  Status result;
  {
    // The inner block makes the saver's destructor request a stop and join before the final
    // flushState, which then writes the last counted position.
    std::jthread saver([this](std::stop_token stop) { saveLoop(stop); });
    BatchSink sink(ctx, out, parse);
    result = follower.Run(ctx, sink);
  }
  (void)flushState();
  return result;
}

}  // namespace tarnhold::monitoring
