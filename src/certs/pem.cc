/*
 * Reads PEM certificates and private keys with OpenSSL and answers questions about them.
 * CheckCertificateText judges the text itself, byte by byte and block by block; ParseCertificates
 * splits a chain into freshly encoded certificates; the Leaf functions and KeyMatchesCertificate
 * look at the first certificate only. OpenSSL objects are mostly held in unique_ptrs with matching
 * deleters. OpenSSL keeps a per-thread error queue, and the code clears it after its reads so that
 * a later failure does not report a stale reason.
 */
#include "certs/pem.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/format.h"

namespace tarnhold::certs {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The BIO reads the caller's bytes without copying them, so `text` must outlive it. The length
// parameter is an int, hence the limit; a null result covers both oversized text and a failed
// allocation.
BioPtr MemBio(std::string_view text) {
  if (text.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of the last OpenSSL error (and clears the queue), or `fallback`.
std::string LastSslError(std::string_view fallback) {
  // The queue may hold several errors; the latest is taken. A code without a known reason string
  // keeps the fallback.
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) text = reason;
  }
  ERR_clear_error();
  return text;
}

// Never prompts: an encrypted key fails instead of asking for a passphrase.
int NoPassphrase(char*, int, int, void*) { return -1; }

// OpenSSL's reader skips other text and other kinds of block before the certificate, so success
// says nothing about what else `pem` holds.
Result<X509Ptr> FirstCertificate(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return Fail(Error("out of memory", Code::kInternal));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!cert) {
    return Fail(Errorf(Code::kInvalidArgument, "no PEM certificate: {}",
                       LastSslError("no certificate found")));
  }
  ERR_clear_error();
  return cert;
}

// "ENCRYPTED" appears both in the PKCS#8 label and in the Proc-Type header of older keys, so one
// search gives either form a clear reason. It covers the whole text, not only the first block.
Result<PKeyPtr> ReadPrivateKey(std::string_view pem) {
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    return Fail(Error("private key is encrypted", Code::kInvalidArgument));
  }
  BioPtr bio = MemBio(pem);
  if (!bio) return Fail(Error("out of memory", Code::kInternal));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    return Fail(Errorf(Code::kInvalidArgument, "no PEM private key: {}",
                       LastSslError("no private key found")));
  }
  ERR_clear_error();
  return key;
}

bool IsPemSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Accepts "=" at any position; whether the padding is right is left to the decoder. The set has no
// "-" or ":", so a nested BEGIN line or a PEM header inside a block is refused.
bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Decodes one PEM block and checks that it is exactly one certificate: a
// DER blob with bytes after the certificate would pass OpenSSL's reader and
// still carry them into the published file.
bool IsOneCertificate(std::string_view block) {
  BioPtr bio = MemBio(block);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool ok = false;
  // On failure the three pointers stay null or are not used, and OPENSSL_free accepts null, so one
  // cleanup serves both outcomes.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    const unsigned char* p = data;
    // d2i_X509 moves `p` past what it consumed. With 900 bytes of data and a certificate of 880,
    // `p` stops at data + 880 and the block is refused.
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    ok = cert != nullptr && p == data + len && header != nullptr && header[0] == '\0';
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return ok;
}

}  // namespace

// Works in two passes: the first looks only for key labels, the second walks the text from start
// to end, allowing nothing but white space between CERTIFICATE blocks.
Status CheckCertificateText(std::string_view pem, std::string_view what) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf(Code::kInvalidArgument, "{} {}", what, why));
  };
  // A key anywhere is named as such, whatever else is wrong with the text.
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    std::string_view rest = pem.substr(at + kBegin.size());
    // The label ends at the first dash or newline. Searching within it catches "RSA PRIVATE KEY"
    // and "EC PRIVATE KEY" as well as the plain form.
    std::string_view label = rest.substr(0, rest.find_first_of("\n-"));
    if (label.find("PRIVATE KEY") != std::string_view::npos) return refuse("holds a private key");
  }
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    while (pos < pem.size() && IsPemSpace(pem[pos])) ++pos;
    if (pos == pem.size()) break;
    std::string_view rest = pem.substr(pos);
    if (!rest.starts_with(kBegin)) return refuse("holds text outside its CERTIFICATE blocks");
    if (!rest.starts_with(kCertBegin)) {
      // The label is outside text bound for an error message, so it is cut at its dashes or line
      // end, limited to 64 bytes and escaped.
      std::string_view label = rest.substr(kBegin.size());
      label = label.substr(0, std::min(label.find(kDashes), label.find('\n')));
      return refuse(fmt::format("holds a {} block", EscapeField(label.substr(0, 64))));
    }
    // Counted before the block is checked, so messages number blocks from 1.
    ++count;
    size_t body = kCertBegin.size();
    size_t end = rest.find(kCertEnd, body);
    auto not_parsed = [&] { return refuse(fmt::format("block {} is not one certificate", count)); };
    if (end == std::string_view::npos) return not_parsed();
    for (size_t i = body; i < end; ++i)
      if (!IsBase64(rest[i]) && !IsPemSpace(rest[i])) return not_parsed();
    size_t after = end + kCertEnd.size();
    // An END line must be followed by white space or the end of the text; a BEGIN glued directly
    // to it is refused.
    if (after < rest.size() && !IsPemSpace(rest[after]))
      return refuse("holds text outside its CERTIFICATE blocks");
    if (!IsOneCertificate(rest.substr(0, after))) return not_parsed();
    // `after` is relative to `rest`, which begins at pos, so adding it lands just past this block.
    pos += after;
  }
  if (count == 0) return refuse("holds no certificate");
  return Ok();
}

// Returns the certificates in input order, each encoded anew, so text around the blocks is not
// carried over. Success means at least one certificate.
Result<std::vector<std::string>> ParseCertificates(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return Fail(Error("out of memory", Code::kInternal));
  std::vector<std::string> out;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  size_t blocks = 0;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1))
    ++blocks;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!cert) break;
    // The expiry is what renewal and the panel go by: it must read.
    struct tm expiry {};
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &expiry) != 1) {
      ERR_clear_error();
      return Fail(Errorf(Code::kInvalidArgument, "certificate {} has no readable notAfter",
                         out.size() + 1));
    }
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) {
      ERR_clear_error();
      return Fail(Error("encode certificate", Code::kInternal));
    }
    // The pointer refers to memory owned by `mem`, so the bytes are copied into `out` before `mem`
    // is released.
    char* data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    out.emplace_back(data, static_cast<size_t>(len));
  }
  // The loop ends on a failed read even for good input, because the end of the text is also
  // reported as an error. The reason therefore matters only when nothing was read.
  std::string reason = LastSslError("");
  if (out.empty()) {
    return Fail(Errorf(Code::kInvalidArgument, "no PEM certificate: {}",
                       reason.empty() ? "no certificate found" : reason));
  }
  // A block that does not parse stops OpenSSL's reader: count the blocks so
  // a damaged one further down is not silently dropped.
  if (out.size() != blocks) {
    return Fail(Errorf(Code::kInvalidArgument, "certificate {} of {} does not parse",
                       out.size() + 1, blocks));
  }
  return out;
}

Status CheckPrivateKey(std::string_view pem) {
  TRY(ReadPrivateKey(pem));
  return Ok();
}

// Text that cannot be read is an error, while a readable pair that does not belong together is a
// plain false. A mismatch also leaves an entry in the OpenSSL queue, hence the clearing.
Result<bool> KeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem) {
  X509Ptr cert = TRY(FirstCertificate(cert_pem));
  PKeyPtr key = TRY(ReadPrivateKey(key_pem));
  bool match = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return match;
}

Result<std::chrono::system_clock::time_point> LeafNotAfter(std::string_view cert_pem) {
  X509Ptr cert = TRY(FirstCertificate(cert_pem));
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  struct tm tm {};
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) {
    ERR_clear_error();
    return Fail(Error("certificate has no readable notAfter", Code::kInvalidArgument));
  }
  // "No expiry" certificates say 9999-12-31, past what the clock holds.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  // The broken-down time is in UTC, so timegm is used; mktime would apply the local zone.
  time_t t = timegm(&tm);
  // On a 64-bit nanosecond clock the limit is 9223372036 seconds, in the year 2262. 9999-12-31
  // 23:59:59 is 253402300799, so it becomes max() instead of overflowing in from_time_t.
  if (t >= kLimit.count()) return std::chrono::system_clock::time_point::max();
  if (t <= -kLimit.count()) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::from_time_t(t);
}

// Every name must match, and an empty list gives true. OpenSSL applies its wildcard rules, so
// *.example.com covers a.example.com but not example.com. An internal error of the check also
// counts as not covered.
Result<bool> LeafCoversNames(std::string_view cert_pem, const std::vector<std::string>& names) {
  X509Ptr cert = TRY(FirstCertificate(cert_pem));
  for (const std::string& name : names) {
    if (X509_check_host(cert.get(), name.data(), name.size(), 0, nullptr) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// Gives the serial in upper-case hex with two digits per byte, so 10 becomes "0A". The number and
// its text are separate allocations and both are freed here; a failed conversion to text yields an
// empty string.
Result<std::string> LeafSerial(std::string_view cert_pem) {
  X509Ptr cert = TRY(FirstCertificate(cert_pem));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  if (bn == nullptr) return Fail(Error("certificate serial", Code::kInternal));
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

}  // namespace tarnhold::certs
