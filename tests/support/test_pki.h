// A throw-away certificate authority for loopback HTTPS tests, made with
// OpenSSL when a test runs: a CA certificate, and a server certificate signed
// by it for the names asked (127.0.0.1 is always included as an IP address).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fendrel::testing {

// The kind of every key. P-256 is quick to make. RSA is for certificates that
// Wine's crypt32 checks: it misreads an ECDSA signature whose r or s is
// shorter than 32 bytes (about one signature in 128), so a valid chain fails
// there now and then; Windows reads them right.
enum class KeyKind { P256, Rsa };
#ifdef _WIN32
inline constexpr KeyKind DEFAULT_KEY_KIND = KeyKind::Rsa;
#else
inline constexpr KeyKind DEFAULT_KEY_KIND = KeyKind::P256;
#endif

struct TestPki {
  std::filesystem::path ca_cert;      // PEM, give to SessionOptions::test_ca_file
  std::filesystem::path server_cert;  // PEM
  std::filesystem::path server_key;   // PEM
};

// Writes the files into `dir`. `dns_names` defaults to {"localhost"}.
TestPki make_test_pki(const std::filesystem::path& dir,
                      const std::vector<std::string>& dns_names = {"localhost"},
                      KeyKind kind = DEFAULT_KEY_KIND);

// A second, unrelated CA with its own server certificate: for "untrusted" tests.
TestPki make_untrusted_pki(const std::filesystem::path& dir, KeyKind kind = DEFAULT_KEY_KIND);

}  // namespace fendrel::testing
