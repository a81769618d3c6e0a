// Fuzzes the path cleaning and name checks that keep file tasks inside a
// document root, and the upload and archive payload parsers. Checks, beyond
// not crashing: a cleaned relative path joined under a root never leaves it
// and holds no ".." element; a name that passes validateBaseName is one
// plain element directly under the root, unchanged by cleaning; a parsed task keeps its rules
// (size not negative, format zip or tar, at least one item).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"
#include "daemon/event.h"
#include "files/upload_handler.h"
#include "files/upload_paths.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kRoot = "/srv/site";

void Paths(std::string_view text) {
  std::string clean = tarnhold::files::cleanRelativePath(text);
  Check(!clean.empty() && clean.front() == '/');
  Check(clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  std::string joined = tarnhold::CleanPath(std::string(kRoot) + clean);
  Check(tarnhold::fs::IsAtOrBelow(kRoot, joined));

  if (tarnhold::files::validateBaseName(text)) {
    std::string dest = std::string(kRoot) + "/" + std::string(text);
    Check(tarnhold::CleanPath(dest) == dest);
    Check(tarnhold::fs::IsStrictlyBelow(kRoot, dest));
  }
}

void Payloads(std::string_view text) {
  auto ev = tarnhold::daemon::DecodeEvent(text);
  if (!ev) return;
  if (auto up = tarnhold::files::parseFileUploadTask(*ev); up) {
    Check(up->Size >= 0 && !up->SiteID.empty() && !up->OriginalFilename.empty());
  }
  if (auto ar = tarnhold::files::parseFileArchiveTask(*ev); ar) {
    Check(ar->Format == "zip" || ar->Format == "tar");
    Check(!ar->Items.empty() && !ar->OutputName.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Paths(text);
  Payloads(text);
  return 0;
}
