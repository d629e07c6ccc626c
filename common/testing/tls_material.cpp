/*
 * Creates a throwaway CA plus one server and one client certificate signed by it, and writes them
 * as PEM files for TLS tests. MakeTestTls drives the steps: NewKey makes a P-256 key for each,
 * NewCert fills in and signs the certificate, and WriteCert and WriteKey store the results. The
 * CA's key stays in memory, so no further certificate can be issued from the files. A failure that
 * is checked ends in Fail, which aborts the test program.
 */
#include "common/testing/tls_material.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace vek::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test TLS material: %s failed\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) Fail("key generation");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  // The context gives OpenSSL the certificates that a value like "hash" is computed from, so the
  // subject's public key must be set before.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Fail("extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed
// when `issuer` is null).
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
              long serial, bool ca, const char* server_names) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a peer with a slightly slow clock, until a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  if (ca) {
    AddExt(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
    // A null server_names is what marks a client certificate; the usage written here limits each
    // certificate to its own side of the handshake.
    AddExt(cert, ext_issuer, NID_ext_key_usage,
           server_names ? "serverAuth" : "clientAuth");
    if (server_names)
      AddExt(cert, ext_issuer, NID_subject_alt_name, server_names);
  }
  AddExt(cert, ext_issuer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) Fail("signing");
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) Fail("writing a cert");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr ||
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("writing a key");
  std::fclose(f);
}

}  // namespace

TlsFiles MakeTestTls(const std::string& dir, const std::string& prefix,
                     const std::string& server_names) {
  // With dir "/tmp/t" and prefix "a_" the CA lands in /tmp/t/a_ca.pem. The folder must already
  // exist, as fopen does not create it.
  const std::string base = dir + "/" + prefix;
  TlsFiles out{base + "ca.pem", base + "server.pem", base + "server.key",
               base + "client.pem", base + "client.key"};
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "vek test CA", nullptr, ca_key, 1, true, nullptr);
  EVP_PKEY* server_key = NewKey();
  // The common name repeats the address for peers that still look at it.
  const char* cn =
      server_names == "IP:127.0.0.1" ? "127.0.0.1" : "vek test server";
  X509* server =
      NewCert(server_key, cn, ca, ca_key, 2, false, server_names.c_str());
  EVP_PKEY* client_key = NewKey();
  X509* client =
      NewCert(client_key, "vek test client", ca, ca_key, 3, false, nullptr);
  WriteCert(out.ca_cert, ca);
  WriteCert(out.server_cert, server);
  WriteKey(out.server_key, server_key);
  WriteCert(out.client_cert, client);
  WriteKey(out.client_key, client_key);
  X509_free(client);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(client_key);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace vek::testing
