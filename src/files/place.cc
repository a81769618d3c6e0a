#include "files/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.h"

namespace tarnhold::files {

namespace {

constexpr size_t kCopyChunk = 1 << 20;

// Copies every byte of src into dst from offset 0, in kernel space where
// the file systems allow it.
Status CopyBytes(int src, int dst, const std::string& dst_path) {
  off_t in = 0, out = 0;
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(src, &in, dst, &out, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return Fail(Error::FromErrno("write " + dst_path, errno));
      kernel_copy = false;
      buf.resize(kCopyChunk);
    }
    ssize_t n = ::pread(src, buf.data(), buf.size(), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) return Ok();
    in += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(dst, buf.data() + done, n - done, out);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write " + dst_path, errno));
      }
      done += w;
      out += w;
    }
  }
}

// Links the open file into dir as name with the calling thread's
// credentials. The link goes through the descriptor (/proc/self/fd), so
// the spool directory, which only root may search, is never named. Returns
// 0 or the errno value; EEXIST when the name is taken (a link never
// replaces).
int LinkDescriptor(int fd, int dir_fd, const std::string& name) {
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// The file systems or mounts cannot link the spool file into the
// directory: a copy does the placement instead.
bool CopyInstead(int err) { return err == EXDEV || err == EPERM || err == EMLINK; }

Error ExistsError() { return Error("destination already exists", Code::kAlreadyExists); }

}  // namespace

std::string tempName(std::string_view name, std::string_view suffix, std::string_view id) {
  // "." + name + suffix + 36-character UUID within one 255-byte element.
  size_t room = 255 - 1 - suffix.size() - 36;
  return "." + shortenName(name, room) + std::string(suffix) +
         (id.empty() ? NewUUID() : std::string(id));
}

std::optional<fs::Owner> creatorFor(const SiteDocroot& docroot, const TargetDir& dir,
                                    const fs::Owner& account) {
  if (docroot.account_tree || dir.uid != 0) return account;
  return std::nullopt;
}

Status publishNoReplace(const TargetDir& dir, const std::string& tmp, const std::string& name) {
  auto st = fs::RenameNoReplace(dir.fd.get(), tmp, dir.fd.get(), name, dir.path + "/" + name);
  if (!st && st.error().Is(Code::kAlreadyExists)) return Fail(ExistsError());
  return st;
}

Result<UniqueFd> copyFileSynced(int src_fd, const TargetDir& dir, const std::string& name,
                                TempJournal* journal) {
  std::string id = NewUUID();
  std::string tmp = tempName(name, ".uploading-", id);
  std::string tmp_path = dir.path + "/" + tmp;
  // Noted before it exists: a kill at any point after this leaves a
  // temporary that start-up can find.
  if (journal) TRY(journal->Intend(id, tmp));
  UniqueFd out = TRY(fs::OpenBeneath(dir.fd.get(), tmp, O_WRONLY | O_CREAT | O_EXCL, kTempFileMode,
                                     fs::Links::kNone, tmp_path));
  auto st = [&]() -> Status {
    if (journal) TRY(journal->Created(out.get()));
    TRY(CopyBytes(src_fd, out.get(), tmp_path));
    if (::fsync(out.get()) != 0) return Fail(Error::FromErrno("sync " + tmp_path, errno));
    return publishNoReplace(dir, tmp, name);
  }();
  if (!st) {
    (void)::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    return Fail(st.error());
  }
  return out;
}

Result<UniqueFd> moveFileAtomicOrCopy(const SpoolFile& src, const TargetDir& dir,
                                      const std::string& name,
                                      const std::optional<fs::Owner>& account,
                                      TempJournal* journal) {
  if (src.kind != fs::EntryKind::kRegular || !src.fd.valid())
    return Fail(Error("temp upload is not a regular file", Code::kInvalidArgument));
  // A link does not flush: the bytes go to stable storage before the name
  // can appear in the site.
  if (::fsync(src.fd.get()) != 0) return Fail(Error::FromErrno("sync " + src.path, errno));
  // The account may link only a file it owns; the spool stays out of its
  // reach, so handing the spool file over first exposes nothing.
  if (account) TRY(fs::Chown(src.fd.get(), *account, src.path));

  Result<UniqueFd> placed = Fail(ExistsError());
  {
    std::optional<fs::ScopedFsCreds> creds;
    if (account) creds.emplace(*account);
    int err = LinkDescriptor(src.fd.get(), dir.fd.get(), name);
    if (err == 0) {
      int dup = ::fcntl(src.fd.get(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return Fail(Error::FromErrno("dup " + src.path, errno));
      placed = UniqueFd(dup);
    } else if (err == EEXIST) {
      return Fail(ExistsError());
    } else if (CopyInstead(err)) {
      placed = copyFileSynced(src.fd.get(), dir, name, journal);
    } else {
      return Fail(Error::FromErrno(fmt::format("link {}/{}", dir.path, name), err));
    }
  }
  if (!placed) return placed;
  TRY(fs::SyncDir(dir.fd.get(), dir.path));
  return placed;
}

Status applyUploadPermissions(const TargetDir& dir, int file_fd, const std::string& file_path,
                              const fs::Owner& owner) {
  TRY_CTX(fs::Chown(file_fd, owner, file_path), "chown uploaded file");
  TRY_CTX(fs::Chmod(file_fd, kPlacedFileMode, file_path), "chmod uploaded file");
  if (!dir.linkless) return Ok();
  struct stat st {};
  if (::fstat(dir.fd.get(), &st) != 0)
    return Fail(Wrap(Error::FromErrno("stat " + dir.path, errno), "chown target directory"));
  if (st.st_uid != 0 && st.st_uid != owner.uid) return Ok();
  TRY_CTX(fs::Chown(dir.fd.get(), owner, dir.path), "chown target directory");
  return Ok();
}

}  // namespace tarnhold::files
