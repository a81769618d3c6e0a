// Fuzzes the checks an uploaded certificate, key and bundle pass: the
// certificate list reader, the private key check and the pair check. The
// input is split at the first NUL byte into a certificate text and a key
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certs/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view cert = input.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? input : input.substr(nul + 1);

  auto certs = tarnhold::certs::ParseCertificates(cert);
  if (certs) {
    if (certs->empty()) std::abort();
    // What is accepted re-reads as the same list.
    for (const auto& one : *certs) {
      auto again = tarnhold::certs::ParseCertificates(one);
      if (!again || again->size() != 1 || again->front() != one) std::abort();
    }
    if (!tarnhold::certs::LeafNotAfter(cert)) std::abort();
  }
  (void)tarnhold::certs::CheckPrivateKey(key);
  auto match = tarnhold::certs::KeyMatchesCertificate(cert, key);
  // A pair can only match when the key reads on its own. (The pair check
  // looks at the first certificate only; a damaged later one is the list
  // reader's to refuse, which validation runs first.)
  if (match && *match && !tarnhold::certs::CheckPrivateKey(key)) std::abort();
  return 0;
}
