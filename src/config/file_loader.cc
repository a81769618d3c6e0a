#include "config/file_loader.h"

#include <algorithm>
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
  // Only a small regular file: a FIFO would hang and a device could be read
  // without end.
  std::string text = TRY(ReadRegularFile(path_, kMaxFileBytes));
  auto refuse = [&](int line_no, std::string_view why) {
    return Fail(
        Wrapf(Errorf(Code::kInvalidArgument, "line {}: {}", line_no, why), "read {}", path_));
  };
  Config cfg;
  int line_no = 1;
  // The last line may end without a newline.
  for (size_t start = 0; start < text.size(); ++line_no) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = std::string_view(text).substr(start, end - start);
    // The client would cut the connection string at a NUL and connect
    // somewhere else than the file says.
    if (line.find('\0') != std::string_view::npos) return refuse(line_no, "contains a NUL byte");
    // The message names the line, never its content.
    if (line.size() >= kMaxLineBytes) return refuse(line_no, "token too long");
    ApplyLine(line, &cfg);
    start = end + 1;
  }
  return cfg;
}

}  // namespace tarnhold::config
