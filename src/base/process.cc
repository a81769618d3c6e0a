#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/format.h"

extern char** environ;

namespace tarnhold {

namespace {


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
};

std::vector<std::string> BuildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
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
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  TRY(MakePipe(&out_r, &out_w));
  if (!opts.merge_output) TRY(MakePipe(&err_r, &err_w));
  if (opts.stdin_data) TRY(MakePipe(&in_r, &in_w));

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
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&sa.actions, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, opts.merge_output ? out_w.get() : err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, opts.cwd.c_str());

  std::vector<std::string> argv = opts.argv;
  std::vector<std::string> env = BuildEnv(opts.extra_env);
  auto c_argv = CStrings(argv);
  auto c_env = CStrings(env);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, c_argv.data(), c_env.data());
  if (rc != 0) return Fail(Error::FromErrno("exec: " + Quote(argv[0]), rc));
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  ProcessResult res;
  std::string_view pending = opts.stdin_data ? std::string_view(*opts.stdin_data) : "";
  if (in_w.get() >= 0) fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  if (pending.empty()) in_w.Reset();
  bool killed = false;
  std::array<char, 65536> buf;
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    std::vector<pollfd> pfds;
    if (out_r.get() >= 0) pfds.push_back({out_r.get(), POLLIN, 0});
    if (err_r.get() >= 0) pfds.push_back({err_r.get(), POLLIN, 0});
    if (in_w.get() >= 0) pfds.push_back({in_w.get(), POLLOUT, 0});
    int timeout_ms = 100;  // re-check the context regularly
    int n = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (opts.kill_on_cancel && !killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    for (const auto& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == in_w.get()) {
        ssize_t w = ::write(p.fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
        if (pending.empty()) in_w.Reset();
        continue;
      }
      ssize_t r = ::read(p.fd, buf.data(), buf.size());
      if (r > 0) {
        (p.fd == out_r.get() ? res.out : res.err).append(buf.data(), static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (p.fd == out_r.get() ? out_r : err_r).Reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  } else {
    res.exit_code = WEXITSTATUS(status);
  }
  if (killed) return Fail(Wrapf(ctx.Err(), "{}", Quote(argv[0])));
  return res;
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts) {
  static ProcessRunner runner;
  return runner.Run(ctx, opts);
}

}  // namespace tarnhold
