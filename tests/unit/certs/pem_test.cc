#include "certs/pem.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "unit/certs/pem_fixtures.h"

namespace tarnhold::certs {
namespace {

using namespace fixtures;

TEST(PemTest, ParseCertificatesKeepsOrderAndRefusesDamage) {
  std::string chain = std::string(kLeafCrt) + "\n" + kCaCrt;
  auto certs = ParseCertificates(chain);
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(LeafSerial((*certs)[0]).value(), "1A2B3C");
  EXPECT_EQ(LeafSerial(chain).value(), "1A2B3C");

  std::string damaged = chain;
  damaged.replace(damaged.rfind("-----END") - 20, 8, "@@@@@@@@");
  const char* bad[] = {"", "garbage", kLeafKey,
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  for (const char* text : bad) EXPECT_FALSE(ParseCertificates(text)) << text;
  // A damaged second block is not silently dropped.
  EXPECT_FALSE(ParseCertificates(damaged));
}

// What may be published world-readable: certificate blocks and white space,
// each block exactly one certificate.
TEST(PemTest, CertificateTextHoldsCertificatesOnly) {
  const std::string leaf = kLeafCrt, ca = kCaCrt;
  const std::string key_msg = "certificate holds a private key";
  const std::string outside = "certificate holds text outside its CERTIFICATE blocks";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one certificate", leaf, ""},
      {"chain with blank lines and CRLF", "\r\n" + leaf + "\n\n" + ca + "\r\n\t ", ""},
      {"certificate then EC key", leaf + kLeafKey, key_msg},
      {"EC key then certificate", std::string(kLeafKey) + leaf, key_msg},
      {"key only", kLeafKey, key_msg},
      {"RSA key", leaf + kRsaKey, key_msg},
      {"PKCS#8 key", leaf + kEdKey, key_msg},
      {"encrypted key", leaf + kEncKey, key_msg},
      {"key inside a certificate block",
       "-----BEGIN CERTIFICATE-----\n" + std::string(kLeafKey) + "-----END CERTIFICATE-----\n",
       key_msg},
      {"key DER after the certificate DER", kKeyAfterCertDer,
       "certificate block 1 is not one certificate"},
      {"garbage", "garbage", outside},
      {"trailing text", leaf + "# issued by us\n", outside},
      {"text glued to END line", leaf.substr(0, leaf.size() - 1) + "x\n", outside},
      {"leading text", "subject=CN shop\n" + leaf, outside},
      {"empty", "", "certificate holds no certificate"},
      {"white space only", " \n\t\n", "certificate holds no certificate"},
      {"public key block", leaf + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "certificate holds a PUBLIC KEY block"},
      {"trusted certificate label", "-----BEGIN TRUSTED CERTIFICATE-----\n" + leaf.substr(28),
       "certificate holds a TRUSTED CERTIFICATE block"},
      {"header line in the block",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n" + leaf.substr(28),
       "certificate block 1 is not one certificate"},
      {"second block damaged",
       leaf + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "certificate block 2 is not one certificate"},
      {"no END line", leaf.substr(0, leaf.find("-----END")),
       "certificate block 1 is not one certificate"},
  };
  for (const auto& c : cases) {
    auto st = CheckCertificateText(c.text, "certificate");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(PemTest, PrivateKeyChecks) {
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
  } cases[] = {
      {"ec key", kLeafKey, true},    {"pkcs8 ed25519", kEdKey, true},
      {"encrypted", kEncKey, false}, {"certificate", kLeafCrt, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPrivateKey(c.pem).has_value(), c.ok) << c.name;
  auto enc = CheckPrivateKey(kEncKey);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "private key is encrypted");
}

TEST(PemTest, PairCheck) {
  std::string chain = std::string(kLeafCrt) + kCaCrt;
  EXPECT_TRUE(KeyMatchesCertificate(chain, kLeafKey).value());
  EXPECT_FALSE(KeyMatchesCertificate(chain, kOtherKey).value());
  EXPECT_FALSE(KeyMatchesCertificate(chain, kEdKey).value());
  // The pair is judged on the first certificate, never the issuer's.
  EXPECT_FALSE(KeyMatchesCertificate(std::string(kCaCrt) + kLeafCrt, kLeafKey).value());
  EXPECT_FALSE(KeyMatchesCertificate("junk", kLeafKey));
  EXPECT_FALSE(KeyMatchesCertificate(kLeafCrt, kEncKey));
}

TEST(PemTest, LeafNotAfterIsTheFirstCertificatesExpiryInUtc) {
  auto t = LeafNotAfter(std::string(kLeafCrt) + kCaCrt);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(FormatRFC3339(*t), "2027-01-14T22:19:02Z");
  EXPECT_FALSE(LeafNotAfter("nothing"));
}

}  // namespace
}  // namespace tarnhold::certs
