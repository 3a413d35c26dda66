#include "host/tls_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_certs.h"

namespace quorl::host {
namespace {

TEST(TokenFile, TheFirstLineWithoutBlanksIsTheToken) {
  char dir[] = "/tmp/quorl-token-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    std::string text;
    bool ok;
    std::string token;
  } cases[] = {
      {"team-token\n", true, "team-token"},
      {"  team token \r\nsecond line\n", true, "team token"},
      {"no line end", true, "no line end"},
      {"", false, ""},
      {" \t\r\nthe token is on line 2\n", false, ""},
      {std::string(5000, 'x'), false, ""},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(dir) + "/token";
    std::ofstream(path, std::ios::trunc) << c.text;
    std::string token, error;
    EXPECT_EQ(ReadTokenFile(path, &token, &error), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(token, c.token);
    } else {
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
  }
  std::string token, error;
  EXPECT_FALSE(ReadTokenFile(std::string(dir) + "/missing", &token, &error));
  std::filesystem::remove_all(dir);
}

TEST(SecretEquals, OnlyTheSameBytesAreEqual) {
  EXPECT_TRUE(SecretEquals("s3cret", "s3cret"));
  EXPECT_FALSE(SecretEquals("s3cret", "s3creT"));
  EXPECT_FALSE(SecretEquals("s3cret", "s3cre"));
  EXPECT_FALSE(SecretEquals("", "s3cret"));
}

TEST(TlsContext, FilesThatCannotServeAreRefusedWithTheirName) {
  support::TestCerts certs;
  std::string error;
  ASSERT_TRUE(support::MakeTestCerts(&certs, &error)) << error;
  struct Case {
    const char* what;
    bool server;
    std::string ca, cert, key;
    const char* said;
  } cases[] = {
      {"a key of another certificate", true, "", certs.serverCert, certs.clientKey,
       "mismatch"},
      {"a missing certificate", true, "", certs.dir + "/none.pem", certs.serverKey, "none.pem"},
      {"a missing client CA", true, certs.dir + "/no-ca.pem", certs.serverCert, certs.serverKey,
       "no-ca.pem"},
      {"a client certificate without its key", false, certs.ca, certs.clientCert, "", "its key"},
      {"a missing CA", false, certs.dir + "/no-ca.pem", "", "", "no-ca.pem"},
  };
  for (const Case& c : cases) {
    error.clear();
    const auto context = c.server ? TlsContext::Server(c.cert, c.key, c.ca, &error)
                                  : TlsContext::Client(c.ca, c.cert, c.key, &error);
    EXPECT_FALSE(context) << c.what;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.what << ": " << error;
  }
  EXPECT_TRUE(TlsContext::Server(certs.serverCert, certs.serverKey, certs.ca, &error)) << error;
  EXPECT_TRUE(TlsContext::Client(certs.ca, certs.clientCert, certs.clientKey, &error)) << error;
}

}  // namespace
}  // namespace quorl::host
