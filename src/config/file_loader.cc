#include "config/file_loader.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/format.h"

namespace tarnhold::config {

namespace {

constexpr std::string_view kTypeKey = "DATABASE_TYPE";
constexpr std::string_view kURLKey = "DATABASE_URL";

void ApplyLine(std::string_view raw, Config* cfg) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = TrimSpace(line.substr(0, eq));
  std::string_view value = TrimSpace(line.substr(eq + 1));
  if (key == kURLKey) {
    cfg->Database.URL.assign(value);
  } else if (key == kTypeKey) {
    cfg->Database.Type.assign(value);
  }
}

}  // namespace

Status Config::Validate() const {
  if (Database.Type.empty()) {
    return Fail(Error("DATABASE_TYPE is required", Code::kInvalidArgument));
  }
  if (Database.URL.empty()) {
    return Fail(Error("DATABASE_URL is required", Code::kInvalidArgument));
  }
  return Ok();
}

FileLoader NewFileLoader(std::string_view path) { return FileLoader(std::string(path)); }

Result<Config> FileLoader::Load(const Context& /*ctx*/) const {
  // Closed on every way out of Load. Only a regular file: a FIFO would hang
  // and a device could be read without end.
  UniqueFd file = TRY(OpenRegularFile(path_));
  const int fd = file.get();

  Config cfg;
  // Holds the unfinished tail of the file read so far; a line that does not
  // end within the limit is refused before more of it is buffered.
  std::string pending;
  char buf[8192];
  int line_no = 1;
  auto too_long = [&] {
    return Fail(Wrapf(Errorf(Code::kInvalidArgument, "line {}: token too long", line_no), "read {}",
                      path_));
  };
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path_, errno));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxFileBytes) {
      return Fail(Errorf(Code::kInvalidArgument, "read {}: file is larger than {} bytes", path_,
                         kMaxFileBytes));
    }
    pending.append(buf, static_cast<size_t>(n));
    // The client would cut the connection string at a NUL and connect
    // somewhere else than the file says.
    if (size_t nul = pending.find('\0'); nul != std::string::npos) {
      int line = line_no;
      for (size_t i = 0; i < nul; ++i) line += pending[i] == '\n';
      return Fail(Wrapf(Errorf(Code::kInvalidArgument, "line {}: contains a NUL byte", line),
                        "read {}", path_));
    }
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start >= kMaxLineBytes) return too_long();
      ApplyLine(std::string_view(pending).substr(start, nl - start), &cfg);
      ++line_no;
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxLineBytes) return too_long();
  }
  // The last line may end without a newline.
  if (!pending.empty()) ApplyLine(pending, &cfg);
  return cfg;
}

}  // namespace tarnhold::config
