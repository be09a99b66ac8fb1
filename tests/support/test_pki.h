// A throw-away certificate authority for loopback HTTPS tests, made with
// OpenSSL when a test runs: a CA certificate, and a server certificate signed
// by it for the names asked (127.0.0.1 is always included as an IP address).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fendrel::testing {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM, give to SessionOptions::test_ca_file
  std::filesystem::path server_cert;  // PEM
  std::filesystem::path server_key;   // PEM
};

// Writes the files into `dir`. `dns_names` defaults to {"localhost"}.
TestPki make_test_pki(const std::filesystem::path& dir,
                      const std::vector<std::string>& dns_names = {"localhost"});

// A second, unrelated CA with its own server certificate: for "untrusted" tests.
TestPki make_untrusted_pki(const std::filesystem::path& dir);

}  // namespace fendrel::testing
