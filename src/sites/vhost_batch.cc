#include "sites/vhost_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "nginx/change_lock.h"
#include "nginx/manager.h"
#include "sites/nginx_files.h"

namespace tarnhold::sites {

namespace {

constexpr mode_t kFileMode = 0644;

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<VhostJob*> g_pending;  // guarded by g_mu
bool g_leader_waiting = false;     // guarded by g_mu

void FailJob(VhostJob& j, std::string config_error, Error err) {
  j.ok = false;
  j.config_error = std::move(config_error);
  j.error = std::move(err);
}

// The vhost as it was before this run, then this run's text.
Status WriteVhost(VhostJob& j) {
  auto st = TRY(fs::Lstat(j.vhost_path));
  if (st && S_ISREG(st->st_mode)) j.previous = TRY(ReadFile(j.vhost_path));
  TRY(fs::WriteFileAtomic(j.vhost_path, j.content, kFileMode));
  j.written = true;
  return Ok();
}

// Puts the vhost back as it was: its previous bytes, or no file at all.
void RevertVhost(VhostJob& j) {
  if (!j.written) return;
  if (j.previous) {
    (void)fs::WriteFileAtomic(j.vhost_path, *j.previous, kFileMode);
  } else {
    ::unlink(j.vhost_path.c_str());
  }
  j.written = false;
}

void ReapplyVhost(VhostJob& j) {
  if (j.written) return;
  if (fs::WriteFileAtomic(j.vhost_path, j.content, kFileMode)) j.written = true;
}

std::string TestFailureText(const nginx::ValidationResult& v) {
  if (!v.Errors.empty()) return v.Errors.front();
  if (!v.ErrorOutput.empty()) return v.ErrorOutput;
  return "nginx config validation failed";
}

void FailValidation(VhostJob& j, const std::string& reason) {
  RevertVhost(j);
  FailJob(j, reason, Errorf("nginx validation failed: {}", reason));
}

class BatchRun {
 public:
  BatchRun(const nginx::NginxRuntime& rt, Executor& runner, std::vector<VhostJob*> batch)
      : rt_(rt), mgr_(nginx::managerFromRecord(rt, runner)), batch_(std::move(batch)) {}

  void Run() {
    std::vector<VhostJob*> active;
    for (VhostJob* j : batch_) {
      if (auto st = WriteVhost(*j); !st) {
        FailJob(*j, "write vhost config: " + st.error().Message(),
                Wrap(st.error(), "write config"));
        continue;
      }
      log::Logf("[SiteConfig] wrote vhost config: {}", EscapeField(j->vhost_path));
      active.push_back(j);
    }
    if (active.empty()) return;

    auto main = ensureManagedIncludes(&rt_);
    if (!main) {
      for (VhostJob* j : active) {
        RevertVhost(*j);
        FailJob(*j, "ensure nginx includes: " + main.error().Message(),
                Wrap(main.error(), "ensure nginx includes"));
      }
      return;
    }

    while (!active.empty()) {
      auto v = mgr_.ValidateConfig(Context::Background());
      if (v.Valid) break;
      auto culprits = named(v, active);
      if (culprits.empty()) {
        bisect(active, std::move(v));
        std::erase_if(active, [](VhostJob* j) { return !j->written; });
        continue;
      }
      for (auto& [j, line] : culprits) FailValidation(*j, line);
      std::erase_if(active, [](VhostJob* j) { return !j->written; });
    }
    if (active.empty()) {
      RestoreMainFile(*main);
      return;
    }
    log::Logf("[SiteConfig] nginx validation passed");
    auto r = mgr_.ReloadConfig(Context::Background());
    if (!r.Success) {
      std::string reason = r.ErrorOutput.empty() ? r.Message : r.ErrorOutput;
      for (VhostJob* j : active) {
        std::string msg = "nginx reload failed: " + reason;
        FailJob(*j, msg, Error(msg));
      }
      return;
    }
    log::Logf("[SiteConfig] nginx reloaded successfully");
    for (VhostJob* j : active) j->ok = true;
  }

 private:
  // Runs pinned by the test's report: a vhost named as "in FILE:LINE", or
  // the single vhost that holds a path the first error line quotes.
  std::vector<std::pair<VhostJob*, std::string>> named(const nginx::ValidationResult& v,
                                                       const std::vector<VhostJob*>& active) {
    static const std::regex kInFile(R"( in (\S+):\d+\s*$)");
    std::vector<std::pair<VhostJob*, std::string>> out;
    for (const auto& line : v.Errors) {
      std::smatch m;
      if (!std::regex_search(line, m, kInFile)) continue;
      for (VhostJob* j : active) {
        bool seen = false;
        for (auto& [o, _] : out) seen |= o == j;
        if (!seen && j->vhost_path == m[1].str()) out.emplace_back(j, line);
      }
    }
    if (!out.empty()) return out;
    std::string first = TestFailureText(v);
    static const std::regex kQuoted(R"q("([^"]+)")q");
    for (auto it = std::sregex_iterator(first.begin(), first.end(), kQuoted);
         it != std::sregex_iterator(); ++it) {
      std::string quoted = (*it)[1].str();
      if (quoted.empty() || quoted.front() != '/') continue;
      VhostJob* holder = nullptr;
      int holders = 0;
      for (VhostJob* j : active)
        if (j->content.find(quoted) != std::string::npos) holder = j, ++holders;
      if (holders == 1) return {{holder, first}};
    }
    return out;
  }

  // Finds the runs among `cands` whose vhost fails the test. On entry the
  // runs outside `cands` that are not known good are reverted, and `cands`
  // are reverted too unless `failed` holds their failed test. On return the
  // good ones are written and the culprits reverted and failed.
  void bisect(const std::vector<VhostJob*>& cands, std::optional<nginx::ValidationResult> failed) {
    if (!failed) {
      for (VhostJob* j : cands) ReapplyVhost(*j);
      auto v = mgr_.ValidateConfig(Context::Background());
      if (v.Valid) return;
      failed = std::move(v);
    }
    if (cands.size() == 1) {
      FailValidation(*cands[0], TestFailureText(*failed));
      return;
    }
    for (VhostJob* j : cands) RevertVhost(*j);
    auto mid = cands.begin() + static_cast<long>(cands.size() / 2);
    bisect({cands.begin(), mid}, std::nullopt);
    bisect({mid, cands.end()}, std::nullopt);
  }

  const nginx::NginxRuntime& rt_;
  nginx::Manager mgr_;
  std::vector<VhostJob*> batch_;
};

// Takes the nginx lock and every waiting run, applies them and waits until
// each has recorded its outcome.
void Lead(const nginx::NginxRuntime& rt, Executor& runner, VhostJob& own) {
  nginx::ChangeGuard guard;
  std::vector<VhostJob*> batch;
  {
    std::lock_guard lock(g_mu);
    batch.swap(g_pending);
    for (VhostJob* j : batch) j->taken = true;
    g_leader_waiting = false;
  }
  if (batch.size() > 1) log::Logf("[SiteConfig] applying {} vhosts in one batch", batch.size());
  BatchRun(rt, runner, batch).Run();
  // Jobs live on their runs' stacks and are gone once recorded: from here
  // on only the count is read.
  size_t unrecorded = batch.size();
  {
    std::lock_guard lock(g_mu);
    for (VhostJob* j : batch) {
      j->unrecorded = &unrecorded;
      j->done = true;
    }
  }
  g_cv.notify_all();
  own.record(own);
  std::unique_lock lock(g_mu);
  --unrecorded;
  g_cv.wait(lock, [&] { return unrecorded == 0; });
}

}  // namespace

void ApplyVhost(const nginx::NginxRuntime& rt, Executor& runner, VhostJob& job) {
  std::unique_lock lock(g_mu);
  g_pending.push_back(&job);
  while (!job.done) {
    if (!job.taken && !g_leader_waiting) {
      g_leader_waiting = true;
      lock.unlock();
      Lead(rt, runner, job);
      return;
    }
    g_cv.wait(lock);
  }
  lock.unlock();
  job.record(job);
  lock.lock();
  --*job.unrecorded;
  lock.unlock();
  g_cv.notify_all();
}

}  // namespace tarnhold::sites
