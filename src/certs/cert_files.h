// Installing a certificate's files into its directory so that nginx never
// reads a half-written or mismatched set: each file is written to a
// temporary file beside its target, created with its final mode (a private
// key is 0600 from the first byte), synced, and only when every file of the
// set is staged are they renamed into place. Temporary files of a set that
// is not committed are removed.
//
// Thread safety: a FileSet belongs to one caller; callers serialise
// installs into one directory (the per-domain lock).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnhold::certs {

inline constexpr char kFullchainFile[] = "fullchain.pem";
inline constexpr char kCertFile[] = "cert.pem";
inline constexpr char kPrivkeyFile[] = "privkey.pem";

class FileSet {
 public:
  FileSet() = default;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  ~FileSet();

  // Writes `data` to a temporary file beside `path` with `mode`, synced.
  Status Stage(const std::string& path, std::string_view data, mode_t mode);
  // Renames every staged file onto its target, in staging order, and syncs
  // the directories.
  Status Commit();

 private:
  struct Staged {
    std::string tmp;
    std::string path;
  };
  std::vector<Staged> staged_;
};

}  // namespace tarnhold::certs
