#include "cli/create_admin.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/paths.h"
#include "config/file_loader.h"
#include "db/pool.h"
#include "identity/admin.h"
#include "identity/setup.h"

namespace tarnhold::cli {

namespace {

constexpr size_t kMinPasswordChars = 8;
// bcrypt reads no further than this; a longer password would match on its
// first 72 bytes alone.
constexpr size_t kMaxPasswordBytes = 72;
// Each database call of the dialogue; a frozen server must not hold the
// operator's terminal forever.
constexpr auto kDatabaseCallTimeout = std::chrono::seconds(30);

// Characters, not bytes: a UTF-8 continuation byte starts no character.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Status CheckPasswordLength(std::string_view password) {
  if (CountChars(password) < kMinPasswordChars) {
    return Fail(Error("password must be at least 8 characters", Code::kInvalidArgument));
  }
  if (password.size() > kMaxPasswordBytes) {
    return Fail(Error("password must be at most 72 bytes", Code::kInvalidArgument));
  }
  return Ok();
}

bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The system's text for errno, starting lower-case like every other message
// of the command ("inappropriate ioctl for device").
Error ErrnoError(int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), err == ENOTTY ? Code::kFailedPrecondition : Code::kUnknown);
}

Error EndOfInput() { return Error("EOF", Code::kFailedPrecondition); }

// Overwrites a password before its memory is released.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { explicit_bzero(s_.data(), s_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// --- Terminal state while echo is off -------------------------------------
//
// A signal that ends the command while a password is being typed must not
// leave the operator's terminal without echo. The handler restores the saved
// state (tcsetattr is async-signal-safe), puts the previous disposition back
// and raises the signal again, which is delivered once the handler returns.

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof(kRestoringSignals) / sizeof(kRestoringSignals[0]);

struct termios g_saved_termios;
struct sigaction g_previous_actions[kSignalCount];
volatile sig_atomic_t g_echo_off = 0;

void RestoreTerminalOnSignal(int sig) {
  int saved_errno = errno;
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  g_echo_off = 0;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kRestoringSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
  }
  raise(sig);
  errno = saved_errno;
}

// Switches echo off on standard input for its lifetime and restores the
// saved state on every way out, including the signals above.
class EchoOff {
 public:
  static Result<std::unique_ptr<EchoOff>> Start() {
    struct termios state;
    if (tcgetattr(STDIN_FILENO, &state) != 0) return Fail(ErrnoError(errno));
    auto guard = std::unique_ptr<EchoOff>(new EchoOff(state));
    struct termios quiet = state;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return Fail(ErrnoError(errno));
    return guard;
  }

  ~EchoOff() {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_echo_off = 0;
    for (size_t i = 0; i < kSignalCount; ++i) {
      sigaction(kRestoringSignals[i], &g_previous_actions[i], nullptr);
    }
  }

 private:
  explicit EchoOff(const struct termios& saved) {
    g_saved_termios = saved;
    g_echo_off = 1;
    struct sigaction action {};
    action.sa_handler = RestoreTerminalOnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
      sigaction(kRestoringSignals[i], &action, &g_previous_actions[i]);
    }
  }
};

// --- Console ----------------------------------------------------------------

// Standard output for prompts (flushed before every read, so a prompt without
// a line break is on screen when the operator types) and standard input for
// answers: typed lines through one buffered reader, passwords byte by byte
// from the terminal.
class Console {
 public:
  void Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // One line including its "\n". End of input before a line break fails
  // with "EOF".
  Result<std::string> ReadLine() {
    std::fflush(stdout);
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoError(errno));
      if (n == 0) return Fail(EndOfInput());
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // One line typed with echo off, without its line end. Standard input must
  // be a terminal; otherwise the terminal query's error comes back as is.
  Result<std::string> ReadPassword() {
    std::fflush(stdout);
    auto echo_off = TRY(EchoOff::Start());
    std::string password;
    password.reserve(256);
    while (true) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        explicit_bzero(password.data(), password.size());
        return Fail(ErrnoError(err));
      }
      if (n == 0) {
        if (!password.empty()) return password;
        return Fail(EndOfInput());
      }
      if (c == '\n') return password;
      if (c == '\r') continue;
      password.push_back(c);
    }
  }

 private:
  std::string buffer_;
};

// --- Dialogue -----------------------------------------------------------------

Result<std::string> readPassword(Console& console) { return console.ReadPassword(); }

Status createNewAdmin(const Context& ctx, identity::AdminService& service, Console& console) {
  console.Print("\n--- Create System Admin ---\n");
  console.Print("Note: Only ONE admin is allowed in the system.\n");

  console.Print("Admin username: ");
  std::string username = identity::setup::TrimNewline(TRY(console.ReadLine()));
  if (username.empty()) return Fail(Error("username cannot be empty", Code::kInvalidArgument));
  if (HasControlChar(username)) {
    return Fail(Error("username must not contain control characters", Code::kInvalidArgument));
  }

  console.Print("Admin password: ");
  std::string password = TRY(readPassword(console));
  Wiped wipe_password(password);
  console.Print("\n");
  TRY(CheckPasswordLength(password));

  console.Print("Retype admin password: ");
  std::string retyped = TRY(readPassword(console));
  Wiped wipe_retyped(retyped);
  console.Print("\n");
  if (password != retyped) return Fail(Error("passwords do not match", Code::kInvalidArgument));

  TRY_CTX(service.CreateAdmin(ctx.WithTimeout(kDatabaseCallTimeout), username, password),
          "create admin failed");

  console.Print("\n✓ Admin created successfully\n");
  console.Print(fmt::format("  Username: {}\n", username));
  console.Print("  Role: system_admin\n");
  return Ok();
}

Status resetAdminPassword(const Context& ctx, identity::AdminService& service, Console& console,
                          const std::string& id) {
  console.Print("\n--- Reset Admin Password ---\n");

  console.Print("Current password: ");
  std::string current = TRY(readPassword(console));
  Wiped wipe_current(current);
  console.Print("\n");
  // A wrong password and a failed lookup read the same to the operator.
  if (!service.VerifyPassword(ctx.WithTimeout(kDatabaseCallTimeout), id, current)) {
    return Fail(Error("invalid current password", Code::kPermissionDenied));
  }

  console.Print("New password: ");
  std::string password = TRY(readPassword(console));
  Wiped wipe_password(password);
  console.Print("\n");
  TRY(CheckPasswordLength(password));

  console.Print("Retype new password: ");
  std::string retyped = TRY(readPassword(console));
  Wiped wipe_retyped(retyped);
  console.Print("\n");
  if (password != retyped) return Fail(Error("passwords do not match", Code::kInvalidArgument));

  TRY_CTX(service.ResetPassword(ctx.WithTimeout(kDatabaseCallTimeout), id, password),
          "reset failed");

  console.Print("\n✓ Password changed successfully\n");
  return Ok();
}

Status manageAdmin(const Context& ctx, db::Pool& pool, Console& console) {
  auto service = identity::NewAdminService(pool);
  std::optional<identity::AdminUser> admin =
      TRY_CTX(service.CheckAdminExists(ctx.WithTimeout(kDatabaseCallTimeout)), "check admin");
  if (!admin) return createNewAdmin(ctx, service, console);

  console.Print(fmt::format("\nAdmin already exists: {}\n", admin->Username));
  console.Print("Do you want to reset password? [y/N]: ");
  // A failed read is an empty answer, which cancels.
  auto line = console.ReadLine();
  std::string answer = line ? identity::setup::TrimNewline(*line) : std::string();
  if (answer == "y" || answer == "Y") return resetAdminPassword(ctx, service, console, admin->ID);
  console.Print("Cancelled.\n");
  return Ok();
}

}  // namespace

Status RunCreateAdmin(const Context& ctx) {
  if (geteuid() != 0) {
    return Fail(Error("this command must be run with sudo or as root", Code::kPermissionDenied));
  }
  Console console;
  console.Print("tarnhold Agent - Admin Management\n");
  console.Print("===================================\n");

  auto loader = config::NewFileLoader(paths::kConfigFile);
  config::Config cfg = TRY_CTX(loader.Load(ctx), "load config");
  db::Pool* pool = TRY_CTX(db::InitPool(ctx, cfg.Database.URL), "database");

  Status result = manageAdmin(ctx, *pool, console);
  db::ClosePool();
  return result;
}

}  // namespace tarnhold::cli
