// Downloads a 256 MiB body from a loopback HTTP server through net/http into a
// file, beside the curl command line fetching the same address in the same
// run. Prints our throughput as a ratio of curl's and our peak resident memory
// beside that of a process that only starts the client.
//
//   bench_http_download            (runs everything; needs curl on PATH)
#include "net/http.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BODY = 256u << 20;
constexpr int ROUNDS = 5;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Child modes print "seconds peak_kib".
int client_only() {
  fendrel::net::Session session;
  std::printf("0 %ld\n", peak_rss_kib());
  return 0;
}

int download(const std::string& url, const std::string& file) {
  fendrel::net::Session session;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  const auto t0 = Clock::now();
  auto r = session.stream({"GET", url, {}, {}, {}}, {}, [&](std::string_view chunk) {
    return std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
  });
  std::fclose(out);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r.failure) {
    std::fprintf(stderr, "download failed: %s\n", r.failure->text.c_str());
    return 1;
  }
  std::printf("%f %ld\n", s, peak_rss_kib());
  return 0;
}

// Runs a command, returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--client-only") return client_only();
  if (argc >= 4 && std::string(argv[1]) == "--download") return download(argv[2], argv[3]);

  httplib::Server server;
  const std::string block(1 << 20, 'x');
  server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(BODY, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t n =
                                   std::min(length, block.size() - offset % block.size());
                               return sink.write(block.data() + offset % block.size(), n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";
  const fs::path tmp = fs::temp_directory_path() / ("fendrel_bench_" + std::to_string(getpid()));
  fs::create_directories(tmp);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  double ours = 1e9, theirs = 1e9;
  bool complete = true;
  long ours_kib = 0;
  // Each run starts with the disk quiet: the previous 256 MiB file is removed
  // and flushed first, so neither side pays for the other's write-back.
  const auto settle = [&] {
    std::error_code ec;
    fs::remove(tmp / "ours", ec);
    fs::remove(tmp / "curl", ec);
    ::sync();
  };
  for (int round = 0; round < ROUNDS; ++round) {  // best of ROUNDS, alternating
    double s = 0;
    long kib = 0;
    settle();
    if (std::sscanf(capture(self + " --download " + url + " " + (tmp / "ours").string()).c_str(),
                    "%lf %ld", &s, &kib) == 2) {
      ours = std::min(ours, s);
      ours_kib = std::max(ours_kib, kib);
    }
    std::error_code ec;
    complete = complete && fs::file_size(tmp / "ours", ec) == BODY && !ec;
    settle();
    const auto t0 = Clock::now();
    const int rc = std::system(("curl -s -o " + (tmp / "curl").string() + " " + url).c_str());
    if (rc == 0) {
      theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - t0).count());
      complete = complete && fs::file_size(tmp / "curl", ec) == BODY && !ec;
    }
  }
  double zero = 0;
  long base_kib = 0;
  std::sscanf(capture(self + " --client-only").c_str(), "%lf %ld", &zero, &base_kib);

  const bool same = complete;
  fs::remove_all(tmp);
  server.stop();
  thread.join();

  const double mib = static_cast<double>(BODY) / (1 << 20);
  std::printf("256 MiB loopback download, best of %d (files complete: %s)\n", ROUNDS,
              same ? "yes" : "NO");
  std::printf("  net/http: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("  curl CLI: %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
  std::printf("  throughput ratio (ours / curl): %.2f   (goal >= 0.90)\n", theirs / ours);
  std::printf(
      "  peak RSS: %.1f MiB downloading vs %.1f MiB client only: +%.1f MiB   (goal <= 16)\n",
      ours_kib / 1024.0, base_kib / 1024.0, (ours_kib - base_kib) / 1024.0);
  return same ? 0 : 1;
}
