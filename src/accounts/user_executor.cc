/*
 * Turns account actions into fixed useradd, chpasswd, mkdir, userdel and rm command lines, and
 * sets home ownership and modes directly through descriptors. Every public operation starts at
 * checkedHome, which validates the name, refuses system accounts and yields the home path;
 * commands then go through runWithStdin, which takes the mutex and adds the program's standard
 * error to a failure. SetupPermissions needs the account, its same-named group, the home,
 * public_html and .ssh to exist, so it comes after the operations that create them.
 */
#include "accounts/user_executor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/paths.h"

namespace tarnhold::accounts {
namespace {

constexpr size_t kMaxUsernameLength = 32;

bool PortableChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Longer names are cut in the error, which is logged and stored in a row.
constexpr size_t kNameExcerpt = 64;

Error InvalidUsername(std::string_view username, std::string_view why) {
  if (username.size() <= kNameExcerpt) {
    return Errorf(Code::kInvalidArgument, "invalid username {}: {}", Quote(username), why);
  }
  // Steps back over UTF-8 continuation bytes so that no character is split: if a two-byte
  // character sits at bytes 63 and 64, byte 64 is a continuation, the cut moves to 63 and the
  // character is left out whole.
  size_t cut = kNameExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(username[cut]) & 0xC0) == 0x80) --cut;
  return Errorf(Code::kInvalidArgument, "invalid username {}… ({} bytes): {}",
                Quote(username.substr(0, cut)), username.size(), why);
}

// The UID of an existing account, nullopt when there is none.
Result<std::optional<uid_t>> LookupUid(const std::string& username) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, from 16384
    // after six rounds; a further ERANGE is then returned as an error instead of looping on.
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

// The account's user and the group of the same name (useradd makes one per
// account): what `chown u:u` would resolve.
Result<fs::Owner> AccountOwner(std::string_view username) {
  // The uid comes from the user entry but the gid from the group with the account's name, which
  // need not be the user's primary group. A missing group is an error here, where LookupUid
  // reports a missing user as nullopt.
  const fs::Account account = TRY(fs::LookupAccount(std::string(username)));
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    group gr{};
    group* found = nullptr;
    int rc = getgrnam_r(std::string(username).c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found) return fs::Owner{account.ids.uid, gr.gr_gid};
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return Fail(Errorf(Code::kNotFound, "lookup group {}: no such group", Quote(username)));
    }
    return Fail(Error::FromErrno("lookup group " + Quote(username), rc));
  }
}

}  // namespace

Status CheckUsername(std::string_view username) {
  if (username.empty()) return Fail(InvalidUsername(username, "empty"));
  if (username.size() > kMaxUsernameLength) {
    return Fail(InvalidUsername(username, "longer than 32 characters"));
  }
  // Either one would make the home path point at the home root itself or at its parent.
  if (username == "." || username == "..") return Fail(InvalidUsername(username, "not a name"));
  // useradd and userdel would read such a name as an option.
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
  // The length 3 is spelled out because a view built from the bare literal would end before the
  // NUL.
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail(Error("invalid password: holds a line break or NUL", Code::kInvalidArgument));
  }
  return Ok();
}

std::string ChpasswdInput(std::string_view username, std::string_view password) {
  std::string input;
  input.reserve(username.size() + 1 + password.size());
  // chpasswd splits at the first colon, and CheckUsername allows none in a name, so a password may
  // hold colons: u1 with a:b gives u1:a:b, read back as the same pair.
  input.append(username).append(":").append(password);
  return input;
}

Result<std::string> UserExecutor::checkedHome(std::string_view username) {
  TRY(CheckUsername(username));
  // A name of the system's own accounts (root, daemon, www-data ...) is
  // never created, changed or removed by the agent.
  auto uid = TRY(LookupUid(std::string(username)));
  // A name with no account passes, which lets CreateLinuxUser use it and lets RemoveHomeDirectory
  // run after the account is gone. Both bounds are allowed: with a range of 1000 to 60000, uid 999
  // is refused and 1000 accepted.
  if (uid) {
    const fs::UidRange range = fs::OrdinaryUidRange();
    if (*uid < range.min || *uid > range.max) {
      return Fail(InvalidUsername(username, fmt::format("system account (uid {} outside {}..{})",
                                                        *uid, range.min, range.max)));
    }
  }
  return JoinUnder(paths::kHomeRoot, username);
}

Result<bool> UserExecutor::AccountExists(std::string_view username) {
  TRY(checkedHome(username));
  auto uid = TRY(LookupUid(std::string(username)));
  return uid.has_value();
}

Status UserExecutor::run(std::string_view name, const std::vector<std::string>& args) {
  return runWithStdin("", name, args);
}

Status UserExecutor::runWithStdin(std::string_view input, std::string_view name,
                                  const std::vector<std::string>& args) {
  // The mutex is not recursive, so nothing that holds mu_ may call run or this method.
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
  // With -p a directory that already exists is a success, so the step can be repeated.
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

Status UserExecutor::SetupPermissions(std::string_view username) {
  const std::string home = TRY(checkedHome(username));
  const fs::Owner owner = TRY(AccountOwner(username));
  std::lock_guard lock(mu_);
  // After the chown the account owns its home and may swap anything in it
  // for a link at any moment: each directory is opened without following a
  // link, and owner and mode change on the open descriptor, never by name.
  fs::Anchored homes = TRY(fs::Anchor(std::string(paths::kHomeRoot)));
  const std::string rel =
      homes.rest.empty() ? std::string(username) : homes.rest + "/" + std::string(username);
  UniqueFd home_fd = TRY(
      fs::OpenBeneath(homes.anchor.get(), rel, O_RDONLY | O_DIRECTORY, 0, fs::Links::kNone, home));
  // The walk's errors name entries below the home; the context names the home.
  TRY_CTX(fs::ChownTree(home_fd.get(), owner, home), "give {} to {}", home, username);
  // 711 lets other users pass through the home to a path they know but not list it.
  TRY(fs::Chmod(home_fd.get(), 0711, home));
  // Without O_CREAT a missing directory fails the step. The logs directory is re-owned by the tree
  // walk, but its mode is left alone.
  for (const auto& [name, mode] : {std::pair{"public_html", 0755}, std::pair{".ssh", 0700}}) {
    const std::string display = home + "/" + name;
    UniqueFd dir = TRY(
        fs::OpenBeneath(home_fd.get(), name, O_RDONLY | O_DIRECTORY, 0, fs::Links::kNone, display));
    TRY(fs::Chmod(dir.get(), static_cast<mode_t>(mode), display));
  }
  return Ok();
}

Status UserExecutor::DeleteLinuxUser(std::string_view username) {
  TRY(checkedHome(username));
  // With -f the account is deleted even while its user is logged in.
  return run("userdel", {"-f", std::string(username)});
}

Status UserExecutor::RemoveHomeDirectory(std::string_view username) {
  auto home = TRY(checkedHome(username));
  // With -f a missing home is a success, so a repeated removal does not fail.
  return run("rm", {"-rf", home});
}

}  // namespace tarnhold::accounts
