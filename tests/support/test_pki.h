// Certificates made at test time with OpenSSL: a certificate authority and one
// server certificate it signs, so a client's trust path is real.
#pragma once

#include <string>
#include <vector>

namespace lanternhop::testing {

struct TestPki {
  std::string caCertPem;    // trust this to accept the server certificate
  std::string leafCertPem;  // the server certificate
  std::string leafKeyPem;   // its private key
};

struct TestPkiOptions {
  // The names the server certificate carries: DNS names, or IP addresses as text.
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  bool expired = false;  // validity period entirely in the past
};

// A fresh CA (its own key) and a server certificate signed by it. Raises on failure.
TestPki make_test_pki(const TestPkiOptions& options = {});

// The PKI for "localhost" and 127.0.0.1 that every test of the process shares.
const TestPki& shared_test_pki();

// Writes the text to `path` (for a CA file a client is told to trust).
void write_text_file(const std::string& path, const std::string& text);

}  // namespace lanternhop::testing
