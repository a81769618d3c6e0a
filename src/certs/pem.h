// Checks and extraction over PEM text, for uploaded certificates and the
// files lego leaves behind: certificate lists, unencrypted private keys,
// whether a key belongs to a certificate, the leaf and its expiry. Parsing
// is OpenSSL's; nothing here touches the file system.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnhold::certs {

// Every certificate block of `pem`, each re-encoded as PEM text, in order.
// Fails when there is none or one does not parse; text around the blocks is
// ignored.
Result<std::vector<std::string>> ParseCertificates(std::string_view pem);

// Checks that `pem` is nothing but CERTIFICATE blocks and white space, each
// block exactly one certificate that parses (no bytes after it), so that
// text published world-readable can never carry a key or anything else.
// `what` names the text in the errors: "<what> holds a private key",
// "<what> holds a <LABEL> block", "<what> holds text outside its
// CERTIFICATE blocks", "<what> block <n> is not one certificate", "<what>
// holds no certificate".
Status CheckCertificateText(std::string_view pem, std::string_view what);

// Checks that `pem` holds a private key that opens without a passphrase;
// an encrypted key is refused.
Status CheckPrivateKey(std::string_view pem);

// Whether `key_pem` is the private key of the first certificate in
// `cert_pem`. Errors for input that does not parse.
Result<bool> KeyMatchesCertificate(std::string_view cert_pem, std::string_view key_pem);

// The notAfter of the first certificate in `cert_pem`.
Result<std::chrono::system_clock::time_point> LeafNotAfter(std::string_view cert_pem);

// Whether the first certificate in `cert_pem` is valid for every host name
// in `names` (its subject alternative names, wildcards included, as a TLS
// client matches them). Errors for input that does not parse.
Result<bool> LeafCoversNames(std::string_view cert_pem, const std::vector<std::string>& names);

// The serial number of the first certificate, as upper-case hexadecimal.
Result<std::string> LeafSerial(std::string_view cert_pem);

}  // namespace tarnhold::certs
