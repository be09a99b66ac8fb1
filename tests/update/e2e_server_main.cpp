// The update server of the end-to-end test: serves a folder over HTTPS with a
// fresh test CA, for one host name, until it is ended.
//
//   fendrel_update_e2e_server <folder> <pki folder> <port> <host>
//
// It writes the CA certificate to "<pki folder>/ca.pem" and then, once it
// listens, the file "<pki folder>/ready".
#include "tests/support/test_pki.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  // "rsa": RSA keys, for a test whose client is Wine (see test_pki.h).
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "rsa")) {
    std::fprintf(stderr, "usage: %s <folder> <pki folder> <port> <host> [rsa]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  const fs::path pki_dir = argv[2];
  const int port = std::stoi(argv[3]);
  fs::create_directories(pki_dir);
  const auto kind = argc == 6 ? fendrel::testing::KeyKind::Rsa : fendrel::testing::KeyKind::P256;
  const auto pki = fendrel::testing::make_test_pki(pki_dir, {argv[4]}, kind);
  if (pki.ca_cert != pki_dir / "ca.pem")
    fs::copy_file(pki.ca_cert, pki_dir / "ca.pem", fs::copy_options::overwrite_existing);

  httplib::SSLServer server(pki.server_cert.string().c_str(), pki.server_key.string().c_str());
  if (!server.is_valid() || !server.set_mount_point("/", root.string())) return 3;
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "server: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });
  if (!server.bind_to_port("127.0.0.1", port)) return 4;
  std::ofstream(pki_dir / "ready") << port << "\n";
  return server.listen_after_bind() ? 0 : 5;
}
