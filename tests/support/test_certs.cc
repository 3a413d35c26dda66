/*
 * Builds a small throwaway PKI with OpenSSL: two self-signed CAs, then leaf certificates signed by
 * one or the other, all written as PEM files into a fresh directory. A table of leaves drives the
 * work, each row giving the subject, the signer, the extensions, the end of validity and the two
 * path fields to fill. Each row passes through key generation, issuing and writing, and the first
 * failure ends the run with a message. The directory's path is stored in the caller's struct
 * before anything is written, so its destructor also clears up after a run that stopped halfway.
 */
#include "tests/support/test_certs.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace quorl::support {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Null when OpenSSL cannot generate the key; Issue turns a null key into a null certificate, so
// callers check only the certificate.
Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Builds one extension from OpenSSL's configuration text and appends it to `cert`. The context
// supplies the certificates that some values are computed from: "hash" for the subject key
// identifier digests the public key of `cert`, so the key must be set before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not the append succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `name`, signed by `issuer` with `issuerKey` (itself
// when both are null); valid from `fromSeconds` to `untilSeconds` from now.
Cert Issue(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
           const char* altNames, const char* usage, long fromSeconds, long untilSeconds,
           long serial) {
  Cert cert(X509_new(), X509_free);
  if (!cert || key == nullptr) return Cert(nullptr, X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), untilSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // When self-signed, the signer is the certificate itself, so its subject must be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExtension(cert.get(), signer, NID_basic_constraints,
                         ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExtension(cert.get(), signer, NID_key_usage,
                         ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // `usage` is read for leaves only, which is why the CAs can pass null.
  if (!ca) ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, usage);
  if (altNames != nullptr) ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return Cert(nullptr, X509_free);
  }
  return cert;
}

// Writes the certificate when `cert` is given, otherwise the private key, unencrypted.
bool Write(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr,
                                                         nullptr) == 1;
  // fclose runs first so that the file is closed even after a failed write; its own result counts
  // because buffered data may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// An empty `dir` means nothing was made. The error_code overload keeps a failed removal from
// throwing out of the destructor.
TestCerts::~TestCerts() {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

bool MakeTestCerts(TestCerts* c, std::string* error, const std::string& serverIp) {
  // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char dir[] = "/tmp/quorl-certs-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  c->dir = dir;
  const long day = 86400;
  Key caKey = NewKey(), otherKey = NewKey();
  Cert ca = Issue("Quorl test CA", caKey.get(), nullptr, nullptr, true, nullptr, nullptr, -day,
                  day, 1);
  Cert other = Issue("Another CA", otherKey.get(), nullptr, nullptr, true, nullptr, nullptr, -day,
                     day, 2);
  if (!ca || !other) {
    *error = "cannot make the CAs";
    return false;
  }
  const std::string serverNames =
      "IP:127.0.0.1,DNS:localhost" + (serverIp.empty() ? "" : ",IP:" + serverIp);
  // One leaf to make. The issuer pointers are borrowed from `ca` and `other`, which outlive the
  // table; `cert` and `key` point at the caller's path fields.
  struct Leaf {
    const char* stem;
    const char* name;
    X509* issuer;
    EVP_PKEY* issuerKey;
    const char* alt;
    const char* usage;
    long until;
    std::string *cert, *key;
  } leaves[] = {
      {"server", "127.0.0.1", ca.get(), caKey.get(), serverNames.c_str(), "serverAuth",
       day, &c->serverCert, &c->serverKey},
      {"wrong-name", "elsewhere", ca.get(), caKey.get(), "DNS:elsewhere.invalid", "serverAuth",
       day, &c->wrongNameCert, &c->wrongNameKey},
      {"client", "team laptop", ca.get(), caKey.get(), nullptr, "clientAuth", day,
       &c->clientCert, &c->clientKey},
      {"other-client", "stranger", other.get(), otherKey.get(), nullptr, "clientAuth", day,
       &c->otherClientCert, &c->otherClientKey},
      {"expired", "old laptop", ca.get(), caKey.get(), nullptr, "clientAuth", -3600,
       &c->expiredCert, &c->expiredKey},
  };
  c->ca = c->dir + "/ca.pem";
  c->otherCa = c->dir + "/other-ca.pem";
  if (!Write(c->ca, ca.get(), nullptr) || !Write(c->otherCa, other.get(), nullptr)) {
    *error = "cannot write the CAs into " + c->dir;
    return false;
  }
  // Incremented before use, so the five leaves get 11 to 15, clear of the CAs' 1 and 2.
  long serial = 10;
  for (const Leaf& l : leaves) {
    Key key = NewKey();
    // The start must lie before the end: the expired leaf runs from -172800 to -3600 seconds, so
    // it ended an hour ago, while the others run from -86400 to 86400.
    Cert cert = Issue(l.name, key.get(), l.issuer, l.issuerKey, false, l.alt, l.usage,
                      l.until < 0 ? -2 * day : -day, l.until, ++serial);
    *l.cert = c->dir + "/" + l.stem + ".pem";
    *l.key = c->dir + "/" + l.stem + ".key";
    if (!cert || !Write(*l.cert, cert.get(), nullptr) || !Write(*l.key, nullptr, key.get())) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      *error = std::string("cannot make ") + l.stem + ": " + text;
      return false;
    }
  }
  return true;
}

}  // namespace quorl::support
