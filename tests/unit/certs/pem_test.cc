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
