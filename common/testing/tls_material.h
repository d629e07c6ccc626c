// TLS material made by a test for itself: a fresh CA and a server and a
// client certificate signed by it, written as PEM files. The server
// certificate is for the IP address 127.0.0.1 (subject alternative name and
// common name) unless other names are asked for. Keys are P-256, certificates
// valid for a day. Nothing of it is ever committed. For tests only.
#pragma once

#include <string>

namespace vek::testing {

struct TlsFiles {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};

// Writes "<prefix>ca.pem", "<prefix>server.pem", "<prefix>server.key",
// "<prefix>client.pem" and "<prefix>client.key" into `dir`; aborts the test
// program when OpenSSL fails (nothing of the test could run without them).
// Two calls with different prefixes give two unrelated CAs. `server_names`
// is the server certificate's subject alternative name in OpenSSL's form
// (another name than 127.0.0.1 makes a certificate that a client of
// 127.0.0.1 must refuse).
TlsFiles MakeTestTls(const std::string& dir, const std::string& prefix = "",
                     const std::string& server_names = "IP:127.0.0.1");

}  // namespace vek::testing
