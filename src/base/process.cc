#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"

namespace tarnhold {

namespace {

// What a child gets when the agent's own environment lacks the variable.
constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kDefaultLang = "C";
constexpr std::string_view kDefaultHome = "/";

// How often the pump re-checks the context while the child is quiet.
constexpr std::chrono::milliseconds kPollSlice{100};

Status MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  *read_end = UniqueFd(fds[0]);
  *write_end = UniqueFd(fds[1]);
  return Ok();
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

std::string InheritedOr(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  return std::string(key) + "=" + std::string(v && *v ? std::string_view(v) : fallback);
}

// Only what programs need to run sensibly: the configuration file's secrets
// (DATABASE_URL, AGENT_TOKEN, REDIS_PASSWORD) live in the agent's environment
// and must never reach a child, least of all one running as a site user.
// PATH keeps the agent's value so the programs found are the ones the
// operator's service unit chose.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {InheritedOr("PATH", kDefaultPath),
                                  InheritedOr("LANG", kDefaultLang),
                                  InheritedOr("HOME", kDefaultHome)};
  for (const auto& kv : extra) {
    auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& cur) { return cur.starts_with(key); });
    env.push_back(kv);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started child and the parent's ends of its pipes.
struct Child {
  pid_t pid = -1;
  UniqueFd in;  // invalid when there is no standard input to send
  UniqueFd out;
  UniqueFd err;  // invalid with merge_output
};

Result<Child> Spawn(const ProcessOptions& opts) {
  Child child;
  UniqueFd in_r, out_w, err_w;
  TRY(MakePipe(&child.out, &out_w));
  if (!opts.merge_output) TRY(MakePipe(&child.err, &err_w));
  if (opts.stdin_data && !opts.stdin_data->empty()) TRY(MakePipe(&in_r, &child.in));

  SpawnAttrs sa;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                         POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);
  if (in_r.valid()) {
    posix_spawn_file_actions_adddup2(&sa.actions, in_r.get(), 0);
  } else {
    // Empty input reads as end of file at once, as /dev/null does.
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, opts.merge_output ? out_w.get() : err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.cwd.c_str());

  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> env = ChildEnvironment(opts.extra_env);
  auto c_argv = CStrings(argv);
  auto c_env = CStrings(env);
  int rc =
      posix_spawnp(&child.pid, argv[0].c_str(), &sa.actions, &sa.attr, c_argv.data(), c_env.data());
  if (rc != 0) return Fail(Error::FromErrno("exec: " + Quote(argv[0]), rc));
  if (child.in.valid()) fcntl(child.in.get(), F_SETFL, O_NONBLOCK);
  return child;
}

// One output stream of the child: the captured text up to the cap, and the
// line splitter for on_line.
class Sink {
 public:
  Sink(std::string* text, size_t cap, const std::function<void(std::string_view)>* on_line)
      : text_(text), cap_(cap), on_line_(on_line && *on_line ? on_line : nullptr) {}

  void Append(std::string_view data, bool* truncated) {
    size_t room = cap_ - std::min(cap_, text_->size());
    if (data.size() > room) *truncated = true;
    text_->append(data.substr(0, room));
    if (on_line_) splitLines(data);
  }

  // Passes a last line that had no newline.
  void Finish() {
    if (on_line_ && !partial_.empty()) (*on_line_)(partial_);
    partial_.clear();
  }

 private:
  void splitLines(std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (nl == std::string_view::npos &&
          partial_.size() + piece.size() < std::max<size_t>(cap_, 1)) {
        partial_.append(piece);
        return;
      }
      if (partial_.empty()) {
        (*on_line_)(piece);
      } else {
        partial_.append(piece);
        (*on_line_)(partial_);
        partial_.clear();
      }
      data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    }
  }

  std::string* text_;
  size_t cap_;
  const std::function<void(std::string_view)>* on_line_;
  std::string partial_;
};

// Wakes at the deadline, or every slice to notice a cancellation.
int PollTimeoutMs(const Context& ctx) {
  auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPollSlice);
  if (auto left = ctx.Remaining(); left && !ctx.Done()) slice = std::min(slice, *left);
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
}

// Feeds standard input and drains the output pipes until the child has
// closed them all. Returns true when the context ended and the group was
// killed.
bool Pump(const Context& ctx, const ProcessOptions& opts, Child& child, ProcessResult* res) {
  std::string_view pending = child.in.valid() ? std::string_view(*opts.stdin_data) : "";
  Sink out(&res->out, opts.max_output, &opts.on_line);
  Sink err(&res->err, opts.max_output, nullptr);
  bool killed = false;
  std::array<char, 65536> buf;
  while (child.out.valid() || child.err.valid() || child.in.valid()) {
    std::vector<pollfd> pfds;
    if (child.out.valid()) pfds.push_back({child.out.get(), POLLIN, 0});
    if (child.err.valid()) pfds.push_back({child.err.get(), POLLIN, 0});
    if (child.in.valid()) pfds.push_back({child.in.get(), POLLOUT, 0});
    int n = ::poll(pfds.data(), pfds.size(), PollTimeoutMs(ctx));
    if (n < 0 && errno != EINTR) break;
    if (opts.kill_on_cancel && !killed && ctx.Done()) {
      ::kill(-child.pid, SIGKILL);
      killed = true;
    }
    for (const auto& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == child.in.get()) {
        ssize_t w = ::write(p.fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading (EPIPE) just gets no more input.
        if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        if (pending.empty()) child.in.Reset();
        continue;
      }
      bool is_out = p.fd == child.out.get();
      ssize_t r = ::read(p.fd, buf.data(), buf.size());
      if (r > 0) {
        (is_out ? out : err)
            .Append(std::string_view(buf.data(), static_cast<size_t>(r)), &res->truncated);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? child.out : child.err).Reset();
      }
    }
  }
  out.Finish();
  return killed;
}

void Reap(pid_t pid, ProcessResult* res) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    res->signal = WTERMSIG(status);
  } else {
    res->exit_code = WEXITSTATUS(status);
  }
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (signal != 0) {
    const char* name = strsignal(signal);
    return std::string("signal: ") + (name ? name : std::to_string(signal));
  }
  return "exit status " + std::to_string(exit_code);
}

Result<ProcessResult> ProcessRunner::Run(const Context& ctx, const ProcessOptions& opts) {
  if (opts.argv.empty()) return Fail(Error("run: empty argument list", Code::kInvalidArgument));
  Child child = TRY(Spawn(opts));
  ProcessResult res;
  bool killed = Pump(ctx, opts, child, &res);
  Reap(child.pid, &res);
  if (killed) return Fail(Wrapf(ctx.Err(), "{}", Quote(opts.argv[0])));
  return res;
}

}  // namespace tarnhold
