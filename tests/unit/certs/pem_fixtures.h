// PEM fixtures made with openssl: a CA, a leaf it signed (serial 1A2B3C,
// notAfter 2027-01-14 22:19:02 UTC) with its key, an unrelated key, the
// leaf key encrypted with a passphrase, and an Ed25519 key.
#pragma once
namespace tarnhold::certs::fixtures {
inline constexpr char kCaCrt[] = R"(-----BEGIN CERTIFICATE-----
MIIBeTCCAR+gAwIBAgIUL7UM0LjBqMfBt2D4I0h3z6Z2H8IwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHVGVzdC1DQTAeFw0yNjEyMTUyMjE5MDJaFw0zNjEyMTIyMjE5
MDJaMBIxEDAOBgNVBAMMB1Rlc3QtQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AAQHgidhqjpFcdpw3d3hNGEK6OlR3SmfgYCS/O+yven592Ub8fkl64TbffBZ4UOY
7DGNgvL5+IiavU/wYgaEB8uPo1MwUTAdBgNVHQ4EFgQUD3j2ynrF2nxm/haY2K6r
f0XsY/QwHwYDVR0jBBgwFoAUD3j2ynrF2nxm/haY2K6rf0XsY/QwDwYDVR0TAQH/
BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiBMHLoYyZRFfvAcHaWA/PhkquP65vPN
p83Ur8Rh7FyhigIhAOU8q+8it8QzOf00aDKZt1zM4cC2nvf5cIYyoXwIvNNR
-----END CERTIFICATE-----
)";
inline constexpr char kLeafCrt[] = R"(-----BEGIN CERTIFICATE-----
MIIBETCBuQIDGis8MAoGCCqGSM49BAMCMBIxEDAOBgNVBAMMB1Rlc3QtQ0EwHhcN
MjYxMjE1MjIxOTAyWhcNMjcwMTE0MjIxOTAyWjAXMRUwEwYDVQQDDAxzaG9wLmV4
YW1wbGUwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQKPLvcXZQli0hoeDjovjBq
7t9KhPxMnntXKYR263DUTfJER0SPiQRJWnJawTzcAW/j3CH1qn16vZ0mt1kjeo3E
MAoGCCqGSM49BAMCA0cAMEQCICiG8bZONWTG/+L+DcHVo5IAY9sLgJeA/otQ/b40
9ubUAiB5Ji8UAECIgIZh/JXRFxM2gPS+EnPAWiBfcDxD38aBeA==
-----END CERTIFICATE-----
)";
inline constexpr char kLeafKey[] = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIG6h4FTbUFBl9BLu0pVMiOdRn+Y2Bs4R3UVNKfnGHqVFoAoGCCqGSM49
AwEHoUQDQgAECjy73F2UJYtIaHg46L4wau7fSoT8TJ57VymEdutw1E3yREdEj4kE
SVpyWsE83AFv49wh9ap9er2dJrdZI3qNxA==
-----END EC PRIVATE KEY-----
)";
inline constexpr char kOtherKey[] = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIEDMbWXCahdf3rxmvQFGaeimxPdz9l3994R0/hcqLkByoAoGCCqGSM49
AwEHoUQDQgAEEwnRcImOpYCexKf4PHtIddXK3Iheg6nl/aCFso6Ks7NvBoBnx96r
bkbJlP1hoZuRLJnzP9V4nxjtaSms5dRU+g==
-----END EC PRIVATE KEY-----
)";
inline constexpr char kEncKey[] = R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhdDeHx/p18vAICCAAw
DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEELuVwNcqFwUgoM5Kyq9ahbMEgZAJ
KFUhXeNdUdlCHbDFgRapJaow6fXvlYEzg9Pr/cPn+gjFF8/Ae9HgAgj0N+OJCvxz
4UKQMpo2X8mOv1TXlPnIGHVyf1ws8DHqtKkmrhd9Ugi6We1RVbKQbojslD87GZnB
EdD5qRWvaX9JReh/0NWSJvnSrE16G2Bl9wHmW4zjAQJXOMRl1NTg8CjsPyXZpyc=
-----END ENCRYPTED PRIVATE KEY-----
)";
inline constexpr char kEdKey[] = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIOUpLE/euYDRM9QxSZSl+8qjnJBXd9/I2diRYvdLNakh
-----END PRIVATE KEY-----
)";
}  // namespace tarnhold::certs::fixtures
