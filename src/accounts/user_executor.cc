#include "accounts/user_executor.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/path.h"
#include "base/paths.h"

namespace tarnhold::accounts {
namespace {

constexpr size_t kMaxUsernameLength = 32;

bool PortableChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

Error InvalidUsername(std::string_view username, std::string_view why) {
  return Errorf(Code::kInvalidArgument, "invalid username {}: {}", Quote(username), why);
}

UidRange ReadUidRange() {
  std::ifstream in{std::string(paths::kLoginDefs)};
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseLoginDefs(text.str());
}

// The UID of an existing account, nullopt when there is none.
Result<std::optional<uid_t>> LookupUid(const std::string& username) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found) return std::optional<uid_t>(pw.pw_uid);
    // These mean "no such user" on some NSS back ends.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return std::optional<uid_t>();
    }
    return Fail(Error::FromErrno("look up user " + Quote(username), rc));
  }
}

}  // namespace

Status CheckUsername(std::string_view username) {
  if (username.empty()) return Fail(InvalidUsername(username, "empty"));
  if (username.size() > kMaxUsernameLength) {
    return Fail(InvalidUsername(username, "longer than 32 characters"));
  }
  if (username == "." || username == "..") return Fail(InvalidUsername(username, "not a name"));
  if (username.front() == '-') return Fail(InvalidUsername(username, "begins with \"-\""));
  for (char c : username) {
    if (!PortableChar(c)) {
      return Fail(
          InvalidUsername(username, "only letters, digits, \".\", \"_\" and \"-\" are allowed"));
    }
  }
  return Ok();
}

Status CheckPassword(std::string_view password) {
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail(Error("invalid password: holds a line break or NUL", Code::kInvalidArgument));
  }
  return Ok();
}

std::string ChpasswdInput(std::string_view username, std::string_view password) {
  std::string input;
  input.reserve(username.size() + 1 + password.size());
  input.append(username).append(":").append(password);
  return input;
}

UidRange ParseLoginDefs(std::string_view text) {
  UidRange range;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string key, value;
    if (!(fields >> key >> value)) continue;
    if (key != "UID_MIN" && key != "UID_MAX") continue;
    auto n = ParseInt(value);
    if (!n || *n < 0) continue;
    (key == "UID_MIN" ? range.min : range.max) = *n;
  }
  return range;
}

Result<std::string> UserExecutor::checkedHome(std::string_view username) {
  TRY(CheckUsername(username));
  // A name of the system's own accounts (root, daemon, www-data ...) is
  // never created, changed or removed by the agent.
  auto uid = TRY(LookupUid(std::string(username)));
  if (uid) {
    const UidRange range = ReadUidRange();
    if (*uid < range.min || *uid > range.max) {
      return Fail(InvalidUsername(username, fmt::format("system account (uid {} outside {}..{})",
                                                        *uid, range.min, range.max)));
    }
  }
  return JoinUnder(paths::kHomeRoot, username);
}

Status UserExecutor::run(std::string_view name, const std::vector<std::string>& args) {
  return runWithStdin("", name, args);
}

Status UserExecutor::runWithStdin(std::string_view input, std::string_view name,
                                  const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  exec::Result res;
  auto st = shell_.RunWithStdin(res, input, name, args);
  if (st) return Ok();
  if (res.Error.empty()) return st;
  // Standard error as captured, line end included.
  return Fail(Error(st.error().Message() + ": " + res.Error, st.error().code()));
}

Status UserExecutor::CreateLinuxUser(std::string_view username) {
  TRY(checkedHome(username));
  return run("useradd", {"-s", "/bin/bash", std::string(username)});
}

Status UserExecutor::SetPassword(std::string_view username, std::string_view password) {
  TRY(checkedHome(username));
  TRY(CheckPassword(password));
  return runWithStdin(ChpasswdInput(username, password), "chpasswd", {});
}

Status UserExecutor::CreateHomeDirectory(std::string_view username) {
  auto home = TRY(checkedHome(username));
  return run("mkdir", {"-p", home});
}

Status UserExecutor::CreatePublicHTML(std::string_view username) {
  auto home = TRY(checkedHome(username));
  return run("mkdir", {"-p", home + "/public_html"});
}

Status UserExecutor::CreateLogsDirectory(std::string_view username) {
  auto home = TRY(checkedHome(username));
  return run("mkdir", {"-p", home + "/logs"});
}

Status UserExecutor::CreateSSHDirectory(std::string_view username) {
  auto home = TRY(checkedHome(username));
  return run("mkdir", {"-p", home + "/.ssh"});
}

Status UserExecutor::chmodDirectory(const char* mode, const std::string& path) {
  // chmod follows symbolic links, and the account owns its home after the
  // chown: a public_html replaced by a link to /etc/shadow must not be
  // opened up. A missing path is left to chmod, which reports it.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Fail(
          Errorf(Code::kFailedPrecondition, "refusing chmod {} {}: a symbolic link", mode, path));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(
          Errorf(Code::kFailedPrecondition, "refusing chmod {} {}: not a directory", mode, path));
    }
  }
  return run("chmod", {mode, path});
}

Status UserExecutor::SetupPermissions(std::string_view username) {
  auto home = TRY(checkedHome(username));
  const std::string owner = std::string(username) + ":" + std::string(username);
  // chown -R changes the links below its argument, never what they point to.
  TRY(run("chown", {"-R", owner, home}));
  TRY(chmodDirectory("711", home));
  TRY(chmodDirectory("755", home + "/public_html"));
  return chmodDirectory("700", home + "/.ssh");
}

Status UserExecutor::DeleteLinuxUser(std::string_view username) {
  TRY(checkedHome(username));
  return run("userdel", {"-f", std::string(username)});
}

Status UserExecutor::RemoveHomeDirectory(std::string_view username) {
  auto home = TRY(checkedHome(username));
  return run("rm", {"-rf", home});
}

}  // namespace tarnhold::accounts
