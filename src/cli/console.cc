#include "cli/console.h"

#include <signal.h>
#include <string.h>
#include <termios.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/format.h"

namespace tarnhold::cli {

namespace {

// The system's text for errno, starting lower-case like every other message
// of the commands ("inappropriate ioctl for device").
Error ErrnoError(int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), err == ENOTTY ? Code::kFailedPrecondition : Code::kUnknown);
}

Error EndOfInput() { return Error("EOF", Code::kFailedPrecondition); }

// --- Terminal state while echo is off -------------------------------------
//
// A signal that ends the command while a password is being typed must not
// leave the operator's terminal without echo. The handler restores the saved
// state (tcsetattr is async-signal-safe), puts the previous disposition back
// and raises the signal again, which is delivered once the handler returns.

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof(kRestoringSignals) / sizeof(kRestoringSignals[0]);

struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off_fd = -1;
struct sigaction g_previous_actions[kSignalCount];

void RestoreTerminalOnSignal(int sig) {
  int saved_errno = errno;
  if (g_echo_off_fd >= 0) tcsetattr(g_echo_off_fd, TCSANOW, &g_saved_termios);
  g_echo_off_fd = -1;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kRestoringSignals[i] == sig) sigaction(sig, &g_previous_actions[i], nullptr);
  }
  raise(sig);
  errno = saved_errno;
}

// Switches echo off on a terminal for its lifetime and restores the saved
// state on every way out, including the signals above.
class EchoOff {
 public:
  static Result<std::unique_ptr<EchoOff>> Start(int fd) {
    struct termios state;
    if (tcgetattr(fd, &state) != 0) return Fail(ErrnoError(errno));
    auto guard = std::unique_ptr<EchoOff>(new EchoOff(fd, state));
    struct termios quiet = state;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(ErrnoError(errno));
    return guard;
  }

  ~EchoOff() {
    tcsetattr(fd_, TCSANOW, &g_saved_termios);
    g_echo_off_fd = -1;
    for (size_t i = 0; i < kSignalCount; ++i) {
      sigaction(kRestoringSignals[i], &g_previous_actions[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  EchoOff(int fd, const struct termios& saved) : fd_(fd) {
    g_saved_termios = saved;
    g_echo_off_fd = fd;
    struct sigaction action {};
    action.sa_handler = RestoreTerminalOnSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
      sigaction(kRestoringSignals[i], &action, &g_previous_actions[i]);
    }
  }

  int fd_;
};

}  // namespace

void Console::Print(std::string_view text) {
  (void)WriteAll(out_, text);  // on failure there is nowhere left to show it
}

bool Console::fill(int* err) {
  *err = 0;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *err = errno;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

Result<std::string> Console::ReadLine() {
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return line;
    }
    int err = 0;
    if (!fill(&err)) return Fail(err != 0 ? ErrnoError(err) : EndOfInput());
  }
}

std::string Console::ReadAnswer() {
  int err = 0;
  while (buffer_.find('\n') == std::string::npos && fill(&err)) {
  }
  size_t nl = buffer_.find('\n');
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl == std::string::npos ? buffer_.size() : nl + 1);
  return line;
}

Result<std::string> Console::ReadPassword() {
  auto echo_off = TRY(EchoOff::Start(in_));
  std::string password;
  password.reserve(256);
  while (true) {
    char c;
    ssize_t n = ::read(in_, &c, 1);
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

Result<std::string> Console::ReadNewPassword(std::string_view prompt,
                                             std::string_view retype_prompt, size_t min_chars,
                                             size_t max_bytes) {
  Print(prompt);
  std::string password = TRY(ReadPassword());
  Wiped wipe_password(password);
  Print("\n");
  // Characters, not bytes: a UTF-8 continuation byte starts no character.
  size_t chars = 0;
  for (unsigned char c : password) chars += (c & 0xC0) != 0x80;
  if (chars < min_chars) {
    return Fail(
        Errorf(Code::kInvalidArgument, "password must be at least {} characters", min_chars));
  }
  if (password.size() > max_bytes) {
    return Fail(Errorf(Code::kInvalidArgument, "password must be at most {} bytes", max_bytes));
  }

  Print(retype_prompt);
  std::string retyped = TRY(ReadPassword());
  Wiped wipe_retyped(retyped);
  Print("\n");
  if (password != retyped) return Fail(Error("passwords do not match", Code::kInvalidArgument));
  wipe_password.Keep();
  return password;
}

std::string TrimNewline(std::string_view text) {
  size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of("\r\n");
  return std::string(TrimSpace(text.substr(begin, end - begin + 1)));
}

Wiped::~Wiped() {
  if (s_ != nullptr) explicit_bzero(s_->data(), s_->size());
}

}  // namespace tarnhold::cli
