#include "certs/cert_files.h"

#include <linux/fs.h>
#include <stdio.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"

namespace tarnhold::certs {

namespace {

constexpr mode_t kCertDirMode = 0755;

// Puts the staged directory in place of base_fd/name. Returns the name that
// now holds the old set (empty when there was none).
Result<std::string> SwapIn(int base_fd, const std::string& staged, const std::string& name,
                           const std::string& aside, std::string_view display) {
  auto swapped = fs::ExchangeAt(base_fd, staged, name, display);
  if (swapped && *swapped) return staged;
  if (!swapped) {
    if (!swapped.error().Is(Code::kNotFound)) return Fail(swapped.error());
    TRY(fs::RenameNoReplace(base_fd, staged, base_fd, name, display));
    return std::string();
  }
  // A file system without RENAME_EXCHANGE: aside, in, and back on failure.
  TRY(fs::RenameNoReplace(base_fd, name, base_fd, aside, display));
  if (auto in = fs::RenameNoReplace(base_fd, staged, base_fd, name, display); !in) {
    (void)fs::RenameNoReplace(base_fd, aside, base_fd, name, display);
    return Fail(in.error());
  }
  return aside;
}

}  // namespace

std::string StagingName(std::string_view name) { return fmt::format(".{}.staged", name); }

Result<UniqueFd> OpenSslBase(const std::string& path) {
  fs::Anchored at = TRY(fs::Anchor(path));
  if (at.account_tree) {
    return Fail(Errorf(Code::kPermissionDenied,
                       "{} is not a root-owned directory that only root can write", path));
  }
  if (at.rest.empty()) return std::move(at.anchor);
  return fs::MkdirAllBeneath(at.anchor.get(), at.rest, kCertDirMode, fs::Links::kNone, path);
}

Status PublishCertSet(int base_fd, std::string_view name, const std::vector<CertFile>& files,
                      std::string_view display) {
  const std::string target(name);
  const std::string staged = StagingName(name);
  const std::string aside = fmt::format(".{}.previous", name);
  // Leftovers of a run that died midway; the live set is never among them.
  TRY(fs::RemoveTree(base_fd, staged, display));
  TRY(fs::RemoveTree(base_fd, aside, display));

  auto stage = fs::MkdirAllBeneath(base_fd, staged, kCertDirMode, fs::Links::kNone, display);
  if (!stage) return Fail(stage.error());
  auto staged_ok = [&]() -> Status {
    for (const CertFile& f : files) {
      std::string shown = fmt::format("{}/{}", display, f.name);
      if (auto st =
              fs::WriteFileAtomicAt(stage->get(), f.name, f.data, f.mode, std::nullopt, shown);
          !st)
        return Fail(Wrap(st.error(), f.context));
    }
    return fs::SyncDir(stage->get(), display);
  }();
  Result<std::string> old = staged_ok ? SwapIn(base_fd, staged, target, aside, display)
                                      : Result<std::string>(Fail(staged_ok.error()));
  if (!old) {
    (void)fs::RemoveTree(base_fd, staged, display);
    return Fail(old.error());
  }
  TRY(fs::SyncDir(base_fd, display));
  // The new set is live; an old one that cannot be removed now is removed by
  // the next publish.
  if (!old->empty()) (void)fs::RemoveTree(base_fd, *old, display);
  return Ok();
}

}  // namespace tarnhold::certs
