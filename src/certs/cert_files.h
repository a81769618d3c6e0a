// Publishing a certificate's files so that nginx never reads a half-written
// or mismatched set and a failure leaves the installed set whole.
//
// The set is a directory: the new files are written into a staging
// directory beside the certificate directory (each with its final mode, so
// a private key is 0600 from its first byte), synced, and the staging
// directory is then swapped with the certificate directory in one
// renameat2(RENAME_EXCHANGE). Before the swap the old directory is
// untouched; after it the new one is complete; a crash at any moment leaves
// one whole set under the certificate's name (and at most a stale staging
// directory, removed by the next publish). Where the file system cannot
// exchange, the old directory is renamed aside, the new one renamed in, and
// the old one put back if that fails.
//
// Thread safety: callers serialise publishes of one certificate (the
// domain lock and the nginx change lock).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tarnhold::certs {

inline constexpr char kFullchainFile[] = "fullchain.pem";
inline constexpr char kCertFile[] = "cert.pem";
inline constexpr char kPrivkeyFile[] = "privkey.pem";

struct CertFile {
  std::string name;  // a single path element
  std::string data;
  mode_t mode = 0644;
  // Context of this file's errors ("write key", "copy fullchain").
  std::string context;
};

// Opens the SSL base directory, creating what is missing (0755). Every
// component must be root-owned and not group/other-writable: certificates
// never land in a tree an account controls.
Result<UniqueFd> OpenSslBase(const std::string& path);

// Replaces base_fd/name (a directory, 0755) with a directory holding exactly
// `files`. `display` names base_fd/name in errors.
Status PublishCertSet(int base_fd, std::string_view name, const std::vector<CertFile>& files,
                      std::string_view display);

// The staging directory of a certificate directory: never a valid domain
// (a leading dot), so it cannot be another certificate's directory.
std::string StagingName(std::string_view name);

}  // namespace tarnhold::certs
