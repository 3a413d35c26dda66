// Certificates for TLS tests, made with OpenSSL's C API into a directory:
// two CAs, a server certificate for 127.0.0.1, localhost and a further
// address if asked, and client
// certificates good, of the other CA, and expired. EC P-256 keys, so that
// making them all takes milliseconds.
#pragma once

#include <string>

namespace quorl::support {

// The directory and its files go with the value.
struct TestCerts {
  TestCerts() = default;
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;
  ~TestCerts();
  std::string dir;
  std::string ca, otherCa;           // the CAs' certificates
  std::string serverCert, serverKey;  // signed by ca, for 127.0.0.1, localhost (and serverIp)
  std::string wrongNameCert, wrongNameKey;  // signed by ca, for elsewhere.invalid only
  std::string clientCert, clientKey;  // signed by ca
  std::string otherClientCert, otherClientKey;  // signed by otherCa
  std::string expiredCert, expiredKey;  // signed by ca, expired an hour ago
};

// Makes every file of TestCerts in a new directory below /tmp; false with
// *error when OpenSSL failed. `serverIp`: one more address the server
// certificate is for (a network namespace's, say).
bool MakeTestCerts(TestCerts* certs, std::string* error, const std::string& serverIp = "");

}  // namespace quorl::support
